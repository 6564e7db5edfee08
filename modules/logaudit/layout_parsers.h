// logaudit/layout_parsers.h
//
// The field parsers of the eleven known log layouts and the dispatch that picks one by the event's
// source type. A parser takes one record's text apart into named fields under "Event.Data" of a
// property tree; a record it cannot take apart keeps its whole text as "Event.Data.EventString".
// No field is ever read past the end of a short or damaged line.
//
// Stateless: the name lists and expressions are built on first use and only read afterwards, so
// any thread may parse.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

namespace LogAudit {

// What a parser reads of a log-file event.
struct LogRecordView {
  std::string_view source_type;  // the layout name (or a custom name)
  std::string_view path;         // the file the record came from
  std::string_view text;         // the record
};

using FieldParser = void (*)(const LogRecordView& record, boost::property_tree::ptree& tree);

// Fills the empty `tree` for `record`: the parser whose layout name equals the source type
// (exactly), or else "Event.Data.EventString" (and "Event.System.EventSource" with the path for
// "GenericLog").
void parseFields(const LogRecordView& record, boost::property_tree::ptree& tree);

// The parser of a layout name; null when the layout has none.
FieldParser findFieldParser(std::string_view layout);

void parseApacheLog(const LogRecordView& record, boost::property_tree::ptree& tree);
void parseExchMTLog(const LogRecordView& record, boost::property_tree::ptree& tree);
void parseExch2008MTLog(const LogRecordView& record, boost::property_tree::ptree& tree);
void parseExch2013MTLog(const LogRecordView& record, boost::property_tree::ptree& tree);
void parseIISWebLog(const LogRecordView& record, boost::property_tree::ptree& tree);
void parseISAFWSLog(const LogRecordView& record, boost::property_tree::ptree& tree);
void parseISAWebLog(const LogRecordView& record, boost::property_tree::ptree& tree);
void parseMSProxySvr(const LogRecordView& record, boost::property_tree::ptree& tree);
void parseSMTPSvcLog(const LogRecordView& record, boost::property_tree::ptree& tree);
void parseSquidProxyLog(const LogRecordView& record, boost::property_tree::ptree& tree);
void parseVMSLog(const LogRecordView& record, boost::property_tree::ptree& tree);

// The names of the fields of a W3C-style line; empty when the first two fields are no date and
// time. There may be more names than fields (the caller then refuses the line).
std::vector<std::string> iisFieldNames(const std::vector<std::string>& fields);

}  // namespace LogAudit
