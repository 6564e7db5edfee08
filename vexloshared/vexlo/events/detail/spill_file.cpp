#include "vexlo/events/detail/spill_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "oslayer/common/whole_file.h"
#include "vexlo/events/detail/cache_file_io.h"
#include "vexlo/foundation/log.h"

namespace Vexlo::detail {

namespace {

constexpr std::uint64_t kReserveFloorBytes = 1024ull * 1024 * 1024;
constexpr std::uint64_t kReservePercent = 10;
// A progress record: the inode and the offset, each in 20 digits, a space and a line end.
constexpr ssize_t kProgressBytes = 42;

// The offset after the last line end of the first `size` bytes of `fd`; -1, with `error` set, on
// a read error.
off_t wholeLinesEnd(int fd, off_t size, int& error) {
  char chunk[4096];
  for (off_t at = size; at > 0;) {
    const off_t from = std::max<off_t>(0, at - static_cast<off_t>(sizeof chunk));
    const ssize_t got = ::pread(fd, chunk, static_cast<std::size_t>(at - from), from);
    if (got <= 0) {
      error = got < 0 ? errno : EIO;
      return -1;
    }
    for (ssize_t i = got; i > 0; --i) {
      if (chunk[i - 1] == '\n') {
        return from + i;
      }
    }
    at = from;
  }
  return 0;
}

// Appends the bytes of `in` from `at` to its end to `out`; 0, or the errno value.
int appendRest(int in, off_t at, int out) {
  std::vector<char> block(1024 * 1024);
  for (;;) {
    const ssize_t got = ::pread(in, block.data(), block.size(), at);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return errno;
    }
    if (got == 0) {
      return 0;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, block.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        return put < 0 ? errno : EIO;
      }
      done += put;
    }
    at += got;
  }
}

}  // namespace

