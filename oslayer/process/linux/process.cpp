// Programs run to their end with posix_spawn: no shell, no PATH search, no inherited descriptors.
#include "oslayer/process/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "oslayer/common/errno_status.h"

extern char** environ;

namespace oslayer::process {
namespace {

// Owns the file actions for one spawn.
class FileActions {
public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) {
      posix_spawn_file_actions_destroy(&actions_);
    }
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // Empty standard input and output, standard error kept, everything above it closed.
  bool prepare() {
    return ok_ &&
           posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) ==
               0 &&
           posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) ==
               0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

}  // namespace

Status runProcess(const std::vector<std::string>& argv, std::uint32_t& exit_code) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return ERROR_INVALID_PARAMETER;
    }
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  FileActions actions;
  if (!actions.prepare()) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  if (spawned != 0) {
    return statusFromErrno(spawned);
  }
  int wait_status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, &wait_status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    return statusFromErrno(errno);
  }
  if (WIFEXITED(wait_status)) {
    exit_code = static_cast<std::uint32_t>(WEXITSTATUS(wait_status));
  } else {
    exit_code = 128 + static_cast<std::uint32_t>(WTERMSIG(wait_status));
  }
  return ERROR_SUCCESS;
}

}  // namespace oslayer::process
