// vexlo/foundation/log.h
//
// The agent's diagnostic log. Every component owns a thread-safe logger that carries its channel
// name; one statement opens a record at a severity, and the core filter decides before any text is
// built whether the record exists at all:
//
//   static Vexlo::log::Logger logger = Vexlo::log::makeLogger("DM");
//   VEXLO_LOG(logger, info) << "Connected";
//
// Sinks, formatters and filters live in log.cpp only; this header pulls just the logger sources.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>

namespace Vexlo::log {

// Records, filters and thresholds use the number; the names are in `toString` (lower case, what
// log lines print) and `severityName` (upper case, for the debug file and agent messages).
enum severity_level { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

using Logger = boost::log::sources::severity_channel_logger_mt<severity_level, std::string>;

// A logger whose records carry `channel`.
Logger makeLogger(const std::string& channel);

// Adds the global attributes and the console sink (standard error) with the console line
// "[N V][time][channel][severity] message". Call once at process start.
void init(const std::string& product_short_name, const std::string& version);

// Named channel: that channel passes at `level` and above, every channel without an entry is
// silenced. Empty channel: every record at `level` and above passes.
void setLevel(const std::string& channel, severity_level level);

// Applies a level setting: a number, a list of channel:level pairs, or one level name. A bad
// level setting is logged on "Logging" at fatal; always returns true.
bool setLevels(const std::string& level_text);

// True when the levels set so far let a record of `level` pass on some channel: a cheap test for
// code that would build a costly text for every event only to see the record dropped.
bool mayPass(severity_level level);
// "TRACE" .. "FATAL"; any number other than 1..5 gives "TRACE".
std::string severityName(int severity);

// "trace" .. "fatal"; a number outside 0..5 gives its decimal text.
std::string toString(int severity);

std::ostream& operator<<(std::ostream& stream, severity_level level);

// The logger of the general channel "---".
Logger& general();

// Forgets every channel level and removes the core filter, so that each test starts from the
// state of a fresh process. Never called by the agent.
void resetLevelsForTest();

}  // namespace Vexlo::log

namespace Vexlo {

// The one escape for text from outside the agent (a record, a file, a request, a peer's answer)
// inside a log message: every byte below 0x20, 0x7F and "\\" written as "\\xHH", other bytes as
// they are. Such a text then can neither end the log line nor start a forged one, and what it held
// can be read back exactly.
std::string escapeControlCharacters(std::string_view text);

}  // namespace Vexlo

#define VEXLO_LOG(logger, level) BOOST_LOG_SEV(logger, ::Vexlo::log::level)
