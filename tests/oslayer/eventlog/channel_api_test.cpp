/*
 * Runs the event-log calls end to end against a store in a temporary state root: records are
 * appended, here or by a child process, then subscribed to, fetched as handles with next(), and
 * rendered or formatted. A new store numbers records from 1, so the expected ids follow the order
 * of the appends. Handles have to be closed again, by drain() for the events it reads and by a
 * Handles object for those kept in one. Message texts come from a catalogue, which has to be
 * imported before a publisher is opened.
 */
#include "oslayer/eventlog/channel_api.h"

#include <gtest/gtest.h>

#include <set>

#include "oslayer/common/utf.h"
#include "oslayer/eventlog/event_store.h"
#include "oslayer/eventlog/event_xml.h"
#include "oslayer/eventlog/sample_record.h"
#include "support/child_process.h"
#include "support/temp_state_root.h"

namespace oslayer::eventlog {
namespace {

// An upper bound only: a wait ends as soon as its event is set, so the full time is spent just
// when a test is failing.
constexpr std::uint32_t kGenerousWaitMs = 30000;

// The order of the four values matters, because message inserts count them from 1: %2 is the user
// and %3 the domain. The last value, %%1840, is itself a reference to message 1840, which
// formatting replaces by that message's text.
EventRecord auditRecord(std::string user) {
  EventRecord record = testing_records::logonSystemPart();
  record.event_data = {{"SubjectUserSid", "S-1-0-0"},
                       {"TargetUserName", std::move(user)},
                       {"TargetDomainName", "EXAMPLE"},
                       {"ImpersonationLevel", "%%1840"}};
  return record;
}

// An event document with a small System part and then `rest` (its data part).
std::string eventWith(std::string_view rest) {
  // `rest` may be empty, which gives an event with no data part at all. The computer name "c" is
  // compared in a test below, so change both together.
  return std::string("<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'>"
                     "<System><Provider Name='P'/><EventID>1</EventID>"
                     "<TimeCreated SystemTime='2026-01-02T03:04:05Z'/><Computer>c</Computer>"
                     "</System>") +
         std::string(rest) + "</Event>";
}

// Closes every handle it was given when it goes.
class Handles {
public:
  // The close status is dropped, so a failing close goes unnoticed here. Pass a Handles by
  // reference: a copy would hold the same handles and close them a second time.
  ~Handles() {
    for (const auto handle : handles_) {
      (void)close(handle);
    }
  }
  EvtHandle keep(EvtHandle handle) {
    handles_.push_back(handle);
    return handle;
  }

private:
  std::vector<EvtHandle> handles_;
};

// The members are built before SetUp() runs, so the temporary state root is in place when the
// store is opened. They go in reverse order, which releases this reference to the store before the
// root is removed; keep root_ declared first.
class ChannelApiTest : public testing::Test {
protected:
  // A fatal failure here keeps the test body from running, so the tests can use store_ without
  // checking it for null.
  void SetUp() override {
    Status status = ERROR_SUCCESS;
    store_ = processEventStore(status);
    ASSERT_TRUE(store_) << status;
    // Security is one of the standard logs every store has.
    ASSERT_EQ(store_->createChannel("Security", ChannelKind::Classic), ERROR_ALREADY_EXISTS);
  }

  // With RecordIds::Assign the store chooses the ids, continuing after the newest record. The
  // assertion ends only this helper, not the calling test, which goes on with its later checks.
  void append(std::vector<EventRecord> records) {
    ASSERT_EQ(store_->append("Security", records, RecordIds::Assign), ERROR_SUCCESS);
  }

  // Writes one record from another process, as a tool or the agent's service would.
  static void writeFromOtherProcess(const std::string& user) {
    // The exit code is known only once the tool has ended, so calls made one after another write
    // their records in that order. The first assertion guards the dereferences in the second.
    const auto result = vexlo_test::runCommand(
        {vexlo_test::builtProgram("tools/vexloevt/vexloevt"), "write", "Security", "--provider",
         "Microsoft-Windows-Security-Auditing", "--event-id", "4624", "--level", "0",
         "--keywords", "0x8020000000000000", "--data", "TargetUserName=" + user});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->exitCode, 0) << result->errorOutput;
  }

  // Every record id next() gives until ERROR_NO_MORE_ITEMS, in batches of `batch`, advancing
  // `bookmark` over each.
  static std::vector<std::uint64_t> drain(EvtHandle subscription, EvtHandle bookmark,
                                          std::uint32_t batch) {
    std::vector<std::uint64_t> ids;
    while (true) {
      std::vector<EvtHandle> events;
      // Waits at most 100 ms for a record, so the call that finds nothing more costs little.
      const Status status = next(subscription, batch, events, 100);
      if (status == ERROR_NO_MORE_ITEMS) {
        EXPECT_TRUE(events.empty());
        return ids;
      }
      EXPECT_EQ(status, ERROR_SUCCESS);
      // Leaves with what was read so far; going round again on a lasting error would loop forever.
      if (status != ERROR_SUCCESS) {
        return ids;
      }
      EXPECT_LE(events.size(), batch);
      for (const auto event : events) {
        RenderOutput out;
        std::uint32_t used = 0;
        std::uint32_t count = 0;
        EXPECT_EQ(render(kNullEvtHandle, event, EvtRenderEventXml, 1 << 20, out, used, count),
                  ERROR_SUCCESS);
        const std::string xml = text::utf16ToUtf8(out.text);
        // The tag "<EventRecordID>" is 15 characters long, so `start` is the first digit. For
        // "<EventRecordID>42</EventRecordID>" the next '<' lies two characters further on, and the
        // text between them is "42".
        const auto start = xml.find("<EventRecordID>") + 15;
        ids.push_back(std::stoull(xml.substr(start, xml.find('<', start) - start)));
        // The bookmark takes its position from the event handle, so it has to be moved before that
        // handle is closed.
        EXPECT_EQ(updateBookmark(bookmark, event), ERROR_SUCCESS);
        EXPECT_EQ(close(event), ERROR_SUCCESS);
      }
    }
  }

