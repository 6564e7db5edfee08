// The agent program as a user and the service manager start it: the command-line table, the
// console run with its instance lock, and the service run with its status notifications.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oslayer/registry/registry.h"
#include "oslayer/security/access_list.h"
#include "oslayer/security/named_security.h"
#include "oslayer/security/privilege.h"
#include "oslayer/security/sid.h"
#include "support/child_process.h"
#include "support/polling.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/pages/build_id.h"
#include "vexlo/vocabulary/agent_manager.h"
#include "vexlo/vocabulary/service_host.h"

namespace {

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

std::string program() { return VEXLO_BINARY_DIR + "/VexloEventCollector/vexlowec"; }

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

// Sets an environment variable for the object's life, then puts back what was there.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* previous = std::getenv(name)) {
      previous_ = previous;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  const char* name_;
  std::optional<std::string> previous_;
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

const std::string kBadLevel = "ERROR: Invalid log level ";
const std::string kLevelForms =
    "A level is a number (0 fatal to 9 trace), a name (fatal, error, warning, info, debug, trace) "
    "or channel:level pairs separated by commas (Main:debug,Web:info)\n";

TEST_F(ProgramTest, EveryOptionBehavesAsItsRowSays) {
  struct Row {
    std::vector<std::string> arguments;
    std::string output;  // expected standard output ("" when it does not matter)
    int exit_code;
  };
  // The build id the console shows beside the version.
  const std::string version = "VEXLOWEC Version 5.8.1-" + std::string(Vexlo::buildId()) + "\n";
  const std::vector<Row> rows = {
      {{"-v"}, version + "The service is not installed\n", 0},
      {{"-V", "-c"}, version + "The service is not installed\n", 0},
      {{"-u"}, "VEXLOWEC is not installed\n", 0},
      {{"-i"}, "", 0},  // its lines: InstallWritesANotifyUnitForThisProgram
      {{"-v"}, version + "The service is currently installed\n", 0},
      {{"-I"}, "VEXLOWEC is already installed\n", 0},
      {{"-U"}, "VEXLOWEC removed.\n", 0},
      {{"-v"}, version + "The service is not installed\n", 0},
      {{"-C"}, "", 1},
      {{"bogus", "-c"}, "", 1},
      {{"-d"}, "ERROR: The debug option (-d) requires and argument\n", 1},
      {{"-d", "-c"}, "ERROR: The debug option (-d) requires and argument\n", 1},
      {{"-d", "5", "-v"}, version + "The service is not installed\n", 0},
      {{"-D5", "-v"}, version + "The service is not installed\n", 0},
      {{"-d", "bogus"}, kBadLevel + "'bogus'\n" + kLevelForms, 1},
      {{"-dbogus", "-v"}, kBadLevel + "'bogus'\n" + kLevelForms, 1},
      {{"-d", "Main:info,Web:loud", "-v"}, kBadLevel + "'Main:info,Web:loud'\n" + kLevelForms, 1},
      {{"-d", "Main:info,Web:debug", "-v"}, version + "The service is not installed\n", 0},
      {{"-d", "warning", "-v"}, version + "The service is not installed\n", 0},
      {{"-e"}, "Welcome to disk cache file deletion for 5.8.1\n", 0},
      {{"-export"}, "Welcome to disk cache file deletion for 5.8.1\n", 0},
      {{"-j"}, "", 1},
      {{"-j", "a", "b"}, "", 1},
      {{"-jout.json", "x"}, "", 1},
      {{"-s"}, "", 0},  // no system folder: nothing to repair
      {{"-R"}, "", 0},
      {{"-x"}, "", 0},  // the setup file on standard output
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
  // An unknown option is named, then every valid one is listed.
  for (const std::string option : {"-C", "bogus"}) {
    SCOPED_TRACE(option);
    const std::string output = run({option}).output;
    EXPECT_EQ(output.rfind("ERROR: Unrecognised option '" + option + "'\nValid options:\n", 0), 0u)
        << output;
    for (const char* listed : {"-c ", "-v ", "-i ", "-u ", "-d <level>", "-e ", "-s, -r",
                               "-x [<file>]", "-j <file>"}) {
      EXPECT_NE(output.find("\n  " + std::string(listed)), std::string::npos) << listed;
    }
  }
  EXPECT_TRUE(run({"-j"}).errorOutput.find("Invalid number of arguments.") != std::string::npos);
  EXPECT_TRUE(run({"-jout.json", "x"}).errorOutput.find("Unrecognised option.") !=
              std::string::npos);
}

TEST_F(ProgramTest, InstallWritesANotifyUnitForThisProgram) {
  const auto installed = run({"-i"});
  ASSERT_EQ(installed.exitCode, 0);
  // Where the unit is and how to start it; the test's unit folder is none of systemd's own.
  const auto unit_path = units_dir_.path() / "vexlowec.service";
  EXPECT_EQ(installed.output, "VEXLOWEC installed\nUnit file: " + unit_path.string() +
                                  "\nLink it into systemd first: systemctl link " +
                                  unit_path.string() +
                                  "\nStart it now and at every boot: systemctl enable --now "
                                  "vexlowec.service\n");
  const std::string unit = readFile(unit_path);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=" + std::filesystem::canonical(program()).string() + "\n"),
            std::string::npos);
  // Under systemd's default of 1,024 descriptors the console's connection caps would be halved.
  EXPECT_NE(unit.find("\nLimitNOFILE=16384\n"), std::string::npos) << unit;
  // The service keeps the state directory of the run that installed it.
  EXPECT_NE(unit.find("Environment=\"VEXLO_ROOT=" + root_.path().string() + "\"\n"),
            std::string::npos)
      << unit;
  ASSERT_EQ(run({"-u"}).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(units_dir_.path() / "vexlowec.service"));
}

// A state directory given relative to where -i ran, and one whose name systemd would read as a
// specifier or a quote: the unit names the same folder as the run did.
TEST_F(ProgramTest, TheUnitNamesTheStateDirectoryAsSystemdReadsIt) {
  const auto odd = root_.path() / "state 100% \"x\"";
  std::filesystem::create_directories(odd);
  std::filesystem::create_directories(root_.path() / "relative");
  ScopedEnv relative_root("VEXLO_ROOT", odd.string());
  const auto installed = run({"-i"});
  ASSERT_EQ(installed.exitCode, 0) << installed.output << installed.errorOutput;
  const std::string unit = readFile(units_dir_.path() / "vexlowec.service");
  const std::string quoted = root_.path().string() + "/state 100%% \\\"x\\\"";
  EXPECT_NE(unit.find("Environment=\"VEXLO_ROOT=" + quoted + "\"\n"), std::string::npos) << unit;
  ASSERT_EQ(run({"-u"}).exitCode, 0);

  const auto from_relative = vexlo_test::runCommand(
      {"bash", "-c", "cd '" + root_.path().string() + "' && VEXLO_ROOT=relative '" + program() +
                         "' -i"});
  ASSERT_TRUE(from_relative && from_relative->exitCode == 0);
  EXPECT_NE(readFile(units_dir_.path() / "vexlowec.service")
                .find("Environment=\"VEXLO_ROOT=" + (root_.path() / "relative").string() + "\"\n"),
            std::string::npos);
}

TEST_F(ProgramTest, TheSettingsExportIsJsonWithoutASecretInTheClear) {
  const std::string secret = "collector-secret-4711";
  vexlo_test::seedRegistry(kLocal, "Network",
                           {{"Destination1Host", "127.0.0.1"}, {"Destination1TLSAuthKey", secret}});
  // A console password record (scheme, salt, hash, iterations) is a secret too.
  const std::string password_record = "0" + std::string(128, 'A') + std::string(128, 'B') + "18894";
  vexlo_test::seedRegistry(kLocal, "Remote", {{"AccessKeyAuth", password_record}});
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
  EXPECT_EQ(readFile(out).find(password_record.substr(1, 64)), std::string::npos);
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
  // How to stop the other one, as this system does it.
  EXPECT_NE(second.errorOutput.find("(eg: systemctl stop vexlowec)"), std::string::npos)
      << second.errorOutput;
  EXPECT_EQ(first.stop(SIGTERM), 0);  // the first ends on its own, not by the signal
  EXPECT_NE(readFile(log).find("Service shutdown"), std::string::npos);
}

// The cache files of a running agent are open in it: deleted under it, the events it caches for
// a destination that is down until its stop would go into files nobody can read any more.
TEST_F(ProgramTest, TheCacheDeletionIsRefusedWhileTheAgentRuns) {
  const auto log = root_.path() / "agent.log";
  vexlo_test::ChildProcess agent({program(), "-c", "-d", "info"}, log);
  ASSERT_TRUE(waitFor([&] { return readFile(log).find("Service started") != std::string::npos; }))
      << readFile(log);
  const auto refused = run({"-e"});
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_NE(refused.output.find("The agent is running"), std::string::npos) << refused.output;
  EXPECT_EQ(agent.stop(SIGTERM), 0);

  // Once it stopped, they are deleted.
  const auto left =
      root_.path() / "cache" / "VexloWEC_0123456789abcdef0123456789abcdef01234567.cache";
  std::ofstream(left) << "1|0|an event of the last run\n";
  const auto deleted = run({"-e"});
  EXPECT_EQ(deleted.exitCode, 0) << deleted.output;
  EXPECT_FALSE(std::filesystem::exists(left));
}

// What a run over an unusable state directory said: the FATAL line with the path and the
// system's own reason, and nothing before it that blames the settings, a store or another
// instance.
void expectUnusableStateDirectory(const std::string& said, const std::filesystem::path& path,
                                  const std::string& reason) {
  EXPECT_NE(said.find("FATAL ERROR: the state directory '" + path.string() +
                      "' cannot be read or written: " + reason + "\n"),
            std::string::npos)
      << said;
  for (const char* misleading : {"Failed to load settings", "cannot find the path",
                                 "Access is denied", "Cannot checkpoint", "another instance"}) {
    EXPECT_EQ(said.find(misleading), std::string::npos) << misleading << " in:\n" << said;
  }
}

// A file where the state directory, a folder above it, or its lock folder belongs.
TEST_F(ProgramTest, AStateDirectoryWithAFileInTheWayIsNamedWithTheSystemsReason) {
  const auto file = root_.path() / "a-file";
  std::ofstream(file) << "a file where the folder belongs\n";
  const auto run_dir = root_.path() / "run";
  std::filesystem::remove_all(run_dir);
  std::ofstream(run_dir) << "a file where the folder belongs\n";
  struct Case {
    std::filesystem::path root;
    std::filesystem::path named;
  };
  for (const Case& c : {Case{file, file}, Case{file / "state", file / "state"},
                        Case{root_.path(), run_dir}}) {
    SCOPED_TRACE(c.root.string());
    ScopedEnv root("VEXLO_ROOT", c.root.string());
    const auto result = run({"-c", "-d", "info"});
    EXPECT_EQ(result.exitCode, 1);
    expectUnusableStateDirectory(result.output + result.errorOutput, c.named, "Not a directory");
  }
}

// A state directory on a read-only file system: a mount namespace of the test's own holds a
// read-only tmpfs (skipped where this process may not make one).
TEST_F(ProgramTest, AReadOnlyStateDirectoryIsNamedWithTheSystemsReason) {
  const auto mount_point = root_.path() / "read-only";
  std::filesystem::create_directories(mount_point);
  const auto probe = vexlo_test::runCommand(
      {"unshare", "-m", "sh", "-c", "mount -t tmpfs -o ro tmpfs \"$0\"", mount_point.string()});
  if (!probe || probe->exitCode != 0) {
    GTEST_SKIP() << "no mount namespace for a read-only file system here";
  }
  for (const auto& state : {mount_point, mount_point / "state"}) {
    SCOPED_TRACE(state.string());
    const auto result = vexlo_test::runCommand(
        {"unshare", "-m", "sh", "-c",
         "mount -t tmpfs -o ro tmpfs \"$0\" && VEXLO_ROOT=\"$1\" exec \"$2\" -c -d info",
         mount_point.string(), state.string(), program()});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 1);
    expectUnusableStateDirectory(result->output + result->errorOutput, state,
                                 "Read-only file system");
  }
  // A state directory with its stores, remounted read-only: the same, and no store is touched.
  const auto result = vexlo_test::runCommand(
      {"unshare", "-m", "sh", "-c",
       "mount -t tmpfs tmpfs \"$0\" && VEXLO_ROOT=\"$0\" \"$2\" add "
       "'HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Network' -v Destination1Host -d 127.0.0.1 && "
       "mount -o remount,ro \"$0\" && VEXLO_ROOT=\"$0\" exec \"$1\" -c -d info",
       mount_point.string(), program(), VEXLO_BINARY_DIR + "/tools/vexloreg/vexloreg"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exitCode, 1);
  expectUnusableStateDirectory(result->output + result->errorOutput, mount_point,
                               "Read-only file system");
}

// A state file system that is full at boot: the settings cannot be read, so the agent says so
// and ends instead of running on the defaults, and once space is back the stored settings are
// as they were (a stop that saved the defaults would have written them over the whole local
// layer). The state directory is a small tmpfs in mount and network namespaces of the test's
// own (skipped where this process may not make them).
TEST_F(ProgramTest, AFullStateFileSystemEndsTheStartAndKeepsTheStoredSettings) {
  const auto mount_point = root_.path() / "full";
  std::filesystem::create_directories(mount_point);
  const auto probe = vexlo_test::runCommand(
      {"unshare", "-mn", "sh", "-c", "mount -t tmpfs -o size=4m tmpfs \"$0\"",
       mount_point.string()});
  if (!probe || probe->exitCode != 0) {
    GTEST_SKIP() << "no mount namespace for a small file system here";
  }
  const auto log = root_.path() / "agent.log";
  // The agent is stopped once it started (or once it ended by itself), after space came back.
  const auto result = vexlo_test::runCommand(
      {"unshare", "-mn", "sh", "-c",
       "export VEXLO_ROOT=\"$0\"; mount -t tmpfs -o size=4m tmpfs \"$0\" || exit 99; "
       "\"$2\" add 'HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Network' -v Destination1Host "
       "-d collector.example >/dev/null || exit 98; "
       "dd if=/dev/zero of=\"$0/filler\" bs=64k 2>/dev/null; "
       "\"$1\" -c -d info >\"$3\" 2>&1 & agent=$!; "
       "while kill -0 $agent 2>/dev/null && ! grep -q 'Service started' \"$3\"; do sleep 0.05; "
       "done; "
       "rm -f \"$0/filler\"; kill -TERM $agent 2>/dev/null; wait $agent; echo \"exit $?\"; "
       "\"$2\" query 'HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Network' -v Destination1Host",
       mount_point.string(), program(), VEXLO_BINARY_DIR + "/tools/vexloreg/vexloreg",
       log.string()});
  ASSERT_TRUE(result);
  const std::string said = readFile(log);
  EXPECT_NE(result->output.find("exit 1\n"), std::string::npos) << result->output << said;
  EXPECT_NE(said.find("[fatal] Failed to load configuration from registry:cannot read "
                      "Registry:SOFTWARE\\Quorvane\\VexloWEC-Remote\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("Service started"), std::string::npos) << said;
  EXPECT_NE(result->output.find("Destination1Host    REG_SZ    collector.example"),
            std::string::npos)
      << result->output << result->errorOutput;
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

// `count` values in the section "Bulk" of the local settings key, imported as an administrator
// would from a file written in `folder`.
void importBulkSection(const std::filesystem::path& folder, int count) {
  const auto bulk = folder / "bulk.reg";
  {
    std::ofstream out(bulk);
    out << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" << kLocal
        << "\\Bulk]\n";
    for (int i = 1; i <= count; ++i) {
      out << "\"Value" << i << "\"=\"text " << i << "\"\n";
    }
  }
  const auto imported =
      vexlo_test::runCommand({VEXLO_BINARY_DIR + "/tools/vexloreg/vexloreg", "import", bulk.string()});
  ASSERT_TRUE(imported && imported->exitCode == 0);
}

// Waits (as long as a loaded machine may need) for `line` in the agent's log `log`, then stops
// the agent with SIGTERM: how long it took to end (left unreaped), waited for long enough to see
// how long that is; none when the line never came.
std::optional<std::chrono::milliseconds> stopOnceLogged(vexlo_test::ChildProcess& agent,
                                                       const std::filesystem::path& log,
                                                       const std::string& line) {
  const auto logged = [&] { return readFile(log).find(line) != std::string::npos; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!logged() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!logged()) {
    return std::nullopt;
  }
  const auto sent = std::chrono::steady_clock::now();
  ::kill(agent.pid(), SIGTERM);
  const auto ended = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(agent.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid == agent.pid();
  };
  while (!ended() && std::chrono::steady_clock::now() < sent + std::chrono::minutes(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               sent);
}

// SIGTERM while the agent reads a large settings key ends it within seconds, whichever read it
// comes in: the start's own, or the first pass's read at its beginning (which the stop used to
// wait for: about 14 s for 200,000 values on a quiet machine, more on a loaded one). The read is
// abandoned at once and nothing is saved. The bound is the behaviour (a service manager gives a
// stop a fixed time), set well above the 2.7 s seen on a loaded machine and well below the read.
TEST_F(ProgramTest, SigtermDuringASettingsReadEndsTheAgentWithinSeconds) {
  constexpr int kValues = 200000;
  ASSERT_NO_FATAL_FAILURE(importBulkSection(root_.path(), kValues));

  struct Case {
    const char* read;
    const char* begun;  // logged just before that read begins
  };
  for (const Case& c : {Case{"the start's read", "Agent Running on"},
                        Case{"the first pass's read", "Service start request received"}}) {
    SCOPED_TRACE(c.read);
    const auto log = root_.path() / "console.log";
    vexlo_test::ChildProcess agent({program(), "-c", "-d", "info"}, log);
    // Reading the key once takes a while on a loaded machine: the first pass's read comes after
    // the start's.
    const auto took = stopOnceLogged(agent, log, c.begun);
    ASSERT_TRUE(took) << readFile(log);
    EXPECT_LE(took->count(), 7000) << "the stop took " << took->count() << " ms: " << readFile(log);
    EXPECT_EQ(agent.stop(SIGKILL), 0) << "still running after the stop: " << readFile(log);
    // The signal came while the key was read, and the read ended without its values.
    EXPECT_NE(readFile(log).find("Settings load abandoned"), std::string::npos) << readFile(log);
  }
}

// SIGTERM while the first start saves its settings (the console's new certificate) into a key of
// 200,000 values ends the agent within seconds: the save reads only the values it writes, where
// it used to read the whole key first (18 s and more) while the stop waited for it.
TEST_F(ProgramTest, SigtermDuringTheFirstStartsSaveEndsTheAgentWithinSeconds) {
  constexpr int kValues = 200000;
  ASSERT_NO_FATAL_FAILURE(importBulkSection(root_.path(), kValues));
  vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
  vexlo_test::seedRegistryNumbers(kLocal, "Remote",
                                  {{"Allow", 1}, {"WebPort", vexlo_test::freeLoopbackPort()}});

  const auto log = root_.path() / "console.log";
  vexlo_test::ChildProcess agent({program(), "-c", "-d", "info"}, log);
  // Logged just before the save of the certificate's id begins.
  const auto took = stopOnceLogged(agent, log, "Generated new self signed host certificate");
  ASSERT_TRUE(took) << readFile(log);
  // Generous for a loaded two-core machine (5.7 s seen beside the whole suite); the whole-key read
  // it replaced kept a stop waiting 18-33 s.
  EXPECT_LE(took->count(), 15000) << "the stop took " << took->count() << " ms: " << readFile(log);
  EXPECT_EQ(agent.stop(SIGKILL), 0) << "still running after the stop: " << readFile(log);
  EXPECT_EQ(vexlo_test::storedRegistryText(kLocal, "Bulk", "Value" + std::to_string(kValues)),
            "text " + std::to_string(kValues));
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

// A hang-up (a closed terminal, or `kill -HUP` sent as a reload) never ends the agent unannounced:
// a console run stops as on Ctrl-C, the service answers with its state and runs on.
TEST_F(ProgramTest, AHangUpStopsAConsoleRunCleanlyAndLeavesTheServiceRunning) {
  struct Case {
    bool service;
    const char* said;  // in the log after the hang-up
  };
  for (const Case& run :
       {Case{false, "Service shutdown"}, Case{true, "VEXLO Signal request received"}}) {
    SCOPED_TRACE(run.service ? "service" : "console");
    vexlo_test::TempStateRoot root;
    std::optional<NotifySocket> notify;
    std::optional<ScopedEnv> socket_env;
    std::vector<std::string> arguments{program(), "-d", "info"};
    if (run.service) {
      notify.emplace(root.path() / "notify.sock");
      socket_env.emplace("NOTIFY_SOCKET", (root.path() / "notify.sock").string());
    } else {
      arguments.push_back("-c");
    }
    const auto log = root.path() / "agent.log";
    vexlo_test::ChildProcess agent(arguments, log);
    ASSERT_TRUE(waitFor([&] { return readFile(log).find("Service started") != std::string::npos; }))
        << readFile(log);
    const auto ended = [&] {
      std::ifstream stat("/proc/" + std::to_string(agent.pid()) + "/stat");
      std::string pid, name, state;
      return !(stat >> pid >> name >> state) || state == "Z";
    };
    ::kill(agent.pid(), SIGHUP);
    ASSERT_TRUE(
        waitFor([&] { return readFile(log).find(run.said) != std::string::npos || ended(); }))
        << readFile(log);
    EXPECT_NE(readFile(log).find(run.said), std::string::npos) << readFile(log);
    if (run.service) {
      EXPECT_FALSE(ended()) << readFile(log);
    } else {
      ASSERT_TRUE(waitFor(ended)) << readFile(log);
    }
    // 0: it ended on its own (the console run) or on this SIGTERM, not by the hang-up.
    EXPECT_EQ(agent.stop(SIGTERM), 0) << readFile(log);
  }
}

// The program started with its standard input (and output) on a terminal the test holds, or with
// the input on /dev/null.
class TerminalRun {
public:
  TerminalRun(const std::vector<std::string>& arguments, bool terminal) {
    std::string slave = "/dev/null";
    if (terminal) {
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(master_, 0);
      EXPECT_EQ(::grantpt(master_), 0);
      EXPECT_EQ(::unlockpt(master_), 0);
      slave = ::ptsname(master_);
    } else {
      int pipe_fds[2];
      EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
      master_ = pipe_fds[0];
      output_ = pipe_fds[1];
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slave.c_str(), O_RDWR, 0);
    if (terminal) {
      ::posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    } else {
      ::posix_spawn_file_actions_adddup2(&actions, output_, STDOUT_FILENO);
    }
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    std::string path = program();
    argv.push_back(path.data());
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    if (output_ >= 0) {
      ::close(output_);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  // Reads what the program wrote until `text` appears after what was already matched.
  bool expect(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (transcript_.find(text, matched_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !readSome()) {
        return false;
      }
    }
    matched_ = transcript_.find(text, matched_) + text.size();
    return true;
  }
  void type(const std::string& line) {
    ASSERT_EQ(::write(master_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Reads the rest and waits for the end: the exit code.
  int finish() {
    while (readSome()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& transcript() const { return transcript_; }
  void signal(int number) { ASSERT_EQ(::kill(pid_, number), 0); }
  // Whether the terminal echoes what is typed (its settings outlive the program).
  bool echoes() const {
    termios settings{};
    return ::tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }

private:
  bool readSome() {
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, 60000) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof(buffer));
    if (n <= 0) {
      return false;  // a terminal whose other side closed reads EIO
    }
    // The terminal ends each written line with CR LF; the CRs are left out.
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\r') {
        transcript_.push_back(buffer[i]);
      }
    }
    return true;
  }

  int master_ = -1;
  int output_ = -1;
  pid_t pid_ = -1;
  std::string transcript_;
  std::size_t matched_ = 0;
};

std::string decipher(const std::string& cipher_hex, const std::string& key_text) {
  const std::string key = Vexlo::deriveKeyHex(key_text, 32, std::string(Vexlo::kDefaultAgentKey));
  std::vector<unsigned char> plain;
  if (!Vexlo::aes256Decrypt(cipher_hex, key, "", plain)) {
    return "<does not decipher>";
  }
  return std::string(plain.begin(), std::find(plain.begin(), plain.end(), '\0'));
}

// The quoted value of `name=` in a setup file.
std::string quotedValue(const std::string& file, const std::string& name) {
  const auto start = file.find("\n" + name + "=\"");
  if (start == std::string::npos) {
    return "<missing>";
  }
  const auto begin = start + name.size() + 3;
  return file.substr(begin, file.find('"', begin) - begin);
}

void setValue(const std::string& key, const std::string& name, std::uint32_t type,
              const std::string& data) {
  namespace reg = oslayer::registry;
  const auto registry = reg::processRegistry();
  ASSERT_TRUE(registry);
  reg::KeyHandle handle{};
  ASSERT_EQ(registry->createKey(reg::HKEY_LOCAL_MACHINE, key, reg::REG_OPTION_NON_VOLATILE,
                                reg::KEY_ALL_ACCESS, handle),
            oslayer::ERROR_SUCCESS);
  EXPECT_EQ(registry->setValue(handle, name, type, data, reg::TextForm::Narrow),
            oslayer::ERROR_SUCCESS);
  (void)registry->closeKey(handle);
}

TEST_F(ProgramTest, TheSetupFileIsTheGoldenFile) {
  const std::string secret = "collector-secret-4711";
  vexlo_test::seedRegistry(kLocal, "Config",
                           {{"HostIP", "10.1.2.3"},
                            {"Clientname", "host-a"},
                            {"zeta", "last"},
                            {"Alpha", "first"},
                            {"Zulu", "upper case sorts first"}});
  vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"Installed", 1}, {"HeartBeat", 60}});
  vexlo_test::seedRegistry(kLocal, "Network",
                           {{"Destination1Host", "127.0.0.1"}, {"Destination1TLSAuthKey", secret}});
  vexlo_test::seedRegistry(kLocal, "AdvObjective", {{"Objective1", "line one\r\nline two\n"}});
  setValue(kLocal + "\\Config", "Expandable", oslayer::registry::REG_EXPAND_SZ,
           std::string("%TEMP%\0", 7));
  setValue(kLocal + "\\Config", "Several", oslayer::registry::REG_MULTI_SZ,
           std::string("a\0b\0\0", 5));

  const auto out = root_.path() / "setup.ini";
  const auto result = run({"-x", out.string()});
  ASSERT_EQ(result.exitCode, 0) << result.errorOutput;
  EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string file = readFile(out);
  // The secret leaves the machine enciphered, as the settings export writes it.
  const std::string enciphered = quotedValue(file, "Destination1TLSAuthKey");
  EXPECT_EQ(file.find(secret), std::string::npos);
  EXPECT_GT(enciphered.size(), 32u);
  file.replace(file.find(enciphered), enciphered.size(), "<enciphered>");
  const std::string state = root_.path().string();
  file.replace(file.find(state), state.size(), "<state>");
  EXPECT_EQ(file, readFile(std::filesystem::path(VEXLO_TEST_DATA_DIR) / "setup.ini"));
  EXPECT_EQ(result.output.find("Installation Key"), std::string::npos);
}

TEST_F(ProgramTest, TheServiceAccountPasswordsAreTypedAtATerminalOnly) {
  ASSERT_EQ(run({"-i"}).exitCode, 0);
  const auto unit = units_dir_.path() / "vexlowec.service";
  std::string text = readFile(unit);
  text.replace(text.find("[Service]\n"), 10, "[Service]\nUser=vexlotest\n");
  std::ofstream(unit) << text;
  const auto out = root_.path() / "setup.ini";

  {
    TerminalRun refused({"-x", out.string()}, false);
    EXPECT_EQ(refused.finish(), 1);
    EXPECT_NE(refused.transcript().find("must be typed at a terminal"), std::string::npos)
        << refused.transcript();
    EXPECT_FALSE(std::filesystem::exists(out));
  }

  TerminalRun run_x({"-x", out.string()}, true);
  const std::string first = "\n\nPlease enter the Encryption Password for sensitive information: ";
  const std::string again = "\n\nPlease re-enter the password: ";
  ASSERT_TRUE(run_x.expect(first)) << run_x.transcript();
  run_x.type("one\n");
  ASSERT_TRUE(run_x.expect(again));
  run_x.type("two\n");
  ASSERT_TRUE(run_x.expect("### ERROR: Passwords did not match, please try again. ###"));
  ASSERT_TRUE(run_x.expect(first));
  run_x.type("\n");
  ASSERT_TRUE(run_x.expect(again));
  run_x.type("\n");
  ASSERT_TRUE(run_x.expect("### ERROR: The password must not be empty, please try again. ###"));
  ASSERT_TRUE(run_x.expect(first));
  run_x.type("enc-pass-1\n");
  ASSERT_TRUE(run_x.expect(again));
  run_x.type("enc-pass-1\n");
  ASSERT_TRUE(run_x.expect("\n\nPlease enter the Service Account password for vexlotest: "));
  run_x.type("account-pass\n");
  ASSERT_TRUE(run_x.expect(again));
  run_x.type("account-pass\n");
  ASSERT_TRUE(run_x.expect("Your Installation Key is: "));
  ASSERT_TRUE(run_x.expect("\n"));
  EXPECT_EQ(run_x.finish(), 0) << run_x.transcript();
  const std::string& transcript = run_x.transcript();
  EXPECT_EQ(transcript.find("account-pass"), std::string::npos) << "typed without echo";
  EXPECT_EQ(transcript.find("enc-pass"), std::string::npos) << "typed without echo";

  const auto key_start = transcript.find("Your Installation Key is: ") + 26;
  // Ctrl-C or SIGTERM at a prompt ends the program: nothing written, the echo back on.
  for (const int stop : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(stop);
    const auto stopped_out = root_.path() / "stopped.ini";
    TerminalRun stopped({"-x", stopped_out.string()}, true);
    ASSERT_TRUE(stopped.expect(first)) << stopped.transcript();
    if (stop == SIGTERM) {
      stopped.type("enc-pass-2\n");
      ASSERT_TRUE(stopped.expect(again));
    }
    stopped.signal(stop);
    EXPECT_EQ(stopped.finish(), 1) << stopped.transcript();
    EXPECT_NE(stopped.transcript().find("Stopped before the passwords were entered"),
              std::string::npos)
        << stopped.transcript();
    EXPECT_TRUE(stopped.echoes());
    EXPECT_FALSE(std::filesystem::exists(stopped_out));
  }
  const std::string installation_key =
      transcript.substr(key_start, transcript.find_first_of("\r\n", key_start) - key_start);
  EXPECT_EQ(decipher(installation_key, std::string(Vexlo::kInstallationKeyText)), "enc-pass-1");
  const std::string file = readFile(out);
  EXPECT_EQ(quotedValue(file, "Account"), "vexlotest");
  EXPECT_EQ(decipher(quotedValue(file, "Password"), "enc-pass-1"), "account-pass");
}

TEST_F(ProgramTest, TheRepairOptionsRewriteTheAuditEntriesBelowTheSystemFolder) {
  namespace sec = oslayer::security;
  const auto folder = root_.path() / "windows" / "System32";
  std::filesystem::create_directories(folder);
  const auto file = folder / "notepad.exe";
  std::ofstream(file) << "x";
  const sec::Ace everyone{sec::SYSTEM_AUDIT_ACE_TYPE, 0xC0, sec::DELETE, sec::everyoneSid()};
  sec::Acl acl;
  acl.size = static_cast<std::uint16_t>(sec::kAclHeaderSize + sec::aceSize(everyone));
  acl.aces = {everyone};
  ASSERT_EQ(sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, true), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(sec::setNamedSecurityInfo(file.string(), sec::SeObjectType::SE_FILE_OBJECT,
                                      sec::SACL_SECURITY_INFORMATION, &acl),
            oslayer::ERROR_SUCCESS);

  const std::string fixed = "Fixed: " + file.string() + "\n";
  for (const std::string option : {"-s", "-r"}) {
    SCOPED_TRACE(option);
    const auto result = run({option});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, fixed);
  }
  {
    // The same with the state directory named relative to the working folder.
    const std::filesystem::path working = std::filesystem::current_path();
    std::filesystem::current_path(root_.path().parent_path());
    const ScopedEnv relative_root("VEXLO_ROOT", root_.path().filename().string());
    for (const std::string option : {"-s", "-r"}) {
      SCOPED_TRACE(option + " below a relative state directory");
      const auto result = run({option});
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(result.output, fixed);
    }
    std::filesystem::current_path(working);
  }
  std::optional<sec::Acl> back;
  ASSERT_EQ(sec::getNamedSecurityInfo(file.string(), sec::SeObjectType::SE_FILE_OBJECT,
                                      sec::SACL_SECURITY_INFORMATION, back),
            oslayer::ERROR_SUCCESS);
  EXPECT_EQ(back, acl);
}

}  // namespace
