// logaudit/file_system_observer.h
//
// FileSystemObserver walks one root directory with one filter. A notifying pass compares what it
// sees with what the previous pass saw and tells its listeners what was added, modified or
// removed; a recorder pass hands every accepted entry to a PathRecorder instead.
//
// Thread: passes and listener changes may come from any thread; each holds the observer's mutex
// for its whole length, so passes of one observer never overlap. The active flag may be cleared
// from any thread to cancel a running pass.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "logaudit/file_system_entry.h"

namespace Vexlo {

class FileSystemFilter;

class FileSystemObserver {
public:
  // `past_changes` is the change rule of a known file: set, any difference of size or time is a
  // modification; clear, only a new size with a later last write time is.
  FileSystemObserver(std::filesystem::path root, std::shared_ptr<FileSystemFilter> filter,
                     bool past_changes);
  FileSystemObserver(const FileSystemObserver&) = delete;
  FileSystemObserver& operator=(const FileSystemObserver&) = delete;

  void addListener(const std::shared_ptr<FileSystemListener>& listener);
  void removeListener(const std::shared_ptr<FileSystemListener>& listener);

  // One pass. True when it ran to its end; false when the recorder refused an entry or the
  // observer was found inactive (then the known entries stay as they were).
  bool scan(bool notify, PathRecorder* recorder);
  // A pass that hands every entry to `recorder`; its notify flag decides whether listeners hear.
  bool scanInto(PathRecorder& recorder);
  // A notifying pass; an exception from the walk is logged, never raised.
  void rescan();

  // A cleared flag makes every pass stop at its first entry with onScanSkipped.
  void setActive(bool active) { active_ = active; }
  bool isActive() const { return active_; }
  // The last pass met a file-system error and saw only part of the tree. Its removals were not
  // reported: files it could not visit are not gone.
  bool lastPassIncomplete() const { return last_pass_incomplete_; }

  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<FileSystemFilter>& filter() const { return filter_; }

private:
  template <typename Call>
  void tellListeners(Call&& call);

  // Paths ordered by their bytes: a pass looks every file up twice, and comparing paths part by
  // part cost more than the pass's own file-system calls in a folder of thousands of files.
  struct ByBytes {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
      return a.native() < b.native();
    }
  };
  using Known = std::map<std::filesystem::path, FileSystemEntry, ByBytes>;

  const std::filesystem::path root_;
  std::atomic<bool> active_{true};
  std::atomic<bool> last_pass_incomplete_{false};
  const std::shared_ptr<FileSystemFilter> filter_;
  const bool past_changes_;
  std::mutex mutex_;
  Known known_;                                              // guarded by mutex_
  std::set<std::shared_ptr<FileSystemListener>> listeners_;  // guarded by mutex_
};

}  // namespace Vexlo
