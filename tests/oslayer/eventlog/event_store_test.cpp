/*
 * Tests the event store through its channels, records and message catalogue, together with the
 * registry keys that go with the channels. Each test gets a fresh store in a temporary state
 * directory; append numbers the records, fills in their XML and stores them, and idsOf, readRecord
 * or readByPosition then show what was kept. Size and retention limits reach the store through the
 * registry, where setDword changes them between appends. Several tests make one entry of a batch
 * invalid and check that the whole batch leaves no trace.
 */
#include "oslayer/eventlog/event_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "oslayer/eventlog/event_xml.h"
#include "oslayer/registry/registry.h"
#include "oslayer/state/state_dir.h"
#include "support/temp_state_root.h"

namespace oslayer::eventlog {
namespace {

std::string keyPath(std::string_view base, std::string_view name) {
  std::string path(base);
  path += '\\';
  path += name;
  return path;
}

// The creation time and, unless given, the data are fixed, so records whose event and record ids
// have the same number of digits get XML of about the same size. The tests that fill a channel up
// to its limit count on that.
EventRecord sampleRecord(std::uint16_t event_id, std::string data = "value") {
  EventRecord record;
  record.provider_name = "Vexlo Test";
  record.event_id = event_id;
  record.level = 4;
  record.computer = "host";
  record.time_created = 132543254451234567ULL;
  record.event_data = {{"Value", std::move(data)}};
  record.has_event_data = true;
  return record;
}

// Reading after id 0 starts at the oldest record, and 1000 is far above what a test here writes. A
// failed read is reported with EXPECT because the ASSERT macros cannot be used in a function that
// returns a value.
std::vector<std::uint64_t> idsOf(EventStore& store, std::string_view channel) {
  std::vector<EventRecord> records;
  EXPECT_EQ(store.readAfter(channel, 0, 1000, records), ERROR_SUCCESS);
  std::vector<std::uint64_t> ids;
  for (const auto& record : records) {
    ids.push_back(record.record_id);
  }
  return ids;
}

class EventStoreTest : public testing::Test {
protected:
  void SetUp() override {
    Status status = ERROR_SUCCESS;
    store_ = processEventStore(status);
    ASSERT_TRUE(store_) << status;
    // A standard log: every store has it from the start.
    ASSERT_EQ(store_->createChannel("Application", ChannelKind::Classic), ERROR_ALREADY_EXISTS);
  }

  // Sets a DWORD under the channel's EventLog key.
  void setDword(const std::string& channel, const char* name, std::uint32_t value) {
    // The value goes through the registry, not through the store, so the tests also show that the
    // store takes up a changed limit on a later append without being reopened.
    auto reg = registry::processRegistry();
    registry::KeyHandle key = registry::kNullKey;
    ASSERT_EQ(reg->openKey(registry::HKEY_LOCAL_MACHINE,
                           keyPath(kEventLogServiceKey, channel),
                           registry::KEY_SET_VALUE, key),
              ERROR_SUCCESS);
    std::string data(4, '\0');
    // A REG_DWORD is raw data of exactly four bytes, so the number is copied as bytes, not written
    // as text.
    std::memcpy(data.data(), &value, 4);
    ASSERT_EQ(reg->setValue(key, name, registry::REG_DWORD, data, registry::TextForm::Wide),
              ERROR_SUCCESS);
    (void)reg->closeKey(key);
  }

