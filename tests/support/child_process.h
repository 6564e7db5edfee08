// tests/support/child_process.h
//
// Programs a test starts: a command whose standard output the test reads, and a child that lives
// as long as the test's object. Both spawn with an argument vector (posix_spawnp), never a shell.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vexlo_test {

struct CommandResult {
  int exitCode = -1;   // -1 when the program did not exit normally
  std::string output;  // standard output
};

// Runs `argv` to its end. Empty when it cannot be started.
std::optional<CommandResult> runCommand(const std::vector<std::string>& argv);

// The standard output of `argv` without its trailing line ends; empty when the program cannot
// be started or does not exit with 0.
std::string commandOutput(const std::vector<std::string>& argv);

// A started program, killed and reaped when the object goes.
class ChildProcess {
public:
  // Starts `argv` (argv[0] is looked up in PATH unless it holds a "/"); throws std::runtime_error
  // when it cannot.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};

}  // namespace vexlo_test
