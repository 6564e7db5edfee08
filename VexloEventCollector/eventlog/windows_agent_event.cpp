#include "VexloEventCollector/eventlog/windows_agent_event.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/regex.hpp>
#include <cstdio>
#include <ctime>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>
#include <vector>

#include "vexlo/foundation/log.h"

namespace pt = boost::property_tree;

namespace {

constexpr std::string_view kSourceType = "MSWinEventLog";
constexpr std::string_view kAttributes = "<xmlattr>";
constexpr std::string_view kComment = "<xmlcomment>";

// Elements of an event record nest a handful of levels deep. Deeper input is refused before the
// reader sees it, because the reader and the rewriting below recurse once per level.
constexpr int kMaxXmlDepth = 64;

bool isMarkup(const std::string& key) { return key == kAttributes || key == kComment; }

// Skips from `from` to just past the next `end`; npos when `end` never comes.
std::size_t skipPast(std::string_view text, std::size_t from, std::string_view end) {
  const std::size_t at = text.find(end, from);
  return at == std::string_view::npos ? at : at + end.size();
}

// True when no element of `xml` lies deeper than `limit`. Only counts: a text that is not XML at
// all is left for the reader to refuse. A document type declaration, which event XML never has,
// and an end tag without its start tag are refused here, since the reader would skip over what
// this count cannot follow.
bool nestingWithin(std::string_view xml, int limit) {
  int depth = 0;
  std::size_t i = 0;
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    if (xml.substr(i, 4) == "<!--") {
      i = skipPast(xml, i + 4, "-->");
    } else if (xml.substr(i, 9) == "<![CDATA[") {
      i = skipPast(xml, i + 9, "]]>");
    } else if (xml.substr(i, 2) == "<?") {
      i = skipPast(xml, i + 2, "?>");
    } else if (xml.substr(i, 2) == "<!") {
      return false;
    } else if (xml.substr(i, 2) == "</") {
      if (--depth < 0) {
        return false;
      }
      i = skipPast(xml, i + 2, ">");
    } else {
      // A start tag; quoted attribute values may hold '>'.
      char quote = 0;
      std::size_t j = i + 1;
      for (; j < xml.size(); ++j) {
        if (quote != 0) {
          quote = xml[j] == quote ? 0 : quote;
        } else if (xml[j] == '"' || xml[j] == '\'') {
          quote = xml[j];
        } else if (xml[j] == '>') {
          break;
        }
      }
      if (j >= xml.size()) {
        return true;
      }
      if (xml[j - 1] != '/' && ++depth > limit) {
        return false;
      }
      i = j + 1;
    }
    if (i == std::string_view::npos) {
      return true;
    }
  }
  return true;
}

const pt::ptree* attributesOf(const pt::ptree& element) {
  const auto found = element.find(std::string(kAttributes));
  return found == element.not_found() ? nullptr : &found->second;
}

// Turns every attribute but "Name" into a member, then rewrites the children the same way; an
// element that keeps children and also has text moves the text into a member "Data".
void rewriteSubtree(pt::ptree& element) {
  if (element.empty()) {
    return;
  }
  if (const pt::ptree* attributes = attributesOf(element)) {
    const pt::ptree copy = *attributes;
    element.erase(std::string(kAttributes));
    for (const auto& [name, value] : copy) {
      if (name != "Name") {
        element.push_back({name, value});
      }
    }
  }
  element.erase(std::string(kComment));
  for (auto& child : element) {
    rewriteSubtree(child.second);
  }
  if (!element.empty() && !element.data().empty()) {
    element.push_back({"Data", pt::ptree(element.data())});
    element.data().clear();
  }
}

// "2024-01-31T10:00:01.1234567Z" (fraction and "Z" optional; the fraction is cut to microseconds)
// or a bare date "2024-01-31" for midnight. Empty for anything else.
std::optional<boost::posix_time::ptime> readIsoTime(std::string_view text) {
  std::size_t at = 0;
  const auto number = [&](std::size_t digits) -> std::optional<int> {
    if (at + digits > text.size()) {
      return std::nullopt;
    }
    int value = 0;
    for (std::size_t end = at + digits; at < end; ++at) {
      if (text[at] < '0' || text[at] > '9') {
        return std::nullopt;
      }
      value = value * 10 + (text[at] - '0');
    }
    return value;
  };
  const auto expect = [&](char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  };

  const auto year = number(4);
  const bool dash1 = expect('-');
  const auto month = number(2);
  const bool dash2 = expect('-');
  const auto day = number(2);
  if (!year || !dash1 || !month || !dash2 || !day) {
    return std::nullopt;
  }
  boost::gregorian::date date;
  try {
    date = boost::gregorian::date(*year, *month, *day);
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
  if (text.size() == 10) {
    return boost::posix_time::ptime(date);
  }
  if (!expect('T')) {
    return std::nullopt;
  }
  const auto hours = number(2);
  const bool colon1 = expect(':');
  const auto minutes = number(2);
  const bool colon2 = expect(':');
  const auto seconds = number(2);
  if (!hours || !colon1 || !minutes || !colon2 || !seconds || *hours > 23 || *minutes > 59 ||
      *seconds > 59) {
    return std::nullopt;
  }
  std::int64_t micros = 0;
  if (expect('.')) {
    int digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      if (digits < 6) {
        micros = micros * 10 + (text[at] - '0');
      }
    }
    if (digits == 0) {
      return std::nullopt;
    }
    for (; digits < 6; ++digits) {
      micros *= 10;
    }
  }
  expect('Z');
  if (at != text.size()) {
    return std::nullopt;
  }
  return boost::posix_time::ptime(
      date, boost::posix_time::hours(*hours) + boost::posix_time::minutes(*minutes) +
                boost::posix_time::seconds(*seconds) + boost::posix_time::microseconds(micros));
}

