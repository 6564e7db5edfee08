// The objective pages of the real agent: `vexlowec -c` in the test's own state root with a free
// console port, asked with curl (two sessions at once) and driven in headless chromium, then the
// objective made there applied through the restart page and checked against records written with
// vexloevt and a private rsyslog collector on loopback.
#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/console/browser_runner.h"
#include "support/polling.h"
#include "support/registry_seed.h"
#include "support/rsyslog_daemon.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using vexlo_test::builtProgram;
using Params = std::vector<std::pair<std::string, std::string>>;

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

std::string objective(const std::string& ids, const std::string& log_mask = "32") {
  return "0,4,4,4,0,1,0,0,0,0\t255\t" + log_mask + "\t" + ids + "\t**\t0\t*\t0\t0\t*\t0\t0";
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t found = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

class ObjectiveAgentTest : public testing::Test {
 protected:
  // The agent with the objectives given, its console on a free port, delivering to `port`.
  void startAgent(const vexlo_test::RegistryValues& objectives, int collector_port = 0) {
    port_ = vexlo_test::freeLoopbackPort();
    vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
    vexlo_test::seedRegistryNumbers(
        kLocal, "Network",
        {{"Destination1SocketType", 1},
         {"Destination1Format", 5},
         {"Destination1Port",
          static_cast<std::uint32_t>(collector_port == 0 ? 9 : collector_port)}});
    vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"UseUTC", 1}});
    vexlo_test::seedRegistryNumbers(kLocal, "Remote", {{"Allow", 1}, {"WebPort", port_}});
    if (!objectives.empty()) {
      vexlo_test::seedRegistry(kLocal, "Objective", objectives);
    }
    url_ = "https://127.0.0.1:" + std::to_string(port_);
    log_ = root_.path() / "agent.log";
    agent_.emplace(std::vector<std::string>{builtProgram("VexloEventCollector/vexlowec"), "-c"},
                   log_);
    ASSERT_TRUE(vexlo_test::pollUntil([&] { return status("/status", "probe") == "200"; }))
        << vexlo_test::readTextFile(log_);
  }

  std::vector<std::string> curl(const std::string& jar, std::vector<std::string> arguments) {
    const std::string file = (root_.path() / ("jar-" + jar)).string();
    arguments.insert(arguments.begin(), {"curl", "-sk", "-c", file, "-b", file});
    return arguments;
  }
  std::string status(const std::string& path, const std::string& jar) {
    return vexlo_test::commandOutput(
        curl(jar, {"-o", "/dev/null", "-w", "%{http_code}", url_ + path}));
  }
  std::string page(const std::string& path, const std::string& jar) {
    const std::string text = vexlo_test::commandOutput(curl(jar, {url_ + path}));
    boost::smatch token;
    if (boost::regex_search(text, token, boost::regex("name=\"nonce\"[^>]*value=\"([^\"]+)\""))) {
      tokens_[jar] = token[1];
    }
    return text;
  }
  // Posts `params` with the token of the page `jar` was shown last; "code location".
  std::string post(const std::string& path, const std::string& jar, Params params) {
    params.emplace_back("nonce", tokens_[jar]);
    std::vector<std::string> arguments = {"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}"};
    for (const auto& [name, value] : params) {
      arguments.emplace_back("--data-urlencode");
      arguments.emplace_back(name + "=" + value);
    }
    arguments.push_back(url_ + path);
    return vexlo_test::commandOutput(curl(jar, arguments));
  }
  static std::string stored(const std::string& key) {
    const auto result = vexlo_test::runCommand({builtProgram("tools/vexloreg/vexloreg"), "query",
                                                "HKLM\\" + kLocal + "\\Objective", "-v", key});
    return result && result->exitCode == 0 ? result->output : std::string("<none>");
  }

  // Runs a browser script of this folder against the agent; its screenshots go to `output`.
  void runBrowser(const std::string& script, const std::string& output,
                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {url_};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    vexlo_test::runBrowserScript(fs::path(VEXLO_TEST_SOURCE_DIR) / script,
                                 fs::path(VEXLO_TEST_OUTPUT_DIR) / output, arguments,
                                 [this] { return vexlo_test::readTextFile(log_); });
    // The steps after a browser run check what it made: without it they would only wait.
    ASSERT_FALSE(HasFailure());
  }

  // Applies the saved settings through the restart page and waits for the next run to read
  // its logs.
  void applyThroughRestartPage() {
    const std::string confirm = page("/restart", "admin");
    const std::string marker = "name=\"token\" value=\"";
    const auto at = confirm.find(marker);
    ASSERT_NE(at, std::string::npos) << confirm;
    const std::string token = confirm.substr(
        at + marker.size(), confirm.find('"', at + marker.size()) - at - marker.size());
    const std::string applying =
        vexlo_test::commandOutput(curl("admin", {"-d", "token=" + token, url_ + "/restart"}));
    ASSERT_NE(applying.find("Applying Settings!"), std::string::npos) << applying;
    ASSERT_TRUE(vexlo_test::pollUntil(
        [&] { return count(vexlo_test::readTextFile(log_), "Event logs this host does not have, not read") >= 2; },
        std::chrono::seconds(90)))
        << vexlo_test::readTextFile(log_);
  }

  // Writes a Security record; the collector's records that carry the record's computer name.
  void writeRecord(const char* id) {
    const auto written =
        vexlo_test::runCommand({builtProgram("tools/vexloevt/vexloevt"), "write", "Security",
                                "--provider", "Objective-Test", "--event-id", id, "--keywords",
                                "0x8020000000000000", "--computer", "objective.example"});
    ASSERT_TRUE(written && written->exitCode == 0) << (written ? written->errorOutput : "");
  }
  static std::vector<std::string> arrivedRecords(vexlo_test::RsyslogDaemon& collector) {
    std::vector<std::string> arrived;
    for (auto& record : collector.records()) {
      if (record["msg"].find("objective.example") != std::string::npos) {
        arrived.push_back(record["msg"]);
      }
    }
    return arrived;
  }

  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir folder_;
  std::uint16_t port_ = 0;
  std::string url_;
  fs::path log_;
  std::map<std::string, std::string> tokens_;
  std::optional<vexlo_test::ChildProcess> agent_;
};

