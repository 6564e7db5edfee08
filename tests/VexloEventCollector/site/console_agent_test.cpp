// The console of the real agent: `vexlowec -c` in the test's own state root, seeded with a free
// console port, asked with curl on loopback. The status page, and applying the configuration
// through the restart page: only a post with the session's token starts a new run, whose console
// answers again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"

namespace {

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

std::string program() { return VEXLO_BINARY_DIR "/VexloEventCollector/vexlowec"; }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A port no one listens on right now.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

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
    port_ = freePort();
    vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
    // Every Application record is an event.
    vexlo_test::seedRegistry(
        kLocal, "Objective",
        {{"Objective1", "0,4,4,4,0,1,0,0,0,0\t255\t8\t*\t**\t0\t*\t0\t0\t*\t0\t0"}});
    vexlo_test::seedRegistryNumbers(kLocal, "Remote", {{"Allow", 1}, {"WebPort", port_}});
    url_ = "https://127.0.0.1:" + std::to_string(port_);
    log_ = root_.path() / "agent.log";
    agent_ = std::make_unique<vexlo_test::ChildProcess>(
        std::vector<std::string>{program(), "-c", "-d", "info"}, log_);
    ASSERT_TRUE(waitFor([&] { return status("/status") == "200"; })) << readFile(log_);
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
  const std::string runs_before = readFile(log_);
  ASSERT_EQ(count(runs_before, "Service started"), 1u) << runs_before;

  EXPECT_EQ(vexlo_test::commandOutput(curl(
                {"-o", "/dev/null", "-w", "%{http_code}", "-d", "token=wrong", url_ + "/restart"})),
            "403");
  const std::string applying =
      vexlo_test::commandOutput(curl({"-d", "token=" + token, url_ + "/restart"}));
  EXPECT_NE(applying.find("Applying Settings!"), std::string::npos) << applying;
  ASSERT_TRUE(waitFor([&] { return count(readFile(log_), "Service started") == 2; }))
      << readFile(log_);
  EXPECT_TRUE(waitFor([&] { return status("/status") == "200"; })) << readFile(log_);
  EXPECT_EQ(count(readFile(log_), "Service started"), 2u);
}

// The value of the input `name` in a page.
std::string inputValue(const std::string& page, const std::string& name) {
  const auto at = page.find("name=\"" + name + "\"");
  if (at == std::string::npos) {
    return {};
  }
  const std::string marker = "value=\"";
  const auto begin = page.find(marker, at) + marker.size();
  return page.substr(begin, page.find('"', begin) - begin);
}

TEST_F(ConsoleAgentTest, AUdpDestinationAddedOnThePageReceivesTheObjectiveRecords) {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string udp_port = std::to_string(ntohs(address.sin_port));
  timeval wait{0, 200000};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

  const std::string form = page("/network");
  const std::string nonce = inputValue(form, "nonce");
  ASSERT_FALSE(nonce.empty()) << form;
  std::vector<std::string> post = {"-o", "/dev/null", "-w", "%{http_code}"};
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"nonce", nonce},
                                                        {"NetworkOutput2_DNSNAME", "127.0.0.1"},
                                                        {"NetworkOutput2_PORT", udp_port},
                                                        {"NetworkOutput2_PROTOCOL", "UDP"},
                                                        {"NetworkOutput2_FORMAT", "VEXLO"},
                                                        {"NetworkOutput2_DELIMITER", "\t"}}) {
    post.insert(post.end(), {"--data-urlencode", name + "=" + value});
  }
  post.push_back(url_ + "/network");
  ASSERT_EQ(vexlo_test::commandOutput(curl(post)), "302");

  const std::string token = inputValue(page("/restart"), "token");
  ASSERT_FALSE(token.empty());
  vexlo_test::commandOutput(curl({"-d", "token=" + token, url_ + "/restart"}));
  ASSERT_TRUE(waitFor([&] { return count(readFile(log_), "EventLogSourceName[6]") == 2; }))
      << readFile(log_);

  const auto written = vexlo_test::runCommand(
      {VEXLO_BINARY_DIR "/tools/vexloevt/vexloevt", "write", "Application", "--provider",
       "Destination-Page-Test", "--event-id", "1000", "--level", "4", "--data", "Note=applied"});
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(written->exitCode, 0) << written->errorOutput;
  std::string received;
  EXPECT_TRUE(waitFor([&] {
    char datagram[65536];
    const ssize_t size = ::recv(receiver, datagram, sizeof(datagram), 0);
    if (size > 0) {
      received.assign(datagram, static_cast<std::size_t>(size));
    }
    return received.find("Destination-Page-Test") != std::string::npos;
  })) << "last datagram: " << received << "\n"
      << readFile(log_);
  ::close(receiver);
}

}  // namespace
