// The classic engine over the event-log stand-in: records rendered from their
// source's message files, positions that never skip a record across stops,
// full queues and damaged records, long records, the logs it finds, and the
// same real records read through both engines.
#include "VexloEventCollector/eventlog/core03.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "channel_road.h"
#include "classic_road.h"
#include "engine_test_setup.h"
#include "oslayer/eventlog/event_store.h"
#include "oslayer/registry/registry.h"
#include "support/log_capture.h"
#include "support/polling.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"
#include "tools/vexloevt/commands.h"
#include "vexlo/foundation/common.h"
#include "vexlo/platform/win_registry.h"

namespace {

namespace evt = oslayer::eventlog;
using vexlo_test::ClassicRoad;

using vexlo_test::kEverything;
using vexlo_test::seedObjective;
using vexlo_test::store;

// Runs one vexloevt command line against the test's store.
void vexloevt(const std::vector<std::string> &args) {
  std::ostringstream out, err;
  ASSERT_EQ(vexloevt::runCommand(*store(), args, out, err), vexloevt::kExitOk)
      << err.str();
}

evt::EventRecord record(std::uint16_t id, std::vector<std::string> strings = {},
                        const std::string &source = "Classic-Test") {
  evt::EventRecord r;
  r.provider_name = source;
  r.event_id = id;
  r.level = 4;
  r.time_created = evt::kFileTimeUnixEpoch + 1609851845ULL * 10000000ULL;
  r.computer = "wks1.corp.example";
  r.has_event_data = !strings.empty();
  for (std::string &text : strings) {
    r.event_data.push_back({std::nullopt, std::move(text)});
  }
  return r;
}

// The records as stored, with their ids.
std::vector<evt::EventRecord> append(const std::string &log,
                                     std::vector<evt::EventRecord> records) {
  EXPECT_EQ(store()->append(log, records, evt::RecordIds::Assign), 0u);
  return records;
}

std::vector<std::string>
messages(const std::vector<std::shared_ptr<WindowsAgentEvent>> &events) {
  std::vector<std::string> texts;
  for (const auto &event : events) {
    texts.push_back(event->getExpandedString());
  }
  return texts;
}

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> texts;
  for (int i = from; i <= to; ++i) {
    texts.push_back("record " + std::to_string(i));
  }
  return texts;
}

class Core03Test : public testing::Test {
protected:
  // A message file, a parameter file and a category file for the source
  // "Classic-Test" of the Application log, imported and registered with the
  // event-log tool.
  void registerCatalogue() {
    const std::filesystem::path file = root_.path() / "classic-messages.json";
    std::ofstream(file) << R"({"messageFiles": [
      {"path": "C:\\vexlo\\classic.dll", "messages": {
        "0x40000064": "User %1 changed %2%non %3",
        "0x0066": "Low id %1"}},
      {"path": "C:\\msg\\params.dll",
       "messages": {"1537": "Delete%r%n", "1538": "Write%r%n"}},
      {"path": "C:\\msg\\categories.dll", "messages": {"3": "Logon/Logoff%r%n"}}
    ]})";
    vexloevt({"import-messages", file.string()});
    vexloevt({"register-source", "Application", "Classic-Test",
              "C:\\msg\\missing.dll;%VEXLO_CLASSIC_DIR%\\classic.dll",
              "--parameter-file", "C:\\msg\\params.dll", "--category-file",
              "C:\\msg\\categories.dll"});
  }

  void SetUp() override { ::setenv("VEXLO_CLASSIC_DIR", "C:\\vexlo", 1); }
  void TearDown() override { ::unsetenv("VEXLO_CLASSIC_DIR"); }

  vexlo_test::TempStateRoot root_;
};

