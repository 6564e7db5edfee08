// The channel engine over the event-log stand-in: channel discovery, the
// reading road into a real queue with real Windows records, the bookmark rule
// across restarts, a full queue, and what one record becomes.
#include "VexloEventCollector/eventlog/core08.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <locale>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "channel_road.h"
#include "engine_test_setup.h"
#include "oslayer/eventlog/event_store.h"
#include "oslayer/eventlog/event_xml.h"
#include "oslayer/registry/registry.h"
#include "oslayer/security/audit_policy.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/polling.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"
#include "tools/vexloevt/commands.h"
#include "vexlo/foundation/common.h"
#include "vexlo/events/event_buffer.h"
#include "vexlo/platform/win_registry.h"

namespace {

namespace evt = oslayer::eventlog;
using vexlo_test::ChannelRoad;

using vexlo_test::kAgentKey;
using vexlo_test::kEverything;
using vexlo_test::seedObjective;
using vexlo_test::store;

evt::EventRecord record(std::uint16_t id,
                        const std::string &provider = "Road-Test") {
  evt::EventRecord r;
  r.provider_name = provider;
  r.event_id = id;
  r.level = 4;
  r.time_created = evt::kFileTimeUnixEpoch + 1609851845ULL * 10000000ULL;
  r.computer = "wks1.corp.example";
  return r;
}

void append(const std::string &channel, std::vector<evt::EventRecord> records) {
  ASSERT_EQ(store()->append(channel, records, evt::RecordIds::Assign), 0u);
}

// The RecordId of a stored bookmark, after checking that it is one Bookmark
// element of the channel inside a BookmarkList.
std::uint64_t bookmarkRecordId(const std::string &xml,
                               const std::string &channel) {
  boost::property_tree::ptree tree;
  std::istringstream in(xml);
  boost::property_tree::read_xml(in, tree);
  const auto &list = tree.get_child("BookmarkList");
  EXPECT_EQ(list.count("Bookmark"), 1u) << xml;
  EXPECT_EQ(list.get<std::string>("Bookmark.<xmlattr>.Channel"), channel);
  return list.get<std::uint64_t>("Bookmark.<xmlattr>.RecordId");
}

std::string utcDate(std::uint64_t file_time) {
  const std::time_t seconds = static_cast<std::time_t>(
      (file_time - evt::kFileTimeUnixEpoch) / 10000000ULL);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::put_time(&parts, "%a %b %d %H:%M:%S %Y");
  return out.str();
}

// Logons 1 to `count` in Security, numbered in their event data ("Record N"
// with the catalogue the tests import).
void appendNumberedLogons(int count) {
  std::vector<evt::EventRecord> records;
  for (int i = 1; i <= count; ++i) {
    evt::EventRecord r = record(4624);
    r.has_event_data = true;
    r.event_data = {{std::string("Number"), std::to_string(i)}};
    records.push_back(r);
  }
  append("Security", records);
}

// An objective wanting every logon and the catalogue that makes their
// messages "Record N".
void seedNumberedLogonRoad() {
  seedObjective("0,4,4,4,0,1,0,0,0,0\t255\t511\t4624\t**\t0\t*\t0\t0\t*\t0");
  ASSERT_EQ(
      store()->importCatalogue({{"road.dll", 0x0409, {{4624, "Record %1"}}}},
                               {{"Road-Test", "", "road.dll", "", {}}}),
      0u);
}

std::vector<std::string> tabFields(const std::string &line) {
  std::vector<std::string> fields;
  boost::algorithm::split(fields, line, [](char c) { return c == '\t'; });
  return fields;
}

class Core08Test : public testing::Test {
protected:
  static void noPause(std::chrono::milliseconds) {}
  vexlo_test::TempStateRoot root_;
};

TEST_F(Core08Test, FindsFixedAndCustomChannelsOnceEach) {
  seedObjective(kEverything);
  auto events = store();
  ASSERT_EQ(events->createChannel("My Log", evt::ChannelKind::Classic), 0u);
  ASSERT_EQ(events->createChannel("Microsoft-Windows-Foo/Operational",
                                  evt::ChannelKind::Channel),
            0u);
  ASSERT_EQ(events->createChannel("Microsoft-Windows-Foo/Debug",
                                  evt::ChannelKind::Channel),
            0u);
  // EventLog keys named like the start of a fixed channel belong to it.
  auto registry = oslayer::registry::processRegistry();
  for (const char *name : {"Sys", "DNS"}) {
    oslayer::registry::KeyHandle key{};
    ASSERT_EQ(
        registry->createKey(oslayer::registry::HKEY_LOCAL_MACHINE,
                            std::string(evt::kEventLogServiceKey) + "\\" + name,
                            0, oslayer::registry::KEY_ALL_ACCESS, key),
        0u);
    registry->closeKey(key);
  }

  vexlo_test::LogCapture log;
  ChannelRoad road(10, {}, noPause);
  ASSERT_EQ(road.open(), 0);
  const auto &channels = road.engine().channels();
  // "My Log" is listed under both registry keys and the channel list also
  // names Application, System and Security: each is subscribed once.
  ASSERT_EQ(channels.size(), 10u);
  EXPECT_EQ(channels[8].name, u"My Log");
  EXPECT_EQ(channels[8].bookmarkName, u"LOG_TYPE_MY_LOG");
  EXPECT_EQ(channels[9].name, u"Microsoft-Windows-Foo/Operational");
  EXPECT_EQ(channels[9].bookmarkName,
            u"LOG_TYPE_MICROSOFT-WINDOWS-FOO/OPERATIONAL");
  for (std::size_t i = 8; i < channels.size(); ++i) {
    EXPECT_EQ(channels[i].logBit, 64u);
    EXPECT_NE(channels[i].subscription, evt::kNullEvtHandle);
  }
  EXPECT_EQ(channels[7].name, u"ForwardedEvents");
  EXPECT_NE(channels[7].subscription, evt::kNullEvtHandle);
  EXPECT_EQ(channels[4].subscription, evt::kNullEvtHandle);
  // The server roles' logs this host lacks: one INFO line, no WARNING.
  std::size_t absent_lines = 0;
  for (const auto &record : log.records()) {
    EXPECT_NE(record.severity, Vexlo::log::warning) << record.message;
    if (record.message == "Event logs this host does not have, not read: "
                          "'Directory Service', 'DNS Server', 'DFS Replication', "
                          "'File Replication Service'") {
      EXPECT_EQ(record.severity, Vexlo::log::info);
      ++absent_lines;
    }
  }
  EXPECT_EQ(absent_lines, 1u);
  EXPECT_EQ(road.engine().waitGroups(), 1u);

  // A channel made while the engine runs is found at the next open.
  ASSERT_EQ(events->createChannel("Late Ops", evt::ChannelKind::Channel), 0u);
  road.close();
  ASSERT_EQ(road.open(), 0);
  const auto &found = road.engine().channels();
  ASSERT_EQ(found.size(), 11u);
  EXPECT_TRUE(std::any_of(
      found.begin(), found.end(), [](const Core08::Channel &channel) {
        return channel.bookmarkName == u"LOG_TYPE_LATE_OPS" &&
               channel.subscription != evt::kNullEvtHandle;
      }));
}

// A log an application registers after the agent started (or while it was
// stopped, after its first start) holds no history: every record written to
// it is sent, once, also across a restart, whether the engine finds it while
// running or at its next open.
TEST_F(Core08Test, ALogThatAppearsLaterIsReadFromItsFirstRecord) {
  seedObjective(kEverything);
  auto events = store();
  append("Application", {record(1), record(2)});
  struct Case {
    const char *name;
    evt::ChannelKind kind;
    bool whileRunning;
  };
  for (const Case c : {Case{"Late App", evt::ChannelKind::Classic, true},
                       Case{"Late-Vendor/Operational", evt::ChannelKind::Channel, true},
                       Case{"DNS Server", evt::ChannelKind::Classic, true},
                       Case{"Stopped App", evt::ChannelKind::Classic, false}}) {
    SCOPED_TRACE(c.name);
    const auto ofLog = [&](const std::vector<std::shared_ptr<WindowsAgentEvent>> &taken) {
      return static_cast<std::size_t>(std::count_if(
          taken.begin(), taken.end(),
          [&](const auto &event) { return event->getLogName() == c.name; }));
    };
    std::vector<evt::EventRecord> written(1200, record(4624, "Late-Provider"));
    std::size_t read = 0;
    {
      ChannelRoad road(2000, {}, noPause);
      ASSERT_EQ(road.open(), 0);
      road.readAll();
      EXPECT_TRUE(road.takeEvents().empty());  // Application's history stays unsent
      if (c.whileRunning) {
        ASSERT_EQ(events->createChannel(c.name, c.kind), 0u);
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
      ASSERT_EQ(events->createChannel(c.name, c.kind), 0u);
      append(c.name, written);
    }
    append(c.name, {record(4624, "Late-Provider"), record(4624, "Late-Provider")});
    ChannelRoad road(2000, {}, noPause);
    ASSERT_EQ(road.open(), 0);
    road.readAll();
    read += ofLog(road.takeEvents());
    road.close();
    EXPECT_EQ(read, written.size() + 2);
  }
}

TEST_F(Core08Test, OpenFailsWithoutTheCoreChannels) {
  seedObjective(kEverything);
  ASSERT_NE(store(), nullptr);
  auto registry = oslayer::registry::processRegistry();
  ASSERT_EQ(
      registry->deleteTree(oslayer::registry::HKEY_LOCAL_MACHINE,
                           std::string(evt::kEventLogServiceKey) + "\\System"),
      0u);
  ASSERT_EQ(registry->deleteTree(oslayer::registry::HKEY_LOCAL_MACHINE,
                                 std::string(evt::kChannelsKey) + "\\System"),
            0u);
  vexlo_test::LogCapture log;
  ChannelRoad road(10, {}, noPause);
  std::uint32_t application = 1, system = 1, security = 1;
  EXPECT_EQ(road.engine().open(application, system, security), 2);
  EXPECT_EQ(application, 0u);
  EXPECT_EQ(system, 5u);
  EXPECT_EQ(security, 0u);
  EXPECT_TRUE(log.contains(
      "FATAL ERROR: Couldn't Subscribe to Core Events! Error = 0"));
}

// The sample's records matched by an objective for their ids arrive once, as
// native lines carrying the stand-in's rendering, and a restart repeats none.
TEST_F(Core08Test, DeliversRealSecurityRecordsOnceAcrossRestarts) {
  seedObjective(
      "0,4,4,4,0,1,0,0,0,0\t255\t32\t4624,4688\t**\t0\t*\t0\t0\t*\t0");
  auto events = store();
  const std::filesystem::path sample =
      std::filesystem::path(VEXLO_SAMPLE_DATA_DIR) / "evtx" /
      "security-logon-process.evtx";

  Vexlo::OutputFormat native;
  native.delimiterKind = 0;
  std::uint64_t last_id = 0;
  std::vector<evt::EventRecord> wanted;
  {
    ChannelRoad road(1000, native, noPause);
    ASSERT_EQ(road.open(), 0);
    // Subscribed to future records: the import comes after the start.
    std::ostringstream out, err;
    ASSERT_EQ(vexloevt::runCommand(*events,
                                   {"import-evtx", "Security", sample.string()},
                                   out, err),
              vexloevt::kExitOk)
        << err.str();
    std::vector<evt::EventRecord> all;
    ASSERT_EQ(events->readAfter("Security", 0, 100000, all), 0u);
    ASSERT_FALSE(all.empty());
    last_id = all.back().record_id;
    std::copy_if(
        all.begin(), all.end(), std::back_inserter(wanted),
        [](const auto &r) { return r.event_id == 4624 || r.event_id == 4688; });
    ASSERT_FALSE(wanted.empty());

    road.readAll();
    const std::vector<std::string> lines = road.deliver();
    ASSERT_EQ(lines.size(), wanted.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      ASSERT_EQ(lines[i].back(), '\n');
      const std::vector<std::string> fields =
          tabFields(lines[i].substr(0, lines[i].size() - 1));
      const auto log = std::find(fields.begin(), fields.end(), "Security");
      ASSERT_TRUE(log != fields.end() && fields.end() - log >= 13);
      EXPECT_EQ(log[3], std::to_string(wanted[i].event_id));
      EXPECT_EQ(log[4], wanted[i].provider_name);
      EXPECT_EQ(log[8], wanted[i].computer);
      EXPECT_EQ(log[2], utcDate(wanted[i].time_created));
      EXPECT_EQ(log[7],
                "Success Audit"); // level 0 with the audit-success keyword
      EXPECT_EQ(log[12], std::to_string(i)); // the channel's own counter
    }
    road.close();
  }
  {
    ChannelRoad road(1000, native, noPause);
    ASSERT_EQ(road.open(), 0);
    road.readAll();
    EXPECT_TRUE(road.deliver().empty());
    // What follows the sample's records is read, and only that.
    append("Security", {record(4624)});
    road.readAll();
    EXPECT_EQ(road.deliver().size(), 1u);
    road.close();
  }
  vexlo_test::LoadedConfiguration loaded;
  EXPECT_EQ(bookmarkRecordId(
                loaded.configuration.readStatusString("LOG_TYPE_SECURITY"),
                "Security"),
            last_id + 1);
}

// As a user starts out: the repository's first configuration imported with
// the registry tool, the engine running, and the records written by the
// event-log tool, another process, whose change notice alone wakes the engine.
TEST_F(Core08Test, TheFirstConfigurationCollectsLogonsWrittenByAnotherProcess) {
  const std::filesystem::path seed = std::filesystem::path(
      VEXLO_SAMPLE_DATA_DIR) / ".." / ".." / "scripts" / "seed.reg";
  const auto imported = vexlo_test::runCommand(
      {vexlo_test::builtProgram("tools/vexloreg/vexloreg"), "import",
       seed.string()});
  ASSERT_TRUE(imported && imported->exitCode == 0)
      << (imported ? imported->errorOutput : "vexloreg did not start");

  Vexlo::OutputFormat native;
  native.delimiterKind = 0;
  ChannelRoad road(1000, native, noPause);
  ASSERT_EQ(road.open(), 0);
  // The signals of a fresh open are set: one pass takes them, so what
  // follows is woken by the notice of the other process.
  road.engine().processEvents(nullptr);

  const auto written = vexlo_test::runCommand(
      {vexlo_test::builtProgram("tools/vexloevt/vexloevt"), "import-evtx",
       "Security",
       (std::filesystem::path(VEXLO_SAMPLE_DATA_DIR) / "evtx" /
        "security-logon-process.evtx")
           .string()});
  ASSERT_TRUE(written && written->exitCode == 0)
      << (written ? written->errorOutput : "vexloevt did not start");
  std::vector<evt::EventRecord> all;
  ASSERT_EQ(store()->readAfter("Security", 0, 100000, all), 0u);
  std::vector<evt::EventRecord> logons;
  std::copy_if(all.begin(), all.end(), std::back_inserter(logons),
               [](const auto &r) { return r.event_id == 4624; });
  ASSERT_FALSE(logons.empty());
  ASSERT_LT(logons.size(), all.size()); // the sample also holds other ids

  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (lines.size() < logons.size() &&
         std::chrono::steady_clock::now() < deadline) {
    road.engine().processEvents(nullptr);
    for (std::string &line : road.deliver()) {
      lines.push_back(std::move(line));
    }
  }
  road.close();
  ASSERT_EQ(lines.size(), logons.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::vector<std::string> fields = tabFields(lines[i]);
    const auto log = std::find(fields.begin(), fields.end(), "Security");
    ASSERT_TRUE(log != fields.end() && fields.end() - log >= 9);
    EXPECT_EQ(log[3], "4624");
    EXPECT_EQ(log[8], logons[i].computer);
  }
}

// A record no objective wants stores its position at once only while none of
// the channel's events is held; a held event stores its own on delivery.
TEST_F(Core08Test, TheStoredBookmarkFollowsDelivery) {
  seedObjective("0,4,4,4,0,1,0,0,0,0\t255\t511\t4624\t**\t0\t*\t0\t0\t*\t0");
  ChannelRoad road(10, {}, noPause);
  ASSERT_EQ(road.open(), 0);
  const auto stored = [&] {
    const std::string xml =
        road.settings().readStatusString("LOG_TYPE_SECURITY");
    return xml.empty() ? 0 : bookmarkRecordId(xml, "Security");
  };

  append("Security", {record(1), record(2)});
  road.readAll();
  EXPECT_EQ(stored(), 2u); // nothing held: written at once

  append("Security", {record(4624), record(3)});
  road.readAll();
  EXPECT_EQ(stored(), 2u); // record 3 must wait for the queued 4624

  std::vector<std::shared_ptr<WindowsAgentEvent>> held = road.takeEvents();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(stored(), 3u); // delivered: its bookmark is stored

  // Delivered but still held elsewhere (the latest-events list): later
  // records do not move the stored bookmark.
  append("Security", {record(5)});
  road.readAll();
  EXPECT_EQ(stored(), 3u);
  held.clear();
  append("Security", {record(6)});
  road.readAll();
  EXPECT_EQ(stored(), 6u);

  road.close();
  // After a restart reading starts after the stored position.
  ChannelRoad again(10, {}, noPause);
  ASSERT_EQ(again.open(), 0);
  append("Security", {record(4624)});
  again.readAll();
  EXPECT_EQ(again.takeEvents().size(), 1u);
}

// Two channels whose names give the same position value name (a custom
// channel named like a fixed channel's value, names apart only in blanks,
// underscores or case) each keep a position of their own: across stops and
// starts every record of both is delivered once. The channel listed first
// keeps the name; the other is named in one WARNING with the value it uses.
TEST_F(Core08Test, ChannelsWhosePositionNamesMatchKeepTheirOwnPositions) {
  struct Case {
    const char *first;  // a fixed channel, or a custom one listed first
    bool create_first;  // false: the stand-in already has it
    const char *second;
    const char16_t *shared_name;
  };
  const Case cases[] = {
      {"ForwardedEvents", false, "Fwd", u"LOG_TYPE_FWD"},
      {"DNS Server", true, "DNS", u"LOG_TYPE_DNS"},
      {"Foo Bar", true, "Foo_Bar", u"LOG_TYPE_FOO_BAR"},
      {"Audit Trail", true, "audit_trail", u"LOG_TYPE_AUDIT_TRAIL"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    vexlo_test::TempStateRoot case_root;
    seedObjective(kEverything);
    auto events = store();
    if (c.create_first) {
      ASSERT_EQ(events->createChannel(c.first, evt::ChannelKind::Classic), 0u);
    }
    ASSERT_EQ(events->createChannel(c.second, evt::ChannelKind::Channel), 0u);
    // Channels of different lengths, so that their bookmarks differ.
    const auto appendToBoth = [&](int first_count, int second_count) {
      append(c.first, std::vector<evt::EventRecord>(first_count, record(1000)));
      append(c.second,
             std::vector<evt::EventRecord>(second_count, record(1000)));
    };
    const auto countPerLog =
        [](const std::vector<std::shared_ptr<WindowsAgentEvent>> &taken) {
          std::map<std::string, int> counts;
          for (const auto &event : taken) {
            ++counts[event->getLogName()];
          }
          return counts;
        };
    {
      vexlo_test::LogCapture log;
      ChannelRoad road(1000, {}, noPause);
      ASSERT_EQ(road.open(), 0);
      const auto &channels = road.engine().channels();
      const auto named = [&](const char *name) {
        return std::find_if(channels.begin(), channels.end(),
                            [&](const Core08::Channel &channel) {
                              return channel.name ==
                                     Vexlo::toWideString(name);
                            });
      };
      ASSERT_NE(named(c.first), channels.end());
      ASSERT_NE(named(c.second), channels.end());
      EXPECT_EQ(named(c.first)->bookmarkName, c.shared_name);
      const std::u16string own_name = named(c.second)->bookmarkName;
      EXPECT_NE(own_name, c.shared_name);
      std::size_t warnings = 0;
      for (const auto &record : log.records()) {
        if (record.severity == Vexlo::log::warning &&
            record.message.find(c.second) != std::string::npos) {
          ++warnings;
          EXPECT_NE(record.message.find(c.first), std::string::npos);
          EXPECT_NE(record.message.find(Vexlo::toNarrowString(own_name)),
                    std::string::npos)
              << record.message;
        }
      }
      EXPECT_EQ(warnings, 1u);

      appendToBoth(60, 20);
      road.readAll();
      EXPECT_EQ(countPerLog(road.takeEvents()),
                (std::map<std::string, int>{{c.first, 60}, {c.second, 20}}));
      road.close();
    }
    for (int restart = 1; restart <= 2; ++restart) {
      SCOPED_TRACE("start " + std::to_string(restart + 1));
      appendToBoth(5, 3);
      ChannelRoad road(1000, {}, noPause);
      ASSERT_EQ(road.open(), 0);
      road.readAll();
      EXPECT_EQ(countPerLog(road.takeEvents()),
                (std::map<std::string, int>{{c.first, 5}, {c.second, 3}}));
      road.close();
    }
  }
}

// A first start begins after the records present (no history is sent) and
// stores that point at once: records written after a first run that ended
// before anything was sent (a stop, or a kill without a close) are read. A
// stored bookmark that is damaged is replaced so too, or each start would
// skip again.
TEST_F(Core08Test, AFirstStartStoresWhereItBegins) {
  seedObjective("0,4,4,4,0,1,0,0,0,0\t255\t511\t4624\t**\t0\t*\t0\t0\t*\t0");
  append("Security", {record(4624), record(4624), record(3)});
  struct Case {
    const char *stored;
    bool closed;
  };
  for (const Case c : {Case{"", true}, Case{"", false},
                       Case{"<BookmarkList><Bookmark Chan", true}}) {
    const bool closed = c.closed;
    SCOPED_TRACE(std::string(closed ? "closed" : "killed") + " after '" +
                 c.stored + "'");
    vexlo_test::LoadedConfiguration().configuration.writeStatusString("LOG_TYPE_SECURITY",
                                                                      c.stored);
    evt::ChannelInfo info;
    ASSERT_EQ(store()->channelInfo("Security", info), 0u);
    {
      vexlo_test::LogCapture log;
      ChannelRoad road(10, {}, noPause);
      ASSERT_EQ(road.open(), 0);
      EXPECT_TRUE(log.contains("Channel Security: first start, reading records after record " +
                               std::to_string(info.last_record_id)));
      const std::string xml = road.settings().readStatusString("LOG_TYPE_SECURITY");
      ASSERT_FALSE(xml.empty());
      EXPECT_EQ(bookmarkRecordId(xml, "Security"), info.last_record_id);
      road.readAll();
      EXPECT_TRUE(road.takeEvents().empty());  // the history stays unsent
      if (closed) {
        road.close();
      }
    }
    append("Security", {record(4624), record(4624)});
    ChannelRoad road(10, {}, noPause);
    ASSERT_EQ(road.open(), 0);
    road.readAll();
    EXPECT_EQ(road.takeEvents().size(), 2u);
    road.close();
  }
}

// The same for channels whose names XML must escape, up to the longest name a
// channel may have: the first start stores each channel's point, and the
// records read store theirs, so records written while the agent is stopped
// are read at the next start.
TEST_F(Core08Test, AFirstStartStoresWhereItBeginsWhateverTheChannelsName) {
  seedObjective(kEverything);
  std::string longest;
  while (longest.size() + 7 <= evt::kMaxChannelNameLength) {
    longest += "O'Neil-";
  }
  longest += std::string(evt::kMaxChannelNameLength - longest.size(), 'x');
  const std::vector<std::string> names = {"Tom's Log", "A&B Events", "<Lab> \"Events\"",
                                          longest};
  for (const std::string &name : names) {
    ASSERT_EQ(store()->createChannel(name, evt::ChannelKind::Channel), 0u) << name;
    append(name, {record(7)});  // history, not sent
  }
  const std::multiset<std::string> each_once(names.begin(), names.end());
  // One record written to each channel while the agent is stopped; the
  // channels of the events the next run sends.
  const auto runAfterAStop = [&names] {
    for (const std::string &name : names) {
      append(name, {record(7)});
    }
    vexlo_test::LogCapture log;
    ChannelRoad road(100, {}, noPause);
    EXPECT_EQ(road.open(), 0);
    road.readAll();
    std::multiset<std::string> sent;
    for (const auto &event : road.takeEvents()) {
      sent.insert(event->getLogName());
    }
    road.close();
    EXPECT_FALSE(log.contains("Error rendering bookmark"));
    return sent;
  };
  {
    vexlo_test::LogCapture log;
    ChannelRoad road(100, {}, noPause);
    ASSERT_EQ(road.open(), 0);
    for (const std::string &name : names) {
      EXPECT_TRUE(log.contains("Channel " + name + ": first start, reading records after record 1"))
          << name;
    }
    road.close();
  }
  EXPECT_EQ(runAfterAStop(), each_once);  // from the first start's points
  EXPECT_EQ(runAfterAStop(), each_once);  // from the points of the records read
}

// From now on Security holds two records and a half of the size of those it
// holds: the log's size rule overwrites the oldest as new ones come.
void keepTwoAndAHalfSecurityRecords() {
  evt::ChannelInfo info;
  ASSERT_EQ(store()->channelInfo("Security", info), 0u);
  ASSERT_GT(info.record_count, 0u);
  const std::uint64_t record_size = info.size / info.record_count;
  const Vexlo::WinRegistry registry(
      oslayer::registry::HKEY_LOCAL_MACHINE,
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Security");
  const oslayer::registry::KeyHandle key = registry.openKey(true);
  ASSERT_NE(key, oslayer::registry::kNullKey);
  ASSERT_TRUE(registry.setDwordValue(key, "Retention", 0));
  ASSERT_TRUE(registry.setDwordValue(
      key, "MaxSize", static_cast<std::uint32_t>(record_size * 5 / 2)));
  oslayer::registry::closeKey(key);
}

// Records the log's size rule overwrote while the agent was stopped are
// counted in the log: the bookmark stood at record 2, records 3 to 6 went
// unread, 7 and 8 are read.
TEST_F(Core08Test, RecordsOverwrittenBeforeTheyWereReadAreCounted) {
  seedObjective("0,4,4,4,0,1,0,0,0,0\t255\t511\t4624\t**\t0\t*\t0\t0\t*\t0");
  {
    ChannelRoad road(100, {}, noPause);
    ASSERT_EQ(road.open(), 0);
    appendNumberedLogons(2);
    road.readAll();
    ASSERT_EQ(road.takeEvents().size(), 2u);
    road.close();
  }
  appendNumberedLogons(4);
  ASSERT_NO_FATAL_FAILURE(keepTwoAndAHalfSecurityRecords());
  appendNumberedLogons(2);
  evt::ChannelInfo info;
  ASSERT_EQ(store()->channelInfo("Security", info), 0u);
  ASSERT_EQ(info.oldest_record_id, 7u);

  vexlo_test::LogCapture log;
  ChannelRoad road(100, {}, noPause);
  ASSERT_EQ(road.open(), 0);
  road.readAll();
  EXPECT_EQ(road.takeEvents().size(), 2u);
  EXPECT_TRUE(log.contains("Bookmark of Security is older than the oldest "
                           "record: 4 records were removed from the log"));
}

// The first record after such a gap meets a full queue, and is read again
// after each pause, from the same stored bookmark: the loss is counted once,
// and what the log's size rule overwrites meanwhile is added, not the whole
// gap again.
void countsRecordsOverwrittenWhileTheQueueIsFull(bool overwritten_meanwhile) {
  {
    ASSERT_NO_FATAL_FAILURE(seedNumberedLogonRoad());
    {
      ChannelRoad road(100, {}, [](std::chrono::milliseconds) {});
      ASSERT_EQ(road.open(), 0);
      appendNumberedLogons(2);
      road.readAll();
      ASSERT_EQ(road.takeEvents().size(), 2u);
      road.close();
    }
    ASSERT_NO_FATAL_FAILURE(keepTwoAndAHalfSecurityRecords());
    appendNumberedLogons(6);  // 3 to 6 overwritten, 7 and 8 kept

    vexlo_test::LogCapture log;
    std::vector<std::string> delivered;
    ChannelRoad *delivery = nullptr;
    int pauses = 0;
    ChannelRoad road(1, {}, [&](std::chrono::milliseconds) {
      ++pauses;
      if (pauses == 1 && overwritten_meanwhile) {
        appendNumberedLogons(2);  // 7 and 8 overwritten too
      }
      if (pauses >= 3) {
        for (const auto &event : delivery->takeEvents()) {
          delivered.push_back(event->getExpandedString());
        }
      }
    });
    delivery = &road;
    // Another event fills the queue: the first record read is refused.
    auto other = std::make_shared<WindowsAgentEvent>();
    other->setExpandedText("another source's event");
    ASSERT_NE(road.queue().push(road.queue().getCache()->createNode(other, false)),
              Vexlo::QueuePushResult::NotQueued);
    ASSERT_EQ(road.open(), 0);
    for (int i = 0; i < 6; ++i) {
      road.readAll();
      for (const auto &event : road.takeEvents()) {
        delivered.push_back(event->getExpandedString());
      }
    }
    ASSERT_GE(pauses, 3);
    std::uint64_t counted = 0;
    for (const auto &record : log.records()) {
      const auto at = record.message.find("older than the oldest record: ");
      if (at != std::string::npos) {
        counted += std::stoull(record.message.substr(at + 30));
      }
    }
    // Records 1 to 8 (to 10): 1 and 2 delivered in the first run, the two
    // left in the log here (each batch numbers its own from 1), and the rest
    // counted lost, each once.
    const std::vector<std::string> expected =
        overwritten_meanwhile
            ? std::vector<std::string>{"another source's event", "Record 1", "Record 2"}
            : std::vector<std::string>{"another source's event", "Record 5", "Record 6"};
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(counted, overwritten_meanwhile ? 6u : 4u);
    road.close();
  }
}

TEST_F(Core08Test, RecordsOverwrittenWhileTheQueueIsFullAreCountedOnce) {
  countsRecordsOverwrittenWhileTheQueueIsFull(false);
}

TEST_F(Core08Test, RecordsOverwrittenMoreWhileTheQueueIsFullAreAdded) {
  countsRecordsOverwrittenWhileTheQueueIsFull(true);
}

// The WARNINGs about records removed before they were read, as
// "<count>|<channel>" texts.
std::vector<std::string> removedUnreadWarnings(const vexlo_test::LogCapture &log) {
  std::vector<std::string> warnings;
  for (const auto &record : log.records()) {
    const std::string &text = record.message;
    const auto count_at = text.find("older than the oldest record: ");
    if (count_at != std::string::npos &&
        text.find(" records were removed from the log before they were read") !=
            std::string::npos) {
      const std::string channel = text.substr(12, text.find(" is older") - 12);
      warnings.push_back(std::to_string(std::stoull(text.substr(count_at + 30))) + "|" +
                         channel);
    }
  }
  return warnings;
}

// While the engine runs, records come faster than it reads them and the log's
// size rule overwrites some before they are read: the WARNING counts them, as
// at a start after a stop, whether the run has read records of the channel
// before or only subscribed after its bookmark. Records imported with their
// own ids skip ids without anything lost, and are not counted.
void countsRecordsOverwrittenWhileRunning(bool restarted_before) {
  ASSERT_NO_FATAL_FAILURE(seedNumberedLogonRoad());
  vexlo_test::LogCapture log;
  auto road = std::make_unique<ChannelRoad>(100, Vexlo::OutputFormat{},
                                            [](std::chrono::milliseconds) {});
  ASSERT_EQ(road->open(), 0);
  const auto delivered = [&road] {
    std::vector<std::string> texts;
    for (const auto &event : road->takeEvents()) {
      texts.push_back(event->getExpandedString());
    }
    return texts;
  };
  appendNumberedLogons(1);
  road->readAll();
  EXPECT_EQ(delivered(), std::vector<std::string>{"Record 1"});

  evt::ChannelInfo info;
  ASSERT_EQ(store()->channelInfo("Security", info), 0u);
  std::vector<evt::EventRecord> imported;
  for (int i = 1; i <= 3; ++i) {
    evt::EventRecord r = record(4624);
    r.record_id = info.last_record_id + 1000 * static_cast<std::uint64_t>(i);
    r.has_event_data = true;
    r.event_data = {{std::string("Number"), "imported " + std::to_string(i)}};
    imported.push_back(r);
  }
  ASSERT_EQ(store()->append("Security", imported, evt::RecordIds::Keep), 0u);
  road->readAll();
  EXPECT_EQ(delivered(), (std::vector<std::string>{"Record imported 1", "Record imported 2",
                                                   "Record imported 3"}));
  EXPECT_TRUE(removedUnreadWarnings(log).empty());

  if (restarted_before) {
    road->close();
    road = std::make_unique<ChannelRoad>(100, Vexlo::OutputFormat{},
                                         [](std::chrono::milliseconds) {});
    ASSERT_EQ(road->open(), 0);
  }
  ASSERT_NO_FATAL_FAILURE(keepTwoAndAHalfSecurityRecords());
  appendNumberedLogons(6);  // 1 to 4 overwritten at once, 5 and 6 kept
  road->readAll();
  EXPECT_EQ(delivered(), (std::vector<std::string>{"Record 5", "Record 6"}));
  EXPECT_EQ(removedUnreadWarnings(log), std::vector<std::string>{"4|Security"});
  road->close();
}

TEST_F(Core08Test, RecordsOverwrittenWhileRunningBeforeTheyWereReadAreCounted) {
  countsRecordsOverwrittenWhileRunning(false);
}

TEST_F(Core08Test, RecordsOverwrittenBeforeTheFirstReadOfARunAreCounted) {
  countsRecordsOverwrittenWhileRunning(true);
}

// A channel empty at the first start: its position is record 0, which no log
// ever holds. Records the log's size rule overwrites before the first read,
// while the engine runs or while it is stopped, are counted all the same.
void countsRecordsOverwrittenAfterAnEmptyFirstStart(bool stopped_meanwhile) {
  ASSERT_NO_FATAL_FAILURE(seedNumberedLogonRoad());
  vexlo_test::LogCapture log;
  auto road = std::make_unique<ChannelRoad>(100, Vexlo::OutputFormat{},
                                            [](std::chrono::milliseconds) {});
  ASSERT_EQ(road->open(), 0);
  ASSERT_TRUE(log.contains("Channel Security: first start, reading records after record 0"));
  if (stopped_meanwhile) {
    road->close();
  }
  appendNumberedLogons(2);
  ASSERT_NO_FATAL_FAILURE(keepTwoAndAHalfSecurityRecords());
  appendNumberedLogons(4);  // ids 1 to 4 overwritten, 5 and 6 ("Record 3", "4") kept
  if (stopped_meanwhile) {
    road = std::make_unique<ChannelRoad>(100, Vexlo::OutputFormat{},
                                         [](std::chrono::milliseconds) {});
    ASSERT_EQ(road->open(), 0);
  }
  road->readAll();
  std::vector<std::string> delivered;
  for (const auto &event : road->takeEvents()) {
    delivered.push_back(event->getExpandedString());
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{"Record 3", "Record 4"}));
  EXPECT_EQ(removedUnreadWarnings(log), std::vector<std::string>{"4|Security"});
  road->close();
}

TEST_F(Core08Test, RecordsOverwrittenWhileRunningAfterAnEmptyFirstStartAreCounted) {
  countsRecordsOverwrittenAfterAnEmptyFirstStart(false);
}

TEST_F(Core08Test, RecordsOverwrittenWhileStoppedAfterAnEmptyFirstStartAreCounted) {
  countsRecordsOverwrittenAfterAnEmptyFirstStart(true);
}

// With the queue full the batch stops, the channel is read again from its
// position, and every numbered record arrives.
TEST_F(Core08Test, ARefusedEventIsReadAgainOnceThereIsRoom) {
  ASSERT_NO_FATAL_FAILURE(seedNumberedLogonRoad());
  // The delivery side frees the queue while the engine pauses before it
  // resubscribes, from the second pause on: the first resubscription comes
  // before anything was delivered, so no bookmark is stored yet.
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> messages;
  ChannelRoad *delivery = nullptr;
  const auto take = [&] {
    for (const auto &event : delivery->takeEvents()) {
      messages.push_back(event->getExpandedString());
    }
  };
  vexlo_test::LogCapture log;
  ChannelRoad road(3, {}, [&](std::chrono::milliseconds ms) {
    pauses.push_back(ms);
    if (ms == std::chrono::milliseconds(500) && pauses.size() > 1) {
      take();
    }
  });
  delivery = &road;
  ASSERT_EQ(road.open(), 0);
  appendNumberedLogons(10);

  road.readAll();
  take();
  EXPECT_EQ(road.settings().readStatusString("LOG_TYPE_SECURITY").empty(),
            false);
  EXPECT_TRUE(log.contains("Unable to queue event - cache is full"));
  EXPECT_GT(road.refused(), 0u);
  EXPECT_TRUE(std::find(pauses.begin(), pauses.end(),
                        std::chrono::milliseconds(500)) != pauses.end());
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) {
    expected.push_back("Record " + std::to_string(i));
  }
  EXPECT_EQ(messages, expected);
}

// The queues refuse because a destination that delivers holds its sources back
// (a slow but healthy collector): the engine waits and reads again, and says
// nothing of a full cache, since nothing is lost.
TEST_F(Core08Test, ARefusalFromASlowButDeliveringDestinationIsNoFullCache) {
  ASSERT_NO_FATAL_FAILURE(seedNumberedLogonRoad());
  ChannelRoad *delivery = nullptr;
  std::size_t received = 0;
  std::size_t waits = 0;
  vexlo_test::LogCapture log;
  ChannelRoad road(3, {}, [&](std::chrono::milliseconds ms) {
    if (ms == Core::kFullCacheWait && ++waits % 3 == 0) {
      received += delivery->takeEvents().size();
    }
  });
  delivery = &road;
  road.engine().setHeldBackQuery([] { return true; });
  ASSERT_EQ(road.open(), 0);
  appendNumberedLogons(10);

  road.readAll();
  received += road.takeEvents().size();
  EXPECT_EQ(received, 10u);
  EXPECT_GT(waits, 0u);
  EXPECT_FALSE(log.contains("Unable to queue event - cache is full"));
  EXPECT_FALSE(log.contains("Events are queued again"));
}

// Delivery that makes room only at every third wait (a collector down for a
// while): the refusal is logged once per outage, and its end once with the
// count of the waits, not once per wait.
TEST_F(Core08Test, AFullCacheIsLoggedOncePerOutageWithItsCount) {
  ASSERT_NO_FATAL_FAILURE(seedNumberedLogonRoad());
  std::size_t waits = 0;
  std::size_t received = 0;
  ChannelRoad *delivery = nullptr;
  vexlo_test::LogCapture log;
  ChannelRoad road(3, {}, [&](std::chrono::milliseconds ms) {
    if (ms == Core::kFullCacheWait && ++waits % 3 == 0) {
      received += delivery->takeEvents().size();
    }
  });
  delivery = &road;
  ASSERT_EQ(road.open(), 0);
  appendNumberedLogons(10);

  road.readAll();
  received += road.takeEvents().size();
  EXPECT_EQ(received, 10u);
  std::size_t full = 0;
  std::size_t ended = 0;
  for (const auto &record : log.records()) {
    full += record.message == "Unable to queue event - cache is full" ? 1 : 0;
    if (record.message.find("Events are queued again") != std::string::npos) {
      ++ended;
      EXPECT_NE(record.message.find(" 3 attempts to queue an event were refused"),
                std::string::npos)
          << record.message;
    }
  }
  EXPECT_GE(full, 2u);
  EXPECT_EQ(full, ended);
  EXPECT_EQ(waits, 3 * full);
}

// A full queue whose delivery lags: reading goes on after the last record
// queued, not from the stored position behind it, so no record is queued
// twice.
TEST_F(Core08Test, AResubscriptionWhileEventsWaitQueuesNoRecordTwice) {
  ASSERT_NO_FATAL_FAILURE(seedNumberedLogonRoad());
  std::vector<std::string> lines;
  ChannelRoad *delivery = nullptr;
  // Before each resubscription one event is delivered: the stored position
  // then stands before the two still queued.
  ChannelRoad road(3, {}, [&](std::chrono::milliseconds ms) {
    if (ms == std::chrono::milliseconds(500)) {
      for (auto &line : delivery->deliver(1)) {
        lines.push_back(std::move(line));
      }
    }
  });
  delivery = &road;
  ASSERT_EQ(road.open(), 0);
  appendNumberedLogons(10);

  road.readAll();
  for (auto &line : road.deliver()) {
    lines.push_back(std::move(line));
  }
  EXPECT_GT(road.refused(), 0u);
  std::vector<int> numbers;
  for (const std::string &line : lines) {
    const auto at = line.find("Record ");
    ASSERT_NE(at, std::string::npos) << line;
    numbers.push_back(std::atoi(line.c_str() + at + 7));
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// A new run pass (the console's restart applying a changed objective) while
// events still wait in the queue, which outlives the pass: reading goes on
// after every record handed over (the newest may have gone to a cache file,
// which sends them), not from the stored position, which only delivery moves.
// Events whose queue was dropped (their destination changed) are read again.
TEST_F(Core08Test, ANewRunPassQueuesEachRecordOnce) {
  ASSERT_NO_FATAL_FAILURE(seedNumberedLogonRoad());
  enum class AtTheEnd { Kept, NewestCached, Dropped };
  for (const AtTheEnd end :
       {AtTheEnd::Kept, AtTheEnd::NewestCached, AtTheEnd::Dropped}) {
    SCOPED_TRACE(end == AtTheEnd::Kept           ? "all kept"
                 : end == AtTheEnd::NewestCached ? "newest cached"
                                                 : "all dropped");
    ChannelRoad road(1000, {}, noPause);
    ASSERT_EQ(road.open(), 0);
    appendNumberedLogons(300);
    road.readAll();
    std::vector<std::string> lines = road.deliver(100);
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
    appendNumberedLogons(50);
    road.readAll();
    for (auto &line : road.deliver()) {
      lines.push_back(std::move(line));
    }
    road.close();
    std::vector<int> numbers;
    for (const std::string &line : lines) {
      const auto at = line.find("Record ");
      ASSERT_NE(at, std::string::npos) << line;
      numbers.push_back(std::atoi(line.c_str() + at + 7));
    }
    std::vector<int> expected;
    for (int i = 1; i <= (end == AtTheEnd::NewestCached ? 200 : 300); ++i) {
      expected.push_back(i);
    }
    for (int i = 1; i <= 50; ++i) {
      expected.push_back(i);
    }
    ASSERT_EQ(numbers.size(), expected.size());
    EXPECT_EQ(numbers, expected);
  }
}

// What one record becomes: its type from level and keywords, its user from
// the SID or the event data, its host for forwarded records.
TEST_F(Core08Test, RecordsBecomeEventsWithTheirTypeUserAndHost) {
  seedObjective(kEverything);
  ASSERT_EQ(store()->importCatalogue(
                {{"road.dll", 0x0409, {{7, "Seven %1"}}}},
                {{"Road-Test", "", "road.dll", "", {{3, "Logon"}}}}),
            0u);
  constexpr std::uint64_t kFailure = 1ULL << 52;
  constexpr std::uint64_t kSuccess = 1ULL << 53;
  struct Case {
    std::string channel;
    std::optional<std::uint8_t> level;
    std::optional<std::uint64_t> keywords;
    std::string sid;
    std::vector<evt::EventDataValue> data;
    std::string type;
    std::string user;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"Security", 0, kFailure, "", {}, "Failure Audit", "N/A", "10.9.8.7"},
      {"Security", 4, kFailure, "", {}, "Information", "N/A", "10.9.8.7"},
      {"Security",
       0,
       kSuccess,
       "S-1-5-18",
       {},
       "Success Audit",
       "NT AUTHORITY\\SYSTEM",
       "10.9.8.7"},
      {"System", 2, std::nullopt, "", {}, "Error", "N/A", "10.9.8.7"},
      {"System", 1, std::nullopt, "", {}, "Critical", "N/A", "10.9.8.7"},
      {"Application",
       std::nullopt,
       std::nullopt,
       "",
       {},
       "Information",
       "N/A",
       "10.9.8.7"},
      {"Security",
       0,
       kSuccess,
       "",
       {{std::string("SubjectUserName"), "alice"},
        {std::string("SubjectDomainName"), "CORP"}},
       "Success Audit",
       "CORP\\alice",
       "10.9.8.7"},
      {"Security",
       0,
       kSuccess,
       "",
       {{std::string("SubjectUserName"), "alice"},
        {std::string("TargetUserName"), "bob"},
        {std::string("TargetDomainName"), "LAB"}},
       "Success Audit",
       "LAB\\bob",
       "10.9.8.7"},
      {"ForwardedEvents",
       3,
       std::nullopt,
       "",
       {},
       "Warning",
       "N/A",
       "wks1.corp.example"},
  };
  ChannelRoad road(100, {}, noPause);
  ASSERT_EQ(road.open(), 0);
  for (const Case &c : cases) {
    evt::EventRecord r = record(7);
    r.level = c.level;
    r.keywords = c.keywords;
    r.user_sid = c.sid;
    r.task = 3;
    r.has_event_data = !c.data.empty();
    r.event_data = c.data;
    append(c.channel, {r});
    road.readAll();
    const auto events = road.takeEvents();
    SCOPED_TRACE(c.channel + " " + c.type + " " + c.user);
    ASSERT_EQ(events.size(), 1u);
    const WindowsAgentEvent &event = *events[0];
    EXPECT_EQ(event.getEventType(), c.type);
    EXPECT_EQ(event.getUserName(), c.user);
    EXPECT_EQ(event.getHost(), c.host);
    EXPECT_EQ(event.getLogName(), c.channel);
    EXPECT_EQ(event.getComputerName(), "wks1.corp.example");
    EXPECT_EQ(event.getDateText(), "Tue Jan 05 13:04:05 2021");
    EXPECT_EQ(event.getCategory(), "Logon");
    EXPECT_EQ(event.getSidType(), "N/A");
    EXPECT_EQ(event.getSourceName(), "Road-Test");
  }
}

// A provider the catalogue does not know: the event is still sent, without
// category and message; with the event-XML setting it carries the record.
TEST_F(Core08Test, AnUnknownProviderStillGivesTheEvent) {
  seedObjective(kEverything);
  vexlo_test::LogCapture log;
  ChannelRoad road(10, {}, noPause, /*event_xml=*/true);
  ASSERT_EQ(road.open(), 0);
  append("Application", {record(1000, "Nobody-Knows-Me")});
  road.readAll();
  const auto events = road.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->getCategory(), "None");
  EXPECT_EQ(events[0]->getExpandedString(), "");
  EXPECT_NE(events[0]->getXml().find("Nobody-Knows-Me"), std::string::npos);
  EXPECT_TRUE(log.contains(
      "Task and Event metadata cannot be found: EvtSystemProviderName "
      "[Nobody-Knows-Me] : EventID[1000]"));
}

// Records imported from another machine's log find no publisher here. Their
// message holds their event data as "Name=value" pairs (category "None"),
// instead of nothing; the warning comes once per channel and publisher, with
// the first record id, and the count at the close. A record that carries its
// rendered message (a forwarded event in rendered-text form) gives that message.
TEST_F(Core08Test, RecordsWithoutPublisherKeepTheirDataOrTheirRenderedMessage) {
  seedObjective("0,4,4,4,0,1,0,0,0,0\t255\t32\t4624\t**\t0\t*\t0\t0\t*\t0");
  auto events = store();
  vexlo_test::LogCapture log;
  Vexlo::OutputFormat native;
  ChannelRoad road(1000, native, noPause);
  ASSERT_EQ(road.open(), 0);
  std::ostringstream out, err;
  ASSERT_EQ(vexloevt::runCommand(
                *events,
                {"import-evtx", "Security",
                 (std::filesystem::path(VEXLO_SAMPLE_DATA_DIR) / "evtx" /
                  "security-logon-process.evtx")
                     .string()},
                out, err),
            vexloevt::kExitOk)
      << err.str();
  std::vector<evt::EventRecord> wanted;
  ASSERT_EQ(events->readAfter("Security", 0, 100000, wanted), 0u);
  wanted.erase(std::remove_if(wanted.begin(), wanted.end(),
                              [](const auto &r) { return r.event_id != 4624; }),
               wanted.end());
  ASSERT_FALSE(wanted.empty());
  const std::string provider = wanted.front().provider_name;
  evt::EventRecord rendered;
  std::string error;
  ASSERT_TRUE(evt::readEventXml(
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'>"
      "<System><Provider Name='" + provider + "'/><EventID>4624</EventID>"
      "<Level>0</Level><Keywords>0x8020000000000000</Keywords>"
      "<TimeCreated SystemTime='2026-01-02T03:04:05Z'/><Channel>Security"
      "</Channel><Computer>fwd.example</Computer></System><EventData>"
      "<Data Name='TargetUserName'>bob</Data></EventData>"
      "<RenderingInfo Culture='en-US'><Message>An account was successfully "
      "logged on.</Message><Level>Information</Level></RenderingInfo></Event>",
      rendered, error))
      << error;
  append("Security", {rendered});

  road.readAll();
  const std::vector<std::string> lines = road.deliver();
  ASSERT_EQ(lines.size(), wanted.size() + 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::vector<std::string> fields =
        tabFields(lines[i].substr(0, lines[i].size() - 1));
    const auto at = std::find(fields.begin(), fields.end(), "Security");
    ASSERT_TRUE(at != fields.end() && fields.end() - at == 13);
    EXPECT_EQ(at[9], "None");
    if (i == wanted.size()) {
      EXPECT_EQ(at[11], "An account was successfully logged on.");
      continue;
    }
    std::string data;
    for (const auto &value : wanted[i].event_data) {
      data += (data.empty() ? "" : " ") + value.name.value_or("Data") + "=" +
              value.value;
    }
    std::replace(data.begin(), data.end(), '\t', ' ');
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(at[11], data);
  }
  road.close();
  std::size_t warnings = 0;
  for (const auto &record : log.records()) {
    warnings += record.message.find("Task and Event metadata cannot be found") !=
                std::string::npos;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(log.contains("Channel [Security] : " +
                           std::to_string(wanted.size() + 1) +
                           " record(s) of provider [" + provider +
                           "] found no publisher metadata"));
}

// Real logons imported twice from another machine's log, read while the
// queues keep refusing them (each refused record is read again once there is
// room): the count at the close holds each record once.
TEST_F(Core08Test, RecordsWithoutPublisherAreCountedOnceThoughReadAgain) {
  seedObjective("0,4,4,4,0,1,0,0,0,0\t255\t32\t4624\t**\t0\t*\t0\t0\t*\t0");
  std::size_t received = 0;
  ChannelRoad *delivery = nullptr;
  vexlo_test::LogCapture log;
  ChannelRoad road(3, {}, [&](std::chrono::milliseconds ms) {
    if (ms == Core::kFullCacheWait) {
      received += delivery->takeEvents().size();
    }
  });
  delivery = &road;
  ASSERT_EQ(road.open(), 0);
  const std::string logons = std::string(VEXLO_TEST_DATA_DIR) +
                             "/record_kinds/security-4624-logons.xml";
  for (int i = 0; i < 2; ++i) {
    std::ostringstream out, err;
    ASSERT_EQ(vexloevt::runCommand(*store(), {"import-xml", "Security", logons},
                                   out, err),
              vexloevt::kExitOk)
        << err.str();
  }

  road.readAll();
  received += road.takeEvents().size();
  road.close();
  EXPECT_EQ(received, 12u);
  EXPECT_GT(road.refused(), 0u);
  std::vector<std::string> counts;
  for (const auto &captured : log.records()) {
    if (captured.message.find("found no publisher metadata") !=
        std::string::npos) {
      counts.push_back(captured.message);
    }
  }
  EXPECT_EQ(counts, std::vector<std::string>{
                        "Channel [Security] : 12 record(s) of provider "
                        "[Microsoft-Windows-Security-Auditing] found no "
                        "publisher metadata"});
}

// Long texts arrive whole in the message, whichever way it is made: the
// event data of a record without publisher metadata as "Name=value" pairs (a
// service installed elsewhere with a long encoded command), and a message
// formatted from the catalogue whose insert is 20,000 bytes of non-ASCII text
// in 10,000 characters (a script block with Cyrillic comments).
TEST_F(Core08Test, LongMessagesArriveWhole) {
  seedObjective(kEverything);
  ASSERT_EQ(store()->importCatalogue(
                {{"script.dll", 0x0409, {{4104, "Creating Scriptblock text: %1"}}}},
                {{"Script-Test", "", "script.dll", "", {}}}),
            0u);
  std::string command = "%COMSPEC% /b /c start /b /min powershell -enc ";
  while (command.size() < 20000) {
    command += "JABzAD0ATgBlAHcALQBPAGIAagBlAGMAdAAgAEkATwAuAE0AZQBtAG8AcgB5AFMA";
  }
  std::string script;
  while (script.size() < 20000) {
    script += "# \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ";  // "Привет"
  }
  struct Case {
    std::string provider;
    std::uint16_t id;
    std::vector<evt::EventDataValue> data;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Service Control Manager",
       7045,
       {{std::string("ServiceName"), "WinUpdSvc"},
        {std::string("ImagePath"), command},
        {std::string("AccountName"), "LocalSystem"}},
       "ServiceName=WinUpdSvc ImagePath=" + command + " AccountName=LocalSystem"},
      {"Script-Test",
       4104,
       {{std::string("ScriptBlockText"), script}},
       "Creating Scriptblock text: " + script},
  };
  ChannelRoad road(10, {}, noPause);
  ASSERT_EQ(road.open(), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.provider);
    evt::EventRecord r = record(c.id, c.provider);
    r.has_event_data = true;
    r.event_data = c.data;
    append("Application", {r});
    road.readAll();
    const auto events = road.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->getExpandedString().size(), c.message.size());
    EXPECT_EQ(events[0]->getExpandedString(), c.message);
  }
}

