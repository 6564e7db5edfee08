// oslayer/process/process.h
//
// Running another program, as CreateProcess does: started with posix_spawn from an argument
// vector, never through a shell, so no argument is ever re-read as a command line, and with this
// process's environment. `runProcess` waits for the end (WaitForSingleObject and
// GetExitCodeProcess); `startProcess` does not (the handles closed at once).
//
// Safe from any thread. Nothing here throws or logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "oslayer/common/status.h"

namespace oslayer::process {

// The child gets an empty standard input and output, this process's standard error, no other
// open file, an empty signal mask and default signal actions.
// Runs `argv` (argv[0] is the program's absolute path; it is not looked up in PATH) and waits for
// its end. `exit_code` is the program's exit status, or 128 plus the signal that ended it.
// ERROR_INVALID_PARAMETER for an empty vector, a relative program path or an argument holding a
// zero byte; ERROR_FILE_NOT_FOUND or ERROR_ACCESS_DENIED when the program cannot be started.
[[nodiscard]] Status runProcess(const std::vector<std::string>& argv, std::uint32_t& exit_code);

// Starts `argv` and returns once it runs (or could not be started), in a new session of its own,
// in `working_directory`, with standard input, output and error on /dev/null and no other open
// file of this process, and with an empty signal mask and default signal actions. With
// `program` not negative, the file open on that descriptor is what runs (so a file checked
// through the descriptor is the file started, whatever its name points to by then), and argv[0]
// is only the name the program is given; otherwise argv[0] is the program's absolute path. A
// thread of its own waits for the child's end, so none is left behind as a zombie while SIGCHLD
// keeps its handling. `process_id` is the child's. ERROR_INVALID_PARAMETER for an empty vector,
// a relative program path or an argument holding a zero byte; ERROR_FILE_NOT_FOUND,
// ERROR_ACCESS_DENIED or the spawn's error otherwise.
[[nodiscard]] Status startProcess(const std::vector<std::string>& argv,
                                  const std::filesystem::path& working_directory, int program,
                                  std::uint32_t& process_id);

}  // namespace oslayer::process