// `time` (UTC) in local time: the ISO extended form, six fraction digits when the fraction is not
// zero, then the offset in force at that instant as +hh:mm or -hh:mm.
std::string localIsoTime(const boost::posix_time::ptime& time) {
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  const boost::posix_time::time_duration since_epoch = time - kEpoch;
  std::int64_t micros = since_epoch.total_microseconds() % 1000000;
  std::time_t seconds = static_cast<std::time_t>(since_epoch.total_seconds());
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  int length =
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (micros != 0) {
    length += std::snprintf(text + length, sizeof text - length, ".%06lld",
                            static_cast<long long>(micros));
  }
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  std::snprintf(text + length, sizeof text - length, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                magnitude / 3600, magnitude / 60 % 60);
  return text;
}

// strftime of `time` with `format`.
std::string formatTm(const std::tm& time, const char* format) {
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, format, &time);
  return std::string(text, length);
}

struct ExpandedTextPattern {
  const char* search;        // how a failure is named in the log
  const char* failure_kind;  // the kind named for any failure; null: named by its type
  boost::regex expression;
  std::vector<const char*> keys;  // one per group
};

// The three searches over a Windows Security message. Built once; matching is thread-safe.
const std::vector<ExpandedTextPattern>& expandedTextPatterns() {
  static const std::vector<ExpandedTextPattern> patterns = {
      {"getSubjectDataRegex",
       "regex_error",
       boost::regex(
           R"(\s*Subject:\s*Security ID:\s*(\S*)\s*Account Name:\s*(\S*)\s*Account Domain:\s*(\S*))"),
       {"SubjectUserSid", "SubjectUserName", "SubjectDomainName"}},
      {"getTargetDataRegex",
       nullptr,
       boost::regex(
           R"(\s*Target Subject:\s*Security ID:\s*\S*\s*Account Name:\s*(\S*)\s*Account Domain:\s*(\S*))"),
       {"TargetUserName", "TargetDomainName"}},
      {"getNewProcessDataRegex",
       "runtime_error",
       boost::regex(R"(\s*New Process Name:\s*(\S*))"),
       {"NewProcessName"}},
  };
  return patterns;
}

}  // namespace

WindowsAgentEvent::WindowsAgentEvent() : Vexlo::Event(std::string(kSourceType), std::string()) {}

WindowsAgentEvent::~WindowsAgentEvent() = default;

std::size_t WindowsAgentEvent::memoryBytes() const {
  return Vexlo::Event::memoryBytes() + sizeof(WindowsAgentEvent) - sizeof(Vexlo::Event) +
         textBytes(dateText) + textBytes(category) + textBytes(logName) + textBytes(sourceName) +
         textBytes(userName) + textBytes(sidType) + textBytes(eventType) +
         textBytes(expandedText) + textBytes(computerName) + textBytes(bookmarkName) +
         textBytes(bookmarkXml) + textBytes(dataText) + textBytes(eventXml);
}

void WindowsAgentEvent::setBookmark(const std::u16string& name, const std::u16string& xml) {
  bookmarkName = name;
  bookmarkXml = xml;
}

void WindowsAgentEvent::clearBookmark() {
  bookmarkName.clear();
  bookmarkXml.clear();
}

void WindowsAgentEvent::writeFields(std::ostream& out, const std::string& delimiter) {
  writeField(out, logName, delimiter);
  out << delimiter << eventCounter << delimiter;
  writeField(out, dateText, delimiter);
  out << delimiter << eventId;
  for (const std::string* text : {&sourceName, &userName, &sidType, &eventType, &computerName,
                                  &category, &dataText, &expandedText}) {
    out << delimiter;
    writeField(out, *text, delimiter);
  }
  out << delimiter << eventLogCounter;
}

