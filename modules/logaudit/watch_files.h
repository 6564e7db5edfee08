// logaudit/watch_files.h
//
// The files one log watch reads, with where it stopped in each. `WatchFiles` groups the matched
// files by directory and picks which of each group are read (by the directive's watch type); it is
// kept by the driver apart from the watch, so that a new watch of the same directive continues
// where the old one stopped. `WatchPath` is one file: its facts, its guessed encoding, the byte
// offset of the next unread byte and the unfinished tail of the last read. `WatchErrors` lists the
// paths a pass could not examine, for the pages.
//
// Thread: `WatchFiles` and `WatchErrors` guard their contents with their own mutex; the monitor
// thread changes the list, the polling thread reads the files under the same mutex (forEach holds
// it for the whole poll), page threads read the texts. A `WatchPath` is touched only under the
// mutex of the `WatchFiles` that holds it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "logaudit/file_system_entry.h"

namespace Vexlo {
class Event;
}

namespace LogAudit {

class WatchDirective;

// The path of the regular file of `folder` with that identity (device and inode); empty when there
// is none: where a log rotator renamed the file a position counts in.
std::filesystem::path pathByIdentity(const std::filesystem::path& folder, std::uint64_t device,
                                     std::uint64_t inode);

class WatchPath : public std::enable_shared_from_this<WatchPath> {
 public:
  using Reader = std::function<bool(const std::shared_ptr<WatchPath>&)>;

  // Position 0, nothing carried, the encoding guessed once from the file's first bytes.
  explicit WatchPath(const Vexlo::FileSystemEntry& entry);
  ~WatchPath();
  WatchPath(const WatchPath&) = delete;
  WatchPath& operator=(const WatchPath&) = delete;

  // Runs `reader` when the file may hold unread bytes (the last read left work, the size or time
  // changed, or the position lies below the size); its result becomes the more flag.
  bool process(const Reader& reader);

  const std::filesystem::path& path() const { return entry_.path; }
  const Vexlo::FileSystemEntry& entry() const { return entry_; }
  int encoding() const { return encoding_; }

  std::uint64_t position = 0;  // byte offset of the next unread byte
  std::string carried;         // unfinished tail of the last read, in the matcher's encoding
  bool more = false;
  // The identity of the file `position` counts in: the one at the path when the record was made,
  // then the one last opened (0 when it could not be read).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  // The file to read now: the one at the path, opened afresh for each read. When the path names
  // another file than the one the position counts in (the file was renamed away and a new one
  // took its place, as a log rotator does), the old file is looked for in the same folder and,
  // when it still has unread bytes, it is kept open and read to its end first; then the new file
  // is read from its start. -1 when no file can be opened.
  int openFile();
  // Ends a read: the file stays open while it has unread bytes (or a renamed file is being
  // finished), so that a rename or a deletion before the next read loses none of them.
  void releaseFile();
  // True while the file of the last read is kept open.
  bool holdsFile() const { return descriptor_ >= 0; }
  // The watch let the path go (deleted or renamed away): the held file is read to its end and the
  // path is never opened again.
  void markRemoved() { removed_ = true; }
  bool removed() const { return removed_; }
  // True while a renamed file with unread bytes is being finished.
  bool draining() const { return draining_; }
  // Ends the reading of a renamed file: the file now at the path is read next, from its start.
  void finishRenamed();

  // Events handed over but not yet known delivered, grouped by the read that gave them: a group
  // holds the position and carried tail from before that read's text. The polling thread's only.
  struct Unsent {
    std::uint64_t position;
    std::string carried;
    std::vector<std::weak_ptr<const Vexlo::Event>> events;
    std::size_t delivered = 0;  // leading events known delivered (their pointers let go)
  };
  std::deque<Unsent> unsent;
  // Records an event handed over from the text at the current position and tail. Drops what was
  // delivered whenever a new read's group begins, so that the list (and the events it still
  // points to) stays as short as what delivery holds.
  void addUnsent(const std::shared_ptr<const Vexlo::Event>& event);
  // The position and tail up to which every event was delivered (drops what was delivered).
  std::pair<std::uint64_t, std::string> deliveredPosition();

 private:
  void closeFile();
  // Drops the delivered events from the front of `unsent`.
  void dropDelivered();

  Vexlo::FileSystemEntry entry_;
  int encoding_ = 0;
  int descriptor_ = -1;
  bool draining_ = false;
  bool removed_ = false;
};

class WatchFiles {
 public:
  using Group = std::map<std::filesystem::path, std::shared_ptr<WatchPath>>;

  void setDirective(std::shared_ptr<const WatchDirective> directive);
  // A new file starts at position 0. With date-based names a new file replaces its group.
  void add(const Vexlo::FileSystemEntry& entry);
  void remove(const Vexlo::FileSystemEntry& entry);
  // Makes the list equal to `entries`; files not known yet start at their current end, known
  // files keep their position.
  void synchronize(const std::vector<Vexlo::FileSystemEntry>& entries);
  // Runs `reader` (through WatchPath::process) on the files the watch type picks in each group,
  // under the mutex, after the rest of the files it let go; a new file under such a file's name
  // waits until that rest is read. True when any read asked for more.
  bool forEach(const WatchPath::Reader& reader);
  // The picked files of every group, each followed by ",".
  std::string describe();
  // The paths describe joins.
  std::vector<std::string> pickedPaths();
  // Every known file, picked or not, in group order (for saving positions).
  std::vector<std::shared_ptr<WatchPath>> allFiles();
  // The folders of every known file, and of the files let go that are still being read.
  std::vector<std::filesystem::path> folders();

 private:
  std::vector<std::shared_ptr<WatchPath>> pickedLocked() const;
  void addLocked(const Vexlo::FileSystemEntry& entry, bool from_end);

  std::mutex mutex_;
  std::map<std::filesystem::path, Group> groups_;    // guarded by mutex_
  // Files the watch let go that still have unread bytes; dropped once read.
  std::vector<std::shared_ptr<WatchPath>> leaving_;  // guarded by mutex_
  std::shared_ptr<const WatchDirective> directive_;  // guarded by mutex_
};

class WatchErrors {
 public:
  void clear();
  void add(const std::filesystem::path& path, const std::error_code& error);
  // path ": " message "," for each error.
  std::string text();
  // path ": " message for each error.
  std::vector<std::string> lines();

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, std::error_code>> errors_;  // guarded by mutex_
};

}  // namespace LogAudit
