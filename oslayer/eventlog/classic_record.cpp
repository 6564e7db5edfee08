/*
 * Converts event records between a set of fields and the classic byte layout. Building works out
 * the offsets in 64 bits, checks the total, then writes into a zero-filled buffer. Parsing relies
 * on a stored offset or length once it has been checked against the parts around it. The byte
 * helpers check no bounds, so both directions must settle sizes before calling them. No state is
 * kept between calls.
 */
#include "oslayer/eventlog/classic_record.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace oslayer::eventlog {
namespace {

// The largest multiple of 4 that a 32-bit length can hold, 0xFFFFFFFC; built records have lengths
// that are multiples of 4.
constexpr std::uint64_t kMaxRecordBytes = std::numeric_limits<std::uint32_t>::max() & ~3ull;

// Adding 3 before clearing the low two bits rounds up: 63 becomes 64, and 64 stays 64.
std::uint64_t alignUp4(std::uint64_t value) { return (value + 3) & ~std::uint64_t{3}; }

void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Writes the lowest byte first by shifting, so the result depends neither on the host's byte order
// nor on `at` being aligned.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Starts from the highest byte: stored bytes 78 56 34 12 give 0x12345678.
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  }
  return value;
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void putText(std::vector<std::uint8_t>& bytes, std::size_t at, std::string_view text) {
  std::memcpy(bytes.data() + at, text.data(), text.size());
  bytes[at + text.size()] = 0;
}

// The NUL-terminated text starting at `at`, which must end before `end`; false when it does not.
bool takeText(std::span<const std::uint8_t> bytes, std::uint64_t& at, std::uint64_t end,
              std::string& text) {
  // Tested before the iterators are formed, since a start past `end` would make an invalid search
  // range.
  if (at >= end) {
    return false;
  }
  const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(at);
  const auto last = bytes.begin() + static_cast<std::ptrdiff_t>(end);
  const auto nul = std::find(first, last, std::uint8_t{0});
  if (nul == last) {
    return false;
  }
  text.assign(first, nul);
  at = static_cast<std::uint64_t>(nul - bytes.begin()) + 1;
  return true;
}

}  // namespace

// Each check comes before `bytes` is assigned, so a refused record leaves the caller's buffer as
// it was.
Status buildClassicRecord(const ClassicRecordFields& fields, std::vector<std::uint8_t>& bytes) {
  // A NUL inside a text would end it early for a reader and shift the texts after it. The string
  // count must fit its 16-bit field.
  if (holdsNul(fields.sourceName) || holdsNul(fields.computerName) ||
      fields.strings.size() > std::numeric_limits<std::uint16_t>::max() ||
      fields.userSid.size() > kMaxClassicSidBytes) {
    return ERROR_INVALID_PARAMETER;
  }
  std::uint64_t strings_bytes = 0;
  for (const std::string& text : fields.strings) {
    if (holdsNul(text)) {
      return ERROR_INVALID_PARAMETER;
    }
    strings_bytes += text.size() + 1;
  }
  // For names "App" and "PC", no SID, strings "a" and "bc" and no data, the names start at 56 and
  // 60, the SID and string offsets are both 64, the data offset is 69 and the length is 72 + 4 =
  // 76.
  const std::uint64_t source_at = kClassicFixedPartBytes;
  const std::uint64_t computer_at = source_at + fields.sourceName.size() + 1;
  const std::uint64_t sid_at = alignUp4(computer_at + fields.computerName.size() + 1);
  const std::uint64_t strings_at = sid_at + fields.userSid.size();
  const std::uint64_t data_at = strings_at + strings_bytes;
  const std::uint64_t length = alignUp4(data_at + fields.data.size()) + 4;
  // The offsets and sizes written below are all smaller than the length, so this one check keeps
  // their casts to 32 bits lossless.
  if (length > kMaxRecordBytes) {
    return ERROR_INVALID_PARAMETER;
  }

  bytes.assign(static_cast<std::size_t>(length), 0);
  put32(bytes, 0, static_cast<std::uint32_t>(length));
  put32(bytes, 4, kClassicRecordSignature);
  put32(bytes, 8, fields.recordNumber);
  put32(bytes, 12, fields.timeGenerated);
  put32(bytes, 16, fields.timeWritten);
  put32(bytes, 20, fields.eventId);
  put16(bytes, 24, fields.eventType);
  put16(bytes, 26, static_cast<std::uint16_t>(fields.strings.size()));
  put16(bytes, 28, fields.eventCategory);
  put16(bytes, 30, 0);  // ReservedFlags
  put32(bytes, 32, 0);  // ClosingRecordNumber
  put32(bytes, 36, static_cast<std::uint32_t>(strings_at));
  put32(bytes, 40, static_cast<std::uint32_t>(fields.userSid.size()));
  put32(bytes, 44, static_cast<std::uint32_t>(sid_at));
  put32(bytes, 48, static_cast<std::uint32_t>(fields.data.size()));
  put32(bytes, 52, static_cast<std::uint32_t>(data_at));

  putText(bytes, source_at, fields.sourceName);
  putText(bytes, computer_at, fields.computerName);
  std::copy(fields.userSid.begin(), fields.userSid.end(), bytes.begin() + sid_at);
  std::size_t at = strings_at;
  for (const std::string& text : fields.strings) {
    putText(bytes, at, text);
    at += text.size() + 1;
  }
  std::copy(fields.data.begin(), fields.data.end(), bytes.begin() + data_at);
  put32(bytes, length - 4, static_cast<std::uint32_t>(length));
  return ERROR_SUCCESS;
}

