// The process list from /proc. A process's name is its command name ("comm"); the kernel cuts
// that to 15 characters, so a name of exactly that length is completed from the executable's file
// name or the first argument when one of them starts with it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/host/host.h"
#include "oslayer/host/linux/errno_status.h"

namespace oslayer::host {
namespace {

constexpr std::size_t kCommandNameLength = 15;  // TASK_COMM_LEN - 1
constexpr std::size_t kMaxStatBytes = 4096;
constexpr std::size_t kMaxArgumentBytes = 4096;

// Reads at most `limit` bytes of a /proc file. False when it cannot be opened or read.
bool readSmallFile(int dir_fd, const char* name, std::size_t limit, std::string& content) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  content.assign(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t count = ::read(fd, content.data() + filled, limit - filled);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    filled += static_cast<std::size_t>(count);
  }
  ::close(fd);
  content.resize(filled);
  return filled > 0;
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "pid (comm) state ppid ...": the name sits between the first "(" and the last ")", and may
// itself hold spaces and parentheses.
bool parseStat(const std::string& stat, std::string& name, std::uint32_t& parent) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 4 >= stat.size()) {
    return false;
  }
  name = stat.substr(open + 1, close - open - 1);
  const char* first = stat.data() + close + 4;  // past ") S "
  const char* last = stat.data() + stat.size();
  return std::from_chars(first, last, parent).ec == std::errc();
}

std::string completedName(int dir_fd, const std::string& name) {
  if (name.size() != kCommandNameLength) {
    return name;
  }
  std::vector<std::string> candidates;
  char target[4096];
  const ssize_t length = ::readlinkat(dir_fd, "exe", target, sizeof(target) - 1);
  if (length > 0) {
    std::string_view exe(target, static_cast<std::size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.substr(exe.size() - kDeleted.size()) == kDeleted) {
      exe.remove_suffix(kDeleted.size());
    }
    candidates.emplace_back(baseName(exe));
  }
  std::string arguments;
  if (readSmallFile(dir_fd, "cmdline", kMaxArgumentBytes, arguments)) {
    const std::string_view first(arguments.c_str());  // up to the first NUL
    candidates.emplace_back(baseName(first));
  }
  for (const std::string& candidate : candidates) {
    if (candidate.size() > name.size() && candidate.compare(0, name.size(), name) == 0) {
      return candidate;
    }
  }
  return name;
}

}  // namespace

Status snapshotProcesses(std::vector<ProcessEntry>& processes) {
  processes.clear();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return detail::statusFromErrno(errno);
  }
  while (const dirent* entry = ::readdir(proc)) {
    std::uint32_t pid = 0;
    const std::string_view text(entry->d_name);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid == 0) {
      continue;
    }
    const int dir_fd = ::openat(::dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      continue;  // ended meanwhile
    }
    std::string stat;
    ProcessEntry process;
    process.processId = pid;
    std::string name;
    if (readSmallFile(dir_fd, "stat", kMaxStatBytes, stat) &&
        parseStat(stat, name, process.parentProcessId)) {
      process.exeFile = completedName(dir_fd, name);
      processes.push_back(std::move(process));
    }
    ::close(dir_fd);
  }
  ::closedir(proc);
  return ERROR_SUCCESS;
}

}  // namespace oslayer::host
