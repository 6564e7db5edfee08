/*
 * Turns a log directive into text and back, and refuses text whose values it cannot use. toString
 * writes the fields in a fixed order; fromText has WatchValidator split the text into groups in
 * that same order and builds a directive from them. The pattern settles only the shape, so
 * validateText goes on to check numbers, types, counts and filters, and fromText relies on this
 * when it reads numbers without testing them. Names and descriptions of log types come from a
 * shared table.
 */
#include "logaudit/watch_directive.h"

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include "logaudit/log_type_table.h"
#include "vexlo/settings/path_validators.h"
#include "vexlo/vocabulary/log_audit.h"

namespace LogAudit {

namespace {

// A decimal number that fits T: digits only, nothing else.
template <typename T>
std::optional<T> strictNumber(const std::string& text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12a" parses as 12 with the end
  // short of the text, and is refused here. A number too large for T comes back as an error.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// A state that does not fit any number is as unknown as any other: New.
Vexlo::EntityState stateFromText(const std::string& text) {
  // validateText does not check the size of this number, so an unusable one has to be settled
  // here.
  const auto number = strictNumber<std::int64_t>(text);
  return number ? Vexlo::entityStateFromNumber(*number) : Vexlo::EntityState::New;
}

std::string quoted(const std::string& key, const std::string& value) {
  return key + "=\"" + value + "\"";
}

// Taking an rvalue lets callers pass a validator built on the spot. A refusal leaves as the
// validator's exception.
void check(Vexlo::Validatable&& validator, const std::string& text) {
  validator.setText(text);
  validator.validate();
}

// The largest number of lines or files a directive counts, as the page offers it.
constexpr std::uint32_t kLargestCount = 65535;

void checkCount(const std::string& what, const std::string& text) {
  try {
    // The validator's own message is replaced by one that names the field, such as: Fixed number
    // of lines "abc" is not a number from 1 to 65535.
    check(Vexlo::NumberValidator<>(1, kLargestCount), text);
  } catch (const Vexlo::ValidationException&) {
    throw Vexlo::ValidationException(what + " \"" + text + "\" is not a number from 1 to " +
                                     std::to_string(kLargestCount));
  }
}

}  // namespace

WatchDirective::WatchDirective() { reset(); }

WatchDirective::WatchDirective(const std::string& path)
    : Vexlo::FileWatchDirective(path), log_{0, ""}, watch_{kAll, ""}, line_{kSingleLine, "1"} {}

void WatchDirective::reset() {
  log_ = {0, ""};
  watch_ = {kAll, "1"};
  line_ = {kSingleLine, "1"};
  Vexlo::FileWatchDirective::reset();
}

// State and UUID are not among the arguments; fromText sets them afterwards.
void WatchDirective::set(std::uint32_t features, Pair log, Pair watch, Pair line,
                         const std::string& dir_filter, const std::string& file_filter) {
  log_ = std::move(log);
  watch_ = std::move(watch);
  line_ = std::move(line);
  setFilters(features, dir_filter, file_filter);
}

// Fields follow each other with no separator: a log pair of 0 and "" begins the text as
// logtype=0logval=""linetype=. The order must stay that of the groups fromText reads.
std::string WatchDirective::toString() const {
  std::string text = "logtype=" + std::to_string(log_.first);
  text += quoted("logval", log_.second);
  text += "linetype=" + std::to_string(line_.first);
  text += quoted("lineval", line_.second);
  text += "watchtype=" + std::to_string(watch_.first);
  text += quoted("watchval", watch_.second);
  text += quoted("dirfilter", getDirFilter());
  text += quoted("filefilter", getFileFilter());
  text += "features=" + std::to_string(getFeatures());
  text += "state=";
  text += stateDigit();
  text += "uuid=" + getUuid();
  return text;
}

// Returns null and fills `error` when validation fails; on success `error` is left as it was.
std::shared_ptr<WatchDirective> WatchDirective::fromText(const std::string& text,
                                                         std::string& error) {
  // boost::smatch keeps iterators into the matched text, not copies, so the validator stays alive
  // until the last group is read.
  WatchValidator validator;
  validator.setText(text);
  boost::smatch groups;
  try {
    validator.validateText(groups);
  } catch (const Vexlo::ValidationException& e) {
    error = e.what();
    return nullptr;
  }
  // The validator made sure that every number fits.
  const auto log_type = strictNumber<std::int32_t>(groups[1].str());
  const auto line_type = strictNumber<std::int32_t>(groups[3].str());
  const auto watch_type = strictNumber<std::int32_t>(groups[5].str());
  const auto features = strictNumber<std::uint32_t>(groups[9].str());
  auto directive = std::make_shared<WatchDirective>();
  const bool custom = *log_type == kCustomLogType;
  const bool counted = *watch_type == kFirstN || *watch_type == kLastN;
  // Values that the chosen type does not use are dropped: a log value is kept only for a custom
  // type, and a watch value of "7" becomes "1" unless the type is kFirstN or kLastN.
  directive->set(*features, {*log_type, custom ? groups[2].str() : std::string()},
                 {*watch_type, counted ? groups[6].str() : std::string("1")},
                 {*line_type, groups[4].str()}, groups[7].str(), groups[8].str());
  directive->setState(stateFromText(groups[10].str()));
  directive->setUuid(groups[11].str());
  return directive;
}

std::vector<std::pair<std::string, std::string>> WatchDirective::logTypeList() {
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& row : logTypeTable) {
    list.emplace_back(std::to_string(row.number), std::string(row.description));
  }
  return list;
}

std::string WatchDirective::logTypeName(const Pair& log) {
  // Tested before the table, so that a custom type shows its own name and not a table entry.
  if (log.first == kCustomLogType) {
    return log.second;
  }
  const auto* row = Vexlo::findLogType(log.first);
  return row == nullptr ? std::string("None") : std::string(row->name);
}

WatchDirective::Pair WatchDirective::logTypeFromName(const std::string& name) {
  const auto* row = Vexlo::findLogType(std::string_view(name));
  if (row == nullptr) {
    // An unknown name is no error: it becomes a custom type that carries the name, which
    // logTypeName gives back unchanged.
    return {kCustomLogType, name};
  }
  return {row->number, ""};
}

std::string WatchDirective::lineTypeText(const Pair& line) {
  switch (line.first) {
    case kFixedLines:
      return "Fixed (" + line.second + ")";
    case kSeparated:
      return "Separator (" + line.second + ")";
    default:
      return "Single Line";
  }
}

WatchValidator::WatchValidator()
    : Vexlo::RegexMatchValidator(std::string(Vexlo::watchDirectivePattern)) {}

void WatchValidator::validate() {
  boost::smatch results;
  validateText(results);
}

void WatchValidator::validateText(boost::smatch& results) {
  Vexlo::RegexMatchValidator::validateText(results);
  constexpr std::size_t kGroups = 11;
  // Entry 0 is the whole match, so 11 groups need a size of 12. Boost also counts groups that
  // matched nothing, so this tests the pattern's groups rather than empty fields.
  if (results.size() < kGroups + 1) {
    throw Vexlo::ValidationException("Directive does not have enough fields");
  }
  const auto log_type = strictNumber<std::int32_t>(results[1].str());
  const auto line_type = strictNumber<std::int32_t>(results[3].str());
  const auto watch_type = strictNumber<std::int32_t>(results[5].str());
  // Features are unsigned, so 4294967295 still fits there, while the three types stop at
  // 2147483647.
  if (!log_type || !line_type || !watch_type || !strictNumber<std::uint32_t>(results[9].str())) {
    throw Vexlo::ValidationException("Invalid directive format: a number does not fit in 32 bits");
  }
  // A type outside its table would be read as some default, not as what was meant.
  if (Vexlo::findLogType(*log_type) == nullptr) {
    throw Vexlo::ValidationException("Log type " + results[1].str() + " is not a known log type");
  }
  // Only the two ends are compared, so a line type added outside them must move a bound here as
  // well.
  if (*line_type < WatchDirective::kSingleLine || *line_type > WatchDirective::kSeparated) {
    throw Vexlo::ValidationException("Line type " + results[3].str() + " is not a known line type");
  }
  if (*watch_type < WatchDirective::kAll || *watch_type > WatchDirective::kLastN) {
    throw Vexlo::ValidationException("Watch type " + results[5].str() +
                                     " is not a known watch type");
  }
  // Checked for every log type, even those whose value fromText then drops.
  check(Vexlo::SimpleFileNameValidator(), results[2].str());
  if (*line_type == WatchDirective::kFixedLines) {
    checkCount("Fixed number of lines", results[4].str());
  }
  if (*watch_type == WatchDirective::kFirstN || *watch_type == WatchDirective::kLastN) {
    checkCount("Fixed number of files", results[6].str());
  } else if (results[6].length() != 0) {
    // An uncounted watch type may leave the value empty, but one that is given must still be a
    // number.
    check(Vexlo::NumberValidator<>(), results[6].str());
  }
  check(Vexlo::DirFilterValidator(), results[7].str());
  check(Vexlo::FileFilterValidator(), results[8].str());
}

}  // namespace LogAudit
