/*
 * Checks the classic Windows event log interface over the event store, from stored record to
 * rendered message text. Tests put `EventRecord`s into a channel through the fixture, open the log
 * by name, read raw bytes through the handle and parse them back into `ClassicRecordFields`.
 * `renderMessage` then plays the caller's part: it finds the source's message files in the
 * registry and formats the text with the record's strings. The fixture must have imported the
 * message catalogue and registered the source before a message can be rendered. The remaining
 * tests cover record numbering, stale handles, buffer sizes, change notification and source
 * registration, partly through the command line tool in a separate process.
 */
#include "oslayer/eventlog/classic_eventlog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oslayer/eventlog/classic_message.h"
#include "oslayer/eventlog/classic_record.h"
#include "oslayer/eventlog/classic_sources.h"
#include "oslayer/eventlog/event_store.h"
#include "oslayer/eventlog/message_text.h"
#include "oslayer/registry/registry.h"
#include "oslayer/security/sid.h"
#include "support/child_process.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"

namespace oslayer::eventlog {
namespace {

constexpr std::uint64_t kAuditSuccess = 0x8020000000000000ull;
// A seek read starts at the record number passed with it, whereas a sequential read goes on from
// the handle's own position.
constexpr std::uint32_t kSeekForwards = EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ;
constexpr std::uint32_t kReadBufferBytes = 16384;  // what the classic engine reads with
constexpr const char* kSource = "Microsoft-Windows-Security-Auditing";
// Ticks of 100 ns, so seconds are multiplied by 10000000. The classic record holds Unix seconds,
// and the tests expect exactly 1609851845 back.
constexpr std::uint64_t kTime = kFileTimeUnixEpoch + 1609851845ull * 10000000ull;

// Builds the sample audit record the tests vary. Only the user name and logon type differ between
// calls, so a test can tell records apart by the third string.
EventRecord logonRecord(const std::string& user, const std::string& logon_type) {
  EventRecord record;
  record.provider_name = kSource;
  record.provider_guid = "{54849625-5478-4994-A5BA-3E3B0328C30D}";
  record.event_id = 4624;
  record.version = 2;
  record.level = 0;
  record.task = 12544;
  record.opcode = 0;
  record.keywords = kAuditSuccess;
  record.time_created = kTime;
  // One second after creation, so that a mix-up of the two times shows: the classic fields must
  // give 1609851845 and 1609851846.
  record.time_written = kTime + 10000000;
  record.computer = "WIN-HOST.example.org";
  record.process_id = 612;
  record.thread_id = 3280;
  record.has_event_data = true;
  // The order matters: the values become the record's strings by position, and the message inserts
  // count from one. `%3` is therefore TargetUserName, which the tests read as `strings[2]`. The
  // last value is a reference into the parameter file, not finished text.
  record.event_data = {{"SubjectUserSid", "S-1-5-18"},
                       {"SubjectUserName", "WIN-HOST$"},
                       {"TargetUserName", user},
                       {"LogonType", logon_type},
                       {"ElevatedToken", "%%1842"}};
  return record;
}

// What the classic engine does with a record's message (the walk over the source's message
// files, %%n references replaced from the parameter file first), as a user of this interface.
std::string renderMessage(const std::string& log, const ClassicRecordFields& record) {
  auto reg = registry::processRegistry();
  registry::KeyHandle key = registry::kNullKey;
  std::string path(kEventLogServiceKey);
  path.append("\\").append(log).append("\\").append(record.sourceName);
  if (reg->openKey(registry::HKEY_LOCAL_MACHINE, path, registry::KEY_QUERY_VALUE, key) !=
      ERROR_SUCCESS) {
    return "no source key";
  }
  registry::ValueType type = 0;
  std::string message_files;
  std::string parameter_file;
  // A source without message files fails the test, while the parameter file is optional and its
  // status is dropped; an empty name then skips the replacement step.
  EXPECT_EQ(reg->queryValue(key, "EventMessageFile", registry::TextForm::Narrow, 260, type,
                            message_files),
            ERROR_SUCCESS);
  (void)reg->queryValue(key, "ParameterMessageFile", registry::TextForm::Narrow, 1023, type,
                        parameter_file);
  reg->closeKey(key);
  message_files = message_files.c_str();  // the narrow form carries its terminator
  parameter_file = parameter_file.c_str();

  std::vector<std::string> args = record.strings;
  MessageFileHandle parameters = kNullMessageFile;
  if (!parameter_file.empty() && loadMessageFile(parameter_file, parameters) == ERROR_SUCCESS) {
    for (std::string& arg : args) {
      arg = replaceParameterReferences(arg, [&](std::uint32_t id) -> std::optional<std::string> {
        std::string text;
        // Inserts are ignored here because a parameter text gets no arguments of its own. A text
        // such as `Type %1 (1)` must come through with its `%1` intact.
        if (formatMessage(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, parameters,
                          id, LANG_NEUTRAL, text, 1024) != ERROR_SUCCESS) {
          return std::nullopt;
        }
        return text;
      });
    }
  }
  // The full id is tried over the whole file list before the short one. Id 0x7123 has no message
  // in the fixture's catalogue, so the second round looks for 0x7123 & 0xFFF = 0x123.
  for (const std::uint32_t id : {record.eventId, record.eventId & 0xFFFu}) {
    std::size_t start = 0;
    // Walks the names between semicolons. For `missing.dll;msaudite.dll` the first name is at 0 to
    // 11, the second at 12 to 24. With no further semicolon, `find` gives npos and the minimum
    // turns it into the size; `start` then becomes 25, past the size of 24, and the loop ends.
    while (start <= message_files.size()) {
      const std::size_t end = std::min(message_files.find(';', start), message_files.size());
      MessageFileHandle file = kNullMessageFile;
      std::string text;
      // A file that can't be loaded, or that lacks the id, only moves the walk on to the next
      // name; the first file that yields a text wins.
      if (loadMessageFile(message_files.substr(start, end - start), file) == ERROR_SUCCESS &&
          formatMessage(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                            FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                        file, id, LANG_USER_DEFAULT, text, 0, args) == ERROR_SUCCESS) {
        return text;
      }
      start = end + 1;
    }
  }
  // Returned as text rather than as a failure, so a comparison in the calling test shows which
  // stage gave out.
  return "no message";
}

// Gives each test a store with one registered audit source and a small message catalogue. Tests
// open `handle_` themselves, since several must append or clear before opening.
class ClassicEventLogTest : public testing::Test {
protected:
  void SetUp() override {
    Status status = ERROR_SUCCESS;
    store_ = processEventStore(status);
    ASSERT_TRUE(store_) << status;
    // Both are standard logs, present in every store.
    ASSERT_EQ(store_->createChannel("Security", ChannelKind::Classic), ERROR_ALREADY_EXISTS);
    ASSERT_EQ(store_->createChannel("Application", ChannelKind::Classic), ERROR_ALREADY_EXISTS);
    MessageFile audit{"msaudite.dll", LANG_EN_US, {}};
    // Three cases for the renderer: inserts that the record's strings cover, an id reachable only
    // by its low 12 bits, and an insert number higher than the count of strings.
    audit.messages = {
        {4624,
         "An account was successfully logged on.\r\n\r\nSubject:\r\n\tSecurity ID:\t\t%1\r\n"
         "\tAccount Name:\t\t%2\r\n\r\nNew Logon:\r\n\tAccount Name:\t\t%3\r\n"
         "\tLogon Type:\t\t%4\r\n\tElevated Token:\t\t%5\r\n"},
        // The short form only: found by the second walk with the id's low 12 bits.
        {0x123, "Short id message for %1.\r\n"},
        {4625, "An account failed to log on: %3, reason %12.\r\n"},
    };
    // The target of the `%%1842` string in `logonRecord`, which renders as `Yes`.
    MessageFile parameters{"msobjs.dll", LANG_EN_US, {{1842, "Yes"}, {1843, "No"}}};
    ASSERT_EQ(store_->importCatalogue({audit, parameters}, {}), ERROR_SUCCESS);
    // The first file is absent from the catalogue on purpose: messages are found only if the walk
    // passes over a file that fails to load.
    ASSERT_EQ(
        registerEventSource({"Security", kSource, "missing.dll;msaudite.dll", "msobjs.dll", ""}),
        ERROR_SUCCESS);
  }

