/*
 * Makes uniquely named temporary folders and deletes them with the objects that own them.
 * TempStateRoot also points the state root variable at its folder and puts the previous value back
 * before the folder goes. The variable belongs to the whole process, so nested objects must end in
 * reverse order.
 */
#include "support/temp_state_root.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "oslayer/state/state_dir.h"

namespace vexlo_test {
namespace {

std::filesystem::path makeTempDir(const char* prefix) {
  // mkdtemp overwrites the six X in place, so `pattern` holds the real path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  return pattern;
}

}  // namespace

TempStateRoot::TempStateRoot() : path_(makeTempDir("vexlo-state-")) {
  if (const char* old = std::getenv(oslayer::state::kRootVariable)) {
    previous_ = old;
  }
  ::setenv(oslayer::state::kRootVariable, path_.c_str(), 1);
}

TempStateRoot::~TempStateRoot() {
  if (previous_) {
    ::setenv(oslayer::state::kRootVariable, previous_->c_str(), 1);
  } else {
    ::unsetenv(oslayer::state::kRootVariable);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TempDir::TempDir() : path_(makeTempDir("vexlo-tmp-")) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string deepFolder(const std::filesystem::path& base, std::size_t length,
                       const std::string& end) {
  std::string path = base.string();
  // Example: base of 20 bytes, length 500, end ".log": the path grows to 220, then 420; the last
  // name takes 75 + 4 bytes, and 420 + 1 + 79 = 500.
  while (path.size() + 200 + end.size() < length) {
    path += "/" + std::string(199, 'd');
  }
  std::filesystem::create_directories(path);
  return path + "/" + std::string(length - path.size() - 1 - end.size(), 'd') + end;
}

}  // namespace vexlo_test
