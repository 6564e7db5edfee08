#include "support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace vexlo_test {
namespace {

std::vector<char*> argumentVector(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& arg : argv) {
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

std::string temporaryFile() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexlo-out-").string() + "XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    throw std::runtime_error("mkstemp failed: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
  return pattern;
}

std::string readAndRemove(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(file.c_str());
  return text;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_TRUNC, 0);
  pid_t pid = 0;
  auto pointers = argumentVector(argv);
  const int rc =
      ::posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return pid;
}

}  // namespace

ProcessResult waitProcess(pid_t pid) {
  ProcessResult result;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::runtime_error("waitpid failed: " + std::string(std::strerror(errno)));
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv) {
  const std::string out = temporaryFile();
  const std::string err = temporaryFile();
  ProcessResult result;
  try {
    result = waitProcess(spawn(argv, out, err));
  } catch (...) {
    ::unlink(out.c_str());
    ::unlink(err.c_str());
    throw;
  }
  result.out = readAndRemove(out);
  result.err = readAndRemove(err);
  return result;
}

pid_t startProcess(const std::vector<std::string>& argv) {
  return spawn(argv, "/dev/null", "/dev/null");
}

}  // namespace vexlo_test
