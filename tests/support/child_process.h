// tests/support/child_process.h
//
// Programs a test starts: a command whose output the test reads, and a child that lives as long
// as the test's object (or until the test stops it). Both spawn with an argument vector
// (posix_spawnp), never a shell, and with the test's environment, its VEXLO_ROOT included.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include "support/test_paths.h"

namespace vexlo_test {

struct CommandResult {
  int exitCode = -1;        // -1 when the program did not exit normally
  int signal = 0;           // the signal that ended it, if one did
  std::string output;       // standard output
  std::string errorOutput;  // standard error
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
  // when it cannot. With `output`, the program's standard output and error go to that file
  // (created or emptied) and its standard input is empty; with `holdInput` too, its standard input
  // is a pipe that stays open, without data, until the object goes (for programs that end at the
  // end of their input).
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::filesystem::path& output = {}, bool holdInput = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `signal` and waits for the end: the signal that ended the program, or 0 when it had
  // exited on its own before.
  int stop(int signal);

private:
  pid_t pid_ = -1;
  int input_ = -1;  // the write end of the held input pipe
};

#ifdef VEXLO_BINARY_DIR
// A program built in this tree, found through the build folder of the test that includes this
// (VEXLO_BINARY_DIR), e.g. builtProgram("tools/vexloreg/vexloreg").
inline std::string builtProgram(const std::string& relative_path) {
  return (std::filesystem::path(VEXLO_BINARY_DIR) / relative_path).string();
}
#endif

}  // namespace vexlo_test
