// The heartbeat and agent log page: what a post stores and what it refuses with nothing written
// (choices the page never offered among them), how a stored interval is shown, and the log level
// that holds as soon as it is saved.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "console_forms.h"
#include "support/console/in_process_console.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {
namespace {

using http::server::reply;
using vexlo_test::Fields;
using vexlo_test::InProcessConsole;
using vexlo_test::PageSession;

constexpr char kUpdated[] = "Configuration Settings updated successfully";

// Builds the form fields of a post that passes when level and frequency are offered choices. A
// case gives its differences in `more`, such as a HeartBeatOutputPath in place of the empty one
// here.
Fields page(const std::string& level, const std::string& frequency, const Fields& more = {}) {
  return vexlo_test::withChanges({{"AgentLog", level},
                                  {"HeartbeatFrequency", frequency},
                                  {"HeartBeatOutputPath", ""},
                                  {"ui_submit", "Change Configuration"}},
                                 more);
}

class AgentLogPageTest : public testing::Test {
 protected:
  // The settings are seeded before the console is built, so it starts with them, and the page
  // session needs the console's site.
  void SetUp() override {
    vexlo_test::seedConsoleSettings();
    console_ = std::make_unique<InProcessConsole>(false);
    browser_ = std::make_unique<PageSession>(console_->site());
  }
  // The tests change log levels through setLevels and through saved posts, so they are reset here
  // to keep one test's level out of the next.
  void TearDown() override { log::resetLevelsForTest(); }
  WindowsAgentConfiguration& settings() { return console_->settings(); }
  std::string config(const std::string& key) { return settings().getStringLocked("Config", key); }
  std::string allValues() { return vexlo_test::allValues(settings()); }

  // Members are destroyed in reverse order: the browser goes before the console whose site it was
  // given, and both go before the temporary folders.
  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir folder_;
  std::unique_ptr<InProcessConsole> console_;
  std::unique_ptr<PageSession> browser_;
};

TEST_F(AgentLogPageTest, APostIsStoredOrRefusedWithNothingWritten) {
  const std::string bounds = "Number not in bounds. The valid range is:1 <=  x  <= 65535";
  const std::string offered = "not one of the offered choices";
  struct Case {
    const char* name;
    Fields fields;
    std::string shown;  // the error, or empty for a stored post
  };
  // The two custom-minute limits give different errors: 70000 has five digits and fails the range,
  // while 12345678901 has eleven and is reported for its length, although it is out of range as
  // well. The path case checks just the start of its message. The stored post comes last because
  // the checks after the loop read its values.
  const std::vector<Case> cases = {
      {"custom minutes out of range", page("3", "Custom", {{"HeartbeatFrequency_custom", "70000"}}),
       bounds},
      {"custom minutes of eleven digits",
       page("3", "Custom", {{"HeartbeatFrequency_custom", "12345678901"}}),
       "Number of characters not in bound. Must be less than '10' characters"},
      {"custom minutes missing", page("3", "Custom", {{"HeartbeatFrequency_custom", ""}}),
       "Set HeartBeat Custom Frequency"},
      {"export without a path", page("3", "60", {{"HeartBeatFileExport", "1"}}),
       "Set HearBeat Export Path"},
      {"export path that is no directory",
       page("3", "60", {{"HeartBeatFileExport", "1"}, {"HeartBeatOutputPath", "relative/dir"}}),
       "HeartBeatOutputPath: "},
      {"level 0", page("0", "60"), offered},
      {"level abc", page("abc", "60"), offered},
      {"interval -5", page("3", "-5"), offered},
      {"custom interval", page("8", "Custom", {{"HeartbeatFrequency_custom", "30"}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each case, so a refused post is compared with the state just before it.
    const std::string before = allValues();
    const reply answer = browser_->post("/agentlog", c.fields);
    // The message is looked for in the page that follows the post, since a stored post itself
    // answers with a 302.
    const std::string shown = browser_->follow(answer, "/agentlog");
    if (c.shown.empty()) {
      EXPECT_EQ(answer.status, 302);
      EXPECT_NE(shown.find(kUpdated), std::string::npos) << shown;
    } else {
      // The page shows the error escaped, so the expected text, with its "<=" and apostrophes, is
      // escaped the same way before the search.
      EXPECT_NE(shown.find(htmlEscapeWithApostrophe(c.shown)), std::string::npos) << shown;
      EXPECT_EQ(allValues(), before);
    }
  }
  EXPECT_EQ(config("AgentLog"), "8");
  // The custom minutes are stored as the interval itself, not the word "Custom".
  EXPECT_EQ(config("HeartBeat"), "30");
}

TEST_F(AgentLogPageTest, AStoredIntervalShowsItsOptionOrTheCustomMinutes) {
  // 30 minutes has no option of its own, so the page selects Custom and puts 30 in the minutes
  // field.
  settings().setIntLocked("Config", "HeartBeat", 30);
  std::string shown = browser_->get("/agentlog").content;
  EXPECT_NE(shown.find("<option value=\"Custom\" selected>"), std::string::npos) << shown;
  // The search is for exact markup, two spaces before value included, so a spacing change in the
  // page breaks it.
  EXPECT_NE(shown.find("id=\"HeartbeatFrequency_custom\"  value=\"30\" class=\"add-gap-top\" "
                       "maxlength=\"10\" placeholder=\"1-65535 minutes\">"),
            std::string::npos)
      << shown;

  settings().setIntLocked("Config", "HeartBeat", 60);
  shown = browser_->get("/agentlog").content;
  EXPECT_NE(shown.find("<option value=\"60\" selected>1 hour</option>"), std::string::npos);
  // With an offered interval such as 60, the custom field is empty and disabled.
  EXPECT_NE(shown.find("value=\"\" class=\"add-gap-top\" maxlength=\"10\" disabled "),
            std::string::npos)
      << shown;
}

TEST_F(AgentLogPageTest, DisablingHeartbeatsKeepsTheExportSettings) {
  const std::string directory = folder_.path().string();
  // The export needs a real directory to be accepted, which the temporary folder provides. Without
  // this stored post the checks below would have nothing to find kept.
  ASSERT_EQ(browser_
                ->post("/agentlog",
                       page("3", "15",
                            {{"HeartBeatFileExport", "1"}, {"HeartBeatOutputPath", directory}}))
                .status,
            302);
  // This post has no export field and an empty path, yet the stored export values must survive it.
  ASSERT_EQ(browser_->post("/agentlog", page("3", "0")).status, 302);
  EXPECT_EQ(config("HeartBeat"), "0");
  EXPECT_EQ(config("HeartBeatFileExport"), "1");
  EXPECT_EQ(config("HeartBeatOutputPath"), directory);
}

TEST_F(AgentLogPageTest, ASavedLevelHoldsAtOnce) {
  vexlo_test::LogCapture capture;
  log::setLevels("3");
  // Made before the save, so the test also shows that a new level reaches a logger that already
  // exists.
  static log::Logger logger = log::makeLogger("Probe");
  VEXLO_LOG(logger, debug) << "debug line before the save";
  ASSERT_EQ(browser_->post("/agentlog", page("8", "60")).status, 302);
  VEXLO_LOG(logger, debug) << "debug line after the save";
  // Level 8 lets debug lines through but still holds back trace lines, so the save must not simply
  // open everything.
  VEXLO_LOG(logger, trace) << "trace line after the save";
  EXPECT_FALSE(capture.contains("debug line before the save"));
  EXPECT_TRUE(capture.contains("debug line after the save"));
  EXPECT_FALSE(capture.contains("trace line after the save"));
}

}  // namespace
}  // namespace Vexlo
