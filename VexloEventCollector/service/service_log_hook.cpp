/*
 * Sorts each log record the agent writes: heartbeat lines go straight to an output stream, other
 * records go to the optional debug log and then, by severity, to error or message bookkeeping.
 * Errors are queued through the host at once, with repeats held back and counted until their
 * summaries are taken; lesser records are only counted, and leave as summaries when too many
 * different texts pile up. Both kinds also feed capped lists of recent entries, which
 * `debugLogState` copies out. `handle_mutex_` covers the current record and the error repeats, and
 * the list and debug-log locks are taken inside it, so code holding either must not wait for it.
 */
#include "VexloEventCollector/service/service_log_hook.h"

#include <array>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "vexlo/foundation/log.h"
#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {
namespace {

// Entry times count ticks of 100 nanoseconds, so one microsecond is 10 ticks.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerMicrosecond = 10;

// Pieces of `text` between separators; runs of separators count as one.
std::vector<std::string> splitCompressed(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // `start` may equal the size, which yields no piece; the step past the last end then ends the
  // loop. "a--b" gives "a" and "b", and empty text gives nothing.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) {
      pieces.emplace_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return pieces;
}

// Zero-based, as `tm_mon` wants it: "Mar" gives 2. The match is case-sensitive.
int monthNumber(const std::string& name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) {
      return static_cast<int>(i);
    }
  }
  throw std::out_of_range("unknown month name in log time stamp");
}

std::string summaryText(const std::string& message, std::uint64_t count) {
  return message + " (" + std::to_string(count) + " times)";
}

// Drops at most one entry per call, which holds the limit only because every append goes through
// here.
template <typename Entries>
void appendCapped(Entries& entries, const LogEntry& entry, std::size_t limit) {
  entries.push_back(entry);
  if (entries.size() > limit) {
    entries.pop_front();
  }
}

}  // namespace

// Reads "year-Mon-day hour:min:sec", with an optional fraction, as local time. Throws on a missing
// part, an unknown month or a non-numeric field, and sets `entry.time` only once all parts are
// read.
void parseLogTimestamp(LogEntry& entry) {
  const std::string& text = entry.timeText;
  const std::size_t blank = text.find(' ');
  const auto date = splitCompressed(std::string_view(text).substr(0, blank), '-');
  const auto clock = splitCompressed(
      blank == std::string::npos ? std::string_view() : std::string_view(text).substr(blank + 1),
      ':');
  if (date.size() < 3 || clock.size() < 3) {
    throw std::invalid_argument("log time stamp is not in the time-stamp form");
  }

  std::tm parts{};
  parts.tm_year = std::stoi(date[0]) - 1900;
  parts.tm_mon = monthNumber(date[1]);
  parts.tm_mday = std::stoi(date[2]);
  parts.tm_hour = std::stoi(clock[0]);
  parts.tm_min = std::stoi(clock[1]);
  std::int64_t micros = 0;
  bool has_fraction = false;
  const std::string& seconds = clock[2];
  const std::size_t dot = seconds.find('.');
  if (dot != std::string::npos) {
    has_fraction = true;
    // The digits after the dot are taken as a whole number of microseconds, so the fraction needs
    // six of them: ".250000" adds 2,500,000 ticks.
    micros = std::stoll(seconds.substr(dot + 1));
    parts.tm_sec = std::stoi(seconds.substr(0, dot));
  } else {
    parts.tm_sec = std::stoi(seconds);
  }
  parts.tm_wday = 0;
  // A negative value lets `mktime` work out whether daylight saving time applies; 0 would shift
  // summer stamps by the saving.
  parts.tm_isdst = -1;

  entry.time = static_cast<std::int64_t>(std::mktime(&parts)) * kTicksPerSecond;
  if (has_fraction) {
    entry.time += micros * kTicksPerMicrosecond;
  }
}

ServiceLogHook::ServiceLogHook(LogHookHost& host, std::ostream& heartbeat_out)
    : host_(host), heartbeat_out_(heartbeat_out) {}

ServiceLogHook::ServiceLogHook(LogHookHost& host) : ServiceLogHook(host, std::cout) {}

void ServiceLogHook::onLogRecord(const boost::log::record_view& record,
                                 const std::string& line) noexcept {
  try {
    std::lock_guard lock(handle_mutex_);
    handle(log::readRecordFields(record), line);
  } catch (...) {
    // Logging from here would feed this hook again; the record's remaining work is dropped.
  }
}

void ServiceLogHook::onRecord(const log::record_fields& record, const std::string& line) noexcept {
  try {
    std::lock_guard lock(handle_mutex_);
    handle(record, line);
  } catch (...) {
    // As in onLogRecord.
  }
}

// Call with `handle_mutex_` held: the steps below pass the record along in `current_`.
void ServiceLogHook::handle(const log::record_fields& record, const std::string& line) {
  if (record.channel == kHeartbeatChannel) {
    // A write the output refused (a full disk) loses that line only: the stream's failure state
    // would keep every later heartbeat out.
    heartbeat_out_.clear();
    const std::string text = line + '\n';
    heartbeat_out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    heartbeat_out_.flush();
    // Heartbeats end here, so they reach neither the debug log nor the counts and recent lists.
    return;
  }

  // A record without a severity counts as 0.
  const int severity = record.severity ? static_cast<int>(*record.severity) : 0;
  current_.message = record.message;
  current_.level = log::severityName(severity);
  current_.timeText = record.time_stamp;
  current_.count = 1;
  try {
    parseLogTimestamp(current_);
  } catch (const std::exception&) {
    // Only a time stamp the log did not make gets here; the entry keeps no time.
    current_.time = 0;
  }

  writeDebugLine(current_.level);

  if (severity >= log::error) {
    onError(line);
  } else {
    onMessage();
  }
}

