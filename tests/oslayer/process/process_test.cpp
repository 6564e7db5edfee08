#include "oslayer/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_state_root.h"

namespace {

namespace proc = oslayer::process;

TEST(RunProcess, ReportsExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> argv;
    std::uint32_t exit_code;
  };
  for (const Case& c : {Case{{"/bin/true"}, 0}, Case{{"/bin/false"}, 1},
                        Case{{"/bin/sh", "-c", "exit 87"}, 87},
                        Case{{"/bin/sh", "-c", "kill -9 $$"}, 128 + 9}}) {
    SCOPED_TRACE(c.argv.back());
    std::uint32_t exit_code = 12345;
    ASSERT_EQ(proc::runProcess(c.argv, exit_code), oslayer::ERROR_SUCCESS);
    EXPECT_EQ(exit_code, c.exit_code);
  }
}

TEST(RunProcess, ArgumentsArriveAsGivenWithoutAShell) {
  vexlo_test::TempDir dir;
  const auto marker = dir.path() / "marker";
  // A shell would run the part after ";"; the argument vector hands it over as one word.
  const std::string tricky = "\"quoted name\"; touch " + marker.string();
  std::uint32_t exit_code = 1;
  ASSERT_EQ(proc::runProcess({"/bin/sh", "-c", "test \"$1\" = \"$2\"", "sh", tricky, tricky},
                             exit_code),
            oslayer::ERROR_SUCCESS);
  EXPECT_EQ(exit_code, 0u);
  ASSERT_EQ(proc::runProcess({"/usr/bin/printf", "%s", tricky}, exit_code), oslayer::ERROR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunProcess, RefusesWhatCannotBeStarted) {
  std::uint32_t exit_code = 0;
  EXPECT_EQ(proc::runProcess({}, exit_code), oslayer::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(proc::runProcess({"true"}, exit_code), oslayer::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(proc::runProcess({"/bin/echo", std::string("a\0b", 3)}, exit_code),
            oslayer::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(proc::runProcess({"/nonexistent/program"}, exit_code), oslayer::ERROR_FILE_NOT_FOUND);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A script that writes what it was given to `marker`: its arguments, its directory, the session
// it runs in, and whether descriptor 57 of the starting process reached it.
std::string markerScript(const std::filesystem::path& marker, const std::string& tag) {
  return "#!/bin/sh\n{ echo " + tag +
         "; printf '%s\\n' \"$@\"; pwd; "
         "set -- $(sed 's/.*) //' /proc/$$/stat); echo \"session $4 process $$\"; "
         "if [ -e /proc/$$/fd/57 ]; then echo leaked; fi; } > " +
         marker.string() + ".tmp && mv " + marker.string() + ".tmp " + marker.string() + "\n";
}

// The agent blocks its stop signals on every thread and ignores SIGXFSZ: the programs it runs
// start with neither, so that SIGTERM and Ctrl-C stop them and a file-size limit ends them.
TEST(RunProcess, TheChildStartsWithNoSignalBlockedOrIgnored) {
  vexlo_test::TempDir dir;
  const auto status = dir.path() / "status";
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t previous_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_mask), 0);
  const auto previous_action = std::signal(SIGXFSZ, SIG_IGN);
  std::uint32_t exit_code = 1;
  // The program reads its own state: exec, so that no shell stands between.
  const auto ran = proc::runProcess(
      {"/bin/sh", "-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$1\"", "sh",
       status.string()},
      exit_code);
  std::signal(SIGXFSZ, previous_action);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr), 0);
  ASSERT_EQ(ran, oslayer::ERROR_SUCCESS);
  ASSERT_EQ(exit_code, 0u);
  unsigned long long blocked = 0;
  unsigned long long ignored = 0;
  ASSERT_EQ(std::sscanf(readFile(status).c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked,
                        &ignored),
            2)
      << readFile(status);
  const auto bit = [](int signal) { return 1ULL << (signal - 1); };
  EXPECT_EQ(blocked & (bit(SIGTERM) | bit(SIGINT)), 0u) << readFile(status);
  EXPECT_EQ(ignored & bit(SIGXFSZ), 0u) << readFile(status);
}

TEST(StartProcess, StartsTheOpenedFileDetachedInItsDirectoryAndReapsIt) {
  vexlo_test::TempDir dir;
  const auto marker = dir.path() / "marker";
  const auto program = dir.path() / "installer";
  std::ofstream(program) << markerScript(marker, "checked");
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The file is replaced under its name after it was opened (and checked): the opened one runs.
  const auto swapped = dir.path() / "swapped";
  std::ofstream(swapped) << markerScript(marker, "swapped");
  ASSERT_EQ(::chmod(swapped.c_str(), 0700), 0);
  std::filesystem::rename(swapped, program);
  const int open_file = ::open(program.c_str(), O_RDONLY);  // not close-on-exec
  ASSERT_EQ(::dup2(open_file, 57), 57);

  std::uint32_t process_id = 0;
  ASSERT_EQ(proc::startProcess({program.string(), "/a b", "/c"}, dir.path(), fd, process_id),
            oslayer::ERROR_SUCCESS);
  ::close(fd);
  ::close(57);
  ::close(open_file);
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(marker); }));
  const std::string pid = std::to_string(process_id);
  EXPECT_EQ(readFile(marker), "checked\n/a b\n/c\n" + dir.path().string() + "\nsession " + pid +
                                  " process " + pid + "\n");
  // Nothing is left of it, not even a zombie.
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists("/proc/" + pid); }));
}

TEST(StartProcess, StartsByPathAndRefusesWhatCannotBeStarted) {
  vexlo_test::TempDir dir;
  const auto marker = dir.path() / "marker";
  const auto program = dir.path() / "installer";
  std::ofstream(program) << markerScript(marker, "by path");
  std::uint32_t process_id = 0;
  EXPECT_EQ(proc::startProcess({program.string()}, dir.path(), -1, process_id),
            oslayer::ERROR_ACCESS_DENIED);  // not executable
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  ASSERT_EQ(proc::startProcess({program.string()}, "/", -1, process_id), oslayer::ERROR_SUCCESS);
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(marker); }));
  // No arguments: printf still writes one empty line.
  EXPECT_EQ(readFile(marker).substr(0, 11), "by path\n\n/\n");
  EXPECT_EQ(proc::startProcess({}, "/", -1, process_id), oslayer::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(proc::startProcess({"installer"}, "/", -1, process_id),
            oslayer::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(proc::startProcess({"/nonexistent/program"}, "/", -1, process_id),
            oslayer::ERROR_FILE_NOT_FOUND);
}

}  // namespace
