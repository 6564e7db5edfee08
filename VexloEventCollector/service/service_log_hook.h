// VexloEventCollector/service/service_log_hook.h
//
// ServiceLogHook is what the agent service does with every diagnostic record that its service sink
// (log_sink.h) hands over: heartbeat records go to standard output only; every other record is
// copied into the timed debug log file while one is open; errors become agent messages, a repeated
// one once marked as repetitive and summarised with its count when the heartbeat drains the counts;
// trace to warning records are counted; and both kinds are kept in a list of recent records for
// the web console.
//
// Thread: onLogRecord and onRecord run on the sink's feeding thread; they take a lock of their
// own, so two sinks attached for a moment (one replacing the other) never run the hook at once.
// The service drops its old sink before building the new one, so that no record is handled twice.
// The debug log operations and debugLogState may run on any thread; they take the debug log lock
// and the list lock the hook shares with them.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vexlo/foundation/log_sink.h"

namespace Vexlo {

// One recent or counted record.
struct LogEntry {
  std::string message;  // the record's message, not its formatted line
  std::string level;    // upper-case severity name
  std::uint64_t count = 0;
  std::string timeText;   // "2024-Mar-07 14:05:09.250113"
  std::int64_t time = 0;  // the same instant in 100-nanosecond ticks since 1970-01-01 UTC
};

// Sets entry.time from entry.timeText, read as local time. Throws std::out_of_range for an unknown
// month name and std::invalid_argument for a part that is not a number.
void parseLogTimestamp(LogEntry& entry);

// What the hook needs of the agent service.
class LogHookHost {
public:
  virtual ~LogHookHost() = default;
  // Sends `text` with the upper-case `level` as an internal event to the configured destinations;
  // false when no queue took it. Called on the feeding thread, sometimes under the list lock.
  virtual bool queueAgentMessage(const std::string& text, const std::string& level) = 0;
  // The product short name and version that head each debug log file line; read per record.
  virtual std::string getProductShortName() = 0;
  virtual std::string getVersion() = 0;
};

class ServiceLogHook {
public:
  // The span the "repetitive" notice announces; the heartbeat drains the counts.
  static constexpr std::int64_t kRepeatWindowSeconds = 600;
  static constexpr std::size_t kRecentLimit = 1000;
  static constexpr std::size_t kCountedTextLimit = 10000;

  // `host` outlives the hook. Heartbeat records are written to `heartbeat_out` (standard output
  // in the agent).
  ServiceLogHook(LogHookHost& host, std::ostream& heartbeat_out);
  // Uses standard output.
  explicit ServiceLogHook(LogHookHost& host);
  ServiceLogHook(const ServiceLogHook&) = delete;
  ServiceLogHook& operator=(const ServiceLogHook&) = delete;

  // The service sink's hook. Never throws: a failure inside drops what remained of that record's
  // work, so a bad record can never end the feeding thread and the process with it.
  void onLogRecord(const boost::log::record_view& record, const std::string& line) noexcept;
  // The same for a record already taken apart.
  void onRecord(const log::record_fields& record, const std::string& line) noexcept;

  // The summaries of the errors counted since the last call ("<message> (<n> times)" with the
  // error's level), which empties the count: the next occurrence of each is sent in full again.
  // The heartbeat drains them, so each summary goes out with the next heartbeat or at stop.
  std::vector<std::pair<std::string, std::string>> takeRepeatSummaries();
  // Forgets the counted errors without summaries (while heartbeats are off).
  void discardRepeatSummaries();

  // Appends every later record (heartbeats aside) to `path`, after writing `first_line`. False
  // when the file cannot be opened or written.
  bool openDebugLog(const std::filesystem::path& path, const std::string& first_line);
  // Writes `last_line` and closes the file; nothing when none is open.
  void closeDebugLog(const std::string& last_line);
  bool isDebugLogOpen();

  // Removes recent trace..warning entries older than `oldest_message` and recent errors older
  // than `oldest_error` (both in the ticks of LogEntry::time), then copies both lists.
  void debugLogState(std::int64_t oldest_message, std::int64_t oldest_error,
                     std::list<LogEntry>& messages, std::list<LogEntry>& errors);

private:
  void handle(const log::record_fields& record, const std::string& line);
  void writeDebugLine(const std::string& level);
  void onError(const std::string& line);
  void onMessage();
  // Queues an agent message; a queue that throws costs only that message.
  void send(const std::string& text, const std::string& level) noexcept;

  LogHookHost& host_;
  std::ostream& heartbeat_out_;

  std::mutex debug_log_mutex_;
  std::ofstream debug_log_;  // guarded by debug_log_mutex_

  std::recursive_mutex handle_mutex_;  // one record at a time
  // Guarded by handle_mutex_.
  LogEntry current_;
  std::map<std::string, LogEntry> error_repeats_;

  std::mutex list_mutex_;
  std::map<std::string, LogEntry> message_counts_;  // guarded by list_mutex_
  std::list<LogEntry> recent_messages_;             // guarded by list_mutex_
  std::list<LogEntry> recent_errors_;               // guarded by list_mutex_
};

}  // namespace Vexlo