void WindowsAgentEvent::writeCefExtension(std::ostream& out) {
  out << eventId << '|' << escapeValue(sourceType, true) << '|' << criticalities[kCefCriticality]
      << '|';
  // Every extension value is escaped, so "=" or a line break in a field cannot forge a key.
  out << "cat=" << escapeValue(logName, false) << ' '
      << "sourceServiceName=" << escapeValue(sourceName, false) << ' ';

  char weekday[4], month[4], day[3], hours[3], minutes[3], seconds[3], year[5];
  if (std::sscanf(dateText.c_str(), "%3s %3s %2[0-9] %2[0-9]:%2[0-9]:%2[0-9] %4[0-9]", weekday,
                  month, day, hours, minutes, seconds, year) != 7) {
    VEXLO_LOG(Vexlo::log::general(), error) << "Cannot extract event date : Ignoring the CEF event";
    return;
  }
  out << "start=" << month << ' ' << day << ' ' << year << ' ' << hours << ':' << minutes << ':'
      << seconds << ' ';
  out << "act=" << escapeValue(category, false) << ' '
      << "deviceProcessName=" << escapeValue(sourceName, false) << ' '
      << "dvchost=" << escapeValue(computerName, false) << ' '
      << "suser=" << escapeValue(userName, false) << ' '
      << "outcome=" << escapeValue(eventType, false) << ' '
      << "duid=" << escapeValue(sidType, false) << ' ';
  out << "msg=" << escapeValue(dataText, false) << escapeValue(expandedText, false);
}

void WindowsAgentEvent::writeLeefAttributes(std::ostream& out) {
  out << eventId << '|' << keyValue("URL", sourceType)
      << keyValue("sev", std::to_string(criticalities[kLeefCriticality]))
      << keyValue("cat", logName) << keyValue("devTimeFormat", "EEE MMM dd HH:mm:ss yyyy")
      << keyValue("devTime", dateText) << keyValue("resource", computerName)
      << keyValue("usrName", userName) << keyValue("policy", sidType)
      << keyValue("EventType", category) << keyValue("EventSource", sourceName)
      << keyValue("msg", expandedText) << keyValue("VexloCounter", std::to_string(eventCounter))
      << keyValue("EventLogType", eventType) << keyValue("DataString", dataText)
      << "EventLogCounter=" << std::to_string(eventLogCounter);  // last: no TAB after it
}

// The base JSON body is exactly this kind's body (tree, event source id, no time members), so both
// layouts use it and share its one cache.
void WindowsAgentEvent::writeJsonV2Body(std::ostream& out) { Vexlo::Event::writeJsonBody(out); }

void WindowsAgentEvent::writeJsonBody(std::ostream& out) { writeJsonV2Body(out); }

pt::ptree WindowsAgentEvent::toPropertyTree() {
  try {
    pt::ptree tree = eventXml.empty() ? treeFromFields() : treeFromXml();
    tree.add("Event.Data.EventLogCounter", std::to_string(eventLogCounter));
    return tree;
  } catch (const pt::xml_parser_error& e) {
    VEXLO_LOG(Vexlo::log::general(), warning) << "Failed to parse event XML: " << e.what();
  } catch (const pt::ptree_bad_path& e) {
    VEXLO_LOG(Vexlo::log::general(), warning)
        << "Failed to convert event XML data to JSON: " << e.what();
  } catch (const pt::json_parser::json_parser_error& e) {
    VEXLO_LOG(Vexlo::log::general(), warning)
        << "Failed to convert event XML data to JSON: " << e.what();
  }
  return pt::ptree();
}

pt::ptree WindowsAgentEvent::treeFromFields() {
  pt::ptree tree;
  pt::ptree& event = tree.add_child("Event", pt::ptree());
  pt::ptree& system = event.add_child("System", pt::ptree());
  system.add("Provider.Name", sourceName);
  system.add("EventID", std::to_string(eventId));
  system.add("Channel", logName);
  system.add("Computer", computerName);
  if (!userName.empty()) {
    system.add("Security.UserID", userName);
  }

  pt::ptree& data = event.add_child("Data", pt::ptree());
  data.add("Status", eventType);
  addExpandedTextMatches(data);
  std::ostringstream fields;
  writeFields(fields, "\t");
  data.add("EventData", fields.str());

  addFieldTimes(system);
  return tree;
}