  // A test that closes `handle_` itself must reopen it or set it back to null, or the second close
  // fails here.
  void TearDown() override {
    if (handle_ != kNullEventLog) {
      EXPECT_EQ(closeEventLog(handle_), ERROR_SUCCESS);
    }
  }

  // The store numbers these records itself. A fatal assertion in this helper leaves only the
  // helper, so the calling test still runs on after a failure.
  void append(const std::string& channel, std::vector<EventRecord> records) {
    ASSERT_EQ(store_->append(channel, records, RecordIds::Assign), ERROR_SUCCESS);
  }

  // Callers wrap this in `ASSERT_NO_FATAL_FAILURE`, because an assertion failing here would
  // otherwise let them go on with unset numbers.
  void readSpan(std::uint32_t& oldest, std::uint32_t& count) {
    ASSERT_EQ(getOldestEventLogRecord(handle_, oldest), ERROR_SUCCESS);
    ASSERT_EQ(getNumberOfEventLogRecords(handle_, count), ERROR_SUCCESS);
  }

  // Reads record `number` alone with the engine's buffer size.
  Status readOne(std::uint32_t number, ClassicRecordFields& fields,
                 ClassicRecordHeader* header = nullptr) {
    std::vector<std::uint8_t> buffer(kReadBufferBytes);
    std::uint32_t read = 0;
    std::uint32_t needed = 0;
    const Status status = readEventLog(handle_, kSeekForwards, number, buffer, read, needed);
    // Error codes go back to the caller unasserted, as several tests expect a particular one.
    // `fields` is left untouched then.
    if (status != ERROR_SUCCESS) {
      return status;
    }
    EXPECT_GT(read, 0u);
    // Only the bytes actually read are parsed, and parsing takes the record at the front, which is
    // the one the seek asked for.
    EXPECT_EQ(parseClassicRecord(std::span(buffer).first(read), fields, header), ERROR_SUCCESS);
    return status;
  }