  // Must come before store_: the store is opened inside this directory, and the reverse order of
  // destruction drops the reference to the store first.
  vexlo_test::TempStateRoot root_;
  std::shared_ptr<EventStore> store_;
};

TEST_F(EventStoreTest, RecordIdsGrowAndAreNotReusedAfterAClear) {
  std::vector<EventRecord> records = {sampleRecord(1), sampleRecord(2), sampleRecord(3)};
  // The channel is named in lower case here, yet the XML below carries the stored spelling,
  // Application. append also writes the new ids and the XML back into the caller's records, which
  // is why they can be checked without a read.
  ASSERT_EQ(store_->append("application", records, RecordIds::Assign), ERROR_SUCCESS);
  EXPECT_EQ(records[2].record_id, 3u);
  EXPECT_NE(records[2].xml.find("<EventRecordID>3</EventRecordID>"), std::string::npos);
  EXPECT_NE(records[2].xml.find("<Channel>Application</Channel>"), std::string::npos);
  ASSERT_EQ(store_->clearChannel("Application"), ERROR_SUCCESS);
  std::vector<EventRecord> more = {sampleRecord(4)};
  ASSERT_EQ(store_->append("Application", more, RecordIds::Assign), ERROR_SUCCESS);
  // Clearing removes the records but not the counter: the last id was 3, so the next record gets 4
  // and is then both the oldest and the last.
  EXPECT_EQ(idsOf(*store_, "Application"), std::vector<std::uint64_t>{4});
  ChannelInfo info;
  ASSERT_EQ(store_->channelInfo("APPLICATION", info), ERROR_SUCCESS);
  EXPECT_EQ(info.name, "Application");
  EXPECT_EQ(info.oldest_record_id, 4u);
  EXPECT_EQ(info.last_record_id, 4u);
  EXPECT_EQ(info.record_count, 1u);
  EXPECT_EQ(info.clear_count, 1u);

  // The same holds for another connection, as another process has.
  Status status = ERROR_SUCCESS;
  // A second store object on the same file shows that the records and the clear are in the file,
  // not just in the memory of the first store.
  auto other = openEventStore(state::eventLogFile(), status);
  ASSERT_TRUE(other);
  EventRecord read;
  ASSERT_EQ(other->readRecord("Application", 4, read), ERROR_SUCCESS);
  EXPECT_EQ(read.event_data, more[0].event_data);
  EXPECT_EQ(read.xml, more[0].xml);
  EXPECT_EQ(other->readRecord("Application", 3, read), ERROR_FILE_NOT_FOUND);
}

TEST_F(EventStoreTest, KeptIdsMustGrowOrNothingIsWritten) {
  std::vector<EventRecord> records = {sampleRecord(1), sampleRecord(2)};
  records[0].record_id = 100;
  records[1].record_id = 250;
  ASSERT_EQ(store_->append("Application", records, RecordIds::Keep), ERROR_SUCCESS);
  std::vector<EventRecord> bad = {sampleRecord(3), sampleRecord(4)};
  bad[0].record_id = 300;
  // 300 may follow the stored 250, but 250 may not follow 300. The second record is the bad one,
  // so the first has to be undone with it.
  bad[1].record_id = 250;
  std::string error;
  EXPECT_EQ(store_->append("Application", bad, RecordIds::Keep, &error), ERROR_INVALID_PARAMETER);
  EXPECT_NE(error.find("250"), std::string::npos) << error;
  EXPECT_EQ(idsOf(*store_, "Application"), (std::vector<std::uint64_t>{100, 250}));
  // Nothing was written, so nothing the store fills in is left in the records either.
  for (const auto& record : bad) {
    EXPECT_TRUE(record.xml.empty());
    EXPECT_TRUE(record.channel.empty());
    EXPECT_EQ(record.time_written, 0u);
  }
  EXPECT_EQ(bad[0].record_id, 300u);

  // Records that carry XML get new ids written into it; a failure puts the XML back as given.
  std::vector<EventRecord> resent = records;
  // The first two records already have XML from the append above, and the third is invalid because
  // it has no provider name. New ids for the first two must therefore be taken back, to 100 and
  // 250, both in the fields and in the XML.
  resent.push_back(sampleRecord(6));
  resent.back().provider_name.clear();
  // The copy has to be taken before the call, because append works on the caller's records in
  // place.
  const std::vector<EventRecord> given = resent;
  EXPECT_EQ(store_->append("Application", resent, RecordIds::Assign, &error),
            ERROR_INVALID_PARAMETER);
  for (std::size_t i = 0; i < given.size(); ++i) {
    EXPECT_EQ(resent[i].record_id, given[i].record_id) << i;
    EXPECT_EQ(resent[i].xml, given[i].xml) << i;
    EXPECT_EQ(resent[i].time_written, given[i].time_written) << i;
    EXPECT_EQ(resent[i].time_created, given[i].time_created) << i;
  }
  std::vector<EventRecord> next = {sampleRecord(5)};
  ASSERT_EQ(store_->append("Application", next, RecordIds::Assign), ERROR_SUCCESS);
  // The highest stored id is 250, so the next is 251: neither of the two failed batches used up a
  // number.
  EXPECT_EQ(next[0].record_id, 251u);
}

TEST_F(EventStoreTest, UnknownChannelsAndBadNamesAreRefused) {
  std::vector<EventRecord> records = {sampleRecord(1)};
  EXPECT_EQ(store_->append("Nowhere", records, RecordIds::Assign), ERROR_EVT_CHANNEL_NOT_FOUND);
  // These are an empty name, a backslash, which would split the registry path the name becomes
  // part of, a control character and bytes that are not valid UTF-8.
  for (const char* name : {"", "a\\b", "tab\tname", "\xff\xfe"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(store_->createChannel(name, ChannelKind::Classic), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(store_->createChannel(std::string(256, 'a'), ChannelKind::Classic),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(store_->createChannel("application", ChannelKind::Classic), ERROR_ALREADY_EXISTS);
}

TEST_F(EventStoreTest, CreatingChannelsCreatesTheKeysTheEnginesRead) {
  ASSERT_EQ(store_->createChannel("Microsoft-Vexlo/Operational", ChannelKind::Channel),
            ERROR_SUCCESS);
  auto reg = registry::processRegistry();
  struct Case {
    std::string key;
    bool exists;
  };
  // A classic log has a key under both bases, while a channel of the other kind has one under
  // kChannelsKey alone. The slash in Microsoft-Vexlo/Operational does not separate keys; the whole
  // name is one key.
  const Case cases[] = {
      {keyPath(kEventLogServiceKey, "Application"), true},
      {keyPath(kChannelsKey, "Application"), true},
      {keyPath(kChannelsKey, "ForwardedEvents"), true},
      {keyPath(kEventLogServiceKey, "ForwardedEvents"), false},
      {keyPath(kChannelsKey, "Microsoft-Vexlo/Operational"), true},
      {keyPath(kEventLogServiceKey, "Microsoft-Vexlo/Operational"), false},
      {keyPath(kEventLogServiceKey, "System"), true},
      {keyPath(kChannelsKey, "Security"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    registry::KeyHandle key = registry::kNullKey;
    const Status status =
        reg->openKey(registry::HKEY_LOCAL_MACHINE, c.key, registry::KEY_READ, key);
    EXPECT_EQ(status == ERROR_SUCCESS, c.exists);
    if (status == ERROR_SUCCESS) {
      (void)reg->closeKey(key);
    }
  }
  registry::KeyHandle key = registry::kNullKey;
  ASSERT_EQ(reg->openKey(registry::HKEY_LOCAL_MACHINE,
                         keyPath(kEventLogServiceKey, "Application"), registry::KEY_READ,
                         key),
            ERROR_SUCCESS);
  registry::ValueType type = 0;
  std::string file;
  ASSERT_EQ(reg->queryValue(key, "File", registry::TextForm::Narrow, 4096, type, file),
            ERROR_SUCCESS);
  EXPECT_EQ(type, registry::REG_EXPAND_SZ);
  // The value is stored with its terminator, which has to come off before the text can be used as
  // a path.
  ASSERT_EQ(file.back(), '\0');
  file.pop_back();
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
  std::string data;
  ASSERT_EQ(reg->queryValue(key, "MaxSize", registry::TextForm::Wide, 4, type, data),
            ERROR_SUCCESS);
  std::uint32_t max_size = 0;
  std::memcpy(&max_size, data.data(), 4);
  EXPECT_EQ(max_size, kDefaultMaxSize);
  ASSERT_EQ(reg->queryValue(key, "Retention", registry::TextForm::Wide, 4, type, data),
            ERROR_SUCCESS);
  EXPECT_EQ(data, std::string(4, '\0'));
  (void)reg->closeKey(key);
}

TEST_F(EventStoreTest, FullChannelOverwritesOldestOrRefusesByRetention) {
  std::vector<EventRecord> first = {sampleRecord(1), sampleRecord(2), sampleRecord(3)};
  ASSERT_EQ(store_->append("Application", first, RecordIds::Assign), ERROR_SUCCESS);
  const auto record_size = static_cast<std::uint32_t>(first[0].xml.size());
  // The limit is three and a half records. Five would be needed after the second append, so the
  // two oldest go and 3, 4 and 5 remain. The extra half leaves room for small differences in size
  // without letting a fourth record fit.
  setDword("Application", "MaxSize", record_size * 3 + record_size / 2);
  std::vector<EventRecord> second = {sampleRecord(4), sampleRecord(5)};
  ASSERT_EQ(store_->append("Application", second, RecordIds::Assign), ERROR_SUCCESS);
  EXPECT_EQ(idsOf(*store_, "Application"), (std::vector<std::uint64_t>{3, 4, 5}));

  // With all bits set, Retention means that old records are never overwritten. A fourth record no
  // longer fits, so the append fails, the three stored records stay, and the last id remains 5.
  setDword("Application", "Retention", 0xFFFFFFFF);
  std::vector<EventRecord> third = {sampleRecord(6)};
  std::string error;
  EXPECT_EQ(store_->append("Application", third, RecordIds::Assign, &error), ERROR_LOG_FILE_FULL);
  EXPECT_EQ(idsOf(*store_, "Application"), (std::vector<std::uint64_t>{3, 4, 5}));
  ChannelInfo info;
  ASSERT_EQ(store_->channelInfo("Application", info), ERROR_SUCCESS);
  EXPECT_EQ(info.last_record_id, 5u);
  EXPECT_EQ(info.record_count, 3u);
}

// Places count from the oldest record whatever gaps the ids have; reading them in any order,
// and again after the oldest were overwritten, gives the record at that place.
TEST_F(EventStoreTest, PositionsFollowTheOldestRecordAcrossGaps) {
  std::vector<EventRecord> records;
  for (std::uint64_t id : {10, 20, 25, 40, 41, 90}) {
    records.push_back(sampleRecord(static_cast<std::uint16_t>(id)));
    records.back().record_id = id;
  }
  ASSERT_EQ(store_->append("Application", records, RecordIds::Keep), ERROR_SUCCESS);
  // Folds both results into one number: the record id on success, the negated status on failure.
  // Ids here are positive, so the two cannot be confused and the walk can list the end of the log
  // as an ordinary expected value.
  const auto idAt = [&](std::uint64_t index) -> std::int64_t {
    EventRecord record;
    const Status status = store_->readByPosition("Application", index, record);
    return status == ERROR_SUCCESS ? static_cast<std::int64_t>(record.record_id)
                                   : -static_cast<std::int64_t>(status);
  };
  const std::int64_t not_found = -static_cast<std::int64_t>(ERROR_FILE_NOT_FOUND);
  // Forwards past the end, backwards, and by jumps.
  const std::vector<std::pair<std::uint64_t, std::int64_t>> walk = {
      {0, 10}, {1, 20}, {2, 25}, {3, 40}, {4, 41}, {5, 90}, {6, not_found}, {5, 90},
      {4, 41}, {3, 40}, {3, 40}, {1, 20}, {0, 10}, {4, 41}, {2, 25},        {3, 40}};
  for (const auto& [index, id] : walk) {
    EXPECT_EQ(idAt(index), id) << "place " << index;
  }
  // Fill the channel so that the two oldest go; every place moves down by two.
  ASSERT_EQ(idAt(3), 40);
  const auto record_size = static_cast<std::uint32_t>(records[0].xml.size());
  // The limit is five and a half records. The new record would make seven, so 10 and 20 are
  // dropped and five are left. The ids in this test all have two digits, which keeps the sizes
  // equal.
  setDword("Application", "MaxSize", record_size * 5 + record_size / 2);
  std::vector<EventRecord> more = {sampleRecord(91)};
  more[0].record_id = 91;
  ASSERT_EQ(store_->append("Application", more, RecordIds::Keep), ERROR_SUCCESS);
  ASSERT_EQ(idsOf(*store_, "Application"), (std::vector<std::uint64_t>{25, 40, 41, 90, 91}));
  for (const auto& [index, id] : std::vector<std::pair<std::uint64_t, std::int64_t>>{
           {3, 90}, {4, 91}, {2, 41}, {1, 40}, {0, 25}, {5, not_found}}) {
    EXPECT_EQ(idAt(index), id) << "place " << index << " after the overwrite";
  }
}

TEST_F(EventStoreTest, CatalogueImportReplacesWholeEntries) {
  std::vector<MessageFile> files = {{"C:\\msgs.dll", 0x409, {{1, "one %1"}, {2, "two"}}}};
  std::vector<Publisher> publishers = {{"Vexlo Test", "{00000000-0000-0000-0000-000000000001}",
                                        "C:\\msgs.dll", "", {{3, "Task three"}}}};
  ASSERT_EQ(store_->importCatalogue(files, publishers), ERROR_SUCCESS);
  // The second import lists message 2 alone. The entry for the file is replaced, not merged, so
  // message 1 is gone afterwards, while the publisher, which this import does not mention, keeps
  // its task.
  files[0].messages = {{2, "two again"}};
  ASSERT_EQ(store_->importCatalogue(files, {}), ERROR_SUCCESS);
  std::string text;
  std::uint32_t locale = 0;
  EXPECT_EQ(store_->findMessage("c:\\MSGS.dll", 1, text, locale), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(store_->findMessage("c:\\MSGS.dll", 2, text, locale), ERROR_SUCCESS);
  EXPECT_EQ(text, "two again");
  Publisher found;
  ASSERT_EQ(store_->findPublisher("VEXLO TEST", found), ERROR_SUCCESS);
  ASSERT_EQ(found.tasks.size(), 1u);
  EXPECT_EQ(found.tasks[0].name, "Task three");
  // A bad entry anywhere leaves everything as it was.
  std::vector<Publisher> bad = {{"Other", "", "", "", {}}, {"", "", "", "", {}}};
  // The second publisher has no name, which fails the import. The first one is valid by itself and
  // comes earlier, so finding it afterwards would mean that part of the batch had been kept.
  EXPECT_EQ(store_->importCatalogue({}, bad), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(store_->findPublisher("Other", found), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace oslayer::eventlog