void WindowsAgentEvent::addExpandedTextMatches(pt::ptree& data) const {
  for (const ExpandedTextPattern& pattern : expandedTextPatterns()) {
    try {
      boost::smatch groups;
      if (boost::regex_search(expandedText, groups, pattern.expression)) {
        for (std::size_t i = 0; i < pattern.keys.size(); ++i) {
          data.add(pattern.keys[i], groups.str(static_cast<int>(i + 1)));
        }
      }
    } catch (const std::runtime_error& e) {
      // A failure (a bad expression, or the matcher's complexity limit on a long message) leaves
      // that search's keys empty; the tree is still built.
      const char* kind = pattern.failure_kind;
      if (kind == nullptr) {
        kind = dynamic_cast<const boost::regex_error*>(&e) != nullptr ? "regex_error"
                                                                      : "runtime_error";
      }
      VEXLO_LOG(Vexlo::log::general(), error)
          << pattern.search << " : " << kind << " : " << e.what();
      for (const char* key : pattern.keys) {
        data.add(key, "");
      }
    }
  }
}

// The record's time from `dateText`, which the engines write as "Wed Jan 31 10:00:01 2024" in UTC
// or local time as the UTC setting says. A text in any other form gives no time members.
void WindowsAgentEvent::addFieldTimes(pt::ptree& system) const {
  std::tm parsed{};
  if (strptime(dateText.c_str(), "%a %b %d %T %Y", &parsed) == nullptr) {
    return;
  }
  if (useUtc) {
    system.add("TimeCreated.SystemTime", formatTm(parsed, "%FT%T.000000000Z"));
    return;
  }
  parsed.tm_isdst = -1;
  const std::time_t instant = std::mktime(&parsed);
  std::tm utc{};
  std::tm local{};
  gmtime_r(&instant, &utc);
  localtime_r(&instant, &local);
  std::string local_text = formatTm(local, "%FT%T.000000000%z");
  if (local_text.size() >= 2) {
    local_text.insert(local_text.size() - 2, ":");
  }
  system.add("TimeCreated.SystemTime", formatTm(utc, "%FT%T.000000000Z"));
  system.add("TimeCreated.LocalTime", local_text);
}

pt::ptree WindowsAgentEvent::treeFromXml() {
  if (!nestingWithin(eventXml, kMaxXmlDepth)) {
    throw pt::xml_parser_error(
        "elements nest deeper than " + std::to_string(kMaxXmlDepth) + " levels", std::string(), 0);
  }
  pt::ptree document;
  std::istringstream in(eventXml);
  pt::read_xml(in, document);

  const pt::ptree& record = document.get_child("Event");
  pt::ptree tree;
  pt::ptree& event = tree.add_child("Event", pt::ptree());
  if (const pt::ptree* attributes = attributesOf(record)) {
    for (const auto& [name, value] : *attributes) {
      event.push_back({name, pt::ptree(value.data())});
    }
  }

  pt::ptree& system = event.add_child("System", pt::ptree());
  for (const auto& [name, element] : record.get_child("System")) {
    if (isMarkup(name)) {
      continue;
    }
    if (const pt::ptree* attributes = attributesOf(element)) {
      pt::ptree& object = system.push_back({name, *attributes})->second;
      if (!element.data().empty()) {
        object.push_back({name, pt::ptree(element.data())});
      }
    } else if (!element.data().empty()) {
      system.push_back({name, pt::ptree(element.data())});
    }
  }

  pt::ptree& data = event.add_child("Data", pt::ptree());
  if (const auto event_data = record.get_child_optional("EventData")) {
    if (const pt::ptree* attributes = attributesOf(*event_data)) {
      data.push_back({"", *attributes});
    }
    for (const auto& [name, element] : *event_data) {
      if (isMarkup(name)) {
        continue;
      }
      const pt::ptree* attributes = attributesOf(element);
      const std::string key =
          attributes != nullptr ? attributes->get<std::string>("Name", name) : name;
      if (element.empty()) {
        data.push_back({key, pt::ptree(element.data())});
      } else {
        pt::ptree copy = element;
        rewriteSubtree(copy);
        data.push_back({key, std::move(copy)});
      }
    }
    normaliseJsonTree(data);
  } else if (const auto user_data = record.get_child_optional("UserData")) {
    for (const auto& [name, element] : *user_data) {
      if (isMarkup(name)) {
        continue;
      }
      pt::ptree copy = element;
      if (const pt::ptree* attributes = attributesOf(copy)) {
        data.push_back({name, *attributes});
        copy.erase(std::string(kAttributes));
      }
      rewriteSubtree(copy);
      data.push_back({name, std::move(copy)});
    }
    normaliseJsonTree(data);
  }

  if (!useUtc) {
    const auto system_time = tree.get<std::string>("Event.System.TimeCreated.SystemTime");
    const auto time = readIsoTime(system_time);
    if (!time) {
      throw Vexlo::EventFormatException("Cannot read the event XML time stamp \"" + system_time +
                                        "\"");
    }
    tree.add("Event.System.TimeCreated.LocalTime", localIsoTime(*time));
  }
  return tree;
}
