// The agent program as a user and the service manager start it: the command-line table, the
// console run with its instance lock, and the service run with its status notifications.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Sets an environment variable for the test's life.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

private:
  const char* name_;
};

class ProgramTest : public testing::Test {
protected:
  ProgramTest() : units_("VEXLO_UNIT_DIR", units_dir_.path().string()) {}

  vexlo_test::CommandResult run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program());
    auto result = vexlo_test::runCommand(arguments);
    EXPECT_TRUE(result);
    return result.value_or(vexlo_test::CommandResult{});
  }

  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir units_dir_;
  ScopedEnv units_;
};

TEST_F(ProgramTest, EveryOptionBehavesAsItsRowSays) {
  struct Row {
    std::vector<std::string> arguments;
    std::string output;  // expected standard output ("" when it does not matter)
    int exit_code;
  };
  const std::string version = "VEXLOWEC Version 5.8.1-93f2264a7\n";
  const std::vector<Row> rows = {
      {{"-v"}, version + "The service is not installed\n", 0},
      {{"-V", "-c"}, version + "The service is not installed\n", 0},
      {{"-u"}, "VEXLOWEC is not installed\n", 0},
      {{"-i"}, "VEXLOWEC installed\n", 0},
      {{"-v"}, version + "The service is currently installed\n", 0},
      {{"-I"}, "VEXLOWEC is already installed\n", 0},
      {{"-U"}, "VEXLOWEC removed.\n", 0},
      {{"-v"}, version + "The service is not installed\n", 0},
      {{"-C"}, "ERROR: Unrecognised option '-C'\n", 1},
      {{"bogus", "-c"}, "ERROR: Unrecognised option 'bogus'\n", 1},
      {{"-d"}, "ERROR: The debug option (-d) requires and argument\n", 1},
      {{"-d", "-c"}, "ERROR: The debug option (-d) requires and argument\n", 1},
      {{"-d", "5", "-v"}, version + "The service is not installed\n", 0},
      {{"-D5", "-v"}, version + "The service is not installed\n", 0},
      {{"-e"}, "Welcome to disk cache file deletion for 5.8.1\n", 0},
      {{"-export"}, "Welcome to disk cache file deletion for 5.8.1\n", 0},
      {{"-j"}, "", 1},
      {{"-j", "a", "b"}, "", 1},
      {{"-jout.json", "x"}, "", 1},
      {{"-s"}, "ERROR: Option '-s' is not available on this system\n", 1},
      {{"-r"}, "ERROR: Option '-r' is not available on this system\n", 1},
      {{"-x"}, "ERROR: Option '-x' is not available on this system\n", 1},
  };
  for (const Row& row : rows) {
    std::string line;
    for (const auto& argument : row.arguments) {
      line += argument + " ";
    }
    SCOPED_TRACE(line);
    const auto result = run(row.arguments);
    if (!row.output.empty()) {
      EXPECT_EQ(result.output, row.output);
    }
    EXPECT_EQ(result.exitCode, row.exit_code) << result.errorOutput;
  }
  EXPECT_TRUE(run({"-j"}).errorOutput.find("Invalid number of arguments.") != std::string::npos);
  EXPECT_TRUE(run({"-jout.json", "x"}).errorOutput.find("Unrecognised option.") !=
              std::string::npos);
}

TEST_F(ProgramTest, InstallWritesANotifyUnitForThisProgram) {
  ASSERT_EQ(run({"-i"}).exitCode, 0);
  const std::string unit = readFile(units_dir_.path() / "vexlowec.service");
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=" + std::filesystem::canonical(program()).string() + "\n"),
            std::string::npos);
  ASSERT_EQ(run({"-u"}).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(units_dir_.path() / "vexlowec.service"));
}

TEST_F(ProgramTest, TheSettingsExportIsJsonWithoutASecretInTheClear) {
  const std::string secret = "collector-secret-4711";
  vexlo_test::seedRegistry(kLocal, "Network",
                           {{"Destination1Host", "127.0.0.1"}, {"Destination1TLSAuthKey", secret}});
  const auto out = root_.path() / "out.json";
  const auto result = run({"-j", out.string()});
  ASSERT_EQ(result.exitCode, 0) << result.errorOutput;
  EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto checked =
      vexlo_test::runCommand({"jq", "-e", ".APIVersion and .Configuration", out.string()});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->exitCode, 0) << readFile(out);
  EXPECT_EQ(readFile(out).find(secret), std::string::npos);
  EXPECT_EQ(result.errorOutput.find(secret), std::string::npos);
}

