// The console of the real agent (`vexlowec -c`, asked with curl on loopback) and another writer of
// its settings at once: `vexloreg` adds and the console adds or deletes in the same numbered lists
// (objectives, log watches) while the agent runs, and after the restart page both writers' entries
// are stored, numbered without a gap, and in force. A change the store refuses is shown as the
// failure it is, and does not hold up the changes after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/console/agent_console.h"
#include "support/console/curl_console.h"
#include "support/polling.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"

namespace {

using vexlo_test::AgentConsole;
using vexlo_test::CurlConsole;
using Fields = CurlConsole::Fields;

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";
const Fields kChange = {{"ui_ChangeConfiguration", "Change Configuration"}};

// A stored basic objective selecting the logons of `id`.
std::string objective(const std::string& id) {
  return "0,4,4,4,0,1,0,0,0,0\t16\t32\t" + id + "\t**\t0\t*\t0\t0\t*\t0\t0";
}

// A stored watch of the files "*.log" in /srv/logs/<name>, in the form the agent writes it, with
// a uuid of its own.
std::string watch(const std::string& name) {
  std::string uuid = "00000000-0000-4000-8000-000000000000";
  for (std::size_t i = 0; i < name.size(); ++i) {
    uuid[uuid.size() - 1 - i] = "0123456789abcdef"[static_cast<unsigned char>(name[i]) % 16];
  }
  return "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"/srv/"
         "logs/" +
         name + "\"filefilter=\"*.log\"features=0state=1uuid=" + uuid;
}

// The uuid a stored watch text carries.
std::string uuidOf(const std::string& text) { return text.substr(text.rfind('=') + 1); }

std::string vexloreg() { return vexlo_test::builtProgram("tools/vexloreg/vexloreg"); }

// What another writer does while the agent runs.
void addOutside(const std::string& section, const std::string& name, const std::string& text) {
  const auto result = vexlo_test::runCommand(
      {vexloreg(), "add", "HKLM\\" + kLocal + "\\" + section, "-v", name, "-d", text});
  ASSERT_TRUE(result && result->exitCode == 0) << (result ? result->errorOutput : "");
}

// The text the agent's key holds for section/name; "<none>" when it holds none.
std::string stored(const std::string& section, const std::string& name) {
  const auto result = vexlo_test::runCommand(
      {vexloreg(), "query", "HKLM\\" + kLocal + "\\" + section, "-v", name});
  if (!result || result->exitCode != 0) {
    return "<none>";
  }
  const std::string marker = "REG_SZ    ";
  const auto at = result->output.find(marker);
  if (at == std::string::npos) {
    return "<none>";
  }
  const auto end = result->output.find('\n', at);
  return result->output.substr(at + marker.size(), end - at - marker.size());
}

class ConsoleSettingsAgentTest : public testing::Test {
 protected:
  void start() {
    console_ = std::make_unique<AgentConsole>(
        vexlo_test::builtProgram("VexloEventCollector/vexlowec"), root_.path());
    ASSERT_TRUE(console_->ready()) << console_->log();
    curl_ = std::make_unique<CurlConsole>(root_.path() / "jar", console_->port());
  }

  // The restart page's answer, once the next run's console answers.
  std::string restart() {
    const std::string runs_started = "Service started";
    const std::size_t before = vexlo_test::occurrences(console_->log(), runs_started);
    const auto answer = curl_->restart();
    EXPECT_EQ(answer.status, "200");
    EXPECT_TRUE(vexlo_test::pollUntil([&] {
      return vexlo_test::occurrences(console_->log(), runs_started) > before &&
             curl_->status("/status") == "200";
    })) << console_->log();
    return answer.body;
  }

  void addObjectiveOnTheConsole(const std::string& id) {
    ASSERT_EQ(curl_->post("/objective", {{"ui_add_objectives", "Add Audit Policy"}}).status,
              "302");
    Fields fields = {{"EventIDMatch", "Any_Events"}, {"EventSearchVal", id},
                     {"GeneralSearchVal", "*"},      {"UserSearchVal", "*"},
                     {"SourceSearchVal", "*"},       {"SuccessAudit", "1"},
                     {"Security", "1"}};
    fields.insert(fields.end(), kChange.begin(), kChange.end());
    ASSERT_EQ(curl_->post("/setobjective", fields).status, "302");
  }

  // A folder of the test's state root, where the console may put a watch (its parent exists).
  std::string consoleFolder(const std::string& name) {
    std::filesystem::create_directories(root_.path() / "logs");
    return (root_.path() / "logs" / name).string();
  }