// A message longer than any record can be (1 MiB; a template that repeats a
// long insert) is cut there at a character boundary, and the cut is logged
// once with the record's id, also when the record is read again after the
// queues refused it.
TEST_F(Core08Test, AMessageOverTheLimitIsCutThereAndLoggedOnce) {
  seedObjective(kEverything);
  ASSERT_EQ(store()->importCatalogue(
                {{"repeat.dll", 0x0409, {{900, "%1 %1 %1 %1 %1 %1"}}}},
                {{"Repeat-Test", "", "repeat.dll", "", {}}}),
            0u);
  constexpr std::size_t kLimit = 1024 * 1024;
  std::string insert;
  while (insert.size() < 200000) {
    insert += "\xE2\x82\xAC payload ";  // a three-byte character now and then
  }
  std::vector<std::shared_ptr<WindowsAgentEvent>> events;
  ChannelRoad *delivery = nullptr;
  vexlo_test::LogCapture log;
  // A queue of one: the long record comes while the one before it waits.
  ChannelRoad road(1, {}, [&](std::chrono::milliseconds ms) {
    if (ms == Core::kFullCacheWait) {
      for (auto &event : delivery->takeEvents()) {
        events.push_back(std::move(event));
      }
    }
  });
  delivery = &road;
  ASSERT_EQ(road.open(), 0);
  evt::EventRecord before = record(900, "Repeat-Test");
  before.has_event_data = true;
  before.event_data = {{std::string("Payload"), "short"}};
  evt::EventRecord long_one = before;
  long_one.event_data = {{std::string("Payload"), insert}};
  std::vector<evt::EventRecord> records = {before, long_one};
  ASSERT_EQ(store()->append("Application", records, evt::RecordIds::Assign), 0u);
  const std::uint64_t long_id = records[1].record_id;

  road.readAll();
  for (auto &event : road.takeEvents()) {
    events.push_back(std::move(event));
  }
  EXPECT_GT(road.refused(), 0u);
  ASSERT_EQ(events.size(), 2u);
  const std::string &message = events[1]->getExpandedString();
  EXPECT_LE(message.size(), kLimit);
  EXPECT_GT(message.size(), kLimit - 4);
  EXPECT_EQ(message.substr(0, 1000), (insert + " " + insert).substr(0, 1000));
  std::size_t cuts = 0;
  for (const auto &captured : log.records()) {
    if (captured.message.find("cut at 1048576 bytes") != std::string::npos) {
      ++cuts;
      EXPECT_NE(captured.message.find("record " + std::to_string(long_id)),
                std::string::npos)
          << captured.message;
    }
  }
  EXPECT_EQ(cuts, 1u);
}

