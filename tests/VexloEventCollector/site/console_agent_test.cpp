// The console of the real agent: `vexlowec -c` in the test's own state root, seeded with a free
// console port, asked with curl on loopback. The status page, and applying the configuration
// through the restart page: only a post with the session's token starts a new run, whose console
// answers again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/polling.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"

namespace {

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

std::string program() { return VEXLO_BINARY_DIR "/VexloEventCollector/vexlowec"; }

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t found = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

class ConsoleAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = vexlo_test::freeLoopbackPort();
    vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
    vexlo_test::seedRegistryNumbers(kLocal, "Remote", {{"Allow", 1}, {"WebPort", port_}});
    url_ = "https://127.0.0.1:" + std::to_string(port_);
    log_ = root_.path() / "agent.log";
    agent_ = std::make_unique<vexlo_test::ChildProcess>(
        std::vector<std::string>{program(), "-c", "-d", "info"}, log_);
    ASSERT_TRUE(vexlo_test::pollUntil([&] { return status("/status") == "200"; }))
        << vexlo_test::readTextFile(log_);
  }
  void TearDown() override { agent_.reset(); }

  std::vector<std::string> curl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"curl", "-sk", "-c", (root_.path() / "jar").string(), "-b",
                                         (root_.path() / "jar").string()});
    return arguments;
  }
  std::string status(const std::string& path) {
    return vexlo_test::commandOutput(curl({"-o", "/dev/null", "-w", "%{http_code}", url_ + path}));
  }
  std::string page(const std::string& path) {
    return vexlo_test::commandOutput(curl({url_ + path}));
  }

  vexlo_test::TempStateRoot root_;
  std::uint16_t port_ = 0;
  std::string url_;
  std::filesystem::path log_;
  std::unique_ptr<vexlo_test::ChildProcess> agent_;
};

TEST_F(ConsoleAgentTest, StatusPageAtRootAndStatus) {
  for (const char* path : {"/", "/status"}) {
    const std::string text = page(path);
    std::size_t at = 0;
    for (const char* label :
         {"Agent Status", "Agent Name", "Version", "Build ID", "Architecture Type", "Machine",
          "Current User", "OS Version", "Current Time", "Build Date", "OpenSSL Version",
          "Managed Configuration Status"}) {
      const auto found = text.find(label, at);
      ASSERT_NE(found, std::string::npos) << path << ": " << label;
      at = found;
    }
    EXPECT_NE(text.find("AMD64 binary on 64 bit arch"), std::string::npos);
    EXPECT_NE(text.find("<td>Off</td>"), std::string::npos) << path;
  }
  // The release the build machine's openssl names ("OpenSSL 3.0.x <date>", before "(Library").
  std::string release = vexlo_test::commandOutput({"openssl", "version"});
  release = release.substr(0, release.find(" (Library"));
  ASSERT_FALSE(release.empty());
  EXPECT_NE(page("/status").find("<td>" + release + "</td>"), std::string::npos) << release;
}

TEST_F(ConsoleAgentTest, OnlyAPostWithTheTokenRestartsAndTheNextRunServes) {
  const std::string confirm = page("/restart");
  ASSERT_NE(confirm.find("restart-confirm"), std::string::npos) << confirm;
  const std::string marker = "name=\"token\" value=\"";
  const auto at = confirm.find(marker) + marker.size();
  const std::string token = confirm.substr(at, confirm.find('"', at) - at);
  const std::string runs_before = vexlo_test::readTextFile(log_);
  ASSERT_EQ(count(runs_before, "Service started"), 1u) << runs_before;

  EXPECT_EQ(vexlo_test::commandOutput(curl(
                {"-o", "/dev/null", "-w", "%{http_code}", "-d", "token=wrong", url_ + "/restart"})),
            "403");
  const std::string applying =
      vexlo_test::commandOutput(curl({"-d", "token=" + token, url_ + "/restart"}));
  EXPECT_NE(applying.find("Applying Settings!"), std::string::npos) << applying;
  ASSERT_TRUE(vexlo_test::pollUntil([&] {
    return count(vexlo_test::readTextFile(log_), "Service started") == 2;
  })) << vexlo_test::readTextFile(log_);
  EXPECT_TRUE(vexlo_test::pollUntil([&] { return status("/status") == "200"; }))
      << vexlo_test::readTextFile(log_);
  EXPECT_EQ(count(vexlo_test::readTextFile(log_), "Service started"), 2u);
}

}  // namespace
