// The agent's console site: its shared helpers, the request filter's gate, the assets it serves
// and its page frame under concurrent requests.
#include "vexlo/pages/agent_web_site.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_requests.h"
#include "support/child_process.h"
#include "support/console/in_process_console.h"
#include "support/temp_state_root.h"
#include "vexlo/web/session.h"

namespace Vexlo {
namespace {

using http::server::kMethodGet;
using http::server::reply;
using vexlo_test::answer;
using vexlo_test::consoleRequest;
using vexlo_test::InProcessConsole;

TEST(AgentWebSiteHelpers, RemainingTimeTexts) {
  // Zero seconds are dropped after whole minutes: 900 gives "15 minutes", while 899 is 14 * 60 +
  // 59 and names both parts. The unit stays plural even for one, as in "1 minutes".
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 seconds"},    {59, "59 seconds"},
      {60, "1 minutes"},   {61, "1 minutes and 1 seconds"},
      {900, "15 minutes"}, {899, "14 minutes and 59 seconds"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(AgentWebSite::remainingTimeText(seconds), text) << seconds;
  }
}

TEST(AgentWebSiteHelpers, BadgesAndEyeToggle) {
  // The code picks the markup: "AGP" becomes an error with a warning icon, "LR" a success, and "D"
  // comes back bare. With true as the second argument, "SGP" comes back without markup.
  EXPECT_EQ(AgentWebSite::moduleStatusBadge("AGP", false),
            "<span class='error'><i class='fa fa-exclamation-triangle'></i>AGP</span>");
  EXPECT_EQ(AgentWebSite::moduleStatusBadge("LR", false), "<span class='success'>LR</span>");
  EXPECT_EQ(AgentWebSite::moduleStatusBadge("D", false), "D");
  EXPECT_EQ(AgentWebSite::moduleStatusBadge("SGP", true), "SGP");
  // The toggle's id is the field's id plus "_EYE", and its toggle attribute is a "#" selector that
  // points back at the field.
  EXPECT_EQ(AgentWebSite::passwordEyeToggle("VAM1_AuthKey"),
            "<span id=\"VAM1_AuthKey_EYE\" name=\"VAM1_AuthKey_EYE\" toggle=\"#VAM1_AuthKey\" "
            "class=\"fa fa-fw fa-eye eye-icon toggle-password\"></span>");
}

TEST(AgentWebSiteHelpers, NumberListTexts) {
  // An empty list is valid, and so are "*" and spaces after commas. Ranges with a hyphen are not,
  // and numbers stop at 65535. The twenty-digit number must give false rather than overflow into
  // an accepted value.
  EXPECT_TRUE(isNumberListString(""));
  EXPECT_TRUE(isNumberListString("4624, 4625,*"));
  EXPECT_FALSE(isNumberListString("4624-4625"));
  EXPECT_FALSE(isNumberListString("46a"));
  EXPECT_TRUE(isNumberListString("0,65535"));
  EXPECT_FALSE(isNumberListString("4624,65536"));
  EXPECT_FALSE(isNumberListString("99999999999999999999"));
}

// The lock's end is kept as text and must read back as the same time. A fraction of ".000000" is
// accepted, but other forms are refused: a month not in English, hour 25, a "T" between date and
// time, or a stray character at either end.
TEST(AgentWebSiteHelpers, LockEndTimeTextsRoundTrip) {
  const std::time_t end = 1709647653;  // a whole second
  std::time_t read = 0;
  ASSERT_TRUE(AgentWebSite::parseLockEndTime(AgentWebSite::lockEndText(end), read));
  EXPECT_EQ(read, end);
  ASSERT_TRUE(AgentWebSite::parseLockEndTime(AgentWebSite::lockEndText(end) + ".000000", read));
  EXPECT_EQ(read, end);
  for (const char* bad :
       {"", "2024-Mar-05", "2024-Mrz-05 14:07:33", "2024-Mar-05 25:07:33", "2024-Mar-05T14:07:33",
        "2024-Mar-05 14:07:33 ", "x024-Mar-05 14:07:33"}) {
    EXPECT_FALSE(AgentWebSite::parseLockEndTime(bad, read)) << bad;
  }
}

// How a case's console is seeded and who asks.
struct FilterCase {
  const char* name;
  bool password;                    // the console password is on
  const char* locked;               // State/AgentLocked; null leaves the default
  std::optional<std::int64_t> end;  // State/AgentLockEndTime, seconds from now; none: empty
  bool logged_in;
  std::string uri;
  int status;            // expected answer
  std::string location;  // expected redirect target, empty for none
  bool resets;           // the count and lock are reset and saved (1, 0)
};

// GoogleTest finds this function by argument lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// With the password off, paths starting with "/auth" go home and the rest are served. With it on,
// a request without a session is sent to the login page unless it asks for a login page or asset.
// A lock outranks a session, so even a logged-in browser goes to "/auth/login?locked". A lock that
// has run out is cleared by a request for the login page or a "?locked" address; "/status" is
// first sent to "?locked" and changes nothing itself. A missing end time counts as run out.
std::vector<FilterCase> filterCases() {
  return {
      {"OffLoginPageGoesHome", false, nullptr, {}, false, "/auth/login", 302, "/", false},
      {"OffAuthAssetGoesHome", false, nullptr, {}, false, "/auth_style.css", 302, "/", false},
      {"OffStatusPasses", false, nullptr, {}, false, "/status", 200, "", false},
      {"OffRootRedirectsToStatus", false, nullptr, {}, false, "/", 302, "/status", false},
      {"OffUnknownPageIsMissing", false, nullptr, {}, false, "/no-such-page", 404, "", false},
      {"OnStatusAsksToLogIn", true, nullptr, {}, false, "/status", 302, "/auth/login", false},
      {"OnLoginPagePasses", true, nullptr, {}, false, "/auth/login", 200, "", false},
      {"OnLoginCheckGetGoesHome", true, nullptr, {}, false, "/auth/validate", 302, "/", false},
      {"OnAuthStylePasses", true, nullptr, {}, false, "/auth_style.css", 200, "", false},
      {"OnAuthScriptPasses", true, nullptr, {}, false, "/auth_login.js", 200, "", false},
      {"OnAuthLogoPasses", true, nullptr, {}, false, "/auth_vexlo_logo.svg", 200, "", false},
      {"OnIconAsksToLogIn", true, nullptr, {}, false, "/favicon.ico", 302, "/auth/login", false},
      {"OnStyleAsksToLogIn", true, nullptr, {}, false, "/style.css", 302, "/auth/login", false},
      {"LoggedInLoginPageGoesHome", true, nullptr, {}, true, "/auth/login", 302, "/", false},
      {"LoggedInStatusPasses", true, nullptr, {}, true, "/status", 200, "", false},
      {"LockedStatusGoesToLocked", true, "1", 600, false, "/status", 302, "/auth/login?locked",
       false},
      {"LockedLoggedInStatusGoesToLocked", true, "1", 600, true, "/status", 302,
       "/auth/login?locked", false},
      {"LockedLoginPageGoesToLocked", true, "1", 600, false, "/auth/login", 302,
       "/auth/login?locked", false},
      {"LockedLockedPagePasses", true, "1", 600, false, "/auth/login?locked", 200, "", false},
      {"LockedAuthStylePasses", true, "1", 600, false, "/auth_style.css", 200, "", false},
      {"LockRunOutLoginPageResets", true, "1", -1, false, "/auth/login", 302, "/auth/login", true},
      {"LockRunOutStatusGoesToLockedFirst", true, "1", -1, false, "/status", 302,
       "/auth/login?locked", false},
      {"LockRunOutLockedUriResets", true, "1", -1, false, "/status?locked", 302, "/auth/login",
       true},
      {"NotLockedLockedUriWithPastEndResets", true, "0", -60, false, "/auth/login?locked", 302,
       "/auth/login", true},
      {"LockedWithoutEndTimeIsRunOut",
       true,
       "1",
       {},
       false,
       "/auth/login",
       302,
       "/auth/login",
       true},
  };
}

class RequestFilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(RequestFilterTest, GatesTheRequest) {
  const FilterCase& c = GetParam();
  // The root must exist before anything is seeded, and the seeding must be finished before the
  // console is built on it.
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings();
  if (c.password) {
    vexlo_test::seedConsolePassword("Correct horse 1");
  }
  // Starting from 2 makes a reset visible, since a reset stores 1 and an untouched count stays 2.
  std::vector<std::pair<std::string, std::string>> state = {{"LoginAttempts", "2"}};
  if (c.locked != nullptr) {
    state.emplace_back("AgentLocked", c.locked);
  }
  if (c.end) {
    // The end is relative to the present: 600 leaves ten minutes, far longer than the case takes,
    // and -1 is already past.
    state.emplace_back("AgentLockEndTime", AgentWebSite::lockEndText(std::time(nullptr) + *c.end));
  }
  vexlo_test::seedStateValues(state);
  InProcessConsole console(false);