// 250 records of a registered source come out with their expanded messages,
// users and categories, and the position stored at close is the next record.
TEST_F(Core03Test, RendersRecordsFromTheirMessageFilesAndStoresThePosition) {
  seedObjective(kEverything);
  registerCatalogue();
  ClassicRoad road(1000);
  ASSERT_EQ(road.open(), 0);
  std::vector<evt::EventRecord> records;
  for (int i = 0; i < 250; ++i) {
    evt::EventRecord r = record(100, {"user" + std::to_string(i),
                                      "%%1537 and %%1538", "\tdisk\t\tone"});
    r.qualifiers = 0x4000;
    r.task = 3;
    r.user_sid = "S-1-5-18";
    r.binary_data = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 1, 2};
    records.push_back(std::move(r));
  }
  records = append("Application", records);
  road.readAll();
  const auto events = road.takeEvents();
  ASSERT_EQ(events.size(), 250u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const WindowsAgentEvent &event = *events[i];
    SCOPED_TRACE(i);
    // Parameter texts keep what lies around the references; line ends and
    // runs of the delimiter (a TAB) become blanks.
    EXPECT_EQ(event.getExpandedString(), "User user" + std::to_string(i) +
                                             " changed Delete and Write  on  "
                                             "disk one");
    EXPECT_EQ(event.getUserName(), "SYSTEM");
    EXPECT_EQ(event.getSidType(), "Well Known Group");
    EXPECT_EQ(event.getCategory(), "Logon/Logoff");
    EXPECT_EQ(event.getEventId(), 100);
    EXPECT_EQ(event.getEventType(), "Information");
    EXPECT_EQ(event.getLogName(), "Application");
    EXPECT_EQ(event.getSourceName(), "Classic-Test");
    EXPECT_EQ(event.getComputerName(), "wks1.corp.example");
    EXPECT_EQ(event.getDateText(), "Tue Jan 05 13:04:05 2021");
    EXPECT_EQ(event.getDataText(),
              "0000: 41 42 43 44 45 46 47 48   ABCDEFGH\r\n"
              "0008: 01 02   ..\r\n");
    // It carried the log's position after its record, taken when it was delivered.
    EXPECT_FALSE(event.hasBookmark());
  }
  road.close();
  EXPECT_EQ(road.settings().readStatusNumber("LOG_TYPE_APPLICATION"),
            records.back().record_id + 1);
}

// What the rendering gives when the source's files say less: the low id, the
// first insertion string, the category number, and the defaults.
TEST_F(Core03Test, FallsBackWhenTheMessageFilesSayLess) {
  seedObjective(kEverything);
  registerCatalogue();
  vexloevt({"register-source", "Application", "No-Category",
            "C:\\msg\\nothing.dll"});
  struct Case {
    evt::EventRecord record;
    std::string message;
    std::string category;
    std::string user;
  };
  evt::EventRecord low_id = record(102, {"x"});
  low_id.qualifiers = 0xC001; // the full id is unknown, its low 12 bits not
  evt::EventRecord no_category = record(7, {"first", "second"}, "No-Category");
  no_category.task = 12;
  evt::EventRecord unknown = record(7, {}, "Unregistered");
  unknown.user_sid = "S-1-5-21-1-2-3-4000"; // no account behind it
  const std::vector<Case> cases = {
      {low_id, "Low id x", "None", "Unknown User"},
      {no_category, "first", "12", "Unknown User"},
      {unknown, "N/A", "None", "Unknown User"},
  };
  ClassicRoad road(100);
  ASSERT_EQ(road.open(), 0);
  for (const Case &c : cases) {
    append("Application", {c.record});
    road.readAll();
    const auto events = road.takeEvents();
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0]->getExpandedString(), c.message);
    EXPECT_EQ(events[0]->getCategory(), c.category);
    EXPECT_EQ(events[0]->getUserName(), c.user);
    EXPECT_EQ(events[0]->getSidType(), "N/A");
  }
}

// A full queue and a stop in the middle of a pass each end the pass before
// the record not yet done; every record arrives once, in order.
TEST_F(Core03Test, AStopOrAFullQueueLosesNoRecord) {
  seedObjective(kEverything);
  std::vector<std::string> received;
  {
    vexlo_test::LogCapture log;
    ClassicRoad road(3);
    ASSERT_EQ(road.open(), 0);
    std::vector<evt::EventRecord> records;
    for (int i = 1; i <= 10; ++i) {
      records.push_back(record(7, {"record " + std::to_string(i)}));
    }
    append("Application", records);
    road.readAll();
    EXPECT_TRUE(log.contains("Failed to queue event - cache is full"));
    // Once or more: a late notice of the write may start another pass.
    EXPECT_GE(road.refused(), 1u);
    for (const std::string &text : messages(road.takeEvents())) {
      received.push_back(text);
    }
    // Room again: the next pass goes on with the refused record; the service
    // stops after two more events.
    int taken = 0;
    road.afterPush = [&] {
      if (++taken == 2) {
        road.engine().setRunning(false);
      }
    };
    road.readAll();
    for (const std::string &text : messages(road.takeEvents())) {
      received.push_back(text);
    }
    road.close();
  }
  ClassicRoad again(100);
  ASSERT_EQ(again.open(), 0);
  again.readAll();
  for (const std::string &text : messages(again.takeEvents())) {
    received.push_back(text);
  }
  EXPECT_EQ(received, numbered(1, 10));
}

