/*
 * Reads cache files line by line and rewrites them through a temporary copy. The reader pulls 64
 * KiB chunks into a buffer and cuts lines from it, so one line may span several reads. The writer
 * must be opened first, then given lines, then committed; it gathers lines in memory and counts
 * them as durable only once a flush succeeds. That count of bytes is what a failed run is cut back
 * to.
 */
#include "vexlo/events/detail/cache_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "oslayer/common/whole_file.h"

namespace Vexlo::detail {
namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

CacheLineReader::CacheLineReader(const std::filesystem::path& file, off_t from) {
  fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
  } else if (from > 0 && ::lseek(fd_, from, SEEK_SET) < 0) {
    error_ = errno;
    ::close(fd_);
    fd_ = -1;
  }
}

CacheLineReader::~CacheLineReader() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool CacheLineReader::fill() {
  if (end_ || fd_ < 0) {
    return false;
  }
  // Dropping the consumed front keeps an unfinished line at offset 0, so the buffer does not grow
  // with the file.
  buffer_.erase(0, position_);
  position_ = 0;
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kChunkBytes);
  ssize_t got;
  do {
    got = ::read(fd_, buffer_.data() + old_size, kChunkBytes);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // Takes back the zero bytes added for the read, which would otherwise pass for file content.
    buffer_.resize(old_size);
    end_ = true;
    if (got < 0) {
      error_ = errno;
    }
    return false;
  }
  buffer_.resize(old_size + static_cast<std::size_t>(got));
  return true;
}

CacheLineReader::Result CacheLineReader::next(std::string& line) {
  line.clear();
  if (fd_ < 0) {
    return Result::Error;
  }
  bool skipping = false;
  std::size_t checked = 0;  // bytes after position_ known to hold no line end
  for (;;) {
    // A line of 100,000 bytes leaves 65,536 checked after the first chunk, so the second search
    // starts there and not at the line's start.
    const auto newline = buffer_.find('\n', position_ + checked);
    if (newline != std::string::npos) {
      if (skipping) {
        position_ = newline + 1;
        return Result::TooLong;
      }
      line.assign(buffer_, position_, newline - position_);
      position_ = newline + 1;
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return Result::Line;
    }
    checked = buffer_.size() - position_;
    if (checked > kMaxCacheLineBytes) {
      skipping = true;  // drop what is buffered and read on to the line end
      position_ = buffer_.size();
      checked = 0;
    }
    if (!fill()) {  // fill() keeps the unread rest, so `checked` stays valid
      if (error_ != 0) {
        return Result::Error;
      }
      // An overlong line that the file's end cuts off counts as too long, not as a damaged tail;
      // the next call returns End.
      if (skipping) {
        position_ = buffer_.size();
        return Result::TooLong;
      }
      if (position_ < buffer_.size()) {
        line.assign(buffer_, position_, std::string::npos);
        position_ = buffer_.size();
        return Result::DamagedTail;
      }
      return Result::End;
    }
  }
}

AtomicAppendWriter::~AtomicAppendWriter() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
  }
}

bool AtomicAppendWriter::open(const std::filesystem::path& target, off_t skipBytes) {
  target_ = target;
  // Only a regular file is copied and replaced: reading a FIFO would block, and the rename would
  // put a file in place of whatever node holds the name.
  const oslayer::files::WriteTarget kind =
      oslayer::files::inspectWriteTarget(target, oslayer::files::Links::Refuse);
  if (kind.kind != oslayer::files::WriteTarget::Replace) {
    error_ = kind.kind == oslayer::files::WriteTarget::Direct ? EINVAL
                                                              : oslayer::files::toErrno(kind.error);
    return false;
  }
  std::string pattern = target.string() + std::string(kTemporarySuffix) + "XXXXXX";
  fd_ = ::mkstemp(pattern.data());  // mode 0600
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  // Set only once the file exists. Every failure from here on leaves its removal to the
  // destructor.
  temporary_ = pattern;
  const int existing = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (existing < 0) {
    // With no target yet the copy stays empty and durable_size_ stays 0.
    if (errno == ENOENT) {
      return true;
    }
    error_ = errno;
    return false;
  }
  if (skipBytes > 0 && ::lseek(existing, skipBytes, SEEK_SET) < 0) {
    error_ = errno;
    ::close(existing);
    return false;
  }
  std::string chunk(kChunkBytes, '\0');
  off_t copied = 0;
  for (;;) {
    const ssize_t got = ::read(existing, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 || (got > 0 && oslayer::files::writeAll(
                           fd_, std::string_view(chunk.data(), static_cast<std::size_t>(got))))) {
      error_ = errno;
      ::close(existing);
      return false;
    }
    if (got == 0) {
      break;
    }
    // Remember where the last whole line of the copy ends.
    const auto last_end = std::string_view(chunk.data(), static_cast<std::size_t>(got)).rfind('\n');
    if (last_end != std::string_view::npos) {
      // With 65,536 bytes copied before and the chunk's last line end at index 99, this gives
      // 65,636. A chunk without a line end leaves the value as it was.
      durable_size_ = copied + static_cast<off_t>(last_end) + 1;
    }
    copied += got;
  }
  ::close(existing);
  if (copied != durable_size_ && ::ftruncate(fd_, durable_size_) != 0) {
    error_ = errno;
    return false;
  }
  // Cutting a file does not move its write position. After 120 bytes copied and 100 kept, the next
  // write would otherwise leave 20 zero bytes in between.
  if (::lseek(fd_, durable_size_, SEEK_SET) < 0) {
    error_ = errno;
    return false;
  }
  return true;
}

bool AtomicAppendWriter::flushBuffer() {
  // On failure part of the buffer may already lie past durable_size_, so neither the counts nor
  // the buffer change.
  if (oslayer::files::writeAll(fd_, buffer_)) {
    error_ = errno;
    return false;
  }
  durable_size_ += static_cast<off_t>(buffer_.size());
  durable_lines_ += buffered_lines_;
  buffer_.clear();
  buffered_lines_ = 0;
  return true;
}

bool AtomicAppendWriter::write(std::string_view line) {
  if (fd_ < 0) {
    return false;
  }
  buffer_.append(line);
  ++buffered_lines_;
  // True may mean only that the line is buffered; a disk error can surface at a later write or at
  // the commit.
  return buffer_.size() < kChunkBytes || flushBuffer();
}

bool AtomicAppendWriter::commitWritten() {
  if (fd_ < 0) {
    return false;
  }
  // Emptied first, as commit() flushes the buffer and would try the failed lines again.
  buffer_.clear();
  buffered_lines_ = 0;
  if (::ftruncate(fd_, durable_size_) != 0) {
    error_ = errno;
    return false;
  }
  return commit();
}

bool AtomicAppendWriter::commit() {
  if (fd_ < 0 || !flushBuffer()) {
    return false;
  }
  // Synced before the rename, so the target's name never points at content a crash could still
  // lose.
  if (::fsync(fd_) != 0) {
    error_ = errno;
    return false;
  }
  const int closed = ::close(fd_);
  // Cleared even when closing failed, or the destructor would close a number that may belong to
  // another file by then.
  fd_ = -1;
  if (closed != 0) {
    error_ = errno;
    return false;
  }
  if (const std::error_code error = oslayer::files::replaceWithFile(temporary_, target_)) {
    error_ = oslayer::files::toErrno(error);
    return false;
  }
  // An empty name tells the destructor that there is nothing left to remove.
  temporary_.clear();
  return true;
}

}  // namespace Vexlo::detail