  std::string cookie;
  if (c.logged_in) {
    // Stands in for a login without using the login page: the session is created in the site's own
    // store, given a lifetime by the console's clock and the console's user name, and its id is
    // sent as the cookie. Otherwise the cookie stays empty.
    auto session = Session::create(console.site().sessions());
    session->touch(Session::kDefaultLifetime, console.now());
    session->setValue("User", std::string(AgentWebSite::kUserName));
    cookie = session->id();
  }
  const reply rep = answer(console.site(), consoleRequest(c.uri, cookie));
  EXPECT_EQ(rep.status, c.status);
  EXPECT_EQ(rep.location, c.location);
  // Checked for cases without a reset too, so a filter that clears the count too eagerly fails
  // here.
  EXPECT_EQ(console.storedState("LoginAttempts"), c.resets ? "1" : "2");
  if (c.resets) {
    EXPECT_EQ(console.storedState("AgentLocked"), "0");
  }
}

// Case names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Gate, RequestFilterTest, testing::ValuesIn(filterCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestFilter, EveryPathAnswers503OnceARestartBegan) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings();
  InProcessConsole console(false);
  // Shows that the page is served before the restart, so the 503 answers below come from
  // beginRestart.
  EXPECT_EQ(answer(console.site(), consoleRequest("/status")).status, 200);
  EXPECT_TRUE(console.site().beginRestart());
  // The second call returns false because a restart has already begun.
  EXPECT_FALSE(console.site().beginRestart());
  // The list mixes pages, assets and a path that does not exist: the restart check comes before
  // the lookup, so even "/nothing-here" gives 503 and not 404.
  for (const char* path : {"/", "/status", "/style.css", "/libs_with_rickshaw.js", "/favicon.ico",
                           "/fontawesome_webfont.woff2", "/network", "/nothing-here"}) {
    const reply rep = answer(console.site(), consoleRequest(path));
    EXPECT_EQ(rep.status, 503) << path;
    EXPECT_TRUE(rep.headers.empty()) << path;
  }
}

TEST(AgentWebSite, FrameShowsTheLoopbackNoticeOnlyWithoutAPassword) {
  const std::string notice = "answers this machine only until a password is set";
  {
    // The block ends this console and its root before the second pair is made, so the password is
    // seeded into a fresh root.
    vexlo_test::TempStateRoot root;
    vexlo_test::seedConsoleSettings();
    InProcessConsole console(false);
    const reply rep = answer(console.site(), consoleRequest("/status"));
    EXPECT_NE(rep.content.find(notice), std::string::npos);
    EXPECT_NE(rep.content.find("vendor-QV"), std::string::npos);
    EXPECT_NE(rep.content.find("<li><a href=\"/objective\">Audit Policy Configuration</a></li>"),
              std::string::npos);
  }
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings();
  vexlo_test::seedConsolePassword("Correct horse 1");
  InProcessConsole console(false);
  auto session = Session::create(console.site().sessions());
  session->touch(Session::kDefaultLifetime, console.now());
  session->setValue("User", std::string(AgentWebSite::kUserName));
  const reply rep = answer(console.site(), consoleRequest("/status", session->id()));
  // With a password set, a request without a valid session would be redirected, and its reply
  // could lack the notice for that reason alone. The test therefore stops here unless the real
  // page came back.
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.content.find(notice), std::string::npos);
}