  // Declared before `store_`, so it is destroyed after this fixture's reference to the store is
  // released.
  vexlo_test::TempStateRoot root_;
  std::shared_ptr<EventStore> store_;
  EventLogHandle handle_ = kNullEventLog;
};

TEST_F(ClassicEventLogTest, ReadsStoreRecordsInTheClassicLayoutWithFormattedMessages) {
  append("Security", {logonRecord("alice", "2"), logonRecord("bob", "10")});
  ASSERT_EQ(openEventLog("", "Security", handle_), ERROR_SUCCESS);
  std::uint32_t oldest = 0;
  std::uint32_t count = 0;
  ASSERT_NO_FATAL_FAILURE(readSpan(oldest, count));
  EXPECT_EQ(oldest, 1u);
  EXPECT_EQ(count, 2u);

  ClassicRecordFields fields;
  ClassicRecordHeader header;
  // Seeks to the second record, so the result must be bob's and not simply the first one in the
  // log.
  ASSERT_EQ(readOne(2, fields, &header), ERROR_SUCCESS);
  EXPECT_EQ(fields.recordNumber, 2u);
  EXPECT_EQ(fields.timeGenerated, 1609851845u);
  EXPECT_EQ(fields.timeWritten, 1609851846u);
  EXPECT_EQ(fields.eventId, 4624u);
  // The level is 0, so this type comes from the audit keyword.
  EXPECT_EQ(fields.eventType, EVENTLOG_AUDIT_SUCCESS);
  EXPECT_EQ(fields.eventCategory, 12544);
  EXPECT_EQ(fields.sourceName, kSource);
  EXPECT_EQ(fields.computerName, "WIN-HOST.example.org");
  EXPECT_EQ(fields.userSid, std::vector<std::uint8_t>());  // the record names no user
  // The raw record still carries `%%1842`. Replacing it is the reader's work, done in
  // `renderMessage`.
  EXPECT_EQ(fields.strings,
            (std::vector<std::string>{"S-1-5-18", "WIN-HOST$", "bob", "10", "%%1842"}));
  // The layout keeps the SID and the record's end on four-byte boundaries, so strings of odd
  // length need padding.
  EXPECT_EQ(header.userSidOffset % 4, 0u);
  EXPECT_EQ(header.length % 4, 0u);

  EXPECT_EQ(
      renderMessage("Security", fields),
      "An account was successfully logged on.\r\n\r\nSubject:\r\n\tSecurity ID:\t\tS-1-5-18\r\n"
      "\tAccount Name:\t\tWIN-HOST$\r\n\r\nNew Logon:\r\n\tAccount Name:\t\tbob\r\n"
      "\tLogon Type:\t\t10\r\n\tElevated Token:\t\tYes\r\n");
}

// Compares the pure conversion in `classicFieldsOf` with known values first, then checks that a
// read through a handle gives the same fields.
TEST_F(ClassicEventLogTest, MapsEveryClassicFieldOfAStoreRecord) {
  EventRecord record = logonRecord("carol", "3");
  record.event_source_name = "Classic Source";
  // Qualifiers form the high 16 bits of the classic event id and the event id the low 16: 4624 is
  // 0x1210, so the result is 0x80001210.
  record.qualifiers = 0x8000;
  record.user_sid = "S-1-5-21-1-2-3-1013";
  // The explicit length keeps the zero byte, which would otherwise end the string after one byte.
  record.binary_data = std::string("\x01\x00\xFF", 3);
  EventRecord user_data = logonRecord("dave", "2");
  // Without event data the strings come from the user data XML: one for each element that holds no
  // other elements, in document order. `Nested` gives none of its own, and the empty `B` gives an
  // empty string.
  user_data.event_data.clear();
  user_data.has_event_data = false;
  user_data.user_data_xml =
      "<LogFileCleared xmlns='http://example.org/x'><SubjectUserSid>S-1-5-18</SubjectUserSid>"
      "<Nested><A>a</A><B/></Nested></LogFileCleared>";
  append("Security", {record, user_data});

  // The record number is whatever the caller passes; 7 is unrelated to the record's place in the
  // log.
  const ClassicRecordFields fields = classicFieldsOf(record, 7);
  EXPECT_EQ(fields.recordNumber, 7u);
  EXPECT_EQ(fields.eventId, 0x80001210u);
  EXPECT_EQ(fields.sourceName, "Classic Source");
  // Builds the expected bytes from the SID's numbers rather than its text, so the text parsing in
  // the conversion is tested too.
  const std::string sid = security::sidToBytes(security::makeSid(5, {21, 1, 2, 3, 1013}));
  EXPECT_EQ(fields.userSid, std::vector<std::uint8_t>(sid.begin(), sid.end()));
  EXPECT_EQ(fields.data, (std::vector<std::uint8_t>{0x01, 0x00, 0xFF}));
  EXPECT_EQ(classicFieldsOf(user_data, 8).strings, (std::vector<std::string>{"S-1-5-18", "a", ""}));

  struct TypeCase {
    std::optional<std::uint8_t> level;
    std::optional<std::uint64_t> keywords;
    std::uint16_t expected;
  };
  // Audit keywords decide before the level: bit 52 means failure and bit 53 success, even at level
  // 0. The keyword in the level 2 row has neither bit, so its level decides. Levels 4 and 5 both
  // map to information, and 0 or no level to plain success.
  const TypeCase types[] = {
      {0, 0x8010000000000000ull, EVENTLOG_AUDIT_FAILURE},
      {0, kAuditSuccess, EVENTLOG_AUDIT_SUCCESS},
      {1, std::nullopt, EVENTLOG_ERROR_TYPE},
      {2, 0x80000000000000ull, EVENTLOG_ERROR_TYPE},
      {3, std::nullopt, EVENTLOG_WARNING_TYPE},
      {4, std::nullopt, EVENTLOG_INFORMATION_TYPE},
      {5, std::nullopt, EVENTLOG_INFORMATION_TYPE},
      {0, std::nullopt, EVENTLOG_SUCCESS},
      {std::nullopt, std::nullopt, EVENTLOG_SUCCESS},
  };
  for (const TypeCase& c : types) {
    // 255 stands for a missing level in the trace, as no row uses it.
    SCOPED_TRACE(testing::Message() << "level " << int(c.level.value_or(255)));
    EventRecord typed = logonRecord("x", "2");
    typed.level = c.level;
    typed.keywords = c.keywords;
    EXPECT_EQ(classicFieldsOf(typed, 1).eventType, c.expected);
  }

  // Through the interface the same fields arrive.
  ASSERT_EQ(openEventLog("", "security", handle_), ERROR_SUCCESS);
  // The log was opened as `security` in lower case, so finding the record also shows that the
  // name's case doesn't matter.
  ClassicRecordFields read;
  ASSERT_EQ(readOne(1, read), ERROR_SUCCESS);
  EXPECT_EQ(read, classicFieldsOf(record, 1));
}

// The record has five strings, so `%3` is filled in while `%12` has nothing to stand for and must
// stay in the text.
TEST_F(ClassicEventLogTest, InsertBeyondTheStringsRendersLiterally) {
  EventRecord failed = logonRecord("mallory", "3");
  failed.event_id = 4625;
  append("Security", {failed});
  ASSERT_EQ(openEventLog("", "Security", handle_), ERROR_SUCCESS);
  ClassicRecordFields fields;
  ASSERT_EQ(readOne(1, fields), ERROR_SUCCESS);
  EXPECT_EQ(renderMessage("Security", fields),
            "An account failed to log on: mallory, reason %12.\r\n");

  // The second walk finds a message under the id's low 12 bits.
  EventRecord short_id = logonRecord("x", "2");
  // This record never enters the store; the conversion alone gives `renderMessage` what it needs.
  short_id.event_id = 0x7123;
  EXPECT_EQ(renderMessage("Security", classicFieldsOf(short_id, 1)),
            "Short id message for S-1-5-18.\r\n");
}

TEST_F(ClassicEventLogTest, ReadingPastTheEndGivesEndOfFile) {
  append("Security", {logonRecord("a", "2"), logonRecord("b", "2"), logonRecord("c", "2")});
  ASSERT_EQ(openEventLog("", "Security", handle_), ERROR_SUCCESS);
  ClassicRecordFields fields;
  // The log holds 1 to 3. One past the newest is the end of the log, while a number below the
  // oldest is a bad argument.
  EXPECT_EQ(readOne(4, fields), ERROR_HANDLE_EOF);
  EXPECT_EQ(readOne(0, fields), ERROR_INVALID_PARAMETER) << "below the oldest record";

  // Sequential forwards: all three in one buffer, then the end.
  std::vector<std::uint8_t> buffer(kReadBufferBytes);
  std::uint32_t read = 0;
  std::uint32_t needed = 0;
  const std::uint32_t sequential = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
  ASSERT_EQ(readEventLog(handle_, sequential, 0, buffer, read, needed), ERROR_SUCCESS);
  std::vector<std::uint32_t> numbers;
  // Records lie back to back, so each header's length leads to the next one. The bound is `read`,
  // not the buffer size, as the bytes beyond it aren't part of the result.
  for (std::size_t at = 0; at < read;) {
    ClassicRecordHeader header;
    ASSERT_EQ(parseClassicRecord(std::span(buffer).subspan(at, read - at), fields, &header),
              ERROR_SUCCESS);
    numbers.push_back(header.recordNumber);
    at += header.length;
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(readEventLog(handle_, sequential, 0, buffer, read, needed), ERROR_HANDLE_EOF);

  // A record written later is read where the sequence stopped.
  append("Security", {logonRecord("d", "2")});
  // The end of file didn't spoil the handle: its position stays after record 3, and the next read
  // returns only record 4.
  ASSERT_EQ(readEventLog(handle_, sequential, 0, buffer, read, needed), ERROR_SUCCESS);
  ClassicRecordHeader header;
  ASSERT_EQ(parseClassicRecord(std::span(buffer).first(read), fields, &header), ERROR_SUCCESS);
  EXPECT_EQ(header.recordNumber, 4u);
  EXPECT_EQ(header.length, read);

  // Backwards from the newest.
  const std::uint32_t backwards = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ;
  EventLogHandle again = kNullEventLog;
  // A fresh handle has its own position, so a backwards read begins at the newest record whatever
  // `handle_` has read.
  ASSERT_EQ(openEventLog("", "Security", again), ERROR_SUCCESS);
  ASSERT_EQ(readEventLog(again, backwards, 0, buffer, read, needed), ERROR_SUCCESS);
  ASSERT_EQ(parseClassicRecord(buffer, fields, &header), ERROR_SUCCESS);
  EXPECT_EQ(header.recordNumber, 4u);
  EXPECT_EQ(closeEventLog(again), ERROR_SUCCESS);
}

TEST_F(ClassicEventLogTest, TooSmallBufferGivesTheNeededSize) {
  EventRecord big = logonRecord("a", "2");
  big.binary_data = std::string(20000, 'x');  // larger than the engine's buffer
  append("Security", {logonRecord("small", "2"), big});
  ASSERT_EQ(openEventLog("", "Security", handle_), ERROR_SUCCESS);

  std::vector<std::uint8_t> expected;
  // The record number is part of the layout, so the expected bytes must be built with 2, the
  // number the store assigns.
  ASSERT_EQ(buildClassicRecord(classicFieldsOf(big, 2), expected), ERROR_SUCCESS);
  std::vector<std::uint8_t> buffer(kReadBufferBytes);
  // Starts at a nonzero value so that the check for 0 proves the failed call wrote it.
  std::uint32_t read = 77;
  std::uint32_t needed = 0;
  EXPECT_EQ(readEventLog(handle_, kSeekForwards, 2, buffer, read, needed),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, expected.size());
  EXPECT_EQ(read, 0u);

  // Exactly the reported size has to be enough, without a spare byte.
  buffer.resize(needed);
  ASSERT_EQ(readEventLog(handle_, kSeekForwards, 2, buffer, read, needed), ERROR_SUCCESS);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + read), expected);

