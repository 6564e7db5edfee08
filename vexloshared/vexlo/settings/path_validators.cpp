/*
 * Checks texts that name places or filters; each validate() works on the inherited value_ and
 * either returns or throws ValidationException at the first rule broken. PathValidator settles the
 * form of a path first and only then asks the file system through queryPath, which turns a failed
 * query into the same exception. RegistryPathValidator splits off the root name before it looks
 * for the key. The root path and filter validators judge the text alone. Only PathValidator
 * changes value_, so its callers should read the value back after validating.
 */
#include "vexlo/settings/path_validators.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/regex.hpp>

#include "vexlo/vocabulary/filter_patterns.h"

namespace Vexlo {
namespace {

namespace fs = std::filesystem;

// Query errors that mean "there is nothing at this path" rather than "cannot tell".
bool isNotFound(const std::error_code& error) {
  // A path such as "/a/file/x", where "/a/file" is a regular file, gives not_a_directory; it
  // counts as missing, so the caller's parent check decides.
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// directory is set only together with exists.
struct PathFacts {
  bool exists = false;
  bool directory = false;
};

// Throws the validator's message for query errors other than "not found".
PathFacts queryPath(const fs::path& path, const std::string& shown_value) {
  std::error_code error;
  // status() follows symbolic links: a link to a directory counts as a directory, and a dangling
  // link as missing.
  const fs::file_status status = fs::status(path, error);
  if (error && !isNotFound(error)) {
    throw ValidationException("Failed validating path: " + shown_value + " :" + error.message());
  }
  PathFacts facts;
  facts.exists = !error && fs::exists(status);
  facts.directory = facts.exists && fs::is_directory(status);
  return facts;
}

}  // namespace

PathValidator::PathValidator(const std::string& value, std::int32_t kind, bool path_required,
                             bool check_existence)
    : Validatable(value),
      kind_(kind),
      path_required_(path_required),
      check_existence_(check_existence) {}

// path_required_ keeps its default of false, so an empty value passes.
PathValidator::PathValidator(const std::string& value)
    : Validatable(value), kind_(kFileOrDirectory), wildcards_(true) {}

void PathValidator::validate() {
  if (value_.empty()) {
    if (!path_required_) {
      return;
    }
    throw ValidationException("No path is specified : ");
  }

  if (wildcards_) {
    const std::string directory_part = fs::path(value_).parent_path().native();
    if (directory_part.find('*') != std::string::npos) {
      value_.erase(value_.find('*') + 1);
    }
  }

  // A trailing "/" leaves an empty name, so "/opt/" is refused as a file even when nothing is
  // looked up on disk.
  if (kind_ == kFile) {
    const std::size_t separator = value_.rfind('/');
    const std::string name = separator == std::string::npos ? value_ : value_.substr(separator + 1);
    if (name.empty() || name == "." || name == "..") {
      throw ValidationException("Path does not include a file name:" + value_);
    }
  }

  // front() needs a non-empty value: the empty one has left above, and the wildcard cut keeps at
  // least the star.
  if (value_.front() != '/') {
    throw ValidationException(value_ + " is not absolute, only absolute paths are supported");
  }

  if (!check_existence_) {
    return;
  }

  const PathFacts facts = queryPath(value_, value_);
  std::int32_t kind = kind_;
  if (kind == kFileOrDirectory) {
    // Whatever exists takes its own kind, so the two mismatch checks at the end cannot fail for
    // it. Something missing counts as a directory, which is refused below unless wildcards are
    // allowed.
    kind = facts.exists && !facts.directory ? kFile : kDirectory;
  }

  if (!facts.exists) {
    if (kind == kDirectory && !wildcards_) {
      throw ValidationException("Directory path does not exist:" + value_);
    }
    // A missing file, or a missing wildcard path, passes when its parent is a directory. With a
    // trailing "/" the parent of "/data/new/" is "/data/new" itself, so that missing path fails
    // even if "/data" exists.
    const fs::path parent = fs::path(value_).parent_path();
    if (!parent.empty() && !queryPath(parent, value_).directory) {
      throw ValidationException("Invalid path, parent directory for file does not exist:" + value_);
    }
    return;
  }
  if (kind == kFile && facts.directory) {
    throw ValidationException("Invalid path, path is a directory:" + value_);
  }
  if (kind == kDirectory && !facts.directory) {
    throw ValidationException("Invalid path, path is a file:" + value_);
  }
}

void RootPathValidatorWindows::validate() {
  const auto is_ascii_letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  // The size test comes first because the three index reads depend on it.
  if (value_.size() < 3 || !is_ascii_letter(value_[0]) || value_[1] != ':' || value_[2] != '\\') {
    throw ValidationException("Invalid windows path syntax");
  }
  // The search starts at index 3 to pass over the drive's own colon.
  if (value_.find_first_of("*:<>?|\"", 3) != std::string::npos) {
    throw ValidationException("Invalid windows path characters");
  }

  // The added backslash lets the last part match like an inner one: "C:\con" becomes "C:\CON\" and
  // contains "\CON\". "C:\nul.txt" is caught by "\NUL.", while "C:\console" matches neither form.
  std::string upper = value_ + "\\";
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  // CON, PRN, AUX, NUL, COM0-COM9 and LPT0-LPT9.
  static const std::vector<std::string> reserved = [] {
    std::vector<std::string> names = {"CON", "PRN", "AUX", "NUL"};
    for (char digit = '0'; digit <= '9'; ++digit) {
      names.push_back(std::string("COM") + digit);
      names.push_back(std::string("LPT") + digit);
    }
    return names;
  }();
  for (const auto& name : reserved) {
    if (upper.find("\\" + name + "\\") != std::string::npos ||
        upper.find("\\" + name + ".") != std::string::npos) {
      throw ValidationException("Invalid windows path - reserved name");
    }
  }

  if (value_.size() > 32767) {
    throw ValidationException("Invalid windows path length - too long");
  }
}

void RootPathValidatorUnix::validate() {
  if (value_.size() <= 1 || value_.front() != '/' || value_.find('/', 1) == std::string::npos) {
    throw ValidationException("Invalid unix path syntax");
  }
  // The bytes are read as unsigned char because a signed char would be negative from 128 up and
  // never meet the test.
  for (unsigned char c : value_) {
    if (c >= 128) {
      throw ValidationException("Invalid unix path characters");
    }
  }
  if (value_.size() > 4096) {
    throw ValidationException("Invalid unix path length - too long");
  }
}

// The outputs are cleared before `path` is read, so none of them may be the same string as `path`.
// "HKEY_USERS\A\B" gives "HKEY_USERS", "A" and "B"; "HKEY_USERS\A" leaves key_path empty.
void RegistryPathValidator::splitRootKey(const std::string& path, std::string& root,
                                         std::string& key_path, std::string& last_name) {
  root.clear();
  key_path.clear();
  last_name.clear();
  const std::size_t first = path.find('\\');
  if (first == std::string::npos) {
    if (isRootKeyName(path)) {
      root = path;
    } else {
      last_name = path;
    }
    return;
  }
  std::string rest = path;
  const std::string head = path.substr(0, first);
  if (isRootKeyName(head)) {
    root = head;
    rest = path.substr(first + 1);
  }
  const std::size_t last = rest.rfind('\\');
  if (last == std::string::npos) {
    last_name = rest;
  } else {
    key_path = rest.substr(0, last);
    last_name = rest.substr(last + 1);
  }
}

bool RegistryPathValidator::isRootKeyName(const std::string& text) {
  return text == "HKEY_CLASSES_ROOT" || text == "HKEY_CURRENT_USER" ||
         text == "HKEY_LOCAL_MACHINE" || text == "HKEY_USERS" || text == "HKEY_CURRENT_CONFIG";
}

WinRegistry::KeyHandle RegistryPathValidator::rootKeyHandle(const std::string& root_name) {
  if (!isRootKeyName(root_name)) {
    throw ValidationException("RegistryPathValidator: Invalid root key: " + root_name);
  }
  return WinRegistry::rootKeyFromName(root_name);
}

void RegistryPathValidator::validate() {
  if (value_.empty()) {
    return;
  }
  if (value_.size() > kMaxLength) {
    throw ValidationException("Registry Path is too long (more than 255 characters): " + value_);
  }
  std::string root;
  std::string key_path;
  std::string last_name;
  splitRootKey(value_, root, key_path, last_name);
  // A path without a known root name leaves root empty, which fails this test too.
  if (!isRootKeyName(root)) {
    throw ValidationException("Registry Path contains invalid root key: " + value_);
  }
  if (key_must_exist_) {
    // Joining with an empty key_path would put a backslash in front: "HKEY_USERS\A" must be looked
    // up as "A".
    const std::string full_path = key_path.empty() ? last_name : key_path + "\\" + last_name;
    if (!WinRegistry(rootKeyHandle(root), full_path).hasSubKey("")) {
      throw ValidationException("Registry Path " + value_ + " does not exists.");
    }
  }
}

// The same string serves the search and the error message, so the two cannot disagree.
DirFilterValidator::DirFilterValidator() : forbidden_(dirFilterForbiddenChars) {}

void DirFilterValidator::validate() {
  if (!value_.empty() && value_.find_first_of(forbidden_) != std::string::npos) {
    throw ValidationException("Input cannot contain any of '" + forbidden_ + "'");
  }
}

void FileFilterValidator::validate() {
  bool acceptable = false;
  try {
    // regex_match has to cover the whole text, not just a part of it. Boost throws a
    // std::runtime_error when a match grows too complex, and the handler turns it into the
    // exception that callers of a validator expect.
    acceptable = boost::regex_match(value_, fileFilterCharsPattern()) &&
                 boost::regex_match(value_, fileFilterPercentPattern()) &&
                 value_.find("**") == std::string::npos;
  } catch (const std::runtime_error&) {
    throw ValidationException("Unknown exception occurred validating file filter");
  }
  if (!acceptable) {
    throw ValidationException(
        "The file format you entered is not acceptable. None of <>:\"\\/|= characters are "
        "allowed. Also there should not be two or more consecutive * characters. There can be "
        "only a maximum of one % character in format string.");
  }
}

}  // namespace Vexlo