// Copies the fixed fields without judging them: offsets and lengths still need the checks
// parseClassicRecord makes.
Status readClassicHeader(std::span<const std::uint8_t> bytes, ClassicRecordHeader& header) {
  if (bytes.size() < kClassicFixedPartBytes) {
    return ERROR_INVALID_DATA;
  }
  header.length = get32(bytes, 0);
  header.reserved = get32(bytes, 4);
  header.recordNumber = get32(bytes, 8);
  header.timeGenerated = get32(bytes, 12);
  header.timeWritten = get32(bytes, 16);
  header.eventId = get32(bytes, 20);
  header.eventType = get16(bytes, 24);
  header.numStrings = get16(bytes, 26);
  header.eventCategory = get16(bytes, 28);
  header.reservedFlags = get16(bytes, 30);
  header.closingRecordNumber = get32(bytes, 32);
  header.stringOffset = get32(bytes, 36);
  header.userSidLength = get32(bytes, 40);
  header.userSidOffset = get32(bytes, 44);
  header.dataLength = get32(bytes, 48);
  header.dataOffset = get32(bytes, 52);
  return ERROR_SUCCESS;
}

// On failure `fields` may already hold new names or some of the strings; `header_out` is written
// on success alone.
Status parseClassicRecord(std::span<const std::uint8_t> bytes, ClassicRecordFields& fields,
                          ClassicRecordHeader* header_out) {
  ClassicRecordHeader header;
  if (readClassicHeader(bytes, header) != ERROR_SUCCESS) {
    return ERROR_INVALID_DATA;
  }
  // All arithmetic in 64 bits: no sum of 32-bit fields can wrap.
  const std::uint64_t length = header.length;
  // The smallest record has two empty names, a NUL each, and the closing length. The size tests
  // must come first, as they keep the read at length - 4 inside `bytes`. Bytes beyond the length
  // are ignored.
  if (length < kClassicFixedPartBytes + 2 + 4 || length > bytes.size() ||
      get32(bytes, static_cast<std::size_t>(length - 4)) != header.length) {
    return ERROR_INVALID_DATA;
  }
  const std::uint64_t body_end = length - 4;  // the trailing copy of Length is not content

  std::uint64_t at = kClassicFixedPartBytes;
  if (!takeText(bytes, at, body_end, fields.sourceName) ||
      !takeText(bytes, at, body_end, fields.computerName)) {
    return ERROR_INVALID_DATA;
  }
  const std::uint64_t names_end = at;

  const std::uint64_t strings_at = header.stringOffset;
  const std::uint64_t data_at = header.dataOffset;
  const std::uint64_t data_length = header.dataLength;
  // Names, strings and data must follow in this order. Gaps are accepted because padding may lie
  // between parts, and equal offsets mean an empty part.
  if (strings_at < names_end || data_at < strings_at || data_at + data_length > body_end) {
    return ERROR_INVALID_DATA;
  }
  // The SID lies between the names and the strings.
  const std::uint64_t sid_at = header.userSidOffset;
  const std::uint64_t sid_length = header.userSidLength;
  // The offset is not examined when the length is 0, as it is then never used.
  if (sid_length > kMaxClassicSidBytes ||
      (sid_length > 0 && (sid_at < names_end || sid_at + sid_length > strings_at))) {
    return ERROR_INVALID_DATA;
  }

  fields.strings.clear();
  std::uint64_t string_at = strings_at;
  for (std::uint16_t i = 0; i < header.numStrings; ++i) {
    std::string text;
    // Bounded by the data offset, not the record's end, so a string without its NUL fails instead
    // of running into the binary data.
    if (!takeText(bytes, string_at, data_at, text)) {
      return ERROR_INVALID_DATA;
    }
    fields.strings.push_back(std::move(text));
  }

  fields.recordNumber = header.recordNumber;
  fields.timeGenerated = header.timeGenerated;
  fields.timeWritten = header.timeWritten;
  fields.eventId = header.eventId;
  fields.eventType = header.eventType;
  fields.eventCategory = header.eventCategory;
  fields.userSid.clear();
  if (sid_length > 0) {
    fields.userSid.assign(bytes.begin() + static_cast<std::ptrdiff_t>(sid_at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(sid_at + sid_length));
  }
  fields.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(data_at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(data_at + data_length));
  if (header_out != nullptr) {
    *header_out = header;
  }
  return ERROR_SUCCESS;
}

}  // namespace oslayer::eventlog
