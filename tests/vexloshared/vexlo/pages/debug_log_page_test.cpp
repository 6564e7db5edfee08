// The debug-log page: the form for each state of the capture, starting and stopping it through the
// service, the message lists shown as text, and the posts it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "console_requests.h"
#include "support/console/agent_console.h"
#include "support/console/in_process_console.h"
#include "support/temp_state_root.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/web/form.h"

namespace Vexlo {
namespace {

using vexlo_test::answer;
using vexlo_test::consoleRequest;
using vexlo_test::sessionOf;

// Exercises the debug-log page by handing requests straight to the site and comparing the HTML
// with the state of the service behind it. One test follows a capture from start to stop, one
// sends posts that must not start it, and one checks how a level is coloured. The session id and
// the form's nonce are carried by hand from reply to reply, so the order of requests matters. The
// service's debug fields are read under debug_mutex once a post has been made.
constexpr char kHostile[] = "<img src=x onerror=\"window.__xss=1\">&'";
// The expected escaping of kHostile: angle brackets, both kinds of quote and the ampersand become
// entities, and everything else stays as it is.
constexpr char kHostileShown[] = "&lt;img src=x onerror=&quot;window.__xss=1&quot;&gt;&amp;&#39;";

// The nonce the page gave its form.
std::string nonceOf(const std::string& page) {
  std::smatch found;
  // Accepts the two attributes in either order. Each alternative has its own group, so a match
  // fills group 1 when name comes first and group 2 when value does.
  const std::regex nonce(
      "name=\"nonce\"[^>]*value=\"([^\"]*)\"|value=\"([^\"]*)\"[^>]*name=\"nonce\"");
  // An empty result means the page has no nonce field, which RefusedPosts checks before it relies
  // on the value.
  if (!std::regex_search(page, found, nonce)) {
    return {};
  }
  return found[1].matched ? found[1].str() : found[2].str();
}

TEST(DebugLogPage, StartViewStopAndTheLists) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings();
  vexlo_test::InProcessConsole console(false);
  auto& service = console.service();
  // The entries are put into the service directly, so the lists can be checked before any capture
  // has run. Each holds text, level and time, while the page prints level, time and text.
  service.debug_messages = {{kHostile, "INFO", "2026-Dec-14 10:00:00.000001"}};
  service.debug_errors = {{"disk full", "ERROR", "2026-Dec-14 10:00:01.000001"}};

  auto rep = answer(console.site(), consoleRequest("/vexlolog"));
  const std::string session = sessionOf(rep);
  EXPECT_NE(rep.content.find("value=\"Start Debug Log\""), std::string::npos);
  EXPECT_EQ(rep.content.find("Debug log is running"), std::string::npos);
  EXPECT_NE(rep.content.find("<font color=\"blue\">INFO</font> : 2026-Dec-14 10:00:00.000001 : " +
                             std::string(kHostileShown) + "<br>"),
            std::string::npos)
      << rep.content;
  // The escaped form being present does not rule out a second, raw copy elsewhere on the page, so
  // that is checked separately.
  EXPECT_EQ(rep.content.find(kHostile), std::string::npos);
  EXPECT_NE(rep.content.find("Total Messages 1<br><font color=\"red\">ERROR</font> : "
                             "2026-Dec-14 10:00:01.000001 : disk full<br>"),
            std::string::npos);

  const std::filesystem::path folder = root.path() / "capture";
  std::filesystem::create_directories(folder);
  // The nonce is taken from the previous reply before rep is overwritten, and it is sent with the
  // session that reply opened.
  rep = answer(console.site(), consoleRequest("/vexlolog", session, http::server::kMethodPost,
                                              {{"nonce", nonceOf(rep.content)},
                                               {"debug_output_path", folder.string()},
                                               {"debug_output_duration", "1"},
                                               {"ui_start_log", "Start Debug Log"}}));
  EXPECT_EQ(rep.status, 302);
  EXPECT_EQ(rep.location, "/vexlolog");
  {
    // The inner scope releases the mutex before the next request. That request is handled on this
    // same thread, so holding on could block a handler that needs the mutex.
    std::lock_guard lock(service.debug_mutex);
    EXPECT_TRUE(service.debug_running);
    EXPECT_EQ(service.debug_minutes, 1u);
    // The page takes a folder and the service gets a file inside it, named by date and time, such
    // as VexloDebug_01-01-2026_10_00_00.log.
    EXPECT_TRUE(
        std::regex_match(service.debug_file.string(),
                         std::regex(folder.string() +
                                    "/VexloDebug_\\d\\d-\\d\\d-\\d{4}_\\d\\d_\\d\\d_\\d\\d\\.log")))
        << service.debug_file;
  }
  EXPECT_EQ(console.storedState("DebugLogPath").empty(), false);