// Device messages reach the queues while a channel is read, oldest first; one
// the queues refuse stays first and holds the later ones back until there is
// room, and one no objective wants leaves without an event.
TEST_F(Core08Test, UsbMessagesWaitInTheirBufferWhileTheQueuesRefuseThem) {
  seedObjective("0,4,4,4,0,1,0,0,0,0\t255\t16\t4230\t**\t0\t*\t0\t0\t*\t0");
  vexlo_test::LogCapture log;
  ChannelRoad road(1, {}, noPause);
  ASSERT_EQ(road.open(), 0);
  Vexlo::EventBuffer<_msgcache> usb(10);
  const auto message = [](std::int32_t id, const std::string &text) {
    auto record = std::make_shared<_msgcache>();
    record->eventId = id;
    record->eventTypeBit = 2;
    record->logName = u"System";
    record->source = "Vexlo USB";
    record->message = text;
    return record;
  };
  {
    std::lock_guard lock(usb.mutex());
    usb.push(message(4230, "plugged"));
    usb.push(message(4231, "not wanted"));
    usb.push(message(4230, "unplugged"));
  }
  const auto pass = [&] {
    for (const Core08::Channel &channel : road.engine().channels()) {
      if (channel.signal) {
        channel.signal->set();
      }
    }
    road.engine().processEvents(&usb);
  };
  const auto waiting = [&] {
    std::lock_guard lock(usb.mutex());
    std::vector<std::string> texts;
    for (const auto &record : usb.events()) {
      texts.push_back(record->message);
    }
    return texts;
  };
  const auto delivered = [&] {
    std::vector<std::string> texts;
    for (const auto &event : road.takeEvents()) {
      texts.push_back(event->getExpandedString());
    }
    return texts;
  };

  pass(); // the queue holds one event
  EXPECT_EQ(waiting(), std::vector<std::string>{"unplugged"});
  EXPECT_TRUE(log.contains("Could not queue USB event - cache is full"));
  EXPECT_EQ(delivered(), std::vector<std::string>{"plugged"});
  pass();
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(delivered(), std::vector<std::string>{"unplugged"});
}