TEST_F(ObjectiveAgentTest, SessionsAndActionsOverCurl) {
  ASSERT_NO_FATAL_FAILURE(startAgent({{"Objective1", objective("4621")},
                                      {"Objective2", objective("4622")},
                                      {"Objective3", objective("4623")}}));
  // The forms are entered from the list only; a post in a session that never loaded the form
  // goes back to the start.
  for (const char* form_page : {"/setobjective", "/setAdvObjective", "/setfam", "/setram"}) {
    SCOPED_TRACE(form_page);
    EXPECT_EQ(post(form_page, "fresh", {}), "302 " + url_ + "/objective");
    EXPECT_EQ(vexlo_test::commandOutput(curl("fresh2", {"-o", "/dev/null", "-w",
                                                        "%{http_code} %{redirect_url}",
                                                        url_ + form_page})),
              "302 " + url_ + "/objective");
    page("/objective", "listed");
    post("/objective", "listed", {{"ui_add_objectives", "Add Audit Policy"}});
    EXPECT_EQ(post(form_page, "listed", {{"ui_ChangeConfiguration", "Change Configuration"}}),
              "302 " + url_ + "/");
  }

  // Two administrators open the add form over the same list of three: each addition takes the
  // first number free in the store when it is saved, so neither replaces the other.
  for (const char* jar : {"first", "second"}) {
    page("/objective", jar);
    EXPECT_EQ(post("/objective", jar, {{"ui_add_objectives", "Add Audit Policy"}}),
              "302 " + url_ + "/setobjective");
    ASSERT_NE(page("/setobjective", jar).find("value=\"3\""), std::string::npos);
  }
  const Params form = {{"EventIDMatch", "Any_Events"},
                       {"GeneralSearchVal", "*"},
                       {"UserSearchVal", "*"},
                       {"SourceSearchVal", "*"},
                       {"SuccessAudit", "1"},
                       {"Security", "1"},
                       {"ui_ChangeConfiguration", "Change Configuration"}};
  Params first = form;
  first.emplace_back("EventSearchVal", "1111");
  EXPECT_EQ(post("/setobjective", "first", first), "302 " + url_ + "/objective");
  const std::string written = stored("Objective4");
  EXPECT_NE(written.find("1111"), std::string::npos) << written;
  Params second = form;
  second.emplace_back("EventSearchVal", "2222");
  second.emplace_back("objective_count", "1");
  EXPECT_EQ(post("/setobjective", "second", second), "302 " + url_ + "/objective");
  EXPECT_EQ(stored("Objective4"), written);
  EXPECT_NE(stored("Objective5").find("2222"), std::string::npos) << stored("Objective5");
  EXPECT_NE(stored("Objective2").find("4622"), std::string::npos);

  // Every action of the list answers with the list.
  for (const Params& pressed : std::vector<Params>{{{"Objective1", "Up"}},
                                                   {{"Objective4", "Down"}},
                                                   {{"Objective1", "Down"}},
                                                   {{"Objective4", "Delete"}},
                                                   {{"Objective2", "Delete it"}}}) {
    page("/objective", "first");
    EXPECT_EQ(post("/objective", "first", pressed), "302 " + url_ + "/objective")
        << pressed[0].first << " " << pressed[0].second;
  }
}