  // The size given to render() counts bytes, so 512 units of two bytes make 1024. formatMessage()
  // counts UTF-16 units instead; mixing the two up halves or doubles a buffer.
  static std::string renderBookmark(EvtHandle bookmark) {
    RenderOutput out;
    std::uint32_t used = 0;
    std::uint32_t count = 0;
    // The engine renders bookmarks into 512 UTF-16 units.
    EXPECT_EQ(render(kNullEvtHandle, bookmark, EvtRenderBookmark, 1024, out, used, count),
              ERROR_SUCCESS);
    return text::utf16ToUtf8(out.text);
  }

  vexlo_test::TempStateRoot root_;
  std::shared_ptr<EventStore> store_;
};

// Two reader lifetimes follow each other, with nothing but the bookmark text passed between them.
// Ids 1 and 2 exist before the first subscription and must not show up, 3 to 5 are read by the
// first reader, and 6 and 7 by the second.
TEST_F(ChannelApiTest, SubscriptionResumesAfterItsBookmarkAndReadsNothingTwice) {
  append({auditRecord("old1"), auditRecord("old2")});
  std::vector<std::uint64_t> all_read;
  std::string stored_bookmark;
  {
    // First run: no bookmark stored, so only future records count.
    Handles handles;
    // The event starts out set, so its state right after subscribing says nothing about waiting
    // records. It is reset below before the empty drain, which makes the later isSet() check
    // meaningful.
    auto signal = std::make_shared<sync::SignalEvent>(true);
    EvtHandle subscription = kNullEvtHandle;
    ASSERT_EQ(subscribe(signal, u"Security", u"*", kNullEvtHandle, EvtSubscribeToFutureEvents,
                        subscription),
              ERROR_SUCCESS);
    handles.keep(subscription);
    EvtHandle bookmark = kNullEvtHandle;
    // Empty text makes a bookmark without a position, ready to be moved by the first record read.
    ASSERT_EQ(createBookmark(u"", bookmark), ERROR_SUCCESS);
    handles.keep(bookmark);
    signal->reset();
    EXPECT_TRUE(drain(subscription, bookmark, 2).empty());
    EXPECT_FALSE(signal->isSet());

    for (const char* user : {"alice", "bob", "carol"}) {
      writeFromOtherProcess(user);
    }
    ASSERT_EQ(sync::waitForAny({signal}, kGenerousWaitMs), sync::WAIT_OBJECT_0);
    // Reset before draining, not after: a record written between the last next() and a later reset
    // would have its signal wiped out, and the reader would sleep on it.
    signal->reset();
    const auto first = drain(subscription, bookmark, 2);
    // The two old records hold ids 1 and 2. With batches of two, the three new ones need more than
    // one next() call, so this also covers reading on across batches.
    EXPECT_EQ(first, (std::vector<std::uint64_t>{3, 4, 5}));
    all_read.insert(all_read.end(), first.begin(), first.end());
    stored_bookmark = renderBookmark(bookmark);
    // The stored text is compared to the letter, with its line breaks and two-space indent. It
    // names the last record read, 5, and not the next one to read.
    EXPECT_EQ(stored_bookmark,
              "<BookmarkList>\r\n  <Bookmark Channel='Security' RecordId='5' IsCurrent='true'/>"
              "\r\n</BookmarkList>");
    // Strictly less than 512, so that a terminating zero still fits in the buffer.
    EXPECT_LT(text::utf8ToUtf16(stored_bookmark).size(), 512u);
  }
  // Written while the reader is down.
  writeFromOtherProcess("dave");
  writeFromOtherProcess("erin");
  {
    // The restart: fresh objects, only the stored bookmark text carried over.
    Handles handles;
    auto signal = std::make_shared<sync::SignalEvent>(false);
    EvtHandle bookmark = kNullEvtHandle;
    ASSERT_EQ(createBookmark(text::utf8ToUtf16(stored_bookmark), bookmark), ERROR_SUCCESS);
    handles.keep(bookmark);
    EvtHandle subscription = kNullEvtHandle;
    ASSERT_EQ(subscribe(signal, u"Security", u"*", bookmark, EvtSubscribeStartAfterBookmark,
                        subscription),
              ERROR_SUCCESS);
    handles.keep(subscription);
    EXPECT_TRUE(signal->isSet());  // records were already waiting
    signal->reset();
    // Batches of one move the bookmark and fetch again after each record, the smallest step a
    // reader can take.
    const auto second = drain(subscription, bookmark, 1);
    EXPECT_EQ(second, (std::vector<std::uint64_t>{6, 7}));
    all_read.insert(all_read.end(), second.begin(), second.end());
    EXPECT_NE(renderBookmark(bookmark).find("RecordId='7'"), std::string::npos);
  }
  // A set drops repeated ids, so equal sizes mean that no record was read twice across the two
  // runs.
  EXPECT_EQ(std::set<std::uint64_t>(all_read.begin(), all_read.end()).size(), all_read.size());
}

// A store made anew under kept bookmarks: the bookmark lies past every record.
TEST_F(ChannelApiTest, BookmarkPastEveryRecordStartsAfterTheNewest) {
  // These records take ids 1 and 2, far below the 1000 in the bookmark.
  append({auditRecord("a"), auditRecord("b")});
  Handles handles;
  auto signal = std::make_shared<sync::SignalEvent>(false);
  EvtHandle bookmark = kNullEvtHandle;
  ASSERT_EQ(createBookmark(u"<BookmarkList><Bookmark Channel='Security' RecordId='1000' "
                           u"IsCurrent='true'/></BookmarkList>",
                           bookmark),
            ERROR_SUCCESS);
  handles.keep(bookmark);
  EvtHandle subscription = kNullEvtHandle;
  ASSERT_EQ(subscribe(signal, u"Security", u"*", bookmark, EvtSubscribeStartAfterBookmark,
                      subscription),
            ERROR_SUCCESS);
  handles.keep(subscription);
  // Neither old record may count as waiting, although the bookmarked record does not exist.
  EXPECT_FALSE(signal->isSet());
  append({auditRecord("c")});
  ASSERT_EQ(sync::waitForAny({signal}, kGenerousWaitMs), sync::WAIT_OBJECT_0);
  signal->reset();
  // The new record has id 3, still below 1000. A reader that simply asked for ids above its
  // bookmark would miss it, and the 997 records after it as well.
  EXPECT_EQ(drain(subscription, bookmark, 10), std::vector<std::uint64_t>{3});
}

TEST(SignalEvents, OneWaitCoversAtMostSixtyFourEvents) {
  std::vector<sync::SignalEventPtr> events;
  for (std::size_t i = 0; i < sync::kMaxWaitEvents; ++i) {
    events.push_back(std::make_shared<sync::SignalEvent>(false));
  }
  // A timeout of 0 polls: with no event set, the answer comes at once.
  EXPECT_EQ(sync::waitForAny(events, 0), WAIT_TIMEOUT);
  events.back()->set();
  // The result carries the index of the event that was set. With 64 events and the last one set,
  // that is WAIT_OBJECT_0 + 63.
  EXPECT_EQ(sync::waitForAny(events, 0), sync::WAIT_OBJECT_0 + sync::kMaxWaitEvents - 1);
  // The extra event is already set, so the failure below comes from the number of events and not
  // from the lack of a signal.
  events.push_back(std::make_shared<sync::SignalEvent>(true));
  EXPECT_EQ(sync::waitForAny(events, 0), sync::WAIT_FAILED);
}

TEST_F(ChannelApiTest, EmptyChannelAnswersNoMoreItemsAndStaysUnsignalled) {
  ASSERT_EQ(store_->createChannel("Empty", ChannelKind::Channel), ERROR_SUCCESS);
  Handles handles;
  auto signal = std::make_shared<sync::SignalEvent>(false);
  // Both subscriptions share one event, so the single check after the loop shows that neither of
  // them set it, whether it starts at the old end or the new.
  for (const auto flags : {EvtSubscribeToFutureEvents, EvtSubscribeStartAtOldestRecord}) {
    EvtHandle subscription = kNullEvtHandle;
    ASSERT_EQ(subscribe(signal, u"Empty", u"*", kNullEvtHandle, flags, subscription),
              ERROR_SUCCESS);
    handles.keep(subscription);
    std::vector<EvtHandle> events;
    EXPECT_EQ(next(subscription, 200, events, 100), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(events.empty());
  }
  EXPECT_EQ(sync::waitForAny({signal}, 0), WAIT_TIMEOUT);
}

TEST_F(ChannelApiTest, RefusesWhatItCannotServe) {
  auto signal = std::make_shared<sync::SignalEvent>(false);
  EvtHandle handle = kNullEvtHandle;
  EXPECT_EQ(subscribe(signal, u"Nowhere", u"*", kNullEvtHandle, EvtSubscribeToFutureEvents,
                      handle),
            ERROR_EVT_CHANNEL_NOT_FOUND);
  // The channel exists, so it is the filter expression that is refused; the subscriptions that
  // succeed in these tests ask for "*".
  EXPECT_EQ(subscribe(signal, u"Security", u"*[System[EventID=4624]]", kNullEvtHandle,
                      EvtSubscribeToFutureEvents, handle),
            ERROR_EVT_INVALID_QUERY);
  EXPECT_EQ(subscribe(nullptr, u"Security", u"*", kNullEvtHandle, EvtSubscribeToFutureEvents,
                      handle),
            ERROR_INVALID_PARAMETER);
  // The texts fail in different ways: the first is no XML, the second has a bookmark without a
  // RecordId, and the third has the wrong root element.
  for (const char16_t* bad : {u"not xml", u"<BookmarkList><Bookmark Channel='S'/></BookmarkList>",
                              u"<Other/>"}) {
    EXPECT_EQ(createBookmark(bad, handle), ERROR_INVALID_PARAMETER);
  }
  std::vector<EvtHandle> events;
  EXPECT_EQ(next(EvtHandle{12345}, 10, events), ERROR_INVALID_HANDLE);
  EXPECT_EQ(close(EvtHandle{12345}), ERROR_INVALID_HANDLE);

  // A strict subscription whose bookmarked record was cleared away.
  append({auditRecord("a")});
  // Clearing removes record 1, which the bookmark below names. The strict flag turns that gap into
  // ERROR_NOT_FOUND; without it, a bookmark naming a missing record is accepted, as in the test
  // for a bookmark past every record.
  ASSERT_EQ(store_->clearChannel("Security"), ERROR_SUCCESS);
  Handles handles;
  EvtHandle bookmark = kNullEvtHandle;
  ASSERT_EQ(createBookmark(u"<BookmarkList><Bookmark Channel='Security' RecordId='1' "
                           u"IsCurrent='true'/></BookmarkList>",
                           bookmark),
            ERROR_SUCCESS);
  handles.keep(bookmark);
  EXPECT_EQ(subscribe(signal, u"Security", u"*", bookmark,
                      EvtSubscribeStartAfterBookmark | EvtSubscribeStrict, handle),
            ERROR_NOT_FOUND);
}

// Subscribes to Security from its oldest record and returns up to `count` record handles, kept
// by `handles`.
std::vector<EvtHandle> oldestRecords(Handles& handles, std::uint32_t count) {
  // The subscription needs an event, but nobody waits on this one: the records are already stored,
  // and next() is called directly.
  auto signal = std::make_shared<sync::SignalEvent>(false);
  EvtHandle subscription = kNullEvtHandle;
  EXPECT_EQ(subscribe(signal, u"Security", u"*", kNullEvtHandle, EvtSubscribeStartAtOldestRecord,
                      subscription),
            ERROR_SUCCESS);
  handles.keep(subscription);
  std::vector<EvtHandle> events;
  // Called once, so fewer than `count` handles may come back; callers check the size before
  // indexing. The handles come oldest first, so events[i] is the i-th record the test appended.
  EXPECT_EQ(next(subscription, count, events), ERROR_SUCCESS);
  for (const auto event : events) {
    handles.keep(event);
  }
  return events;
}

// The first record handle from the oldest.
EvtHandle firstRecord(Handles& handles) {
  const auto events = oldestRecords(handles, 1);
  EXPECT_EQ(events.size(), 1u);
  // The size check above does not stop the function, so an empty result has to be caught here
  // before it is indexed.
  return events.empty() ? kNullEvtHandle : events[0];
}

// Goes through the three kinds of rendering on one record. Each is asked twice: with size 0 it
// fails but reports the size needed in `used`, and with that size it succeeds.
TEST_F(ChannelApiTest, RendersSystemValuesChosenValuesAndXmlInTwoCalls) {
  EventRecord record = auditRecord("alice");
  record.user_sid = "S-1-5-18";
  append({record});
  Handles handles;
  const EvtHandle event = firstRecord(handles);
  EvtHandle system = kNullEvtHandle;
  ASSERT_EQ(createRenderContext({}, EvtRenderContextSystem, system), ERROR_SUCCESS);
  handles.keep(system);

  RenderOutput out;
  std::uint32_t used = 0;
  std::uint32_t count = 0;
  ASSERT_EQ(render(system, event, EvtRenderEventValues, 0, out, used, count),
            ERROR_INSUFFICIENT_BUFFER);
  // The sizing call must not hand out a partial result.
  EXPECT_TRUE(out.values.empty());
  ASSERT_EQ(render(system, event, EvtRenderEventValues, used, out, used, count), ERROR_SUCCESS);
  // A system context gives one slot for each property id, even where the record has no value. That
  // is why the values can be indexed by the id constants below.
  ASSERT_EQ(count, static_cast<std::uint32_t>(EvtSystemPropertyIdEND));
  const auto& values = out.values;
  EXPECT_EQ(values[EvtSystemProviderName].text, u"Microsoft-Windows-Security-Auditing");
  EXPECT_EQ(values[EvtSystemProviderGuid].type, EvtVarType::Guid);
  // The GUID is held in its binary layout, where the first group is little-endian: 54849625 is
  // stored as the bytes 25 96 84 54.
  EXPECT_EQ(values[EvtSystemProviderGuid].guid.substr(0, 4), std::string("\x25\x96\x84\x54", 4));
  EXPECT_EQ(values[EvtSystemEventID].type, EvtVarType::UInt16);
  EXPECT_EQ(values[EvtSystemEventID].number, 4624u);
  EXPECT_TRUE(values[EvtSystemQualifiers].isNull());
  EXPECT_EQ(values[EvtSystemLevel].type, EvtVarType::Byte);
  EXPECT_EQ(values[EvtSystemLevel].number, 0u);
  EXPECT_EQ(values[EvtSystemTask].number, 12544u);
  EXPECT_EQ(values[EvtSystemKeywords].number, 0x8020000000000000ULL);
  EXPECT_EQ(values[EvtSystemTimeCreated].type, EvtVarType::FileTime);
  // A file time counts steps of 100 nanoseconds, so the last seven digits, 1234567, are the
  // fraction of a second and show that no precision is lost.
  EXPECT_EQ(values[EvtSystemTimeCreated].number, 132543254451234567ULL);
  EXPECT_EQ(values[EvtSystemEventRecordId].number, 1u);
  EXPECT_TRUE(values[EvtSystemActivityID].isNull());
  EXPECT_EQ(values[EvtSystemProcessID].number, 452u);
  EXPECT_EQ(values[EvtSystemChannel].text, u"Security");
  EXPECT_EQ(values[EvtSystemComputer].text, u"host.example.corp");
  ASSERT_EQ(values[EvtSystemUserID].type, EvtVarType::Sid);
  // The textual S-1-5-18 set on the record has to come back as the binary SID of the local system
  // account.
  EXPECT_EQ(values[EvtSystemUserID].sid, security::localSystemSid());
  EXPECT_EQ(values[EvtSystemVersion].number, 1u);

  EvtHandle chosen = kNullEvtHandle;
  ASSERT_EQ(createRenderContext({u"Event/EventData/Data[@Name='TargetUserName']",
                                 u"Event/EventData/Data[@Name='TargetDomainName']",
                                 u"Event/EventData/Data[@Name='SubjectUserName']"},
                                EvtRenderContextValues, chosen),
            ERROR_SUCCESS);
  handles.keep(chosen);
  ASSERT_EQ(render(chosen, event, EvtRenderEventValues, 0, out, used, count),
            ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(render(chosen, event, EvtRenderEventValues, used, out, used, count), ERROR_SUCCESS);
  ASSERT_EQ(out.values.size(), 3u);
  EXPECT_EQ(out.values[0].text, u"alice");
  EXPECT_EQ(out.values[1].text, u"EXAMPLE");
  // The record has a SubjectUserSid but no SubjectUserName. A path that finds nothing keeps its
  // place as a null value, so the results stay in step with the paths.
  EXPECT_TRUE(out.values[2].isNull());

  ASSERT_EQ(render(kNullEvtHandle, event, EvtRenderEventXml, 0, out, used, count),
            ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(render(kNullEvtHandle, event, EvtRenderEventXml, used, out, used, count),
            ERROR_SUCCESS);
  const std::string xml = text::utf16ToUtf8(out.text);
  // For XML the size is in bytes and includes the terminating zero: a text of 100 units needs (100
  // + 1) * 2 = 202.
  EXPECT_EQ(used, (out.text.size() + 1) * 2);
  EXPECT_EQ(xml.find_first_of("\r\n"), std::string::npos);
  EXPECT_NE(xml.find("<Data Name='TargetUserName'>alice</Data>"), std::string::npos) << xml;
  EXPECT_EQ(createRenderContext({u"Event/EventData/Data[@Name="}, EvtRenderContextValues, chosen),
            ERROR_EVT_INVALID_QUERY);
}

// Paths to named event data are answered from the record's stored event data, any other path
// from its XML: both must give what the XML says.
TEST_F(ChannelApiTest, ChosenEventDataValuesAreWhatTheirPathsFindInTheXml) {
  struct Case {
    const char* data;  // the document's part after System
    const char* target_user;  // nullptr: a null value
  };
  // The cases fix the lookup rules: the first of two equal names wins, unnamed values are passed
  // over, entities are decoded, names are case-sensitive, and user data is not searched by an
  // EventData path.
  const Case cases[] = {
      {"<EventData><Data Name='TargetUserName'>first</Data>"
       "<Data Name='TargetUserName'>second</Data></EventData>",
       "first"},
      {"<EventData><Data>unnamed</Data><Data Name='TargetUserName'>a &amp; b</Data>"
       "<Data Name='TargetDomainName'/></EventData>",
       "a & b"},
      {"<EventData><Data Name='targetusername'>case</Data></EventData>", nullptr},
      {"<EventData/>", nullptr},
      {"<UserData><Inner><TargetUserName>inner</TargetUserName></Inner></UserData>", nullptr},
      {"", nullptr},
  };
  for (const Case& item : cases) {
    EventRecord record;
    std::string error;
    ASSERT_TRUE(readEventXml(eventWith(item.data), record, error)) << error;
    append({record});
  }
  const std::vector<std::u16string> data_paths = {
      u"Event/EventData/Data[@Name='TargetUserName']",
      u"Event/EventData/Data[@Name='TargetDomainName']"};
  // The same two paths come first in both contexts, so slots 0 and 1 can be compared directly. The
  // third path lies outside the event data.
  std::vector<std::u16string> mixed_paths = data_paths;
  mixed_paths.push_back(u"Event/System/Computer");
  Handles handles;
  EvtHandle data_only = kNullEvtHandle;
  EvtHandle mixed = kNullEvtHandle;
  ASSERT_EQ(createRenderContext(data_paths, EvtRenderContextValues, data_only), ERROR_SUCCESS);
  handles.keep(data_only);
  ASSERT_EQ(createRenderContext(mixed_paths, EvtRenderContextValues, mixed), ERROR_SUCCESS);
  handles.keep(mixed);
  const auto events = oldestRecords(handles, 10);
  // Stops here on a mismatch, because the loop uses one index for both the events and the cases.
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(cases[i].data);
    RenderOutput quick;
    RenderOutput parsed;
    std::uint32_t used = 0;
    std::uint32_t count = 0;
    ASSERT_EQ(render(data_only, events[i], EvtRenderEventValues, 1 << 16, quick, used, count),
              ERROR_SUCCESS);
    ASSERT_EQ(render(mixed, events[i], EvtRenderEventValues, 1 << 16, parsed, used, count),
              ERROR_SUCCESS);
    ASSERT_EQ(quick.values.size(), 2u);
    ASSERT_EQ(parsed.values.size(), 3u);
    EXPECT_EQ(parsed.values[2].text, u"c");
    for (std::size_t v = 0; v < 2; ++v) {
      // The type is compared along with the text, since a null value and an empty string could
      // otherwise look alike.
      EXPECT_EQ(quick.values[v].type, parsed.values[v].type);
      EXPECT_EQ(quick.values[v].text, parsed.values[v].text);
    }
    if (cases[i].target_user == nullptr) {
      EXPECT_TRUE(quick.values[0].isNull());
    } else {
      EXPECT_EQ(quick.values[0].text, text::utf8ToUtf16(cases[i].target_user));
    }
  }
}

// What the event XML holds as values with their names: each EventData/Data by its Name ("Data"
// without one), else each element of UserData's element; read the slow way from the rendered XML.
std::vector<std::pair<std::string, std::string>> dataOfXml(const std::string& xml) {
  // Works from the parsed tree alone, so that it is an independent measure for renderEventData().
  // For "<Data>sa</Data>" it gives the pair ("Data", "sa").
  XmlNode root;
  std::string error;
  EXPECT_TRUE(parseXml(xml, root, error)) << error;
  std::vector<std::pair<std::string, std::string>> values;
  if (const XmlNode* data = root.child("EventData")) {
    for (const XmlNode& element : data->children) {
      // Other elements beside the values, such as Binary, are left out.
      if (element.name == "Data") {
        const std::string* name = element.attribute("Name");
        values.emplace_back(name != nullptr ? *name : element.name, element.innerText());
      }
    }
  } else if (const XmlNode* user = root.child("UserData")) {
    // User data has one more level: the wrapper, such as LogFileCleared, gives no pair itself, but
    // the elements inside it do. Text between those elements is skipped.
    for (const XmlNode& wrapper : user->children) {
      for (const XmlNode& element : wrapper.children) {
        if (!element.isText()) {
          values.emplace_back(element.name, element.innerText());
        }
      }
    }
  }
  return values;
}

// The event data the stand-in keeps beside a record is what its XML holds, for the shapes
// records have: named and unnamed values, entities, line breaks and tabs, non-ASCII, empty
// values, binary data beside values, user data, and none. A closed handle has none.
TEST_F(ChannelApiTest, EventDataIsWhatTheXmlHolds) {
  // The line break is written as character references because XML readers turn a raw CR LF into a
  // single LF.
  const char* const parts[] = {
      "<EventData><Data Name='SubjectUserSid'>S-1-0-0</Data><Data Name='TargetUserName'>"
      "J\xC3\xBCrgen &amp; &lt;b&gt;</Data><Data Name='WorkstationName'/>"
      "<Data Name='ImpersonationLevel'>%%1833 a&#13;&#10;b&#9;c</Data></EventData>",
      "<EventData><Data>sa</Data><Data> Reason: Password did not match</Data>"
      "<Binary>18480000</Binary></EventData>",
      "<EventData><Binary>00</Binary></EventData>",
      "<EventData/>",
      "<UserData><LogFileCleared xmlns='http://manifests.microsoft.com/win/2004/08/windows/"
      "eventlog'><SubjectUserSid>S-1-5-18</SubjectUserSid><SubjectUserName>adm\xE2\x82\xAC"
      "</SubjectUserName><SubjectLogonId/></LogFileCleared></UserData>",
      "",
  };
  for (const char* part : parts) {
    EventRecord record;
    std::string error;
    ASSERT_TRUE(readEventXml(eventWith(part), record, error)) << error;
    append({record});
  }
  Handles handles;
  const auto events = oldestRecords(handles, 10);
  ASSERT_EQ(events.size(), std::size(parts));
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(parts[i]);
    RenderOutput out;
    std::uint32_t used = 0;
    std::uint32_t count = 0;
    ASSERT_EQ(render(kNullEvtHandle, events[i], EvtRenderEventXml, 1 << 20, out, used, count),
              ERROR_SUCCESS);
    // No size is passed here, unlike for render(): the values come back in a vector, in one call.
    std::vector<EvtDataValue> values;
    ASSERT_EQ(renderEventData(events[i], values), ERROR_SUCCESS);
    std::vector<std::pair<std::string, std::string>> kept;
    for (const EvtDataValue& value : values) {
      kept.emplace_back(value.name, value.value);
    }
    // Comparing the pairs as vectors checks names, values, order and repeats together.
    EXPECT_EQ(kept, dataOfXml(text::utf16ToUtf8(out.text)));
  }
  std::vector<EvtDataValue> values;
  EXPECT_EQ(renderEventData(EvtHandle{12345678}, values), ERROR_INVALID_HANDLE);
}

TEST_F(ChannelApiTest, FormatsMessagesAndTasksFromTheCatalogue) {
  // The first list holds message files, each with a language and its messages by id; the second
  // holds publishers, which name their file and their tasks. The publisher "NoFile" names a file
  // that the first list lacks.
  ASSERT_EQ(store_->importCatalogue(
                {{"%SystemRoot%\\system32\\adtschema.dll",
                  0x409,
                  {{4624, "An account was successfully logged on.\r\n\r\nAccount Name:\t\t%2\r\n"
                          "Account Domain:\t\t%3\r\nImpersonation Level:\t\t%4"},
                   {1840, "Impersonation\r\n"}}},
                 {"%SystemRoot%\\system32\\short.dll", 0x409, {{4624, "User %1 from %7"}}}},
                {{"Microsoft-Windows-Security-Auditing",
                  "{54849625-5478-4994-A5BA-3E3B0328C30D}",
                  "%SystemRoot%\\system32\\adtschema.dll",
                  "",
                  {{12544, "Logon"}}},
                 {"Short", "", "%SystemRoot%\\system32\\short.dll", "", {}},
                 {"NoFile", "", "%SystemRoot%\\system32\\missing.dll", "", {}}}),
            ERROR_SUCCESS);
  // The copies differ from the first record only in their provider, so the different answers below
  // come from the publisher and not from the event.
  EventRecord short_record = auditRecord("bob");
  short_record.provider_name = "Short";
  EventRecord no_file = auditRecord("carol");
  no_file.provider_name = "NoFile";
  EventRecord unknown = auditRecord("dave");
  unknown.provider_name = "Unknown-Provider";
  append({auditRecord("alice"), short_record, no_file, unknown});

  Handles handles;
  const auto events = oldestRecords(handles, 10);
  ASSERT_EQ(events.size(), 4u);

  EvtHandle metadata = kNullEvtHandle;
  // The name is given in lower case but was imported in mixed case, so this also checks that
  // publishers are found regardless of case.
  ASSERT_EQ(openPublisherMetadata(u"microsoft-windows-security-auditing", 0, metadata),
            ERROR_SUCCESS);
  handles.keep(metadata);
  std::u16string text;
  std::uint32_t used = 0;
  // The engine's protocol: no buffer first, then the size it was told.
  ASSERT_EQ(formatMessage(metadata, events[0], 0, EvtFormatMessageEvent, 0, text, used),
            ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(formatMessage(metadata, events[0], 0, EvtFormatMessageEvent, used, text, used),
            ERROR_SUCCESS);
  // %2 and %3 become the user and the domain. %4 is %%1840, which is looked up in turn; the line
  // break that ends message 1840 is dropped.
  EXPECT_EQ(text::utf16ToUtf8(text),
            "An account was successfully logged on.\r\n\r\nAccount Name:\t\talice\r\n"
            "Account Domain:\t\tEXAMPLE\r\nImpersonation Level:\t\tImpersonation");
  // The size counts UTF-16 units with the terminating zero, not bytes as in render().
  EXPECT_EQ(used, text.size() + 1);
  ASSERT_EQ(formatMessage(metadata, events[0], 0, EvtFormatMessageTask, 0, text, used),
            ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(formatMessage(metadata, events[0], 0, EvtFormatMessageTask, used, text, used),
            ERROR_SUCCESS);
  EXPECT_EQ(text, u"Logon");

  EvtHandle short_metadata = kNullEvtHandle;
  ASSERT_EQ(openPublisherMetadata(u"Short", 0, short_metadata), ERROR_SUCCESS);
  handles.keep(short_metadata);
  ASSERT_EQ(formatMessage(short_metadata, events[1], 0, EvtFormatMessageEvent, 0, text, used),
            ERROR_INSUFFICIENT_BUFFER);
  // The event has four values, so %7 has nothing to stand for. The text is still delivered with %7
  // left as written, and the status tells the caller about the gap; callers must not take this
  // status to mean there is no text.
  EXPECT_EQ(formatMessage(short_metadata, events[1], 0, EvtFormatMessageEvent, used, text, used),
            ERROR_EVT_UNRESOLVED_VALUE_INSERT);
  EXPECT_EQ(text, u"User S-1-0-0 from %7");
  // This publisher has no tasks, so even the sizing call reports the missing name instead of a
  // size.
  EXPECT_EQ(formatMessage(short_metadata, events[1], 0, EvtFormatMessageTask, 0, text, used),
            ERROR_EVT_MESSAGE_NOT_FOUND);

  EvtHandle no_file_metadata = kNullEvtHandle;
  ASSERT_EQ(openPublisherMetadata(u"NoFile", 0, no_file_metadata), ERROR_SUCCESS);
  handles.keep(no_file_metadata);
  EXPECT_EQ(formatMessage(no_file_metadata, events[2], 0, EvtFormatMessageEvent, 0, text, used),
            ERROR_MUI_FILE_NOT_FOUND);

  EvtHandle german = kNullEvtHandle;
  // Opening succeeds for a language that the catalogue lacks; the language is found missing only
  // when a message is formatted.
  ASSERT_EQ(openPublisherMetadata(u"Microsoft-Windows-Security-Auditing", 0x407, german),
            ERROR_SUCCESS);
  handles.keep(german);
  EXPECT_EQ(formatMessage(german, events[0], 0, EvtFormatMessageEvent, 0, text, used),
            ERROR_EVT_MESSAGE_LOCALE_NOT_FOUND);

  EXPECT_EQ(openPublisherMetadata(u"Unknown-Provider", 0, metadata), ERROR_FILE_NOT_FOUND);
  // Without metadata only a message the record carries is formatted: no publisher is opened,
  // known or not.
  EXPECT_EQ(formatMessage(kNullEvtHandle, events[3], 0, EvtFormatMessageEvent, 0, text, used),
            ERROR_EVT_MESSAGE_NOT_FOUND);
  EXPECT_EQ(formatMessage(kNullEvtHandle, events[0], 0, EvtFormatMessageEvent, 0, text, used),
            ERROR_EVT_MESSAGE_NOT_FOUND);
}

// The UTF-8 form of formatMessage answers as the UTF-16 form does, status, size in UTF-16 units
// and text, for event messages with non-ASCII inserts (a character outside the basic plane takes
// two units), a parameter message, an insert without value, task names, a message the record
// carries, and buffers one unit too small and just large enough.
TEST_F(ChannelApiTest, TheUtf8FormOfFormatMessageAnswersAsTheUtf16Form) {
  // The message texts mix two-byte and three-byte UTF-8 characters with inserts, so that byte
  // counts and UTF-16 unit counts differ. %n is a line break and not an insert.
  ASSERT_EQ(store_->importCatalogue(
                {{"msg.dll",
                  0x409,
                  {{4624, "Anmeldung: %2 \xE2\x80\x94 %3%n%4"}, {4625, "Fehler %9"}, {1840,
                  "Delegierung\r\n"}}}},
                {{"Utf8-Test", "", "msg.dll", "", {{12544, "Anmeldung \xC3\xBC"}}}}),
            ERROR_SUCCESS);
  // The last character takes four bytes in UTF-8 and two units in UTF-16, so neither its byte
  // count nor a count of one gives the right size.
  EventRecord logon = auditRecord("J\xC3\xBCrgen \xF0\x9D\x84\x9E");
  logon.provider_name = "Utf8-Test";
  logon.task = 12544;
  EventRecord failed = logon;
  // Message 4625 asks for %9, while the record carries four values, which makes this the case of
  // an insert without value.
  failed.event_id = 4625;
  // This record brings its own message in RenderingInfo, and its provider is not in the catalogue.
  // It can therefore be formatted with a null metadata handle.
  EventRecord forwarded;
  std::string error;
  ASSERT_TRUE(readEventXml(
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
      "<Provider Name='Elsewhere'/><EventID>4625</EventID>"
      "<TimeCreated SystemTime='2026-01-02T03:04:05Z'/><Computer>c</Computer></System>"
      "<RenderingInfo Culture='de-DE'><Message>Konto \xC3\xA4 gesperrt</Message>"
      "</RenderingInfo></Event>",
      forwarded, error))
      << error;
  append({logon, failed, forwarded});
  Handles handles;
  const auto events = oldestRecords(handles, 10);
  ASSERT_EQ(events.size(), 3u);
  EvtHandle metadata = kNullEvtHandle;
  ASSERT_EQ(openPublisherMetadata(u"Utf8-Test", 0, metadata), ERROR_SUCCESS);
  handles.keep(metadata);
  struct Case {
    const char* what;
    EvtHandle metadata;
    EvtHandle event;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {"event message", metadata, events[0], EvtFormatMessageEvent},
      {"insert without value", metadata, events[1], EvtFormatMessageEvent},
      {"task name", metadata, events[0], EvtFormatMessageTask},
      {"carried message", kNullEvtHandle, events[2], EvtFormatMessageEvent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string wide_text;
    std::uint32_t needed = 0;
    // The size comes from the UTF-16 form and is then used for both. For "Konto ä gesperrt" it is
    // 17: 16 units and the terminating zero.
    ASSERT_EQ(formatMessage(c.metadata, c.event, 0, c.flags, 0, wide_text, needed),
              ERROR_INSUFFICIENT_BUFFER);
    std::string text;
    std::uint32_t used = 0;
    // One unit short must fail and still report the full size, so that a caller can grow its
    // buffer and try again.
    EXPECT_EQ(formatMessage(c.metadata, c.event, 0, c.flags, needed - 1, text, used),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(used, needed);
    // The status is compared and not required to be success, because the case without a value ends
    // in ERROR_EVT_UNRESOLVED_VALUE_INSERT and still gives text.
    const Status wide_status =
        formatMessage(c.metadata, c.event, 0, c.flags, needed, wide_text, used);
    EXPECT_EQ(formatMessage(c.metadata, c.event, 0, c.flags, needed, text, used), wide_status);
    EXPECT_EQ(used, needed);
    EXPECT_EQ(text, text::utf16ToUtf8(wide_text));
    // Without this check, two empty texts would pass as equal.
    EXPECT_FALSE(text.empty());
  }
}

// A publisher handle reads each message once and keeps it, as the platform keeps the message
// resource it loaded; a handle opened after the catalogue changed reads the new one.
TEST_F(ChannelApiTest, APublisherHandleKeepsItsMessagesAndANewHandleReadsAfresh) {
  // Importing again under the same file name and publisher replaces the message text for handles
  // opened later.
  const auto catalogue = [&](const char* message) {
    ASSERT_EQ(store_->importCatalogue(
                  {{"%SystemRoot%\\system32\\kept.dll", 0x409, {{4624, message}}}},
                  {{"Kept", "", "%SystemRoot%\\system32\\kept.dll", "", {}}}),
              ERROR_SUCCESS);
  };
  catalogue("before %2");
  EventRecord record = auditRecord("alice");
  record.provider_name = "Kept";
  append({record});
  Handles handles;
  const EvtHandle event = firstRecord(handles);
  const auto format = [&](EvtHandle metadata) {
    std::u16string text;
    std::uint32_t used = 0;
    // 1024 units are ample for these short texts, so the sizing call is left out.
    EXPECT_EQ(formatMessage(metadata, event, 0, EvtFormatMessageEvent, 1024, text, used),
              ERROR_SUCCESS);
    return text::utf16ToUtf8(text);
  };
  EvtHandle first = kNullEvtHandle;
  ASSERT_EQ(openPublisherMetadata(u"Kept", 0, first), ERROR_SUCCESS);
  handles.keep(first);
  // This call has to come before the second import: it is the read that fixes the text for the
  // first handle.
  EXPECT_EQ(format(first), "before alice");
  catalogue("after %2");
  // The first handle stays open across the import and must not pick up the new text, while the
  // handle opened next has to.
  EXPECT_EQ(format(first), "before alice");
  EvtHandle second = kNullEvtHandle;
  ASSERT_EQ(openPublisherMetadata(u"Kept", 0, second), ERROR_SUCCESS);
  handles.keep(second);
  EXPECT_EQ(format(second), "after alice");
}

}  // namespace
}  // namespace oslayer::eventlog
