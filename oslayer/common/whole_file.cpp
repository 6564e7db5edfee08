/*
 * Replaces the content of a file in one step, or writes into a device or FIFO in place.
 * writeWholeFile first has inspectWriteTarget walk the links to a final path and classify it, then
 * hands that path to writeReplacing or writeDirect, both of which send the bytes through writeAll.
 * writeReplacing fills a temporary file in the same folder and ends in replaceWithFile, which
 * classifies the path again before renaming. Errors travel as std::error_code: errno values in the
 * generic category, refusals in a category of their own that toErrno maps back.
 */
#include "oslayer/common/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace oslayer::files {
namespace {

namespace fs = std::filesystem;

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

class WholeFileCategory : public std::error_category {
public:
  const char* name() const noexcept override { return "whole file"; }
  std::string message(int value) const override {
    switch (static_cast<Refusal>(value)) {
      case Refusal::Directory:
        return "is a directory";
      case Refusal::Socket:
        return "is a socket";
      case Refusal::BlockDevice:
        return "is a block device";
      case Refusal::SymbolicLink:
        return "is a symbolic link, refused because the file holds secrets that a link could "
               "send elsewhere";
      case Refusal::NotRegular:
        return "is not a regular file";
    }
    return "refused";
  }
};

// Reads errno at the moment of the call, so it must run before any other call that could change
// errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

fs::path folderOf(const fs::path& file) {
  // A bare name such as "x" has no parent path; "." keeps its temporary file and folder sync in
  // the current folder.
  return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

// Makes a rename durable; a failure leaves a complete file either way, so it is not an error.
void syncFolder(const fs::path& file) {
  const int fd = ::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes straight into a device or FIFO. Opened without following a link and checked again once
// open, so a node swapped in meanwhile for a regular file is never written.
std::error_code writeDirect(const fs::path& path, std::string_view content) {
  // Without O_CREAT a node that has vanished since the inspection gives ENOENT instead of a new
  // file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return lastError();
  }
  struct stat status {};
  std::error_code error;
  if (::fstat(fd, &status) != 0) {
    error = lastError();
  } else if (!S_ISCHR(status.st_mode) && !S_ISFIFO(status.st_mode)) {
    error = Refusal::NotRegular;
  } else {
    error = writeAll(fd, content);
  }
  // An earlier error wins over one from close. EINTR is ignored because Linux has released the
  // descriptor by then.
  if (::close(fd) != 0 && !error && errno != EINTR) {
    error = lastError();
  }
  return error;
}

std::error_code writeReplacing(const fs::path& path, std::string_view content, unsigned mode) {
  // Hidden, so that folder listings (the certificate store's) never take it for an entry.
  std::string temporary = (folderOf(path) / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp overwrites the XXXXXX in place, so `temporary` then names the real file for the
  // rename and the unlink below.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    return lastError();
  }
  std::error_code error;
  if (mode != 0600 && ::fchmod(fd, mode) != 0) {
    error = lastError();
  }
  if (!error) {
    error = writeAll(fd, content);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (!error && ::fsync(fd) != 0) {
    error = lastError();
  }
  if (::close(fd) != 0 && !error) {
    error = lastError();
  }
  if (!error) {
    error = replaceWithFile(temporary, path);
  }
  // replaceWithFile leaves the temporary file behind when it fails, so it is removed here; `error`
  // already holds its value, whatever unlink does to errno.
  if (error) {
    ::unlink(temporary.c_str());
  }
  return error;
}

}  // namespace

std::error_code writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return lastError();
    }
    // After a short write only the rest is sent: 4 of 10 bytes written leaves 6 for the next
    // round.
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}


const std::error_category& wholeFileCategory() {
  // Error codes compare categories by address, so everyone must share this single instance.
  static const WholeFileCategory category;
  return category;
}

std::error_code make_error_code(Refusal refusal) {
  return {static_cast<int>(refusal), wholeFileCategory()};
}

int toErrno(const std::error_code& error) {
  if (error.category() != wholeFileCategory()) {
    return error.value();
  }
  switch (static_cast<Refusal>(error.value())) {
    case Refusal::Directory:
      return EISDIR;
    case Refusal::SymbolicLink:
      return ELOOP;
    default:
      return EINVAL;
  }
}

WriteTarget inspectWriteTarget(const fs::path& target, Links links) {
  WriteTarget result;
  result.path = target;
  for (int hops = 0;; ++hops) {
    struct stat status {};
    // lstat reports the link itself; stat would follow it, and Links::Refuse could never take
    // effect.
    if (::lstat(result.path.c_str(), &status) != 0) {
      if (errno == ENOENT) {
        // Also reached through a dangling link, in which case the file is created where the link
        // points.
        result.kind = WriteTarget::Replace;
      } else {
        result.error = lastError();
      }
      return result;
    }
    if (S_ISREG(status.st_mode)) {
      result.kind = WriteTarget::Replace;
    } else if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)) {
      result.kind = WriteTarget::Direct;
    } else if (S_ISDIR(status.st_mode)) {
      result.error = Refusal::Directory;
    } else if (S_ISSOCK(status.st_mode)) {
      result.error = Refusal::Socket;
    } else if (S_ISBLK(status.st_mode)) {
      result.error = Refusal::BlockDevice;
    } else if (!S_ISLNK(status.st_mode)) {
      result.error = Refusal::NotRegular;
    } else if (links == Links::Refuse) {
      // With hops counted from 0, 40 links are followed and a 41st gives ELOOP, which also ends
      // link cycles.
      result.error = Refusal::SymbolicLink;
    } else if (hops == kMaxLinks) {
      result.error = std::error_code(ELOOP, std::generic_category());
    } else {
      std::error_code error;
      const fs::path next = fs::read_symlink(result.path, error);
      if (error) {
        result.error = error;
        return result;
      }
      // A relative link counts from the folder holding it: /a/link pointing to "b" leads to /a/b.
      result.path = next.is_absolute() ? next : folderOf(result.path) / next;
      continue;
    }
    return result;
  }
}

std::error_code writeWholeFile(const fs::path& target, std::string_view content, Links links,
                               unsigned mode) {
  const WriteTarget resolved = inspectWriteTarget(target, links);
  switch (resolved.kind) {
    case WriteTarget::Replace:
      // Passing the resolved path keeps a followed link intact and puts the temporary file beside
      // the real one, on the file system where rename works.
      return writeReplacing(resolved.path, content, mode);
    case WriteTarget::Direct:
      return writeDirect(resolved.path, content);
    case WriteTarget::Refused:
      break;
  }
  return resolved.error;
}

std::error_code replaceWithFile(const fs::path& temporary, const fs::path& target) {
  const WriteTarget resolved = inspectWriteTarget(target, Links::Refuse);
  if (resolved.kind == WriteTarget::Direct) {
    return Refusal::NotRegular;
  }
  if (resolved.kind == WriteTarget::Refused) {
    return resolved.error;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return lastError();
  }
  syncFolder(target);
  return {};
}

}  // namespace oslayer::files
