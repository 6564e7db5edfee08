// logaudit/file_system_entry.h
//
// FileSystemEntry is one file or directory seen by a file-system pass: its path and the size and
// last write time the file system reported (symbolic links followed). The listener and recorder
// interfaces of a pass are here too; the log watches and the file integrity scan implement them.
//
// Entries are plain values. Listeners and recorders are called on the thread that runs the pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

struct stat;

namespace Vexlo {

class FileSystemObserver;

struct FileSystemEntry {
  // Size of an entry whose size cannot be read (a directory, a vanished file).
  static constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();
  // Last write time of an entry whose time cannot be read.
  static constexpr std::int64_t kUnknownTime = std::numeric_limits<std::int64_t>::min();

  FileSystemEntry() = default;
  // Reads size and last write time of `path`; a failed size query is kept in `error`.
  explicit FileSystemEntry(std::filesystem::path path);

  // Reads size and last write time again. True when both reads succeeded and either changed;
  // false when neither changed or a read failed (the failure is stored in `error`).
  bool refresh();
  // The same from what a stat of `path` just gave.
  bool refresh(const struct stat& status);

  // The text encoding its first four bytes announce: 6 UTF-32BE mark, 5 UTF-32LE mark, 3 UTF-16LE
  // mark, 4 UTF-16BE mark, 2 UTF-8 mark, 1 four bytes of 7-bit text, 0 anything else, a file of
  // three bytes or less, an entry with an error, or a file that cannot be read.
  int detectEncoding() const;
  // The same guess from the first bytes of a file: 0 when `head` holds fewer than four.
  static int encodingOf(std::string_view head);

  // Same path, size and last write time.
  bool operator==(const FileSystemEntry& other) const;

  std::uint64_t size = kUnknownSize;
  std::int64_t lastWriteTime = kUnknownTime;  // whole seconds since 1970-01-01 UTC
  std::error_code error;
  std::filesystem::path path;
};

// Told what a notifying pass found. Every operation does nothing here, so a listener overrides
// only what it needs. Called with the observer's mutex held: a listener must not call back into
// the same observer.
class FileSystemListener {
public:
  virtual void onScanBegin(FileSystemObserver& /*observer*/) {}
  virtual void onScanEnd(FileSystemObserver& /*observer*/) {}
  // The observer was inactive and abandoned the pass.
  virtual void onScanSkipped(FileSystemObserver& /*observer*/) {}
  virtual void onFileAdded(const FileSystemEntry& /*entry*/) {}
  // The entry as it was last known.
  virtual void onFileRemoved(const FileSystemEntry& /*entry*/) {}
  virtual void onFileModified(const FileSystemEntry& /*old_entry*/,
                              const FileSystemEntry& /*new_entry*/) {}
  // The root directory could not be examined.
  virtual void onError(const std::filesystem::path& /*path*/, const std::error_code& /*error*/) {}
  virtual ~FileSystemListener() = default;
};

// Takes every entry a recorder pass visits, in place of the listeners.
class PathRecorder {
public:
  virtual ~PathRecorder() = default;
  // False stops the pass at once.
  virtual bool record(const FileSystemEntry& entry) = 0;
  // A recorder pass with this set also tells the listeners what changed.
  bool notify() const { return notify_; }

protected:
  bool notify_ = false;
};

}  // namespace Vexlo