// A new run pass (the console's restart applying a changed objective) while
// events still wait in the queue, which outlives the pass: reading goes on
// after every record handed over (the newest may have gone to a cache file,
// which sends them), not from the stored position, which only delivery moves.
// Events whose queue was dropped (their destination changed) are read again.
TEST_F(Core03Test, ANewRunPassQueuesEachRecordOnce) {
  seedObjective(kEverything);
  int written = 0;
  const auto write = [&](int count) {
    std::vector<evt::EventRecord> records;
    for (const std::string &text : numbered(written + 1, written + count)) {
      records.push_back(record(7, {text}));
    }
    append("Application", records);
    written += count;
  };
  enum class AtTheEnd { Kept, NewestCached, Dropped };
  for (const AtTheEnd end :
       {AtTheEnd::Kept, AtTheEnd::NewestCached, AtTheEnd::Dropped}) {
    SCOPED_TRACE(end == AtTheEnd::Kept           ? "all kept"
                 : end == AtTheEnd::NewestCached ? "newest cached"
                                                 : "all dropped");
    const int first = written + 1;
    ClassicRoad road(1000);
    ASSERT_EQ(road.open(), 0);
    write(300);
    road.readAll();
    std::vector<std::string> received = messages(road.takeEvents(100));
    road.close();
    // Records 101 to 300 wait; the queue lets go of some or all of them.
    std::vector<std::shared_ptr<Vexlo::Event>> waiting =
        road.queue().frontEvents(200);
    ASSERT_EQ(waiting.size(), 200u);
    if (end != AtTheEnd::Kept) {
      waiting.erase(waiting.begin(),
                    waiting.begin() + (end == AtTheEnd::Dropped ? 0 : 100));
      road.queue().erase(waiting);
    }
    ASSERT_EQ(road.open(), 0);
    write(50);
    road.readAll();
    for (const std::string &text : messages(road.takeEvents())) {
      received.push_back(text);
    }
    road.close();
    std::vector<std::string> expected =
        numbered(first, first + (end == AtTheEnd::NewestCached ? 199 : 299));
    for (const std::string &text : numbered(first + 300, written)) {
      expected.push_back(text);
    }
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_EQ(received, expected);
  }
}

// A first start begins after the records present and stores that position at
// once, so that an end before anything was sent (a kill) does not make the next
// start skip what was written meanwhile. While events wait for delivery the
// stored position stays before the oldest of them; once they are sent it moves
// on, without a close.
TEST_F(Core03Test, AFirstStartStoresWhereItBeginsAndThePositionWaitsForDelivery) {
  seedObjective(kEverything);
  append("Application", {record(7, {"history 1"}), record(7, {"history 2"})});
  const auto stored = [](ClassicRoad &road) {
    return road.settings().readStatusNumber("LOG_TYPE_APPLICATION");
  };
  {
    vexlo_test::LogCapture log;
    ClassicRoad road(100);
    ASSERT_EQ(road.open(), 0);
    EXPECT_TRUE(log.contains(
        "Channel Application: first start, reading records after record 2"));
    EXPECT_EQ(stored(road), 3u);
    // Ended without a close, as by a kill.
  }
  append("Application", {record(7, {"record 1"}), record(7, {"record 2"})});
  ClassicRoad road(100);
  ASSERT_EQ(road.open(), 0);
  road.readAll();
  // Queued, not sent: a crash now must read them again.
  EXPECT_EQ(stored(road), 3u);
  EXPECT_EQ(messages(road.takeEvents()), numbered(1, 2));
  road.engine().flushBookmarks(false);  // at most every 100 ms otherwise
  EXPECT_EQ(stored(road), 5u);
  append("Application", {record(7, {"record 3"})});
  road.readAll();
  road.engine().flushBookmarks(false);
  EXPECT_EQ(stored(road), 5u);  // the two sent ones are passed, not the third
  road.takeEvents();
  road.close();
  EXPECT_EQ(stored(road), 6u);
}