// With auditing on, an open sets the object-access subcategories the
// objectives need through the system's auditpol program, and then the
// system's advanced auditing option; a later open without auditing still
// tells the agent that this engine changed that option.
TEST_F(Core08Test, AnOpenWithAuditingSetsTheSubcategoriesAndTheOption) {
  const std::string auditpol =
      vexlo_test::builtProgram("tools/auditpol/auditpol");
  setenv(oslayer::security::kAuditpolVariable, auditpol.c_str(), 1);
  const std::string lsa = "SYSTEM\\CurrentControlSet\\Control\\Lsa";
  vexlo_test::seedRegistryNumbers("SYSTEM\\CurrentControlSet\\Control", "Lsa",
                                  {{"scenoapplylegacyauditpolicy", 1}});
  seedObjective("0,4,4,4,0,1,0,0,0,0\t8\t32\t4663\t**\t0\t*\t0\t0\t*\t0");
  vexlo_test::seedRegistryNumbers(kAgentKey, "Config", {{"Audit", 1}});
  // Subcategory name to setting, as auditpol lists them.
  const auto listing = [&] {
    std::map<std::string, std::string> settings;
    std::istringstream lines(
        vexlo_test::commandOutput({auditpol, "/get", "/category:*"}));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  ", 0) == 0 && line.size() > 42) {
        std::string name = line.substr(2, 40);
        name.erase(name.find_last_not_of(' ') + 1);
        settings[name] = line.substr(42);
      }
    }
    return settings;
  };
  const auto option = [&] {
    const Vexlo::WinRegistry registry(oslayer::registry::HKEY_LOCAL_MACHINE,
                                      lsa);
    const auto key = registry.openKey(false);
    std::uint32_t value = 99;
    if (key != oslayer::registry::kNullKey) {
      (void)registry.getDwordValue(key, "scenoapplylegacyauditpolicy", value);
      (void)oslayer::registry::closeKey(key);
    }
    return value;
  };

  ChannelRoad road(10, {}, noPause);
  ASSERT_EQ(road.open(), 0);
  road.close();
  std::map<std::string, std::string> settings = listing();
  EXPECT_EQ(settings["File System"], "Failure");
  EXPECT_EQ(settings["Filtering Platform Connection"], "No Auditing");
  EXPECT_EQ(option(), 0u); // Config/AdvancedAudit
  EXPECT_EQ(road.settings().getIntLocked("State", "AuditOptChangedByAgent"),
            1u);

  road.settings().setIntLocked("State", "AuditOptChangedByAgent", 0);
  road.settings().setIntLocked("Config", "Audit", 0);
  ASSERT_EQ(road.open(), 0);
  road.close();
  EXPECT_EQ(road.settings().getIntLocked("State", "AuditOptChangedByAgent"),
            1u);
  unsetenv(oslayer::security::kAuditpolVariable);
}

