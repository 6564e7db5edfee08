// tests/support/child_process.h
//
// Runs programs the tests need beside them (the tools under test, writers to kill) with the test's
// environment, its VEXLO_ROOT included. Argument vectors only; no shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vexlo_test {

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program's path) to its end and returns what it wrote. Throws
// std::runtime_error when it cannot be started.
ProcessResult runProcess(const std::vector<std::string>& argv);

// Starts `argv` with its output discarded and returns its process id. Throws when it cannot.
pid_t startProcess(const std::vector<std::string>& argv);

// Waits for `pid` to end; the ProcessResult without output.
ProcessResult waitProcess(pid_t pid);

#ifdef VEXLO_BINARY_DIR
// A program built in this tree, found through the build folder of the test that includes this
// (VEXLO_BINARY_DIR), e.g. builtProgram("tools/vexloreg/vexloreg").
inline std::string builtProgram(const std::string& relative_path) {
  return (std::filesystem::path(VEXLO_BINARY_DIR) / relative_path).string();
}
#endif

}  // namespace vexlo_test
