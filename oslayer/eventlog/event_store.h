// oslayer/eventlog/event_store.h
//
// The stand-in for the machine's event logs: channels of records and the publisher catalogue
// (message files, publishers, task names), in one SQLite file under the state directory
// (state::eventLogFile()). The channel interface (channel_api.h) and the classic interface read
// through it; the agent's own service events and tools/vexloevt write through it.
//
// Channels: the fixed ones, custom ones and "ForwardedEvents" are all created the same way
// (createChannel). Names compare without case (Basic Latin letters) and keep it. Creating a
// channel also creates the registry keys that the event-log engines read to find logs and their
// settings: "SYSTEM\CurrentControlSet\Services\EventLog\<name>" (classic logs, with the values
// File, Retention and MaxSize) and "SOFTWARE\Microsoft\Windows\CurrentVersion\WINEVT\Channels\<name>"
// (every channel; Enabled, and Retention and MaxSize for channels without a classic key).
//
// Record ids: each channel numbers its records from 1; an id only grows and is never given again,
// also not after a clear. Imports may keep the ids their records carry as long as they grow.
//
// Retention and size: before records are added the store reads Retention and MaxSize (DWORDs)
// from the channel's EventLog key, else from its WINEVT key. The size of a channel is the sum of
// its records' XML lengths. When the new records would pass MaxSize: Retention 0 overwrites the
// oldest records as needed; any other Retention value keeps them and the append fails with
// ERROR_LOG_FILE_FULL, writing nothing. MaxSize missing or 0 means kDefaultMaxSize.
//
// Every call is atomic and safe from any thread and across processes (WAL journal, busy timeout);
// an append of many records is one transaction: all or nothing. Nothing here throws or logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oslayer/common/status.h"
#include "oslayer/eventlog/event_record.h"

namespace oslayer::eventlog {

inline constexpr std::string_view kForwardedEventsChannel = "ForwardedEvents";
inline constexpr std::uint32_t kDefaultMaxSize = 20971520;  // 20 MiB, as Windows sets up its logs
inline constexpr std::size_t kMaxChannelNameLength = 255;   // UTF-16 units, as a registry key name

// The registry paths (below HKEY_LOCAL_MACHINE) the engines read.
inline constexpr std::string_view kEventLogServiceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
inline constexpr std::string_view kChannelsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels";

enum class ChannelKind : std::uint32_t {
  Classic = 0,  // a classic log: EventLog service key and WINEVT channel key
  Channel = 1,  // a channel only: WINEVT channel key ("ForwardedEvents", "Microsoft-.../Operational")
};

// Present in every store: created when the store is opened and they are missing.
inline constexpr std::pair<std::string_view, ChannelKind> kStandardChannels[] = {
    {"Application", ChannelKind::Classic},
    {"System", ChannelKind::Classic},
    {"Security", ChannelKind::Classic},
    {kForwardedEventsChannel, ChannelKind::Channel},
};

struct ChannelInfo {
  std::string name;  // as created
  ChannelKind kind = ChannelKind::Classic;
  std::uint64_t oldest_record_id = 0;  // 0 when the channel holds no record
  std::uint64_t last_record_id = 0;    // the highest id ever given, kept after a clear
  std::uint64_t record_count = 0;
  std::uint64_t size = 0;         // bytes of XML held
  std::uint64_t clear_count = 0;  // how often the channel was cleared
};

// How append() numbers records.
enum class RecordIds {
  Assign,  // each record gets the channel's next id; its XML is rewritten to carry it
  Keep,    // each record keeps its record_id, which must be above the channel's last id and grow
};

// A message file of the catalogue: messages by 32-bit id (the classic view's message files and
// the publishers' message tables), in one locale.
struct MessageEntry {
  std::uint32_t id = 0;
  std::string text;  // a template with %1..%99 inserts, as the platform's message tables hold
};
struct MessageFile {
  std::string path;               // the name EventMessageFile and publishers refer to it by
  std::uint32_t locale = 0x0409;  // language id of its texts
  std::vector<MessageEntry> messages;
};

// A publisher (provider) of the channel view. An event's message is the message
// (qualifiers << 16 | event id) of `message_file`, else the message (event id); %%n inserts are
// resolved from `parameter_file` (or `message_file` when that is empty).
struct TaskName {
  std::uint16_t task = 0;
  std::string name;
};
struct Publisher {
  std::string name;  // compared without case
  std::string guid;  // "{...}" or empty
  std::string message_file;
  std::string parameter_file;
  std::vector<TaskName> tasks;
};

// All bad input gives ERROR_INVALID_PARAMETER (ill-formed UTF-8, an empty or over-long channel
// name, a name with "\" or a control character); an unknown channel ERROR_EVT_CHANNEL_NOT_FOUND;
// a failure of the store file ERROR_REGISTRY_IO_FAILED (ERROR_EVENTLOG_FILE_CORRUPT when SQLite
// finds it damaged). `error`, when given, receives a text that says what was wrong with which
// record or value, for tools to show.
class EventStore {
public:
  virtual ~EventStore() = default;

