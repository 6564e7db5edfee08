#include "logaudit/log_event.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <ostream>
#include <sstream>
#include <string_view>

#include "logaudit/layout_parsers.h"
#include "vexlo/events/layout_text.h"
#include "vexlo/vocabulary/log_audit.h"

namespace LogAudit {
namespace {

void appendMember(std::string& json, std::string_view key, std::string_view value) {
  Vexlo::appendJsonString(json, key);
  json += ':';
  Vexlo::appendJsonString(json, value);
}

// {"Event":{"System":{"EventSource":...},"Data":{...}}}, compact, as the property tree's writer
// gives the tree of the same fields: a group where its first field stands, an empty "Data" as "".
std::string fieldsJson(const LogFields& fields) {
  std::string json;
  json.reserve(64 + fields.data.size() * 32);
  json += "{\"Event\":{";
  if (fields.event_source) {
    json += "\"System\":{";
    appendMember(json, "EventSource", *fields.event_source);
    json += "},";
  }
  json += "\"Data\":";
  if (fields.data.empty()) {
    json += "\"\"";
  } else {
    json += '{';
    bool first = true;
    for (std::size_t i = 0; i < fields.data.size(); ++i) {
      const LogField& field = fields.data[i];
      const auto in_group = [&field](const LogField& other) { return other.group == field.group; };
      if (!field.group.empty() &&
          std::any_of(fields.data.begin(), fields.data.begin() + static_cast<std::ptrdiff_t>(i),
                      in_group)) {
        continue;  // written with the first field of its group
      }
      if (!first) {
        json += ',';
      }
      first = false;
      if (field.group.empty()) {
        appendMember(json, field.name, field.value);
        continue;
      }
      Vexlo::appendJsonString(json, field.group);
      json += ":{";
      bool first_member = true;
      for (std::size_t k = i; k < fields.data.size(); ++k) {
        if (in_group(fields.data[k])) {
          if (!first_member) {
            json += ',';
          }
          first_member = false;
          appendMember(json, fields.data[k].name, fields.data[k].value);
        }
      }
      json += '}';
    }
    json += '}';
  }
  json += "}}";
  // The structure is ASCII: only string contents change.
  return Vexlo::wellFormedUtf8(std::move(json));
}

}  // namespace

Event::Event(const std::string& sourceType, const std::string& filePath, std::string text,
             const Criticalities& criticalities, const std::string& host)
    : Vexlo::Event(sourceType, host), filePath(filePath), text(std::move(text)) {
  setCriticalities(criticalities);
}

Event::~Event() = default;

std::size_t Event::memoryBytes() const {
  return Vexlo::Event::memoryBytes() + sizeof(Event) - sizeof(Vexlo::Event) +
         textBytes(filePath) + textBytes(text);
}

std::string Event::serialize() {
  std::string line = getTimeString("|");
  line.reserve(line.size() + filePath.size() + text.size() + 2);
  line.append(1, '|').append(filePath).append(1, '|').append(text);
  return line;
}

void Event::appendFields(std::string& line, const std::string& delimiter) const {
  if (sourceType == Vexlo::kGenericLogTypeName) {
    line.append(getTimeString(delimiter)).append(delimiter);
    Vexlo::appendFieldText(line, filePath, delimiter);
    line.append(delimiter);
  }
  Vexlo::appendFieldText(line, text, delimiter);
}

void Event::writeFields(std::ostream& out, const std::string& delimiter) {
  std::string fields;
  appendFields(fields, delimiter);
  out << fields;
}

std::string Event::formatSyslog5424(const Vexlo::OutputFormat& outputFormat) {
  // What the event base's stream gives (header, fields, line breaks flattened, trailers, line
  // end), without the stream: on this path it cost as much as the rest of the line.
  const std::int32_t criticality = criticalities[kSyslog5424Criticality];
  std::string line;
  line.reserve(128 + host.size() + sourceType.size() + filePath.size() + text.size());
  Vexlo::appendSyslog5424Header(line, outputFormat, syslogPri(outputFormat, criticality),
                                criticality, get5424Time(), host, sourceType);
  appendFields(line, outputFormat.getDelimiter());
  flattenLineBreaks(line);
  appendTrailers(line, outputFormat);
  line += '\n';
  return line;
}

void Event::writeCefExtension(std::ostream& out) {
  // The path and host are extension values too: escaped, so a "=" or a line break in a file name
  // cannot start a forged key at the collector.
  out << escapeValue(sourceType, true) << '|' << escapeValue(filePath, true) << '|'
      << criticalities[kCefCriticality] << '|' << "filePath=" << escapeValue(filePath, false) << ' '
      << "dvchost=" << escapeValue(host, false) << ' ' << "msg=" << escapeValue(text, false);
}

void Event::writeLeefAttributes(std::ostream& out) {
  out << leefHeaderText(sourceType) << '|' << keyValue("URL", sourceType)
      << keyValue("sev", std::to_string(criticalities[kLeefCriticality]))
      << keyValue("resource", host) << keyValue("filePath", filePath) << "msg=" << leefValue(text);
}

const std::string& Event::jsonBody() {
  if (jsonText.empty()) {
    LogFields fields;
    LogAudit::parseFields(LogRecordView{sourceType, filePath, text}, fields);
    if (hasEventSourceId) {
      fields.data.push_back({{}, "EventSourceId", eventSourceId});
    }
    jsonText = fieldsJson(fields);
  }
  return jsonText;
}

void Event::writeJsonBody(std::ostream& out) { writeSingleLine(out, jsonBody()); }

std::string Event::formatJson(const Vexlo::OutputFormat& outputFormat) {
  // The event base's RFC 5424 header and body, built in place; finishing the line flattens the
  // body's line breaks as writing it to the base's stream would.
  const std::int32_t criticality = criticalities[kSyslog5424Criticality];
  const std::string& body = jsonBody();
  std::string line;
  line.reserve(128 + host.size() + sourceType.size() + body.size());
  Vexlo::appendSyslog5424Header(line, outputFormat, syslogPri(outputFormat, criticality),
                                criticality, get5424Time(), host, sourceType);
  const std::size_t body_start = line.size();
  line += body;
  return Vexlo::finishJsonLine(std::move(line), body_start, outputFormat);
}

boost::property_tree::ptree Event::toPropertyTree() {
  boost::property_tree::ptree tree;
  parseFields(tree);
  return tree;
}

void Event::parseFields(boost::property_tree::ptree& tree) const {
  LogAudit::parseFields(LogRecordView{sourceType, filePath, text}, tree);
}

namespace NCR {

std::string Event::typeName() { return std::string(Vexlo::kNcrAtmLogTypeName); }

std::string Event::typeDescription() { return std::string(Vexlo::kNcrAtmLogTypeDescription); }

Event::Event(const std::string& filePath, std::string text, const Criticalities& criticalities,
             const std::string& host)
    : LogAudit::Event(typeName(), filePath, std::move(text), criticalities, host) {}

Event::~Event() = default;

void Event::appendFields(std::string& line, const std::string& delimiter) const {
  Vexlo::appendFieldText(line, text, delimiter);
  line.append(delimiter);
  Vexlo::appendFieldText(line, filePath, delimiter);
}

}  // namespace NCR
}  // namespace LogAudit
