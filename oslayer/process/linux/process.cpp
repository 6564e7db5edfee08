// Programs run to their end with posix_spawn: no shell, no PATH search, no inherited descriptors.
#include "oslayer/process/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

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
  // Everything on /dev/null; with `program` not negative, that descriptor as 3 (to be run as
  // /proc/self/fd/3, which an interpreter of a script can open again); nothing else; then into
  // `directory`.
  bool prepareDetached(int program, const std::filesystem::path& directory) {
    if (!ok_ ||
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0) {
      return false;
    }
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
      if (posix_spawn_file_actions_addopen(&actions_, stream, "/dev/null", O_WRONLY, 0) != 0) {
        return false;
      }
    }
    int first_closed = STDERR_FILENO + 1;
    if (program >= 0) {
      if (posix_spawn_file_actions_adddup2(&actions_, program, kProgramDescriptor) != 0) {
        return false;
      }
      first_closed = kProgramDescriptor + 1;
    }
    return posix_spawn_file_actions_addclosefrom_np(&actions_, first_closed) == 0 &&
           posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str()) == 0;
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }
  static constexpr int kProgramDescriptor = 3;

private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// The argument vector as posix_spawn takes it; false for an argument holding a zero byte.
bool toArguments(const std::vector<std::string>& argv, std::vector<char*>& args) {
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return false;
    }
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  return true;
}

// Owns the attributes of one spawn: an empty signal mask and default signal actions, and for a
// detached one a new session. The agent blocks its stop signals on every thread (one thread takes
// them) and ignores SIGXFSZ; a child inheriting that could not be stopped by SIGTERM or Ctrl-C,
// and would write past its file-size limit unwarned.
class SpawnAttributes {
public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) {
      posix_spawnattr_destroy(&attributes_);
    }
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  bool prepare(bool new_session) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    const short flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                           (new_session ? POSIX_SPAWN_SETSID : 0));
    return ok_ && posix_spawnattr_setflags(&attributes_, flags) == 0 &&
           posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attributes_, &all) == 0;
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

}  // namespace

Status runProcess(const std::vector<std::string>& argv, std::uint32_t& exit_code) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<char*> args;
  if (!toArguments(argv, args)) {
    return ERROR_INVALID_PARAMETER;
  }

  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.prepare() || !attributes.prepare(false)) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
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

Status startProcess(const std::vector<std::string>& argv,
                    const std::filesystem::path& working_directory, int program,
                    std::uint32_t& process_id) {
  if (argv.empty() || (program < 0 && (argv[0].empty() || argv[0][0] != '/'))) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<char*> args;
  if (!toArguments(argv, args)) {
    return ERROR_INVALID_PARAMETER;
  }
  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.prepareDetached(program, working_directory) || !attributes.prepare(true)) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const std::string path =
      program >= 0 ? "/proc/self/fd/" + std::to_string(FileActions::kProgramDescriptor) : argv[0];
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), args.data(), environ);
  if (spawned != 0) {
    return statusFromErrno(spawned);
  }
  process_id = static_cast<std::uint32_t>(pid);
  try {
    std::thread([pid] {
      int wait_status = 0;
      while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child still runs and is left to be collected when this process ends.
  }
  return ERROR_SUCCESS;
}

}  // namespace oslayer::process