TEST_F(ProgramTest, StartedByHandWithoutTheConsoleOptionItRefusesToRun) {
  const auto result = run({});
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.errorOutput.find("Failed to start service:"), std::string::npos);
}

TEST_F(ProgramTest, ASecondConsoleRunIsRefusedWhileTheFirstRuns) {
  const auto log = root_.path() / "first.log";
  vexlo_test::ChildProcess first({program(), "-c", "-d", "info"}, log);
  ASSERT_TRUE(waitFor([&] { return readFile(log).find("Service started") != std::string::npos; }))
      << readFile(log);
  const auto second = run({"-c", "-d", "info"});
  EXPECT_NE(second.exitCode, 0);
  EXPECT_NE(second.errorOutput.find("FATAL ERROR: I cannot create the Vexlo Agent 'Mutex' lock."),
            std::string::npos)
      << second.errorOutput;
  EXPECT_EQ(first.stop(SIGTERM), 0);  // the first ends on its own, not by the signal
  EXPECT_NE(readFile(log).find("Service shutdown"), std::string::npos);
}

TEST_F(ProgramTest, AStoppedAgentLeavesNothingInTheWriteAheadLogsOfItsStores) {
  const auto log = root_.path() / "console.log";
  vexlo_test::ChildProcess agent({program(), "-c", "-d", "info"}, log);
  ASSERT_TRUE(waitFor([&] { return readFile(log).find("Service started") != std::string::npos; }))
      << readFile(log);
  EXPECT_EQ(agent.stop(SIGTERM), 0);
  for (const char* store : {"registry.db-wal", "eventlog.db-wal"}) {
    const auto wal = root_.path() / store;
    std::error_code ignored;
    EXPECT_EQ(std::filesystem::exists(wal) ? std::filesystem::file_size(wal, ignored) : 0, 0u)
        << store;
  }
}

// A notification socket the test owns, as the service manager would.
class NotifySocket {
public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    timeval timeout{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~NotifySocket() { ::close(fd_); }

  // The next datagram that contains `needle` (others are skipped); empty after the timeout.
  std::string waitFor(const std::string& needle) {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n < 0) {
        return {};
      }
      std::string message(buffer, static_cast<std::size_t>(n));
      if (message.find(needle) != std::string::npos) {
        return message;
      }
    }
  }

private:
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST_F(ProgramTest, UnderTheServiceManagerItReportsReadyAndStoppingAndKeepsUnsentEvents) {
  // A collector nobody listens for: the heartbeat notice stays queued until the stop.
  vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
  vexlo_test::seedRegistryNumbers(kLocal, "Network",
                                  {{"Destination1Port", 9}, {"Destination1SocketType", 1}});
  vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"HeartBeat", 1}});
  // The default cache folder, cache/ in the state directory, is made by the agent when missing.

  NotifySocket notify(root_.path() / "notify.sock");
  ScopedEnv socket_env("NOTIFY_SOCKET", (root_.path() / "notify.sock").string());
  const auto log = root_.path() / "service.log";
  vexlo_test::ChildProcess service({program(), "-d", "info"}, log);
  EXPECT_NE(notify.waitFor("READY=1").find("STATUS=Running"), std::string::npos) << readFile(log);
  // Ready means initialised; the first pass is up once it says so.
  ASSERT_TRUE(waitFor([&] { return readFile(log).find("Service started") != std::string::npos; }))
      << readFile(log);
  ::kill(service.pid(), SIGTERM);
  EXPECT_FALSE(notify.waitFor("STOPPING=1").empty()) << readFile(log);
  EXPECT_FALSE(notify.waitFor("STATUS=Stopped").empty()) << readFile(log);
  EXPECT_EQ(service.stop(SIGTERM), 0);

  std::string cached;
  for (const auto& entry : std::filesystem::directory_iterator(root_.path() / "cache")) {
    cached += readFile(entry.path());
  }
  EXPECT_NE(cached.find("Heartbeats have been enabled"), std::string::npos) << readFile(log);
}

}  // namespace
