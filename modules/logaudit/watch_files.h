// logaudit/watch_files.h
//
// The files one log watch reads, with where it stopped in each. `WatchFiles` groups the matched
// files by directory and picks which of each group are read (by the directive's watch type); it is
// kept by the driver apart from the watch, so that a new watch of the same directive continues
// where the old one stopped. `WatchPath` is one file: its facts, its guessed encoding, the byte
// offset of the next unread byte and the unfinished tail of the last read. `WatchErrors` lists the
// paths a pass could not examine, for the pages.
//
// A picked file stays open between reads, so that a file that loses its name (renamed away, to any
// folder of its device, as a log rotator does, or deleted) is followed through that descriptor
// beside the new file under the name, for as long as its writer may still append to it: until it
// has been read to its end, its writer has moved on (a new file under the name has grown, or the
// file was deleted), it has not grown for a grace period and every event of it was let go; at
// most an hour. Its lines are read before the new file's. Bytes given up unread are logged.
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
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logaudit/file_system_entry.h"

struct stat;

namespace Vexlo {
class Event;
}

namespace LogAudit {

class WatchDirective;

// The path of the regular file with that identity (device and inode) in `folder`, in one of its
// folders or in its parent folder (a rotator's "olddir" lies one level off); empty when there is
// none: where a log rotator renamed the file a position counts in. `error` is set when a folder
// could not be listed (the file may be there all the same).
std::filesystem::path pathByIdentity(const std::filesystem::path& folder, std::uint64_t device,
                                     std::uint64_t inode, std::error_code* error = nullptr);

// The process is short of descriptors or memory: a file that cannot be opened now may be later.
bool isShortage(int error);

// The first bytes of a compressed file (gzip, bzip2, xz, zstd): not text to read.
bool isCompressed(const std::filesystem::path& path);
// The SHA-256 (hex) of the first `length` bytes of `path`; empty when it has fewer or is unreadable.
std::string headDigestOf(const std::filesystem::path& path, std::uint64_t length);

// A copy of the log `name` made before it was truncated in place (a rotator's copytruncate): the
// newest regular file where pathByIdentity looks whose name begins with the log's name, still
// text, of none of the `known` identities (device, inode), holding at least `position` bytes and
// beginning with the `length` bytes whose digest is `digest`. Empty when there is none.
std::filesystem::path findCopy(const std::filesystem::path& name, std::uint64_t position,
                               std::uint64_t length, const std::string& digest,
                               const std::set<std::pair<std::uint64_t, std::uint64_t>>& known);

class WatchPath : public std::enable_shared_from_this<WatchPath> {
 public:
  using Reader = std::function<bool(const std::shared_ptr<WatchPath>&)>;
  using Clock = std::chrono::steady_clock;

  // Position 0, nothing carried, the encoding guessed from the file's first bytes.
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
  // A poll's stat of its name found it there: process takes its facts from that stat instead of
  // another one of its own.
  void noteNamed(const struct stat& named);

  // The name it is read under; a followed file keeps the name it lost. A copy, since the monitor
  // thread renames a file that moved to a name the watch reads.
  std::filesystem::path path() const;
  int encoding() const { return encoding_; }
  // While nothing of it was read, guesses its encoding again from the first bytes of its open
  // file `descriptor`: a file made empty (a journal created at day start, a copytruncate) gets
  // its byte-order mark later. False while those bytes are only the start of a byte-order mark:
  // it is read once the mark is whole.
  bool guessEncoding(int descriptor);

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
  // Its file was found truncated: the next poll (once text of it waiting for the driver is
  // taken) looks for a copy of what it held (copytruncate) before it is read again from its start.
  bool truncated = false;
  // The last byte of it the comment stripper saw ('\n' before the first): a "#" after a line feed
  // begins a comment line. Each file has its own, since the lines of two files interleave.
  char comment_state = '\n';
  // The last read ended within a comment line: the next one drops text up to its line feed.
  bool in_comment = false;

  // Bytes at the start of a file whose digest tells a rewritten file from the one that was read,
  // and a copy of it from another file.
  static constexpr std::uint64_t kHeadBytes = 1024;

  // The file to read: the one held open (it stays open between reads), else the one at the path
  // opened afresh. -1 with `error` set when there is none to read now: the open's errno, or
  // ESTALE when the path names another file than the one the position counts in (renamed since
  // the poll looked; the next poll follows it).
  int openFile(int& error);
  // Whether a failed open is to be logged now: once a minute per file at most.
  bool openErrorDue();

