// oslayer/process/process.h
//
// Running another program to its end, as CreateProcess followed by WaitForSingleObject and
// GetExitCodeProcess: started with posix_spawn from an argument vector, never through a shell, so
// no argument is ever re-read as a command line. The child gets this process's environment, an
// empty standard input and output, this process's standard error, and no other open file.
//
// Safe from any thread. Nothing here throws or logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oslayer/common/status.h"

namespace oslayer::process {

// Runs `argv` (argv[0] is the program's absolute path; it is not looked up in PATH) and waits for
// its end. `exit_code` is the program's exit status, or 128 plus the signal that ended it.
// ERROR_INVALID_PARAMETER for an empty vector, a relative program path or an argument holding a
// zero byte; ERROR_FILE_NOT_FOUND or ERROR_ACCESS_DENIED when the program cannot be started.
[[nodiscard]] Status runProcess(const std::vector<std::string>& argv, std::uint32_t& exit_code);

}  // namespace oslayer::process
