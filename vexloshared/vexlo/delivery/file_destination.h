// vexlo/delivery/file_destination.h
//
// `FileDestination` appends formatted events to a local file whose name carries the date the file
// was opened ("events.log" is written as "events_20240131.log"). When the date changes it starts
// the file of the new date; when one more event of the last one's length would take the file past
// its size limit, the file is renamed with a running number ("events_20240131_1.log", then _2 ...)
// and a fresh file of the dated name is started. After a restart on the same day the numbering
// continues after the numbered files already in the folder. A rename never replaces an existing
// file: a taken number is skipped, so no event already written is ever lost to a rotation.
//
// Each event is written as the worker rendered it, every line feed stored as carriage return and
// line feed (the files are read as text on the systems the events come from), with one write per
// event and nothing else in the file. A file that cannot be opened is retried every second with a
// WARNING line each time; a failed write takes back what part of the event it wrote and reports an
// input/output error to the worker, which keeps the event and sends it again once the file is
// reopened, a second later. A file deleted or renamed by another program while open is left for
// a new file of its name before the next event is written. A name that holds something else than
// a regular file (a FIFO, a device) is never written to: it is logged as an ERROR and the next
// numbered name is used. A symbolic link under the name is never followed: the open fails (ELOOP,
// an ERROR once) and is retried as any failed open, the events held; the folder may be a link.
//
// Thread: everything runs on the delivery thread (the I/O loop given to the constructor) through
// the destination's strand, except `getDisplayName` and `getStatusHtml`, which web-server threads
// may call at any time (the state is atomic, the file name guarded).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vexlo/delivery/delivery_clock.h"
#include "vexlo/delivery/destination.h"

namespace Vexlo {

struct FileDestinationSettings;  // vexlo/events/destination_settings.h

enum class FileDestinationState : std::int32_t {
  Initial = 0,
  Opening = 1,
  Opened = 2,
  OpenFailed = 3,
  TimedRotation = 4,
  SizeRotation = 5,
  Writing = 6,
  WriteFailed = 7,
  Closed = 8,
};

// The status text of a state number ("Open Failed"); empty for a number outside the table.
std::string fileStateStatusText(std::int32_t state);
// "<span class='CLASS'>TEXT</span>" for a state number; class and text empty outside the table.
std::string fileStateHtml(std::int32_t state);

class FileDestination : public Destination {
public:
  // The wait before a failed open, or the reopening after a failed write, is tried.
  static constexpr long long kRetryOpenMicros = 1000000;
  // The wait before a size rotation whose rename failed is tried again.
  static constexpr long long kRetryRenameMicros = 60000000;
  // Names holding something else than a regular file passed over in one open before it fails.
  static constexpr int kMaxRefusedNames = 10;

  // Takes the settings' path (UTF-16, converted to UTF-8), UTC flag and size limit, scans the
  // folder for today's numbered files and posts the first open; never fails here (an open that
  // fails is retried).
  FileDestination(boost::asio::io_context& io, const FileDestinationSettings& settings);
  // Closes the file; handlers still queued on the loop find the destination gone.
  ~FileDestination() override;

  // Opened or Writing.
  bool isAvailable() const override;
  // The configured path, ":", the state's status text, ":Available:" and "1" or "0".
  std::string getStatusText() const override;
  // The current file name, HTML-escaped with apostrophes. Safe from any thread.
  std::string getDisplayName() const override;
  std::string getStatusHtml() const override;
  // Appends one event; the completion gets success or the input/output error (the event then
  // stays with the worker and is written again after the reopening, a second later).
  void send(std::string text, Completion completion) override;
  // The base's close, and no more open retries; the file stays open until destruction.
  void close() override;

  std::int32_t getState() const { return state_.load(std::memory_order_acquire); }
  // The errno that the last failed open or write left; 0 before any failure.
  int getLastError() const { return lastError_; }

  // `path` with "_" and `suffix` inserted before its extension ("a/ev.log", "1" gives "a/ev_1.log";
  // a name whose only "." is its first character has no extension).
  static std::string makeFileName(const std::string& path, const std::string& suffix);
  // The file the events of the day of `time` go to first: `path` with that date as YYYYMMDD
  // (UTC or local time by `utc`) inserted ("a/ev.log" on 31 Jan 2024 gives "a/ev_20240131.log").
  static std::string datedFileName(const std::string& path, bool utc,
                                   DeliveryClock::time_point time);

private:
  struct Io;  // strand, retry timer and the open file

  void initialisePeriodId();
  void requestOpen(const boost::system::error_code& error);
  void open();
  void rotate();
  // Renames the current file to its next free numbered name; a number whose file exists is
  // skipped.
  void renameToNextNumber();
  bool periodChanged();
  // Today's date as YYYYMMDD, in UTC or local time by the UTC flag.
  std::string periodText() const;
  std::uint32_t nextPeriodId();
  // Whether one more event of `length` bytes would take file `name` past its limit, and no
  // failed rename holds the rotation back.
  bool sizeRotationDue(const std::string& name, std::size_t length) const;
  // 0 (with a log line) when the size cannot be read or the name is not a regular file.
  std::uint64_t fileSize(const std::string& name) const;
  void closeFile();
  void setState(FileDestinationState state);
  void setCurrentFileName(std::string name);

  std::atomic<std::int32_t> state_{0};
  std::unique_ptr<Io> io_;
  const std::string configuredPath_;
  mutable std::mutex nameMutex_;
  std::string currentFileName_;  // guarded by nameMutex_
  int lastError_ = 0;
  const bool useUtc_;
  const std::uint64_t maxSize_;
  // The date (YYYYMMDD) of the period the current file belongs to: asked before and after every
  // write, so kept as a number rather than worked out again each time.
  std::uint32_t periodDate_;
  std::uint32_t periodNumber_ = 0;
  // The dated name held something else than a regular file: the current file is a numbered one.
  bool numberedCurrent_ = false;
  // A symbolic link under the name was logged as an ERROR; cleared by the next open.
  bool linkReported_ = false;
  std::string writeBuffer_;  // the event with its line ends translated, reused
  // No size rotation before then: the last one's rename failed.
  DeliveryClock::time_point renameRetryAfter_{};
};

}  // namespace Vexlo
