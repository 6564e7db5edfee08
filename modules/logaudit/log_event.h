// logaudit/log_event.h
//
// The events of log-file monitoring. `LogAudit::Event` is one record read from a watched file that
// a log filter kept: its text exactly as the record matcher delivered it (several lines when the
// record spans them) and the path of the file. Its source type is the layout name of the directive
// that read it, which also picks the field parser of the JSON forms. `LogAudit::NCR::Event` is one
// XML journal record of an ATM.
//
// Threading: built on the log polling thread and stamped before it is queued; afterwards only the
// delivery thread renders it (see `Vexlo::Event`).
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "vexlo/events/event.h"
#include "vexlo/vocabulary/log_audit.h"

namespace LogAudit {

class Event : public Vexlo::Event {
 public:
  // Stamps the current time and takes the deciding filter's criticalities.
  Event(const std::string& sourceType, const std::string& filePath, std::string text,
        const Criticalities& criticalities, const std::string& host);
  ~Event() override;

  // The cache text: date "|" time "|" path "|" text, the text unchanged (line breaks included).
  std::string serialize() override;
  std::size_t memoryBytes() const override;

  const std::string& getText() const { return text; }
  const std::string& getFilePath() const { return filePath; }

  // The layout's fields under "Event.Data" (or the whole text as "Event.Data.EventString").
  boost::property_tree::ptree toPropertyTree() override;
  void parseFields(boost::property_tree::ptree& tree) const;

 protected:
  // A generic log carries date, time and path before its text; a known layout's line is its text.
  virtual void appendFields(std::string& line, const std::string& delimiter) const;
  void writeFields(std::ostream& out, const std::string& delimiter) override;
  // The line layout of log tailing's hot path, built in place rather than through a stream.
  std::string formatSyslog5424(const Vexlo::OutputFormat& outputFormat) override;
  void writeCefExtension(std::ostream& out) override;
  void writeLeefAttributes(std::ostream& out) override;
  // The JSON body straight from the layout's field list: the bytes the property tree would give.
  void writeJsonBody(std::ostream& out) override;
  std::string formatJson(const Vexlo::OutputFormat& outputFormat) override;

  std::string filePath;
  std::string text;

 private:
  // The JSON body, built on first use (the base's cache).
  const std::string& jsonBody();
};

namespace NCR {

class Event : public LogAudit::Event {
 public:
  // The element name of one journal record, and the size from which a record's text is cut.
  static constexpr std::string_view journalTag = Vexlo::kJournalRecordName;
  static constexpr std::size_t maxMessageSize = 1048576;

  static std::string typeName();
  static std::string typeDescription();

  Event(const std::string& filePath, std::string text, const Criticalities& criticalities,
        const std::string& host);
  ~Event() override;

 protected:
  // Text, then the path: a journal record carries its own date and time.
  void appendFields(std::string& line, const std::string& delimiter) const override;
};

}  // namespace NCR
}  // namespace LogAudit
