// The console's port as a user sets it: a .reg file that holds the Remote section alone, imported
// into a fresh state directory with vexloreg, and a port another program holds already.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/polling.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using vexlo_test::builtProgram;

class ConsolePortTest : public testing::Test {
protected:
  void TearDown() override {
    if (agent_) {
      agent_->stop(SIGTERM);
    }
  }

  void import(const std::string& reg_text) {
    const fs::path file = root_.path() / "console.reg";
    std::ofstream(file) << reg_text;
    const auto imported =
        vexlo_test::runCommand({builtProgram("tools/vexloreg/vexloreg"), "import", file.string()});
    ASSERT_TRUE(imported && imported->exitCode == 0)
        << (imported ? imported->output + imported->errorOutput : "vexloreg did not start");
  }

  void startAgent() {
    agent_ = std::make_unique<vexlo_test::ChildProcess>(
        std::vector<std::string>{builtProgram("VexloEventCollector/vexlowec"), "-c"},
        root_.path() / "agent.log");
  }

  std::string agentLog() const { return vexlo_test::readTextFile(root_.path() / "agent.log"); }

  // The HTTP status the console answers on loopback, "000" when nothing answers.
  static std::string consoleStatus(int port) {
    const auto answer = vexlo_test::runCommand({"curl", "-sk", "--max-time", "20", "-o",
                                                "/dev/null", "-w", "%{http_code}",
                                                "https://127.0.0.1:" + std::to_string(port) + "/"});
    return answer ? answer->output : "000";
  }

  vexlo_test::TempStateRoot root_;
  std::unique_ptr<vexlo_test::ChildProcess> agent_;
};

// DWORD data of a .reg file: eight hexadecimal digits.
std::string dword(int value) {
  char text[16];
  std::snprintf(text, sizeof(text), "dword:%08x", static_cast<unsigned>(value));
  return text;
}

TEST_F(ConsolePortTest, ARemoteSectionImportedAloneMovesTheConsole) {
  const int port = vexlo_test::freeLoopbackPort();
  import("Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\VexloWEC\\Remote]\r\n"
         "\"Allow\"=" + dword(1) + "\r\n"
         "\"WebPort\"=" + dword(port) + "\r\n");
  if (HasFatalFailure()) {
    return;
  }
  startAgent();
  EXPECT_TRUE(vexlo_test::pollUntil([&] { return consoleStatus(port) == "200"; }))
      << "no console on port " << port << ":\n" << agentLog();
  EXPECT_NE(agentLog().find("Starting HTTPS Interface. Address: 0.0.0.0, Port:" +
                            std::to_string(port)),
            std::string::npos)
      << agentLog();
  EXPECT_EQ(agent_->stop(SIGTERM), 0) << agentLog();
  agent_.reset();
}

TEST_F(ConsolePortTest, ATakenConsolePortIsNamedWithItsSetting) {
  // Another program listens on the console's port (loopback: the console's bind to every
  // address then fails as well).
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  import("Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\VexloWEC\\Remote]\r\n"
         "\"Allow\"=" + dword(1) + "\r\n"
         "\"WebPort\"=" + dword(port) + "\r\n");
  if (HasFatalFailure()) {
    ::close(holder);
    return;
  }
  startAgent();
  const std::string said = "[Web][warning] Error in webserver, sleeping before restart: bind: "
                           "Address already in use; the console's port " +
                           std::to_string(port) + " is set by Remote\\WebPort";
  EXPECT_TRUE(vexlo_test::pollUntil([&] { return agentLog().find(said) != std::string::npos; }))
      << agentLog();
  // A stop while the console waits to try again ends the agent (its timing: the web server's
  // own test).
  EXPECT_EQ(agent_->stop(SIGTERM), 0) << agentLog();
  agent_.reset();
  ::close(holder);
}

}  // namespace