  // It lost its name: from now on it is read through a descriptor of its own file, the one held
  // or the one of its identity found near its folder. False when neither is there (deleted, or
  // moved far, before it was opened): nothing more of it can be read. `error` is then the errno
  // of a search that failed for want of descriptors (0 when the file is gone): try again later.
  bool follow(int* error = nullptr);
  // Its file was copied to `copy` and truncated in place: from now on it is read on from its
  // position in the copy, under its name, as a file that lost its name is. False when the copy
  // cannot be opened or is shorter than the position.
  bool followCopy(const std::filesystem::path& copy);
  // Its file was truncated and no copy of it was found: it is read again from its start (logging
  // what it held unread).
  void startOver();
  bool isFollowed() const { return followed_; }
  // Its file took a name the watch reads: it is read there like any listed file.
  void rename(const std::filesystem::path& name);
  // Nothing of its file can be read any more: the file under its name is read from its start.
  void restart();
  // The size of its file at a read; a change is growth, which keeps a followed file followed.
  void noteSize(std::uint64_t size);
  // The larger of the size noted at the last read and the one a pass or poll last saw under its
  // name (0 before either).
  std::uint64_t lastKnownSize() const;
  // A followed file is done with: read to its end, its writer moved on, grown not for `grace`,
  // and every event handed over from it is let go; or followed for `limit` already. Closes the
  // file when it is (logging what is given up unread).
  bool finished(Clock::duration grace, Clock::duration limit);
  // Logs a WARNING when its file is given up with bytes not read (`why` says why).
  void warnUnread(const char* why) const;
  // The size of its file when it was last looked at (0 before).
  std::uint64_t knownSize() const;
  // The first `length` bytes of the file the position counts in; empty when there are fewer, when
  // it is shorter than the position (truncated since it was read), or when it cannot be read.
  std::string head(std::size_t length) const;
  // The SHA-256 (hex) of head(length); empty when it is empty. Kept while the file and the length
  // stay the same, so that saving the positions once a second does not read the head of every
  // file again: the bytes a position counts past do not change while the file only grows.
  std::string headDigest(std::size_t length);
  // The digest kept of the head of the file the position counts in, and the bytes it covers;
  // false when none is kept.
  bool keptHead(std::uint64_t& length, std::string& digest) const;

  // Events handed over but not yet known let go, grouped by the read that gave them: a group holds
  // the position and carried tail from before that read's text, and its first and last event.
  // A queue lets events go in the order it took them, from its front (delivered, written to its
  // cache file, dropped as the oldest) or, when a reconfigured queue is cut, from its back: the
  // events between a group's first and last are let go once both ends are. So nothing here
  // grows with the lines a destination holds back, and no event's memory is pinned but the two.
  // The polling thread's only.
  struct Unsent {
    std::uint64_t position;
    std::string carried;
    std::weak_ptr<const Vexlo::Event> first;
    std::weak_ptr<const Vexlo::Event> last;
    std::size_t count = 0;  // events of the group
  };
  std::deque<Unsent> unsent;
  // Groups kept at most: later reads join the last group (the stored position then moves in
  // coarser steps while an outage lasts).
  static constexpr std::size_t kMaxUnsentGroups = 256;
  // Records an event handed over from the text at the current position and tail. Drops what was
  // let go whenever a new read's group begins.
  void addUnsent(const std::shared_ptr<const Vexlo::Event>& event);
  // The position and tail up to which every event was delivered (drops what was delivered).
  std::pair<std::uint64_t, std::string> deliveredPosition();

 private:
  void closeFile();
  // Drops the delivered events from the front of `unsent`.
  void dropDelivered();

  // Its writer appends elsewhere now: the file was deleted, its name holds it still (no longer
  // selected, or an older day's file), or a new file under the name has grown.
  bool writerMovedOn(const struct stat& held) const;

  Vexlo::FileSystemEntry entry_;  // its path is the name
  mutable std::mutex name_mutex_;
  std::filesystem::path name_;  // guarded by name_mutex_ (written only under the list's mutex too)
  int encoding_ = 0;
  int descriptor_ = -1;
  bool followed_ = false;
  std::uint64_t seen_size_ = 0;
  Clock::time_point last_growth_;
  Clock::time_point followed_since_;
  std::optional<Clock::time_point> open_error_logged_;
  struct HeadDigest {
    std::uint64_t device;
    std::uint64_t inode;
    std::size_t length;
    std::string digest;
  };
  std::optional<HeadDigest> head_digest_;
  // Set by noteNamed, taken by the next process: its facts are fresh, and whether they changed.
  bool named_fresh_ = false;
  bool named_changed_ = false;
};

class WatchFiles {
 public:
  using Group = std::map<std::filesystem::path, std::shared_ptr<WatchPath>>;