// Records written while the engine was stopped are read by the first pass
// after the start, as if a write had just announced them, instead of by a
// forced read many waits later.
TEST_F(Core03Test, ABacklogWrittenWhileStoppedIsReadByTheFirstPass) {
  seedObjective(kEverything);
  {
    ClassicRoad road(100);
    ASSERT_EQ(road.open(), 0);
    append("Application", {record(7, {"record 1"})});
    road.readAll();
    EXPECT_EQ(messages(road.takeEvents()), numbered(1, 1));
    road.close();
  }
  append("Application", {record(7, {"record 2"}), record(7, {"record 3"})});
  ClassicRoad road(100);
  ASSERT_EQ(road.open(), 0);
  const auto &logs = road.engine().logs();
  const auto application =
      std::find_if(logs.begin(), logs.end(), [](const Core03::Log &log) {
        return log.name == u"Application";
      });
  ASSERT_NE(application, logs.end());
  ASSERT_TRUE(application->change->isSet());
  road.engine().processEvents(nullptr);
  EXPECT_EQ(messages(road.takeEvents()), numbered(2, 3));
}

// Records come faster than the engine reads them, or while it is stopped, and
// the log's size rule overwrites some before they are read: a WARNING counts
// them.
void countsRecordsOverwrittenBeforeTheyWereRead(bool stopped_meanwhile) {
  seedObjective(kEverything);
  vexlo_test::LogCapture log;
  auto road = std::make_unique<ClassicRoad>(100);
  ASSERT_EQ(road->open(), 0);
  append("Application", {record(7, {"record 1"})});
  road->readAll();
  EXPECT_EQ(messages(road->takeEvents()), numbered(1, 1));
  if (stopped_meanwhile) {
    road->close();
  }

  // From now on Application holds two records and a half of that size.
  evt::ChannelInfo info;
  ASSERT_EQ(store()->channelInfo("Application", info), 0u);
  ASSERT_EQ(info.record_count, 1u);
  const Vexlo::WinRegistry registry(
      oslayer::registry::HKEY_LOCAL_MACHINE,
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application");
  const oslayer::registry::KeyHandle key = registry.openKey(true);
  ASSERT_NE(key, oslayer::registry::kNullKey);
  ASSERT_TRUE(registry.setDwordValue(key, "Retention", 0));
  ASSERT_TRUE(registry.setDwordValue(key, "MaxSize",
                                     static_cast<std::uint32_t>(info.size * 5 / 2)));
  oslayer::registry::closeKey(key);

  std::vector<evt::EventRecord> records;
  for (int i = 2; i <= 7; ++i) {
    records.push_back(record(7, {"record " + std::to_string(i)}));
  }
  append("Application", records);  // 2 to 5 overwritten at once, 6 and 7 kept
  if (stopped_meanwhile) {
    road = std::make_unique<ClassicRoad>(100);
    ASSERT_EQ(road->open(), 0);
  }
  road->readAll();
  EXPECT_EQ(messages(road->takeEvents()), numbered(6, 7));
  EXPECT_TRUE(log.contains("Bookmark of Application is older than the oldest record: "
                           "4 records were removed from the log before they were read"));
  road->close();
}

TEST_F(Core03Test, RecordsOverwrittenWhileRunningBeforeTheyWereReadAreCounted) {
  countsRecordsOverwrittenBeforeTheyWereRead(false);
}

TEST_F(Core03Test, RecordsOverwrittenWhileStoppedAreCounted) {
  countsRecordsOverwrittenBeforeTheyWereRead(true);
}

// A record whose offsets or lengths point outside it is logged with its log
// and number and skipped; the records around it are read.
TEST_F(Core03Test, ADamagedRecordIsSkippedAndTheRestRead) {
  seedObjective(kEverything);
  struct Damage {
    const char *what;
    std::size_t offset; // of a 32-bit field of the fixed part
    std::uint32_t value;
  };
  const std::vector<Damage> damages = {
      {"length", 0, 12},
      {"string offset", 36, 0},
      {"string offset past the end", 36, 0xFFFFFF00},
      {"SID length", 40, 9000},
      {"data length", 48, 0x7FFFFFFF},
      {"data offset", 52, 0xFFFFFFF0},
  };
  for (const Damage &damage : damages) {
    SCOPED_TRACE(damage.what);
    vexlo_test::TempStateRoot root;
    seedObjective(kEverything);
    std::uint32_t damaged_number = 0;
    const auto reader = [&](evt::EventLogHandle handle, std::uint32_t flags,
                            std::uint32_t number,
                            std::span<std::uint8_t> buffer, std::uint32_t &read,
                            std::uint32_t &needed) {
      const oslayer::Status status =
          evt::readEventLog(handle, flags, number, buffer, read, needed);
      if (status == oslayer::ERROR_SUCCESS && number == damaged_number) {
        for (std::size_t i = 0; i < 4; ++i) {
          buffer[damage.offset + i] =
              static_cast<std::uint8_t>(damage.value >> (8 * i));
        }
      }
      return status;
    };
    vexlo_test::LogCapture log;
    ClassicRoad road(100, reader);
    ASSERT_EQ(road.open(), 0);
    std::vector<evt::EventRecord> records = {record(7, {"record 1"}),
                                             record(7, {"record 2"}),
                                             record(7, {"record 3"})};
    records = append("Application", records);
    damaged_number = static_cast<std::uint32_t>(records[1].record_id);
    road.readAll();
    EXPECT_EQ(messages(road.takeEvents()),
              (std::vector<std::string>{"record 1", "record 3"}));
    EXPECT_TRUE(log.contains("Skipping damaged record " +
                             std::to_string(damaged_number) +
                             " of log Application"));
  }
}

// A cleared log is opened again and read from its oldest record; a corrupt
// one sends a notice and ends the run pass.
TEST_F(Core03Test, ClearedAndCorruptLogs) {
  seedObjective(kEverything);
  bool corrupt = false;
  const auto reader = [&](evt::EventLogHandle handle, std::uint32_t flags,
                          std::uint32_t number, std::span<std::uint8_t> buffer,
                          std::uint32_t &read, std::uint32_t &needed) {
    return corrupt
               ? oslayer::Status{oslayer::ERROR_EVENTLOG_FILE_CORRUPT}
               : evt::readEventLog(handle, flags, number, buffer, read, needed);
  };
  ClassicRoad road(100, reader);
  ASSERT_EQ(road.open(), 0);
  append("System", {record(7, {"record 1"}), record(7, {"record 2"})});
  road.readAll();
  EXPECT_EQ(messages(road.takeEvents()), numbered(1, 2));
  ASSERT_EQ(store()->clearChannel("System"), 0u);
  append("System", {record(7, {"record 3"}), record(7, {"record 4"})});
  road.readAll();
  EXPECT_EQ(messages(road.takeEvents()), numbered(3, 4));

  corrupt = true;
  append("System", {record(7, {"record 5"})});
  vexlo_test::LogCapture log;
  road.readAll();
  const auto events = road.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->getDataText(),
            "System has been corrupted!! Sending warning message and going to "
            "sleep");
  EXPECT_EQ(events[0]->getComputerName(), "10.9.8.7");
  EXPECT_FALSE(road.engine().isRunning());
  EXPECT_TRUE(log.contains("System has been corrupted!!"));
}

