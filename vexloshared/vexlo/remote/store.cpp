/*
 * Maps relative names to paths below root_ and does the file work there, turning many system
 * errors into the exception texts callers report. Operations that take a name pass it through
 * resolve first, which refuses names that would lead out of the root. Status checks tell absence
 * apart from other failures, so that a missing file is an answer and an unreadable one an error.
 * createRootDirectory has to succeed before write can place files in a new root.
 */
#include "vexlo/remote/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace Vexlo {
namespace {

namespace fs = std::filesystem;

// not_a_directory counts as absence as well: it is what "a.txt/b" gives when a.txt is a file.
bool isAbsence(const std::error_code& code) {
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

// The entry's status, links followed; "not found" for absence, an exception for
// other failures.
fs::file_status statusOf(const fs::path& path, const char* operation) {
  std::error_code code;
  const fs::file_status status = fs::status(path, code);
  if (code && !isAbsence(code)) {
    throw fs::filesystem_error(operation, path, code);
  }
  return status;
}

}  // namespace

fs::path FileSystemStore::resolve(const fs::path& name) const {
  if (name.is_absolute() || name.has_root_path()) {
    throw std::runtime_error("File name outside the store: " + name.string());
  }
  // Whole components are compared, so "a..b" passes while "sub/../x" is refused, even though the
  // latter would stay inside the root.
  for (const fs::path& part : name) {
    if (part == "..") {
      throw std::runtime_error("File name outside the store: " + name.string());
    }
  }
  return root_ / name;
}

bool FileSystemStore::exists(const fs::path& name) const {
  const fs::file_status status = statusOf(resolve(name), "exists");
  return fs::exists(status) && !fs::is_directory(status);
}

std::string FileSystemStore::read(const fs::path& name) const {
  const fs::path path = resolve(name);
  std::error_code code;
  const fs::file_status status = fs::status(path, code);
  if (code && !isAbsence(code)) {
    throw std::runtime_error("Error: " + code.message());
  }
  if (!fs::exists(status)) {
    throw std::runtime_error("Path Does Not exist: " + name.string());
  }
  if (fs::is_directory(status)) {
    throw std::runtime_error("Error opening file store.");
  }
  try {
    std::ifstream in;
    in.exceptions(std::ios::failbit | std::ios::badbit);
    in.open(path, std::ios::in | std::ios::binary);
    // The buffer iterators stop at the end of the file without setting failbit, so a normal end,
    // or an empty file, does not throw.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    throw std::runtime_error("Error opening file store.");
  }
}

std::vector<fs::path> FileSystemStore::list() const {
  std::vector<fs::path> names;
  std::error_code code;
  fs::recursive_directory_iterator walk(root_, code);
  if (code) {
    return names;
  }
  // The prefix ends in exactly one added slash: with root "/a/up", the path "/a/up/sub/x" becomes
  // "sub/x". A root that already ends in "/" gets no second one.
  std::string prefix = root_.string();
  if (!prefix.empty() && prefix.back() != '/') {
    prefix += '/';
  }
  // increment takes the error code instead of throwing, which lets the names found so far be
  // returned.
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(code)) {
    if (code) {
      break;
    }
    const fs::path& path = walk->path();
    const fs::path last = path.filename();
    if (last == "." || last == "..") {
      continue;
    }
    // The status follows links: a link to a regular file is listed, one whose target is gone is
    // skipped.
    if (!fs::is_regular_file(statusOf(path, "list"))) {
      continue;
    }
    const std::string text = path.string();
    names.emplace_back(text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size())
                                                                   : text);
  }
  return names;
}

void FileSystemStore::remove(const fs::path& name) {
  const fs::path path = resolve(name);
  // fs::remove returns false only for absence; other failures throw on their own.
  if (!fs::remove(path)) {
    throw std::runtime_error("File does not exist: " + path.string());
  }
}

void FileSystemStore::write(const fs::path& name, const std::string& content) {
  const fs::path path = resolve(name);
  try {
    std::ofstream out;
    out.exceptions(std::ios::failbit | std::ios::badbit);
    out.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed inside the try block because the last buffered bytes are written here; the destructor
    // would hide a failure.
    out.close();
  } catch (const fs::filesystem_error&) {
    throw std::runtime_error("Error opening file");
  } catch (const std::ios::failure&) {
    throw std::runtime_error("Error writing file file");
  }
}

void FileSystemStore::createRootDirectory() {
  // Creating first and examining afterwards leaves no gap between a check for existence and the
  // creation.
  if (::mkdir(root_.c_str(), 0700) == 0) {
    return;
  }
  // errno is saved before another call can overwrite it.
  const int error = errno;
  if (error != EEXIST) {
    throw fs::filesystem_error("create_directory", root_,
                               std::error_code(error, std::generic_category()));
  }
  struct stat facts {};
  if (::stat(root_.c_str(), &facts) != 0) {
    throw fs::filesystem_error("create_directory", root_,
                               std::error_code(errno, std::generic_category()));
  }
  if (!S_ISDIR(facts.st_mode)) {
    throw fs::filesystem_error("create_directory", root_,
                               std::make_error_code(std::errc::file_exists));
  }
  if (facts.st_uid != ::geteuid()) {
    throw UnsafeDirectoryError("The upgrade directory belongs to another user: " + root_.string());
  }
  // 0755 passes; 0775 is refused for its group write bit.
  if ((facts.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw UnsafeDirectoryError("The upgrade directory may be written by another user: " +
                               root_.string());
  }
}

// An absent root gives false, so the caller can go on to create it.
bool FileSystemStore::rootIsFile() const {
  const fs::file_status status = statusOf(root_, "status");
  return fs::exists(status) && !fs::is_directory(status);
}

}  // namespace Vexlo
