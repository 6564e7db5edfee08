/*
 * Wraps the POSIX calls the certificate store needs and turns their errno into a Status. Reads are
 * bounded and checked on the open descriptor, and listing skips dot names, which keeps the
 * temporary files written here out of enumeration. A new entry is written and synced under such a
 * temporary name, and the caller then gives it its real one.
 */
#include "oslayer/certstore/linux/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "oslayer/common/errno_status.h"
#include "oslayer/common/whole_file.h"
#include "oslayer/state/state_dir.h"

namespace oslayer::certstore::detail {
namespace fs = std::filesystem;
namespace {

// Owns one open descriptor. It cannot be copied, as two owners would close the same number twice.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error a delayed write may give.
  int close() {
    const int result = ::close(fd_);
    // Cleared even when close fails, because Linux has released the number by then and a second
    // close could hit another file.
    fd_ = -1;
    return result;
  }

private:
  int fd_;
};

}  // namespace

Status ensureStoreFolder(std::string_view name, fs::path& folder) {
  folder = state::certStoreDir() / fs::path(name);
  if (const std::error_code error = state::ensureDirectory(folder, 0700)) {
    return error.category() == std::generic_category() ? statusFromErrno(error.value())
                                                       : ERROR_GEN_FAILURE;
  }
  return ERROR_SUCCESS;
}

Status readFile(const fs::path& file, std::size_t max_bytes, std::string& content) {
  content.clear();
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return statusFromErrno(errno);
  }
  struct stat info {};
  // The checks and the read use one descriptor, so a rename between them cannot swap in another
  // file.
  if (::fstat(fd.get(), &info) != 0) {
    return statusFromErrno(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return NTE_BAD_DATA;
  }
  if (static_cast<std::size_t>(info.st_size) > max_bytes) {
    return NTE_BAD_DATA;
  }
  content.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t got = ::read(fd.get(), content.data() + done, content.size() - done);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return statusFromErrno(errno);
    }
    if (got == 0) {
      break;  // shrank while being read: keep what is there
    }
    done += static_cast<std::size_t>(got);
  }
  content.resize(done);
  return ERROR_SUCCESS;
}

Status writeTemporaryFile(const fs::path& folder, std::string_view content, fs::path& temporary) {
  std::string pattern = (folder / ".tmp-XXXXXX").string();
  Descriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) {
    return statusFromErrno(errno);
  }
  temporary = pattern;
  Status status = ERROR_SUCCESS;
  if (const std::error_code error = oslayer::files::writeAll(fd.get(), content)) {
    status = statusFromErrno(error.value());
  }
  // Synced before the caller publishes the name, so a crash afterwards does not leave an entry
  // with missing content.
  if (status == ERROR_SUCCESS && ::fsync(fd.get()) != 0) {
    status = statusFromErrno(errno);
  }
  // The descriptor is closed whatever came before, but an earlier error is the one reported.
  if (fd.close() != 0 && status == ERROR_SUCCESS) {
    status = statusFromErrno(errno);
  }
  if (status != ERROR_SUCCESS) {
    ::unlink(temporary.c_str());
    temporary.clear();
  }
  return status;
}

Status replaceFile(const fs::path& file, std::string_view content, files::Links links) {
  return statusFromErrno(files::toErrno(files::writeWholeFile(file, content, links)));
}

Status listFiles(const fs::path& folder, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return statusFromErrno(errno);
  }
  // readdir returns null both at the end and on failure; errno tells them apart, so it must be
  // zero before each call.
  errno = 0;
  while (const dirent* item = ::readdir(dir)) {
    if (item->d_name[0] == '.') {
      continue;
    }
    struct stat info {};
    // Links are followed; a dangling one fails here and is skipped, and the errno it leaves is
    // cleared below.
    if (::fstatat(::dirfd(dir), item->d_name, &info, 0) == 0 && S_ISREG(info.st_mode)) {
      names.emplace_back(item->d_name);
    }
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    names.clear();
    return statusFromErrno(error);
  }
  std::sort(names.begin(), names.end());
  return ERROR_SUCCESS;
}

}  // namespace oslayer::certstore::detail
