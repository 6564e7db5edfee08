/*
 * Splits one log line into named fields according to the layout its source type names, and can
 * place the result in a property tree. parseFields looks the parser up with findFieldParser and
 * runs it on the line; the parser appends name and value pairs to a LogFields, and addToTree turns
 * these into members of "Event.Data". A line that fails its parser's checks, or whose type has no
 * parser, is kept whole as a single EventString field. The parsers keep nothing between lines:
 * their expressions and name tables are constants, some built on first use and only read
 * afterwards.
 */
#include "logaudit/layout_parsers.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <boost/tokenizer.hpp>

#include "vexlo/foundation/log.h"
#include "vexlo/vocabulary/log_audit.h"

namespace LogAudit {

namespace {

using boost::property_tree::ptree;
using Fields = std::vector<std::string>;

constexpr std::string_view kEventString = "EventString";
constexpr std::string_view kRequest = "Request";
constexpr std::string_view kInvalidFormat = "Invalid Format: event does not contain all the fields";

void debug(std::string_view message) { VEXLO_LOG(Vexlo::log::general(), debug) << message; }

// This appends and clears nothing, so a parser has to decide for the whole line before it puts
// fields of its own into `out`. parseVMSLog, which finds out late, collects in a separate
// LogFields for that reason.
void addRaw(const LogRecordView& record, LogFields& out) {
  out.data.push_back({{}, std::string(kEventString), std::string(record.text)});
}

// The separator decides whether empty fields survive. The iterator type is spelled out because the
// tokenizer's default is that of std::string, which does not fit a view; the tokens are copied
// into strings of their own.
Fields split(std::string_view text, const boost::char_separator<char>& separator) {
  const boost::tokenizer<boost::char_separator<char>, std::string_view::const_iterator> tokens(
      text.begin(), text.end(), separator);
  return Fields(tokens.begin(), tokens.end());
}

// The runs of characters other than `blank`: what a tokenizer dropping `blank` and empty tokens
// gives, without its search of the separator list for every character of a busy web log.
Fields splitRuns(std::string_view text, char blank) {
  Fields fields;
  fields.reserve(24);
  std::size_t start = 0;
  while (start < text.size()) {
    // The min turns "no further blank" into the end of the text. For "a  b" with a space: 0 to 1
    // gives "a", the empty run at 2 is skipped, 3 to 4 gives "b", and start becomes 5, which ends
    // the loop.
    const std::size_t end = std::min(text.find(blank, start), text.size());
    if (end > start) {
      fields.emplace_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return fields;
}

// A key taken literally: a name holding "." must not become a path.
void addField(LogFields& out, std::string name, std::string value) {
  // With the group left empty the field goes directly under "Event.Data".
  out.data.push_back({{}, std::move(name), std::move(value)});
}

// Pairs names with fields by position; names without a field get no key.
template <typename Names>
void addData(LogFields& out, const Names& names, Fields&& fields) {
  // Fields beyond the last name are dropped without notice, so a caller that needs the counts to
  // agree has to compare them first.
  const std::size_t count = std::min(names.size(), fields.size());
  out.data.reserve(out.data.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    addField(out, std::string(names[i]), std::move(fields[i]));
  }
}

// Chosen when the names are an expiring vector, whose strings can be moved. parseISAWebLog passes
// its names as an lvalue and so gets the template above, which copies them.
void addData(LogFields& out, Fields&& names, Fields&& fields) {
  const std::size_t count = std::min(names.size(), fields.size());
  out.data.reserve(out.data.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    addField(out, std::move(names[i]), std::move(fields[i]));
  }
}

// The field at `index`, or nothing for a line too short to have it.
std::optional<std::string_view> field(const Fields& fields, std::size_t index) {
  // The view points into `fields` and ends when that element is moved, changed or erased.
  // parseIISWebLog accordingly uses its `second` before it joins or moves anything.
  if (index >= fields.size()) {
    return std::nullopt;
  }
  return std::string_view(fields[index]);
}

// A field the line does not have counts as no match, here and in fullMatch, so callers may ask for
// any index without checking the length first.
bool beginsWith(const Fields& fields, std::size_t index, std::string_view prefix) {
  const auto value = field(fields, index);
  return value && value->starts_with(prefix);
}

bool fullMatch(const Fields& fields, std::size_t index, const boost::regex& expression) {
  const auto value = field(fields, index);
  return value && boost::regex_match(value->begin(), value->end(), expression);
}

// A layout of a fixed number of fields.
template <std::size_t N>
void parseFixed(const LogRecordView& record, LogFields& out, const boost::char_separator<char>& sep,
                const std::array<std::string_view, N>& names, bool log_failure) {
  Fields fields = split(record.text, sep);
  // Names go by position, so with a wrong count there is no telling which field is out of place. A
  // comma inside the subject, for example, makes 21 fields of a line that should have the 20 of
  // kExchNames, and the line is kept whole.
  if (fields.size() != N) {
    addRaw(record, out);
    if (log_failure) {
      debug(kInvalidFormat);
    }
    return;
  }
  addData(out, names, std::move(fields));
}

// In these tables the position is the meaning: entry i names field i. For the tables given to
// parseFixed the size is also the exact field count a line must have. An initializer shorter than
// the declared size would compile and leave empty names at the end.
constexpr std::array<std::string_view, 11> kIsaFwsNames = {
    "clientAddr", "date",   "time", "protocol",    "source",   "destination",
    "action",     "status", "rule", "application", "interface"};

constexpr std::array<std::string_view, 23> kMsProxyNames = {
    "clientaddress", "user",        "agent",         "null1",        "date",      "time",
    "proxytype",     "proxyname",   "null2",         "nullip1",      "nullip2",   "destport",
    "processtime",   "bytessent",   "bytesreceived", "protocolname", "transport", "operation",
    "url",           "mimetype",    "proxyrule",     "returncode",   "null3"};

constexpr std::array<std::string_view, 20> kExchNames = {
    "date",          "time",         "client-ip",      "client-hostname",
    "partner-name",  "server-hostname", "server-ip",   "recipient-address",
    "event-id",      "msg-id",       "priority",       "recipient-report-status",
    "total-bytes",   "number-of-recipients", "origination-time", "encryption",
    "service-version", "linked-msgid", "subject",      "sender-address"};

constexpr std::array<std::string_view, 27> kExch2008Names = {
    "date-time",          "client-ip",          "client-hostname",
    "server-ip",          "server-hostname",    "source-context",
    "connector-id",       "source",             "event-id",
    "internal-message-id", "message-id",        "unknown",
    "recipient-address",  "recipient-status",   "total-bytes",
    "recipient-count",    "related-recipient-address", "reference",
    "message-subject",    "sender-address",     "return-path",
    "message-info",       "directionality",     "tenant-id",
    "original-client-ip", "original-server-ip", "custom-data"};

// Index 11 is "unknown" in the 2008 table. parseExch2013MTLog inserts its empty field at the same
// index, so the two must change together.
std::array<std::string_view, 27> exch2013Names() {
  auto names = kExch2008Names;
  names[11] = "network-message-id";
  return names;
}

constexpr std::array<std::string_view, 21> kSmtpNames = {
    "date",     "time",   "clientip", "username",    "sitename", "computername", "serverip",
    "serverport", "method", "uri",    "query",       "status",   "win32status",  "scbytes",
    "csbytes",  "duration", "version", "host",       "useragent", "cookie",      "referrer"};

constexpr std::array<std::string_view, 6> kIisShortNames = {"date", "time",  "clientAddr",
                                                            "protocol", "url", "returnCode"};

constexpr std::array<std::string_view, 10> kSquidNativeNames = {
    "datetime", "elapsed", "clientaddress", "csp", "size", "proto", "url", "user", "pp", "type"};
constexpr std::array<std::string_view, 8> kSquidCommonNames = {
    "clientAddress", "ident", "user", "datetime", "request", "status", "size", "data"};

// A whole-text match; an expression that gives up on a pathological text (the library's
// complexity limit) counts as no match.
bool matchWhole(const std::string& text, boost::smatch& groups, const boost::regex& expression) {
  // `groups` refers into `text` instead of copying it, so the string has to outlive the groups;
  // the callers pass elements of a vector they keep.
  try {
    return boost::regex_match(text, groups, expression);
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Compares plain characters, so bytes outside ASCII, which may be negative as char, are simply no
// digits; std::isdigit would not accept such values.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Three runs of at most four digits joined by "-" (the W3C date, loosely): the whole field.
bool isIisDate(std::string_view text) {
  std::size_t digits = 0;
  std::size_t hyphens = 0;
  // The digit count restarts at each hyphen. "2024-1-5" passes, while "20245-01-01" stops at its
  // fifth digit and a third hyphen is refused.
  for (const char c : text) {
    if (isDigit(c) && digits < 4) {
      ++digits;
    } else if (c == '-' && hyphens < 2) {
      ++hyphens;
      digits = 0;
    } else {
      return false;
    }
  }
  return hyphens == 2;
}

// hh:mm:ss as two digits each, at the start of `text`.
bool startsWithClockTime(std::string_view text) {
  // What follows the eighth character is not looked at, and neither are the ranges: "12:34:56,789"
  // and "99:99:99" both pass. iisFieldNames asks for a length of exactly 8 as well.
  return text.size() >= 8 && isDigit(text[0]) && isDigit(text[1]) && text[2] == ':' &&
         isDigit(text[3]) && isDigit(text[4]) && text[5] == ':' && isDigit(text[6]) &&
         isDigit(text[7]);
}

// The first fields of a W3C line are checked on every line of a busy web log: by hand, not by
// expression.
bool isIisDateField(const Fields& fields, std::size_t index) {
  const auto value = field(fields, index);
  return value && isIisDate(*value);
}

}  // namespace

// Works out the names from the shape of the line, chiefly from where a field starting with "/"
// stands. The result is empty when the line does not begin with a date and a time, and it can be
// longer than `fields` when the line is shorter than its shape requires, so the caller must
// compare the sizes.
std::vector<std::string> iisFieldNames(const Fields& fields) {
  std::vector<std::string> names;
  const auto time = field(fields, 1);
  if (!isIisDateField(fields, 0) || !time || time->size() != 8 || !startsWithClockTime(*time)) {
    return names;
  }
  names.reserve(fields.size());
  names = {"Date", "Time"};
  // k is the index at which the fields after date, time and service begin. Take date, time,
  // W3SVC1, WEB, server, GET, /a: parseIISWebLog joins the two service fields, k becomes 3, and
  // the URL is found at k + 2 = 5.
  std::size_t k = 2;
  if (beginsWith(fields, 2, "W3SVC")) {
    names.emplace_back("ServiceType");
    k = beginsWith(fields, 6, "/") ? 4 : 3;
  }
  if (beginsWith(fields, k + 2, "/")) {
    for (const char* name :
         {"ServerAddr", "Protocol", "URL", "Field:0", "Field:1", "User", "clientAddr"}) {
      names.emplace_back(name);
    }
    // The seven names above cover k to k + 6, so k + 7 is the first field still open. A protocol
    // version there, such as HTTP/1.1, marks the long form; otherwise that field is the agent.
    if (!beginsWith(fields, k + 7, "HTTP/")) {
      names.emplace_back("Agent");
      // The field after the agent is a referrer if it looks like a link, an unnamed extra if the
      // line has exactly k + 13 fields, and otherwise already the return code.
      if (beginsWith(fields, k + 8, "http")) {
        names.emplace_back("Referrer");
      } else if (fields.size() == k + 13) {
        names.emplace_back("Field:2");
      }
      names.emplace_back("ReturnCode");
    } else {
      // The long form needs all nine of these. Without a service field that makes 2 + 7 + 9 = 18
      // names, and parseIISWebLog keeps a shorter line whole.
      for (const char* name : {"Field:2", "Agent", "Field:3", "Referrer", "Field:4", "ReturnCode",
                               "Field:5", "Field:6", "BytesReceived"}) {
        names.emplace_back(name);
      }
    }
  } else {
    names.emplace_back("ReturnCode");
    // With exactly k + 8 fields the agent directly follows the return code; with any other count
    // one unnamed field stands between them.
    if (fields.size() != k + 8) {
      names.emplace_back("Field:0");
    }
    names.emplace_back("Agent");
  }
  // Fields left over are numbered from AField:0, which makes the list at least as long as
  // `fields`. Names already in excess are not removed.
  for (std::size_t extra = 0; names.size() < fields.size(); ++extra) {
    names.push_back("AField:" + std::to_string(extra));
  }
  return names;
}

// One expression must cover the line to its end, so a size of "-" or anything after the size, as
// in the combined format, leaves the line whole. The captures refer into record.text and are
// copied out before the function returns.
void parseApacheLog(const LogRecordView& record, LogFields& out) {
  static const boost::regex line(
      R"re(^(?<hostname>(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]*[a-zA-Z0-9])\.)*([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9\-]*[A-Za-z0-9])) (?<IdentityCheck>-) (?<user>\w*) \[(?<RequestTime>.*)\] \"(?<RequestType>(GET|POST|PUT|DELETE|PATCH)) (?<Resource>\/[^ ]*) (?<protocol>HTTPS?\/\d\.\d)\" (?<ReturnCode>\d{3}) (?<ObjectSize>\d+))re");
  boost::match_results<std::string_view::const_iterator> groups;
  bool matched = false;
  try {
    matched = boost::regex_match(record.text.begin(), record.text.end(), groups, line);
  } catch (const std::runtime_error&) {
    matched = false;  // the expression's complexity limit: the line stays whole
  }
  if (!matched) {
    addRaw(record, out);
    debug("Failed to match apache common format specification. Falling back to default raw string");
    return;
  }
  struct Key {
    std::string_view group;  // the member of "Event.Data" holding the field, or none
    std::string_view name;
    std::string_view capture;
  };
  // Ties each named capture to its output name and group. For "GET /a HTTP/1.1" the member Request
  // gets Type GET, Resource /a and Protocol HTTP/1.1; entries without a group go directly under
  // "Event.Data".
  static constexpr std::array<Key, 9> kKeys = {{
      {{}, "Hostname", "hostname"},
      {{}, "IdentityCheck", "IdentityCheck"},
      {{}, "User", "user"},
      {kRequest, "Time", "RequestTime"},
      {kRequest, "Type", "RequestType"},
      {kRequest, "Resource", "Resource"},
      {kRequest, "Protocol", "protocol"},
      {{}, "ReturnCode", "ReturnCode"},
      {{}, "ObjectSize", "ObjectSize"},
  }};
  out.data.reserve(kKeys.size());
  for (const Key& key : kKeys) {
    out.data.push_back({key.group, std::string(key.name), groups[std::string(key.capture)].str()});
  }
}

// Empty columns must be kept: "a,,b" has to count as three fields, or the names after the gap
// would move to the wrong values.
void parseExchMTLog(const LogRecordView& record, LogFields& out) {
  parseFixed(record, out, Vexlo::commaFieldsKeepEmpty(), kExchNames, true);
}

void parseExch2008MTLog(const LogRecordView& record, LogFields& out) {
  parseFixed(record, out, Vexlo::commaFieldsKeepEmpty(), kExch2008Names, true);
}

void parseExch2013MTLog(const LogRecordView& record, LogFields& out) {
  static const auto names = exch2013Names();
  Fields fields = split(record.text, Vexlo::commaFieldsKeepEmpty());
  // With 26 fields, 0 to 10 keep their places and the old 11 to 25 become 12 to 26, so the names
  // after the gap fit again.
  if (fields.size() == names.size() - 1) {
    // The older form has no network message id: it stands empty in its place.
    fields.insert(fields.begin() + 11, std::string());
  }
  if (fields.size() != names.size()) {
    addRaw(record, out);
    return;
  }
  addData(out, names, std::move(fields));
}

void parseIISWebLog(const LogRecordView& record, LogFields& out) {
  Fields fields = splitRuns(record.text, ' ');
  const auto second = field(fields, 1);
  // The six-field layout is tried first. For date, time, client, GET, /a, 200 iisFieldNames would
  // return 11 names, and the line would be kept whole instead of split.
  if (fields.size() == kIisShortNames.size() && isIisDateField(fields, 0) && second &&
      startsWithClockTime(*second)) {
    addData(out, kIisShortNames, std::move(fields));
    return;
  }
  // This has to happen before iisFieldNames, which expects one service field. The join takes the
  // URL from index 6 to 5.
  if (beginsWith(fields, 2, "W3SVC") && beginsWith(fields, 6, "/")) {
    // Site and computer name are one field.
    fields[2] += " " + fields[3];
    fields.erase(fields.begin() + 3);
  }
  auto names = iisFieldNames(fields);
  if (names.empty() || names.size() != fields.size()) {
    addRaw(record, out);
    debug("IIS: Malformed event");
    return;
  }
  addData(out, std::move(names), std::move(fields));
}

void parseISAFWSLog(const LogRecordView& record, LogFields& out) {
  parseFixed(record, out, Vexlo::tabFields(), kIsaFwsNames, true);
}

// Starts from the 19 names of the shortest form and inserts the optional columns the line turns
// out to have, going from left to right. An insertion moves the later places by one, which is why
// the indexes are raised along with it.
void parseISAWebLog(const LogRecordView& record, LogFields& out) {
  static const boost::regex iso_date(R"re(^2\d{3}-\d{2}-\d{2}$)re");
  static const boost::regex us_date(R"re(^[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9]$)re");
  Fields fields = split(record.text, Vexlo::tabFields());
  if (fields.size() < 5) {
    addRaw(record, out);
    debug("ISAWebLog: Missing fields");
    return;
  }
  // In this layout index 1 is the user name and the date stands at 3 or 4. A date at 1 shows
  // another order of columns, for which the names below would be wrong.
  if (fullMatch(fields, 1, iso_date) || fullMatch(fields, 1, us_date)) {
    addRaw(record, out);
    return;
  }
  std::vector<std::string> names = {
      "ClientIP",        "ClientUserName",      "ClientAgent",      "LogDate",
      "LogTime",         "ProxyName",           "ReferringServerName", "DestinationHost",
      "DestinationHostIP", "DestinationHostPort", "ProcessingTime", "BytesRecieved",
      "BytesSent",       "Protocol",            "Operation",        "URI",
      "ObjectSource",    "ResultCode",          "CacheInfo"};
  // Places of the optional columns in the shortest form: a service name would come before
  // ProxyName (5), a transport before Operation (14), a MIME type before ObjectSource (16).
  std::size_t service = 5;
  std::size_t transport = 14;
  std::size_t mime = 16;
  const auto is = [&fields](std::size_t index, std::initializer_list<std::string_view> values) {
    const auto value = field(fields, index);
    if (!value) {
      return false;
    }
    for (const auto candidate : values) {
      if (*value == candidate) {
        return true;
      }
    }
    return false;
  };
  if (is(3, {"Y", "N"})) {
    names.insert(names.begin() + 3, "AuthenticationStatus");
    ++service;
    ++transport;
    ++mime;
  }
  if (is(service, {"w3proxy", "fwserv", "w3reverseproxy"})) {
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(service), "ServiceName");
    ++transport;
    ++mime;
  }
  if (is(transport, {"TCP", "UDP"})) {
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(transport), "Transport");
    ++mime;
  }
  // A MIME type has no fixed value to test for, so a count that differs is taken as the sign of
  // it. With Y at 3, w3proxy at 6 and TCP at 16 there are 22 names; a line of 23 fields then gets
  // Mimetype at 19. A count still different after that is not refused: addData pairs as far as
  // both lists go.
  if (names.size() != fields.size()) {
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(mime), "Mimetype");
  }
  addData(out, names, std::move(fields));
}

void parseMSProxySvr(const LogRecordView& record, LogFields& out) {
  parseFixed(record, out, Vexlo::tabFields(), kMsProxyNames, true);
}

void parseSMTPSvcLog(const LogRecordView& record, LogFields& out) {
  parseFixed(record, out, Vexlo::spaceFields(), kSmtpNames, true);
}

void parseSquidProxyLog(const LogRecordView& record, LogFields& out) {
  static const boost::regex native_start(R"re(^[0-9]+\.[0-9]+ )re");
  static const boost::regex common(R"re(^(\S+) (\S+) (\S+) \[([^\]]+)\] "([^"]+)" (\S+) (\S+) (.*))re");
  const auto& text = record.text;
  // In Boost an anchor ^ also matches after a line break. match_continuous ties the search to the
  // very start, so digits on a later line of the text cannot select the native form.
  if (boost::regex_search(text.begin(), text.end(), native_start, boost::match_continuous)) {
    // Squid pads its columns (the elapsed time is six wide): a run of blanks is one separator.
    Fields fields = split(text, Vexlo::spaceFields());
    // Eight fields are enough, although there are ten names: "pp" and "type" may be missing.
    // Fields after the tenth are dropped.
    if (fields.size() > 7) {
      addData(out, kSquidNativeNames, std::move(fields));  // names without a field get no key
    } else {
      addRaw(record, out);
    }
    return;
  }
  boost::match_results<std::string_view::const_iterator> groups;
  bool matched = false;
  try {
    matched = boost::regex_match(text.begin(), text.end(), groups, common);
  } catch (const std::runtime_error&) {
    matched = false;
  }
  if (!matched) {
    addRaw(record, out);
    return;
  }
  Fields fields;
  // Group 0 is the whole match, so the fields begin at 1. The eighth group takes the rest of the
  // line, blanks included.
  for (std::size_t group = 1; group <= kSquidCommonNames.size(); ++group) {
    fields.push_back(groups[static_cast<int>(group)].str());
  }
  addData(out, kSquidCommonNames, std::move(fields));
}

// The first tab field has to be the header with host name and system id, the rest "name: value"
// pairs. It is all or nothing: the pairs gather in `data` and reach `out` only if no field spoiled
// the line.
void parseVMSLog(const LogRecordView& record, LogFields& out) {
  static const boost::regex header(
      R"re(^[^:]* on (?<hostname>[^,]+), system id: (?<system_id>\d+))re");
  // The name ends at the first colon, later ones belong to the value: "Status: login: failed"
  // gives the name Status and the value "login: failed".
  static const boost::regex name_value(R"re(^(?<name>[^:]+):\s*(?<value>[\S ]+))re");
  const Fields fields = split(record.text, Vexlo::tabFields());
  boost::smatch groups;
  if (fields.empty() || !matchWhole(fields[0], groups, header)) {
    addRaw(record, out);
    debug("Failed to extract fields");
    return;
  }
  LogFields data;
  addField(data, "Hostname", groups["hostname"].str());
  addField(data, "System ID", groups["system_id"].str());
  bool whole = true;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    boost::smatch pair;
    if (matchWhole(fields[i], pair, name_value)) {
      addField(data, pair["name"].str(), pair["value"].str());
      // Once false, `whole` stays false, here because of a field named "f" or below because of one
      // that does not match. The loop goes on regardless, so each field that does not match is
      // logged.
      whole = whole && pair["name"].str() != "f";
    } else {
      debug("Couldnt parse field");
      whole = false;
    }
  }
  if (!whole) {
    addRaw(record, out);
    return;
  }
  out.data = std::move(data.data);
}

// Compares the layout name exactly, case included. Null means there is no parser for it, which
// parseFields answers by keeping the line whole.
FieldParser findFieldParser(std::string_view layout) {
  static constexpr std::array<std::pair<std::string_view, FieldParser>, 11> kParsers = {{
      {"ApacheLog", &parseApacheLog},
      {"ExchMTLog", &parseExchMTLog},
      {"Exch2008MTLog", &parseExch2008MTLog},
      {"Exch2013MTLog", &parseExch2013MTLog},
      {"IISWebLog", &parseIISWebLog},
      {"ISAFWSLog", &parseISAFWSLog},
      {"ISAWebLog", &parseISAWebLog},
      {"MSProxySvr", &parseMSProxySvr},
      {"SMTPSvcLog", &parseSMTPSvcLog},
      {"SquidProxyLog", &parseSquidProxyLog},
      {"VMSLog", &parseVMSLog},
  }};
  for (const auto& [name, parser] : kParsers) {
    if (name == layout) {
      return parser;
    }
  }
  return nullptr;
}

// A layout parser takes precedence. The path becomes the event source only for the generic log
// type; a type unknown here still yields its text, without a source.
void parseFields(const LogRecordView& record, LogFields& fields) {
  if (const auto parser = findFieldParser(record.source_type)) {
    parser(record, fields);
    return;
  }
  if (record.source_type == Vexlo::kGenericLogTypeName) {
    fields.event_source = std::string(record.path);
  }
  addRaw(record, fields);
}

void parseFields(const LogRecordView& record, ptree& tree) {
  LogFields fields;
  parseFields(record, fields);
  addToTree(fields, tree);
}

// The fixed names "Event.System.EventSource" and "Event.Data" are dotted paths on purpose, unlike
// the field names, which come from the log.
void addToTree(const LogFields& fields, ptree& tree) {
  if (fields.event_source) {
    tree.add("Event.System.EventSource", *fields.event_source);
  }
  ptree data;
  for (const LogField& field : fields.data) {
    // Names are keys, never paths: a name holding "." stays one member.
    ptree* parent = &data;
    if (!field.group.empty()) {
      const std::string group(field.group);
      // The first field of a group creates its member and the later ones join it, so the four
      // Request fields of an Apache line end up in one Request.
      auto found = data.find(group);
      parent =
          found == data.not_found() ? &data.push_back({group, ptree()})->second : &found->second;
    }
    // push_back does not replace, so two fields of the same name, as a VMS line may have, both
    // stay in the tree.
    parent->push_back({field.name, ptree(field.value)});
  }
  // add_child appends as well: a second call with the same tree would give it a second
  // "Event.Data".
  tree.add_child("Event.Data", data);
}

}  // namespace LogAudit
