// The classic engine's table of logs, opening and closing them, their stored
// positions and the reading pass. Handling and rendering one record is in
// core03_record.cpp.
#include "VexloEventCollector/eventlog/core03.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/detail/core_logging.h"
#include "VexloEventCollector/eventlog/detail/open_key.h"
#include "VexloEventCollector/eventlog/detail/position_names.h"
#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "oslayer/eventlog/event_store.h"
#include "oslayer/host/host.h"
#include "oslayer/registry/registry.h"
#include "vexlo/foundation/common.h"
#include "vexlo/platform/system.h"

namespace {

using core_log::errorText;
using core_log::trace;

namespace evt = oslayer::eventlog;
using oslayer::Status;

// The wait of a whole pass, shared among the wait groups: with two groups each is waited on for
// 2500 ms.
constexpr std::uint32_t kWaitMs = 5000;
// Four waits that time out are counted without reading; the next one finds the counter at 4 and
// forces a read.
constexpr std::uint16_t kTimeoutsBeforeForcedRead = 4;
constexpr std::chrono::milliseconds kWaitFailedSleep{2000};
constexpr std::chrono::milliseconds kRetrySleep{5000};
constexpr std::chrono::milliseconds kReadFailureSleep{1000};
// Retries after the first try, so a loop makes up to 21 attempts with 20 sleeps of 5 seconds
// between them, about 100 seconds. Opening and binding the notification each have their own loop,
// and the calling thread is blocked meanwhile.
constexpr int kOpenRetries = 20;
// The counter must exceed this, so the 101st failure without a good read in between makes the
// engine jump ahead.
constexpr std::uint32_t kReadFailureLimit = 100;
// Compared with the length plus one, which leaves room for a terminator: a path of 1022 characters
// passes, one of 1023 is refused.
constexpr std::size_t kLogFileChars = 1023;
constexpr std::size_t kExpandedLogFileChars = 1025;
constexpr std::size_t kNoticeChars = 99;
// How often a running engine looks for logs registered since it opened; their
// records wait in the log meanwhile, so this bounds the delay only.
constexpr std::chrono::seconds kLogLookInterval{2};

// One log that has a place in the table whether or not the host has it; checkLog decides later
// whether it can be opened.
struct FixedLog {
  const char16_t *name;
  const char16_t *positionName;
  std::uint32_t logBit;
};

// The order is relied on: open() reports the errors of entries 0, 1 and 2 as security, system and
// application and needs those three open. The entries also fill the first places of logs_, in this
// order.
constexpr std::array<FixedLog, Core03::kFixedLogs> kFixedLogTable = {{
    {u"Security", u"LOG_TYPE_SECURITY", 32},
    {u"System", u"LOG_TYPE_SYSTEM", 16},
    {u"Application", u"LOG_TYPE_APPLICATION", 8},
    {u"Directory Service", u"LOG_TYPE_DS", 4},
    {u"DNS Server", u"LOG_TYPE_DNS", 2},
    {u"File Replication Service", u"LOG_TYPE_FRS", 128},
}};

constexpr std::string_view kEventLogPath =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog";

// A key named like the beginning of a fixed log ("Sys", "DNS") is that log's.
bool isFixedLogName(std::u16string_view name) {
  // Cuts the fixed name to the length of the key's name and compares. "Sys" matches "System", but
  // "Security2" does not match, as "Security" has no ninth character. Case matters, and an empty
  // name matches the first entry.
  return std::any_of(
      kFixedLogTable.begin(), kFixedLogTable.end(), [&](const FixedLog &fixed) {
        return std::u16string_view(fixed.name).substr(0, name.size()) == name;
      });
}

std::string narrow(std::u16string_view text) {
  return text.empty() ? std::string() : Vexlo::toNarrowString(text);
}

} // namespace

// Prepares the engine without opening a log; open() does that. A store that cannot be opened is
// only logged, while missing permissions end the construction with an exception, at a point where
// logs_ is still empty.
Core03::Core03(WindowsAgentConfiguration &settings, EventCallback callback,
               Sleeper sleeper, Reader reader)
    : Core(settings, std::move(callback)), sleeper_(std::move(sleeper)),
      reader_(std::move(reader)) {
  // A caller can pass its own reader to replace the platform call; readRecord then needs no check
  // for an empty function.
  if (!reader_) {
    reader_ = [](evt::EventLogHandle handle, std::uint32_t flags,
                 std::uint32_t number, std::span<std::uint8_t> buffer,
                 std::uint32_t &bytes_read, std::uint32_t &bytes_needed) {
      return evt::readEventLog(handle, flags, number, buffer, bytes_read,
                               bytes_needed);
    };
  }
  setEventIdCategories(namedEventIdCategories(EventIdScheme::Classic));
  // The platform's event-log service is up before anything looks for its
  // logs: opening the stand-in's store creates the standard logs and their
  // registry keys on a fresh state directory.
  Status store_status = oslayer::ERROR_SUCCESS;
  if (!evt::processEventStore(store_status)) {
    VEXLO_LOG(core_log::main(), error)
        << "Cannot open the event logs: " << errorText(store_status);
  }
  VEXLO_LOG(core_log::main(), info) << "VEXLO is Running (03 Core)";
  if (!checkPermissions()) {
    VEXLO_LOG(core_log::service(), fatal)
        << "Insufficent Permissions to run correctly";
    // The exception carries no text, so the fatal log line above it is what tells the cause.
    throw std::runtime_error("");
  }
}

// Releases handles only and stores no positions; that is the work of close(), after which the
// table is empty and this loop has nothing to do.
Core03::~Core03() {
  for (Log &log : logs_) {
    closeLog(log);
  }
}

