#include "vexlo/events/cached_event.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vexlo/events/detail/tabs_as_bars.h"
#include "vexlo/events/heartbeat_event.h"
#include "vexlo/events/layout_text.h"

namespace Vexlo {
namespace {

// Record kinds: an event of any kind kept with its text for one layout and its own text, an event
// whose own text is its field list joined by "|" kept with the field list alone (most events: the
// record of a line then holds it once, not twice, which halves what an outage writes to disk), or
// a heartbeat kept with its members.
constexpr char kEventRecord = 'E';
constexpr char kFieldListRecord = 'F';
constexpr char kHeartbeatRecord = 'H';
// The mark and kind, then the seven members of appendCacheRecordHead.
constexpr std::size_t kHeadFields = 8;

const boost::posix_time::ptime& epoch() {
  static const boost::posix_time::ptime value(boost::gregorian::date(1970, 1, 1));
  return value;
}

// The layout whose kind text `code` renders: the four field-list layouts share one.
OutputFormatType layoutFamily(std::int32_t code) {
  switch (code) {
    case CEF:
    case LEEF:
    case VEXLO_V2:
    case JSON:
      return static_cast<OutputFormatType>(code);
    default:
      return VEXLO;
  }
}

// `fields` with every `delimiter` (not empty) as TAB, from the left as a reader splits them.
std::string replacedDelimiters(std::string fields, std::string_view delimiter) {
  for (std::size_t at = fields.find(delimiter); at != std::string::npos;
       at = fields.find(delimiter, at + 1)) {
    fields.replace(at, delimiter.size(), 1, '\t');
  }
  return fields;
}

template <typename Number>
bool readNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The record's fields, unescaped; false for a stray or unknown escape.
bool splitRecord(std::string_view text, std::vector<std::string>& fields) {
  fields.assign(1, std::string());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The run up to the next separator or escape is copied whole: a record is mostly such runs,
    // and a file of millions of them is read back at the pace this sets.
    std::size_t end = i;
    while (end < text.size() && text[end] != '|' && text[end] != '\\') {
      ++end;
    }
    fields.back().append(text.data() + i, end - i);
    i = end;
    if (i == text.size()) {
      break;
    }
    if (text[i] == '|') {
      fields.emplace_back();
      continue;
    }
    if (++i == text.size()) {
      return false;
    }
    switch (text[i]) {
      case '\\':
        fields.back() += '\\';
        break;
      case 'p':
        fields.back() += '|';
        break;
      case 'r':
        fields.back() += '\r';
        break;
      case 'n':
        fields.back() += '\n';
        break;
      default:
        return false;
    }
  }
  return true;
}

// Sets the members of the record's head on `event`; false when one cannot be read.
bool restoreHead(const std::vector<std::string>& fields, Event& event) {
  event.setSourceType(fields[1]);
  event.setHost(fields[2]);
  if (fields[3].empty()) {
    event.setEventTime(boost::posix_time::ptime());
  } else {
    std::int64_t micros = 0;
    if (!readNumber(fields[3], micros)) {
      return false;
    }
    event.setEventTime(epoch() + boost::posix_time::microseconds(micros));
  }
  if (fields[4] != "0" && fields[4] != "1") {
    return false;
  }
  event.setUseUtc(fields[4] == "1");
  Event::Criticalities criticalities{};
  std::string_view list = fields[5];
  for (std::size_t i = 0; i < criticalities.size(); ++i) {
    const std::size_t comma = list.find(',');
    if ((comma == std::string_view::npos) != (i + 1 == criticalities.size()) ||
        !readNumber(list.substr(0, comma), criticalities[i])) {
      return false;
    }
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  event.setCriticalities(criticalities);
  if (fields[6] != "0" && fields[6] != "1") {
    return false;
  }
  event.setEventSourceId(fields[6] == "1", fields[7]);
  return true;
}

// ---- Event: the writing side

// Whether one of the eight bytes of `word` is one a cache field escapes: each test is the
// classic "has a zero byte" of the word with that character's bytes taken away.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;

constexpr std::uint64_t zeroBytes(std::uint64_t word) {
  return (word - kOnes) & ~word & 0x8080808080808080ull;
}

bool holdsEscaped(std::uint64_t word) {
  return (zeroBytes(word ^ (kOnes * '\\')) | zeroBytes(word ^ (kOnes * '|')) |
          zeroBytes(word ^ (kOnes * '\r')) | zeroBytes(word ^ (kOnes * '\n'))) != 0;
}

// The escape of a byte a cache field escapes, 0 for every other byte.
char escapeOf(char c) {
  switch (c) {
    case '\\':
      return '\\';
    case '|':
      return 'p';
    case '\r':
      return 'r';
    case '\n':
      return 'n';
    default:
      return 0;
  }
}

// Where the first byte at or after `from` that a cache field escapes lies, or the text's size.
// Most fields hold none, which sixteen (or eight) bytes at a time tell quickly.
std::size_t nextEscaped(std::string_view text, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i bar = _mm_set1_epi8('|');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  const __m128i line_feed = _mm_set1_epi8('\n');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const int found = _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, backslash), _mm_cmpeq_epi8(block, bar)),
                     _mm_or_si128(_mm_cmpeq_epi8(block, carriage_return),
                                  _mm_cmpeq_epi8(block, line_feed))));
    if (found != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
    }
  }
