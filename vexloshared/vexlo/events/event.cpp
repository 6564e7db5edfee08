// The event base: construction, the rendering dispatch, time texts and the shared text helpers.
// The layouts themselves are in line_layouts.cpp, cef_leef_layouts.cpp and json_layouts.cpp.
#include "vexlo/events/event.h"

#include <algorithm>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/json_parser/error.hpp>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <new>
#include <ostream>
#include <sstream>
#include <string_view>
#include <utility>

#include "vexlo/events/detail/tabs_as_bars.h"
#include "vexlo/events/layout_text.h"
#include "vexlo/foundation/adaptive_mutex.h"

namespace Vexlo {
namespace {

constexpr std::string_view kMonths[12] = {"Jan ", "Feb ", "Mar ", "Apr ", "May ", "Jun ",
                                          "Jul ", "Aug ", "Sep ", "Oct ", "Nov ", "Dec "};

struct SplitTime {
  std::time_t seconds;        // whole seconds since 1970, rounded down
  std::int64_t microseconds;  // 0-999999
};

SplitTime splitTime(const boost::posix_time::ptime& time) {
  if (time.is_special()) {
    throw EventFormatException("Event time is not a date and time");
  }
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  const std::int64_t total = (time - epoch).total_microseconds();
  std::int64_t seconds = total / 1000000;
  std::int64_t micros = total % 1000000;
  if (micros < 0) {  // times before 1970 round toward the earlier second
    micros += 1000000;
    --seconds;
  }
  return {static_cast<std::time_t>(seconds), micros};
}

std::tm breakDown(std::time_t seconds, bool utc) {
  std::tm parts{};
  if ((utc ? gmtime_r(&seconds, &parts) : localtime_r(&seconds, &parts)) == nullptr) {
    throw EventFormatException("Event time cannot be broken down");
  }
  return parts;
}

// Year-month-dayThh:mm:ss
std::string isoSecondText(const std::tm& parts) {
  char text[64];
  const int length =
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                    parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return std::string(text, static_cast<std::size_t>(length));
}

// Appends ".ffffff" for a time with microseconds (0-999999); nothing for a whole second.
void appendMicroseconds(std::string& text, std::int64_t micros) {
  if (micros == 0) {
    return;
  }
  char digits[7] = {'.'};
  for (int i = 6; i >= 1; --i) {
    digits[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  text.append(digits, sizeof digits);
}

// Year-month-day and hh:mm:ss of the time-string fields.
void dateAndTimeTexts(const std::tm& parts, std::string& date, std::string& time) {
  char text[32];
  int length = std::snprintf(text, sizeof text, "%d-%02d-%02d", parts.tm_year + 1900,
                             parts.tm_mon + 1, parts.tm_mday);
  date.assign(text, static_cast<std::size_t>(length));
  length =
      std::snprintf(text, sizeof text, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
  time.assign(text, static_cast<std::size_t>(length));
}

// The texts of one whole second in UTC, kept per thread: a busy source stamps many events with the
// same second, and breaking it down and printing it again for each cost as much as the rest of a
// line. Local times are always broken down afresh, since the zone may change under a running
// process.
struct UtcSecondTexts {
  bool set = false;
  std::time_t seconds = 0;
  std::tm parts{};
  std::string iso;   // year-month-dayThh:mm:ss
  std::string date;  // year-month-day
  std::string time;  // hh:mm:ss
};

const UtcSecondTexts& utcSecondTexts(std::time_t seconds) {
  thread_local UtcSecondTexts texts;
  if (!texts.set || texts.seconds != seconds) {
    texts.set = false;  // stays unset should the breakdown throw
    texts.parts = breakDown(seconds, true);
    texts.iso = isoSecondText(texts.parts);
    dateAndTimeTexts(texts.parts, texts.date, texts.time);
    texts.seconds = seconds;
    texts.set = true;
  }
  return texts;
}

}  // namespace

Event::Event(const std::string& sourceType, const std::string& host)
    : eventTime(boost::posix_time::microsec_clock::universal_time()),
      host(host),
      sourceType(sourceType) {}

Event::~Event() = default;

namespace {

// A lock per event would cost every event its size; shared ones cost nothing. A queue writing its
// cache file renders beside the delivery thread event after event, about the same events at the
// same time: with 64 stripes one rendering in a hundred met the other's lock and both paid the
// system calls of a sleep and a wake (tens of thousands a second). A thousand stripes make that
// rare, and a short spin ends the wait for a rendering of a microsecond or so.
constexpr std::size_t kRenderingStripes = 1024;  // the top ten bits of a mixed address
struct alignas(64) RenderingLock {  // one per cache line: the delivery threads take them often
  AdaptiveMutex mutex;
};
RenderingLock rendering_locks[kRenderingStripes];

}  // namespace

// Events made one after another lie at a fixed stride, which a plain remainder would map onto a
// few locks: the address is mixed first (Fibonacci hashing), and its top bits pick the lock.
std::size_t renderingStripe(const Event& event) {
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&event));
  return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ull) >> 54);
}

