// The process list against processes this test starts.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oslayer/host/host.h"
#include "support/child_process.h"
#include "support/temp_state_root.h"

namespace {

namespace host = oslayer::host;

// Polls the process list until `pid` shows a name other than the spawning one (the child execs
// after it is listed), under a generous deadline.
std::optional<host::ProcessEntry> waitForProcess(pid_t pid, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<host::ProcessEntry> last;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<host::ProcessEntry> processes;
    EXPECT_EQ(host::snapshotProcesses(processes), oslayer::ERROR_SUCCESS);
    last.reset();
    for (const auto& process : processes) {
      if (process.processId == static_cast<std::uint32_t>(pid)) {
        last = process;
      }
    }
    if (last && last->exeFile == name) {
      return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return last;
}

std::string sleepProgram() {
  for (const char* path : {"/usr/bin/sleep", "/bin/sleep"}) {
    if (std::filesystem::exists(path)) {
      return path;
    }
  }
  return "sleep";
}

TEST(Processes, ListASpawnedSleepWithItsParent) {
  vexlo_test::ChildProcess child({"sleep", "300"});
  const auto process = waitForProcess(child.pid(), "sleep");
  ASSERT_TRUE(process) << "pid " << child.pid() << " not listed";
  EXPECT_EQ(process->exeFile, "sleep");
  EXPECT_EQ(process->parentProcessId, static_cast<std::uint32_t>(::getpid()));
}

TEST(Processes, NamesLongerThanTheKernelKeepsAreCompleted) {
  // Started through a link, the process's command name is the link's name, cut to 15
  // characters; its executable is still "sleep", so the name comes from its first argument.
  vexlo_test::TempDir dir;
  const std::string name = "vexlo-long-process-name-" + std::to_string(::getpid());
  const auto link = dir.path() / name;
  std::filesystem::create_symlink(sleepProgram(), link);
  vexlo_test::ChildProcess child({link.string(), "300"});
  const auto process = waitForProcess(child.pid(), name);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->exeFile, name);
}

TEST(Processes, TheListHoldsThisProcess) {
  std::vector<host::ProcessEntry> processes;
  ASSERT_EQ(host::snapshotProcesses(processes), oslayer::ERROR_SUCCESS);
  const auto self = std::find_if(processes.begin(), processes.end(), [](const auto& process) {
    return process.processId == static_cast<std::uint32_t>(::getpid());
  });
  ASSERT_NE(self, processes.end());
  EXPECT_EQ(self->exeFile, std::filesystem::read_symlink("/proc/self/exe").filename().string());
  EXPECT_EQ(self->parentProcessId, static_cast<std::uint32_t>(::getppid()));
}

}  // namespace
