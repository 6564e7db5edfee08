// tests/support/temp_state_root.h
//
// A fresh state directory for one test: created under the system temporary folder, exported as
// VEXLO_ROOT for the test's life, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vexlo_test {

class TempStateRoot {
public:
  TempStateRoot();
  ~TempStateRoot();
  TempStateRoot(const TempStateRoot&) = delete;
  TempStateRoot& operator=(const TempStateRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;  // VEXLO_ROOT before this object
};

// A temporary folder removed with its contents when the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// A folder path of `length` bytes below `base` (at least a name longer), ending in `end`: names of
// 200 bytes at most, the folders above the last one made.
std::string deepFolder(const std::filesystem::path& base, std::size_t length,
                       const std::string& end);

}  // namespace vexlo_test
