// vexlo/events/detail/cache_file_io.h
//
// The file handling under the cache files: a line reader for files written by earlier runs (outside
// input: line ends LF or CR LF, a length limit, a damaged last line told apart), and a writer that
// appends to a file by writing a complete new copy beside it and renaming it into place, so a crash
// never leaves a half-written cache file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace Vexlo::detail {

// Longer lines are skipped: no event the agent writes comes near it.
inline constexpr std::size_t kMaxCacheLineBytes = 4 * 1024 * 1024;

// Marks a temporary file of the writer: target name + this + six random characters.
inline constexpr std::string_view kTemporarySuffix = ".tmp";

class CacheLineReader {
public:
  enum class Result {
    Line,         // `line` holds a whole line without its line end
    TooLong,      // a line over kMaxCacheLineBytes was skipped
    DamagedTail,  // the file ends inside a line; `line` holds what is there
    End,
    Error,  // reading failed; error() holds the errno value
  };

  // Reads from byte `from` on, which must be the start of a line.
  explicit CacheLineReader(const std::filesystem::path& file, off_t from = 0);
  ~CacheLineReader();
  CacheLineReader(const CacheLineReader&) = delete;
  CacheLineReader& operator=(const CacheLineReader&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  Result next(std::string& line);
  int error() const { return error_; }

private:
  bool fill();  // false at the end of the file or on an error

  int fd_ = -1;
  int error_ = 0;
  bool end_ = false;
  std::string buffer_;
  std::size_t position_ = 0;
};

class AtomicAppendWriter {
public:
  AtomicAppendWriter() = default;
  ~AtomicAppendWriter();  // removes the temporary file unless committed
  AtomicAppendWriter(const AtomicAppendWriter&) = delete;
  AtomicAppendWriter& operator=(const AtomicAppendWriter&) = delete;

  // Starts a temporary file (mode 0600) beside `target` holding `target`'s current content, if any,
  // less a last line without its line end (a damaged tail, which an appended line would otherwise
  // join into a forged entry) and less its first `skipBytes` bytes. False, with error() set, when
  // that fails.
  bool open(const std::filesystem::path& target, off_t skipBytes = 0);
  // Appends one whole line (ending in "\n").
  bool write(std::string_view line);
  // Writes, syncs and renames the temporary file over the target. False, with error() set and the
  // target untouched, when any step fails.
  bool commit();
  // After a failed write or commit: cuts the temporary file back to the lines known to be written
  // and commits those, so that a full disk costs only the lines that did not fit.
  bool commitWritten();
  // Lines of this writer (not of the earlier content) that the file holds.
  std::size_t linesWritten() const { return durable_lines_; }
  int error() const { return error_; }

private:
  bool flushBuffer();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  int error_ = 0;
  std::string buffer_;
  std::size_t buffered_lines_ = 0;
  off_t durable_size_ = 0;  // bytes of the temporary file that end on a whole line
  std::size_t durable_lines_ = 0;
};

}  // namespace Vexlo::detail