Event::Rendering::Rendering(const Event& event) : stripe_(renderingStripe(event)) {
  rendering_locks[stripe_].mutex.lock();
}

Event::Rendering::~Rendering() { rendering_locks[stripe_].mutex.unlock(); }

std::string Event::format(const OutputFormat& outputFormat) {
  const Rendering rendering(*this);
  try {
    switch (outputFormat.code) {
      case VEXLO:
        return formatVexlo(outputFormat);
      case SYSLOG:
        return formatSyslog(outputFormat);
      case SYSLOG_ALT:
        return formatSyslogAlt(outputFormat);
      case CEF:
        return formatCef(outputFormat);
      case LEEF:
        return formatLeef(outputFormat);
      case SYSLOG_5424:
        return formatSyslog5424(outputFormat);
      case VEXLO_V2:
        return formatVexloV2(outputFormat);
      case JSON:
        return formatJson(outputFormat);
    }
    return serialize();
  } catch (const std::exception&) {
    rethrowAsFormatException();
  }
}

void Event::rethrowAsFormatException() {
  try {
    throw;
  } catch (const EventFormatException&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const boost::property_tree::json_parser::json_parser_error& error) {
    throw EventFormatException(error.message());
  } catch (const std::exception& error) {
    throw EventFormatException(error.what());
  }
}

std::string Event::fieldList(const std::string& delimiter) {
  thread_local std::ostringstream kept;
  thread_local bool in_use = false;
  if (in_use) {  // a kind's writer rendering a field list of its own
    std::ostringstream out;
    writeFields(out, delimiter);
    return std::move(out).str();
  }
  in_use = true;
  kept.str(std::string());
  kept.clear();
  try {
    writeFields(kept, delimiter);
  } catch (...) {
    in_use = false;
    throw;
  }
  in_use = false;
  return kept.str();
}

namespace {

// The event whose cache record asks its serialize for the field list it joins, and that list.
struct KeptFieldList {
  const Event* of = nullptr;
  bool kept = false;
  std::string fields;
};
thread_local KeptFieldList kept_field_list;

}  // namespace

std::string Event::serialize() {
  // Written with TAB, which no field holds, and then joined by "|": a "|" inside a value is kept
  // in this text, as it always was, rather than replaced as the "|" delimiter would have it.
  std::string text = fieldList("\t");
  if (kept_field_list.of == this) {
    kept_field_list.fields = text;
    kept_field_list.kept = true;
  }
  detail::replaceTabsWithBars(text);
  return text;
}

std::string Event::serializeKeepingFieldList(std::string& fields) {
  KeptFieldList& keep = kept_field_list;
  KeptFieldList mine;
  mine.of = this;
  const KeptFieldList outer = std::exchange(keep, std::move(mine));
  std::string own;
  try {
    own = serialize();
  } catch (...) {
    keep = outer;
    throw;
  }
  if (keep.kept) {
    fields = std::move(keep.fields);
  }
  keep = outer;
  return own;
}

bool Event::isDataEvent() const { return true; }

void Event::noteQueued() {
  queued.store(true, std::memory_order_relaxed);
  holders.fetch_add(1, std::memory_order_relaxed);
}

void Event::noteLetGo() { release(); }

void Event::release() {
  const std::uint32_t before = holders.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 0) {
    // More let-gos than holders would be a fault of ours; never wrap round to "held".
    holders.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (before == 1 && queued.load(std::memory_order_relaxed)) {
    sent.store(true, std::memory_order_release);
  }
}

std::size_t Event::memoryBytes() const {
  return sizeof(Event) + textBytes(host) + textBytes(sourceType) + textBytes(eventSourceId) +
         textBytes(jsonV2Text) + textBytes(jsonText);
}

void Event::setTimeNow() { eventTime = boost::posix_time::microsec_clock::universal_time(); }

void Event::setEventSourceId(bool present, const std::string& eventSourceId) {
  hasEventSourceId = present;
  this->eventSourceId = eventSourceId;
}

