#include "oslayer/eventlog/classic_eventlog.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oslayer/eventlog/event_record.h"
#include "oslayer/eventlog/event_store.h"
#include "oslayer/eventlog/event_xml.h"
#include "oslayer/eventlog/linux/store_files.h"
#include "oslayer/eventlog/linux/store_watcher.h"
#include "oslayer/security/sid.h"
#include "oslayer/state/state_dir.h"

namespace oslayer::eventlog {
namespace {

constexpr std::string_view kFallbackLog = "Application";
constexpr std::uint64_t kAuditFailureKeyword = 0x0010000000000000ull;
constexpr std::uint64_t kAuditSuccessKeyword = 0x0020000000000000ull;
constexpr std::uint64_t kFileTimeUnitsPerSecond = 10000000;
constexpr std::uint64_t kMaxRecordNumber = std::numeric_limits<std::uint32_t>::max();

// The change notification of one handle: what the log looked like at the last check, and the
// events to set when that changes. Checked on the store watcher's thread.
struct Notification {
  std::mutex mutex;
  std::shared_ptr<EventStore> store;
  std::string channel;
  std::uint64_t last_record_id = 0;          // guarded by mutex
  std::uint64_t clear_count = 0;             // guarded by mutex
  std::vector<sync::SignalEventPtr> events;  // guarded by mutex

