/*
 * Checks a log hook that passes each record on to several places: a host's message queue, lists of
 * recent entries, a debug log file and an output stream. Most tests hand records straight to the
 * hook with feed() and then read what FakeHost, the stream or the file received; one sends them
 * through the real logging sink instead. The hook counts message texts between calls until the
 * counts are drained, discarded or flushed, so the order of the feeds decides what is sent. The
 * last tests cover how a record's time text becomes a number.
 */
#include "VexloEventCollector/service/service_log_hook.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/filling_disk.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/log.h"

namespace {

using Vexlo::LogEntry;
using Vexlo::ServiceLogHook;

// The defaulted comparison lets a test check a whole vector of messages, order included, in one
// step.
struct QueuedMessage {
  std::string text;
  std::string level;
  bool operator==(const QueuedMessage&) const = default;
};

// GoogleTest finds this by argument lookup and uses it to show readable values when a comparison
// fails.
void PrintTo(const QueuedMessage& message, std::ostream* os) {
  *os << "{" << message.text << ", " << message.level << "}";
}

// Stands in for the agent's queue and remembers what it was given. All access is locked, since the
// sink may deliver records on a thread other than the test's.
class FakeHost : public Vexlo::LogHookHost {
public:
  bool queueAgentMessage(const std::string& text, const std::string& level) override {
    std::lock_guard lock(mutex_);
    // Throws before anything is stored, so a refused message leaves no trace in the list.
    if (throw_on_queue_) {
      throw std::runtime_error("queue broke");
    }
    messages_.push_back({text, level});
    return true;
  }
  std::string getProductShortName() override { return "Vexlo"; }
  std::string getVersion() override { return "5.8.1"; }

  // Hands over the messages and leaves the list empty, so each check sees only what arrived since
  // the previous one.
  std::vector<QueuedMessage> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  void throwOnQueue(bool on) {
    std::lock_guard lock(mutex_);
    throw_on_queue_ = on;
  }

private:
  std::mutex mutex_;
  std::vector<QueuedMessage> messages_;  // guarded by mutex_
  bool throw_on_queue_ = false;          // guarded by mutex_
};

// Uses one fixed time stamp for every record, which makes expected lines predictable and gives all
// entries the same age.
Vexlo::log::record_fields record(Vexlo::log::severity_level severity, std::string message,
                                 std::string channel = "DM") {
  return {std::move(channel), severity, std::move(message), "2024-Mar-07 14:05:09.250113"};
}

// Builds the formatted line that goes with a record, for example "[Vexlo 5.8.1][2024-Mar-07
// 14:05:09.250113][DM][error] Disk full". The severity must be set, because it is dereferenced.
std::string lineOf(const Vexlo::log::record_fields& fields) {
  return "[Vexlo 5.8.1][" + fields.time_stamp + "][" + fields.channel + "][" +
         Vexlo::log::toString(*fields.severity) + "] " + fields.message;
}

void feed(ServiceLogHook& hook, const Vexlo::log::record_fields& fields) {
  hook.onRecord(fields, lineOf(fields));
}

// Gives an empty string when the file cannot be opened, so a missing log shows up as a failed
// comparison.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ServiceLogHook, RepeatedErrorIsSentOnceMarkedThenCountedUntilDrained) {
  FakeHost host;
  std::ostringstream out;
  ServiceLogHook hook(host, out);

  const auto disk = record(Vexlo::log::error, "Disk full");
  const auto once = record(Vexlo::log::fatal, "Lost the engine");
  // Of the five equal errors, the first is sent as it is, the second with the note that it
  // repeats, and the other three are only counted.
  for (int i = 0; i < 5; ++i) {
    feed(hook, disk);
  }
  feed(hook, once);
  EXPECT_EQ(host.take(),
            (std::vector<QueuedMessage>{
                {lineOf(disk), "ERROR"},
                {lineOf(disk) + " (repetitive: blocked for up to 600 seconds)", "ERROR"},
                {lineOf(once), "FATAL"},
            }));

  // Counted, not sent, until the heartbeat drains the counts.
  feed(hook, disk);
  EXPECT_TRUE(host.take().empty());
  using Summary = std::pair<std::string, std::string>;
  // Five feeds plus the one after the first check make 6. Summaries carry the bare message,
  // without the time stamp and channel of the formatted line.
  EXPECT_EQ(hook.takeRepeatSummaries(), (std::vector<Summary>{
                                            {"Disk full (6 times)", "ERROR"},
                                            {"Lost the engine (1 times)", "FATAL"},
                                        }));
  EXPECT_TRUE(hook.takeRepeatSummaries().empty());

