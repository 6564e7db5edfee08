// The event base: construction, the rendering dispatch, time texts and the shared text helpers.
// The layouts themselves are in line_layouts.cpp, cef_leef_layouts.cpp and json_layouts.cpp.
#include "vexlo/events/event.h"

#include <algorithm>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/json_parser/error.hpp>
#include <cstdio>
#include <new>
#include <ostream>
#include <sstream>
#include <string_view>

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

// Year-month-dayThh:mm:ss[.ffffff]
std::string isoText(const std::tm& parts, std::int64_t micros) {
  char text[64];
  int length =
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                    parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  if (micros != 0) {
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                            ".%06lld", static_cast<long long>(micros));
  }
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace

Event::Event(const std::string& sourceType, const std::string& host)
    : eventTime(boost::posix_time::microsec_clock::universal_time()),
      host(host),
      sourceType(sourceType) {}

Event::~Event() = default;

std::string Event::format(const OutputFormat& outputFormat) {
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

std::string Event::serialize() {
  std::ostringstream out;
  writeFields(out, "|");
  return std::move(out).str();
}

bool Event::isDataEvent() const { return true; }

void Event::setTimeNow() { eventTime = boost::posix_time::microsec_clock::universal_time(); }

void Event::setEventSourceId(bool present, const std::string& eventSourceId) {
  hasEventSourceId = present;
  this->eventSourceId = eventSourceId;
}

std::tm Event::brokenDownTime() const { return breakDown(splitTime(eventTime).seconds, useUtc); }

std::string Event::getTimeString(const std::string& separator) const {
  const std::tm parts = brokenDownTime();
  char date[32];
  char time[16];
  std::snprintf(date, sizeof date, "%d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
  return std::string(date) + separator + time;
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
  return isoText(breakDown(split.seconds, true), split.microseconds) + "Z";
}

std::string Event::getLocalIsoTime() const {
  const SplitTime split = splitTime(eventTime);
  const std::tm parts = breakDown(split.seconds, false);
  const long offset = parts.tm_gmtoff;  // seconds east of UTC, at most a day
  const long magnitude = offset < 0 ? -offset : offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+',
                static_cast<int>(magnitude / 3600), static_cast<int>((magnitude % 3600) / 60));
  return isoText(parts, split.microseconds) + zone;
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
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lineBreak = text.find_first_of("\r\n", start);
    if (lineBreak == std::string::npos) {
      out.write(text.data() + start, static_cast<std::streamsize>(text.size() - start));
      return;
    }
    out.write(text.data() + start, static_cast<std::streamsize>(lineBreak - start));
    out.put(' ');
    start = lineBreak + 1;
  }
}

void Event::flattenLineBreaks(std::string& line) {
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
}

int Event::syslogPri(const OutputFormat& outputFormat, std::int32_t criticality) {
  return (static_cast<int>(outputFormat.facility & 0xFF) * 8) | (criticality & 7);
}

}  // namespace Vexlo
