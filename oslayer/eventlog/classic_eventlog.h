// oslayer/eventlog/classic_eventlog.h
//
// The classic event-log interface over the event-log store (event_store.h): open a log by name,
// its oldest record number and record count, read records one after another or from a record
// number, in the classic record layout (classic_record.h), and a change notification.
//
// Record numbers are 32-bit and contiguous from the oldest record to the newest: oldest + count is
// the number the next record will get. They are the store's record ids, which grow by one for
// every record the store numbers itself; where kept ids of imported records leave gaps, the
// records take the numbers of their places after the oldest one instead, so the numbers stay
// contiguous. An empty log reports as oldest the number its next record will get, and 0 records.
//
// A store record becomes a classic record thus: EventID = qualifiers << 16 | event id; EventType
// from the audit keywords (success 8, failure 16), else from the level (1 and 2 error, 3 warning,
// 0 success, any other information); EventCategory = task; the source is the classic source name
// when the record has one, else the provider; the insertion strings are the event data values in
// order (or the values of the user data's elements); the SID is the user SID; the data are the
// binary data; TimeGenerated and TimeWritten are seconds since 1970.
//
// Handles belong to the process and may be used from any thread; calls on handles run one at a
// time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "oslayer/common/status.h"
#include "oslayer/eventlog/classic_record.h"
#include "oslayer/sync/signal_event.h"

namespace oslayer::eventlog {

struct EventRecord;

// Flags of readEventLog: one way of reading and one direction.
inline constexpr std::uint32_t EVENTLOG_SEQUENTIAL_READ = 0x0001;
inline constexpr std::uint32_t EVENTLOG_SEEK_READ = 0x0002;
inline constexpr std::uint32_t EVENTLOG_FORWARDS_READ = 0x0004;
inline constexpr std::uint32_t EVENTLOG_BACKWARDS_READ = 0x0008;

// The largest buffer readEventLog takes.
inline constexpr std::size_t kMaxEventLogReadBytes = 0x7FFFF;

// An open classic log.
enum class EventLogHandle : std::uint64_t {};
inline constexpr EventLogHandle kNullEventLog{};

// OpenEventLogA. `server` must be empty (this machine): another one gives
// RPC_S_SERVER_UNAVAILABLE. A log the store does not have opens "Application" instead, as the
// platform does; ERROR_FILE_NOT_FOUND when that is missing too. The store's status when it cannot
// be opened.
[[nodiscard]] Status openEventLog(std::string_view server, std::string_view log_name,
                                  EventLogHandle& handle);

// CloseEventLog. ERROR_INVALID_HANDLE for a handle that is not open.
Status closeEventLog(EventLogHandle handle);

// GetOldestEventLogRecord and GetNumberOfEventLogRecords (see the numbering above).
// ERROR_EVENTLOG_FILE_CHANGED when the log was cleared since the handle was opened.
[[nodiscard]] Status getOldestEventLogRecord(EventLogHandle handle, std::uint32_t& oldest);
[[nodiscard]] Status getNumberOfEventLogRecords(EventLogHandle handle, std::uint32_t& count);

// ReadEventLogA: whole records into `buffer`, as many as fit, starting at the handle's position
// (SEQUENTIAL; first the oldest record forwards, the newest backwards) or at `record_offset`
// (SEEK), going forwards or backwards; the position then follows the last record read.
// `bytes_read` gets the bytes written. When the first record does not fit:
// ERROR_INSUFFICIENT_BUFFER with its length in `min_bytes_needed`, nothing read, the position
// kept. ERROR_HANDLE_EOF when there is no record at the start (past the newest, or before the
// oldest backwards); ERROR_INVALID_PARAMETER for a SEEK below the oldest record, flags without
// exactly one way and one direction, or a buffer over kMaxEventLogReadBytes;
// ERROR_EVENTLOG_FILE_CHANGED once the log was cleared since the handle was opened (reopen it);
// ERROR_EVENTLOG_FILE_CORRUPT when the store is damaged.
[[nodiscard]] Status readEventLog(EventLogHandle handle, std::uint32_t flags,
                                  std::uint32_t record_offset, std::span<std::uint8_t> buffer,
                                  std::uint32_t& bytes_read, std::uint32_t& min_bytes_needed);

// NotifyChangeEventLog: `event` is set whenever records are written to the log, or it is
// cleared, by this or any other process, until the handle is closed. A handle may notify several
// events. ERROR_INVALID_PARAMETER for a null event.
[[nodiscard]] Status notifyChangeEventLog(EventLogHandle handle, const sync::SignalEventPtr& event);

// The classic fields of a store record, numbered `record_number` (see above).
ClassicRecordFields classicFieldsOf(const EventRecord& record, std::uint32_t record_number);

}  // namespace oslayer::eventlog