  void addWatchOnTheConsole(const std::string& folder) {
    ASSERT_EQ(curl_->post("/log", {{"ui_add", "Add"}}).status, "302");
    Fields fields = {{"str_log_name", folder}, {"str_log_format", "*.log"}};
    fields.insert(fields.end(), kChange.begin(), kChange.end());
    ASSERT_EQ(curl_->post("/setlog", fields).status, "302");
    const std::string list = curl_->get("/log");
    ASSERT_NE(list.find(folder + "</td>"), std::string::npos) << list;
  }

  vexlo_test::TempStateRoot root_;
  std::unique_ptr<AgentConsole> console_;
  std::unique_ptr<CurlConsole> curl_;
};

// An objective and a watch added with vexloreg while the agent runs, then one of each added on the
// console: all of them are stored after the restart, the console's after the other writer's.
TEST_F(ConsoleSettingsAgentTest, AdditionsOnTheConsoleKeepWhatAnotherWriterAdded) {
  vexlo_test::seedRegistry(kLocal, "Objective", {{"Objective1", objective("4624")}});
  vexlo_test::seedRegistry(kLocal, "Log", {{"Log1", watch("first")}});
  ASSERT_NO_FATAL_FAILURE(start());
  addOutside("Objective", "Objective2", objective("7045"));
  addOutside("Log", "Log2", watch("outside"));
  addObjectiveOnTheConsole("4740");
  addWatchOnTheConsole(consoleFolder("console"));
  restart();

  EXPECT_EQ(stored("Objective", "Objective1"), objective("4624"));
  EXPECT_EQ(stored("Objective", "Objective2"), objective("7045"));
  EXPECT_NE(stored("Objective", "Objective3").find("\t4740\t"), std::string::npos);
  EXPECT_EQ(stored("Log", "Log1"), watch("first"));
  EXPECT_EQ(stored("Log", "Log2"), watch("outside"));
  EXPECT_NE(stored("Log", "Log3").find(consoleFolder("console")), std::string::npos);
  // In force in the next run: listed as entries the agent loads.
  const std::string objectives = curl_->get("/objective");
  EXPECT_NE(objectives.find("<td>7045</td>"), std::string::npos) << objectives;
  EXPECT_NE(objectives.find("<td>4740</td>"), std::string::npos) << objectives;
  const std::string logs = curl_->get("/log");
  EXPECT_NE(logs.find("/srv/logs/outside"), std::string::npos) << logs;
  EXPECT_NE(logs.find(consoleFolder("console")), std::string::npos) << logs;
  EXPECT_EQ(logs.find("is not loaded"), std::string::npos) << logs;
}

// The store compares names without case: an objective another writer named "objective2" is the
// list's second entry, kept beside the console's addition and loaded in the next run.
TEST_F(ConsoleSettingsAgentTest, AnOutsideEntryNamedInAnotherLetterCaseIsKeptAndLoaded) {
  vexlo_test::seedRegistry(kLocal, "Objective", {{"Objective1", objective("4624")}});
  ASSERT_NO_FATAL_FAILURE(start());
  addOutside("Objective", "objective2", objective("7045"));
  addObjectiveOnTheConsole("4740");
  restart();

  EXPECT_EQ(stored("Objective", "Objective2"), objective("7045"));
  EXPECT_NE(stored("Objective", "Objective3").find("\t4740\t"), std::string::npos);
  const std::string objectives = curl_->get("/objective");
  EXPECT_NE(objectives.find("<td>7045</td>"), std::string::npos) << objectives;
  EXPECT_NE(objectives.find("<td>4740</td>"), std::string::npos) << objectives;
  EXPECT_EQ(objectives.find("is not loaded"), std::string::npos) << objectives;
}

// A fourth objective and watch added with vexloreg while the agent runs, then the second of each
// deleted on the console: the store's lists are renumbered with the outside entries in them, so
// the agent loads them after the restart (a gap would end the list before them).
TEST_F(ConsoleSettingsAgentTest, ADeleteOnTheConsoleKeepsAnotherWritersEntryLoaded) {
  vexlo_test::seedRegistry(kLocal, "Objective",
                           {{"Objective1", objective("4621")},
                            {"Objective2", objective("4622")},
                            {"Objective3", objective("4623")}});
  vexlo_test::seedRegistry(kLocal, "Log",
                           {{"Log1", watch("one")},
                            {"Log2", watch("two")},
                            {"Log3", watch("three")}});
  ASSERT_NO_FATAL_FAILURE(start());
  addOutside("Objective", "Objective4", objective("4624"));
  addOutside("Log", "Log4", watch("outside"));
  ASSERT_EQ(curl_->post("/objective", {{"Objective2", "Delete"}}).status, "302");
  ASSERT_EQ(curl_->post("/log", {{"delete-" + uuidOf(watch("two")), "Delete"}}).status, "302");
  restart();

  EXPECT_EQ(stored("Objective", "Objective1"), objective("4621"));
  EXPECT_EQ(stored("Objective", "Objective2"), objective("4623"));
  EXPECT_EQ(stored("Objective", "Objective3"), objective("4624"));
  EXPECT_EQ(stored("Objective", "Objective4"), "<none>");
  EXPECT_EQ(stored("Log", "Log1"), watch("one"));
  EXPECT_EQ(stored("Log", "Log2"), watch("three"));
  EXPECT_EQ(stored("Log", "Log3"), watch("outside"));
  EXPECT_EQ(stored("Log", "Log4"), "<none>");
  const std::string objectives = curl_->get("/objective");
  EXPECT_NE(objectives.find("name=\"Objective3\" id=\"Objective3\" value=\"Modify\""),
            std::string::npos)
      << objectives;
  EXPECT_EQ(objectives.find("is not loaded"), std::string::npos) << objectives;
  const std::string logs = curl_->get("/log");
  EXPECT_NE(logs.find("/srv/logs/outside"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("is not loaded"), std::string::npos) << logs;
  EXPECT_EQ(console_->log().find("follows a gap"), std::string::npos) << console_->log();
}

// A refused post on one page holds up nothing: the clean change made next on another page is
// stored and in force after the restart. A save the store refuses (its key read-only) is shown
// as the failure it is on the page, and the restart page names every change not stored since the
// run began, the one the objective page's save dropped too, instead of saying the settings are
// applied.
TEST_F(ConsoleSettingsAgentTest, ARefusedOrFailedChangeIsShownAndHoldsUpNothing) {
  vexlo_test::seedRegistry(kLocal, "Objective", {{"Objective1", objective("4624")}});
  vexlo_test::seedRegistry(kLocal, "Log", {{"Log1", watch("first")}});
  ASSERT_NO_FATAL_FAILURE(start());

  ASSERT_EQ(curl_->post("/log", {{"ui_add", "Add"}}).status, "302");
  Fields refused = {{"str_log_name", "/srv/logs/ab\xff" "cd"}, {"str_log_format", "*.log"}};
  refused.insert(refused.end(), kChange.begin(), kChange.end());
  ASSERT_EQ(curl_->post("/setlog", refused).status, "302");
  EXPECT_NE(curl_->get("/setlog").find("str_log_name: is not valid text"), std::string::npos);
  ASSERT_EQ(curl_->post("/general", {{"TruncateList", "cleanword"},
                                     {"ui_submit", "Change Configuration"}})
                .status,
            "302");
  EXPECT_NE(curl_->get("/general").find("Configuration Settings updated successfully"),
            std::string::npos);

  // The objectives' key becomes read-only: the save of an objective fails, and says so.
  const std::string objectives_key = "HKLM\\" + kLocal + "\\Objective";
  ASSERT_EQ(vexlo_test::runCommand({vexloreg(), "protect", objectives_key})->exitCode, 0);
  addObjectiveOnTheConsole("4740");
  const std::string form = curl_->get("/setobjective");
  EXPECT_NE(form.find("Saving audit policy failed: "), std::string::npos) << form;
  EXPECT_EQ(form.find("updated successfully"), std::string::npos) << form;
  // The watches' key too: a watch added now is pending until the restart, which cannot store it.
  ASSERT_EQ(vexlo_test::runCommand({vexloreg(), "protect", "HKLM\\" + kLocal + "\\Log"})->exitCode,
            0);
  addWatchOnTheConsole(consoleFolder("console"));
  const std::string applying = restart();
  EXPECT_NE(applying.find("These changes were not stored and are not applied:"), std::string::npos)
      << applying;
  EXPECT_NE(applying.find("The section Log: "), std::string::npos) << applying;
  // The objective the objective page could not store is not in the next run either.
  EXPECT_NE(applying.find("The section Objective: "), std::string::npos) << applying;
  EXPECT_EQ(applying.find("Applying Settings!"), std::string::npos) << applying;

  EXPECT_NE(stored("Network", "TruncateList").find("cleanword"), std::string::npos);
  EXPECT_NE(curl_->get("/general").find("cleanword"), std::string::npos);
  EXPECT_EQ(stored("Objective", "Objective1"), objective("4624"));
  EXPECT_EQ(stored("Objective", "Objective2"), "<none>");
  EXPECT_EQ(stored("Log", "Log1"), watch("first"));
  EXPECT_EQ(stored("Log", "Log2"), "<none>");
  EXPECT_EQ(vexlo_test::runCommand({vexloreg(), "query", "HKLM\\" + kLocal, "-s"})
                ->output.find("ab\\xFF"),
            std::string::npos);
}

}  // namespace