  // A buffer that holds one record but not two returns the one.
  std::vector<std::uint8_t> first;
  // The buffer is now just as long as the big record, so the small one fits but both together
  // can't; a partial second record must not be returned.
  ASSERT_EQ(buildClassicRecord(classicFieldsOf(logonRecord("small", "2"), 1), first),
            ERROR_SUCCESS);
  EXPECT_EQ(readEventLog(handle_, kSeekForwards, 1, buffer, read, needed), ERROR_SUCCESS);
  EXPECT_EQ(read, first.size());

  // An empty buffer is answered like any other that is too small, which lets a caller ask for the
  // size first.
  std::vector<std::uint8_t> none;
  EXPECT_EQ(readEventLog(handle_, kSeekForwards, 1, none, read, needed), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, first.size());
}

TEST_F(ClassicEventLogTest, FlagsAndHandlesAreChecked) {
  ASSERT_EQ(openEventLog("", "Security", handle_), ERROR_SUCCESS);
  std::vector<std::uint8_t> buffer(kReadBufferBytes);
  std::uint32_t read = 0;
  std::uint32_t needed = 0;
  // A read needs exactly one of seek and sequential, exactly one of forwards and backwards, and no
  // unknown bit. The rows break these rules in turn: nothing set, no direction, no mode, both
  // modes, both directions, and the extra bit 0x10.
  for (const std::uint32_t flags :
       {0u, EVENTLOG_SEEK_READ, EVENTLOG_FORWARDS_READ,
        EVENTLOG_SEEK_READ | EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ,
        EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ,
        kSeekForwards | 0x10}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(readEventLog(handle_, flags, 1, buffer, read, needed), ERROR_INVALID_PARAMETER);
  }
  // One byte over the limit is refused for the buffer's size alone, though the flags are valid.
  std::vector<std::uint8_t> huge(kMaxEventLogReadBytes + 1);
  EXPECT_EQ(readEventLog(handle_, kSeekForwards, 1, huge, read, needed), ERROR_INVALID_PARAMETER);

  std::uint32_t value = 0;
  const EventLogHandle unknown{999999};
  EXPECT_EQ(readEventLog(unknown, kSeekForwards, 1, buffer, read, needed), ERROR_INVALID_HANDLE);
  EXPECT_EQ(getOldestEventLogRecord(unknown, value), ERROR_INVALID_HANDLE);
  EXPECT_EQ(closeEventLog(unknown), ERROR_INVALID_HANDLE);
  // Only the local machine is served; naming another server fails to open.
  EventLogHandle remote = kNullEventLog;
  EXPECT_EQ(openEventLog("\\\\other", "Security", remote), RPC_S_SERVER_UNAVAILABLE);
}

// An unknown log name is not an error on opening: the handle leads to Application, shown here by
// reading that log's record.
TEST_F(ClassicEventLogTest, UnknownLogOpensApplication) {
  append("Application", {logonRecord("app", "2")});
  ASSERT_EQ(openEventLog("", "No Such Log", handle_), ERROR_SUCCESS);
  ClassicRecordFields fields;
  ASSERT_EQ(readOne(1, fields), ERROR_SUCCESS);
  EXPECT_EQ(fields.strings[2], "app");
}

TEST_F(ClassicEventLogTest, EmptyLogCountsFromItsNextNumber) {
  append("Security", {logonRecord("a", "2"), logonRecord("b", "2")});
  ASSERT_EQ(store_->clearChannel("Security"), ERROR_SUCCESS);
  ASSERT_EQ(openEventLog("", "Security", handle_), ERROR_SUCCESS);
  std::uint32_t oldest = 0;
  // Starts at 9 so that the expected 0 must have been written by the call.
  std::uint32_t count = 9;
  ASSERT_EQ(getOldestEventLogRecord(handle_, oldest), ERROR_SUCCESS);
  ASSERT_EQ(getNumberOfEventLogRecords(handle_, count), ERROR_SUCCESS);
  EXPECT_EQ(oldest, 3u) << "numbers are not given again after a clear";
  EXPECT_EQ(count, 0u);
  ClassicRecordFields fields;
  // Number 3 is the next to be given, so it counts as the end and not as a bad argument; the same
  // handle reads it once it has been written.
  EXPECT_EQ(readOne(3, fields), ERROR_HANDLE_EOF);
  append("Security", {logonRecord("c", "2")});
  ASSERT_EQ(readOne(3, fields), ERROR_SUCCESS);
  EXPECT_EQ(fields.strings[2], "c");
}

// The handle is opened before the clear, which makes it stale for reads and for both counts, even
// though a new record 2 exists.
TEST_F(ClassicEventLogTest, ClearingTheLogInvalidatesOpenHandles) {
  append("Security", {logonRecord("a", "2")});
  ASSERT_EQ(openEventLog("", "Security", handle_), ERROR_SUCCESS);
  ASSERT_EQ(store_->clearChannel("Security"), ERROR_SUCCESS);
  append("Security", {logonRecord("b", "2")});
  ClassicRecordFields fields;
  std::uint32_t value = 0;
  EXPECT_EQ(readOne(2, fields), ERROR_EVENTLOG_FILE_CHANGED);
  EXPECT_EQ(getOldestEventLogRecord(handle_, value), ERROR_EVENTLOG_FILE_CHANGED);
  EXPECT_EQ(getNumberOfEventLogRecords(handle_, value), ERROR_EVENTLOG_FILE_CHANGED);

  // Closing a stale handle still succeeds, and a new handle is the way back to the log.
  ASSERT_EQ(closeEventLog(handle_), ERROR_SUCCESS);
  ASSERT_EQ(openEventLog("", "Security", handle_), ERROR_SUCCESS);
  ASSERT_EQ(readOne(2, fields), ERROR_SUCCESS);
  EXPECT_EQ(fields.strings[2], "b");
}

// Only the oldest record keeps its stored id as its number; the rest follow by place. Ids 10, 11
// and 15 are read as 10, 11 and 12, and 13 is already the end.
TEST_F(ClassicEventLogTest, KeptIdsWithGapsStillNumberContiguously) {
  std::vector<EventRecord> records = {logonRecord("a", "2"), logonRecord("b", "2"),
                                      logonRecord("c", "2")};
  records[0].record_id = 10;
  records[1].record_id = 11;
  records[2].record_id = 15;
  ASSERT_EQ(store_->append("Security", records, RecordIds::Keep), ERROR_SUCCESS);
  ASSERT_EQ(openEventLog("", "Security", handle_), ERROR_SUCCESS);
  std::uint32_t oldest = 0;
  std::uint32_t count = 0;
  ASSERT_NO_FATAL_FAILURE(readSpan(oldest, count));
  ASSERT_EQ(oldest, 10u);
  ASSERT_EQ(count, 3u);
  const char* users[] = {"a", "b", "c"};
  for (std::uint32_t n = 0; n < count; ++n) {
    ClassicRecordFields fields;
    ASSERT_EQ(readOne(oldest + n, fields), ERROR_SUCCESS);
    EXPECT_EQ(fields.recordNumber, oldest + n);
    EXPECT_EQ(fields.strings[2], users[n]);
  }
  ClassicRecordFields fields;
  EXPECT_EQ(readOne(oldest + count, fields), ERROR_HANDLE_EOF);
}

TEST_F(ClassicEventLogTest, ChangeNotificationSignalsWritesAndClears) {
  constexpr std::uint32_t kGenerousMs = 30000;
  ASSERT_EQ(openEventLog("", "Security", handle_), ERROR_SUCCESS);
  auto event = std::make_shared<sync::SignalEvent>();
  EXPECT_EQ(notifyChangeEventLog(handle_, nullptr), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(notifyChangeEventLog(handle_, event), ERROR_SUCCESS);
  // Registering must not set the event by itself, or the wait below would prove nothing.
  EXPECT_FALSE(event->isSet());

  std::thread writer([this] { append("Security", {logonRecord("a", "2")}); });
  writer.join();
  EXPECT_EQ(sync::waitForAny({event}, kGenerousMs), sync::WAIT_OBJECT_0);

  // Without the reset, the signal left by the write could satisfy the wait meant for the clear.
  event->reset();
  ASSERT_EQ(store_->clearChannel("Security"), ERROR_SUCCESS);
  EXPECT_EQ(sync::waitForAny({event}, kGenerousMs), sync::WAIT_OBJECT_0);

  // A closed handle notifies no more.
  EventLogHandle other = kNullEventLog;
  ASSERT_EQ(openEventLog("", "Security", other), ERROR_SUCCESS);
  // This second handle is the control: once its event is set, the write has been notified, so an
  // unset `event` shows that the closed handle was left out rather than not reached yet.
  auto other_event = std::make_shared<sync::SignalEvent>();
  ASSERT_EQ(notifyChangeEventLog(other, other_event), ERROR_SUCCESS);
  ASSERT_EQ(closeEventLog(handle_), ERROR_SUCCESS);
  // Keeps `TearDown` from closing the handle a second time.
  handle_ = kNullEventLog;
  event->reset();
  other_event->reset();
  append("Security", {logonRecord("b", "2")});
  EXPECT_EQ(sync::waitForAny({other_event}, kGenerousMs), sync::WAIT_OBJECT_0);
  EXPECT_FALSE(event->isSet());
  EXPECT_EQ(closeEventLog(other), ERROR_SUCCESS);
}

TEST_F(ClassicEventLogTest, EventSourcesAreRegisteredUnderTheirLog) {
  auto reg = registry::processRegistry();
  std::string key_path(kEventLogServiceKey);
  key_path.append("\\Security\\").append(kSource);
  // Reads one value of the source key. The text `none` stands for a missing key or value, which
  // keeps it apart from an empty one.
  const auto value = [&](const char* name) {
    registry::KeyHandle key = registry::kNullKey;
    std::string data = "none";
    registry::ValueType type = 0;
    if (reg->openKey(registry::HKEY_LOCAL_MACHINE, key_path, registry::KEY_QUERY_VALUE, key) ==
        ERROR_SUCCESS) {
      if (reg->queryValue(key, name, registry::TextForm::Narrow, 1024, type, data) ==
          ERROR_SUCCESS) {
        EXPECT_EQ(type, registry::REG_EXPAND_SZ);
        data = data.c_str();
      }
      reg->closeKey(key);
    }
    return data;
  };
  EXPECT_EQ(value("EventMessageFile"), "missing.dll;msaudite.dll");
  EXPECT_EQ(value("ParameterMessageFile"), "msobjs.dll");
  // `SetUp` passed an empty category file, and an empty optional name is not stored.
  EXPECT_EQ(value("CategoryMessageFile"), "none");

  // Registering again (here through the tool) replaces the values; one not given is removed.
  const std::string tool = vexlo_test::builtProgram("tools/vexloevt/vexloevt");
  // The tool runs as its own process, so the new values must also become visible to the registry
  // object already in use here. Leaving out the parameter file is what removes that value.
  const auto again = vexlo_test::runCommand({tool, "register-source", "Security", kSource,
                                             "msaudite.dll", "--category-file", "cats.dll"});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->exitCode, 0) << again->errorOutput;
  EXPECT_EQ(value("EventMessageFile"), "msaudite.dll");
  EXPECT_EQ(value("ParameterMessageFile"), "none");
  EXPECT_EQ(value("CategoryMessageFile"), "cats.dll");

  // Registering a source doesn't create its log; the log has to exist already.
  EXPECT_EQ(registerEventSource({"No Such Log", "S", "m.dll", "", ""}), ERROR_FILE_NOT_FOUND);
  const auto refused = vexlo_test::runCommand({tool, "register-source", "No Such Log", "S", "m"});
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->exitCode, 0);
  EXPECT_NE(refused->errorOutput.find("cannot register source 'S' of 'No Such Log'"),
            std::string::npos)
      << refused->errorOutput;
  // A backslash separates registry keys, so it can't be part of a source name. The message file is
  // required, unlike the parameter and category files.
  EXPECT_EQ(registerEventSource({"Security", "a\\b", "m.dll", "", ""}), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(registerEventSource({"Security", "S", "", "", ""}), ERROR_INVALID_PARAMETER);
}

// Records of a real Security log, imported from its .evtx file by the tool, read back through the
// classic interface: their kept ids leave gaps, so the numbers are their places.
TEST_F(ClassicEventLogTest, ReadsImportedWindowsRecordsWithTheirMessages) {
  const auto import = vexlo_test::runCommand(
      {vexlo_test::builtProgram("tools/vexloevt/vexloevt"), "import-evtx", "Security",
       std::string(VEXLO_SAMPLE_DATA_DIR) + "/evtx/security-logon-process.evtx"});
  ASSERT_TRUE(import);
  ASSERT_EQ(import->exitCode, 0) << import->errorOutput;
  // Uses the file names `SetUp` registered, so the source needs no new registration. The 4624 text
  // is replaced because the imported records carry more strings, with the new logon's account at
  // `%6` instead of `%3`.
  MessageFile audit{"msaudite.dll", LANG_EN_US, {}};
  audit.messages = {
      {4624,
       "An account was successfully logged on.\r\n\r\nSubject:\r\n\tSecurity ID:\t\t%1\r\n"
       "\tAccount Name:\t\t%2\r\n\r\nNew Logon:\r\n\tSecurity ID:\t\t%5\r\n"
       "\tAccount Name:\t\t%6\r\n\tLogon Type:\t\t%9\r\n"
       "\tImpersonation Level:\t\t%21\r\n"},
      {4688,
       "A new process has been created.\r\n\r\nProcess Information:\r\n"
       "\tNew Process Name:\t%6\r\n\tToken Elevation Type:\t%7\r\n"
       "\tProcess Command Line:\t%9\r\n\tMandatory Label:\t\t%15\r\n"}};
  // These texts end in a line break, yet the expected messages have only the template's own: the
  // trailing break is dropped when a text is inserted.
  MessageFile parameters{
      "msobjs.dll", LANG_EN_US, {{1840, "Impersonation\r\n"}, {1936, "Type %1 (1)\r\n"}}};
  ASSERT_EQ(store_->importCatalogue({audit, parameters}, {}), ERROR_SUCCESS);

  std::vector<EventRecord> stored;
  // Reads the same records straight from the store, as the reference for what the classic
  // interface returns. Starting after id 0 takes in the first one.
  ASSERT_EQ(store_->readAfter("Security", 0, 100, stored), ERROR_SUCCESS);
  ASSERT_EQ(stored.size(), 8u);
  ASSERT_EQ(openEventLog("", "Security", handle_), ERROR_SUCCESS);
  std::uint32_t oldest = 0;
  std::uint32_t count = 0;
  ASSERT_NO_FATAL_FAILURE(readSpan(oldest, count));
  EXPECT_EQ(oldest, stored.front().record_id);
  ASSERT_EQ(count, stored.size());

  std::vector<std::string> messages;
  for (std::uint32_t n = 0; n < count; ++n) {
    SCOPED_TRACE(stored[n].record_id);
    ClassicRecordFields fields;
    ClassicRecordHeader header;
    ASSERT_EQ(readOne(oldest + n, fields, &header), ERROR_SUCCESS);
    // Pairs by place, not by id: the nth stored record must arrive under `oldest + n`, whatever id
    // it kept.
    EXPECT_EQ(fields, classicFieldsOf(stored[n], oldest + n));
    EXPECT_EQ(fields.eventType, EVENTLOG_AUDIT_SUCCESS);
    EXPECT_EQ(fields.computerName, "WIN-77LTAPHIQ1R.example.corp");
    EXPECT_EQ(header.numStrings, stored[n].event_data.size());
    EXPECT_EQ(header.userSidOffset % 4, 0u);
    messages.push_back(renderMessage("Security", fields));
  }
  EXPECT_EQ(
      messages[0],
      "An account was successfully logged on.\r\n\r\nSubject:\r\n\tSecurity ID:\t\tS-1-0-0\r\n"
      "\tAccount Name:\t\t-\r\n\r\nNew Logon:\r\n\tSecurity ID:\t\tS-1-5-18\r\n"
      "\tAccount Name:\t\tWIN-77LTAPHIQ1R$\r\n\tLogon Type:\t\t3\r\n"
      "\tImpersonation Level:\t\tImpersonation\r\n");
  // The process record has fewer strings than its message names: %15 stays as written; an
  // insert in a parameter text is inserted as it is, not expanded again.
  EXPECT_EQ(messages[4],
            "A new process has been created.\r\n\r\nProcess Information:\r\n"
            "\tNew Process Name:\tC:\\Windows\\System32\\wbem\\WmiPrvSE.exe\r\n"
            "\tToken Elevation Type:\tType %1 (1)\r\n\tProcess Command Line:\t\r\n"
            "\tMandatory Label:\t\t%15\r\n");
}

// A record another process writes sets the event and is read at the next number.
TEST_F(ClassicEventLogTest, NotificationSeesRecordsOfAnotherProcess) {
  append("Security", {logonRecord("a", "2")});
  ASSERT_EQ(openEventLog("", "Security", handle_), ERROR_SUCCESS);
  auto event = std::make_shared<sync::SignalEvent>();
  // Registered before the other process starts, so its write can't slip by before the event is
  // listening.
  ASSERT_EQ(notifyChangeEventLog(handle_, event), ERROR_SUCCESS);
  const auto write = vexlo_test::runCommand(
      {vexlo_test::builtProgram("tools/vexloevt/vexloevt"), "write", "Security", "--provider",
       kSource, "--event-id", "4624", "--keywords", "0x8020000000000000", "--data",
       "SubjectUserSid=S-1-5-18", "--data", "SubjectUserName=x", "--data", "TargetUserName=other"});
  ASSERT_TRUE(write);
  ASSERT_EQ(write->exitCode, 0) << write->errorOutput;
  EXPECT_EQ(sync::waitForAny({event}, 30000), sync::WAIT_OBJECT_0);
  std::uint32_t count = 0;
  ASSERT_EQ(getNumberOfEventLogRecords(handle_, count), ERROR_SUCCESS);
  ASSERT_EQ(count, 2u);
  ClassicRecordFields fields;
  ASSERT_EQ(readOne(2, fields), ERROR_SUCCESS);
  // The tool was given three data pairs, so there are exactly three strings, in command line
  // order.
  EXPECT_EQ(fields.strings, (std::vector<std::string>{"S-1-5-18", "x", "other"}));
}

}  // namespace
}  // namespace oslayer::eventlog
