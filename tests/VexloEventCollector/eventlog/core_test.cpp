// The engine base: events built from rendered records, the hand-over to the
// service, bookmark writes after delivery, the permission check and the text
// helpers.
#include "VexloEventCollector/eventlog/core.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "test_core.h"
#include "vexlo/events/queue.h"
#include "vexlo/foundation/common.h"

namespace {

using vexlo_test::TestCore;

class CoreTest : public testing::Test {
protected:
  vexlo_test::TempStateRoot root_;
};

_msgcache sampleRecord(const std::string &message) {
  _msgcache record;
  record.computer = u"host1";
  record.logName = u"Security";
  record.eventId = 4624;
  record.source = "Microsoft-Windows-Security-Auditing";
  record.user = "CORP\\alice";
  record.message = message;
  record.criticality = {3, 2, 2, 2, 7, 8};
  record.trailingNumber = 12;
  return record;
}

TEST_F(CoreTest, BuildEventCopiesTheRecordAndFlattensTabs) {
  vexlo_test::LoadedConfiguration loaded;
  TestCore core(loaded.configuration, nullptr);
  core.setHostAddress("10.1.2.3");
  _msgcache record = sampleRecord("An account\twas logged\ton.");
  const auto event = core.buildEvent(record);
  EXPECT_EQ(event->getExpandedString(), "An account was logged on.");
  EXPECT_EQ(event->getLogName(), "Security");
  EXPECT_EQ(event->getComputerName(), "host1");
  EXPECT_EQ(event->getEventId(), 4624);
  EXPECT_EQ(event->getUserName(), "CORP\\alice");
  EXPECT_EQ(event->getEventLogCounter(), 12);
  EXPECT_EQ(event->getCriticalities(),
            (WindowsAgentEvent::Criticalities{3, 2, 2, 2, 7, 8}));
  EXPECT_EQ(event->getHost(), "10.1.2.3");
}

TEST_F(CoreTest, TruncationTextsCutTheMessageAtTheirFirstOccurrence) {
  vexlo_test::seedRegistry(
      "SOFTWARE\\Quorvane\\VexloWEC", "Network",
      {{"Destination1Host", "127.0.0.1"},
       {"TruncateList", "\tThis event is generated\t\tnever there"}});
  vexlo_test::LoadedConfiguration loaded;
  TestCore core(loaded.configuration, nullptr);
  core.loadTruncationTexts();
  ASSERT_EQ(
      core.truncationTexts(),
      (std::vector<std::string>{"This event is generated", "never there"}));

  // Case and the kind of blank between the words do not matter.
  const std::string tail =
      "THIS event\nis\tgenerated when a logon session is created.";
  _msgcache record = sampleRecord("Logon.\r\n" + tail);
  const auto event = core.buildEvent(record);
  // The TAB became a space before the search; the newline matched a blank.
  EXPECT_EQ(event->getExpandedString(),
            "Logon.\r\n<truncated " + std::to_string(tail.size()) + " bytes>");
}

TEST_F(CoreTest, OverlongTextsAreCutToTheirCapacity) {
  vexlo_test::LoadedConfiguration loaded;
  TestCore core(loaded.configuration, nullptr);
  _msgcache record = sampleRecord(std::string(20000, 'm'));
  record.user = std::string(300, 'u');
  record.source = std::string(254, 's') +
                  "\xC3\xA9"; // a two-byte character across the limit
  const auto event = core.buildEvent(record);
  EXPECT_EQ(event->getExpandedString().size(), _msgcache::kMessageCapacity - 1);
  EXPECT_EQ(event->getUserName().size(), _msgcache::kUserCapacity - 1);
  EXPECT_EQ(event->getSourceName(), std::string(254, 's'));
}

TEST_F(CoreTest, DeliverEventFollowsTheServicesAnswer) {
  vexlo_test::LoadedConfiguration loaded;
  boost::logic::tribool answer = true;
  int calls = 0;
  TestCore core(loaded.configuration,
                [&](const std::shared_ptr<WindowsAgentEvent> &) {
                  ++calls;
                  return answer;
                });
  const auto event = std::make_shared<WindowsAgentEvent>();
  EXPECT_TRUE(core.deliverEvent(event));
  answer = boost::logic::indeterminate; // queued, and a queue is now full
  EXPECT_TRUE(core.deliverEvent(event));
  answer = false;
  EXPECT_FALSE(core.deliverEvent(event));
  EXPECT_EQ(calls, 3);

  TestCore without_callback(loaded.configuration, nullptr);
  EXPECT_THROW(without_callback.deliverEvent(event), std::bad_function_call);
}

// An event of the engine carrying the bookmark of record `id` of `channel`.
std::shared_ptr<WindowsAgentEvent> recordEvent(const std::u16string &channel,
                                               int id) {
  auto built = std::make_shared<WindowsAgentEvent>();
  built->setBookmark(channel, u"id=" + Vexlo::toWideString(std::to_string(id)));
  return built;
}

// One destination delivers everything at once while another still holds the
// oldest record: the bookmark stays before that record, however many later
// ones are sent, and moves to the newest once it is let go.
TEST_F(CoreTest, ABookmarkNeverPassesARecordAQueueStillHolds) {
  vexlo_test::LoadedConfiguration loaded;
  boost::logic::tribool answer = true;
  TestCore core(loaded.configuration,
                [&](const std::shared_ptr<WindowsAgentEvent> &) {
                  return answer;
                });
  const std::u16string security = u"LOG_TYPE_SECURITY";
  const auto stored = [&] {
    core.flushBookmarks(false);
    return loaded.configuration.readStatusString("LOG_TYPE_SECURITY");
  };
  // Enough records to fold the watched list several times over.
  constexpr int kRecords = 5000;
  std::vector<std::shared_ptr<WindowsAgentEvent>> held;
  for (int id = 1; id <= kRecords; ++id) {
    auto event = recordEvent(security, id);
    ASSERT_TRUE(core.deliverEvent(event));
    held.push_back(std::move(event));
  }
  answer = false; // refused: read again later, never a position
  EXPECT_FALSE(core.deliverEvent(recordEvent(security, kRecords + 1)));

  for (int id = kRecords; id >= 2; --id) {
    held[id - 1]->setSent();
    core.writeBookmark(*held[id - 1]);
  }
  held.resize(1); // the let-go ones leave memory
  EXPECT_EQ(stored(), "");
  EXPECT_TRUE(core.holdsRecords(security));

  held[0]->setSent();
  core.writeBookmark(*held[0]);
  EXPECT_EQ(stored(), "id=" + std::to_string(kRecords));
  EXPECT_FALSE(core.holdsRecords(security));

  // A later write of the channel is not undone by a second delivery.
  ASSERT_TRUE(
      loaded.configuration.writeStatusString("LOG_TYPE_SECURITY", "newer"));
  core.writeBookmark(*held[0]);
  EXPECT_EQ(stored(), "newer");
}

// After a stop wrote the unsent events to the cache files (and so let go of
// every one), each channel's stored position moves to its newest record before
// the first one that reached no file.
TEST_F(CoreTest, CachedEventsMoveEachChannelUpToItsFirstUnwrittenRecord) {
  struct Handed {
    const char16_t *channel;
    int id;
    bool written;
  };
  struct Case {
    const char *name;
    std::vector<Handed> handed; // in the order the engine handed them over
    std::string security;       // the stored values afterwards; "" none
    std::string system;
  };
  const std::vector<Case> cases = {
      {"EveryRecordWritten",
       {{u"LOG_TYPE_SECURITY", 3, true},
        {u"LOG_TYPE_SECURITY", 5, true},
        {u"LOG_TYPE_SYSTEM", 7, true},
        {u"LOG_TYPE_SECURITY", 6, true}},
       "id=6",
       "id=7"},
      {"AnUnwrittenRecordHoldsItsChannelOnly",
       {{u"LOG_TYPE_SECURITY", 1, true},
        {u"LOG_TYPE_SECURITY", 2, false},
        {u"LOG_TYPE_SECURITY", 3, true},
        {u"LOG_TYPE_SYSTEM", 4, true}},
       "id=1",
       "id=4"},
      {"TheFirstRecordUnwritten",
       {{u"LOG_TYPE_SECURITY", 1, false}, {u"LOG_TYPE_SECURITY", 2, true}},
       "",
       ""},
      {"NothingHanded", {}, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::LoadedConfiguration loaded;
    ASSERT_TRUE(
        loaded.configuration.writeStatusString("LOG_TYPE_SECURITY", ""));
    ASSERT_TRUE(loaded.configuration.writeStatusString("LOG_TYPE_SYSTEM", ""));
    TestCore core(loaded.configuration,
                  [](const std::shared_ptr<WindowsAgentEvent> &) {
                    return boost::logic::tribool(true);
                  });
    Vexlo::CacheSaveReport report;
    for (const Handed &handed : c.handed) {
      auto event = recordEvent(handed.channel, handed.id);
      ASSERT_TRUE(core.deliverEvent(event));
      event->setSent();
      (handed.written ? report.written : report.unwritten)
          .push_back(std::move(event));
    }
    core.storeCachedBookmarks(report);
    EXPECT_EQ(loaded.configuration.readStatusString("LOG_TYPE_SECURITY"),
              c.security);
    EXPECT_EQ(loaded.configuration.readStatusString("LOG_TYPE_SYSTEM"),
              c.system);
  }
}

TEST_F(CoreTest, CheckPermissionsStopsAtTheFirstMissingLog) {
  vexlo_test::LoadedConfiguration loaded;
  TestCore core(loaded.configuration, nullptr);
  core.existing = {u"Application", u"Security"};
  EXPECT_FALSE(core.checkPermissions());
  EXPECT_EQ(core.checked,
            (std::vector<std::u16string>{u"Application", u"System"}));
  core.existing.insert(u"System");
  core.checked.clear();
  EXPECT_TRUE(core.checkPermissions());
  EXPECT_EQ(core.checked, (std::vector<std::u16string>{
                              u"Application", u"System", u"Security"}));
}

TEST(CoreText, NamesAndMasks) {
  EXPECT_EQ(eventTypeName(3), "Unknown");
  EXPECT_EQ(eventTypeName(16), "Failure Audit");
  EXPECT_EQ(sidTypeName(0), std::nullopt);
  EXPECT_EQ(sidTypeName(5), "Well Known Group");
  EXPECT_EQ(sidTypeName(10), "Out of Type");
  EXPECT_EQ(policyObjectTypeIndex("Registry"), 2);
  EXPECT_EQ(policyObjectTypeIndex("folder"), -1);
  EXPECT_EQ(successFailureMask(false, false), 24);
  EXPECT_EQ(successFailureMask(true, true), 24);
  EXPECT_EQ(successFailureMask(true, false), 16);
  EXPECT_EQ(successFailureMask(false, true), 8);
}

TEST(CoreText, StarsAroundAndAway) {
  EXPECT_EQ(wrapInStars("abc"), "*abc*");
  EXPECT_EQ(wrapInStars(""), "**");
  const std::string long_text(600, 'x');
  EXPECT_EQ(wrapInStars(long_text), "*" + std::string(512, 'x'));
  EXPECT_EQ(wrapInStars(std::string(510, 'x')),
            "*" + std::string(510, 'x') + "*");
  EXPECT_EQ(wrapInStars(std::string(511, 'x')), "*" + std::string(511, 'x'));
  EXPECT_EQ(stripStars("*"), "");
  EXPECT_EQ(stripStars("**"), "");
  EXPECT_EQ(stripStars("**a**"), "*a*");
  EXPECT_EQ(stripStars("a"), "a");
}

TEST(CoreText, TruncationMarks) {
  struct Case {
    const char *text;
    const char *mark;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"abc Def ghi", "def GHI", 4},
      {"abc def\r\nghi", "def  ghi", 4},
      {"abc def\tghi", "def\nghi", 4},
      {"abc  def", " def",
       4}, // after the first character a blank matches a blank
      {"abc def", "xyz", std::nullopt},
      {"", "a", std::nullopt},
      {"abc", "", std::nullopt},
      {"ab", "abc", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.mark);
    EXPECT_EQ(findTruncationMark(c.text, c.mark), c.expected);
  }
}

TEST(CoreText, LocalPathKinds) {
  vexlo_test::TempDir dir;
  const auto file = dir.path() / "f.txt";
  std::ofstream(file) << "x";
  EXPECT_EQ(localPathKind(dir.path().string()), 2);
  EXPECT_EQ(localPathKind(file.string()), 1);
  EXPECT_EQ(localPathKind((dir.path() / "missing").string()), 0);
  EXPECT_EQ(localPathKind("relative/path"), 0);
  EXPECT_EQ(localPathKind("//server/share"), 0);
  EXPECT_EQ(localPathKind("MACHINE\\SOFTWARE"), 0);
}

} // namespace