std::unique_ptr<SpillFile> SpillFile::open(const std::filesystem::path& path, int& error,
                                           off_t sent, bool create, off_t* cutBytes) {
  const int fd = ::open(path.c_str(),
                        O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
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
  const off_t whole = wholeLinesEnd(fd, size, error);
  if (whole < 0) {
    ::close(fd);
    return nullptr;
  }
  if (cutBytes != nullptr) {
    *cutBytes = size - whole;
  }
  if (whole != size) {
    if (::ftruncate(fd, whole) != 0) {
      error = errno;
      ::close(fd);
      return nullptr;
    }
    size = whole;
  }
  sent = std::min(sent, size);
  return std::unique_ptr<SpillFile>(new SpillFile(path, fd, size, status.st_ino, sent));
}

SpillFile::SpillFile(std::filesystem::path path, int fd, off_t size, ino_t inode, off_t sent)
    : path_(std::move(path)),
      fd_(fd),
      inode_(inode),
      size_(size),
      openedSize_(size),
      countedTo_(sent),
      readOffset_(sent),
      sentOffset_(sent),
      markedOffset_(sent) {}

SpillFile::~SpillFile() {
  if (!done() && sentOffset_ != markedOffset_) {
    writeProgress();
  }
  ::close(fd_);
  if (progressFd_ >= 0) {
    ::close(progressFd_);
  }
}

int SpillFile::write(std::string_view text) const {
  if (text.empty()) {
    return 0;
  }
  const std::error_code failed = oslayer::files::writeAll(fd_, text);
  return failed ? oslayer::files::toErrno(failed) : 0;
}

void SpillFile::written(std::size_t bytes, std::uint64_t count) {
  if (bytes == 0) {
    return;
  }
  size_ += static_cast<off_t>(bytes);
  lines_ += count;
  unsynced_ = true;
}

void SpillFile::cutBack(int error) {
  error_ = error;
  (void)::ftruncate(fd_, size_);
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

void SpillFile::syncProgress() {
  if (sentOffset_ != markedOffset_) {
    writeProgress();
  }
  if (progressFd_ >= 0 && ::fdatasync(progressFd_) != 0) {
    VEXLO_LOG(log::general(), error) << "Queue: Unable to sync " << spillProgressPath(path_)
                                     << ": " << std::strerror(errno);
  }
}

int finishSync(int descriptor) {
  const int failure = ::fdatasync(descriptor) != 0 ? errno : 0;
  ::close(descriptor);
  return failure;
}

bool SpillFile::read(std::size_t maxLines, std::size_t maxBytes, std::vector<Line>& lines) {
  const std::size_t askedBytes = maxBytes;
  const off_t from = readOffset_;
  const auto add = [&](Line line) {
    if (line.end <= openedSize_ && line.end > countedTo_) {
      ++lines_;  // a line the file held when it was opened, read for the first time
      countedTo_ = line.end;
    }
    lines.push_back(std::move(line));
  };
  while (lines.size() < maxLines && readOffset_ < size_) {
    const off_t aheadEnd = aheadAt_ + static_cast<off_t>(ahead_.size());
    std::size_t start = readOffset_ >= aheadAt_ && readOffset_ < aheadEnd
                            ? static_cast<std::size_t>(readOffset_ - aheadAt_)
                            : std::string::npos;
    if (start == std::string::npos || ahead_.find('\n', start) == std::string::npos) {
      // No whole line left of what was read ahead: the next bytes from the file.
      const std::size_t want = static_cast<std::size_t>(std::min<off_t>(
          size_ - readOffset_, static_cast<off_t>(std::max<std::size_t>(maxBytes, 4096))));
      ahead_.resize(want);
      const ssize_t got = ::pread(fd_, ahead_.data(), want, readOffset_);
      if (got < 0 && errno == EINTR) {
        ahead_.clear();
        continue;
      }
      if (got <= 0) {
        error_ = got < 0 ? errno : EIO;
        ahead_.clear();
        return false;
      }
      ahead_.resize(static_cast<std::size_t>(got));
      aheadAt_ = readOffset_;
      bytesRead_ += static_cast<std::uint64_t>(got);
      start = 0;
      if (ahead_.find('\n') == std::string::npos) {
        const off_t after = readOffset_ + static_cast<off_t>(ahead_.size());
        const bool damage = ahead_.size() > kMaxCacheLineBytes;
        ahead_.clear();
        if (damage) {
          // Damage, not a line of ours (a crash can leave a run of zeros): passed over to its
          // line end without holding it, and handed out empty.
          const off_t end = lineEndAfter(after);
          if (end < 0) {
            return false;
          }
          add(Line{std::string(), end, true});
          readOffset_ = end;
          maxBytes = askedBytes;
        } else {
          // One line longer than the chunk: read it whole next time round.
          maxBytes = static_cast<std::size_t>(after - readOffset_) * 2;
        }
        continue;
      }
    }
    for (std::size_t end = ahead_.find('\n', start);
         end != std::string::npos && lines.size() < maxLines; end = ahead_.find('\n', start)) {
      std::size_t stop = end;
      if (stop > start && ahead_[stop - 1] == '\r') {
        --stop;
      }
      const off_t after = aheadAt_ + static_cast<off_t>(end) + 1;
      if (stop - start > kMaxCacheLineBytes) {
        add(Line{std::string(), after, true});
      } else {
        add(Line{ahead_.substr(start, stop - start), after});
      }
      start = end + 1;
    }
    readOffset_ = aheadAt_ + static_cast<off_t>(start);
    if (start >= ahead_.size()) {
      ahead_ = std::string();  // all handed out: not held while the reader waits
    }
    if (lines.size() >= maxLines || static_cast<std::size_t>(readOffset_ - from) >= askedBytes) {
      break;
    }
  }
  return true;
}

off_t SpillFile::lineEndAfter(off_t from) {
  char chunk[64 * 1024];
  while (from < size_) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<off_t>(size_ - from, static_cast<off_t>(sizeof chunk)));
    const ssize_t got = ::pread(fd_, chunk, want, from);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      error_ = got < 0 ? errno : EIO;
      return -1;
    }
    if (const void* at = std::memchr(chunk, '\n', static_cast<std::size_t>(got)); at != nullptr) {
      return from + (static_cast<const char*>(at) - chunk) + 1;
    }
    from += got;
  }
  return size_;  // the file holds whole lines only: not reached
}

void SpillFile::markSent(off_t end, std::uint64_t count, bool oneLinePerTransfer) {
  sentOffset_ = std::max(sentOffset_, end);
  readOffset_ = std::max(readOffset_, sentOffset_);
  sentLines_ = std::min(lines_, sentLines_ + count);
  unmarkedLines_ += count;
  if (!oneLinePerTransfer || unmarkedLines_ >= kMarkEveryLines || done()) {
    writeProgress();
  }
}