// The sleeps of this class go through here, so a sleeper given to the constructor replaces the
// real waiting in the retry and failure paths.
void Core03::pause(std::chrono::milliseconds duration) {
  if (sleeper_) {
    sleeper_(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// --- Opening and closing.

std::vector<std::u16string> Core03::collectCustomLogNames(bool report) {
  // Returns the event log keys that are not fixed logs. A registry failure gives an empty list,
  // the same as having no custom logs. With report off nothing is logged, which keeps the repeated
  // looks of a running engine quiet.
  std::vector<std::u16string> names;
  Vexlo::WinRegistry registry(oslayer::registry::HKEY_LOCAL_MACHINE,
                              std::string(kEventLogPath));
  const oslayer::registry::KeyHandle key = registry.openKey(false);
  std::vector<std::u16string> keys;
  // Two failures share this branch: the key did not open, or it opened and its subkeys could not
  // be listed. In the second case the key still has to be closed.
  if (key == oslayer::registry::kNullKey ||
      !registry.getSubKeyNames(key, keys)) {
    if (key != oslayer::registry::kNullKey) {
      oslayer::registry::closeKey(key);
    }
    if (!report) {
      return names;
    }
    VEXLO_LOG(core_log::service(), fatal)
        << "CRITICAL ERROR: Cannot open registry "
           "[SYSTEM\\CurrentControlSet\\Services\\EventLog] - openkey failed : "
           "Error code : "
        << oslayer::lastError();
    return names;
  }
  oslayer::registry::closeKey(key);
  for (const std::u16string &name : keys) {
    if (isFixedLogName(name)) {
      continue;
    }
    if (report) {
      VEXLO_LOG(core_log::main(), debug)
          << "Third party Event Log found, processing new log ["
          << Vexlo::escapeControlCharacters(narrow(name)) << "]";
    }
    // Names are cut here, before they reach the table, so lookForNewLogs compares cut names with
    // cut names and does not add a long one again at each look.
    names.push_back(name.substr(0, kNameCapacity));
  }
  return names;
}

// Builds the table of logs, decides where each starts, loads the objectives and then opens what
// exists. Returns 0 when the first three logs are open, 1 when the match index cannot be prepared
// (no log is open then) and 2 when one of the first three is not open. May be called again: it
// starts by closing and resetting what an earlier call left.
std::int32_t Core03::open(std::uint32_t &application_error,
                          std::uint32_t &system_error,
                          std::uint32_t &security_error) {
  application_error = system_error = security_error = 0;
  timeout_counter_ = 0;
  rotation_ = 0;
  read_failures_ = 0;
  last_read_error_ = 0;
  for (Log &log : logs_) {
    closeLog(log);
  }
  // Taken before the keys are listed: a key created between the two calls then shows up as a
  // change at the next look instead of being missed.
  log_key_changes_ = core_registry::keysChangeCount({kEventLogPath});
  const std::vector<std::u16string> custom = collectCustomLogNames();
  // Fixed logs take the first kFixedLogs places and custom ones follow, so an index below
  // kFixedLogs identifies a fixed log throughout the class.
  logs_.assign(kFixedLogs + custom.size(), Log{});
  logNames().clear();
  // Started afresh for the rebuilt table, then kept as a member because lookForNewLogs takes names
  // from the same set for logs that appear later.
  position_names_ = {};
  core_positions::PositionNames &position_names = position_names_;
  for (std::size_t i = 0; i < logs_.size(); ++i) {
    Log &log = logs_[i];
    log.change = std::make_shared<oslayer::sync::SignalEvent>(false);
    if (i < kFixedLogs) {
      log.name = kFixedLogTable[i].name;
      log.positionName =
          position_names.take(log.name, kFixedLogTable[i].positionName);
      log.logBit = kFixedLogTable[i].logBit;
    } else {
      log.name = custom[i - kFixedLogs];
      log.positionName =
          position_names.take(log.name, core_positions::derivedName(log.name));
      log.logBit = kCustomLogBit;
    }
    // Kept in step with logs_, entry for entry; lookForNewLogs appends to both as well.
    logNames().push_back(log.name);
  }
  // A log without a position on a host where the engine kept positions before
  // came into being since (while the agent was stopped, or before a running
  // one looked again): its records are no history. A position of the other
  // engine's kind still counts as one.
  std::vector<bool> positioned;
  for (const Log &log : logs_) {
    // Asked for the whole table before any log is opened, because openLog stores a position for a
    // log that has none and would change the answer for the logs after it.
    positioned.push_back(settings().hasStatusValue(narrow(log.positionName)));
  }
  const bool watched_before =
      std::find(positioned.begin(), positioned.end(), true) != positioned.end();
  for (std::size_t i = 0; i < logs_.size(); ++i) {
    // If just System has a stored position, a custom log without one is read from its oldest
    // record. If no log has one, this is a first start and the flag stays false for all.
    logs_[i].readFromFirst = watched_before && !positioned[i];
  }
  setLogSizes();
  clearObjectives();
  loadTruncationTexts();
  setObjectiveCount(loadObjectives(0));
  if (!prepareMatchIndex()) {
    return 1;
  }

  trace("Opening event log sources");
  std::uint32_t last_error = 0;
  for (std::size_t i = 0; i < logs_.size(); ++i) {
    Log &log = logs_[i];
    // A log that does not exist is no error. It stays in the table marked absent, and
    // lookForNewLogs opens it once it appears.
    if (checkLog(log.name, leaveRetention()) == 0) {
      log.absent = true;
      continue;
    }
    if (openLog(log)) {
      continue;
    }
    // Fetched before anything is logged, since other calls may replace the last error. openLog
    // sets it as its final step before returning false.
    const Status code = oslayer::lastError();
    last_error = code;
    VEXLO_LOG(core_log::main(), warning)
        << "Failed to subscribe to '"
        << Vexlo::escapeControlCharacters(narrow(log.name))
        << "' events. Error = " << errorText(code);
    // The index stands for the order of kFixedLogTable. The caller gets no separate error for the
    // other logs; their failures appear in the warning above.
    if (code != 0) {
      if (i == 0) {
        security_error = code;
      } else if (i == 1) {
        system_error = code;
      } else if (i == 2) {
        application_error = code;
      }
    }
  }
  const auto isOpen = [this](std::size_t i) {
    return logs_[i].handle != evt::kNullEventLog;
  };
  next_log_look_ = std::chrono::steady_clock::now() + kLogLookInterval;
  // Any other log may be missing or fail without failing the whole open. An absent core log also
  // leads to the return of 2, with its error value left at 0.
  if (isOpen(0) && isOpen(1) && isOpen(2)) {
    return 0;
  }
  VEXLO_LOG(core_log::main(), fatal)
      << "FATAL ERROR: Couldn't Subscribe to Core Events! Error = "
      << last_error;
  return 2;
}

// Opens the log, binds its change event, then places log.position between the oldest record and
// the next number to be written. On failure the handle is null and the last error is set, which
// callers depend on. log.change must exist already; it is kept across reopenings.
bool Core03::openLog(Log &log) {
  const std::string name = narrow(log.name);
  // Where this run's reading stood (0 at the first open).
  const std::uint32_t read_before = log.position;
  VEXLO_LOG(core_log::main(), debug)
      << "Log: Subscribing to: " << Vexlo::escapeControlCharacters(name);
  Status status = oslayer::ERROR_SUCCESS;
  for (int attempt = 0;; ++attempt) {
    status = evt::openEventLog("", name, log.handle);
    if (status == oslayer::ERROR_SUCCESS) {
      break;
    }
    // The rest of the class tests the handle to see whether a log can be read, so a failed attempt
    // must not leave a value in it.
    log.handle = evt::kNullEventLog;
    if (attempt == kOpenRetries) {
      VEXLO_LOG(core_log::main(), debug)
          << " -> wont reopen after 20 attempts. Bailing out.";
      VEXLO_LOG(core_log::main(), debug)
          << "Log: Failed opening: " << Vexlo::escapeControlCharacters(name);
      // Set after the log lines, so that whatever they do cannot replace the code the caller
      // reads.
      oslayer::setLastError(status);
      return false;
    }
    trace(" -> Could not re-open event log.. - sleeping for 5 seconds (Error "
          "code was " +
          std::to_string(status));
    pause(kRetrySleep);
  }
  // Bounded like the open: a log that never accepts a notification must not
  // keep the service from starting or stopping.
  for (int attempt = 0;; ++attempt) {
    status = evt::notifyChangeEventLog(log.handle, log.change);
    if (status == oslayer::ERROR_SUCCESS) {
      break;
    }
    if (attempt == kOpenRetries) {
      VEXLO_LOG(core_log::main(), warning)
          << "Log: cannot be notified of changes, giving up: "
          << Vexlo::escapeControlCharacters(name);
      // The log itself is open at this point. Without this the handle would stay set and the log
      // would count as open although its writes are not announced.
      closeLog(log);
      oslayer::setLastError(status);
      return false;
    }
    VEXLO_LOG(core_log::main(), debug)
        << " -> Could not re-bind to event log.. sleeping for 5 seconds";
    pause(kRetrySleep);
  }

  std::uint32_t oldest = 0;
  std::uint32_t count = 0;
  status = evt::getOldestEventLogRecord(log.handle, oldest);
  if (status == oslayer::ERROR_SUCCESS) {
    status = evt::getNumberOfEventLogRecords(log.handle, count);
  }
  if (status != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(core_log::main(), debug)
        << "Log: Failed opening: " << Vexlo::escapeControlCharacters(name);
    closeLog(log);
    oslayer::setLastError(status);
    return false;
  }
  log.knownOldest = oldest;
  // The number the next written record gets. With oldest 101 and 50 records, numbers 101 to 150
  // are present and next is 151; an empty log has next equal to oldest.
  const std::uint32_t next = oldest + count;
  // Handed to reopenLog, which needs the upper bound found by this open to judge its own position.
  last_open_next_ = next;
  VEXLO_LOG(core_log::main(), debug)
      << " -> CurrentID: " << next << " Records: " << count
      << " Oldest ID:" << oldest;

  // A new run pass goes on after the records of the last one that a queue
  // still holds: the stored position trails them, and reading from it would
  // queue them a second time.
  std::uint32_t stored = settings().readStatusNumber(narrow(log.positionName));
  const std::string held = narrow(heldBookmark(log.positionName));
  if (std::uint32_t number = 0;
      !held.empty() &&
      std::from_chars(held.data(), held.data() + held.size(), number).ec ==
          std::errc() &&
      number != 0) {
    // The held number replaces the stored one when it parses and is not 0. Otherwise the stored
    // position stands.
    stored = number;
  }
  // Zero means that nothing is stored, which is why 0 is not accepted as a position by
  // storeBookmark either.
  if (stored == 0) {
    // A first start begins after the records present, a log that came into
    // being later at its oldest record; the point is stored at once: a stop
    // before anything was sent must not make the next start skip what was
    // written meanwhile.
    log.position = log.readFromFirst ? oldest : next;
    trace("-> No Bookmark starting logging from id: " +
          std::to_string(log.position));
    storeEnginePosition(log.positionName,
                        Vexlo::toWideString(std::to_string(log.position)));
    // Marks the value as written, so storeReadPositions leaves the log alone until reading has
    // moved on.
    log.storedPosition = log.position;
    if (log.readFromFirst) {
      VEXLO_LOG(core_log::main(), info)
          << "Channel " << Vexlo::escapeControlCharacters(name)
          << ": new since the agent began watching, reading it from its first "
             "record";
    } else {
      VEXLO_LOG(core_log::main(), info)
          << "Channel " << Vexlo::escapeControlCharacters(name)
          << ": first start, reading records after record " << next - 1;
    }
  } else {
    trace(" -> Bookmark found, name: " + narrow(log.positionName) +
          ", ID: " + std::to_string(stored));
    log.position = stored;
    // With oldest 101 and next 151, a position of 151 is kept: all is read and nothing is new.
    // From 152 on the number cannot belong to this log's present records, so reading starts over
    // at 101.
    if (log.position > next) {
      log.position = oldest;
      trace(" -> Bookmark is Newer than current ID, log has wrapped. "
            "Resetting to oldest ID");
    } else if (log.position < oldest) {
      trace(" -> Bookmark is older than the oldest record, reseting to oldest "
            "ID: " +
            std::to_string(oldest) +
            ", Events Missed: " + std::to_string(oldest - log.position));
      // Overwritten or cleared while the agent was stopped: told as a loss
      // met while running is. At a reopen the stored position may trail what
      // this run read already, which was not lost.
      const std::uint32_t read_up_to = std::max(log.position, read_before);
      // With oldest 101, a stored position of 60 and nothing read in this run, 41 records are told
      // as lost. Had this run already read up to 90, the loss would be 11.
      if (read_up_to < oldest) {
        core_log::recordsRemovedUnread(name, oldest - read_up_to);
      }
      log.position = oldest;
    }
    trace(" -> Bookmark updated, ID: " + std::to_string(log.position) +
          " Behind(events): " + std::to_string(next - log.position));
  }
  if (log.position < next) {
    // Records written while the agent was stopped: no write will announce
    // them, so the first pass reads them instead of a forced read much later.
    log.change->set();
  }
  VEXLO_LOG(core_log::main(), debug)
      << "Log: Successfully opened: " << Vexlo::escapeControlCharacters(name);
  return true;
}

// Called in every pass, so two cheap checks come first: the time since the last look, then the
// registry's change count. Past them, unknown names are added and each absent log is checked
// again. It needs the table built by open(), as the search skips the first kFixedLogs entries.
void Core03::lookForNewLogs() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_log_look_) {
    return;
  }
  next_log_look_ = now + kLogLookInterval;
  const std::uint64_t changes = core_registry::keysChangeCount({kEventLogPath});
  if (changes == log_key_changes_) {
    return;
  }
  // Remembered before the keys are listed, for the same reason as in open(): a change during the
  // listing triggers another look.
  log_key_changes_ = changes;
  const std::size_t known = logs_.size();
  for (const std::u16string &name : collectCustomLogNames(false)) {
    const bool listed =
        std::any_of(logs_.begin() + kFixedLogs, logs_.end(),
                    [&](const Log &log) { return log.name == name; });
    if (listed) {
      continue;
    }
    // Growing logs_ may move its entries, so no reference to a log may be held across this call.
    // processEvents takes its reference after the look is over.
    Log &log = logs_.emplace_back();
    log.name = name;
    log.positionName =
        position_names_.take(log.name, core_positions::derivedName(log.name));
    log.logBit = kCustomLogBit;
    log.change = std::make_shared<oslayer::sync::SignalEvent>(false);
    // Entered as absent so that the loop below handles it like a fixed log that was missing at the
    // start: it is opened once checkLog finds its file, in this look or a later one.
    log.absent = true;
    logNames().push_back(name);
  }
  if (logs_.size() != known) {
    setLogSizes();
  }
  for (Log &log : logs_) {
    if (!log.absent || checkLog(log.name, leaveRetention()) == 0) {
      continue;
    }
    log.absent = false;
    // Takes effect in openLog only when no position is stored or held. The log is then read from
    // its oldest record, so what was written before this look is not skipped.
    log.readFromFirst = true;
    VEXLO_LOG(core_log::main(), info)
        << "Event log '" << Vexlo::escapeControlCharacters(narrow(log.name))
        << "' appeared while the agent runs";
    if (!openLog(log)) {
      VEXLO_LOG(core_log::main(), warning)
          << "Failed to subscribe to '"
          << Vexlo::escapeControlCharacters(narrow(log.name))
          << "' events. Error = " << errorText(oslayer::lastError());
    }
  }
}

// Clearing the handle makes a second call harmless. Position and change event are left as they
// are, which reopenLog builds on.
void Core03::closeLog(Log &log) {
  if (log.handle != evt::kNullEventLog) {
    evt::closeEventLog(log.handle);
    log.handle = evt::kNullEventLog;
  }
}

// Closes and opens again, then restores the reading point of this run if it still fits. With
// reset_to_oldest the next readLog starts at the oldest record whatever the position says.
void Core03::reopenLog(Log &log, bool reset_to_oldest) {
  // The position read so far stays where the log still holds it: the stored
  // one may lag behind by up to a hundred records, or be none at all, which
  // would start at future records.
  const std::uint32_t position = log.position;
  closeLog(log);
  if (reset_to_oldest) {
    log.resetToOldest = true;
  }
  // Say 200 is stored, 260 was reached and the log holds 101 to 300: openLog goes back to 200 and
  // this returns to 260. If the log now holds 1 to 5, 260 is past the next number 6, and the
  // choice of openLog stands.
  if (openLog(log) && position != 0 && position >= log.knownOldest &&
      position <= last_open_next_) {
    log.position = position;
  }
}

void Core03::storeBookmark(const std::u16string &name,
                           const std::u16string &position) {
  std::uint32_t number = 0;
  const std::string text = narrow(position);
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be a number from 1 to 4294967295. Text such as "12a", an empty string or a
  // value that does not fit is refused, and the position stored earlier remains.
  if (error != std::errc() || end != text.data() + text.size() || number == 0) {
    VEXLO_LOG(core_log::main(), error)
        << "Not a log position, not stored for "
        << Vexlo::escapeControlCharacters(narrow(name)) << ": "
        << Vexlo::escapeControlCharacters(text);
    return;
  }
  if (!settings().writeStatusNumber(narrow(name), number)) {
    VEXLO_LOG(core_log::main(), error)
        << "Cannot write the position "
        << Vexlo::escapeControlCharacters(narrow(name))
        << " : it will be read again from an older record on restart";
  }
}

// Saves how far reading has come for logs with nothing queued. With due_only it writes at most
// once per kBookmarkInterval, which lets readLog call it before each record.
void Core03::storeReadPositions(bool due_only) {
  const auto now = std::chrono::steady_clock::now();
  if (due_only && now - last_position_store_ < kBookmarkInterval) {
    return;
  }
  last_position_store_ = now;
  for (Log &log : logs_) {
    // A log that was never opened has no position: writing its 0 would erase
    // the position an earlier run stored for it. While one of its events is
    // held, delivery stores the position (the event's) instead.
    if (log.position == 0 || log.position == log.storedPosition ||
        stillHeld(log.lastQueued) || holdsRecords(log.positionName)) {
      continue;
    }
    storeEnginePosition(log.positionName,
                        Vexlo::toWideString(std::to_string(log.position)));
    // Later calls skip the log until its position differs from this one, so a quiet log causes no
    // further writes.
    log.storedPosition = log.position;
  }
}

void Core03::close() {
  VEXLO_LOG(core_log::main(), info) << "VEXLO Closing";
  // What was delivered up to here, and where reading stands for the logs with
  // nothing on its way, is not read again at the next start.
  flushBookmarks(false);
  // Delivered positions go first, then the reading positions of the logs with nothing held. Both
  // have to happen before the table is cleared, since the positions live in it.
  storeReadPositions(false);
  for (Log &log : logs_) {
    closeLog(log);
  }
  logs_.clear();
  clearObjectives();
}

// --- The reading pass.

void Core03::processEvents(Vexlo::EventBuffer<_msgcache> * /*usb*/) {
  // Delivered positions and reading positions are stored even when reading
  // has gone quiet.
  flushBookmarks(true);
  storeReadPositions(true);
  // Done before the groups are counted, because it can add logs; indexes and references taken
  // earlier could be out of date.
  lookForNewLogs();
  // A wait covers at most kMaxWaitEvents logs: every group is looked at
  // without waiting, then each is waited on for its share of the pass's wait.
  const std::size_t group_size = oslayer::sync::kMaxWaitEvents;
  // Rounded up: if the limit were 64, 70 logs would give (70 + 63) / 64 = 2 groups, the second
  // with 6 logs.
  const std::size_t groups = (logs_.size() + group_size - 1) / group_size;
  std::optional<std::size_t> selected;
  // An empty table counts as a failed wait, so the pass sleeps below instead of returning at once
  // and spinning, and the division by groups is not reached.
  bool failed = groups == 0;
  std::vector<oslayer::sync::SignalEventPtr> events;
  // The first round has a timeout of 0, so a log in a later group that is already signalled does
  // not wait behind the quiet groups before it. The second round does the waiting.
  for (int round = 0; round < 2 && !selected && !failed; ++round) {
    const std::uint32_t timeout =
        round == 0 ? 0
                   : std::max<std::uint32_t>(
                         kWaitMs / static_cast<std::uint32_t>(groups), 1);
    for (std::size_t group = 0; group < groups; ++group) {
      const std::size_t first = group * group_size;
      const std::size_t count = std::min(group_size, logs_.size() - first);
      events.clear();
      for (std::size_t i = 0; i < count; ++i) {
        events.push_back(logs_[first + i].change);
      }
      const Status result = oslayer::sync::waitForAny(events, timeout);
      if (result == oslayer::sync::WAIT_FAILED) {
        failed = true;
        break;
      }
      // Only a result inside this group names a log; any other value is treated as no signal and
      // the search goes on.
      if (result != oslayer::WAIT_TIMEOUT &&
          result < oslayer::sync::WAIT_OBJECT_0 + count) {
        // The result counts within the group, so the start of the group is added: entry 3 of a
        // group starting at 64 is log 67.
        selected = first + (result - oslayer::sync::WAIT_OBJECT_0);
        break;
      }
    }
  }
  if (failed) {
    // Keeps a wait that fails again and again from turning the caller's loop into a busy one.
    pause(kWaitFailedSleep);
    return;
  }
  if (selected) {
    // Reset before reading. A record written during the read signals the event again and brings
    // another pass; resetting afterwards could wipe out that signal.
    logs_[*selected].change->reset();
  } else {
    if (timeout_counter_ < kTimeoutsBeforeForcedRead) {
      ++timeout_counter_;
      return;
    }
    // A fixed log that stayed quiet this long is read once in case a
    // notification was missed.
    timeout_counter_ = 0;
    // Moves on from the log read last time, so forced reads go round the open fixed logs.
    // rotation_ starts at 0, so the first one tries entry 1. At most kFixedLogs steps are made,
    // the last of which returns to the starting log.
    for (std::size_t step = 0; step < kFixedLogs; ++step) {
      rotation_ = static_cast<std::uint16_t>((rotation_ + 1) % kFixedLogs);
      if (logs_[rotation_].handle != evt::kNullEventLog) {
        break;
      }
    }
    VEXLO_LOG(core_log::main(), debug)
        << "20 seconds have elapsed. Checking a log file: " << rotation_;
    if (logs_[rotation_].handle == evt::kNullEventLog) {
      VEXLO_LOG(core_log::main(), error)
          << "Oh dear. I can't seem to find the next open log file. Something "
             "quite strange is going on here.";
      return;
    }
    selected = rotation_;
  }
  Log &log = logs_[*selected];
  // A log that is absent or failed to open also has a change event, so a signal alone does not
  // prove that there is a handle to read from.
  if (log.handle != evt::kNullEventLog) {
    readLog(log);
  }
}

// Reads from log.position to the newest record seen at the start of the call; later records signal
// the change event and get their own pass. The position moves past a record once it is handled or
// given up, so an early return resumes at the record it stopped at.
void Core03::readLog(Log &log) {
  const std::string name = narrow(log.name);
  std::uint32_t oldest = 0;
  std::uint32_t count = 0;
  if (evt::getOldestEventLogRecord(log.handle, oldest) !=
          oslayer::ERROR_SUCCESS ||
      evt::getNumberOfEventLogRecords(log.handle, count) !=
          oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(core_log::main(), debug)
        << "Failed getting details about the event log, resubscribing";
    reopenLog(log, true);
    // Asks for another pass right away. Without it the log would wait for its next write or a
    // forced read.
    log.change->set();
    return;
  }
  const std::uint32_t newest = oldest + count - 1;
  VEXLO_LOG(core_log::main(), debug)
      << "OLDEST: " << oldest << " Number: " << count << " Newest: " << newest;
  // Leaves before newest is used: with a count of 0 it lies below the oldest number, and wraps
  // round if oldest is 0 too.
  if (count == 0) {
    VEXLO_LOG(core_log::main(), debug)
        << "No events in the current file. Popping back out to the main loop.";
    return;
  }
  // The oldest number grows as old records are overwritten, so a smaller one means that numbering
  // began again. The reopening records the new value in knownOldest, and the next pass does not
  // land here again.
  if (oldest < log.knownOldest) {
    VEXLO_LOG(core_log::main(), info)
        << "Oldest Event log is less than the last known value. Log must have "
           "recycled. Prev was "
        << log.knownOldest << " current is " << oldest
        << ". Reopening log file from the start.";
    reopenLog(log, true);
    log.change->set();
    return;
  }
  // Records were overwritten faster than they were read. At position 120 with oldest 131, the 11
  // records 120 to 130 are told as lost.
  if (log.position < oldest) {
    // The records from the oldest on are still there to be read.
    VEXLO_LOG(core_log::service(), info)
        << "Acceleration problem: I have lost my old event pointer. "
           "Recalculating";
    core_log::recordsRemovedUnread(name, oldest - log.position);
    log.position = oldest;
  }
  log.knownOldest = oldest;
  const std::uint32_t start = log.resetToOldest ? oldest : log.position;
  // The request holds for one pass. Left set, it would make each later pass read the whole log
  // again.
  log.resetToOldest = false;
  // Everything is read already, as after a forced read of a quiet log: position is then newest +
  // 1.
  if (start > newest) {
    return;
  }
  if (start != log.position) {
    log.position = start;
  }

  std::vector<std::uint8_t> bytes;
  // Counted in 64 bits, because with newest at 4294967295 a 32-bit counter would wrap to 0 and the
  // loop would not end.
  for (std::uint64_t r = start; r <= newest; ++r) {
    const auto record_number = static_cast<std::uint32_t>(r);
    // A long backlog is read within one pass, so positions are saved along the way and a sudden
    // stop costs less rereading.
    storeReadPositions(true);
    if (!isRunning()) {
      return;
    }
    Status status = oslayer::ERROR_SUCCESS;
    if (!readRecord(log, record_number, bytes, status)) {
      last_read_error_ = status;
      switch (status) {
      // Moving past the record matters: otherwise each pass would stop at it again and the records
      // behind it would stay unread.
      case oslayer::ERROR_INSUFFICIENT_BUFFER:
        // Larger than any read can take: nothing more can be done for it.
        log.position = record_number + 1;
        continue;
      // The record cannot be had at present. The position is left alone and the pass ends, so the
      // same number is tried next time, until too many such failures have piled up.
      case oslayer::ERROR_HANDLE_EOF:
      case oslayer::ERROR_INVALID_PARAMETER:
      case oslayer::RPC_S_UNKNOWN_IF:
        // The count is shared by all logs, and a good read of any of them sets it back to 0.
        if (++read_failures_ > kReadFailureLimit) {
          read_failures_ = 0;
          VEXLO_LOG(core_log::service(), info)
              << "Acceleration problem: Small audit buffer means that I "
                 "cannot catch up to the most recent audit event. Sleeping "
                 "for a moment.";
          pause(kReadFailureSleep);
          std::uint32_t now_oldest = 0;
          std::uint32_t now_count = 0;
          if (evt::getOldestEventLogRecord(log.handle, now_oldest) ==
                  oslayer::ERROR_SUCCESS &&
              evt::getNumberOfEventLogRecords(log.handle, now_count) ==
                  oslayer::ERROR_SUCCESS) {
            log.knownOldest = now_oldest;
            // Gives up on the backlog and goes on at the newest record: with oldest 101 and 50
            // records, at 150.
            log.position = now_oldest + now_count - 1;
          }
        }
        return;
      // Ends more than the pass: reportCorruptLog also sets the engine to not running.
      case oslayer::ERROR_EVENTLOG_FILE_CORRUPT:
        reportCorruptLog(log);
        return;
      case oslayer::ERROR_EVENTLOG_FILE_CHANGED:
        VEXLO_LOG(core_log::service(), debug)
            << Vexlo::escapeControlCharacters(name)
            << " has been cleared. Reopening eventlog file.";
        reopenLog(log, true);
        VEXLO_LOG(core_log::service(), debug)
            << "Eventlog has been cleared. Re-created pointers to log";
        log.change->set();
        return;
      default:
        trace("An unknown error occurred - g_dwLastError is " +
              std::to_string(status) + ". Continuing.");
        pause(kReadFailureSleep);
        // Read again from this record next time: a passing failure must not
        // skip the records after it.
        reopenLog(log, false);
        return;
      }
    }
    // A good read ends the run of failures, so scattered ones do not add up to the limit.
    read_failures_ = 0;

    evt::ClassicRecordFields record;
    evt::ClassicRecordHeader header;
    if (evt::parseClassicRecord(bytes, record, &header) !=
        oslayer::ERROR_SUCCESS) {
      VEXLO_LOG(core_log::main(), error)
          << "Skipping damaged record " << record_number << " of log "
          << Vexlo::escapeControlCharacters(name)
          << ": its offsets or lengths point outside the record";
      // The bytes would be just as damaged at the next read, so the record is passed over instead
      // of blocking the log.
      log.position = record_number + 1;
      continue;
    }
    VEXLO_LOG(core_log::main(), debug)
        << "PELR Len:" << header.length << " RecordNum: " << header.recordNumber
        << " TimeGen:" << header.timeGenerated
        << " TimeWr: " << header.timeWritten << " EventID: " << header.eventId
        << " Actual ID:" << (header.eventId & 0xFFFF)
        << " EventType: " << header.eventType
        << " NumStrings: " << header.numStrings
        << " EventCat: " << header.eventCategory
        << " StringOff:" << header.stringOffset
        << " UserSidLen:" << header.userSidLength
        << " UserSidOff: " << header.userSidOffset
        << " DataLen: " << header.dataLength
        << " DataOff: " << header.dataOffset;
    _msgcache work;
    work.logName = log.name.substr(0, _msgcache::kLogNameCapacity - 1);
    // Windows keeps severity and facility in the upper 16 bits of an event identifier; the lower
    // half is the event number. 0x80001234 becomes 0x1234.
    work.eventId = static_cast<std::int32_t>(record.eventId & 0xFFFF);
    if (!handleRecord(work, record, log)) {
      // Read again at the next pass: nothing after a refused record may be
      // counted as read before it. That pass comes once delivery has made
      // room, not at the log's next write.
      awaitRoom(sleeper_, "Failed to queue event - cache is full");
      log.change->set();
      return;
    }
    // Reached only when the record was accepted, so a refused one is read again from the same
    // number.
    log.position = record_number + 1;
  }
}

// Fetches the data starting at one record into bytes. On false, status tells why and bytes is
// unchanged; readLog chooses what to do from that status. The seek flag makes each read start at
// the given number, so no read position has to be carried between calls.
bool Core03::readRecord(Log &log, std::uint32_t number,
                        std::vector<std::uint8_t> &bytes, Status &status) {
  constexpr std::uint32_t kFlags =
      evt::EVENTLOG_SEEK_READ | evt::EVENTLOG_FORWARDS_READ;
  buffer_.assign(kReadBufferBytes, 0);
  std::uint32_t read = 0;
  std::uint32_t needed = 0;
  status = reader_(log.handle, kFlags, number, buffer_, read, needed);
  // One second try, made only if the size asked for is really larger than the buffer and within
  // the reader's limit. If that try fails, its status goes through the checks below like that of a
  // first read.
  if (status == oslayer::ERROR_INSUFFICIENT_BUFFER &&
      needed <= evt::kMaxEventLogReadBytes && needed > buffer_.size()) {
    // A long record is read whole into a buffer of its own size.
    std::vector<std::uint8_t> large(needed, 0);
    status = reader_(log.handle, kFlags, number, large, read, needed);
    if (status == oslayer::ERROR_SUCCESS) {
      // The reported length is capped at the buffer's size, so a larger count cannot lead to
      // copying past its end.
      bytes.assign(large.begin(),
                   large.begin() + std::min<std::size_t>(read, large.size()));
      return true;
    }
  }
  if (status == oslayer::ERROR_INSUFFICIENT_BUFFER) {
    VEXLO_LOG(core_log::service(), error)
        << "Not enough buffer available for a event log record. Dropped "
           "event.";
    VEXLO_LOG(core_log::service(), debug)
        << "loop info: dwEvLogStart: " << log.position
        << " - dwEvLogCounter: " << number;
    VEXLO_LOG(core_log::service(), debug)
        << "Minimum number of bytes needed is aparently " << needed
        << ". Bytes read is " << read;
    return false;
  }
  if (status != oslayer::ERROR_SUCCESS) {
    return false;
  }
  bytes.assign(buffer_.begin(),
               buffer_.begin() + std::min<std::size_t>(read, buffer_.size()));
  return true;
}

// Sends a notice through the normal delivery path, then stops the engine. The stop does not depend
// on the notice being accepted.
void Core03::reportCorruptLog(const Log &log) {
  const std::string name = narrow(log.name);
  VEXLO_LOG(core_log::main(), error)
      << Vexlo::escapeControlCharacters(name)
      << " has been corrupted!! Sending warning message and going to sleep";
  _msgcache notice;
  notice.criticality[0] = 4;
  notice.computer = Vexlo::toWideString(hostAddress().substr(0, kNoticeChars));
  // Both the name and the finished text are cut to 99 characters. A long name therefore pushes out
  // the end of the message, and one of 99 characters leaves no room for it.
  notice.data = (name.substr(0, kNoticeChars) +
                 " has been corrupted!! Sending warning message and going to "
                 "sleep")
                    .substr(0, kNoticeChars);
  notice.eventCounter = nextEventCounter();
  // The counter moves on only if the notice was accepted; a refused one leaves its number free for
  // the next event.
  if (deliverEvent(buildEvent(notice))) {
    setEventCounter(advanceCounter(nextEventCounter()));
  }
  VEXLO_LOG(core_log::service(), warning)
      << Vexlo::escapeControlCharacters(notice.data);
  setRunning(false);
}

std::int32_t Core03::advanceCounter(std::int32_t counter) const {
  // A signed counter that never takes -1 or 0.
  if (counter == -2) {
    return 1;
  }
  // The wrap from the largest to the smallest value is spelled out because overflow of a signed
  // integer is undefined in C++. From there the counter climbs through the negative values to -2
  // and continues at 1.
  return counter == std::numeric_limits<std::int32_t>::max()
             ? std::numeric_limits<std::int32_t>::min()
             : counter + 1;
}

// --- The log check.

std::int32_t Core03::checkLog(const std::u16string &name,
                              std::int32_t leave_retention) {
  // Returns 1 when the log's key opens, its File value can be read and expanded, and that file
  // exists; otherwise 0. Retention is handled last, and a failure there is logged without changing
  // the answer.
  const std::string log = narrow(name);
  std::string path(kEventLogPath);
  path.append("\\").append(log);
  const core_registry::OpenKey key(path);
  if (!key.isOpen()) {
    VEXLO_LOG(core_log::main(), debug)
        << "Cannot determine if log exists - openkey failed"
        << Vexlo::escapeControlCharacters(log);
    return 0;
  }
  std::string file;
  if (!key.readText("File", file) || file.size() + 1 > kLogFileChars) {
    VEXLO_LOG(core_log::main(), debug)
        << "Cannot determine if log exists - queryvalueex failed:"
        << Vexlo::escapeControlCharacters(log);
    return 0;
  }
  // The File value may hold variables such as %SystemRoot%, so it has to be expanded before the
  // file system can be asked about it.
  std::string expanded;
  if (oslayer::host::expandEnvironmentStrings(
          file, expanded, kExpandedLogFileChars) != oslayer::ERROR_SUCCESS ||
      expanded.empty()) {
    VEXLO_LOG(core_log::main(), debug)
        << "String just wont expand in checklogexists. Log probably doesnt "
           "exist: "
        << Vexlo::escapeControlCharacters(log);
    return 0;
  }
  std::error_code error;
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // missing.
  if (!std::filesystem::exists(expanded, error)) {
    return 0;
  }
  // Starts at 0, so a value that cannot be read looks like one that needs no change and nothing is
  // written.
  std::uint32_t retention = 0;
  if (!key.readDword("Retention", retention)) {
    VEXLO_LOG(core_log::main(), debug)
        << "Cannot check log retention settings - queryvalueex failed for log"
        << Vexlo::escapeControlCharacters(log);
  }
  VEXLO_LOG(core_log::main(), debug)
      << "Log retention settings are set to " << retention << " for log "
      << Vexlo::escapeControlCharacters(log);
  // Zero in leave_retention allows the setting to be changed. It is written only when it differs
  // from 0, which spares the registry a write at each check.
  if (leave_retention == 0 && retention != 0 &&
      !key.writeDword("Retention", 0)) {
    VEXLO_LOG(core_log::main(), debug)
        << "Cannot set log retention settings - regsetvalueex failed for log "
        << Vexlo::escapeControlCharacters(log);
  }
  return 1;
}

// --- Engine slots answered from the legacy id scheme.

bool Core03::isPrivilegeUseEvent(std::int32_t id) {
  // This and the functions below look the id up in the classic scheme, the same one the
  // constructor takes its categories from. The two must agree, or an event could be named by one
  // scheme and sorted by another.
  return isEventInArea(EventIdScheme::Classic, EventArea::PrivilegeUse, id);
}
bool Core03::isProcessEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Classic, EventArea::Process, id);
}
bool Core03::isSystemEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Classic, EventArea::System, id);
}
bool Core03::isLogonLogoffEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Classic, EventArea::LogonLogoff, id);
}
bool Core03::isAccountLogonEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Classic, EventArea::AccountLogon, id);
}
bool Core03::isAccountManagementEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Classic, EventArea::AccountManagement,
                       id);
}
bool Core03::isObjectAccessEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Classic, EventArea::ObjectAccess, id);
}
bool Core03::isFilteringPlatformEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Classic, EventArea::FilteringPlatform,
                       id);
}
bool Core03::isPolicyChangeEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Classic, EventArea::PolicyChange, id);
}
bool Core03::isDirectoryServiceAccessEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Classic,
                       EventArea::DirectoryServiceAccess, id);
}
bool Core03::isUsbEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Classic, EventArea::Usb, id);
}
bool Core03::isOtherObjectAccessEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Classic, EventArea::OtherObjectAccess,
                       id);
}

// Adds the audit categories needed to have this event id recorded. The shared legacy rules run
// first, and object access is added on top for ids in that area. The result is true for any id,
// including one that adds nothing here.
bool Core03::noteRequiredAuditCategories(std::int32_t id, std::int32_t flags) {
  noteLegacyAuditCategories(id, flags);
  if (isObjectAccessEvent(id)) {
    addRequiredAuditFlags(kAuditObjectAccess, flags);
  }
  return true;
}