std::tm Event::brokenDownTime() const {
  const std::time_t seconds = splitTime(eventTime).seconds;
  return useUtc ? utcSecondTexts(seconds).parts : breakDown(seconds, false);
}

std::string Event::getTimeString(const std::string& separator) const {
  std::string date;
  std::string time;
  const std::time_t seconds = splitTime(eventTime).seconds;
  if (useUtc) {
    const UtcSecondTexts& texts = utcSecondTexts(seconds);
    date.reserve(texts.date.size() + separator.size() + texts.time.size());
    return date.append(texts.date).append(separator).append(texts.time);
  }
  dateAndTimeTexts(breakDown(seconds, false), date, time);
  return date.append(separator).append(time);
}

std::string Event::getSyslogTime() const {
  const std::tm parts = brokenDownTime();
  char text[32];
  std::snprintf(text, sizeof text, "%02d %02d:%02d:%02d", parts.tm_mday, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return std::string(kMonths[parts.tm_mon]) + text;
}

std::string Event::get5424Time() const { return useUtc ? getUtcIsoTime() : getLocalIsoTime(); }

std::string Event::getUtcIsoTime() const {
  const SplitTime split = splitTime(eventTime);
  std::string text;
  text.reserve(28);
  text = utcSecondTexts(split.seconds).iso;
  appendMicroseconds(text, split.microseconds);
  text += 'Z';
  return text;
}

std::string Event::getLocalIsoTime() const {
  const SplitTime split = splitTime(eventTime);
  const std::tm parts = breakDown(split.seconds, false);
  const long offset = parts.tm_gmtoff;  // seconds east of UTC, at most a day
  const long magnitude = offset < 0 ? -offset : offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+',
                static_cast<int>(magnitude / 3600), static_cast<int>((magnitude % 3600) / 60));
  std::string text = isoSecondText(parts);
  appendMicroseconds(text, split.microseconds);
  return text + zone;
}

std::string Event::escapeValue(const std::string& text, bool headerMode) {
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '|':
        if (headerMode) {
          escaped += '\\';
        }
        escaped += c;
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '=':
        if (!headerMode) {
          escaped += '\\';
        }
        escaped += c;
        break;
      case '\r':
        if (!headerMode && i + 1 < text.size() && text[i + 1] == '\n') {
          break;  // CR LF is one line break, written once below
        }
        [[fallthrough]];
      case '\n':
        escaped += headerMode ? " " : "\\n";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string Event::leefValue(const std::string& text) {
  std::string value = text;
  for (char& c : value) {
    if (c == '\t' || c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  return value;
}

std::string Event::keyValue(const std::string& key, const std::string& value) {
  std::string pair;
  pair.reserve(key.size() + value.size() + 2);
  pair.append(key).append(1, '=').append(leefValue(value)).append(1, '\t');
  return pair;
}

void Event::writeSingleLine(std::ostream& out, const std::string& text) {
  // One plain pass: a search for either of two characters costs a call per byte.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      out.write(text.data() + start, static_cast<std::streamsize>(i - start));
      out.put(' ');
      start = i + 1;
    }
  }
  out.write(text.data() + start, static_cast<std::streamsize>(text.size() - start));
}

void Event::writeField(std::ostream& out, std::string_view text, std::string_view delimiter) {
  // One stream write per field: a message laid out in lines and TAB-aligned columns holds dozens
  // of breaks, and a stream call for each piece between them cost more than copying the field.
  const bool plain = !replacesDelimiter(delimiter) &&
                     std::none_of(text.begin(), text.end(), [](char c) {
                       return c == '\t' || c == '\r' || c == '\n';
                     });
  if (plain) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return;
  }
  std::string field;
  appendFieldText(field, text, delimiter);
  out.write(field.data(), static_cast<std::streamsize>(field.size()));
}

void Event::flattenLineBreaks(std::string& line) {
  // Most lines hold no line break at all: memchr rules that out many bytes at a time.
  char* const end = line.data() + line.size();
  for (const char lineBreak : {'\n', '\r'}) {
    char* at = line.data();
    while ((at = static_cast<char*>(
                std::memchr(at, lineBreak, static_cast<std::size_t>(end - at)))) != nullptr) {
      *at++ = ' ';
    }
  }
}

int Event::syslogPri(const OutputFormat& outputFormat, std::int32_t criticality) {
  return (static_cast<int>(outputFormat.facility & 0xFF) * 8) | (criticality & 7);
}

}  // namespace Vexlo
