#include "logaudit/log_event.h"

#include <boost/property_tree/ptree.hpp>
#include <ostream>
#include <sstream>

#include "logaudit/layout_parsers.h"
#include "vexlo/vocabulary/log_audit.h"

namespace LogAudit {

Event::Event(const std::string& sourceType, const std::string& filePath, const std::string& text,
             const Criticalities& criticalities, const std::string& host)
    : Vexlo::Event(sourceType, host), filePath(filePath), text(text) {
  setCriticalities(criticalities);
}

Event::~Event() = default;

std::string Event::serialize() {
  std::string line = getTimeString("|");
  line.reserve(line.size() + filePath.size() + text.size() + 2);
  line.append(1, '|').append(filePath).append(1, '|').append(text);
  return line;
}

void Event::writeFields(std::ostream& out, const std::string& delimiter) {
  if (sourceType == Vexlo::kGenericLogTypeName) {
    out << getTimeString(delimiter) << delimiter << filePath << delimiter;
  }
  out << text;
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

Event::Event(const std::string& filePath, const std::string& text,
             const Criticalities& criticalities, const std::string& host)
    : LogAudit::Event(typeName(), filePath, text, criticalities, host) {}

Event::~Event() = default;

void Event::writeFields(std::ostream& out, const std::string& delimiter) {
  out << text << delimiter << filePath;
}

}  // namespace NCR
}  // namespace LogAudit
