// The scan directive pages of the real agent: `vexlowec -c` in the test's own state root with a
// free console port. Directives added on "/setfim" and "/setrim" over curl and applied through
// the restart page scan a temporary tree and a seeded registry key, and their changes reach a
// private rsyslog collector on loopback; the pages' scripts and escaping run in headless chromium.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/console/agent_console.h"
#include "support/console/curl_console.h"
#include "support/polling.h"
#include "support/registry_seed.h"
#include "support/rsyslog_daemon.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using vexlo_test::builtProgram;

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";
const std::string kWatchedKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\ScanPagesTest";

// A first scan waits for the next full minute; a change shows at the scan after it.
constexpr std::chrono::seconds kScanDeadline{180};

bool vexloreg(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {builtProgram("tools/vexloreg/vexloreg")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = vexlo_test::runCommand(argv);
  return result && result->exitCode == 0;
}

// The directive form's values for a selection, every minute, with the levels as first offered.
vexlo_test::CurlConsole::Fields directiveForm(const std::string& path,
                                              const std::string& root_key = "") {
  vexlo_test::CurlConsole::Fields fields = {
      {"schedule", "@custom"},  {"custom_schedule", "* * * * *"},
      {"VexloAlertLevel", "1"}, {"SyslogAlertLevel", "4"},
      {"CefAlertLevel", "0"},   {"LeefAlertLevel", "1"},
      {"str_file_name", path},  {"str_inc_format", "*"},
      {"str_exc_format", ""},   {"ui_ChangeConfiguration", "Change Configuration"}};
  if (!root_key.empty()) {
    fields.emplace_back("registryRootKeys", root_key);
  }
  return fields;
}

class ScanPagesAgentTest : public testing::Test {
 protected:
  void startAgent(std::uint16_t collector_port) {
    vexlo_test::seedRegistryNumbers(
        kLocal, "Network",
        {{"Destination1SocketType", 1},
         {"Destination1Port", collector_port == 0 ? 9u : collector_port}});
    console_.emplace(builtProgram("VexloEventCollector/vexlowec"), root_.path());
    ASSERT_TRUE(console_->ready()) << console_->log();
    curl_.emplace(root_.path() / "jar", console_->port());
  }

  // The list's button leads to the form, whose post is saved and leads back to the list.
  void addDirective(const std::string& list, const vexlo_test::CurlConsole::Fields& form) {
    ASSERT_EQ(curl_->post(list, {{"ui_add", "Add"}}).status, "302");
    const auto saved = curl_->post("/set" + list.substr(1), form);
    ASSERT_EQ(saved.status, "302") << saved.body;
    const std::string shown = curl_->get(list);
    ASSERT_NE(shown.find("Restart to Activate"), std::string::npos) << shown;
  }

  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir tree_;
  vexlo_test::TempDir collector_dir_;
  std::optional<vexlo_test::AgentConsole> console_;
  std::optional<vexlo_test::CurlConsole> curl_;
};

TEST_F(ScanPagesAgentTest, DirectivesAddedOnThePagesScanAndReportChanges) {
  const auto rsyslogd = vexlo_test::findRsyslogd();
  if (!rsyslogd) {
    GTEST_SKIP() << "rsyslogd is not installed (scripts/setup installs it)";
  }
  vexlo_test::RsyslogDaemon collector(*rsyslogd, collector_dir_.path());
  ASSERT_TRUE(collector.waitUntilReady()) << "rsyslogd did not come up";
  for (const char* name : {"a.conf", "b.conf", "c.conf"}) {
    std::ofstream(tree_.path() / name) << "setting of " << name << "\n";
  }
  ASSERT_TRUE(vexloreg({"add", kWatchedKey, "-v", "Setting", "-d", "one"}));
  ASSERT_NO_FATAL_FAILURE(startAgent(collector.tcpPort()));

  ASSERT_NO_FATAL_FAILURE(addDirective("/fim", directiveForm((tree_.path() / "*").string())));
  ASSERT_NO_FATAL_FAILURE(
      addDirective("/rim", directiveForm("SOFTWARE\\ScanPagesTest\\*", "HKEY_LOCAL_MACHINE")));
  const auto applying = curl_->restart();
  ASSERT_NE(applying.body.find("Applying Settings!"), std::string::npos) << applying.body;

  // After the first run the list shows the scan with the number of files it found.
  const boost::regex last_scan(R"(<td>\d{4}-\w{3}-\d{2} [\d:.]+, (\d+) Files, Time: [\d:.]+</td>)");
  std::string shown;
  boost::smatch found;
  ASSERT_TRUE(vexlo_test::pollUntil(
      [&] {
        shown = curl_->get("/fim");
        return boost::regex_search(shown, found, last_scan);
      },
      kScanDeadline))
      << shown << console_->log();
  EXPECT_EQ(found[1], "3") << shown;
  EXPECT_NE(shown.find("Scheduled: "), std::string::npos) << shown;
  ASSERT_TRUE(vexlo_test::pollUntil(
      [&] {
        shown = curl_->get("/rim");
        return shown.find("Key/Value(s), Time: ") != std::string::npos;
      },
      kScanDeadline))
      << shown << console_->log();
  EXPECT_NE(shown.find("<span class='success'>OK</span>"), std::string::npos) << shown;

  std::ofstream(tree_.path() / "b.conf", std::ios::app) << "changed\n";
  ASSERT_TRUE(vexloreg({"add", kWatchedKey, "-v", "Setting", "-d", "two"}));
  // A change event names its action and kind, then the object.
  const auto arrived = [&](const std::string& kind, const std::string& object) {
    const boost::regex change("CHANGE\\s+" + kind + "\\s+(\\S+)");
    for (auto& record : collector.records()) {
      boost::smatch match;
      if (boost::regex_search(record["msg"], match, change) &&
          match[1].str().find(object) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(vexlo_test::pollUntil(
      [&] { return arrived("FILE", (tree_.path() / "b.conf").string()); }, kScanDeadline))
      << console_->log();
  EXPECT_TRUE(vexlo_test::pollUntil([&] { return arrived("REGISTRY", "ScanPagesTest\\Setting"); },
                                    kScanDeadline))
      << console_->log();
}

// A base directory the file system cannot answer for (a loop of links above it; for an account
// other than the super-user also a folder of mode 000) lists as missing, and the list answers.
TEST_F(ScanPagesAgentTest, AnUnanswerableBaseDirectoryStillLists) {
  fs::create_symlink(tree_.path() / "loop", tree_.path() / "loop");
  fs::create_directories(tree_.path() / "closed" / "inner");
  fs::permissions(tree_.path() / "closed", fs::perms::none);
  const std::string directive =
      "type=0,alg=1,criticality=1,4,4,4,0,1,0,0,0,0,schedule=@midnight,dirfilter=\"" +
      (tree_.path() / (::geteuid() == 0 ? "loop" : "closed") / "inner" / "*").string() +
      "\",filefilter=\"*\",exclusions=\"\",features=0,state=1,"
      "uuid=5c4b3a29-1807-4f6e-9d5c-4b3a29180700";
  vexlo_test::seedRegistry(kLocal, "FIM", {{"FIM1", directive}});
  ASSERT_NO_FATAL_FAILURE(startAgent(0));
  const std::string jar = (root_.path() / "jar").string();
  EXPECT_EQ(vexlo_test::commandOutput({"curl", "-sk", "-c", jar, "-b", jar, "-o", "/dev/null", "-w",
                                       "%{http_code}", console_->url() + "/fim"}),
            "200");
  const std::string shown = curl_->get("/fim");
  EXPECT_NE(shown.find("<span class='warning'>Path does not exist</span>"), std::string::npos)
      << shown;
  fs::permissions(tree_.path() / "closed", fs::perms::owner_all);
}

// The pages' scripts and escaping in the browser: the custom schedule input, a custom directive
// opened for a change, a hostile key path shown as text; each page loads without an error.
TEST_F(ScanPagesAgentTest, PagesInChromium) {
  ASSERT_NO_FATAL_FAILURE(startAgent(0));
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/setup";
  const fs::path node_modules = VEXLO_SOURCE_DIR + "/node_modules";
  ASSERT_TRUE(fs::exists(node_modules / "puppeteer-core"))
      << "puppeteer-core is missing: run scripts/setup";
  const fs::path output = VEXLO_TEST_OUTPUT_DIR + "/scan-pages-browser";
  fs::create_directories(output);
  const auto browser =
      vexlo_test::runCommand({"node", VEXLO_TEST_SOURCE_DIR + "/scan_pages_browser.cjs",
                              node_modules.string(), VEXLO_SOURCE_DIR + "/tests/support/console",
                              output.string(), console_->url(), tree_.path().string()});
  ASSERT_TRUE(browser.has_value());
  EXPECT_EQ(browser->exitCode, 0) << browser->output << browser->errorOutput;
}

}  // namespace