  // Drained counts start again: the old text is a first occurrence again.
  feed(hook, disk);
  EXPECT_EQ(host.take(), (std::vector<QueuedMessage>{{lineOf(disk), "ERROR"}}));

  // Discarded counts are gone without a summary, and the text starts again too.
  hook.discardRepeatSummaries();
  // Discarding also resets the first-occurrence state, so the next feed below is sent in full
  // again without the note.
  EXPECT_TRUE(hook.takeRepeatSummaries().empty());
  feed(hook, disk);
  EXPECT_EQ(host.take(), (std::vector<QueuedMessage>{{lineOf(disk), "ERROR"}}));
}

TEST(ServiceLogHook, WarningsAreNeverSentUntilTooManyDistinctTexts) {
  FakeHost host;
  std::ostringstream out;
  ServiceLogHook hook(host, out);

  for (int i = 0; i < 3; ++i) {
    feed(hook, record(Vexlo::log::warning, "same warning"));
  }
  // The repeated warning is one distinct text, and starting at 1 adds kCountedTextLimit - 1 more.
  // That makes exactly the limit, at which nothing may be sent yet.
  for (std::size_t i = 1; i < ServiceLogHook::kCountedTextLimit; ++i) {
    feed(hook, record(Vexlo::log::info, "text " + std::to_string(i)));
  }
  EXPECT_EQ(host.size(), 0u);

  feed(hook, record(Vexlo::log::debug, "the last straw"));
  auto summaries = host.take();
  // One text beyond the limit sends a summary for every counted text, the new one included, hence
  // the limit plus one. Summaries go out whatever their level, even for warnings and debug records
  // that are not sent singly.
  ASSERT_EQ(summaries.size(), ServiceLogHook::kCountedTextLimit + 1);
  EXPECT_EQ(summaries.back(), (QueuedMessage{"the last straw (1 times)", "DEBUG"}));
  EXPECT_EQ(summaries.front(), (QueuedMessage{"same warning (3 times)", "WARNING"}));

  // The counts started over: the same texts again stay below the limit.
  for (std::size_t i = 1; i <= ServiceLogHook::kCountedTextLimit; ++i) {
    feed(hook, record(Vexlo::log::info, "text " + std::to_string(i)));
  }
  EXPECT_EQ(host.size(), 0u);
}

TEST(ServiceLogHook, RecentListsKeepTheLatestThousand) {
  FakeHost host;
  std::ostringstream out;
  ServiceLogHook hook(host, out);

  // Runs once more than the list can hold, so "error 0" is pushed out and "error 1" becomes the
  // oldest.
  for (std::size_t i = 0; i <= ServiceLogHook::kRecentLimit; ++i) {
    feed(hook, record(Vexlo::log::error, "error " + std::to_string(i)));
  }
  feed(hook, record(Vexlo::log::trace, "a trace"));
  feed(hook, record(Vexlo::log::trace, "a trace"));

  std::list<LogEntry> messages;
  std::list<LogEntry> errors;
  // A cut of 0 removes nothing from either list. The first cut applies to messages, the second to
  // errors.
  hook.debugLogState(0, 0, messages, errors);
  ASSERT_EQ(errors.size(), ServiceLogHook::kRecentLimit);
  EXPECT_EQ(errors.front().message, "error 1");
  EXPECT_EQ(errors.back().message, "error 1000");
  EXPECT_EQ(errors.back().level, "ERROR");
  EXPECT_EQ(errors.back().count, 1u);
  // Equal traces stay two separate entries; the recent lists do not merge repeats as the counting
  // does.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages.front().level, "TRACE");

  // Pruning by age removes the entries older than the cut.
  hook.debugLogState(messages.front().time + 1, 0, messages, errors);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(errors.size(), ServiceLogHook::kRecentLimit);
}

