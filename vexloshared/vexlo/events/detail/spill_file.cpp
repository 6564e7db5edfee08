#include "vexlo/events/detail/spill_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "oslayer/common/whole_file.h"

namespace Vexlo::detail {

namespace {

constexpr std::uint64_t kReserveFloorBytes = 1024ull * 1024 * 1024;
constexpr std::uint64_t kReservePercent = 10;

}  // namespace

std::unique_ptr<SpillFile> SpillFile::open(const std::filesystem::path& path, std::uint64_t lines,
                                           int& error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    error = errno != 0 ? errno : EINVAL;
    ::close(fd);
    return nullptr;
  }
  // Find the end of the last whole line: anything after it is a line a crash cut short, which an
  // appended line would otherwise join.
  off_t size = status.st_size;
  off_t whole = 0;
  char chunk[4096];
  for (off_t at = size; at > 0 && whole == 0;) {
    const off_t from = std::max<off_t>(0, at - static_cast<off_t>(sizeof chunk));
    const ssize_t got = ::pread(fd, chunk, static_cast<std::size_t>(at - from), from);
    if (got <= 0) {
      error = got < 0 ? errno : EIO;
      ::close(fd);
      return nullptr;
    }
    for (ssize_t i = got; i > 0; --i) {
      if (chunk[i - 1] == '\n') {
        whole = from + i;
        break;
      }
    }
    at = from;
  }
  if (whole != size) {
    if (::ftruncate(fd, whole) != 0) {
      error = errno;
      ::close(fd);
      return nullptr;
    }
    size = whole;
  }
  return std::unique_ptr<SpillFile>(new SpillFile(path, fd, size, lines));
}

SpillFile::SpillFile(std::filesystem::path path, int fd, off_t size, std::uint64_t lines)
    : path_(std::move(path)), fd_(fd), size_(size), lines_(lines) {}

SpillFile::~SpillFile() { ::close(fd_); }

bool SpillFile::append(std::string_view text, std::uint64_t count) {
  if (text.empty()) {
    return true;
  }
  if (const std::error_code failed = oslayer::files::writeAll(fd_, text)) {
    error_ = oslayer::files::toErrno(failed);
    (void)::ftruncate(fd_, size_);  // no half line left for the next append to join
    return false;
  }
  size_ += static_cast<off_t>(text.size());
  lines_ += count;
  unsynced_ = true;
  return true;
}

int SpillFile::beginSync() {
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    error_ = errno;
    return -1;
  }
  unsynced_ = false;
  return copy;
}

bool SpillFile::sync() {
  // Data only: the file's size is what a reader after a crash needs, and fdatasync keeps it.
  if (::fdatasync(fd_) != 0) {
    error_ = errno;
    return false;
  }
  unsynced_ = false;
  return true;
}

int finishSync(int descriptor) {
  const int failure = ::fdatasync(descriptor) != 0 ? errno : 0;
  ::close(descriptor);
  return failure;
}

bool SpillFile::read(std::size_t maxLines, std::size_t maxBytes, std::vector<Line>& lines) {
  std::string buffer;
  while (lines.size() < maxLines && readOffset_ < size_) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<off_t>(size_ - readOffset_, static_cast<off_t>(std::max<std::size_t>(maxBytes, 4096))));
    buffer.resize(want);
    const ssize_t got = ::pread(fd_, buffer.data(), want, readOffset_);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      error_ = got < 0 ? errno : EIO;
      return false;
    }
    buffer.resize(static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end = buffer.find('\n'); end != std::string::npos && lines.size() < maxLines;
         end = buffer.find('\n', start)) {
      std::size_t stop = end;
      if (stop > start && buffer[stop - 1] == '\r') {
        --stop;
      }
      lines.push_back(Line{buffer.substr(start, stop - start),
                           readOffset_ + static_cast<off_t>(end) + 1});
      start = end + 1;
    }
    if (start == 0) {
      // One line longer than the chunk: read it whole next time round.
      maxBytes = buffer.size() * 2;
      continue;
    }
    readOffset_ += static_cast<off_t>(start);
    if (lines.size() >= maxLines || start >= maxBytes) {
      break;
    }
  }
  return true;
}

void SpillFile::markSent(off_t end, std::uint64_t count) {
  sentOffset_ = std::max(sentOffset_, end);
  readOffset_ = std::max(readOffset_, sentOffset_);
  sentLines_ = std::min(lines_, sentLines_ + count);
}

std::uint64_t spillRoom(const std::filesystem::path& directory) {
  struct statvfs facts {};
  if (::statvfs(directory.c_str(), &facts) != 0) {
    return 0;
  }
  const std::uint64_t unit = facts.f_frsize != 0 ? facts.f_frsize : facts.f_bsize;
  const std::uint64_t total = static_cast<std::uint64_t>(facts.f_blocks) * unit;
  const std::uint64_t free = static_cast<std::uint64_t>(facts.f_bavail) * unit;
  const std::uint64_t reserve = std::max(kReserveFloorBytes, total / 100 * kReservePercent);
  return free > reserve ? free - reserve : 0;
}

}  // namespace Vexlo::detail
