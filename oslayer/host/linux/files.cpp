// File facts through statx on a descriptor. A directory is refused at open, as the platform
// refuses to open one as a file; special files are opened with O_PATH only, so that looking at a
// device or a pipe never opens it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "oslayer/host/host.h"
#include "oslayer/host/linux/errno_status.h"

namespace oslayer::host {
namespace {

constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
constexpr std::uint64_t kTicksPerSecond = 10000000;  // 100-nanosecond ticks

std::uint64_t fileTime(const statx_timestamp& time) {
  if (time.tv_sec < -kSecondsFrom1601To1970) {
    return 0;
  }
  const auto seconds = static_cast<std::uint64_t>(time.tv_sec + kSecondsFrom1601To1970);
  if (seconds > (UINT64_MAX - kTicksPerSecond) / kTicksPerSecond) {
    return UINT64_MAX;
  }
  return seconds * kTicksPerSecond + time.tv_nsec / 100;
}

std::uint32_t attributes(std::uint16_t mode) {
  if (S_ISDIR(mode)) {
    return kFileAttributeDirectory;
  }
  return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? kFileAttributeReadOnly
                                                     : kFileAttributeNormal;
}

// Reopens what `path_fd` names for reading. The magic link checks the caller's read permission on
// that very inode, with no second path lookup to race against.
int reopenForReading(int path_fd, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
  int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) {
    // No /proc: open by name; O_NONBLOCK keeps a file swapped for a pipe from blocking.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }
  return fd;
}

}  // namespace

File::~File() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Status openExistingFileForReading(const std::string& path, File& file) {
  file = File();
  if (path.empty() || path.find('\0') != std::string::npos) {
    return ERROR_INVALID_PARAMETER;
  }
  File path_file(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!path_file.isOpen()) {
    return detail::statusFromErrno(errno);
  }
  struct stat facts {};
  if (::fstat(path_file.descriptor(), &facts) != 0) {
    return detail::statusFromErrno(errno);
  }
  if (S_ISDIR(facts.st_mode)) {
    return ERROR_ACCESS_DENIED;
  }
  if (!S_ISREG(facts.st_mode)) {
    file = std::move(path_file);
    return ERROR_SUCCESS;
  }
  File readable(reopenForReading(path_file.descriptor(), path));
  if (!readable.isOpen()) {
    return detail::statusFromErrno(errno);
  }
  file = std::move(readable);
  return ERROR_SUCCESS;
}

Status getFileInformationByHandle(const File& file, FileInformation& information) {
  if (!file.isOpen()) {
    return ERROR_INVALID_PARAMETER;
  }
  struct statx facts {};
  if (::statx(file.descriptor(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_BTIME, &facts) != 0) {
    return detail::statusFromErrno(errno);
  }
  information.attributes = attributes(facts.stx_mode);
  information.creationTime =
      fileTime((facts.stx_mask & STATX_BTIME) != 0 ? facts.stx_btime : facts.stx_ctime);
  information.lastAccessTime = fileTime(facts.stx_atime);
  information.lastWriteTime = fileTime(facts.stx_mtime);
  information.volumeSerialNumber =
      static_cast<std::uint32_t>(makedev(facts.stx_dev_major, facts.stx_dev_minor));
  information.fileSize = facts.stx_size;
  information.numberOfLinks = facts.stx_nlink;
  information.fileIndex = facts.stx_ino;
  information.ownerUid = facts.stx_uid;
  return ERROR_SUCCESS;
}

}  // namespace oslayer::host