TEST(ServiceLogHook, HeartbeatsGoToStandardOutputOnly) {
  vexlo_test::TempDir dir;
  FakeHost host;
  std::ostringstream out;
  ServiceLogHook hook(host, out);
  const auto file = dir.path() / "debug.log";
  ASSERT_TRUE(hook.openDebugLog(file, "Vexlo debug log started"));

  // The channel name, not the level, is what marks this record as a heartbeat.
  const auto beat = record(Vexlo::log::trace, "Mark", "HEARTBEAT");
  feed(hook, beat);
  feed(hook, record(Vexlo::log::info, "Connected"));
  feed(hook, record(Vexlo::log::error, "Send failed"));
  // Closed before the file is read, so that its last line is included.
  hook.closeDebugLog("Vexlo debug log stopped");

  EXPECT_EQ(out.str(), lineOf(beat) + "\n");
  // The file has its own line format, with the level in capitals and no channel. The heartbeat is
  // missing from it.
  EXPECT_EQ(readFile(file),
            "Vexlo debug log started\n"
            "Vexlo-5.8.1 [INFO][2024-Mar-07 14:05:09.250113] Connected\n"
            "Vexlo-5.8.1 [ERROR][2024-Mar-07 14:05:09.250113] Send failed\n"
            "Vexlo debug log stopped\n");
  std::list<LogEntry> messages;
  std::list<LogEntry> errors;
  hook.debugLogState(0, 0, messages, errors);
  // One entry in each list: the information record in the first and the error in the second, with
  // the heartbeat in neither.
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(host.size(), 1u);  // the error, never the heartbeat
}

// A heartbeat written while standard output's disk is full is lost, and the
// next ones are written again once the disk has room.
TEST(ServiceLogHook, HeartbeatsGoOnAfterTheirDiskWasFull) {
  FakeHost host;
  vexlo_test::FillingDisk disk;
  std::ostream out(&disk);
  ServiceLogHook hook(host, out);
  const auto beat = [](const char* text) { return record(Vexlo::log::trace, text, "HEARTBEAT"); };
  feed(hook, beat("Mark 1"));
  // A stream that failed a write keeps its error state and drops later output until that state is
  // cleared. "Mark 3" can therefore appear only if the hook recovers the stream.
  disk.room = 0;
  feed(hook, beat("Mark 2"));
  disk.room = -1;
  feed(hook, beat("Mark 3"));
  EXPECT_EQ(disk.str(), lineOf(beat("Mark 1")) + "\n" + lineOf(beat("Mark 3")) + "\n");
}

// A line of the debug log the disk refused is lost alone: the lines after it are written once
// there is room again. The process's file-size limit stands for the full disk.
TEST(ServiceLogHook, DebugLogGoesOnAfterItsDiskWasFull) {
  vexlo_test::TempDir dir;
  FakeHost host;
  std::ostringstream out;
  ServiceLogHook hook(host, out);
  const auto file = dir.path() / "debug.log";
  ASSERT_TRUE(hook.openDebugLog(file, "Vexlo debug log started"));
  feed(hook, record(Vexlo::log::info, "Before"));

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  // Exceeding the size limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
  // the write fail with an error instead, so it has to be set before the limit is lowered.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit full = limit;
  // The limit is the file's present size, so already the next byte is refused.
  full.rlim_cur = std::filesystem::file_size(file);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  feed(hook, record(Vexlo::log::info, "Refused"));
  // The limit is raised before the old signal handling returns; the other way round, a write in
  // between could end the process.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::signal(SIGXFSZ, previous_handler);

  feed(hook, record(Vexlo::log::info, "After"));
  hook.closeDebugLog("Vexlo debug log stopped");
  const std::string written = readFile(file);
  EXPECT_NE(written.find("Vexlo-5.8.1 [INFO][2024-Mar-07 14:05:09.250113] After\n"),
            std::string::npos)
      << written;
  // The leading line feed in the expected ending shows that the closing text starts on a line of
  // its own.
  EXPECT_TRUE(written.ends_with("\nVexlo debug log stopped\n")) << written;
}

TEST(ServiceLogHook, OpenDebugLogFailsForAnUnwritablePath) {
  vexlo_test::TempDir dir;
  FakeHost host;
  ServiceLogHook hook(host);
  // The parent folder does not exist, and opening the log is not expected to create it.
  EXPECT_FALSE(hook.openDebugLog(dir.path() / "missing" / "debug.log", "started"));
  EXPECT_FALSE(hook.isDebugLogOpen());
}

