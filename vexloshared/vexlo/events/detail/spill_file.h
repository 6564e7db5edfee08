// vexlo/events/detail/spill_file.h
//
// The cache file of a queue whose destination is down, while the agent runs: lines are appended
// at its end as the queue spills, and read back from the front as the destination takes them
// again. Appends go to the page cache; the file is synced at steps its queue chooses, never per
// append. How far sending went is kept beside the file (its progress file: the file's inode and
// the offset after the last line sent, rewritten in place after each delivered transfer of
// several lines, and every kMarkEveryLines lines for a destination that takes one line per
// transfer), so a start after a kill sends only what was not sent, what was in flight, and for
// such a destination the lines the progress file had not yet noted. What was sent is
// remembered as an offset: a stop appends to the file where it is, and the file is deleted once
// every line was sent. Holds whole lines only: a file adopted from an earlier run is cut back to
// its last whole line first, and is not otherwise read until its lines are sent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vexlo::detail {

class SpillFile {
public:
  // The lines a reader taking one line per transfer sends between two writes of the progress
  // file: a write per line would cost as much as the line's reading.
  static constexpr std::uint64_t kMarkEveryLines = 256;

  // Opens `path` for appending, creating it (mode 0600) when absent and `create` is set. `sent`
  // is the start of a line: what an earlier run sent (readSpillProgress). A last line without its
  // line end (a crash while it was written) is cut away first, its length left in `cutBytes`.
  // Nothing else of what the file holds is read here: an outage can fill it with gigabytes, which
  // a start must not wait for; those lines count once they are read. Null, with `error` set to
  // the errno value, when the file cannot be opened or cut (ENOENT: absent, not to be created).
  static std::unique_ptr<SpillFile> open(const std::filesystem::path& path, int& error,
                                         off_t sent = 0, bool create = true,
                                         off_t* cutBytes = nullptr);
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Appends whole lines at the end, in two steps, so that the caller may write outside the lock
  // that guards the rest: write() touches nothing but the descriptor, and may run beside read()
  // and markSent(), which never read past what was counted. Once it returned 0 a crash of the
  // process leaves the lines in the file, a crash of the machine once a sync that began after it
  // ended; written() then counts them (`count` lines, `bytes` long). On failure (the errno value)
  // cutBack() cuts the file back to what it held, no half line left for the next append to join,
  // and sets error().
  int write(std::string_view text) const;
  void written(std::size_t bytes, std::uint64_t count);
  void cutBack(int error);
  // Lines were appended since the last sync began.
  bool unsynced() const { return unsynced_; }
  // A second descriptor of the file, for a sync outside the queue's lock (finishSync); what was
  // appended before counts as synced from here. -1, with error() set, when none can be had.
  int beginSync();
  // Syncs the file here and now; false, with error() set, when that fails.
  bool sync();
  // Writes what markSent has not yet noted to the progress file and syncs it, at a stop: a file
  // kept in part sent must not be sent again whole after a power loss.
  void syncProgress();

  struct Line {
    std::string text;  // without its line end
    off_t end;         // the file offset after its line end
    // Longer than any line the agent writes (kMaxCacheLineBytes), as damage can make one: its
    // text is left empty rather than held in memory.
    bool tooLong = false;
  };
  // Up to `maxLines` lines (and about `maxBytes`) after those read so far. What one read takes
  // from the file past the lines it hands out (about `maxBytes`) is kept for the next reads, so a
  // reader taking one line at a time reads each byte of the file about once. False on a read
  // error.
  bool read(std::size_t maxLines, std::size_t maxBytes, std::vector<Line>& lines);
  // Everything before `end` is sent (the end of a line handed out by read), `count` lines. The
  // progress file says so from here, or, with `oneLinePerTransfer`, once kMarkEveryLines lines
  // were marked since it last did (a stop, syncProgress, and the end of the file write it at
  // once). Not synced: a kill keeps it, a crash of the machine may take it, and the lines are
  // then sent again.
  void markSent(off_t end, std::uint64_t count, bool oneLinePerTransfer = false);
  // Reading starts again after the last line marked sent (the lines handed out were dropped).
  void rewind() { readOffset_ = sentOffset_; }

  // Lines appended and not yet marked sent (as counted; done() is what decides). The lines the
  // file held when it was opened count once they are read.
  std::uint64_t pending() const { return lines_ - sentLines_; }
  // Every byte was sent, or read out (which read must then be asked again for nothing).
  bool done() const { return sentOffset_ >= size_; }
  bool readToEnd() const { return readOffset_ >= size_; }
  off_t sentOffset() const { return sentOffset_; }
  // Bytes appended and not yet sent.
  std::uint64_t pendingBytes() const { return static_cast<std::uint64_t>(size_ - sentOffset_); }
  const std::filesystem::path& path() const { return path_; }
  int error() const { return error_; }
  // The bytes read() has taken from the file so far.
  std::uint64_t bytesReadForTest() const { return bytesRead_; }

private:
  SpillFile(std::filesystem::path path, int fd, off_t size, ino_t inode, off_t sent);
  void writeProgress();
  // The offset after the first line end at or after `from`; -1, with error() set, on a read error.
  off_t lineEndAfter(off_t from);

  std::filesystem::path path_;
  int fd_;
  ino_t inode_;
  int progressFd_ = -1;  // opened at the first line sent
  bool progressFailed_ = false;  // said once
  int error_ = 0;
  off_t size_;
  std::uint64_t lines_ = 0;
  // The lines the file held at its opening count as reading passes them: up to here so far.
  off_t openedSize_;
  off_t countedTo_;
  off_t readOffset_ = 0;
  // Bytes of the file from aheadAt_ that read() took and has not handed out all of: the file
  // holds them unchanged, as it only grows at its end and read() never reads past size_.
  std::string ahead_;
  off_t aheadAt_ = 0;
  std::uint64_t bytesRead_ = 0;
  off_t sentOffset_ = 0;
  std::uint64_t sentLines_ = 0;
  off_t markedOffset_;  // what the progress file says (or would, had its write not failed)
  std::uint64_t unmarkedLines_ = 0;
  bool unsynced_ = false;
};

// Syncs and closes a descriptor of SpillFile::beginSync; 0, or the errno value of the failure.
int finishSync(int descriptor);

// The progress file of the cache file `path`: beside it, its name + ".sent".
std::filesystem::path spillProgressPath(const std::filesystem::path& path);
// How far an earlier run sent the cache file `path`: the offset its progress file holds, when
// that names this very file (its inode: a file written again is another) and a line start within
// it; otherwise 0 (nothing known: every line is sent).
off_t readSpillProgress(const std::filesystem::path& path);
// Deletes the progress file of `path`, if any; before the cache file itself, so that a crash in
// between sends a line twice rather than skips one.
void removeSpillProgress(const std::filesystem::path& path);

// Moves the cache file `from`, kept in part sent (`sent`: a line start), to `to`, where the next
// start looks for it: renamed with its progress file when `to` is absent on the same file system;
// otherwise its unsent lines are appended to `to` (which may hold earlier lines of the same
// destination) and synced before `from` goes. 0, or the errno value of the failure, `from` then
// left whole and `to` as it was.
int moveSpillFile(const std::filesystem::path& from, off_t sent, const std::filesystem::path& to);

// The bytes the file system under `directory` may still take while keeping its reserve free
// (10 % of its size or 1 GiB, whichever is more); 0 when it cannot be asked.
std::uint64_t spillRoom(const std::filesystem::path& directory);

}  // namespace Vexlo::detail
