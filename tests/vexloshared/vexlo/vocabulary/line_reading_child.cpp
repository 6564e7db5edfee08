// tests/vexloshared/vexlo/vocabulary/line_reading_child.cpp
#include "line_reading_child.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Spawns a program with its standard output on a pipe and hands that output back in lines. The
// constructor keeps the read end in output_, readLine() moves bytes from there through pending_,
// and the destructor ends the child before it closes the pipe.
extern char** environ;

namespace vexlo_test {

LineReadingChild::LineReadingChild(const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the program; the dup2 copy on its standard output does
  // not carry the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, read() would not report the end of the output after the
  // child exits.
  close(fds[1]);
  if (pid_ > 0) {
    output_ = fds[0];
  } else {
    close(fds[0]);
  }
}

LineReadingChild::~LineReadingChild() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (output_ >= 0) {
    close(output_);
  }
}

bool LineReadingChild::readLine(std::string& line) {
  if (output_ < 0) {
    return false;
  }
  for (;;) {
    // One read may bring several lines or part of one, so what follows the line feed waits in
    // pending_ for the next call.
    auto end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    char buffer[1024];
    ssize_t got = read(output_, buffer, sizeof buffer);
    if (got > 0) {
      pending_.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return false;
    }
  }
}

}  // namespace vexlo_test
