// The log-file module's pages of the real agent: `vexlowec -c` in the test's own state root with
// a free console port. A watch and a filter are added over curl, applied through the restart page,
// and the lines appended to the watched file then reach a private rsyslog collector on loopback,
// except those the filter excludes. The pages' scripts run in headless chromium.
#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/console/agent_console.h"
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

class LogPagesAgentTest : public testing::Test {
 protected:
  // The agent with its console on a free port, delivering to `collector_port` (TCP).
  void startAgent(int collector_port) {
    vexlo_test::seedRegistryNumbers(
        kLocal, "Network",
        {{"Destination1SocketType", 1},
         {"Destination1Format", 5},
         {"Destination1Port", static_cast<std::uint32_t>(collector_port)}});
    agent_.emplace(builtProgram("VexloEventCollector/vexlowec"), root_.path());
    ASSERT_TRUE(agent_->ready()) << agent_->log();
    url_ = agent_->url();
  }
  // The page, keeping the token of the form it holds for the next post.
  std::string page(const std::string& path) {
    const std::string text = agent_->page(path);
    boost::smatch token;
    if (boost::regex_search(text, token, boost::regex("name=\"nonce\"[^>]*value=\"([^\"]+)\""))) {
      token_ = token[1];
    }
    return text;
  }
  // Opens `path` for its token and posts `params` with it; "code location".
  std::string post(const std::string& path, Params params) {
    page(path);
    params.emplace_back("nonce", token_);
    std::vector<std::string> arguments = {"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}"};
    for (const auto& [name, value] : params) {
      arguments.push_back("--data-urlencode");
      arguments.push_back(name + "=" + value);
    }
    arguments.push_back(url_ + path);
    return vexlo_test::commandOutput(agent_->curl(arguments));
  }
  std::string redirect(const std::string& path) { return "302 " + url_ + path; }

  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir folder_;
  vexlo_test::TempDir collector_dir_;
  std::string url_;
  std::string token_;
  std::optional<vexlo_test::AgentConsole> agent_;
};

TEST_F(LogPagesAgentTest, AWatchAndAnExcludingFilterMadeOnThePagesSelectTheLines) {
  const auto rsyslogd = vexlo_test::findRsyslogd();
  if (!rsyslogd) {
    GTEST_SKIP() << "rsyslogd is not installed (scripts/setup installs it)";
  }
  vexlo_test::RsyslogDaemon collector(*rsyslogd, collector_dir_.path());
  ASSERT_TRUE(collector.waitUntilReady()) << "rsyslogd did not come up";
  const fs::path file = folder_.path() / "app.log";
  std::ofstream(file, std::ios::binary) << "before the watch\n";
  ASSERT_NO_FATAL_FAILURE(startAgent(collector.tcpPort()));

  EXPECT_EQ(post("/log", {{"ui_add", "Add"}}), redirect("/setlog"));
  EXPECT_EQ(post("/setlog", {{"str_log_name", file.string()},
                             {"ui_ChangeConfiguration", "Change Configuration"}}),
            redirect("/log"));
  EXPECT_NE(page("/log").find(file.string() + ","), std::string::npos) << page("/log");

  EXPECT_EQ(post("/filter", {{"ui_add", "Add"}}), redirect("/setfilter"));
  EXPECT_EQ(post("/setfilter", {{"str_match", "*DEBUG*"},
                                {"str_match_type", "1"},
                                {"ui_ChangeConfiguration", "Change Configuration"}}),
            redirect("/filter"));
  // The list's default filter keeps every line; the exclusion must be tried before it.
  boost::smatch up;
  const std::string filters = page("/filter");
  ASSERT_TRUE(boost::regex_search(filters, up, boost::regex("name=\"(moveup-[^\"]+)\"")))
      << filters;
  EXPECT_EQ(post("/filter", {{up[1], "Up"}}), redirect("/filter"));
  // A button value no row has changes nothing.
  EXPECT_EQ(post("/filter", {{up[1], "Sideways"}}), redirect("/filter"));

  const std::string confirm = page("/restart");
  const std::string marker = "name=\"token\" value=\"";
  const auto at = confirm.find(marker);
  ASSERT_NE(at, std::string::npos) << confirm;
  const std::string token = confirm.substr(
      at + marker.size(), confirm.find('"', at + marker.size()) - at - marker.size());
  const std::string applying =
      vexlo_test::commandOutput(agent_->curl({"-d", "token=" + token, url_ + "/restart"}));
  ASSERT_NE(applying.find("Applying Settings!"), std::string::npos) << applying;
  ASSERT_TRUE(vexlo_test::pollUntil(
      [&] {
        return vexlo_test::occurrences(agent_->log(), "Module 'LogAudit' has been loaded") >= 2;
      },
      std::chrono::seconds(90)))
      << agent_->log();

  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << "pages-check 1 INFO kept\npages-check 2 DEBUG dropped\npages-check 3 INFO kept\n";
  }
  std::vector<std::string> arrived;
  ASSERT_TRUE(vexlo_test::pollUntil([&] {
    arrived.clear();
    for (auto& record : collector.records()) {
      if (record["msg"].find("pages-check") != std::string::npos) {
        arrived.push_back(record["msg"]);
      }
    }
    return arrived.size() >= 2;
  })) << agent_->log();
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_NE(arrived[0].find("pages-check 1"), std::string::npos) << arrived[0];
  EXPECT_NE(arrived[1].find("pages-check 3"), std::string::npos) << arrived[1];
}

TEST_F(LogPagesAgentTest, ThePageScriptsInChromium) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/setup";
  const fs::path node_modules = VEXLO_SOURCE_DIR + "/node_modules";
  ASSERT_TRUE(fs::exists(node_modules / "puppeteer-core"))
      << "puppeteer-core is missing: run scripts/setup";
  for (const char* name : {"<img src=x onerror=\"window.__xss=1\">.log", "plain.log"}) {
    std::ofstream(folder_.path() / name) << "a line\n";
  }
  // A filter whose term is longer than the form's field takes, as vexloreg may store one.
  vexlo_test::seedRegistry(
      kLocal, "Filter",
      {{"Filter1", "criticality=0,4,4,4,0,1,0,0,0,0match=\"*" + std::string(600, 'm') +
                       "*\"regex=0state=1uuid=5b0c2d1e-7a3f-4e8b-9c6d-1f2e3d4c5b6a"}});
  ASSERT_NO_FATAL_FAILURE(startAgent(9));
  const fs::path output = VEXLO_TEST_OUTPUT_DIR + "/log-pages-browser";
  fs::create_directories(output);
  const auto browser = vexlo_test::runCommand(
      {"node", VEXLO_TEST_SOURCE_DIR + "/log_pages_browser.cjs", node_modules.string(),
       VEXLO_SOURCE_DIR + "/tests/support/console", output.string(), url_, folder_.path().string()});
  ASSERT_TRUE(browser.has_value());
  EXPECT_EQ(browser->exitCode, 0) << browser->output << browser->errorOutput;
}

}  // namespace