  // How long a file that lost its name is followed after it last grew, once its writer moved on.
  // A writer that keeps appending keeps it followed.
  static constexpr std::chrono::seconds kRenamedGrace{10};
  // How long a file that lost its name is followed at most (a writer that never reopens).
  static constexpr std::chrono::hours kRenamedLimit{1};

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
  // files keep their position. After an incomplete pass (`complete` false) no known file leaves.
  void synchronize(const std::vector<Vexlo::FileSystemEntry>& entries, bool complete = true);
  // Follows `file`, renamed while the agent was stopped, from its position (when it can be
  // opened by its identity), before the file now under its name.
  void addRenamed(const std::shared_ptr<WatchPath>& file);
  // Runs `reader` (through WatchPath::process) on the files the watch type picks in each group,
  // under the mutex, after the files that lost their name; a file under such a file's name waits
  // while that one has more to read. True when any read asked for more.
  bool forEach(const WatchPath::Reader& reader);
  // While nothing is read (no destination takes events), follows the files that lost their name
  // and opens the picked ones that hold bytes not read yet, reading nothing: a file a rotator
  // renames and then deletes or compresses before the reading resumes is read through its
  // descriptor then.
  void holdOpen();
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
  // The listed files the searches for a renamed file have looked at so far.
  std::uint64_t examinedForTest();
  // Counts the changes of which files the list holds, or of the files their records count in
  // (a rename followed, a new file opened under a name): a record of positions saved before
  // such a change would not find the file after it.
  std::uint64_t changes() const { return changes_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::shared_ptr<WatchPath>> pickedLocked() const;
  void addLocked(const Vexlo::FileSystemEntry& entry, bool from_end);
  // Takes the known file of that identity out of the list (listed under another name than
  // `name`, followed or let go); null when there is none. The name a listed file leaves gets the
  // record of the file now under it: a known file renamed there, claimed in turn, else a new one.
  std::shared_ptr<WatchPath> claimLocked(std::uint64_t device, std::uint64_t inode,
                                         const std::filesystem::path& name);
  // A picked file whose name now holds another file, or none, is followed. A name with no file
  // read under it yet takes a known file renamed to it.
  void checkNameLocked(const std::shared_ptr<WatchPath>& file);
  // Follows the files a pass let go, from their descriptor or by their identity, then checks the
  // name of every picked file.
  void followRenamedLocked();
  // A picked file is shorter than its position: read on from its position in the copy a rotator
  // made of it, under its name, before the file now under the name is read from its start; else
  // read again from its start.
  void followCopyLocked(const std::shared_ptr<WatchPath>& file);
  // The record of the file now under `name` (of that identity, when known): a known file renamed
  // to it, else a new one, read from its start.
  std::shared_ptr<WatchPath> successorLocked(const std::filesystem::path& name,
                                             const struct stat* named);
  void letGoLocked(const std::shared_ptr<WatchPath>& file);
  // A file that had `name` is followed or about to be.
  bool followsNameLocked(const std::filesystem::path& name) const;
  // Drops the names the passes saw gone once no file is followed under them and none came.
  void dropUnlistedLocked();
  // Enters a listed file under its name in the identity index, when the index is built.
  void indexLocked(const std::shared_ptr<WatchPath>& file, const std::filesystem::path& name);
  // Drops the identity index: listed files may have another identity now.
  void forgetIdentitiesLocked();

  std::mutex mutex_;
  std::map<std::filesystem::path, Group> groups_;  // guarded by mutex_
  // Files that lost their name, followed until they are done with, oldest first.
  std::vector<std::shared_ptr<WatchPath>> followed_;  // guarded by mutex_
  // Files a pass let go, to be followed from the next poll on.
  std::vector<std::shared_ptr<WatchPath>> let_go_;   // guarded by mutex_
  std::shared_ptr<const WatchDirective> directive_;  // guarded by mutex_
  std::chrono::steady_clock::duration grace_ = kRenamedGrace;  // guarded by mutex_
  std::atomic<std::uint64_t> changes_{0};  // written under mutex_
  // The listed files' names by identity (device, inode), so that a pass adding thousands of
  // files finds a renamed one by a look-up instead of walking every listed file for each new
  // name. Built when a claim first needs it, kept up as files enter the list, and dropped after a
  // poll, whose reads may give a listed file another identity. An entry may be stale (its file
  // left the list or changed): it is checked against the list before it is used. Guarded by
  // mutex_.
  struct IdentityHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& identity) const noexcept;
  };
  // The names as plain text: a path keeps its parts besides, several times the memory.
  std::unordered_multimap<std::pair<std::uint64_t, std::uint64_t>, std::string, IdentityHash>
      by_identity_;
  bool by_identity_built_ = false;
  std::uint64_t examined_ = 0;  // guarded by mutex_: listed files a claim looked at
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
