/*
 * Checks the binary layout of classic event records by building them from fields and reading them
 * back. logonRecord supplies a full sample that the tests vary, and layoutCases adds records whose
 * parts end at awkward positions. The first tests compare header offsets with the bytes and step
 * through two records in one buffer; the later ones give the builder fields it must refuse and the
 * parser damaged or truncated bytes.
 */
#include "oslayer/eventlog/classic_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace oslayer::eventlog {
namespace {

// Assembles the value lowest byte first, so it works at unaligned positions and on a host of
// either byte order. The caller keeps at + 3 inside the vector.
std::uint32_t read32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

void write32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// The SID is 8 bytes plus one 4-byte sub-authority, 12 in all. The empty entry in strings still
// takes one terminator byte and must come back as an entry of its own.
ClassicRecordFields logonRecord() {
  ClassicRecordFields fields;
  fields.recordNumber = 52343;
  fields.timeGenerated = 1609851845;
  fields.timeWritten = 1609851846;
  fields.eventId = 4624;
  fields.eventType = EVENTLOG_AUDIT_SUCCESS;
  fields.eventCategory = 12544;
  fields.sourceName = "Microsoft-Windows-Security-Auditing";
  fields.computerName = "WIN-HOST.example.org";
  fields.userSid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  fields.strings = {"S-1-5-18", "WIN-HOST$", "", "%%1833"};
  fields.data = {'A', 'B', 'C', 0x01};
  return fields;
}

struct LayoutCase {
  const char* name;
  ClassicRecordFields fields;
};

std::vector<LayoutCase> layoutCases() {
  std::vector<LayoutCase> cases;
  cases.push_back({"Full", logonRecord()});
  ClassicRecordFields bare;
  cases.push_back({"NothingButNames", bare});
  ClassicRecordFields odd = logonRecord();
  odd.sourceName = "Src";  // names end on every byte position mod 4
  odd.computerName = "PC1";
  odd.userSid.clear();
  odd.data = {1, 2, 3, 4, 5};
  cases.push_back({"NoSidOddData", odd});
  // The source name takes 36 bytes with its terminator and the computer name 1 to 4, so the names
  // fill 37 to 40 bytes and each remainder of four occurs in front of the aligned SID.
  for (std::size_t length = 0; length < 4; ++length) {
    ClassicRecordFields names = logonRecord();
    names.computerName = std::string(length, 'c');
    names.strings.clear();
    names.data.clear();
    cases.push_back({"ComputerNameLengths", names});
  }
  return cases;
}

TEST(ClassicRecord, OffsetsAreConsistentAndAligned) {
  for (const LayoutCase& c : layoutCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(buildClassicRecord(c.fields, bytes), ERROR_SUCCESS);
    ClassicRecordHeader header;
    ClassicRecordFields parsed;
    ASSERT_EQ(parseClassicRecord(bytes, parsed, &header), ERROR_SUCCESS);
    EXPECT_EQ(parsed, c.fields);

    EXPECT_EQ(header.length, bytes.size());
    EXPECT_EQ(header.length % 4, 0u);
    EXPECT_EQ(read32(bytes, bytes.size() - 4), header.length) << "length repeated at the end";
    EXPECT_EQ(header.reserved, kClassicRecordSignature);
    EXPECT_EQ(header.numStrings, c.fields.strings.size());
    EXPECT_EQ(header.userSidOffset % 4, 0u) << "the SID starts aligned";
    EXPECT_EQ(header.userSidLength, c.fields.userSid.size());
    EXPECT_EQ(header.stringOffset, header.userSidOffset + header.userSidLength);
    EXPECT_NE(header.stringOffset, 0u);
    EXPECT_NE(header.dataOffset, 0u);
    // For the full record this is 8 + 9 + 0 + 6 characters and four terminators, 27 bytes.
    std::size_t strings_bytes = 0;
    for (const std::string& s : c.fields.strings) {
      strings_bytes += s.size() + 1;
    }
    EXPECT_EQ(header.dataOffset - header.stringOffset, strings_bytes)
        << "the last string ends where the data starts";
    // The 4 is the repeated length in the last bytes. Between the data and that copy there may be
    // 0 to 3 bytes, which bring the record to a multiple of four.
    EXPECT_LE(header.dataOffset + header.dataLength + 4, header.length);
    EXPECT_LT(header.length - 4 - (header.dataOffset + header.dataLength), 4u) << "padding only";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + kClassicFixedPartBytes),
              c.fields.sourceName);
  }
}