// The objective made in the browser, applied through the restart page, selects the records
// that reach the collector.
TEST_F(ObjectiveAgentTest, BrowserMadeObjectiveSelectsTheRecords) {
  const auto rsyslogd = vexlo_test::findRsyslogd();
  if (!rsyslogd) {
    GTEST_SKIP() << "rsyslogd is not installed (scripts/setup installs it)";
  }
  vexlo_test::RsyslogDaemon collector(*rsyslogd, folder_.path());
  ASSERT_TRUE(collector.waitUntilReady()) << "rsyslogd did not come up";
  ASSERT_NO_FATAL_FAILURE(
      startAgent({{"Objective1", objective("7045", "16")}}, collector.tcpPort()));

  ASSERT_NO_FATAL_FAILURE(runBrowser("objective_browser.cjs", "objective-browser"));
  ASSERT_NO_FATAL_FAILURE(applyThroughRestartPage());
  for (const char* id : {"4700", "4624"}) {
    ASSERT_NO_FATAL_FAILURE(writeRecord(id));
  }
  // Records are read and sent in order: once the 4624 record arrived, the 4700 one was passed
  // over or is in the collector too, whose stop writes down all it received.
  ASSERT_TRUE(vexlo_test::pollUntil([&] { return !arrivedRecords(collector).empty(); }))
      << vexlo_test::readTextFile(log_);
  collector.stop();
  const std::vector<std::string> arrived = arrivedRecords(collector);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_NE(arrived[0].find("\t4624\t"), std::string::npos) << arrived[0];
}

// The policy and advanced objective forms in the browser; the advanced objective made there,
// applied through the restart page, sets the system audit policy and selects the records.
TEST_F(ObjectiveAgentTest, PolicyFormsAndAnAdvancedObjectiveInChromium) {
  const auto rsyslogd = vexlo_test::findRsyslogd();
  if (!rsyslogd) {
    GTEST_SKIP() << "rsyslogd is not installed (scripts/setup installs it)";
  }
  vexlo_test::RsyslogDaemon collector(*rsyslogd, folder_.path());
  ASSERT_TRUE(collector.waitUntilReady()) << "rsyslogd did not come up";
  vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"Audit", 1}, {"AdvancedAudit", 1}});
  const fs::path audited = folder_.path() / "payroll.txt";
  std::ofstream(audited) << "payroll";
  ASSERT_NO_FATAL_FAILURE(startAgent({}, collector.tcpPort()));

  ASSERT_NO_FATAL_FAILURE(
      runBrowser("policy_browser.cjs", "policy-browser", {audited.string()}));
  const auto policy = vexlo_test::runCommand({builtProgram("tools/vexloreg/vexloreg"), "query",
                                              "HKLM\\" + kLocal + "\\FAM", "-v", "FAM1"});
  ASSERT_TRUE(policy && policy->exitCode == 0);
  EXPECT_NE(policy->output.find(audited.string()), std::string::npos) << policy->output;

  ASSERT_NO_FATAL_FAILURE(applyThroughRestartPage());
  // The next run put the file policy's one Everyone entry on the file.
  const std::string sacl = vexlo_test::commandOutput(
      {builtProgram("tools/vexlosec/vexlosec"), "sacl", "show", "file", audited.string()});
  EXPECT_EQ(count(sacl, "S-1-1-0"), 1u) << sacl;
  EXPECT_TRUE(boost::regex_search(sacl, boost::regex("\\(audit\\).*mask 0x0*1110000  S-1-1-0")))
      << sacl;
  const std::string audit_policy = vexlo_test::commandOutput(
      {builtProgram("tools/auditpol/auditpol"), "/get", "/category:*"});
  EXPECT_TRUE(boost::regex_search(audit_policy, boost::regex("\\n  Logon +Success\\n")))
      << audit_policy;
  ASSERT_NO_FATAL_FAILURE(writeRecord("4624"));
  std::vector<std::string> arrived;
  ASSERT_TRUE(vexlo_test::pollUntil([&] {
    arrived = arrivedRecords(collector);
    return !arrived.empty();
  })) << vexlo_test::readTextFile(log_);
  EXPECT_NE(arrived[0].find("\t4624\t"), std::string::npos) << arrived[0];
}

}  // namespace