#endif
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (holdsEscaped(word)) {
      break;
    }
  }
  for (; i < text.size(); ++i) {
    if (escapeOf(text[i]) != 0) {
      return i;
    }
  }
  return text.size();
}

}  // namespace

void Event::appendCacheField(std::string& record, std::string_view text) {
  record += '|';
  // The runs between characters to escape are copied whole.
  std::size_t start = 0;
  for (std::size_t at = nextEscaped(text, 0); at < text.size(); at = nextEscaped(text, start)) {
    record.append(text.data() + start, at - start);
    record += '\\';
    record += escapeOf(text[at]);
    start = at + 1;
  }
  record.append(text.data() + start, text.size() - start);
}

void Event::appendCacheRecordHead(std::string& record, char kind) const {
  record += kCacheRecordMark;
  record += kind;
  appendCacheField(record, sourceType);
  appendCacheField(record, host);
  // Numbers and flags hold nothing to escape: they are written straight in.
  char number[24];
  const auto append_number = [&](auto value) {
    record.append(number, std::to_chars(number, number + sizeof number, value).ptr);
  };
  record += '|';
  if (!eventTime.is_special()) {
    append_number((eventTime - epoch()).total_microseconds());
  }
  record += useUtc ? "|1|" : "|0|";
  for (std::size_t i = 0; i < criticalities.size(); ++i) {
    if (i > 0) {
      record += ',';
    }
    append_number(criticalities[i]);
  }
  record += hasEventSourceId ? "|1" : "|0";
  appendCacheField(record, eventSourceId);
}

void Event::appendCacheText(std::string& out, const OutputFormat& outputFormat) {
  try {
    const OutputFormatType family = layoutFamily(outputFormat.code);
    std::string text;
    std::string serialized;
    if (family == VEXLO) {
      // TAB stands for the delimiter: no field holds one. The values are written as they go out
      // to this destination, its delimiter inside them replaced, and every delimiter the fields
      // then hold is turned into TAB, so the line comes back byte for byte.
      if (const std::string delimiter = outputFormat.getDelimiter();
          replacesDelimiter(delimiter)) {
        text = replacedDelimiters(fieldList(delimiter), delimiter);
        serialized = serialize();
      } else {
        // The kinds that keep this class's own text make it of this very list.
        serialized = serializeKeepingFieldList(text);
        if (text.empty()) {
          text = fieldList("\t");
        }
      }
    } else {
      std::ostringstream out;
      switch (family) {
        case CEF:
          writeCefExtension(out);
          break;
        case LEEF:
          writeLeefAttributes(out);
          break;
        case VEXLO_V2:
          writeJsonV2Body(out);
          break;
        default:
          writeJsonBody(out);
          break;
      }
      text = std::move(out).str();
      serialized = serialize();
    }
    const bool joined = family == VEXLO && detail::isJoinedByBars(serialized, text);
    appendCacheRecordHead(out, joined ? kFieldListRecord : kEventRecord);
    out += '|';
    char number[8];
    out.append(number, std::to_chars(number, number + sizeof number,
                                     static_cast<std::int32_t>(family)).ptr);
    appendCacheField(out, text);
    if (!joined) {
      appendCacheField(out, serialized);
    }
  } catch (const std::exception&) {
    rethrowAsFormatException();
  }
}

std::string Event::cacheText(const OutputFormat& outputFormat) {
  std::string record;
  appendCacheText(record, outputFormat);
  return record;
}