void SpillFile::writeProgress() {
  markedOffset_ = sentOffset_;
  unmarkedLines_ = 0;
  if (progressFd_ < 0 && !progressFailed_) {
    progressFd_ = ::open(spillProgressPath(path_).c_str(),
                         O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  // Fixed width, written over itself at once: a reader sees the old record or the new one.
  char record[kProgressBytes + 1];
  std::snprintf(record, sizeof record, "%20llu %20lld\n",
                static_cast<unsigned long long>(inode_), static_cast<long long>(sentOffset_));
  if (progressFd_ < 0 || ::pwrite(progressFd_, record, kProgressBytes, 0) != kProgressBytes) {
    if (!progressFailed_) {
      progressFailed_ = true;
      error_ = errno;
      VEXLO_LOG(log::general(), error)
          << "Queue: Unable to note how far cache file " << path_ << " was sent in "
          << spillProgressPath(path_) << ": " << std::strerror(errno)
          << "; a kill before it is sent would send it again from its start";
    }
  }
}

std::filesystem::path spillProgressPath(const std::filesystem::path& path) {
  return path.string() + ".sent";
}

off_t readSpillProgress(const std::filesystem::path& path) {
  const int fd = ::open(spillProgressPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return 0;
  }
  char record[kProgressBytes + 1] = {};
  const ssize_t got = ::pread(fd, record, kProgressBytes, 0);
  ::close(fd);
  unsigned long long inode = 0;
  long long offset = 0;
  char end = 0;
  struct stat status {};
  if (got != kProgressBytes || std::sscanf(record, "%20llu %20lld%c", &inode, &offset, &end) != 3 ||
      end != '\n' || ::stat(path.c_str(), &status) != 0 || status.st_ino != inode ||
      offset < 0 || offset > status.st_size) {
    return 0;
  }
  if (offset > 0) {
    // Only a line start: anything else is not what this file's sending wrote.
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char before = 0;
    const bool at_line_start = file >= 0 && ::pread(file, &before, 1, offset - 1) == 1 && before == '\n';
    if (file >= 0) {
      ::close(file);
    }
    if (!at_line_start) {
      return 0;
    }
  }
  return static_cast<off_t>(offset);
}

void removeSpillProgress(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(spillProgressPath(path), ignored);
}

int moveSpillFile(const std::filesystem::path& from, off_t sent, const std::filesystem::path& to) {
  // A rename keeps the file's inode, which its progress file names: both move as they are.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    // A progress file left beside `to` names a file gone: it must not be taken for this one's.
    if (std::rename(spillProgressPath(from).c_str(), spillProgressPath(to).c_str()) != 0) {
      const int failure = errno;
      removeSpillProgress(to);
      if (failure != ENOENT) {
        VEXLO_LOG(log::general(), error)
            << "Queue: Unable to move " << spillProgressPath(from) << " to "
            << spillProgressPath(to) << ": " << std::strerror(failure)
            << "; the lines of " << to << " sent before are sent again";
        removeSpillProgress(from);
      }
    }
    return 0;
  }
  // Another file system, or a file of the queue there already (its progress file counts from its
  // start, so it is only appended to): the unsent lines are copied after it.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) {
    return errno;
  }
  const int out = ::open(to.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    const int failure = errno;
    ::close(in);
    return failure;
  }
  int failure = 0;
  struct stat status {};
  off_t start = -1;
  if (::fstat(out, &status) != 0) {
    failure = errno;
  } else if (!S_ISREG(status.st_mode)) {
    failure = EINVAL;
  } else {
    start = wholeLinesEnd(out, status.st_size, failure);
  }
  if (start >= 0 && start != status.st_size) {
    VEXLO_LOG(log::general(), error)
        << "EventCache: Cache file " << to << " ends inside a line, cut short by a crash: its last "
        << status.st_size - start << " byte(s) skipped";
    if (::ftruncate(out, start) != 0) {
      failure = errno;
    }
  }
  if (failure == 0) {
    failure = appendRest(in, sent, out);
  }
  if (failure == 0 && ::fdatasync(out) != 0) {
    failure = errno;
  }
  if (failure != 0 && start >= 0) {
    // Nothing of a half copy stays: the file is sent from wherever it is once the folder is its.
    (void)::ftruncate(out, start);
    if (start == 0) {
      ::unlink(to.c_str());
    }
  }
  ::close(out);
  ::close(in);
  if (failure != 0) {
    return failure;
  }
  removeSpillProgress(from);
  ::unlink(from.c_str());
  return 0;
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