TEST(ServiceLogHook, FailuresInsideTheHookAreContained) {
  FakeHost host;
  std::ostringstream out;
  ServiceLogHook hook(host, out);

  // The agent-message queue throws.
  host.throwOnQueue(true);
  EXPECT_NO_THROW(feed(hook, record(Vexlo::log::error, "first")));
  host.throwOnQueue(false);

  // A time stamp the log never makes.
  auto odd = record(Vexlo::log::warning, "odd time");
  // Parsing this month throws, as the last test shows. The hook must catch that and still keep the
  // entry.
  odd.time_stamp = "2024-Foo-07 14:05:09";
  EXPECT_NO_THROW(feed(hook, odd));

  feed(hook, record(Vexlo::log::error, "second"));
  feed(hook, record(Vexlo::log::error, "third"));
  auto queued = host.take();
  ASSERT_EQ(queued.size(), 2u);  // "first" was refused by the queue
  EXPECT_NE(queued[0].text.find("second"), std::string::npos);
  EXPECT_NE(queued[1].text.find("third"), std::string::npos);
  std::list<LogEntry> messages;
  std::list<LogEntry> errors;
  hook.debugLogState(0, 0, messages, errors);
  ASSERT_EQ(messages.size(), 1u);
  // An entry whose time text cannot be read is kept with time 0.
  EXPECT_EQ(messages.front().time, 0);
  // Every error is kept for the console, also one the queue failed on.
  std::vector<std::string> kept;
  for (const auto& entry : errors) {
    kept.push_back(entry.message);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(ServiceLogHook, ReceivesRecordsThroughTheServiceSink) {
  FakeHost host;
  ServiceLogHook hook(host);
  // Levels are reset first, so a setting left by an earlier test cannot filter these records out.
  Vexlo::log::resetLevelsForTest();
  {
    // The sink lives in an inner block and the hook and host outside it, so both still exist when
    // its destruction delivers the remaining records.
    Vexlo::log::formatted_sink<Vexlo::log::sink_backend> sink(
        Vexlo::log::sink_backend([&](const boost::log::record_view& record,
                                     const std::string& line) { hook.onLogRecord(record, line); }),
        Vexlo::log::sink_formatter{"Vexlo", "5.8.1"});
    host.throwOnQueue(true);
    auto logger = Vexlo::log::makeLogger("DM");
    VEXLO_LOG(logger, error) << "thrown away";
    host.throwOnQueue(false);
    VEXLO_LOG(logger, error) << "Connection refused";
  }  // the sink's destruction feeds what was still queued
  auto queued = host.take();
  // The first record may reach the host before or after throwing is switched off, so the number of
  // messages is not fixed. Only the last one is certain.
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.back().level, "ERROR");
  EXPECT_TRUE(queued.back().text.starts_with("[Vexlo 5.8.1]["));
  EXPECT_TRUE(queued.back().text.ends_with("][DM][error] Connection refused"));
}

// The fraction is held apart from the calendar time because std::tm has no field for it.
struct TimestampCase {
  const char* name;
  std::tm local;  // the instant as a local calendar time
  std::int64_t micros;
  std::string text;
};

TEST(ParseLogTimestamp, ReadsTheLogsTimeStampsAsLocalTime) {
  // In std::tm, years count from 1900 and months from 0, so 124 and 2 mean March 2024. The -1
  // leaves it to mktime to decide on daylight saving time.
  const TimestampCase cases[] = {
      {"WithFraction",
       {9, 5, 14, 7, 2, 124, 0, 0, -1, 0, nullptr},
       250113,
       "2024-Mar-07 14:05:09.250113"},
      {"WholeSeconds", {0, 0, 0, 31, 11, 123, 0, 0, -1, 0, nullptr}, 0, "2023-Dec-31 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // mktime normalizes its argument in place, so it works on a copy of the constant case.
    std::tm local = c.local;
    // The expected time is in units of 100 nanoseconds: whole seconds times 10,000,000 plus
    // microseconds times 10. A fraction of .250113 thus adds 2,501,130.
    const std::int64_t expected =
        static_cast<std::int64_t>(std::mktime(&local)) * 10'000'000 + c.micros * 10;
    LogEntry entry;
    entry.timeText = c.text;
    Vexlo::parseLogTimestamp(entry);
    EXPECT_EQ(entry.time, expected);
  }
}

TEST(ParseLogTimestamp, RefusesAnUnknownMonth) {
  LogEntry entry;
  entry.timeText = "2024-Mai-07 14:05:09";
  // Month names other than the known abbreviations throw rather than yield a wrong time; here it
  // is "Mai" in place of "May".
  EXPECT_THROW(Vexlo::parseLogTimestamp(entry), std::out_of_range);
}

}  // namespace