void ServiceLogHook::writeDebugLine(const std::string& level) {
  // Read before the lock: the host reads its configuration, whose lock a thread opening or
  // closing the debug log may hold.
  const std::string product = host_.getProductShortName() + '-' + host_.getVersion();
  std::lock_guard lock(debug_log_mutex_);
  if (!debug_log_.is_open()) {
    return;
  }
  // A line the disk refused (full) is lost alone: the stream's failure state would keep every
  // later line out until the capture ends.
  debug_log_.clear();
  const std::string text =
      product + " [" + level + "][" + current_.timeText + "] " + current_.message + '\n';
  debug_log_.write(text.data(), static_cast<std::streamsize>(text.size()));
  debug_log_.flush();
}

void ServiceLogHook::send(const std::string& text, const std::string& level) noexcept {
  try {
    host_.queueAgentMessage(text, level);
  } catch (...) {
    // The queue may refuse; the hook's own bookkeeping must still complete.
  }
}

// For one text logged five times, the first is sent as it is, the second with the blocking note,
// and the other three only raise the count; the summary then says "(5 times)". Repeats are matched
// on the bare message, since the full line may differ each time.
void ServiceLogHook::onError(const std::string& line) {
  auto found = error_repeats_.find(current_.message);
  if (found == error_repeats_.end()) {
    send(line, current_.level);
    error_repeats_.emplace(current_.message, current_);
  } else if (found->second.count == 1) {
    send(line + " (repetitive: blocked for up to " + std::to_string(kRepeatWindowSeconds) +
             " seconds)",
         current_.level);
    found->second.count = 2;
  } else {
    ++found->second.count;
  }

  // Every occurrence is listed, including those held back from the queue.
  std::lock_guard lock(list_mutex_);
  appendCapped(recent_errors_, current_, kRecentLimit);
}

void ServiceLogHook::onMessage() {
  std::map<std::string, LogEntry> summarised;
  {
    std::lock_guard lock(list_mutex_);
    auto found = message_counts_.find(current_.message);
    if (found != message_counts_.end()) {
      ++found->second.count;
    } else {
      // The stored copy starts at count 1 and keeps the level of the first occurrence, which the
      // summary later uses.
      message_counts_.emplace(current_.message, current_);
      if (message_counts_.size() > kCountedTextLimit) {
        // Swapping empties the whole map in one step, so counting starts afresh for all texts,
        // including the one that passed the limit.
        summarised.swap(message_counts_);
      }
    }
    appendCapped(recent_messages_, current_, kRecentLimit);
  }
  // Queued without the list lock, so the console's readers never wait on the message queue.
  for (const auto& [message, entry] : summarised) {
    send(summaryText(message, entry.count), entry.level);
  }
}

// Copies and clears under one lock, so no repeat is lost between the two. Once cleared, the next
// occurrence of a text is sent in full again; errors seen only once are in the result too.
std::vector<std::pair<std::string, std::string>> ServiceLogHook::takeRepeatSummaries() {
  std::vector<std::pair<std::string, std::string>> summaries;
  std::lock_guard lock(handle_mutex_);
  for (const auto& [message, entry] : error_repeats_) {
    summaries.emplace_back(summaryText(message, entry.count), entry.level);
  }
  error_repeats_.clear();
  return summaries;
}

// Ends the blocking as `takeRepeatSummaries` does, but the counts are dropped.
void ServiceLogHook::discardRepeatSummaries() {
  std::lock_guard lock(handle_mutex_);
  error_repeats_.clear();
}

bool ServiceLogHook::openDebugLog(const std::filesystem::path& path,
                                  const std::string& first_line) {
  std::lock_guard lock(debug_log_mutex_);
  if (debug_log_.is_open()) {
    debug_log_.close();
  }
  debug_log_.clear();
  // Append mode keeps what an earlier capture wrote to the same path.
  debug_log_.open(path, std::ios::out | std::ios::app);
  if (!debug_log_.is_open()) {
    return false;
  }
  debug_log_ << first_line << '\n';
  // Flushing brings out a write failure now, while it can still be returned; buffered text would
  // hide it. On failure the log is left closed.
  debug_log_.flush();
  if (!debug_log_) {
    debug_log_.close();
    return false;
  }
  return true;
}

void ServiceLogHook::closeDebugLog(const std::string& last_line) {
  std::lock_guard lock(debug_log_mutex_);
  if (!debug_log_.is_open()) {
    return;
  }
  // An earlier refused write would otherwise keep the last line out as well.
  debug_log_.clear();
  debug_log_ << last_line << '\n';
  debug_log_.close();
}

bool ServiceLogHook::isDebugLogOpen() {
  std::lock_guard lock(debug_log_mutex_);
  return debug_log_.is_open();
}

// Prunes the hook's own lists for good, so a later call with older bounds cannot bring entries
// back. An entry exactly at the bound stays, and one whose time stamp could not be read has time
// 0, so any positive bound removes it.
void ServiceLogHook::debugLogState(std::int64_t oldest_message, std::int64_t oldest_error,
                                   std::list<LogEntry>& messages, std::list<LogEntry>& errors) {
  std::lock_guard lock(list_mutex_);
  recent_messages_.remove_if([&](const LogEntry& entry) { return entry.time < oldest_message; });
  recent_errors_.remove_if([&](const LogEntry& entry) { return entry.time < oldest_error; });
  messages = recent_messages_;
  errors = recent_errors_;
}

}  // namespace Vexlo