// A record larger than the read buffer is read whole, and so is its message: the one limit of
// every message is 1 MiB (it used to be cut at 16,383 bytes without a word).
TEST_F(Core03Test, ARecordOverTheReadBufferIsRead) {
  seedObjective(kEverything);
  ClassicRoad road(10);
  ASSERT_EQ(road.open(), 0);
  append("Application", {record(7, {std::string(20000, 'a')})});
  road.readAll();
  const auto events = road.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->getExpandedString(), std::string(20000, 'a'));
}

// The six fixed logs, then the custom ones; a key named like the beginning of
// a fixed log is that log's. A log whose file is gone is not read.
TEST_F(Core03Test, FindsTheFixedAndCustomLogs) {
  seedObjective(kEverything);
  ASSERT_EQ(store()->createChannel("My Log", evt::ChannelKind::Classic), 0u);
  for (const char *name : {"DNS", "Gone Log"}) {
    const Vexlo::WinRegistry registry(oslayer::registry::HKEY_LOCAL_MACHINE,
                                      std::string(evt::kEventLogServiceKey));
    ASSERT_TRUE(registry.createKey(name));
  }
  vexlo_test::seedRegistry(std::string(evt::kEventLogServiceKey), "Gone Log",
                           {{"File", (root_.path() / "gone.evt").string()}});
  ClassicRoad road(10);
  ASSERT_EQ(road.open(), 0);
  const auto &logs = road.engine().logs();
  ASSERT_EQ(logs.size(), 8u);
  EXPECT_EQ(logs[5].name, u"File Replication Service");
  EXPECT_EQ(logs[5].positionName, u"LOG_TYPE_FRS");
  EXPECT_EQ(logs[6].name, u"Gone Log");
  EXPECT_EQ(logs[6].handle, evt::kNullEventLog);
  EXPECT_EQ(logs[7].name, u"My Log");
  EXPECT_EQ(logs[7].positionName, u"LOG_TYPE_MY_LOG");
  EXPECT_EQ(logs[7].logBit, 64u);
  append("My Log", {record(7, {"custom"})});
  road.readAll();
  const auto events = road.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->getLogName(), "My Log");
}