  // Moves what the write-ahead log holds into the store file and empties the log. Short-lived
  // writers (tools) call it before they exit, so the log cannot grow across processes.
  [[nodiscard]] virtual Status checkpoint() = 0;

  // Creates the channel and its registry keys. ERROR_ALREADY_EXISTS (changing nothing) when a
  // channel of that name exists; missing registry keys are created again in that case.
  [[nodiscard]] virtual Status createChannel(std::string_view name, ChannelKind kind) = 0;
  [[nodiscard]] virtual Status channelInfo(std::string_view name, ChannelInfo& info) = 0;
  [[nodiscard]] virtual Status listChannels(std::vector<ChannelInfo>& channels) = 0;

  // Adds `records` to the channel in one transaction, in the order given, applying retention
  // and size. With RecordIds::Assign the records get their ids (written back into `records`,
  // record_id and xml); with RecordIds::Keep ERROR_INVALID_PARAMETER when an id does not grow.
  // A record without XML gets one built from its fields; a record with XML keeps it as given
  // (it must be compact event XML: see event_xml.h). time_written 0 becomes now.
  [[nodiscard]] virtual Status append(std::string_view channel, std::vector<EventRecord>& records,
                                      RecordIds ids, std::string* error = nullptr) = 0;

  // Records with record_id > `after_id`, in id order, at most `max_count`. Fewer (none) at the
  // end of the channel. The records are written over those `records` holds (their strings keep
  // their room); after a failure it holds nothing of meaning.
  [[nodiscard]] virtual Status readAfter(std::string_view channel, std::uint64_t after_id,
                                         std::size_t max_count,
                                         std::vector<EventRecord>& records) = 0;
  // One record; ERROR_NOT_FOUND-like ERROR_FILE_NOT_FOUND when the channel has no such id.
  [[nodiscard]] virtual Status readRecord(std::string_view channel, std::uint64_t record_id,
                                          EventRecord& record) = 0;
  // The record at position `index` (0 = oldest) among the records the channel holds now.
  [[nodiscard]] virtual Status readByPosition(std::string_view channel, std::uint64_t index,
                                              EventRecord& record) = 0;

  // Removes every record; the ids given so far are never given again.
  [[nodiscard]] virtual Status clearChannel(std::string_view channel) = 0;

  // The publisher catalogue. importCatalogue() adds or replaces the given files and publishers in
  // one transaction (a file or publisher of the same name is replaced whole).
  [[nodiscard]] virtual Status importCatalogue(const std::vector<MessageFile>& files,
                                               const std::vector<Publisher>& publishers,
                                               std::string* error = nullptr) = 0;
  // ERROR_FILE_NOT_FOUND when there is no such publisher / message file / message.
  [[nodiscard]] virtual Status findPublisher(std::string_view name, Publisher& publisher) = 0;
  [[nodiscard]] virtual Status findMessage(std::string_view message_file, std::uint32_t id,
                                           std::string& text, std::uint32_t& locale) = 0;
  [[nodiscard]] virtual Status hasMessageFile(std::string_view message_file, bool& exists) = 0;
  [[nodiscard]] virtual Status listPublishers(std::vector<Publisher>& publishers) = 0;
  [[nodiscard]] virtual Status listMessageFiles(std::vector<MessageFile>& files) = 0;

  // A number that changes whenever any channel of the store got records or was cleared, in this
  // or another process: what change notifications compare.
  [[nodiscard]] virtual Status changeCount(std::uint64_t& count) = 0;
};

// Opens (creating when missing, mode 0600, with its folder) the store at `file`. Null, with
// `status` set, when it cannot be opened or has a newer layout. The registry keys of channels go
// to the process registry (registry::processRegistry()).
std::unique_ptr<EventStore> openEventStore(const std::filesystem::path& file, Status& status);

// The store of this process at state::eventLogFile(), opened on first use and kept; opened afresh
// when that path changes (a test switching VEXLO_ROOT). Null, with `status` set, on failure.
std::shared_ptr<EventStore> processEventStore(Status& status);

// Current time as FILETIME.
std::uint64_t fileTimeNow();

}  // namespace oslayer::eventlog
