// What import-evtx does with decoded records of real logs: values kept byte for byte, characters
// XML forbids replaced and counted, wrapped logs taken in id order, mixed files refused or taken
// whole on request, a full channel reported, a damaged file described, a large log decoded by
// several threads as by one; and the store the tool
// opens in a fresh state directory, with its write-ahead log kept small over many runs.
#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "oslayer/eventlog/event_store.h"
#include "oslayer/eventlog/event_xml.h"
#include "oslayer/registry/registry.h"
#include "oslayer/state/state_dir.h"
#include "support/child_process.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"
#include "tools/vexloevt/commands.h"
#include "tools/vexloevt/evtx_reader.h"

namespace {

namespace fs = std::filesystem;
using oslayer::eventlog::EventRecord;
using vexloevt::EvtxContent;

// The event store as the code under test opens it. Tests that reach it create a TempStateRoot
// beforehand, so that they work on a temporary state directory.
std::shared_ptr<oslayer::eventlog::EventStore> store() {
  oslayer::Status status = oslayer::ERROR_SUCCESS;
  auto opened = oslayer::eventlog::processEventStore(status);
  EXPECT_EQ(status, oslayer::ERROR_SUCCESS);
  return opened;
}

// A decoded record as the reader hands it over: the XML of channel `channel` with id `id`.
EventRecord decoded(std::uint64_t id, const std::string& channel, std::uint64_t written,
                    const std::string& value = "v") {
  const std::string xml =
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
      "<Provider Name='P'/><EventID>4688</EventID><TimeCreated SystemTime='2024-02-29T10:00:00Z'/>"
      "<EventRecordID>" +
      std::to_string(id) + "</EventRecordID><Channel>" + channel +
      "</Channel><Computer>pc</Computer></System><EventData><Data Name='V'>" + value +
      "</Data></EventData></Event>";
  std::size_t replaced = 0;
  EventRecord record;
  std::string error;
  EXPECT_TRUE(
      oslayer::eventlog::readEventXml(vexloevt::readableEventXml(xml, replaced), record, error))
      << error;
  // Set apart from the XML, whose SystemTime is the same for each record, so a test can choose
  // write order and ids independently.
  record.time_written = written;
  return record;
}

// Reading after id 0 starts at the oldest record. The limit of 100000 lies far above what the
// tests here store, so the list is complete, in the order the store returns it.
std::vector<std::uint64_t> storedIds(const std::string& channel) {
  std::vector<EventRecord> records;
  EXPECT_EQ(store()->readAfter(channel, 0, 100000, records), oslayer::ERROR_SUCCESS);
  std::vector<std::uint64_t> ids;
  for (const auto& record : records) {
    ids.push_back(record.record_id);
  }
  return ids;
}

struct Imported {
  int exit_code;
  std::string out;
  std::string err;
};

// Calls the import function directly with records built in memory, so a test can choose ids,
// channels and write times freely. No log.evtx is created, and `replaced` takes the place of the
// reader's count.
Imported import(const std::string& channel, std::vector<EventRecord> records,
                bool all_channels = false, std::size_t replaced = 0) {
  EvtxContent content{std::move(records), replaced};
  std::ostringstream out;
  std::ostringstream err;
  const int code = vexloevt::importEvtxContent(*store(), channel, "log.evtx", content, false,
                                               all_channels, out, err);
  return {code, out.str(), err.str()};
}

TEST(EvtxImport, ValuesKeepTheirLineBreaksAndForbiddenCharactersAreReplaced) {
  struct Case {
    std::string in;   // as the decoder writes the value
    std::string out;  // as the record keeps it
    std::size_t replaced;
  };
  // The first three rows hold carriage returns, which a plain XML parse would turn into line
  // feeds. In the fourth, the length 8 keeps the embedded null in the string, and the bytes 0x00,
  // 0x01 and 0x1F each become U+FFFD (EF BF BD), so the count is 3. In the fifth, the references
  // to characters 1 and 27 are replaced, count 2, while the reference to 9 is a permitted tab.
  const Case cases[] = {
      {"Get-Item x\r\nRemove-Item y\r\n", "Get-Item x\r\nRemove-Item y\r\n", 0},
      {"SeDebugPrivilege\r\n\t\t\tSeBackupPrivilege", "SeDebugPrivilege\r\n\t\t\tSeBackupPrivilege",
       0},
      {"a\nb\rc", "a\nb\rc", 0},
      {std::string("nul\x00x\x01y\x1F", 8), "nul\xEF\xBF\xBDx\xEF\xBF\xBDy\xEF\xBF\xBD", 3},
      {"ref&#x1;&#27;&#x9;&amp;", "ref\xEF\xBF\xBD\xEF\xBF\xBD\t&", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string xml =
        "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
        "<Provider Name='P'/><EventID>1</EventID><TimeCreated SystemTime='2024-01-01T00:00:00Z'/>"
        "</System><EventData><Data Name='Script'>" +
        c.in + "</Data></EventData></Event>";
    std::size_t replaced = 0;
    EventRecord record;
    std::string error;
    ASSERT_TRUE(
        oslayer::eventlog::readEventXml(vexloevt::readableEventXml(xml, replaced), record, error))
        << error;
    ASSERT_EQ(record.event_data.size(), 1u);
    EXPECT_EQ(record.event_data[0].value, c.out);
    EXPECT_EQ(replaced, c.replaced);
    // The stored XML reads back to the same value.
    EventRecord again;
    // record.xml is parsed without readableEventXml this time, so it has to be valid XML by itself
    // and carry line breaks in a form that a parser keeps.
    ASSERT_TRUE(oslayer::eventlog::readEventXml(record.xml, again, error)) << record.xml;
    EXPECT_EQ(again.event_data[0].value, c.out);
  }
}

TEST(EvtxImport, AWrappedLogIsTakenInIdOrderWithItsIds) {
  vexlo_test::TempStateRoot root;
  std::vector<EventRecord> records;
  for (std::uint64_t id : {2056, 2057, 2058, 2032, 2033, 2055}) {
    // The newest ids come first, as in a log that went round and overwrote its oldest part. Write
    // times rise with the ids, from 2132 for id 2032 to 2158 for id 2058.
    records.push_back(decoded(id, "Security", 100 + id));
  }
  const auto result = import("Security", records);
  ASSERT_EQ(result.exit_code, vexloevt::kExitOk) << result.err;
  // The gap between 2033 and 2055 stays: ids are kept, not closed up.
  EXPECT_EQ(storedIds("Security"),
            (std::vector<std::uint64_t>{2032, 2033, 2055, 2056, 2057, 2058}));
  EXPECT_NE(result.out.find("6 record(s) written to Security, ids 2032 to 2058"), std::string::npos)
      << result.out;
}

TEST(EvtxImport, AFileOfSeveralChannelsIsRefusedUnlessAllAreAskedFor) {
  vexlo_test::TempStateRoot root;
  const std::string sysmon = "Microsoft-Windows-Sysmon/Operational";
  // File order, id order and time order all differ here. The write times run 30, 10, 20 in the
  // file and 30, 20, 10 by id, so only a sort by time gives the 10, 20, 30 checked below.
  const std::vector<EventRecord> records = {decoded(7, sysmon, 30), decoded(9000, "Security", 10),
                                            decoded(8, sysmon, 20)};
  const auto refused = import("Security", records);
  EXPECT_EQ(refused.exit_code, vexloevt::kExitFailed);
  EXPECT_NE(refused.err.find("holds records of 2 channels (" + sysmon + ", Security)"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--all-channels"), std::string::npos);
  EXPECT_TRUE(storedIds("Security").empty());

  const auto taken = import("Security", records, true);
  ASSERT_EQ(taken.exit_code, vexloevt::kExitOk) << taken.err;
  std::vector<EventRecord> stored;
  ASSERT_EQ(store()->readAfter("Security", 0, 10, stored), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(stored.size(), 3u);
  // In the order they were written, numbered anew.
  EXPECT_EQ(stored[0].time_written, 10u);
  EXPECT_EQ(stored[1].time_written, 20u);
  EXPECT_EQ(stored[2].time_written, 30u);
  // The third id is two above the first, which the old ids 9000, 8 and 7 would not satisfy.
  EXPECT_EQ(stored[0].record_id + 2, stored[2].record_id);
}

TEST(EvtxImport, ReportsTheRecordsAFullChannelOverwrote) {
  vexlo_test::TempStateRoot root;
  std::vector<EventRecord> first;
  for (std::uint64_t id = 1; id <= 4; ++id) {
    first.push_back(decoded(id, "Application", id));
  }
  const std::size_t record_size = first[0].xml.size();
  ASSERT_EQ(import("Application", first).exit_code, vexloevt::kExitOk);
  {
    // The limit is set after the first import, so all four records are stored before it counts.
    auto reg = oslayer::registry::processRegistry();
    ASSERT_TRUE(reg);
    oslayer::registry::KeyHandle key = oslayer::registry::kNullKey;
    ASSERT_EQ(reg->openKey(oslayer::registry::HKEY_LOCAL_MACHINE,
                           std::string(oslayer::eventlog::kEventLogServiceKey) + "\\Application",
                           oslayer::registry::KEY_SET_VALUE, key),
              oslayer::ERROR_SUCCESS);
    // Room for three records.
    const std::uint32_t max_size = static_cast<std::uint32_t>(record_size * 3 + record_size / 2);
    // A limit of 3.5 record sizes lets three records fit but not a fourth. The registry takes the
    // DWORD as its four raw bytes.
    std::string data(4, '\0');
    std::memcpy(data.data(), &max_size, 4);
    ASSERT_EQ(reg->setValue(key, "MaxSize", oslayer::registry::REG_DWORD, data,
                            oslayer::registry::TextForm::Narrow),
              oslayer::ERROR_SUCCESS);
    (void)reg->closeKey(key);
  }
  std::vector<EventRecord> second;
  for (std::uint64_t id = 5; id <= 8; ++id) {
    second.push_back(decoded(id, "Application", id));
  }
  const auto result = import("Application", second);
  ASSERT_EQ(result.exit_code, vexloevt::kExitOk) << result.err;
  EXPECT_NE(result.out.find("4 record(s) written to Application, ids 5 to 8"), std::string::npos);
  // Eight records meet room for three: ids 1 to 5 go, of which 5 came from this import, and 6 to 8
  // stay.
  EXPECT_NE(result.out.find("the channel was full: 5 oldest record(s) overwritten, 1 of them "
                            "written by this command; 3 record(s) kept, ids 6 to 8"),
            std::string::npos)
      << result.out;
}

TEST(EvtxImport, ADamagedFileIsDescribed) {
  vexlo_test::TempDir dir;
  // A file header and nothing behind it: the reader flags the file and finds no record.
  std::string header(4096, '\0');
  // Eight bytes are copied: the seven letters and the null that ends them, which belongs to the
  // signature.
  std::memcpy(header.data(), "ElfFile", 8);
  header[32] = static_cast<char>(128);
  header[36] = 1;
  header[38] = 3;
  // Little-endian 0x1000, the 4096 bytes of the header block. The chunk count at 42 and the
  // checksum at 124 stay zero.
  header[40] = 0x00;
  header[41] = 0x10;
  const fs::path file = dir.path() / "header-only.evtx";
  std::ofstream(file, std::ios::binary) << header;
  EvtxContent content;
  std::string error;
  ASSERT_FALSE(vexloevt::readEvtxFile(file, content, error));
  EXPECT_NE(error.find("the file is damaged: "), std::string::npos) << error;
  EXPECT_NE(error.find("0 record(s) readable, 0 recoverable"), std::string::npos) << error;
}

std::uint32_t crc32(std::string_view bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

// The caller names T, as it decides how many bytes are written: 2 for std::uint16_t, 8 for
// std::uint64_t. memcpy allows unaligned offsets; `at` plus that size must lie inside the string,
// which is not checked.
template <typename T>
void put(std::string& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof(value));  // little-endian, as the format is
}

template <typename T>
T get(const std::string& bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(value));
  return value;
}

// A log of `chunks` chunks, each a copy of the one chunk of a real sample with its records given
// new ids (in the record headers and in the event XML, where the id is a 64-bit value), and the
// checksums of the chunks and the file header made anew. Ids run 1, 2, ... through the file.
fs::path manyChunkLog(const fs::path& dir, const fs::path& sample, int chunks) {
  constexpr std::size_t kHeader = 4096;
  constexpr std::size_t kChunk = 65536;
  std::ifstream in(sample, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), {});
  EvtxContent decoded;
  std::string error;
  // Decoded to learn each record's old id, which is then searched for in the raw chunk.
  EXPECT_TRUE(vexloevt::readEvtxFile(sample, decoded, error)) << error;
  std::string header = original.substr(0, kHeader);
  const std::string first = original.substr(kHeader, kChunk);
  // Offset 48 of the chunk tells where its free space begins, which is where the records end. They
  // start at 512, behind the 128-byte header and 384 bytes of tables.
  const auto free_offset = get<std::uint32_t>(first, 48);
  std::string out;
  std::uint64_t next = 1;
  for (int c = 0; c < chunks; ++c) {
    std::string chunk = first;
    const std::uint64_t first_id = next;
    std::size_t index = 0;
    for (std::size_t at = 512; at < free_offset; ++index) {
      // A record holds its length at 4 and its id at 8; the length leads to the next record.
      const auto size = get<std::uint32_t>(chunk, at + 4);
      put<std::uint64_t>(chunk, at + 8, next);
      std::string old_id(8, '\0');
      put<std::uint64_t>(old_id, 0, decoded.records.at(index).record_id);
      // The search starts at 24, behind the record header, so it cannot hit the id just rewritten
      // there. A hit beyond the record's end would belong to a later record, which the check below
      // reports.
      const auto in_xml = chunk.find(old_id, at + 24);
      EXPECT_LT(in_xml, at + size);
      put<std::uint64_t>(chunk, in_xml, next);
      ++next;
      at += size;
    }
    // The chunk header keeps its range twice, as record numbers from 8 and as record ids from 24,
    // the last value 8 bytes behind the first. With eight records per chunk, the second chunk gets
    // 9 and 16.
    for (std::size_t field : {8, 24}) {
      put<std::uint64_t>(chunk, field, first_id);
      put<std::uint64_t>(chunk, field + 8, next - 1);
    }
    // The checksum of the records is written first, since its place at 52 lies within the bytes
    // that the next checksum covers.
    put<std::uint32_t>(chunk, 52, crc32(std::string_view(chunk).substr(512, free_offset - 512)));
    // Covers bytes 0 to 119 and 128 to 511, leaving out its own field at 124.
    put<std::uint32_t>(chunk, 124, crc32(chunk.substr(0, 120) + chunk.substr(128, 384)));
    out += chunk;
  }
  // Chunks are counted from 0, so seven chunks give 6 here, and 57 follows as the next id after 56
  // records. The header checksum covers these fields and is therefore made last.
  put<std::uint64_t>(header, 16, static_cast<std::uint64_t>(chunks - 1));  // last chunk
  put<std::uint64_t>(header, 24, next);                                    // next record id
  put<std::uint16_t>(header, 42, static_cast<std::uint16_t>(chunks));
  put<std::uint32_t>(header, 124, crc32(header.substr(0, 120)));
  const fs::path file = dir / "many-chunks.evtx";
  std::ofstream(file, std::ios::binary) << header << out;
  return file;
}

TEST(EvtxImport, ALogDecodedByManyThreadsReadsAsByOne) {
  vexlo_test::TempDir dir;
  const fs::path sample =
      fs::path(VEXLO_SAMPLE_DATA_DIR) / "evtx" / "security-logon-process.evtx";
  // Seven chunks of eight records make the 56 expected below, and they do not divide evenly among
  // three threads.
  const fs::path file = manyChunkLog(dir.path(), sample, 7);
  EvtxContent one;
  EvtxContent three;
  std::string error;
  ASSERT_TRUE(vexloevt::readEvtxFile(file, one, error, 1)) << error;
  ASSERT_TRUE(vexloevt::readEvtxFile(file, three, error, 3)) << error;
  ASSERT_EQ(one.records.size(), 56u);
  ASSERT_EQ(three.records.size(), one.records.size());
  for (std::size_t i = 0; i < one.records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(one.records[i].record_id, i + 1);
    EXPECT_EQ(three.records[i].record_id, i + 1);
    EXPECT_EQ(three.records[i].xml, one.records[i].xml);
    EXPECT_EQ(three.records[i].event_data, one.records[i].event_data);
    EXPECT_EQ(three.records[i].time_written, one.records[i].time_written);
  }
  // Every chunk is the same chunk: record i and record i + 8 differ in their ids only.
  EXPECT_EQ(one.records[3].event_data, one.records[51].event_data);
  EXPECT_EQ(three.replaced_characters, one.replaced_characters);
}

// Runs the built tool as a process of its own, unlike import(), so each call opens the store anew.
vexlo_test::CommandResult vexloevt(std::vector<std::string> args) {
  args.insert(args.begin(), vexlo_test::builtProgram("tools/vexloevt/vexloevt"));
  auto result = vexlo_test::runCommand(args);
  EXPECT_TRUE(result.has_value());
  return result.value_or(vexlo_test::CommandResult{});
}

TEST(EvtxImport, AFreshStateDirectoryHasTheStandardLogs) {
  vexlo_test::TempStateRoot root;
  vexlo_test::TempDir dir;
  const fs::path one = dir.path() / "one.xml";
  std::ofstream(one) << "<Event><System><Provider Name='p'/><EventID>1</EventID>"
                        "<TimeCreated SystemTime='2020-01-01T00:00:00Z'/></System></Event>";
  const auto written = vexloevt({"import-xml", "Security", one.string()});
  EXPECT_EQ(written.exitCode, 0) << written.errorOutput;
  const auto channels = vexloevt({"channels"});
  // The one import shows in the Security line; the other three logs exist without having been
  // written to.
  EXPECT_EQ(channels.output,
            "Application\tclassic\t0\t0\t0\nSystem\tclassic\t0\t0\t0\n"
            "Security\tclassic\t1\t1\t1\nForwardedEvents\tchannel\t0\t0\t0\n");
  // The engines find them through the registry.
  auto reg = oslayer::registry::processRegistry();
  ASSERT_TRUE(reg);
  for (const std::string& path :
       {std::string(oslayer::eventlog::kEventLogServiceKey) + "\\System",
        std::string(oslayer::eventlog::kChannelsKey) + "\\Security",
        std::string(oslayer::eventlog::kChannelsKey) + "\\ForwardedEvents"}) {
    oslayer::registry::KeyHandle key = oslayer::registry::kNullKey;
    EXPECT_EQ(reg->openKey(oslayer::registry::HKEY_LOCAL_MACHINE, path,
                           oslayer::registry::KEY_QUERY_VALUE, key),
              oslayer::ERROR_SUCCESS)
        << path;
    (void)reg->closeKey(key);
  }
}

TEST(EvtxImport, ManyShortRunsLeaveTheWriteAheadLogSmall) {
  vexlo_test::TempStateRoot root;
  for (int i = 0; i < 40; ++i) {
    // 40 runs of 2000 characters are 80,000 bytes of text, more than the 65,536 allowed below, so
    // a log that just grew from run to run would fail the test.
    ASSERT_EQ(vexloevt({"write", "Application", "--provider", "P", "--event-id", "1", "--data",
                        "Text=" + std::string(2000, 'x')})
                  .exitCode,
              0);
  }
  std::error_code ignored;
  const fs::path wal = oslayer::state::eventLogFile().string() + "-wal";
  // An absent log file counts as size 0. The size is taken before this test opens the store in its
  // own process.
  const auto size = fs::exists(wal) ? fs::file_size(wal, ignored) : 0;
  EXPECT_LT(size, 64u * 1024u);
  // The small log must not come from lost records: all 40 are still in the store.
  EXPECT_EQ(storedIds("Application").size(), 40u);
}

}  // namespace