TEST(ClassicRecord, RecordsFollowEachOtherInOneBuffer) {
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> second;
  ClassicRecordFields other = logonRecord();
  other.recordNumber += 1;
  other.strings = {"x"};
  ASSERT_EQ(buildClassicRecord(logonRecord(), first), ERROR_SUCCESS);
  ASSERT_EQ(buildClassicRecord(other, second), ERROR_SUCCESS);
  std::vector<std::uint8_t> buffer = first;
  buffer.insert(buffer.end(), second.begin(), second.end());

  ClassicRecordFields parsed;
  ASSERT_EQ(parseClassicRecord(buffer, parsed), ERROR_SUCCESS);
  EXPECT_EQ(parsed, logonRecord());
  // The parser goes by the length in the header, not by the size of the buffer, so the next record
  // is reached by stepping over the bytes of the first.
  ASSERT_EQ(parseClassicRecord(std::span(buffer).subspan(first.size()), parsed), ERROR_SUCCESS);
  EXPECT_EQ(parsed, other);
}

TEST(ClassicRecord, BuilderRefusesWhatTheLayoutCannotHold) {
  struct Case {
    const char* name;
    void (*change)(ClassicRecordFields&);
  };
  // A NUL inside a text would end it early when read back. The explicit lengths keep that NUL in
  // the std::string, where a plain literal would stop at it. The string count is a 16-bit field,
  // so 65536 is the first count it cannot hold.
  const Case cases[] = {
      {"NulInSource", [](ClassicRecordFields& f) { f.sourceName = std::string("a\0b", 3); }},
      {"NulInComputer", [](ClassicRecordFields& f) { f.computerName = std::string("\0", 1); }},
      {"NulInString", [](ClassicRecordFields& f) { f.strings[1] = std::string("x\0y", 3); }},
      {"TooManyStrings", [](ClassicRecordFields& f) { f.strings.resize(65536); }},
      {"SidTooLong", [](ClassicRecordFields& f) { f.userSid.resize(kMaxClassicSidBytes + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassicRecordFields fields = logonRecord();
    c.change(fields);
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(buildClassicRecord(fields, bytes), ERROR_INVALID_PARAMETER);
  }
}

TEST(ClassicRecord, ReaderRefusesDamagedOffsets) {
  std::vector<std::uint8_t> good;
  ASSERT_EQ(buildClassicRecord(logonRecord(), good), ERROR_SUCCESS);
  ClassicRecordHeader header;
  ASSERT_EQ(readClassicHeader(good, header), ERROR_SUCCESS);

  struct Case {
    const char* name;
    std::size_t field;
    std::uint32_t value;
  };
  // The second member is the byte position of a 32-bit header field. Some values are meant to wrap
  // in 32-bit sums: a SID offset of 0xFFFFFFFC plus 12 bytes comes to 8, which would look in
  // range. At 24 the event type fills the low half and the string count the high half, so the last
  // case claims five strings where there are four.
  const Case cases[] = {
      {"LengthPastBuffer", 0, header.length + 4},
      {"LengthBelowFixedPart", 0, 40},
      {"StringOffsetZero", 36, 0},
      {"StringOffsetInsideNames", 36, kClassicFixedPartBytes + 2},
      {"StringOffsetPastData", 36, header.dataOffset + 1},
      {"DataOffsetPastEnd", 52, header.length},
      {"DataLengthPastEnd", 48, header.length},
      {"DataLengthWraps", 48, 0xFFFFFFFF},
      {"SidLengthHuge", 40, 0xFFFFFFF0},
      {"SidOffsetWraps", 44, 0xFFFFFFFC},
      {"SidOverlapsStrings", 40, header.userSidLength + 4},
      {"MoreStringsThanArea", 24,
       static_cast<std::uint32_t>(header.eventType) |
           (static_cast<std::uint32_t>(header.numStrings + 1) << 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = good;
    write32(bytes, c.field, c.value);
    ClassicRecordFields parsed;
    EXPECT_EQ(parseClassicRecord(bytes, parsed), ERROR_INVALID_DATA);
  }

  // The names must end inside the record.
  std::vector<std::uint8_t> unterminated = good;
  // Overwrites both names, their terminators and the padding up to the SID. The SID itself
  // contains zero bytes, so a search that ran on past the names would find an end there.
  for (std::size_t i = kClassicFixedPartBytes; i < header.userSidOffset; ++i) {
    unterminated[i] = 'x';
  }
  ClassicRecordFields parsed;
  EXPECT_EQ(parseClassicRecord(unterminated, parsed), ERROR_INVALID_DATA);
}

// Any cut of the buffer and any random damage gives a result, never a read outside the buffer
// (run under the sanitizers to see the difference).
TEST(ClassicRecord, ReaderSurvivesTruncationAndNoise) {
  std::vector<std::uint8_t> good;
  ASSERT_EQ(buildClassicRecord(logonRecord(), good), ERROR_SUCCESS);
  ClassicRecordFields parsed;
  for (std::size_t size = 0; size < good.size(); ++size) {
    const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<long>(size));
    EXPECT_NE(parseClassicRecord(cut, parsed), ERROR_SUCCESS) << size;
  }
  // The fixed seed repeats the same damage on each run. A changed byte can be harmless or get its
  // old value again, so a round may still parse and its status is not checked.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> bytes = good;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) {
      bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
    }
    (void)parseClassicRecord(bytes, parsed);
  }
}

}  // namespace
}  // namespace oslayer::eventlog
