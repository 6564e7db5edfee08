// logaudit/watch_files.h
//
// The files one log watch reads, with where it stopped in each. `WatchFiles` groups the matched
// files by directory and picks which of each group are read (by the directive's watch type); it is
// kept by the driver apart from the watch, so that a new watch of the same directive continues
// where the old one stopped. `WatchPath` is one file: its facts, its guessed encoding, the byte
// offset of the next unread byte and the unfinished tail of the last read. `WatchErrors` lists the
// paths a pass could not examine, for the pages.
//
// A file that loses its name (renamed away, as a log rotator does, or deleted) is followed by its
// device and inode beside the new file under the name, for as long as its writer may still append
// to it: until it has been read to its end, has not grown for a grace period and every event of
// it was delivered. Its lines are read before the new file's.
//
// Thread: `WatchFiles` and `WatchErrors` guard their contents with their own mutex; the monitor
// thread changes the list, the polling thread reads the files under the same mutex (forEach holds
// it for the whole poll), page threads read the texts. A `WatchPath` is touched only under the
// mutex of the `WatchFiles` that holds it, except by the polling thread between polls (saving
// positions) and before the watch is polled (restoring them); its name may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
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

struct stat;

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
  using Clock = std::chrono::steady_clock;

  // Position 0, nothing carried, the encoding guessed once from the file's first bytes.
  explicit WatchPath(const Vexlo::FileSystemEntry& entry);
  // The file `found` (found by its identity), which had the name `name` when it was read: to be
  // followed under that name.
  WatchPath(const std::filesystem::path& name, const Vexlo::FileSystemEntry& found);
  ~WatchPath();
  WatchPath(const WatchPath&) = delete;
  WatchPath& operator=(const WatchPath&) = delete;

  // Runs `reader` when the file may hold unread bytes (the last read left work, the size or time
  // changed, or the position lies below the size); its result becomes the more flag.
  bool process(const Reader& reader);

  // The name it is read under; a followed file keeps the name it lost. A copy, since the monitor
  // thread renames a file that moved to a name the watch reads.
  std::filesystem::path path() const;
  int encoding() const { return encoding_; }

  std::uint64_t position = 0;  // byte offset of the next unread byte
  std::string carried;         // unfinished tail of the last read, in the matcher's encoding
  bool more = false;
  // The identity of the file `position` counts in: the one at the path when the record was made,
  // then the one last opened (0 when none was yet).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // A match of its text waits for the driver (kept by the watch): nothing after it is read.
  bool waiting = false;
  // The last read found nothing it could take (its end, or zeros a writer reserved).
  bool exhausted = false;
  // The passes saw its name gone; it stands for the file that may come under the name while a
  // file that had the name is followed (a writer reopens the name seconds after a rename).
  bool unlisted = false;
  // A line of it was longer than the event size limit and split (logged once per file).
  bool long_line_logged = false;

  // The file to read: the one held open, else the one at the path opened afresh. -1 with `error`
  // set when there is none to read now: the open's errno, or ESTALE when the path names another
  // file than the one the position counts in (renamed since the poll looked; the next poll
  // follows it).
  int openFile(int& error);
  // Ends a read: the file stays open while it has unread bytes, or while it is followed, so that
  // a rename or a deletion before the next read loses none of them.
  void releaseFile();

  // It lost its name: from now on it is read through a descriptor of its own file, the one held
  // or the one of its identity found in its folder. False when neither is there (deleted, or
  // moved out of the folder, after it was read): nothing more of it can be read.
  bool follow();
  // Its file took a name the watch reads: it is read there like any listed file.
  void rename(const std::filesystem::path& name);
  // Nothing of its file can be read any more: the file under its name is read from its start.
  void restart();
  // The size of its file at a read; a change is growth, which keeps a followed file followed.
  void noteSize(std::uint64_t size);
  // A followed file is done with: read to its end, grown not for `grace`, and every event handed
  // over from it is delivered. Closes the file when it is.
  bool finished(Clock::duration grace);
  // The first `length` bytes of the file the position counts in; empty when there are fewer or
  // that file cannot be read.
  std::string head(std::size_t length) const;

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

  Vexlo::FileSystemEntry entry_;  // its path is the name
  mutable std::mutex name_mutex_;
  std::filesystem::path name_;  // guarded by name_mutex_ (written only under the list's mutex too)
  int encoding_ = 0;
  int descriptor_ = -1;
  bool followed_ = false;
  std::uint64_t seen_size_ = 0;
  Clock::time_point last_growth_;
};

