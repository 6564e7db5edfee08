// logaudit/layout_parsers.h
//
// The field parsers of the eleven known log layouts and the dispatch that picks one by the event's
// source type. A parser takes one record's text apart into named fields under "Event.Data"; a
// record it cannot take apart keeps its whole text as "Event.Data.EventString". No field is ever
// read past the end of a short or damaged line.
//
// The fields come as a flat list (`LogFields`), which the JSON layouts write directly: a property
// tree per line costs more than the rest of the tailing path. `parseFields` into a property tree
// gives the same fields as the tree the event's other readers take.
//
// Stateless: the name lists and expressions are built on first use and only read afterwards, so
// any thread may parse.
#pragma once

#include <optional>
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

// One field under "Event.Data": inside the member `group` when that is not empty (the parts of an
// Apache request), else directly. `group` names a constant of the parsers.
struct LogField {
  std::string_view group;
  std::string name;
  std::string value;
};

// The fields of one record in the order the layout gives them. A group stands where its first
// field stands and holds all of its fields, as a tree built by path would.
struct LogFields {
  std::optional<std::string> event_source;  // "Event.System.EventSource" (generic logs)
  std::vector<LogField> data;               // "Event.Data"
};

using FieldParser = void (*)(const LogRecordView& record, LogFields& fields);

// Fills the empty `fields` for `record`: the parser whose layout name equals the source type
// (exactly), or else "EventString" (and the event source with the path for "GenericLog").
void parseFields(const LogRecordView& record, LogFields& fields);
// The same fields as the tree "Event" { "System" { ... } "Data" { ... } } in the empty `tree`.
void parseFields(const LogRecordView& record, boost::property_tree::ptree& tree);
void addToTree(const LogFields& fields, boost::property_tree::ptree& tree);

// The parser of a layout name; null when the layout has none.
FieldParser findFieldParser(std::string_view layout);

void parseApacheLog(const LogRecordView& record, LogFields& fields);
void parseExchMTLog(const LogRecordView& record, LogFields& fields);
void parseExch2008MTLog(const LogRecordView& record, LogFields& fields);
void parseExch2013MTLog(const LogRecordView& record, LogFields& fields);
void parseIISWebLog(const LogRecordView& record, LogFields& fields);
void parseISAFWSLog(const LogRecordView& record, LogFields& fields);
void parseISAWebLog(const LogRecordView& record, LogFields& fields);
void parseMSProxySvr(const LogRecordView& record, LogFields& fields);
void parseSMTPSvcLog(const LogRecordView& record, LogFields& fields);
void parseSquidProxyLog(const LogRecordView& record, LogFields& fields);
void parseVMSLog(const LogRecordView& record, LogFields& fields);

// The names of the fields of a W3C-style line; empty when the first two fields are no date and
// time. There may be more names than fields (the caller then refuses the line).
std::vector<std::string> iisFieldNames(const std::vector<std::string>& fields);

}  // namespace LogAudit
