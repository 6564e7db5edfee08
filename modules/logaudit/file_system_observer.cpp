/*
 * Finds changes in a directory tree by comparing the current walk with the entries kept from
 * earlier. scan collects accepted entries in seen, reports additions and modifications as it meets
 * them, reports removals after the walk, and then makes seen the new known_. With a recorder,
 * entries go to it instead. Leaving early, through a refusing recorder or a cleared active flag,
 * skips that last step and onScanEnd.
 */
#include "logaudit/file_system_observer.h"

#include <exception>
#include <system_error>
#include <utility>

#include "logaudit/file_system_filter.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {

namespace {

bool isModified(const FileSystemEntry& old_entry, const FileSystemEntry& new_entry,
                bool past_changes) {
  if (past_changes) {
    return !(old_entry == new_entry);
  }
  // Growing from 100 to 120 bytes counts when the time moves from 50 to 51, but not while it stays
  // at 50; a new time with the same size does not count either.
  return old_entry.path == new_entry.path && old_entry.size != new_entry.size &&
         new_entry.lastWriteTime > old_entry.lastWriteTime;
}

}  // namespace

FileSystemObserver::FileSystemObserver(std::filesystem::path root,
                                       std::shared_ptr<FileSystemFilter> filter,
                                       bool past_changes)
    : root_(std::move(root)), filter_(std::move(filter)), past_changes_(past_changes) {}

void FileSystemObserver::addListener(const std::shared_ptr<FileSystemListener>& listener) {
  std::lock_guard lock(mutex_);
  listeners_.insert(listener);
}

void FileSystemObserver::removeListener(const std::shared_ptr<FileSystemListener>& listener) {
  std::lock_guard lock(mutex_);
  listeners_.erase(listener);
}

// The caller must already hold mutex_; locking it again here would deadlock, as it is not
// recursive.
template <typename Call>
void FileSystemObserver::tellListeners(Call&& call) {
  for (const auto& listener : listeners_) {
    call(*listener);
  }
}

bool FileSystemObserver::scan(bool notify, PathRecorder* recorder) {
  namespace fs = std::filesystem;
  std::lock_guard lock(mutex_);
  Known seen;
  tellListeners([this](FileSystemListener& l) { l.onScanBegin(*this); });

  std::error_code root_error;
  const auto root_status = fs::status(root_, root_error);
  if (fs::is_directory(root_status)) {
    if (recorder != nullptr && !recorder->record(FileSystemEntry(root_))) {
      return false;
    }
  } else if (root_error) {
    tellListeners([&](FileSystemListener& l) { l.onError(root_, root_error); });
  }

  std::error_code walk_error;
  // With the default options a symbolic link to a directory is visited as an entry but not
  // entered.
  fs::recursive_directory_iterator entries(root_, walk_error);
  if (walk_error == std::errc::no_such_file_or_directory ||
      walk_error == std::errc::not_a_directory) {
    // A root that is gone is an empty walk; onError above already told why.
    entries = fs::recursive_directory_iterator();
    walk_error.clear();
  }
  // Any other error (out of descriptors, no permission for now) leaves the walk incomplete: its
  // files are not known to be gone.
  const fs::recursive_directory_iterator end;
  for (; !walk_error && entries != end; entries.increment(walk_error)) {
    if (!active_) {
      tellListeners([this](FileSystemListener& l) { l.onScanSkipped(*this); });
      return false;
    }
    const fs::path path = entries->path();
    const auto name = path.filename();
    if (name == "." || name == "..") {
      continue;
    }
    if (!filter_->accept(path)) {
      // The filter's false does not say why, so the status is read again. A vanished path, or one
      // whose type is reported as unknown, is merely skipped; other status errors end the walk and
      // make the pass incomplete.
      std::error_code status_error;
      const auto status = fs::status(path, status_error);
      if (status_error && status_error != std::errc::no_such_file_or_directory &&
          status.type() != fs::file_type::unknown) {
        walk_error = status_error;
        break;
      }
      // Without the wildcard flag a refused directory takes its whole subtree out of the walk.
      if (fs::is_directory(status) && !filter_->isWildcard()) {
        entries.disable_recursion_pending();
      }
      continue;
    }
    FileSystemEntry entry(path);
    if (recorder != nullptr) {
      if (!recorder->record(entry)) {
        return false;
      }
      continue;
    }
    // Accepted directories come through here too, so listeners hear of them through the same calls
    // as files.
    seen.try_emplace(path, entry);
    const auto known = known_.find(path);
    if (known != known_.end()) {
      if (notify && isModified(known->second, entry, past_changes_)) {
        tellListeners([&](FileSystemListener& l) { l.onFileModified(known->second, entry); });
      }
    } else if (notify) {
      tellListeners([&](FileSystemListener& l) { l.onFileAdded(entry); });
    }
  }

  last_pass_incomplete_ = static_cast<bool>(walk_error);
  if (walk_error) {
    VEXLO_LOG(log::general(), error) << "Failed to monitor the directory: " << walk_error.message();
  }
  // insert adds only paths that seen lacks. If a and b were known and the walk failed after
  // reaching a, seen ends with the new a and the old b.
  if (walk_error && recorder == nullptr) {
    // What the walk could not reach is not known to be gone: keep it rather than report it
    // removed now and added again (and read again from the start) on the next pass.
    seen.insert(known_.begin(), known_.end());
  } else {
    for (const auto& [path, entry] : known_) {
      if (notify && seen.find(path) == seen.end()) {
        tellListeners([&removed = entry](FileSystemListener& l) { l.onFileRemoved(removed); });
      }
    }
  }
  // Comes after the removal loop, which hands listeners references to entries inside known_.
  known_ = std::move(seen);
  tellListeners([this](FileSystemListener& l) { l.onScanEnd(*this); });
  return true;
}

bool FileSystemObserver::scanInto(PathRecorder& recorder) {
  return scan(recorder.notify(), &recorder);
}

void FileSystemObserver::rescan() {
  // The monitor calls this on its own thread, where an escaping exception would end the process.
  // If the walk throws, known_ has not been replaced, and the next pass compares with the same
  // entries.
  try {
    scan(true, nullptr);
  } catch (const std::exception& e) {
    VEXLO_LOG(log::general(), debug) << "Error: " << Vexlo::escapeControlCharacters(e.what());
  }
}

}  // namespace Vexlo