void HeartBeatEvent::appendCacheText(std::string& out, const OutputFormat&) {
  appendCacheRecordHead(out, kHeartbeatRecord);
  for (const std::string* text : {&kind, &agentName, &agentVersion, &message}) {
    appendCacheField(out, *text);
  }
}

// ---- CachedEvent

CachedEvent::CachedEvent(OutputFormatType layout, std::string text, std::string serialized)
    : Event(std::string(), std::string()),
      family_(layoutFamily(layout)),
      text_(std::move(text)),
      serialized_(std::move(serialized)) {}

CachedEvent::~CachedEvent() = default;

std::size_t CachedEvent::memoryBytes() const {
  return Event::memoryBytes() + sizeof(CachedEvent) - sizeof(Event) + textBytes(text_) +
         textBytes(serialized_);
}

std::string CachedEvent::serialize() { return serialized_; }

boost::property_tree::ptree CachedEvent::toPropertyTree() {
  // The JSON layouts write the kept body; nothing else asks for a tree.
  throw EventFormatException("A cached event keeps no property tree");
}

const std::string& CachedEvent::keptText(OutputFormatType family) const {
  if (family != family_) {
    throw EventFormatException("A cached event keeps only the text of the layout it was saved for");
  }
  return text_;
}

void CachedEvent::writeFields(std::ostream& out, const std::string& delimiter) {
  // Each field goes through writeField again: the destination's delimiter may have changed since
  // the record was written, and a value holding the new one must not split. With the delimiter
  // it was written for, this changes nothing.
  const std::string_view fields = keptText(VEXLO);
  std::size_t start = 0;
  for (std::size_t tab = fields.find('\t'); tab != std::string_view::npos;
       tab = fields.find('\t', start)) {
    writeField(out, fields.substr(start, tab - start), delimiter);
    out << delimiter;
    start = tab + 1;
  }
  writeField(out, fields.substr(start), delimiter);
}

void CachedEvent::writeCefExtension(std::ostream& out) { out << keptText(CEF); }

void CachedEvent::writeLeefAttributes(std::ostream& out) { out << keptText(LEEF); }

void CachedEvent::writeJsonV2Body(std::ostream& out) { writeSingleLine(out, keptText(VEXLO_V2)); }

void CachedEvent::writeJsonBody(std::ostream& out) { writeSingleLine(out, keptText(JSON)); }

// ---- Reading

std::shared_ptr<Event> readCacheRecord(std::string_view text, std::string& error) {
  std::vector<std::string> fields;
  if (!splitRecord(text, fields) || fields.size() < kHeadFields || fields[0].size() != 2 ||
      fields[0][0] != kCacheRecordMark) {
    error = "not a cache record";
    return nullptr;
  }
  std::shared_ptr<Event> event;
  const char kind = fields[0][1];
  if (kind == kEventRecord && fields.size() == kHeadFields + 3) {
    std::int32_t layout = 0;
    if (!readNumber(fields[kHeadFields], layout) || layout < VEXLO || layout > JSON) {
      error = "unknown layout " + fields[kHeadFields];
      return nullptr;
    }
    event = std::make_shared<CachedEvent>(static_cast<OutputFormatType>(layout),
                                          std::move(fields[kHeadFields + 1]),
                                          std::move(fields[kHeadFields + 2]));
  } else if (kind == kFieldListRecord && fields.size() == kHeadFields + 2) {
    std::int32_t layout = 0;
    if (!readNumber(fields[kHeadFields], layout) || layoutFamily(layout) != VEXLO ||
        layout < VEXLO || layout > JSON) {
      error = "unknown layout " + fields[kHeadFields];
      return nullptr;
    }
    std::string own = fields[kHeadFields + 1];
    std::replace(own.begin(), own.end(), '\t', '|');
    event = std::make_shared<CachedEvent>(static_cast<OutputFormatType>(layout),
                                          std::move(fields[kHeadFields + 1]), std::move(own));
  } else if (kind == kHeartbeatRecord && fields.size() == kHeadFields + 4) {
    const std::string* members = &fields[kHeadFields];
    event = std::make_shared<HeartBeatEvent>(fields[2], members[0], members[1], members[2],
                                             members[3]);
  } else {
    error = "unknown record kind or field count";
    return nullptr;
  }
  if (!restoreHead(fields, *event)) {
    error = "a damaged head";
    return nullptr;
  }
  return event;
}

}  // namespace Vexlo