  void check() {
    ChannelInfo info;
    if (store->channelInfo(channel, info) != ERROR_SUCCESS) {
      // Wake the reader: it meets the error in its read and retries, rather than missing this
      // change until a later write.
      std::lock_guard lock(mutex);
      for (const sync::SignalEventPtr& event : events) {
        event->set();
      }
      return;
    }
    std::lock_guard lock(mutex);
    if (info.last_record_id != last_record_id || info.clear_count != clear_count) {
      last_record_id = info.last_record_id;
      clear_count = info.clear_count;
      for (const sync::SignalEventPtr& event : events) {
        event->set();
      }
    }
  }
};

struct OpenLog {
  std::string channel;
  std::uint64_t clear_count = 0;               // at open: another value means the log was cleared
  std::optional<std::uint32_t> next;           // where a sequential read goes on
  std::shared_ptr<Notification> notification;  // once notifyChangeEventLog was called
  std::shared_ptr<StoreCheck> notification_check;  // keeps the watcher calling it
  // Records built by a forward read through numbers that are ids, from the number of the first
  // on: a reader that seeks each record in turn (its buffer filled with the ones after it each
  // time) finds the next ones built. A record keeps its id and its content while it is there.
  std::uint32_t built_from = 0;
  std::deque<std::vector<std::uint8_t>> built;
};

struct OpenLogs {
  std::mutex mutex;
  std::map<std::uint64_t, OpenLog> logs;  // guarded by mutex
  std::uint64_t next_handle = 1;          // guarded by mutex
};

OpenLogs& openLogs() {
  static OpenLogs* logs = new OpenLogs;  // lives to the end of the process
  return *logs;
}

std::uint32_t unixSeconds(std::uint64_t file_time) {
  if (file_time < kFileTimeUnixEpoch) {
    return 0;
  }
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>((file_time - kFileTimeUnixEpoch) / kFileTimeUnitsPerSecond,
                              std::numeric_limits<std::uint32_t>::max()));
}

std::uint16_t eventTypeOf(const EventRecord& record) {
  const std::uint64_t keywords = record.keywords.value_or(0);
  if ((keywords & kAuditFailureKeyword) != 0) {
    return EVENTLOG_AUDIT_FAILURE;
  }
  if ((keywords & kAuditSuccessKeyword) != 0) {
    return EVENTLOG_AUDIT_SUCCESS;
  }
  switch (record.level.value_or(0)) {
    case 0:
      return EVENTLOG_SUCCESS;
    case 1:
    case 2:
      return EVENTLOG_ERROR_TYPE;
    case 3:
      return EVENTLOG_WARNING_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}

// The layout ends texts with NUL: a value holding one is cut there.
std::string untilNul(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

void collectLeafTexts(const XmlNode& node, std::vector<std::string>& strings) {
  bool has_elements = false;
  for (const XmlNode& child : node.children) {
    if (!child.isText()) {
      has_elements = true;
      collectLeafTexts(child, strings);
    }
  }
  if (!has_elements) {
    strings.push_back(untilNul(node.innerText()));
  }
}

// The store's view of a channel as classic numbers: oldest and count, and whether a number is
// the record id itself (no gaps) or a place after the oldest record.
struct ClassicSpan {
  std::uint32_t oldest = 0;
  std::uint32_t count = 0;
  bool ids_contiguous = true;
  std::uint64_t clear_count = 0;
};

Status classicSpan(EventStore& store, const std::string& channel, ClassicSpan& span) {
  ChannelInfo info;
  if (const Status status = store.channelInfo(channel, info); status != ERROR_SUCCESS) {
    return status;
  }
  const std::uint64_t oldest =
      info.record_count == 0 ? info.last_record_id + 1 : info.oldest_record_id;
  // Numbers are 32-bit: a channel whose ids have run past them cannot be shown this way.
  if (oldest + info.record_count > kMaxRecordNumber) {
    return ERROR_EVENTLOG_FILE_CORRUPT;
  }
  span.oldest = static_cast<std::uint32_t>(oldest);
  span.count = static_cast<std::uint32_t>(info.record_count);
  span.ids_contiguous = info.record_count == 0 ||
                        info.last_record_id - info.oldest_record_id + 1 == info.record_count;
  span.clear_count = info.clear_count;
  return ERROR_SUCCESS;
}

// The records one query of a forward read takes at most.
constexpr std::size_t kRecordsPerQuery = 32;

Status classicRecordBytes(const EventRecord& record, std::uint32_t number,
                          std::vector<std::uint8_t>& bytes) {
  if (buildClassicRecord(classicFieldsOf(record, number), bytes) != ERROR_SUCCESS) {
    return ERROR_EVENTLOG_FILE_CORRUPT;
  }
  return ERROR_SUCCESS;
}

Status readClassicRecord(EventStore& store, const std::string& channel, const ClassicSpan& span,
                         std::uint32_t number, std::vector<std::uint8_t>& bytes) {
  EventRecord record;
  const Status status = span.ids_contiguous
                            ? store.readRecord(channel, number, record)
                            : store.readByPosition(channel, number - span.oldest, record);
  if (status == ERROR_FILE_NOT_FOUND) {
    return ERROR_HANDLE_EOF;  // taken away since the span was read
  }
  if (status != ERROR_SUCCESS) {
    return status;
  }
  return classicRecordBytes(record, number, bytes);
}

// Runs `body` with the open log of `handle` and the process's store, under the table's lock
// (so one handle's position moves for one call at a time).
template <typename Body>
Status withOpenLog(EventLogHandle handle, Body&& body) {
  OpenLogs& open = openLogs();
  std::lock_guard lock(open.mutex);
  const auto log = open.logs.find(static_cast<std::uint64_t>(handle));
  if (log == open.logs.end()) {
    return ERROR_INVALID_HANDLE;
  }
  Status status = ERROR_SUCCESS;
  const std::shared_ptr<EventStore> store = processEventStore(status);
  if (!store) {
    return status;
  }
  return body(*store, log->second);
}

Status currentSpan(EventStore& store, const OpenLog& log, ClassicSpan& span) {
  if (const Status status = classicSpan(store, log.channel, span); status != ERROR_SUCCESS) {
    return status == ERROR_EVT_CHANNEL_NOT_FOUND ? ERROR_EVENTLOG_FILE_CHANGED : status;
  }
  return span.clear_count == log.clear_count ? ERROR_SUCCESS : ERROR_EVENTLOG_FILE_CHANGED;
}

// Gives `take` the log's current span, unless the log was cleared or cannot be read.
template <typename Take>
Status withCurrentSpan(EventLogHandle handle, Take&& take) {
  return withOpenLog(handle, [&take](EventStore& store, OpenLog& log) {
    ClassicSpan span;
    const Status status = currentSpan(store, log, span);
    if (status == ERROR_SUCCESS) {
      take(span);
    }
    return status;
  });
}

}  // namespace

ClassicRecordFields classicFieldsOf(const EventRecord& record, std::uint32_t record_number) {
  ClassicRecordFields fields;
  fields.recordNumber = record_number;
  fields.timeGenerated = unixSeconds(record.time_created);
  fields.timeWritten = unixSeconds(record.time_written);
  fields.eventId =
      (static_cast<std::uint32_t>(record.qualifiers.value_or(0)) << 16) | record.event_id;
  fields.eventType = eventTypeOf(record);
  fields.eventCategory = record.task.value_or(0);
  fields.sourceName =
      untilNul(record.event_source_name.empty() ? record.provider_name : record.event_source_name);
  fields.computerName = untilNul(record.computer);
  if (const auto sid = security::sidFromString(record.user_sid)) {
    const std::string bytes = security::sidToBytes(*sid);
    fields.userSid.assign(bytes.begin(), bytes.end());
  }
  if (!record.user_data_xml.empty()) {
    XmlNode user_data;
    std::string error;
    if (parseXml(record.user_data_xml, user_data, error)) {
      collectLeafTexts(user_data, fields.strings);
    }
  } else {
    for (const EventDataValue& value : record.event_data) {
      fields.strings.push_back(untilNul(value.value));
    }
  }
  if (fields.strings.size() > std::numeric_limits<std::uint16_t>::max()) {
    fields.strings.resize(std::numeric_limits<std::uint16_t>::max());
  }
  fields.data.assign(record.binary_data.begin(), record.binary_data.end());
  return fields;
}

Status openEventLog(std::string_view server, std::string_view log_name, EventLogHandle& handle) {
  if (!server.empty()) {
    return RPC_S_SERVER_UNAVAILABLE;
  }
  Status status = ERROR_SUCCESS;
  const std::shared_ptr<EventStore> store = processEventStore(status);
  if (!store) {
    return status;
  }
  ChannelInfo info;
  status = store->channelInfo(log_name, info);
  if (status == ERROR_EVT_CHANNEL_NOT_FOUND || status == ERROR_INVALID_PARAMETER) {
    status = store->channelInfo(kFallbackLog, info);
  }
  if (status == ERROR_EVT_CHANNEL_NOT_FOUND) {
    return ERROR_FILE_NOT_FOUND;
  }
  if (status != ERROR_SUCCESS) {
    return status;
  }
  OpenLogs& open = openLogs();
  std::lock_guard lock(open.mutex);
  const std::uint64_t id = open.next_handle++;
  OpenLog log;
  log.channel = info.name;
  log.clear_count = info.clear_count;
  open.logs.emplace(id, std::move(log));
  handle = EventLogHandle{id};
  return ERROR_SUCCESS;
}

Status closeEventLog(EventLogHandle handle) {
  OpenLogs& open = openLogs();
  std::lock_guard lock(open.mutex);
  return open.logs.erase(static_cast<std::uint64_t>(handle)) == 1 ? ERROR_SUCCESS
                                                                  : ERROR_INVALID_HANDLE;
}

Status getOldestEventLogRecord(EventLogHandle handle, std::uint32_t& oldest) {
  return withCurrentSpan(handle, [&oldest](const ClassicSpan& span) { oldest = span.oldest; });
}

Status getNumberOfEventLogRecords(EventLogHandle handle, std::uint32_t& count) {
  return withCurrentSpan(handle, [&count](const ClassicSpan& span) { count = span.count; });
}

Status notifyChangeEventLog(EventLogHandle handle, const sync::SignalEventPtr& event) {
  if (!event) {
    return ERROR_INVALID_PARAMETER;
  }
  return withOpenLog(handle, [&event](EventStore& store, OpenLog& log) {
    if (!log.notification) {
      Status status = ERROR_SUCCESS;
      auto notification = std::make_shared<Notification>();
      notification->store = processEventStore(status);
      if (!notification->store) {
        return status;
      }
      notification->channel = log.channel;
      ChannelInfo info;
      if (status = store.channelInfo(log.channel, info); status != ERROR_SUCCESS) {
        return status;
      }
      notification->last_record_id = info.last_record_id;
      notification->clear_count = info.clear_count;
      log.notification = notification;
      log.notification_check =
          std::make_shared<StoreCheck>([notification] { notification->check(); });
      watchStore(notifyFileOf(state::eventLogFile()), log.notification_check);
    }
    {
      std::lock_guard lock(log.notification->mutex);
      log.notification->events.push_back(event);
    }
    // A record written while the watch was being set up has left no notice behind for it.
    (*log.notification_check)();
    return ERROR_SUCCESS;
  });
}

Status readEventLog(EventLogHandle handle, std::uint32_t flags, std::uint32_t record_offset,
                    std::span<std::uint8_t> buffer, std::uint32_t& bytes_read,
                    std::uint32_t& min_bytes_needed) {
  const std::uint32_t way = flags & (EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ);
  const std::uint32_t direction = flags & (EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ);
  if ((way != EVENTLOG_SEQUENTIAL_READ && way != EVENTLOG_SEEK_READ) ||
      (direction != EVENTLOG_FORWARDS_READ && direction != EVENTLOG_BACKWARDS_READ) ||
      (flags & ~(way | direction)) != 0 || buffer.size() > kMaxEventLogReadBytes) {
    return ERROR_INVALID_PARAMETER;
  }
  bytes_read = 0;
  min_bytes_needed = 0;
  const bool forwards = direction == EVENTLOG_FORWARDS_READ;
  return withOpenLog(handle, [&](EventStore& store, OpenLog& log) {
    ClassicSpan span;
    if (const Status status = currentSpan(store, log, span); status != ERROR_SUCCESS) {
      return status;
    }
    // Numbers as 64-bit values, so that one below the oldest or past the newest can be held.
    const std::int64_t oldest = span.oldest;
    const std::int64_t newest = oldest + span.count - 1;
    std::int64_t number = 0;
    if (way == EVENTLOG_SEEK_READ) {
      number = record_offset;
      if (number < oldest && span.count > 0) {
        return ERROR_INVALID_PARAMETER;
      }
    } else if (log.next) {
      // Records the log overwrote since are skipped.
      number = forwards ? std::max<std::int64_t>(*log.next, oldest) : *log.next;
    } else {
      number = forwards ? oldest : newest;
    }
    if (number < oldest || number > newest) {
      return ERROR_HANDLE_EOF;
    }

    std::size_t used = 0;
    std::vector<std::uint8_t> bytes;
    // Forwards through numbers that are ids, the records come a batch per query and stay built
    // for the next call: one look-up each would take a transaction of the store each, and a
    // reader seeking each record in turn would have the ones after it built again every time.
    const bool ahead = forwards && span.ids_contiguous;
    if (!ahead || number < log.built_from ||
        number > static_cast<std::int64_t>(log.built_from + log.built.size())) {
      log.built.clear();
      log.built_from = static_cast<std::uint32_t>(number);
    }
    for (; ahead && log.built_from < number; ++log.built_from) {
      log.built.pop_front();  // read by an earlier call
    }
    std::vector<EventRecord> records;
    for (; number >= oldest && number <= newest; number += forwards ? 1 : -1) {
      Status status = ERROR_SUCCESS;
      if (ahead) {
        const auto wanted = static_cast<std::uint32_t>(number);
        if (wanted - log.built_from == log.built.size()) {
          status = store.readAfter(log.channel, wanted - 1ULL, kRecordsPerQuery, records);
          // Ids that are numbers follow each other; one that does not was overwritten since the
          // span was read, and its number leads elsewhere now.
          for (std::size_t i = 0; status == ERROR_SUCCESS && i < records.size() &&
                                  records[i].record_id == static_cast<std::uint64_t>(wanted) + i;
               ++i) {
            log.built.emplace_back();
            status = classicRecordBytes(records[i], static_cast<std::uint32_t>(wanted + i),
                                        log.built.back());
          }
          if (status != ERROR_SUCCESS) {
            log.built.clear();
            log.built_from = wanted;
          } else if (wanted - log.built_from == log.built.size()) {
            status = ERROR_HANDLE_EOF;
          }
        }
        if (status == ERROR_SUCCESS) {
          bytes = log.built[wanted - log.built_from];
        }
      } else {
        status = readClassicRecord(store, log.channel, span, static_cast<std::uint32_t>(number),
                                   bytes);
      }
      if (status != ERROR_SUCCESS) {
        if (used > 0) {
          break;  // hand over what was read; the next call meets the failure
        }
        return status;
      }
      if (bytes.size() > buffer.size() - used) {
        if (used == 0) {
          min_bytes_needed = static_cast<std::uint32_t>(bytes.size());
          return ERROR_INSUFFICIENT_BUFFER;
        }
        break;
      }
      std::copy(bytes.begin(), bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
      used += bytes.size();
    }
    // The position: the record after the last one read, in the direction read. Below record
    // number 1 there is nothing left to read backwards.
    log.next = number < 0 ? 0
                          : static_cast<std::uint32_t>(std::min<std::int64_t>(
                                number, static_cast<std::int64_t>(kMaxRecordNumber)));
    bytes_read = static_cast<std::uint32_t>(used);
    return ERROR_SUCCESS;
  });
}

}  // namespace oslayer::eventlog
