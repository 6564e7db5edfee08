/*
 * Derives the locations of the stores and folders from one root, and creates or restricts
 * directories and files on disk. The path functions only build names; making the folders is left
 * to ensureDirectory() and its callers. Failures come back as error codes holding errno values.
 */
#include "oslayer/state/state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace oslayer::state {
namespace fs = std::filesystem;

// The environment is read on each call and nothing is cached, so changing the variable moves the
// paths built afterwards.
fs::path root() {
  const char* value = std::getenv(kRootVariable);
  if (value != nullptr && *value != '\0') {
    return fs::path(value);
  }
  return fs::path(kDefaultRoot);
}

fs::path registryFile() { return root() / "registry.db"; }
fs::path eventLogFile() { return root() / "eventlog.db"; }
fs::path securityFile() { return root() / "security.db"; }
fs::path certStoreDir() { return root() / "certstore"; }
fs::path programDir() { return root() / "program"; }
fs::path appDataDir() { return root() / "appdata"; }
fs::path cacheDir() { return root() / "cache"; }
fs::path logDir() { return root() / "log"; }
fs::path logPositionsDir() { return root() / "logpositions"; }
fs::path systemRootDir() { return root() / "windows"; }
fs::path runtimeDir() { return root() / "run"; }
fs::path tempDir() { return root() / "tmp"; }
fs::path hostSettingsFile() { return root() / "host.conf"; }
fs::path directoryFile() { return root() / "directory.conf"; }

// Creates missing parents first by recursion, giving each new level the same mode. A directory
// that already exists keeps its mode.
std::error_code ensureDirectory(const fs::path& dir, unsigned mode) {
  if (dir.empty()) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  std::error_code error;
  if (fs::is_directory(dir, error)) {
    return {};
  }
  const fs::path parent = dir.parent_path();
  // The recursion ends at a relative path's first part, whose parent is empty, or at "/", which is
  // its own parent.
  if (!parent.empty() && parent != dir) {
    if (auto parent_error = ensureDirectory(parent, mode)) {
      return parent_error;
    }
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved because the directory check that follows may change errno.
    const int mkdir_errno = errno;
    // Another process may have made it meanwhile; anything else in its place is an error.
    if (mkdir_errno == EEXIST && fs::is_directory(dir, error)) {
      return {};
    }
    return {mkdir_errno == EEXIST ? ENOTDIR : mkdir_errno, std::generic_category()};
  }
  // mkdir applies the umask; the mode asked for is the mode wanted.
  if (::chmod(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

// Removes group and other access but adds none for the owner: 0640 becomes 0600, and 0444 becomes
// 0400. A missing file counts as success.
std::error_code narrowToOwner(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
  }
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), info.st_mode & 0700) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

std::error_code ensureRoot() { return ensureDirectory(root(), 0700); }

// Creating the root is not enough, since an existing one is accepted whatever its mode; this also
// tests that it can be listed, written and entered.
std::error_code ensureUsableRoot() {
  if (auto error = ensureRoot()) {
    return error;
  }
  // access() answers for this process's ids, and says EROFS to a writer on a read-only mount
  // even for root.
  if (::access(root().c_str(), R_OK | W_OK | X_OK) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace oslayer::state
