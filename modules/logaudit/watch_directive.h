// logaudit/watch_directive.h
//
// WatchDirective is one log directive: which files to watch (its FileWatchDirective part), in
// which log layout, how their text is cut into events and which matching files of a directory are
// read. It is stored as one text (toString) and read back from it (fromText); the page and the
// loader check a text with WatchValidator first.
//
// A plain value: no locks. The module configuration's mutex guards the list that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexlo/settings/agent_entity.h"
#include "vexlo/settings/file_watch_directive.h"
#include "vexlo/settings/validators.h"

namespace LogAudit {

class WatchDirective : public Vexlo::FileWatchDirective, public Vexlo::AgentEntity {
public:
  // A number and its text: (log type, custom layout name), (watch type, n), (line type, value).
  using Pair = std::pair<std::int32_t, std::string>;

  // Watch types: every matching file, the last in path order, the first, the first n, the last n.
  enum WatchType : std::int32_t { kAll = 0, kLast = 1, kFirst = 2, kFirstN = 3, kLastN = 4 };
  // Line types: one line per event, a fixed number of lines, events between separator words.
  enum LineType : std::int32_t { kSingleLine = 0, kFixedLines = 1, kSeparated = 2 };

  WatchDirective();
  // The path is the directory filter (older settings named a file or folder only); generic
  // layout, every file, one line per event.
  explicit WatchDirective(const std::string& path);
  // Every field; the copy starts in state New.
  WatchDirective(const WatchDirective&) = default;
  WatchDirective& operator=(const WatchDirective&) = default;

  // Generic layout, every file, one line per event, and the selection's reset.
  void reset() override;
  // Stores the three pairs, then the filters, from which the selection is derived.
  void set(std::uint32_t features, Pair log, Pair watch, Pair line, const std::string& dir_filter,
           const std::string& file_filter);

  Pair getLogType() const { return log_; }
  Pair getWatchType() const { return watch_; }
  Pair getLineType() const { return line_; }

  // logtype=..logval=".."linetype=..lineval=".."watchtype=..watchval=".."dirfilter=".."
  // filefilter=".."features=..state=..uuid=..
  std::string toString() const;

  // The directive a stored text describes. Null, with `error` set to the text to log, when the
  // text fails the directive checks or a number does not fit.
  static std::shared_ptr<WatchDirective> fromText(const std::string& text, std::string& error);

  // (number in decimal, description) of every log type, in table order.
  static std::vector<std::pair<std::string, std::string>> logTypeList();
  // The layout name of a log pair: the custom name for number 12, "None" for an unknown number.
  static std::string logTypeName(const Pair& log);
  // A table name (exact, case-sensitive) gives its number and no text; any other name is custom.
  static Pair logTypeFromName(const std::string& name);
  // "Fixed (n)", "Separator (words)" or "Single Line".
  static std::string lineTypeText(const Pair& line);

private:
  Pair log_{0, ""};
  Pair watch_{kAll, "1"};
  Pair line_{kSingleLine, "1"};
};

// Checks a directive text: the whole text must match the directive expression, every number fit
// in 32 bits, the log, line and watch types be in their tables, the custom name a simple name, a
// count of lines or files (for the types that count) a number from 1 to 65535, another watch
// value a number, the directory filter free of ? < > | " = and the file filter a valid file-name
// pattern. Throws ValidationException with the first failure.
class WatchValidator : public Vexlo::RegexMatchValidator {
public:
  WatchValidator();
  void validate() override;
  // The same checks; `results` holds the eleven groups afterwards.
  void validateText(boost::smatch& results) override;
};

}  // namespace LogAudit
