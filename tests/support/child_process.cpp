/*
 * Starts programs with posix_spawnp in two ways. A command is run to its end: its two output
 * streams are read through pipes until both close, and then it is reaped. A child object instead
 * sends its program's output to a file, or leaves the streams inherited, and keeps the process id
 * until the program is stopped or the object is destroyed. Both ways share the argument conversion
 * and the wait loop.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vexlo_test {
namespace {

// The pointers borrow the strings' own memory, so argv must outlive them and stay unchanged. The
// null at the end is how posix_spawnp finds the end of the list.
std::vector<char*> argumentPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& argument : argv) {
    pointers.push_back(const_cast<char*>(argument.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

// The raw wait status, or -1 when waiting fails.
int waitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait before the child has ended, so EINTR means trying again.
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

// Reads both pipes to their ends without letting either fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* targets[2] = {&out, &err};
  int open_pipes = 2;
  char buffer[4096];
  while (open_pipes > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      // Reads on any event, not just POLLIN: a hang-up can arrive with data still in the pipe, and
      // a read of 0 bytes is what marks the end.
      const ssize_t count = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count <= 0) {
        // poll skips entries with a negative descriptor, so the finished pipe no longer wakes the
        // loop.
        fds[i].fd = -1;
        --open_pipes;
        continue;
      }
      targets[i]->append(buffer, static_cast<std::size_t>(count));
    }
  }
}

}  // namespace

std::optional<CommandResult> runCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return std::nullopt;
  }
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 lose the
  // flag and stay open there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<char*> pointers = argumentPointers(argv);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::nullopt;
  }
  CommandResult result;
  // The parent's write ends must be closed by now, or the reads would never see the end. Draining
  // comes before waiting, because a child blocked on a full pipe would not exit.
  drain(out_pipe[0], err_pipe[0], result.output, result.errorOutput);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  const int status = waitStatus(pid);
  // A program that exits with 3 gives exitCode 3 and signal 0; one killed by SIGKILL gives
  // exitCode -1 and signal 9. If waiting fails, both keep their defaults.
  if (status >= 0 && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (status >= 0 && WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string commandOutput(const std::vector<std::string>& argv) {
  const auto result = runCommand(argv);
  if (!result || result->exitCode != 0) {
    return {};
  }
  std::string text = result->output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& output, bool holdInput) {
  if (argv.empty()) {
    throw std::runtime_error("no program to start");
  }
  std::vector<char*> pointers = argumentPointers(argv);
  int input[2] = {-1, -1};
  // Without an output file holdInput has no effect, and the child inherits all three standard
  // streams.
  if (!output.empty() && holdInput && ::pipe2(input, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (input[0] >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  } else if (!output.empty()) {
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Standard output is opened first and then copied to standard error, so both write through one
  // file offset and do not overwrite each other.
  if (!output.empty()) {
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  const int spawned =
      ::posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy of the read end. It sees no end of input while the write end kept
  // here is open.
  if (input[0] >= 0) {
    ::close(input[0]);
    input_ = input[1];
  }
  if (spawned != 0) {
    // A constructor that throws gets no destructor call, so the pipe end has to be closed here.
    if (input_ >= 0) {
      ::close(input_);
    }
    // posix_spawnp returns the error number itself, so the text comes from that value and not from
    // errno.
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    stop(SIGKILL);
  }
  if (input_ >= 0) {
    ::close(input_);
  }
}

int ChildProcess::stop(int signal) {
  if (pid_ <= 0) {
    return 0;
  }
  ::kill(pid_, signal);
  const int status = waitStatus(pid_);
  // Once reaped, the id may be given to another process. Forgetting it keeps a second stop, or the
  // destructor, from signalling that one.
  pid_ = -1;
  return status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace vexlo_test