TEST(AgentWebSite, ConfigStatusSwitchesTheFrameAndTheNotice) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings();
  InProcessConsole console(false);
  const std::string notice = "Changes have been updated but not yet applied";
  // The flag is set on a running site and must show in the next page fetched: the service-action
  // rule changes between pending and applied, and the notice comes and goes with it.
  console.site().setConfigStatus(true);
  std::string page = answer(console.site(), consoleRequest("/status")).content;
  EXPECT_NE(page.find("li.service-action.pending"), std::string::npos);
  EXPECT_NE(page.find(notice), std::string::npos);
  console.site().setConfigStatus(false);
  page = answer(console.site(), consoleRequest("/status")).content;
  EXPECT_NE(page.find("li.service-action.applied"), std::string::npos);
  EXPECT_EQ(page.find(notice), std::string::npos);
  // The test has by now made two status changes and two page requests.
  EXPECT_EQ(console.service().subscribe_calls.load(), 2);
}

// Two pages rendered at once on many threads: each reply holds its own body and never the other's.
TEST(AgentWebSite, ConcurrentPagesGetOnlyTheirOwnContent) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings();
  InProcessConsole console(false);
  // Neither marker is part of the other, so finding the wrong one in a reply means that content
  // was mixed up.
  console.site().addTestPage("/one", "<p id=\"first-page\">first</p>");
  console.site().addTestPage("/two", "<p id=\"second-page\">second</p>");
  constexpr int kThreads = 32;
  constexpr int kRounds = 20;
  // Each thread writes just its own element, and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while threads run. The
    // rest is captured by reference and outlives the threads, which are joined before the function
    // ends.
    threads.emplace_back([&, t] {
      // Even threads ask for "/one" and odd ones for "/two", so 16 threads work on each page, 640
      // requests in all.
      const bool first = t % 2 == 0;
      const std::string own = first ? "first-page" : "second-page";
      const std::string other = first ? "second-page" : "first-page";
      for (int round = 0; round < kRounds; ++round) {
        const reply rep = answer(console.site(), consoleRequest(first ? "/one" : "/two"));
        if (rep.status != 200 || rep.content.find(own) == std::string::npos ||
            rep.content.find(other) != std::string::npos) {
          // The thread stops at its first bad reply, so the text names the round where the trouble
          // began.
          failures[t] = "round " + std::to_string(round) + ": " + std::to_string(rep.status);
          return;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
  }
}

// curl's status and content type of `path`, or its redirect target.
std::string fetch(const InProcessConsole& console, const std::string& path,
                  const char* format = "%{http_code} %{content_type}") {
  // The body is thrown away and curl prints just the format. No option to follow redirects is
  // given, so a 302 is reported as it stands, and -k keeps certificate checks from ending the
  // request.
  return vexlo_test::commandOutput(
      {"curl", "-sk", "-o", "/dev/null", "-w", format, console.url() + path});
}

// The assets outside "/auth" (the others are served only before a log-in, below).
TEST(AgentWebSiteAssets, EveryAssetHasItsContentType) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings();
  InProcessConsole console;
  // The whole content type is compared, so an added charset parameter would also fail.
  const std::pair<const char*, const char*> assets[] = {
      {"/style.css", "text/css"},
      {"/vexlo_logo.png", "image/png"},
      {"/vexlo_logo.svg", "image/svg+xml"},
      {"/select_arrow.png", "image/png"},
      {"/html5shiv.js", "text/javascript"},
      {"/libs.js", "text/javascript"},
      {"/libs_with_rickshaw.js", "text/javascript"},
      {"/favicon.ico", "image/x-icon"},
      {"/FontAwesome.otf", "application/x-font-opentype"},
      {"/fontawesome_webfont.eot", "application/vnd.ms-fontobject"},
      {"/fontawesome_webfont.svg", "image/svg+xml"},
      {"/fontawesome_webfont.ttf", "application/x-font-ttf"},
      {"/fontawesome_webfont.woff", "application/font-woff"},
      {"/fontawesome_webfont.woff2", "application/font-woff2"},
  };
  for (const auto& [path, type] : assets) {
    EXPECT_EQ(fetch(console, path), std::string("200 ") + type) << path;
  }
  // The style sheet names the fonts where the console serves them.
  const std::string style =
      vexlo_test::commandOutput({"curl", "-sk", console.url() + "/style.css"});
  // The style sheet adds a version query to the font's address, while the font itself is fetched
  // above without one.
  EXPECT_NE(style.find("url('/fontawesome_webfont.woff2?v=4.4.0')"), std::string::npos);
  EXPECT_EQ(style.find("../fonts/"), std::string::npos);
}

TEST(AgentWebSiteAssets, WithAPasswordOnlyTheLoginAssetsAreServedBeforeALogIn) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings();
  vexlo_test::seedConsolePassword("Correct horse 1");
  InProcessConsole console;
  // These are what the login page needs before there is a session, so they must answer 200 without
  // a cookie.
  const std::pair<const char*, const char*> assets[] = {
      {"/auth_style.css", "text/css"},
      {"/auth_vexlo_logo.svg", "image/svg+xml"},
      {"/auth_login.js", "text/javascript"},
  };
  for (const auto& [path, type] : assets) {
    EXPECT_EQ(fetch(console, path), std::string("200 ") + type) << path;
  }
  const std::string login = console.url() + "/auth/login";
  for (const char* path : {"/style.css", "/favicon.ico"}) {
    // curl reports the redirect target as a full address, so the expected value starts with the
    // console's own URL, unlike the bare path in the filter cases.
    EXPECT_EQ(fetch(console, path, "%{http_code} %{redirect_url}"), "302 " + login) << path;
  }
  // A GET of the login check goes to the home page and not to the login page, even without a
  // session.
  EXPECT_EQ(fetch(console, "/auth/validate", "%{http_code} %{redirect_url}"),
            "302 " + console.url() + "/");
}

}  // namespace
}  // namespace Vexlo
