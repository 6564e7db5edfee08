// The event-log store in one SQLite file.
//
// Layout (user_version 1):
//   store_state(id = 1, change_count)  grows with every append and clear, in any process
//   channels(id, name, folded, kind, last_record_id, record_count, size, clear_count)
//     `folded` is the name with Basic Latin letters lower-cased, unique. `last_record_id` is the
//     highest id ever given and never goes down, so ids are not reused after a clear.
//   records(channel_id, record_id, system properties..., event_data, user_data, binary_data, xml)
//     Absent system properties are NULL. event_data is NULL without an EventData element, else
//     a sequence of values: one flag byte (1: named), u32 LE name length, name, u32 LE value
//     length, value. keywords hold the u64 bit pattern in SQLite's signed integer.
//   message_files(id, path, folded, locale), messages(file_id, message_id, text)
//   publishers(id, name, folded, guid, message_file, parameter_file),
//   publisher_tasks(publisher_id, task, name)
//
// After each committed change the writer rewrites "<store>.notify" (the change count), so that
// subscribers in every process wake up (channel_api's watcher waits on that file).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "oslayer/common/process_instance.h"
#include "oslayer/common/utf.h"
#include "oslayer/eventlog/event_store.h"
#include "oslayer/eventlog/event_xml.h"
#include "oslayer/eventlog/linux/store_files.h"
#include "oslayer/registry/registry.h"
#include "oslayer/sqlite/sqlite_db.h"
#include "oslayer/state/state_dir.h"