// A log an application registers after the agent started (or while it was
// stopped, after its first start) holds no history: every record written to
// it is sent, once, also across a restart, whether the engine finds it while
// running or at its next open.
TEST_F(Core03Test, ALogThatAppearsLaterIsReadFromItsFirstRecord) {
  seedObjective(kEverything);
  auto events = store();
  append("Application", {record(7, {"history 1"}), record(7, {"history 2"})});
  struct Case {
    const char *name;
    bool whileRunning;
  };
  for (const Case c : {Case{"Late App", true}, Case{"DNS Server", true},
                       Case{"Stopped App", false}}) {
    SCOPED_TRACE(c.name);
    const auto ofLog =
        [&](const std::vector<std::shared_ptr<WindowsAgentEvent>> &taken) {
          return static_cast<std::size_t>(std::count_if(
              taken.begin(), taken.end(), [&](const auto &event) {
                return event->getLogName() == c.name;
              }));
        };
    const std::vector<evt::EventRecord> written(1200, record(7, {"late"}));
    std::size_t read = 0;
    {
      ClassicRoad road(2000);
      ASSERT_EQ(road.open(), 0);
      road.readAll();
      EXPECT_TRUE(road.takeEvents().empty()); // Application's history stays unsent
      if (c.whileRunning) {
        ASSERT_EQ(events->createChannel(c.name, evt::ChannelKind::Classic), 0u);
        append(c.name, written);
        EXPECT_TRUE(vexlo_test::pollUntil(
            [&] {
              road.readAll();
              read += ofLog(road.takeEvents());
              return read >= written.size();
            },
            std::chrono::seconds(60), std::chrono::milliseconds(50)));
      }
      road.close();
    }
    if (!c.whileRunning) {
      ASSERT_EQ(events->createChannel(c.name, evt::ChannelKind::Classic), 0u);
      append(c.name, written);
    }
    append(c.name, {record(7, {"after"}), record(7, {"after"})});
    ClassicRoad road(2000);
    ASSERT_EQ(road.open(), 0);
    road.readAll();
    read += ofLog(road.takeEvents());
    road.close();
    EXPECT_EQ(read, written.size() + 2);
  }
}

