// oslayer/eventlog/classic_record.h
//
// The record layout of the classic event-log interface: a fixed part of 56 bytes, the source and
// computer names, the user SID, the insertion strings and the data bytes, each found through the
// offsets and lengths of the fixed part, and the record's length again in its last four bytes
// (so a buffer of records can be walked either way). Text is narrow (UTF-8, NUL-terminated).
//
// Layout, every offset from the start of the record:
//   0   fixed part (ClassicRecordHeader, little-endian)
//   56  source name, NUL        then computer name, NUL
//   ..  zero bytes up to a multiple of 4: the SID starts aligned (UserSidOffset)
//   ..  user SID (UserSidLength bytes; none when 0)
//   ..  insertion strings (StringOffset), each NUL-terminated, the last ending at DataOffset
//   ..  data (DataOffset, DataLength bytes)
//   ..  zero bytes up to a multiple of 4, then Length again
// StringOffset, UserSidOffset and DataOffset always point into the record, also when their area
// is empty, as readers take an offset of 0 for a damaged record.
//
// Pure functions: no state, no I/O; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "oslayer/common/status.h"

namespace oslayer::eventlog {

// EventType values of a classic record.
inline constexpr std::uint16_t EVENTLOG_SUCCESS = 0x0000;
inline constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr std::uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr std::uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

inline constexpr std::size_t kClassicFixedPartBytes = 56;
// The value of the Reserved field of every record: the bytes "LfLe".
inline constexpr std::uint32_t kClassicRecordSignature = 0x654C664C;
// Readers give up on a SID this long; the builder refuses one.
inline constexpr std::size_t kMaxClassicSidBytes = 8192;

// The fixed part, field by field.
struct ClassicRecordHeader {
  std::uint32_t length = 0;
  std::uint32_t reserved = 0;
  std::uint32_t recordNumber = 0;
  std::uint32_t timeGenerated = 0;  // seconds since 1970-01-01 UTC
  std::uint32_t timeWritten = 0;
  std::uint32_t eventId = 0;  // all 32 bits: qualifiers in the high word
  std::uint16_t eventType = 0;
  std::uint16_t numStrings = 0;
  std::uint16_t eventCategory = 0;
  std::uint16_t reservedFlags = 0;
  std::uint32_t closingRecordNumber = 0;
  std::uint32_t stringOffset = 0;
  std::uint32_t userSidLength = 0;
  std::uint32_t userSidOffset = 0;
  std::uint32_t dataLength = 0;
  std::uint32_t dataOffset = 0;
};

// What a record holds, apart from its offsets.
struct ClassicRecordFields {
  std::uint32_t recordNumber = 0;
  std::uint32_t timeGenerated = 0;
  std::uint32_t timeWritten = 0;
  std::uint32_t eventId = 0;
  std::uint16_t eventType = EVENTLOG_INFORMATION_TYPE;
  std::uint16_t eventCategory = 0;
  std::string sourceName;
  std::string computerName;
  std::vector<std::uint8_t> userSid;  // binary SID; empty for none
  std::vector<std::string> strings;   // insertion strings
  std::vector<std::uint8_t> data;

  friend bool operator==(const ClassicRecordFields&, const ClassicRecordFields&) = default;
};

// Lays `fields` out as one record (replacing `bytes`). ERROR_INVALID_PARAMETER when a name or an
// insertion string holds a NUL, there are more than 65535 strings, the SID is longer than
// kMaxClassicSidBytes, or the record would not fit the 32-bit length.
[[nodiscard]] Status buildClassicRecord(const ClassicRecordFields& fields,
                                        std::vector<std::uint8_t>& bytes);

// Reads the fixed part of the record at the start of `bytes`. ERROR_INVALID_DATA when fewer than
// kClassicFixedPartBytes bytes are there.
[[nodiscard]] Status readClassicHeader(std::span<const std::uint8_t> bytes,
                                       ClassicRecordHeader& header);

// Reads and checks the whole record at the start of `bytes` (which may hold more records after
// it): Length within `bytes` and repeated at its end, the names NUL-terminated after the fixed
// part, the SID, the string area and the data inside the record and after the names, exactly
// NumStrings strings in the string area. ERROR_INVALID_DATA, leaving `fields` unspecified, when
// any check fails. `header` receives the fixed part when given.
[[nodiscard]] Status parseClassicRecord(std::span<const std::uint8_t> bytes,
                                        ClassicRecordFields& fields,
                                        ClassicRecordHeader* header = nullptr);

}  // namespace oslayer::eventlog