namespace oslayer::eventlog {
namespace {

using sqlite::Query;

// Compared with the file's user_version at open. A lower number, such as the 0 of a new file,
// makes open run kSchema and stamp this value. A higher one is refused as corrupt. A store already
// stamped with this number skips kSchema, so a table or column added there reaches existing stores
// only if this number rises and open learns to upgrade them.
constexpr int kSchemaVersion = 1;
// Pages of a store made new. A record row (its XML, its fields and its event data) is a few
// KiB: in SQLite's 4 KiB pages each took a page of its own, and reading a channel cost one
// read() per record; 16 KiB pages hold several, at little more per written record.
constexpr unsigned kNewPageSize = 16384;

// IF NOT EXISTS and OR IGNORE let this text run over tables that are already there without losing
// their rows. No table declares a foreign key, so code that deletes a channel's, file's or
// publisher's rows has to delete the dependent rows itself. records is WITHOUT ROWID, which stores
// its rows in (channel_id, record_id) order; range reads by id and MIN(record_id) follow that
// order directly.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS store_state(
  id INTEGER PRIMARY KEY CHECK(id = 1),
  change_count INTEGER NOT NULL);
INSERT OR IGNORE INTO store_state(id, change_count) VALUES(1, 0);
CREATE TABLE IF NOT EXISTS channels(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  folded TEXT NOT NULL UNIQUE,
  kind INTEGER NOT NULL,
  last_record_id INTEGER NOT NULL DEFAULT 0,
  record_count INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  clear_count INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS records(
  channel_id INTEGER NOT NULL,
  record_id INTEGER NOT NULL,
  provider_name TEXT NOT NULL,
  provider_guid TEXT,
  event_source_name TEXT,
  event_id INTEGER NOT NULL,
  qualifiers INTEGER,
  version INTEGER,
  level INTEGER,
  task INTEGER,
  opcode INTEGER,
  keywords INTEGER,
  time_created INTEGER NOT NULL,
  time_written INTEGER NOT NULL,
  channel TEXT,
  computer TEXT NOT NULL,
  user_sid TEXT,
  process_id INTEGER,
  thread_id INTEGER,
  event_data BLOB,
  user_data TEXT,
  binary_data BLOB,
  xml TEXT NOT NULL,
  PRIMARY KEY(channel_id, record_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS message_files(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  folded TEXT NOT NULL UNIQUE,
  locale INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS messages(
  file_id INTEGER NOT NULL,
  message_id INTEGER NOT NULL,
  text TEXT NOT NULL,
  PRIMARY KEY(file_id, message_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS publishers(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  folded TEXT NOT NULL UNIQUE,
  guid TEXT NOT NULL,
  message_file TEXT NOT NULL,
  parameter_file TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS publisher_tasks(
  publisher_id INTEGER NOT NULL,
  task INTEGER NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY(publisher_id, task)) WITHOUT ROWID;
)sql";

// The order is a contract with two places. readRow reads these as columns 0 to 21, and
// insertRecord binds them as parameters 2 to 23, because channel_id takes ?1. So a column's
// parameter number is its index plus 2: event_data is column 18 and ?20. A column added here
// shifts both lists.
constexpr const char* kRecordColumns =
    "record_id, provider_name, provider_guid, event_source_name, event_id, qualifiers, version, "
    "level, task, opcode, keywords, time_created, time_written, channel, computer, user_sid, "
    "process_id, thread_id, event_data, user_data, binary_data, xml";

// Thrown inside the implementation only; every public call turns it back into its status.
struct Failure {
  // Becomes the return value of the public call.
  Status status;
  // Reaches the caller only through append and importCatalogue, which pass run() a string for it.
  std::string text;
};
// Usable only below run(), which holds the handlers; thrown elsewhere it would leave the store as
// an exception. Throwing also skips the commit, so whatever the call had written so far is not
// kept.
[[noreturn]] void fail(Status status, std::string text = {}) {
  throw Failure{status, std::move(text)};
}

// The low byte of an extended SQLite code is its primary code, so the mask folds the variants
// together: SQLITE_CORRUPT_VTAB is 267, and 267 & 0xFF is 11, SQLITE_CORRUPT. What has no case of
// its own, such as a busy database, a constraint or an I/O error, ends as
// ERROR_REGISTRY_IO_FAILED.
Status statusOf(int sqlite_code) {
  switch (sqlite_code & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_EVENTLOG_FILE_CORRUPT;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// A name also becomes the last component of a registry path, so a backslash in it would address a
// deeper key. The length limit counts UTF-16 units, not bytes, and is measured only after the
// UTF-8 check has passed.
void checkChannelName(std::string_view name) {
  if (name.empty() || !text::isValidUtf8(name) ||
      text::utf16Length(name) > kMaxChannelNameLength ||
      std::any_of(name.begin(), name.end(),
                  [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; })) {
    // The cast in the test above matters where char is signed: the byte 0xC3 of an accented letter
    // would be -61 there, below 0x20, and the name would be refused as holding a control
    // character.
    fail(ERROR_INVALID_PARAMETER, "'" + std::string(name) + "' is no channel name");
  }
}

// Shifts instead of copying memory, so the bytes are little-endian whatever the host's order: 258
// is written as 02 01 00 00.
void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// The counterpart of decodeEventData; the two must change together, and stored blobs keep the old
// form. A value "xy" named "a" takes 12 bytes: 01, 01 00 00 00, 61, 02 00 00 00, 78 79. An empty
// vector gives an empty blob, which differs from the NULL stored when there is no EventData at
// all.
std::string encodeEventData(const std::vector<EventDataValue>& values) {
  std::string out;
  for (const auto& value : values) {
    // The flag keeps a value with an empty name apart from one without a name; both have a name
    // length of 0.
    out += static_cast<char>(value.name ? 1 : 0);
    const std::string& name = value.name ? *value.name : std::string();
    putU32(out, static_cast<std::uint32_t>(name.size()));
    out += name;
    putU32(out, static_cast<std::uint32_t>(value.value.size()));
    out += value.value;
  }
  return out;
}

// Bounds-checked: a damaged blob is a damaged store, never a read past its end. Written over
// `values` in place, so that a record read into a kept one reuses its strings' room.
void decodeEventData(std::string_view blob, std::vector<EventDataValue>& values) {
  std::size_t pos = 0;
  std::size_t count = 0;
  // pos never exceeds blob.size(), so the subtraction cannot wrap. Comparing the rest with
  // `length`, instead of adding `length` to pos, keeps a huge length from a damaged blob from
  // overflowing the test.
  auto take = [&](std::size_t length) {
    if (blob.size() - pos < length) {
      fail(ERROR_EVENTLOG_FILE_CORRUPT, "damaged event data");
    }
    const auto piece = blob.substr(pos, length);
    pos += length;
    return piece;
  };
  // Starts at the highest byte, so that each shift moves the earlier ones up: 02 01 00 00 gives 0,
  // 0, 1, then 1 * 256 + 2 = 258. The cast to unsigned char keeps a byte such as 0xFF from being
  // sign-extended over the higher bits.
  auto takeU32 = [&] {
    const auto bytes = take(4);
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
      value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    }
    return value;
  };
  while (pos < blob.size()) {
    if (count == values.size()) {
      values.emplace_back();
    }
    // Taken only after the vector has grown, as emplace_back may move the elements and would leave
    // an earlier reference dangling.
    EventDataValue& value = values[count++];
    const bool named = take(1)[0] != 0;
    // Read for unnamed values too, since the length and the bytes it covers must be passed over to
    // reach the value.
    const auto name = take(takeU32());
    if (named) {
      if (!value.name) {
        value.name.emplace();
      }
      value.name->assign(name);
    } else {
      value.name.reset();
    }
    value.value.assign(take(takeU32()));
  }
  // Drops the elements left from a longer record that was read into the same vector before. An
  // empty blob runs no loop turn and ends here with no values.
  values.resize(count);
}

// An absent value becomes NULL, which keeps it apart from a present 0. The cast to a signed 64-bit
// integer keeps the bits of a u64, so keywords with the top bit set are stored as a negative
// number and come back unchanged through the cast in readRow.
template <typename T>
void bindOptional(Query& query, int index, const std::optional<T>& value) {
  if (value) {
    query.bind(index, static_cast<std::int64_t>(*value));
  } else {
    query.bindNull(index);
  }
}

// For nullable columns only. provider_name, computer and xml are NOT NULL and are bound directly,
// so an empty computer name is stored as empty text.
void bindTextOrNull(Query& query, int index, const std::string& value) {
  if (value.empty()) {
    query.bindNull(index);
  } else {
    query.bindText(index, value);
  }
}

template <typename T>
std::optional<T> optionalColumn(Query& query, int column) {
  if (query.isNull(column)) {
    return std::nullopt;
  }
  return static_cast<T>(query.integer(column));
}

// Every field of `record` is written, its strings in place.
void readRow(Query& query, EventRecord& record) {
  // Resets the field on NULL, because `record` may still hold the value of the row read into it
  // before.
  const auto optional = [&query]<typename T>(std::optional<T>& field, int column) {
    if (query.isNull(column)) {
      field.reset();
    } else {
      field = static_cast<T>(query.integer(column));
    }
  };
  record.record_id = static_cast<std::uint64_t>(query.integer(0));
  record.provider_name.assign(query.textView(1));
  record.provider_guid.assign(query.textView(2));
  record.event_source_name.assign(query.textView(3));
  record.event_id = static_cast<std::uint16_t>(query.integer(4));
  optional(record.qualifiers, 5);
  optional(record.version, 6);
  optional(record.level, 7);
  optional(record.task, 8);
  optional(record.opcode, 9);
  optional(record.keywords, 10);
  record.time_created = static_cast<std::uint64_t>(query.integer(11));
  record.time_written = static_cast<std::uint64_t>(query.integer(12));
  record.channel.assign(query.textView(13));
  record.computer.assign(query.textView(14));
  record.user_sid.assign(query.textView(15));
  optional(record.process_id, 16);
  optional(record.thread_id, 17);
  // Follows from NULL or not, so an EventData element without values survives a round trip: it is
  // stored as an empty blob, and has_event_data stays true with no values.
  record.has_event_data = !query.isNull(18);
  if (record.has_event_data) {
    decodeEventData(query.blobView(18), record.event_data);
  } else {
    record.event_data.clear();
  }
  record.user_data_xml.assign(query.textView(19));
  record.binary_data.assign(query.blobView(20));
  record.xml.assign(query.textView(21));
}

EventRecord recordFromRow(Query& query) {
  EventRecord record;
  readRow(query, record);
  return record;
}

// The channel's settings as the registry holds them.
struct Limits {
  // 0 lets append drop the oldest records to make room; any other value makes append refuse a
  // batch that would take the channel over max_size.
  std::uint32_t retention = 0;
  // Compared with the summed byte sizes of the records' XML, not with the size of the file or of
  // whole rows.
  std::uint64_t max_size = kDefaultMaxSize;
};

// Returns false and leaves `value` alone when the value cannot be read, has another type or is not
// four bytes long, so that the caller's default stays in force.
bool readDword(registry::Registry& reg, registry::KeyHandle key, std::string_view name,
               std::uint32_t& value) {
  registry::ValueType type = 0;
  std::string data;
  if (reg.queryValue(key, name, registry::TextForm::Wide, 16, type, data) != ERROR_SUCCESS ||
      type != registry::REG_DWORD || data.size() != 4) {
    return false;
  }
  std::memcpy(&value, data.data(), 4);  // little-endian on every target here
  return true;
}

// Failures are not reported: without a registry, without a key or with unusable values, the
// defaults of Limits apply, which means overwriting at kDefaultMaxSize.
Limits readLimits(std::string_view channel) {
  Limits limits;
  auto reg = registry::processRegistry();
  if (!reg) {
    return limits;
  }
  registry::KeyHandle key = registry::kNullKey;
  const std::string name(channel);
  // The classic key has to be tried first. createRegistryKeys gives a classic log a key in both
  // places, but puts its Retention and MaxSize only below kEventLogServiceKey; found below
  // kChannelsKey first, such a log would get the defaults. The second openKey runs only when the
  // first one fails.
  if (reg->openKey(registry::HKEY_LOCAL_MACHINE, std::string(kEventLogServiceKey) + "\\" + name,
                   registry::KEY_QUERY_VALUE, key) != ERROR_SUCCESS &&
      reg->openKey(registry::HKEY_LOCAL_MACHINE, std::string(kChannelsKey) + "\\" + name,
                   registry::KEY_QUERY_VALUE, key) != ERROR_SUCCESS) {
    return limits;
  }
  std::uint32_t value = 0;
  if (readDword(*reg, key, "Retention", value)) {
    limits.retention = value;
  }
  // A MaxSize of 0 counts as not set. Taken literally, it would make every append overflow the
  // channel, and with Retention 0 each record would be deleted in the transaction that wrote it.
  if (readDword(*reg, key, "MaxSize", value) && value != 0) {
    limits.max_size = value;
  }
  (void)reg->closeKey(key);
  return limits;
}

std::string dword(std::uint32_t value) {
  std::string data(4, '\0');
  std::memcpy(data.data(), &value, 4);
  return data;
}

// Creates `path` below HKEY_LOCAL_MACHINE and sets each value that is missing.
Status ensureKey(registry::Registry& reg, const std::string& path,
                 const std::vector<std::tuple<std::string, registry::ValueType, std::string>>&
                     values) {
  registry::KeyHandle key = registry::kNullKey;
  Status status = reg.createKey(registry::HKEY_LOCAL_MACHINE, path, registry::REG_OPTION_NON_VOLATILE,
                                registry::KEY_QUERY_VALUE | registry::KEY_SET_VALUE, key);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  for (const auto& [name, type, data] : values) {
    registry::ValueType existing_type = 0;
    std::size_t size = 0;
    // Only the size is asked for, as a test of presence. A value found here is skipped, so
    // settings changed since the key was made survive another call for the same channel.
    if (reg.queryValue(key, name, registry::TextForm::Narrow, existing_type, size) ==
        ERROR_SUCCESS) {
      continue;
    }
    status = reg.setValue(key, name, type, data, registry::TextForm::Narrow);
    if (status != ERROR_SUCCESS) {
      // Leaves the loop instead of returning, so that the key is closed on this path too.
      break;
    }
  }
  (void)reg.closeKey(key);
  return status;
}

// The fields of a record that preparing it for the store may change.
struct RecordBefore {
  std::uint64_t record_id = 0;
  std::uint64_t time_written = 0;
  std::uint64_t time_created = 0;
  bool had_channel = false;
  bool had_xml = false;
  // An import with kept ids can skip this copy, because prepareRecord does not touch XML that came
  // with the record in that case.
  std::optional<std::string> xml;  // kept only where its record id is rewritten

  // Must run before prepareRecord changes the record. Only whether the channel was empty is noted,
  // not its text, because prepareRecord fills that field only when it is empty.
  static RecordBefore of(const EventRecord& record, RecordIds ids) {
    RecordBefore before{record.record_id, record.time_written, record.time_created,
                        !record.channel.empty(), !record.xml.empty(), std::nullopt};
    if (before.had_xml && ids == RecordIds::Assign) {
      before.xml = record.xml;
    }
    return before;
  }

  // Good for one call, as it moves the kept XML out. XML that was empty before was built by
  // prepareRecord and is cleared again, so that a repeated append builds it anew with the id it
  // then gets.
  void restore(EventRecord& record) {
    record.record_id = record_id;
    record.time_written = time_written;
    record.time_created = time_created;
    if (!had_channel) {
      record.channel.clear();
    }
    if (!had_xml) {
      record.xml.clear();
    } else if (xml) {
      record.xml = std::move(*xml);
    }
  }
};

class SqliteEventStore final : public EventStore {
public:
  explicit SqliteEventStore(std::filesystem::path file) : file_(std::move(file)) {}

  // Has to succeed before any other method is used. The version check, the tables and the new
  // user_version share one write transaction, so the number is not committed without the tables.
  // The standard channels come after it, since creating them starts transactions of their own.
  Status open() {
    const int rc = db_.open(file_, kNewPageSize);
    if (rc != SQLITE_OK) {
      return statusOf(rc);
    }
    const Status status = run(true, [&] {
      Query version(db_.statement("PRAGMA user_version"));
      version.step();
      const auto found = version.integer(0);
      // The file was written with a newer layout, which this code cannot know how to read.
      if (found > kSchemaVersion) {
        return ERROR_EVENTLOG_FILE_CORRUPT;
      }
      if (found < kSchemaVersion) {
        db_.exec(kSchema);
        db_.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
      }
      return ERROR_SUCCESS;
    });
    return status == ERROR_SUCCESS ? createStandardChannels() : status;
  }

  // Takes the mutex itself instead of going through run(), which would open a transaction: SQLite
  // refuses a checkpoint on a connection that is inside a write transaction.
  Status checkpoint() override {
    std::lock_guard lock(mutex_);
    const int rc = db_.checkpointWal();
    return rc == SQLITE_OK ? ERROR_SUCCESS : statusOf(rc);
  }

  // Works in three steps: check the arguments, create the registry keys, insert the row. The keys
  // are made between the two run() calls, so the store is not locked while the registry is
  // written, and a registry failure leaves no channel row behind. For a channel that exists, the
  // keys are still completed before ERROR_ALREADY_EXISTS comes back.
  Status createChannel(std::string_view name, ChannelKind kind) override {
    // run() is used here only for its handlers, which turn what fail() throws into a status.
    Status status = run(false, [&] {
      checkChannelName(name);
      if (kind != ChannelKind::Classic && kind != ChannelKind::Channel) {
        fail(ERROR_INVALID_PARAMETER, "unknown channel kind");
      }
      return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) {
      return status;
    }
    status = createRegistryKeys(name, kind);
    if (status != ERROR_SUCCESS) {
      return status;
    }
    status = run(true, [&] {
      Query find(db_.statement("SELECT id FROM channels WHERE folded = ?1"));
      // Looks up the folded name, so "System" and "SYSTEM" are the same channel; the row keeps the
      // spelling it was first created with.
      if (find.bindText(1, foldName(name)).step()) {
        return ERROR_ALREADY_EXISTS;
      }
      Query insert(db_.statement("INSERT INTO channels(name, folded, kind) VALUES(?1, ?2, ?3)"));
      insert.bindText(1, name).bindText(2, foldName(name)).bind(3, static_cast<int>(kind)).run();
      return ERROR_SUCCESS;
    });
    return status;
  }

  Status channelInfo(std::string_view name, ChannelInfo& info) override {
    return run(false, [&] {
      const auto row = channelRow(name);
      info = infoOf(row);
      return ERROR_SUCCESS;
    });
  }

  Status listChannels(std::vector<ChannelInfo>& channels) override {
    return run(false, [&] {
      std::vector<ChannelInfo> found;
      Query query(db_.statement("SELECT name FROM channels ORDER BY id"));
      std::vector<std::string> names;
      while (query.step()) {
        names.push_back(query.text(0));
      }
      // Every channel is looked up within the same transaction as the list of names, so the counts
      // belong to one state of the store. `channels` is replaced only at the end and keeps its old
      // contents if a look-up fails.
      for (const auto& name : names) {
        found.push_back(infoOf(channelRow(name)));
      }
      channels = std::move(found);
      return ERROR_SUCCESS;
    });
  }

  // Stores the whole batch or nothing. Each record is prepared against the running `last` and
  // inserted, then the limit is applied to the new total, and the channel row and the change count
  // are updated in the same transaction. Size and count are carried in variables and written once,
  // not per record.
  Status append(std::string_view channel, std::vector<EventRecord>& records, RecordIds ids,
                std::string* error) override {
    std::string failure_text;
    // Settings first: the registry is another store, not to be waited on inside this one's lock.
    const Limits limits = readLimits(channel);
    // Records are prepared where they are; a failed append puts back what preparing changed, so
    // the caller's records are as they were (an import can hold many, too many to copy).
    std::vector<RecordBefore> before;
    before.reserve(records.size());
    const Status status = run(
        true,
        [&] {
          const auto row = channelRow(channel);
          std::uint64_t last = row.last_record_id;
          std::uint64_t size = row.size;
          std::uint64_t count = row.record_count;
          const std::uint64_t now = fileTimeNow();
          std::size_t index = 0;
          for (auto& record : records) {
            ++index;
            // Saved before preparing, so that a record whose preparation fails halfway is put back
            // as well. `before` therefore covers exactly the records that were reached, and
            // before[i] belongs to records[i].
            before.push_back(RecordBefore::of(record, ids));
            prepareRecord(record, row, ids, last, now, index);
            insertRecord(row.id, record);
            last = record.record_id;
            size += record.xml.size();
            ++count;
          }
          // Checked once, after all inserts. With a MaxSize of 1000 and 900 bytes in use, two
          // records of 80 bytes give 1060: with a Retention other than 0 both are refused, with
          // Retention 0 the oldest records go until the sum is 1000 or less.
          if (size > limits.max_size) {
            if (limits.retention != 0) {
              fail(ERROR_LOG_FILE_FULL, "channel '" + row.name + "' is full (MaxSize " +
                                            std::to_string(limits.max_size) +
                                            ", Retention " + std::to_string(limits.retention) +
                                            ")");
            }
            overwriteOldest(row.id, size, count, limits.max_size);
          }
          // `last` is written even if overwriting removed the newest record too, so that its id is
          // not given again.
          Query update(db_.statement(
              "UPDATE channels SET last_record_id = ?2, size = ?3, record_count = ?4 "
              "WHERE id = ?1"));
          update.bind(1, row.id)
              .bind(2, static_cast<std::int64_t>(last))
              .bind(3, static_cast<std::int64_t>(size))
              .bind(4, static_cast<std::int64_t>(count))
              .run();
          bumpChangeCount();
          return ERROR_SUCCESS;
        },
        &failure_text);
    if (status == ERROR_SUCCESS) {
      notifyChange();
    } else {
      // Also reached when the commit itself fails. Records after the one that failed were not
      // touched and have no entry in `before`.
      for (std::size_t i = 0; i < before.size(); ++i) {
        before[i].restore(records[i]);
      }
      if (error != nullptr) {
        *error = failure_text;
      }
    }
    return status;
  }

  // Reads into the caller's vector in place, so a caller that polls with the same vector reuses
  // its records. Passing the last id received as after_id continues the walk; gaps between ids do
  // not matter, as the query asks for greater ids, not for consecutive ones.
  Status readAfter(std::string_view channel, std::uint64_t after_id, std::size_t max_count,
                   std::vector<EventRecord>& records) override {
    return run(false, [&] {
      const auto row = channelRow(channel);
      Query query(db_.statement(std::string("SELECT ") + kRecordColumns +
                                " FROM records WHERE channel_id = ?1 AND record_id > ?2 "
                                "ORDER BY record_id LIMIT ?3"));
      // Both numbers are capped before the cast to signed. A max_count with the top bit set would
      // otherwise turn negative, which SQLite takes as no LIMIT, and such an after_id would match
      // records from the start.
      query.bind(1, row.id)
          .bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(after_id, INT64_MAX)))
          .bind(3, static_cast<std::int64_t>(std::min<std::size_t>(max_count, INT64_MAX)));
      std::size_t count = 0;
      while (query.step()) {
        if (count == records.size()) {
          records.emplace_back();
        }
        readRow(query, records[count++]);
      }
      // Cuts off records left from an earlier, longer read; with no new records the vector ends up
      // empty.
      records.resize(count);
      return ERROR_SUCCESS;
    });
  }

  Status readRecord(std::string_view channel, std::uint64_t record_id,
                    EventRecord& record) override {
    return run(false, [&] {
      const auto row = channelRow(channel);
      Query query(db_.statement(std::string("SELECT ") + kRecordColumns +
                                " FROM records WHERE channel_id = ?1 AND record_id = ?2"));
      // An id above INT64_MAX turns negative here and finds nothing, as stored ids start at 1.
      query.bind(1, row.id).bind(2, static_cast<std::int64_t>(record_id));
      if (!query.step()) {
        return ERROR_FILE_NOT_FOUND;
      }
      // Assigned only after the whole row was decoded, so a damaged row leaves the caller's record
      // as it was.
      record = recordFromRow(query);
      return ERROR_SUCCESS;
    });
  }

  // `index` counts from the oldest record, which is 0. It is a place and not an id: with ids 11 to
  // 20 stored, index 3 is record 14.
  Status readByPosition(std::string_view channel, std::uint64_t index,
                        EventRecord& record) override {
    return run(false, [&] {
      const auto row = channelRow(channel);
      // Also ends the call for an empty channel, so the `record_count - 1` below cannot wrap.
      if (index >= row.record_count) {
        return ERROR_FILE_NOT_FOUND;
      }
      Query oldest(db_.statement("SELECT MIN(record_id) FROM records WHERE channel_id = ?1"));
      oldest.bind(1, row.id).step();
      const std::int64_t oldest_id = oldest.integer(0);
      // Records leave only from the oldest end (overwrite) or all at once (clear), and new ones
      // come after the newest, so a place keeps its record while the oldest id stays the same.
      // Readers walk a log one record at a time, forwards or backwards: a step from the place
      // read last, or from either end, is one index look-up instead of a count from the start.
      const bool cursor_valid = cursor_.channel_id == row.id && cursor_.oldest_id == oldest_id;
      const std::uint64_t newest_index = row.record_count - 1;
      std::unique_ptr<Query> query;
      // `tail` is one of the fixed strings below; the numbers go in as parameter 2, which each
      // branch binds after this call.
      const auto select = [&](const char* tail) {
        query =
            std::make_unique<Query>(db_.statement(std::string("SELECT ") + kRecordColumns +
                                                  " FROM records WHERE channel_id = ?1 " + tail));
        query->bind(1, row.id);
      };
      if (cursor_valid && index == cursor_.index) {
        select("AND record_id = ?2");
        query->bind(2, cursor_.record_id);
      } else if (cursor_valid && index == cursor_.index + 1) {
        select("AND record_id > ?2 ORDER BY record_id LIMIT 1");
        query->bind(2, cursor_.record_id);
      } else if (cursor_valid && index + 1 == cursor_.index) {
        // The test in this branch adds 1 to `index` instead of subtracting it from the cursor's,
        // which would wrap when the cursor is at 0.
        select("AND record_id < ?2 ORDER BY record_id DESC LIMIT 1");
        query->bind(2, cursor_.record_id);
      } else if (index <= newest_index - index) {
        // Without a usable cursor, the count starts from the nearer end. With 10 records, index 4
        // is not above 9 - 4 = 5 and skips 4 rows from the oldest; index 7 is above 2 and skips 2
        // rows from the newest, passing places 9 and 8.
        select("ORDER BY record_id LIMIT 1 OFFSET ?2");
        query->bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(index, INT64_MAX)));
      } else {
        select("ORDER BY record_id DESC LIMIT 1 OFFSET ?2");
        query->bind(
            2, static_cast<std::int64_t>(std::min<std::uint64_t>(newest_index - index, INT64_MAX)));
      }
      if (!query->step()) {
        return ERROR_FILE_NOT_FOUND;
      }
      record = recordFromRow(*query);
      // Moved only after a successful read, so a failed call leaves the previous place usable.
      cursor_ = {row.id, oldest_id, index, static_cast<std::int64_t>(record.record_id)};
      return ERROR_SUCCESS;
    });
  }

  // last_record_id is left alone: after clearing a channel that held records 1 to 5, the next
  // assigned id is 6. That also invalidates readByPosition's cursor, since the oldest id cannot be
  // the same again.
  Status clearChannel(std::string_view channel) override {
    const Status status = run(true, [&] {
      const auto row = channelRow(channel);
      Query remove(db_.statement("DELETE FROM records WHERE channel_id = ?1"));
      remove.bind(1, row.id).run();
      Query update(db_.statement(
          "UPDATE channels SET size = 0, record_count = 0, clear_count = clear_count + 1 "
          "WHERE id = ?1"));
      update.bind(1, row.id).run();
      bumpChangeCount();
      return ERROR_SUCCESS;
    });
    if (status == ERROR_SUCCESS) {
      notifyChange();
    }
    return status;
  }

  // One transaction for everything, so a bad entry anywhere leaves the catalogue as it was.
  // Entries replace stored ones of the same folded name. The change count is not raised and
  // watchers are not woken, as no channel has changed.
  Status importCatalogue(const std::vector<MessageFile>& files,
                         const std::vector<Publisher>& publishers, std::string* error) override {
    std::string failure_text;
    const Status status = run(
        true,
        [&] {
          for (const auto& file : files) {
            putMessageFile(file);
          }
          for (const auto& publisher : publishers) {
            putPublisher(publisher);
          }
          return ERROR_SUCCESS;
        },
        &failure_text);
    if (status != ERROR_SUCCESS && error != nullptr) {
      *error = failure_text;
    }
    return status;
  }

  Status findPublisher(std::string_view name, Publisher& publisher) override {
    return run(false, [&] {
      Query query(db_.statement(
          "SELECT id, name, guid, message_file, parameter_file FROM publishers WHERE folded = ?1"));
      if (!query.bindText(1, foldName(name)).step()) {
        return ERROR_FILE_NOT_FOUND;
      }
      publisher = publisherFromRow(query);
      return ERROR_SUCCESS;
    });
  }

  // ERROR_FILE_NOT_FOUND stands both for an unknown file and for a known file without this
  // message; hasMessageFile tells the two apart.
  Status findMessage(std::string_view message_file, std::uint32_t id, std::string& text,
                     std::uint32_t& locale) override {
    return run(false, [&] {
      Query query(db_.statement(
          "SELECT m.text, f.locale FROM message_files f JOIN messages m ON m.file_id = f.id "
          "WHERE f.folded = ?1 AND m.message_id = ?2"));
      if (!query.bindText(1, foldName(message_file)).bind(2, id).step()) {
        return ERROR_FILE_NOT_FOUND;
      }
      text = query.text(0);
      locale = static_cast<std::uint32_t>(query.integer(1));
      return ERROR_SUCCESS;
    });
  }

  Status hasMessageFile(std::string_view message_file, bool& exists) override {
    return run(false, [&] {
      Query query(db_.statement("SELECT id FROM message_files WHERE folded = ?1"));
      exists = query.bindText(1, foldName(message_file)).step();
      return ERROR_SUCCESS;
    });
  }

  Status listPublishers(std::vector<Publisher>& publishers) override {
    return run(false, [&] {
      std::vector<Publisher> found;
      Query query(db_.statement(
          "SELECT id, name, guid, message_file, parameter_file FROM publishers ORDER BY folded"));
      while (query.step()) {
        found.push_back(publisherFromRow(query));
      }
      publishers = std::move(found);
      return ERROR_SUCCESS;
    });
  }

  Status listMessageFiles(std::vector<MessageFile>& files) override {
    return run(false, [&] {
      std::vector<MessageFile> found;
      // Runs parallel to `found`: file_ids[i] is the row id of found[i], which MessageFile has no
      // field for.
      std::vector<std::int64_t> file_ids;
      Query query(db_.statement("SELECT id, path, locale FROM message_files ORDER BY folded"));
      while (query.step()) {
        file_ids.push_back(query.integer(0));
        found.push_back({query.text(1), static_cast<std::uint32_t>(query.integer(2)), {}});
      }
      for (std::size_t i = 0; i < found.size(); ++i) {
        Query messages(db_.statement(
            "SELECT message_id, text FROM messages WHERE file_id = ?1 ORDER BY message_id"));
        messages.bind(1, file_ids[i]);
        while (messages.step()) {
          found[i].messages.push_back(
              {static_cast<std::uint32_t>(messages.integer(0)), messages.text(1)});
        }
      }
      files = std::move(found);
      return ERROR_SUCCESS;
    });
  }

  Status changeCount(std::uint64_t& count) override {
    return run(false, [&] {
      Query query(db_.statement("SELECT change_count FROM store_state WHERE id = 1"));
      // A missing row reads as 0, the same as a store without any change.
      count = query.step() ? static_cast<std::uint64_t>(query.integer(0)) : 0;
      return ERROR_SUCCESS;
    });
  }

private:
  // A snapshot that holds only inside the transaction that read it. append computes new totals
  // from it, so it must be read and written back within one run().
  struct ChannelRow {
    std::int64_t id = 0;
    std::string name;
    ChannelKind kind = ChannelKind::Classic;
    std::uint64_t last_record_id = 0;
    std::uint64_t record_count = 0;
    std::uint64_t size = 0;
    std::uint64_t clear_count = 0;
  };

  // The logs every Windows machine has, so that engines and tools find them in a fresh state
  // directory. Only missing ones are created (with their registry keys); the others are left.
  Status createStandardChannels() {
    for (const auto& [name, kind] : kStandardChannels) {
      bool exists = false;
      // The look-up comes before createChannel, which would otherwise go through the registry for
      // every standard channel each time a store is opened.
      Status status = run(false, [&, name = name] {
        Query find(db_.statement("SELECT id FROM channels WHERE folded = ?1"));
        exists = find.bindText(1, foldName(name)).step();
        return ERROR_SUCCESS;
      });
      if (status != ERROR_SUCCESS || exists) {
        if (status != ERROR_SUCCESS) {
          return status;
        }
        continue;
      }
      status = createChannel(name, kind);
      // The look-up and the insert are separate transactions, so another process may create the
      // channel between them. That is as good as having created it here.
      if (status != ERROR_SUCCESS && status != ERROR_ALREADY_EXISTS) {
        return status;
      }
    }
    return ERROR_SUCCESS;
  }

  // Runs one call as one transaction. Failures become statuses, their texts go to `text`.
  template <typename Body>
  Status run(bool write, Body&& body, std::string* text = nullptr) {
    // The mutex is not recursive: a body must not call run() or a public method, or it would block
    // on itself. That is why bodies share helpers such as channelRow, which take no lock.
    std::lock_guard lock(mutex_);
    try {
      // Declared inside the try block, so it is gone before a handler runs, while the lock lasts
      // until the function returns.
      sqlite::Transaction transaction(db_, write);
      const Status status = body();
      // Any other status skips the commit, so a body can give up by returning as well as by
      // throwing. Its queries are local to it and are destroyed before the commit.
      if (status == ERROR_SUCCESS) {
        transaction.commit();
      }
      return status;
    } catch (const Failure& failure) {
      if (text != nullptr) {
        *text = failure.text;
      }
      return failure.status;
    } catch (const sqlite::SqliteError& failure) {
      if (text != nullptr) {
        *text = sqlite3_errstr(failure.code);
      }
      return statusOf(failure.code);
    } catch (const std::bad_alloc&) {
      // `text` stays as it was here, and also when a body returns a status instead of throwing, so
      // callers have to accept an empty text with a failure.
      return ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::exception&) {
      return ERROR_REGISTRY_IO_FAILED;
    }
  }

  // Call it only from a body of run(), since it throws for a bad or unknown name. The row's own
  // spelling of the name is returned, which append puts into records that name no channel.
  ChannelRow channelRow(std::string_view name) {
    checkChannelName(name);
    Query query(db_.statement(
        "SELECT id, name, kind, last_record_id, record_count, size, clear_count FROM channels "
        "WHERE folded = ?1"));
    if (!query.bindText(1, foldName(name)).step()) {
      fail(ERROR_EVT_CHANNEL_NOT_FOUND, "there is no channel '" + std::string(name) + "'");
    }
    ChannelRow row;
    row.id = query.integer(0);
    row.name = query.text(1);
    row.kind = static_cast<ChannelKind>(query.integer(2));
    row.last_record_id = static_cast<std::uint64_t>(query.integer(3));
    row.record_count = static_cast<std::uint64_t>(query.integer(4));
    row.size = static_cast<std::uint64_t>(query.integer(5));
    row.clear_count = static_cast<std::uint64_t>(query.integer(6));
    return row;
  }

  ChannelInfo infoOf(const ChannelRow& row) {
    ChannelInfo info;
    info.name = row.name;
    info.kind = row.kind;
    info.last_record_id = row.last_record_id;
    info.record_count = row.record_count;
    info.size = row.size;
    info.clear_count = row.clear_count;
    // MIN over no rows still gives one row, holding NULL, which SQLite converts to the integer 0.
    // An empty channel therefore reports 0 as its oldest id, which no record has.
    Query oldest(db_.statement("SELECT MIN(record_id) FROM records WHERE channel_id = ?1"));
    oldest.bind(1, row.id).step();
    info.oldest_record_id = static_cast<std::uint64_t>(oldest.integer(0));
    return info;
  }

  // Fills in what the caller left open and checks the rest. `last` is the id of the record before
  // this one, in the batch or in the channel; `index` counts from 1 and serves the error texts.
  // The order matters: id and times must be final before buildEventXml sees the record.
  void prepareRecord(EventRecord& record, const ChannelRow& row, RecordIds ids,
                     std::uint64_t last, std::uint64_t now, std::size_t index) {
    const std::string which = "record " + std::to_string(index);
    if (record.provider_name.empty()) {
      fail(ERROR_INVALID_PARAMETER, which + ": no provider name");
    }
    // With a last id of 7, three assigned records get 8, 9 and 10. Kept ids only have to rise: 8
    // then 12 is accepted, while 12 then 10 fails, because `last` is 12 by then.
    if (ids == RecordIds::Assign) {
      record.record_id = last + 1;
    } else if (record.record_id <= last) {
      fail(ERROR_INVALID_PARAMETER, which + ": record id " + std::to_string(record.record_id) +
                                        " is not above the channel's last id " +
                                        std::to_string(last));
    }
    // Ids are stored in SQLite's signed 64-bit integers. The check covers assigned ids too: after
    // a last id of INT64_MAX, adding 1 gives a value that is refused here.
    if (record.record_id > static_cast<std::uint64_t>(INT64_MAX)) {
      fail(ERROR_INVALID_PARAMETER, which + ": record id out of range");
    }
    if (record.time_written == 0) {
      record.time_written = now;
    }
    // Channel and creation time are filled in only when the XML is built here. A record that
    // brings its own XML keeps these fields as given, so they are not made to differ from the
    // document.
    if (record.xml.empty()) {
      if (record.channel.empty()) {
        record.channel = row.name;
      }
      if (record.time_created == 0) {
        record.time_created = now;
      }
      record.xml = buildEventXml(record);
    } else if (ids == RecordIds::Assign && !setXmlRecordId(record.xml, record.record_id)) {
      fail(ERROR_INVALID_PARAMETER, which + ": its XML is no event document");
    }
    // Measured last, because writing the record id into the XML can change its length.
    if (record.xml.size() > kMaxEventXmlBytes) {
      fail(ERROR_INVALID_PARAMETER, which + ": larger than " +
                                        std::to_string(kMaxEventXmlBytes) + " bytes");
    }
  }

  void insertRecord(std::int64_t channel_id, const EventRecord& record) {
    Query insert(db_.statement(
        std::string("INSERT INTO records(channel_id, ") + kRecordColumns +
        ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
        "?18, ?19, ?20, ?21, ?22, ?23)"));
    insert.bind(1, channel_id)
        .bind(2, static_cast<std::int64_t>(record.record_id))
        .bindText(3, record.provider_name);
    bindTextOrNull(insert, 4, record.provider_guid);
    bindTextOrNull(insert, 5, record.event_source_name);
    insert.bind(6, record.event_id);
    bindOptional(insert, 7, record.qualifiers);
    bindOptional(insert, 8, record.version);
    bindOptional(insert, 9, record.level);
    bindOptional(insert, 10, record.task);
    bindOptional(insert, 11, record.opcode);
    bindOptional(insert, 12, record.keywords);
    insert.bind(13, static_cast<std::int64_t>(record.time_created))
        .bind(14, static_cast<std::int64_t>(record.time_written));
    bindTextOrNull(insert, 15, record.channel);
    insert.bindText(16, record.computer);
    bindTextOrNull(insert, 17, record.user_sid);
    bindOptional(insert, 18, record.process_id);
    bindOptional(insert, 19, record.thread_id);
    // Values count even if has_event_data was not set, so they are not lost; such a record reads
    // back with the flag set.
    if (record.has_event_data || !record.event_data.empty()) {
      insert.bindBlob(20, encodeEventData(record.event_data));
    } else {
      insert.bindNull(20);
    }
    bindTextOrNull(insert, 21, record.user_data_xml);
    if (record.binary_data.empty()) {
      insert.bindNull(22);
    } else {
      insert.bindBlob(22, record.binary_data);
    }
    insert.bindText(23, record.xml);
    try {
      insert.run();
    } catch (const sqlite::SqliteError& failure) {
      // The mask matters because SQLite may report the extended code: SQLITE_CONSTRAINT_PRIMARYKEY
      // is 1555, whose low byte is 19, SQLITE_CONSTRAINT. Other errors go on to run().
      if ((failure.code & 0xFF) == SQLITE_CONSTRAINT) {
        fail(ERROR_INVALID_PARAMETER,
             "record id " + std::to_string(record.record_id) + " appears twice");
      }
      throw;
    }
  }

  // Retention 0: the oldest records go until the channel fits in `max_size` again.
  void overwriteOldest(std::int64_t channel_id, std::uint64_t& size, std::uint64_t& count,
                       std::uint64_t max_size) {
    // The cast to BLOB makes length() count bytes; on TEXT it counts characters, so an "é" would
    // give 1 where append had added 2, and the channel's size would drift upwards with each
    // overwrite.
    Query oldest(db_.statement(
        "SELECT record_id, length(CAST(xml AS BLOB)) FROM records WHERE channel_id = ?1 "
        "ORDER BY record_id"));
    oldest.bind(1, channel_id);
    // Stays -1 if no record has to go; real ids are positive.
    std::int64_t cutoff = -1;
    // Walks from the oldest and stops as soon as the rest fits: sizes 60, 50 and 30 with a limit
    // of 100 add up to 140, dropping the first leaves 80. The new records are already in the
    // table, so one larger than the limit is dropped as well and the channel ends up empty.
    while (size > max_size && oldest.step()) {
      cutoff = oldest.integer(0);
      size -= static_cast<std::uint64_t>(oldest.integer(1));
      --count;
    }
    if (cutoff >= 0) {
      // One range delete after the walk removes all that was counted, since the ids were visited
      // in rising order.
      Query remove(
          db_.statement("DELETE FROM records WHERE channel_id = ?1 AND record_id <= ?2"));
      remove.bind(1, channel_id).bind(2, cutoff).run();
    }
  }

  // Belongs inside the transaction that makes the change, so that the count and the change become
  // visible together.
  void bumpChangeCount() {
    Query update(
        db_.statement("UPDATE store_state SET change_count = change_count + 1 WHERE id = 1"));
    update.run();
  }

  // Wakes the watchers of every process (after the commit, so that they see the change).
  void notifyChange() { touchNotifyFile(notifyFileOf(file_)); }

  // Expects id, name, guid, message_file, parameter_file in this order; findPublisher and
  // listPublishers must select them so. The tasks come from a second query, run while the caller's
  // own is still on its row.
  Publisher publisherFromRow(Query& query) {
    Publisher publisher;
    const auto id = query.integer(0);
    publisher.name = query.text(1);
    publisher.guid = query.text(2);
    publisher.message_file = query.text(3);
    publisher.parameter_file = query.text(4);
    Query tasks(db_.statement(
        "SELECT task, name FROM publisher_tasks WHERE publisher_id = ?1 ORDER BY task"));
    tasks.bind(1, id);
    while (tasks.step()) {
      publisher.tasks.push_back({static_cast<std::uint16_t>(tasks.integer(0)), tasks.text(1)});
    }
    return publisher;
  }

  // Empty text passes; callers that need some, such as for a path or a publisher's name, test that
  // themselves.
  static void checkText(std::string_view text, const std::string& what) {
    if (!text::isValidUtf8(text) || text.find('\0') != std::string_view::npos) {
      fail(ERROR_INVALID_PARAMETER, what + " is not UTF-8 text");
    }
  }

  // Replaces a stored file whole instead of merging: messages missing from the new version are
  // gone afterwards. Two entries in one import whose paths differ only in Basic Latin case are the
  // same file, and the later one stays.
  void putMessageFile(const MessageFile& file) {
    if (file.path.empty()) {
      fail(ERROR_INVALID_PARAMETER, "a message file without a path");
    }
    checkText(file.path, "message file path");
    Query existing(db_.statement("SELECT id FROM message_files WHERE folded = ?1"));
    if (existing.bindText(1, foldName(file.path)).step()) {
      const auto id = existing.integer(0);
      // Uses the old row id, so it has to happen while that is known: the file's new row gets
      // another id, and messages under the old one could no longer be found.
      Query remove(db_.statement("DELETE FROM messages WHERE file_id = ?1"));
      remove.bind(1, id).run();
      Query files(db_.statement("DELETE FROM message_files WHERE id = ?1"));
      files.bind(1, id).run();
    }
    Query insert(
        db_.statement("INSERT INTO message_files(path, folded, locale) VALUES(?1, ?2, ?3)"));
    insert.bindText(1, file.path).bindText(2, foldName(file.path)).bind(3, file.locale).run();
    // Read right after the insert it belongs to, as another insert into a table with rowids would
    // change it.
    const auto file_id = sqlite3_last_insert_rowid(db_.handle());
    for (const auto& message : file.messages) {
      checkText(message.text, "message " + std::to_string(message.id) + " of " + file.path);
      // OR REPLACE lets a message id occur twice in one file; the last text wins instead of
      // failing the import.
      Query put(db_.statement(
          "INSERT OR REPLACE INTO messages(file_id, message_id, text) VALUES(?1, ?2, ?3)"));
      put.bind(1, file_id).bind(2, message.id).bindText(3, message.text).run();
    }
  }

  // Replaces a publisher together with its tasks, the same way putMessageFile does. Only the name
  // is required; GUID and file names may be empty but are stored as text, since their columns are
  // NOT NULL.
  void putPublisher(const Publisher& publisher) {
    if (publisher.name.empty()) {
      fail(ERROR_INVALID_PARAMETER, "a publisher without a name");
    }
    checkText(publisher.name, "publisher name");
    checkText(publisher.guid, "publisher GUID");
    checkText(publisher.message_file, "publisher message file");
    checkText(publisher.parameter_file, "publisher parameter file");
    Query existing(db_.statement("SELECT id FROM publishers WHERE folded = ?1"));
    if (existing.bindText(1, foldName(publisher.name)).step()) {
      const auto id = existing.integer(0);
      // The tasks hang on the old row id and go with it; the new row starts with only the tasks
      // given here.
      Query tasks(db_.statement("DELETE FROM publisher_tasks WHERE publisher_id = ?1"));
      tasks.bind(1, id).run();
      Query remove(db_.statement("DELETE FROM publishers WHERE id = ?1"));
      remove.bind(1, id).run();
    }
    Query insert(db_.statement(
        "INSERT INTO publishers(name, folded, guid, message_file, parameter_file) "
        "VALUES(?1, ?2, ?3, ?4, ?5)"));
    insert.bindText(1, publisher.name)
        .bindText(2, foldName(publisher.name))
        .bindText(3, publisher.guid)
        .bindText(4, publisher.message_file)
        .bindText(5, publisher.parameter_file)
        .run();
    const auto id = sqlite3_last_insert_rowid(db_.handle());
    for (const auto& task : publisher.tasks) {
      checkText(task.name, "task " + std::to_string(task.task) + " of " + publisher.name);
      // A task number given twice keeps its last name.
      Query put(db_.statement(
          "INSERT OR REPLACE INTO publisher_tasks(publisher_id, task, name) VALUES(?1, ?2, ?3)"));
      put.bind(1, id).bind(2, task.task).bindText(3, task.name).run();
    }
  }

  // Must agree with readLimits on where the limits live: below kEventLogServiceKey for a classic
  // log, below kChannelsKey for the others. ensureKey adds only missing values, so repeating this
  // for an existing channel is harmless.
  Status createRegistryKeys(std::string_view name, ChannelKind kind) {
    Status status = ERROR_SUCCESS;
    auto reg = registry::processRegistry(status);
    if (!reg) {
      return status;
    }
    const std::string channel(name);
    const std::string limits_dword = dword(0);
    const std::string max_size = dword(kDefaultMaxSize);
    // A classic log needs two keys; running both ensureKey calls in one registry transaction makes
    // them a single unit.
    return reg->transact([&] {
      Status result = ERROR_SUCCESS;
      if (kind == ChannelKind::Classic) {
        // File must name a file that exists: the classic engine checks it. It is the store.
        result = ensureKey(*reg, std::string(kEventLogServiceKey) + "\\" + channel,
                           {{"File", registry::REG_EXPAND_SZ, file_.string() + '\0'},
                            {"Retention", registry::REG_DWORD, limits_dword},
                            {"MaxSize", registry::REG_DWORD, max_size}});
        if (result == ERROR_SUCCESS) {
          result = ensureKey(*reg, std::string(kChannelsKey) + "\\" + channel,
                             {{"Enabled", registry::REG_DWORD, dword(1)}});
        }
      } else {
        result = ensureKey(*reg, std::string(kChannelsKey) + "\\" + channel,
                           {{"Enabled", registry::REG_DWORD, dword(1)},
                            {"Retention", registry::REG_DWORD, limits_dword},
                            {"MaxSize", registry::REG_DWORD, max_size}});
      }
      return result;
    });
  }

  // Serves three purposes: the database to open, the base of the notify file's name, and the File
  // value of classic logs in the registry.
  std::filesystem::path file_;
  // The place readByPosition read last (guarded by mutex_).
  struct PositionCursor {
    // No channel has the id -1, as AUTOINCREMENT ids start at 1, so a fresh cursor matches none.
    std::int64_t channel_id = -1;
    // Tells whether the place is still good, also after changes by other processes. With ids 11 to
    // 20 and the cursor at index 3, record 14, overwriting 11 and 12 makes 13 the oldest; index 3
    // is then record 16, and the mismatch sends the next read back to counting.
    std::int64_t oldest_id = 0;
    std::uint64_t index = 0;
    std::int64_t record_id = 0;
  };
  PositionCursor cursor_;
  std::mutex mutex_;      // one call at a time on the connection
  sqlite::Database db_;  // guarded by mutex_
};

}  // namespace

// Counts in 100-nanosecond steps, the unit of a Windows FILETIME. One second after the Unix epoch
// is 1,000,000,000 ns, which gives 10,000,000 steps on top of kFileTimeUnixEpoch.
std::uint64_t fileTimeNow() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return kFileTimeUnixEpoch +
         static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100);
}

// Hands out a store only when open() succeeded completely, standard channels included; otherwise
// the half-opened one is destroyed, and `status` says why.
std::unique_ptr<EventStore> openEventStore(const std::filesystem::path& file, Status& status) {
  auto store = std::make_unique<SqliteEventStore>(file);
  status = store->open();
  if (status != ERROR_SUCCESS) {
    return nullptr;
  }
  return store;
}

// Passes the state directory's event-log path and openEventStore as the way to open it, so this
// store is set up like one opened directly.
std::shared_ptr<EventStore> processEventStore(Status& status) {
  return processInstance<EventStore>(state::eventLogFile(), openEventStore, status);
}

}  // namespace oslayer::eventlog