// Two logs whose names give the same position value name each keep a position
// of their own: across stops and starts every record of both is read once.
TEST_F(Core03Test, LogsWhosePositionNamesMatchKeepTheirOwnPositions) {
  struct Case {
    const char *first; // a fixed log, or a custom one listed first
    const char *second;
    const char16_t *shared_name;
  };
  const Case cases[] = {
      {"Directory Service", "DS", u"LOG_TYPE_DS"},
      {"Foo Bar", "Foo_Bar", u"LOG_TYPE_FOO_BAR"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    vexlo_test::TempStateRoot case_root;
    seedObjective(kEverything);
    for (const char *log : {c.first, c.second}) {
      ASSERT_EQ(store()->createChannel(log, evt::ChannelKind::Classic), 0u);
    }
    // Logs of different lengths, so that their positions differ.
    const auto appendToBoth = [&](int first_count, int second_count) {
      append(c.first,
             std::vector<evt::EventRecord>(first_count, record(7, {"text"})));
      append(c.second,
             std::vector<evt::EventRecord>(second_count, record(7, {"text"})));
    };
    const auto countPerLog = [](ClassicRoad &road) {
      std::map<std::string, int> counts;
      for (const auto &event : road.takeEvents()) {
        ++counts[event->getLogName()];
      }
      return counts;
    };
    {
      vexlo_test::LogCapture log;
      ClassicRoad road(1000);
      ASSERT_EQ(road.open(), 0);
      const auto &logs = road.engine().logs();
      const auto named = [&](const char *name) {
        return std::find_if(logs.begin(), logs.end(), [&](const auto &entry) {
          return entry.name == Vexlo::toWideString(name);
        });
      };
      ASSERT_NE(named(c.first), logs.end());
      ASSERT_NE(named(c.second), logs.end());
      EXPECT_EQ(named(c.first)->positionName, c.shared_name);
      EXPECT_NE(named(c.second)->positionName, c.shared_name);
      EXPECT_TRUE(log.contains(
          "Event log '" + std::string(c.second) + "' keeps its position under '" +
          Vexlo::toNarrowString(named(c.second)->positionName) + "'"));

      appendToBoth(60, 20);
      road.readAll();
      EXPECT_EQ(countPerLog(road),
                (std::map<std::string, int>{{c.first, 60}, {c.second, 20}}));
      road.close();
    }
    for (int restart = 1; restart <= 2; ++restart) {
      SCOPED_TRACE("start " + std::to_string(restart + 1));
      appendToBoth(5, 3);
      ClassicRoad road(1000);
      ASSERT_EQ(road.open(), 0);
      road.readAll();
      EXPECT_EQ(countPerLog(road),
                (std::map<std::string, int>{{c.first, 5}, {c.second, 3}}));
      road.close();
    }
  }
}

// Without the core logs the engine cannot be made.
TEST_F(Core03Test, IsNotMadeWithoutTheCoreLogs) {
  seedObjective(kEverything);
  ASSERT_NE(store(), nullptr);
  ASSERT_TRUE(Vexlo::WinRegistry(oslayer::registry::HKEY_LOCAL_MACHINE,
                                 std::string(evt::kEventLogServiceKey))
                  .deleteKey("System"));
  vexlo_test::LogCapture log;
  EXPECT_THROW(ClassicRoad road(10), std::runtime_error);
  EXPECT_TRUE(log.contains("Insufficent Permissions to run correctly"));
}

// The real samples read through both engines give the same fields where the
// engines agree: log, id, source, computer and time of each record, in order.
TEST_F(Core03Test, BothEnginesAgreeOnRealRecords) {
  seedObjective(kEverything);
  vexlo_test::ChannelRoad channel_road(10000, {},
                                       [](std::chrono::milliseconds) {});
  ClassicRoad classic_road(10000);
  ASSERT_EQ(channel_road.open(), 0);
  ASSERT_EQ(classic_road.open(), 0);
  const std::filesystem::path samples =
      std::filesystem::path(VEXLO_SAMPLE_DATA_DIR) / "evtx";
  for (const auto &[log, file] :
       {std::pair{"Security", "security-logon-process.evtx"},
        std::pair{"System", "system-service-install.evtx"},
        std::pair{"Application", "application-failed-logon.evtx"}}) {
    vexloevt({"import-evtx", log, (samples / file).string()});
  }
  channel_road.readAll();
  classic_road.readAll();
  const auto describe =
      [](const std::vector<std::shared_ptr<WindowsAgentEvent>> &events) {
        std::multiset<std::string> lines;
        for (const auto &event : events) {
          lines.insert(event->getLogName() + "|" +
                       std::to_string(event->getEventId()) + "|" +
                       event->getSourceName() + "|" + event->getComputerName() +
                       "|" + event->getDateText());
        }
        return lines;
      };
  const auto channel_events = channel_road.takeEvents();
  const auto classic_events = classic_road.takeEvents();
  ASSERT_GT(classic_events.size(), 10u);
  EXPECT_EQ(describe(classic_events), describe(channel_events));
  std::set<std::string> logs;
  for (const auto &event : classic_events) {
    logs.insert(event->getLogName());
  }
  EXPECT_EQ(logs, (std::set<std::string>{"Application", "Security", "System"}));
  classic_road.close();
  channel_road.close();
}

} // namespace