  rep = answer(console.site(), consoleRequest("/vexlolog", session));
  EXPECT_NE(rep.content.find("Debug log is running and will finish in 1 minute"), std::string::npos)
      << rep.content;
  EXPECT_NE(rep.content.find("value=\"Stop Debug Log\""), std::string::npos);
  EXPECT_NE(rep.content.find("disabled"), std::string::npos);

  // While it runs the same button stops it; the disabled fields are not posted.
  rep =
      answer(console.site(),
             consoleRequest("/vexlolog", session, http::server::kMethodPost,
                            {{"nonce", nonceOf(rep.content)}, {"ui_start_log", "Stop Debug Log"}}));
  EXPECT_EQ(rep.status, 302);
  // Held to the end of the test, which is fine because no request follows, and the lock is
  // released before the console is destroyed.
  std::lock_guard lock(service.debug_mutex);
  EXPECT_FALSE(service.debug_running);
}

TEST(DebugLogPage, RefusedPosts) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings();
  vexlo_test::InProcessConsole console(false);
  auto rep = answer(console.site(), consoleRequest("/vexlolog"));
  const std::string session = sessionOf(rep);
  const std::string nonce = nonceOf(rep.content);
  // An empty nonce has a meaning of its own in the table below, so without this check the first
  // case could quietly turn into a different one.
  ASSERT_FALSE(nonce.empty());

  struct Case {
    const char* name;
    std::string session;
    std::string nonce;  // empty: the one the page gave last
    std::string path;
    const char* shown;
  };
  // The order counts: RelativePath takes its nonce from the reply to StaleForm, so that refusal
  // must come with a fresh form for the same session. The first two cases send an absolute path,
  // which leaves the session or the nonce as the reason for refusal.
  const Case cases[] = {
      {"NoSessionForm", "", nonce, root.path().string(),
       "Your session has become invalid, please try again"},
      {"StaleForm", session, "stale", root.path().string(), Form::kVerificationMessage},
      {"RelativePath", session, "", "relative/dir", "only absolute paths are supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rep = answer(console.site(), consoleRequest("/vexlolog", c.session, http::server::kMethodPost,
                                                {{"nonce", c.nonce.empty() ? nonceOf(rep.content) : c.nonce},
                                                 {"debug_output_path", c.path},
                                                 {"debug_output_duration", "5"},
                                                 {"ui_start_log", "Start Debug Log"}}));
    // A successful start answers with a redirect, so a refusal has to return the page itself with
    // the message in it.
    EXPECT_NE(rep.status, 302);
    EXPECT_NE(rep.content.find(c.shown), std::string::npos) << rep.content;
    // Taken anew in each round and released at its end, before the next request is handled.
    std::lock_guard lock(console.service().debug_mutex);
    EXPECT_FALSE(console.service().debug_running);
  }
}

TEST(DebugLogPage, LevelColours) {
  // Known levels are matched whatever their case and shown in capitals. An unknown one is black
  // like TRACE, keeps its own case and is escaped, so "<b>" cannot become markup. ERROR in red is
  // covered by the first test.
  const std::pair<const char*, const char*> cases[] = {
      {"warning", "<font color=\"orange\">WARNING</font>"},
      {"INFO", "<font color=\"blue\">INFO</font>"},
      {"Debug", "<font color=\"brown\">DEBUG</font>"},
      {"TRACE", "<font color=\"black\">TRACE</font>"},
      {"<b>", "<font color=\"black\">&lt;b&gt;</font>"},
  };
  for (const auto& [level, html] : cases) {
    EXPECT_EQ(AgentWebSite::debugLogLevelHtml(level), html) << level;
  }
}

}  // namespace
}  // namespace Vexlo
