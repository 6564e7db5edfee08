/*
 * Renders the agent's own events in each output layout. formatVexlo, formatSyslog and
 * formatSyslogAlt differ only in the header they put into a stream; finishLine then adds the
 * shared fields, the trailers and the line end. For CEF, LEEF and JSON the class supplies just its
 * own part of the text or tree.
 */
#include "vexlo/events/heartbeat_event.h"

#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <sstream>

namespace Vexlo {

HeartBeatEvent::HeartBeatEvent(const std::string& host, const std::string& kind,
                               const std::string& agentName, const std::string& agentVersion,
                               const std::string& message)
    : Event("AgentHeartBeat", host),
      kind(kind),
      agentName(agentName),
      agentVersion(agentVersion),
      message(message) {}

HeartBeatEvent::~HeartBeatEvent() = default;

std::size_t HeartBeatEvent::memoryBytes() const {
  // The base part already counts an Event, so only the size this class adds to it is counted here.
  return Event::memoryBytes() + sizeof(HeartBeatEvent) - sizeof(Event) + textBytes(kind) +
         textBytes(agentName) + textBytes(agentVersion) + textBytes(message);
}

std::string HeartBeatEvent::serialize() { return message; }

// False keeps heartbeats, and events read back from a cache file, out of EventBuffer, whose push
// stores data events only.
bool HeartBeatEvent::isDataEvent() const { return false; }

std::string HeartBeatEvent::getDateTimeText(const std::string& delimiter) const {
  const std::tm time = brokenDownTime();
  char date[48];
  char clock[48];
  // tm_mon counts from 0 and tm_year from 1900: day 5, month 0, year 125 gives 05/01/2025. Three
  // ints at their widest need 36 bytes with separators and terminator, so 48 suffice.
  std::snprintf(date, sizeof date, "%02d/%02d/%04d", time.tm_mday, time.tm_mon + 1,
                time.tm_year + 1900);
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", time.tm_hour, time.tm_min, time.tm_sec);
  return date + delimiter + clock;
}

void HeartBeatEvent::writeFields(std::ostream& out, const std::string& delimiter) {
  // Date and time are joined by the delimiter and so count as two fields, six in all with the
  // message last.
  out << getDateTimeText(delimiter) << delimiter;
  writeField(out, agentName, delimiter);
  out << delimiter;
  writeField(out, agentVersion, delimiter);
  out << delimiter;
  writeField(out, kind, delimiter);
  out << delimiter;
  writeField(out, message, delimiter);
}

void HeartBeatEvent::writeCefExtension(std::ostream& out) {
  out << escapeValue(sourceType, true) << '|' << escapeValue(kind, true) << '|'
      << criticalities[kCefCriticality] << '|' << "dvchost=" << escapeValue(host, false) << ' '
      << "msg=" << escapeValue(message, false);
}

void HeartBeatEvent::writeLeefAttributes(std::ostream& out) {
  out << leefHeaderText(sourceType) << '|' << keyValue("URL", sourceType)
      << keyValue("sev", std::to_string(criticalities[kLeefCriticality]))
      << keyValue("resource", host) << "msg=" << leefValue(message);
}

std::string HeartBeatEvent::finishLine(std::ostringstream& out, const OutputFormat& outputFormat) {
  writeFields(out, outputFormat.getDelimiter());
  std::string line = std::move(out).str();
  // Runs before the line end is appended, so that breaks inside the message are handled but the
  // final one stays.
  flattenLineBreaks(line);
  appendTrailers(line, outputFormat);
  line += '\n';
  return line;
}

std::string HeartBeatEvent::formatVexlo(const OutputFormat& outputFormat) {
  const std::string delimiter = outputFormat.getDelimiter();
  std::ostringstream out;
  writeNativeHeader(out, delimiter);
  return finishLine(out, outputFormat);
}

std::string HeartBeatEvent::formatSyslog(const OutputFormat& outputFormat) {
  std::ostringstream out;
  out << '<' << syslogPri(outputFormat, criticalities[kSyslogCriticality]) << '>' << getSyslogTime()
      << ' ';
  writeSyslogHostAndTag(out);
  // tagTerminator changes only the separator after the tag; the fields themselves still use the
  // configured delimiter.
  out << (outputFormat.tagTerminator ? std::string("\t") : outputFormat.getDelimiter());
  return finishLine(out, outputFormat);
}

std::string HeartBeatEvent::formatSyslogAlt(const OutputFormat& outputFormat) {
  std::ostringstream out;
  out << '<' << syslogPri(outputFormat, criticalities[kSyslogAltCriticality]) << '>'
      << getSyslogTime() << ' ';
  writeSyslogHostAndTag(out);
  // Fixed text with no delimiter after it, so the date follows the colon directly.
  out << "[]:";
  return finishLine(out, outputFormat);
}

boost::property_tree::ptree HeartBeatEvent::toPropertyTree() {
  boost::property_tree::ptree tree;
  tree.add("Event.System.Computer", host);
  // Data is added after System so that the first "}}}" of the JSON closes Data, which is where
  // finishJsonLine inserts the checksum.
  tree.add("Event.Data.AgentName", agentName);
  tree.add("Event.Data.AgentVersion", agentVersion);
  tree.add("Event.Data.Message", message);
  return tree;
}

}  // namespace Vexlo