// A record whose bookmark cannot be advanced has no position to store: the
// stored one stays, and its event carries none.
TEST_F(Core08Test, WithoutABookmarkTextNothingIsStored) {
  seedObjective("0,4,4,4,0,1,0,0,0,0\t255\t511\t4624\t**\t0\t*\t0\t0\t*\t0");
  ChannelRoad road(10, {}, noPause);
  ASSERT_EQ(road.open(), 0);
  road.settings().writeStatusString("LOG_TYPE_SECURITY", "kept");
  append("Security", {record(1), record(4624)});

  auto signal = std::make_shared<oslayer::sync::SignalEvent>();
  evt::EvtHandle subscription{};
  ASSERT_EQ(evt::subscribe(signal, u"Security", u"*", evt::kNullEvtHandle,
                           evt::EvtSubscribeStartAtOldestRecord, subscription),
            0u);
  std::vector<evt::EvtHandle> handles;
  ASSERT_EQ(evt::next(subscription, 10, handles), 0u);
  ASSERT_EQ(handles.size(), 2u);

  Core08::Channel channel; // no bookmark handle: it cannot be advanced
  channel.name = u"Security";
  channel.bookmarkName = u"LOG_TYPE_SECURITY";
  channel.logBit = 32;
  vexlo_test::LogCapture log;
  // Not wanted while nothing is held: it would be stored at once.
  EXPECT_TRUE(road.engine().processEvent(handles[0], channel));
  EXPECT_TRUE(log.contains("Error rendering bookmark: "));
  EXPECT_EQ(road.settings().readStatusString("LOG_TYPE_SECURITY"), "kept");
  EXPECT_TRUE(road.engine().processEvent(handles[1], channel));
  const auto events = road.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0]->hasBookmark());
  EXPECT_EQ(road.settings().readStatusString("LOG_TYPE_SECURITY"), "kept");
  for (const evt::EvtHandle handle : handles) {
    evt::close(handle);
  }
  evt::close(subscription);
}

} // namespace
