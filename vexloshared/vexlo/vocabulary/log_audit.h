// vexlo/vocabulary/log_audit.h
//
// The shared texts and tables of log-file monitoring: the known log types, the watch and filter
// directive patterns with the meaning of their groups, the patterns and separator of the older
// (schema 4000) settings, two type names, and the field separators of the log-format parsers.
//
// Texts and the log-type table are compile-time constants; the separators are built on first use.
// The directive patterns are texts: their users compile them (Perl syntax, no flags).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <boost/token_functions.hpp>

namespace Vexlo {

// Name and description of the NCR ATM journal log type, which its event class reports.
inline constexpr std::string_view kNcrAtmLogTypeName = "NCRATMLog";
inline constexpr std::string_view kNcrAtmLogTypeDescription = "NCR ATM Journal Logs";

struct LogType {
  std::string_view name;
  std::string_view description;
  std::int32_t number;
};

// The known log types in the order the watch page lists them. The numbers are the ones stored in
// log directives and are not in record order: "MSDNSServer" (13) follows "MSProxySvr" (8), 14 and
// 15 follow 11, and "CustomLog" (12, the number of every layout the user names himself) is last.
inline constexpr std::array<LogType, 16> logTypes{{
    {"GenericLog", "Generic log format(default)", 0},
    {"ApacheLog", "Apache web logs", 1},
    {"ExchMTLog", "Exchange message tracking logs pre 2007", 2},
    {"Exch2008MTLog", "Exchange message tracking logs 2007", 3},
    {"Exch2013MTLog", "Exchange message tracking logs 2010/2013", 4},
    {"IISWebLog", "Microsoft IIS web server logs", 5},
    {"ISAFWSLog", "Microsoft ISA firewall logs", 6},
    {"ISAWebLog", "Microsoft ISA web logs", 7},
    {"MSProxySvr", "Microsoft proxy server logs", 8},
    {"MSDNSServer", "Microsoft DNS server logs", 13},
    {"SMTPSvcLog", "Microsoft SMTP logs", 9},
    {"SquidProxyLog", "Squid proxy logs", 10},
    {"VMSLog", "VMS Security Logs", 11},
    {kNcrAtmLogTypeName, kNcrAtmLogTypeDescription, 14},
    {"DHCPLog", "DHCP Logs", 15},
    {"CustomLog", "Custom Event log", 12},
}};

// The record of a log-type number or name (exact comparison); null when there is none.
const LogType* findLogType(std::int32_t number);
const LogType* findLogType(std::string_view name);

// Name of the generic log type (record 0), compared with a watch's type name.
inline constexpr std::string_view kGenericLogTypeName = "GenericLog";
// Record name with which a log-file watch creates its record reader.
inline constexpr std::string_view kJournalRecordName = "JournalRec";

// One log watch. Groups: 1 log type, 2 log value, 3 line type, 4 line value, 5 watch type,
// 6 watch value, 7 directory filter, 8 file filter, 9 features, 10 state, 11 uuid. The quoted
// values are greedy, so a value may hold double quotes as long as the rest still matches.
inline constexpr std::string_view watchDirectivePattern =
    R"re(^logtype=(\d+)logval="(.*)"linetype=(\d+)lineval="(.*)"watchtype=(\d+)watchval="(.*)"dirfilter="(.*)"filefilter="(.*)"features=(\d+)state=(\d+)uuid=(\S+)$)re";

// One log filter. Groups: 1 criticality list (one to ten numbers, the last of one digit),
// 2 operator "=" or "!=", 3 match text, 4 regex flag, 5 state, 6 uuid.
inline constexpr std::string_view filterDirectivePattern =
    R"re(^criticality=((?:\d{1,2},){0,9}(?:\d{1}))(?:match(=|!=)"(.*)")regex=(\d+)state=(\d+)uuid=(\S+)$)re";

// An older filter value: 1 the match text between two asterisks, 2 one digit after a TAB
// (0 becomes "=", any other digit "!=").
inline constexpr std::string_view oldFilterPattern = R"re(^\*(.*)\*\t(\d{1})$)re";
// The check of older log entries; one of its alternatives is .*, so every text passes.
inline constexpr std::string_view oldLogEntryPattern =
    R"re(^[:alnum:]+|.*|[:alnum:]|[0-1]|[0-4]|[:number:]$)re";

// Config value naming the separator of an older multi-part log entry, and the separator used when
// it is not set.
inline constexpr std::string_view kOldEntrySeparatorKey = "Separator";
inline constexpr std::string_view kOldEntryDefaultSeparator = "|";

// Field separators of the log-format parsers; each drops its delimiter. "Keep empty" yields an
// empty field for adjacent delimiters and for one at either end of the line.
const boost::char_separator<char>& tabFields();
const boost::char_separator<char>& spaceFields();
const boost::char_separator<char>& spaceFieldsKeepEmpty();
const boost::char_separator<char>& commaFieldsKeepEmpty();

}  // namespace Vexlo
