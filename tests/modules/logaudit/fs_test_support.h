// tests/modules/logaudit/fs_test_support.h
//
// Helpers of the file-system monitor tests: files with chosen contents and times, and a listener
// that writes down what it is told.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logaudit/file_system_entry.h"

namespace logaudit_test {

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The UTF-16LE bytes of `text`, as a journal file holds them.
inline std::string utf16le(const std::u16string& text) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// The UTF-16BE bytes of `text`.
inline std::string utf16be(const std::u16string& text) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit >> 8));
    bytes.push_back(static_cast<char>(unit & 0xFF));
  }
  return bytes;
}

// Sets the last write time to whole seconds since 1970.
inline void setWriteTime(const std::filesystem::path& path, std::time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// "begin", "end", "skipped", "added <name>", "removed <name>", "modified <name>", "error <name>".
class RecordingListener : public Vexlo::FileSystemListener {
public:
  void onScanBegin(Vexlo::FileSystemObserver&) override { add("begin"); }
  void onScanEnd(Vexlo::FileSystemObserver&) override { add("end"); }
  void onScanSkipped(Vexlo::FileSystemObserver&) override { add("skipped"); }
  void onFileAdded(const Vexlo::FileSystemEntry& entry) override {
    add("added " + entry.path.filename().string());
  }
  void onFileRemoved(const Vexlo::FileSystemEntry& entry) override {
    add("removed " + entry.path.filename().string());
  }
  void onFileModified(const Vexlo::FileSystemEntry&, const Vexlo::FileSystemEntry& entry) override {
    add("modified " + entry.path.filename().string());
  }
  void onError(const std::filesystem::path& path, const std::error_code&) override {
    add("error " + path.filename().string());
  }

  // What was told since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  std::size_t count(const std::string& call) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
  }

private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Takes every descriptor below a lowered limit while it lives, as a process short of them.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      taken_.push_back(fd);
    }
    exhausted_ = errno == EMFILE;
  }
  ~DescriptorShortage() {
    for (const int fd : taken_) {
      ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  bool exhausted() const { return exhausted_; }

 private:
  struct rlimit saved_ {};
  std::vector<int> taken_;
  bool exhausted_ = false;
};

}  // namespace logaudit_test
