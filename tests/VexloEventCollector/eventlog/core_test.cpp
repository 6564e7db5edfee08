// The engine base: events built from rendered records, the hand-over to the
// service, bookmark writes after delivery, the permission check and the text
// helpers.
#include "VexloEventCollector/eventlog/core.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "test_core.h"
#include "vexlo/events/queue.h"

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

TEST_F(CoreTest, WriteBookmarkStoresADeliveredBookmarkOnce) {
  vexlo_test::LoadedConfiguration loaded;
  TestCore core(loaded.configuration, nullptr);
  WindowsAgentEvent event;
  core.writeBookmark(event); // no bookmark: nothing happens
  EXPECT_EQ(loaded.configuration.readStatusString("LOG_TYPE_SECURITY"), "");

  event.setBookmark(u"LOG_TYPE_SECURITY",
                    u"<BookmarkList><Bookmark RecordId='7'/></BookmarkList>");
  core.writeBookmark(event);
  EXPECT_EQ(loaded.configuration.readStatusString("LOG_TYPE_SECURITY"),
            "<BookmarkList><Bookmark RecordId='7'/></BookmarkList>");
  EXPECT_FALSE(event.hasBookmark());

  // A later write of the same channel is not undone by a second delivery of
  // this event.
  ASSERT_TRUE(
      loaded.configuration.writeStatusString("LOG_TYPE_SECURITY", "newer"));
  core.writeBookmark(event);
  EXPECT_EQ(loaded.configuration.readStatusString("LOG_TYPE_SECURITY"),
            "newer");
}

// After a stop wrote the unsent events to the cache files, each channel's
// stored position moves to its newest cached event, unless an event of the
// channel did not reach a file.
TEST_F(CoreTest, CachedEventsMoveEachChannelToItsNewestUnlessOneWasNotWritten) {
  // An event of the engine: its counter and, unless delivered elsewhere, the
  // bookmark of its channel.
  const auto event = [](std::int32_t counter, const std::u16string &channel,
                        int record_id) {
    auto built = std::make_shared<WindowsAgentEvent>();
    built->setEventCounter(counter);
    if (!channel.empty()) {
      built->setBookmark(channel, u"id=" + std::u16string(1, u'0' + record_id));
    }
    return std::shared_ptr<Vexlo::Event>(built);
  };
  struct Case {
    const char *name;
    Vexlo::CacheSaveReport report;
    std::string security; // the stored values afterwards; "" none
    std::string system;
  };
  const std::u16string security = u"LOG_TYPE_SECURITY";
  const std::u16string system = u"LOG_TYPE_SYSTEM";
  const std::int32_t max = std::numeric_limits<std::int32_t>::max();
  const std::int32_t min = std::numeric_limits<std::int32_t>::min();
  const std::vector<Case> cases = {
      {"TheNewestByCounterWhateverTheQueueOrder",
       {{event(3, security, 3), event(5, security, 5), event(7, system, 7),
         event(4, security, 4), event(6, system, 6)},
        {}},
       "id=5",
       "id=7"},
      {"TheCounterOrderHoldsAcrossItsWrap",
       {{event(max, security, 1), event(min, security, 2), event(1, system, 3)},
        {}},
       "id=2",
       "id=3"},
      {"EventsDeliveredElsewhereCarryNoPosition",
       {{event(8, security, 8), event(9, u"", 9)}, {}},
       "id=8",
       ""},
      {"AChannelWithAnUnwrittenEventKeepsItsPosition",
       {{event(1, security, 1), event(3, system, 3)},
        {event(2, security, 2), event(4, u"", 4)}},
       "",
       "id=3"},
      {"NothingCached", {}, "", ""},
  };
  vexlo_test::LoadedConfiguration loaded;
  TestCore core(loaded.configuration, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        loaded.configuration.writeStatusString("LOG_TYPE_SECURITY", ""));
    ASSERT_TRUE(loaded.configuration.writeStatusString("LOG_TYPE_SYSTEM", ""));
    core.storeCachedBookmarks(c.report);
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