class WatchFiles {
 public:
  using Group = std::map<std::filesystem::path, std::shared_ptr<WatchPath>>;

  // How long a file that lost its name is followed after it last grew. Longer than a writer's
  // slow reload takes to reopen the name; a writer that keeps appending keeps it followed.
  static constexpr std::chrono::seconds kRenamedGrace{10};

  void setDirective(std::shared_ptr<const WatchDirective> directive);
  // A new file starts at position 0, unless it is a known file under a new name (a rename to a
  // name the watch reads), which goes on where it was. With date-based names a new file replaces
  // its group.
  void add(const Vexlo::FileSystemEntry& entry);
  // The file lost its name: it is followed by its identity from the next poll on, and the name
  // stays known for a file that comes under it while that one is followed.
  void remove(const Vexlo::FileSystemEntry& entry);
  // A listed file whose name now holds another file (renamed away, and a new file under the
  // name) is let go, to be followed from the next poll on, and the new file is read from its
  // start. Passes call this, so that a rotation is seen while nothing is read (the module paused
  // while no destination takes events).
  void noticeReplaced();
  // Makes the list equal to `entries`; files not known yet start at their current end, known
  // files keep their position.
  void synchronize(const std::vector<Vexlo::FileSystemEntry>& entries);
  // Follows `file`, renamed while the agent was stopped, from its position (when it can be
  // opened by its identity), before the file now under its name.
  void addRenamed(const std::shared_ptr<WatchPath>& file);
  // Runs `reader` (through WatchPath::process) on the files the watch type picks in each group,
  // under the mutex, after the files that lost their name; a file under such a file's name waits
  // while that one has more to read. True when any read asked for more.
  bool forEach(const WatchPath::Reader& reader);
  // The picked files of every group, each followed by ",".
  std::string describe();
  // The paths describe joins (a name kept only for a file to come is none).
  std::vector<std::string> pickedPaths();
  // Every file with a position: listed, picked or not, in group order, then the followed ones
  // (for saving positions).
  std::vector<std::shared_ptr<WatchPath>> allFiles();
  // The folders of every known file, followed ones included.
  std::vector<std::filesystem::path> folders();
  void setRenamedGraceForTest(std::chrono::steady_clock::duration grace);
  // Counts the changes of which files the list holds, or of the files their records count in
  // (a rename followed, a new file opened under a name): a record of positions saved before
  // such a change would not find the file after it.
  std::uint64_t changes() const { return changes_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::shared_ptr<WatchPath>> pickedLocked() const;
  void addLocked(const Vexlo::FileSystemEntry& entry, bool from_end);
  // Takes the known file of that identity out of the list (listed under another name than
  // `name`, followed or let go); null when there is none. A listed file leaves a fresh record
  // for the name it had.
  std::shared_ptr<WatchPath> claimLocked(std::uint64_t device, std::uint64_t inode,
                                         const std::filesystem::path& name);
  // A picked file whose name now holds another file, or none, is followed.
  void checkNameLocked(const std::shared_ptr<WatchPath>& file);
  // The record of the file now under `name` (of that identity, when known): a known file renamed
  // to it, else a new one, read from its start.
  std::shared_ptr<WatchPath> successorLocked(const std::filesystem::path& name,
                                             const struct stat* named);
  void letGoLocked(const std::shared_ptr<WatchPath>& file);
  // A file that had `name` is followed or about to be.
  bool followsNameLocked(const std::filesystem::path& name) const;
  // Drops the names the passes saw gone once no file is followed under them and none came.
  void dropUnlistedLocked();

  std::mutex mutex_;
  std::map<std::filesystem::path, Group> groups_;  // guarded by mutex_
  // Files that lost their name, followed until they are done with, oldest first.
  std::vector<std::shared_ptr<WatchPath>> followed_;  // guarded by mutex_
  // Files a pass let go, to be followed from the next poll on.
  std::vector<std::shared_ptr<WatchPath>> let_go_;   // guarded by mutex_
  std::shared_ptr<const WatchDirective> directive_;  // guarded by mutex_
  std::chrono::steady_clock::duration grace_ = kRenamedGrace;  // guarded by mutex_
  std::atomic<std::uint64_t> changes_{0};  // written under mutex_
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
