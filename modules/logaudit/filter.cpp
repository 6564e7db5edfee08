#include "logaudit/filter.h"

#include <charconv>
#include <span>

#include <boost/regex.hpp>

#include "vexlo/foundation/common.h"
#include "vexlo/settings/criticality_set.h"
#include "vexlo/vocabulary/log_audit.h"

namespace LogAudit {

namespace {

// The expression the "*" wildcard becomes. "." takes every byte here, line feeds and NULs too, so
// it matches every text: the default filter need not run it on every line.
constexpr std::string_view kMatchEverything = "^.*$";

std::string expressionText(const std::string& match_text, bool regex) {
  return regex ? match_text : Vexlo::globToRegex(match_text, false);
}

const boost::regex& filterPattern() {
  static const boost::regex pattern{std::string(Vexlo::filterDirectivePattern)};
  return pattern;
}

const boost::regex& oldFilterPattern() {
  static const boost::regex pattern{std::string(Vexlo::oldFilterPattern)};
  return pattern;
}

std::string filterText(const std::string& criticalities, bool exclude,
                       const std::string& match_text, bool regex, char state,
                       const std::string& uuid) {
  std::string text = "criticality=" + criticalities + "match";
  text += exclude ? "!=" : "=";
  text += "\"" + match_text + "\"";
  text += regex ? "regex=1" : "regex=0";
  text += "state=";
  text += state;
  text += "uuid=" + uuid;
  return text;
}

}  // namespace

Filter::Filter()
    : expression_(std::make_shared<const boost::regex>(std::string(kMatchEverything))) {}

void Filter::setMatch(const std::string& match_text, bool regex) {
  const std::string expression = expressionText(match_text, regex);
  expression_ = std::make_shared<const boost::regex>(expression);
  matches_everything_ = expression == kMatchEverything;
  match_text_ = match_text;
  regex_ = regex;
}

Filter::Decision Filter::match(std::string_view text) const {
  if (!matches_everything_ && !boost::regex_match(text.begin(), text.end(), *expression_)) {
    return kUndecided;
  }
  return match_type_ == kInclude ? kKept : kDropped;
}

std::string Filter::toString() const {
  std::string criticalities;
  for (const auto value : criticalities_) {
    criticalities += std::to_string(value) + ",";
  }
  criticalities += "0,0,0,0";
  return filterText(criticalities, match_type_ == kExclude, match_text_, regex_, stateDigit(),
                    getUuid());
}

std::shared_ptr<Filter> Filter::fromText(const std::string& text,
                                         const std::string& syslog_default, std::string& error) {
  boost::smatch groups;
  if (!boost::regex_match(text, groups, filterPattern())) {
    error = "No match to re: " + std::string(Vexlo::filterDirectivePattern);
    return nullptr;
  }
  std::uint64_t regex_flag = 0;
  const std::string flag_text = groups[4].str();
  const auto [end, conversion] =
      std::from_chars(flag_text.data(), flag_text.data() + flag_text.size(), regex_flag);
  if (conversion != std::errc() || end != flag_text.data() + flag_text.size()) {
    error = "Invalid filter format: the regex flag is out of range";
    return nullptr;
  }

  auto filter = std::make_shared<Filter>();
  CriticalitySet criticalities;
  criticalities.parse(groups[1].str(), syslog_default);
  Criticalities values = filter->criticalities_;
  CriticalitySet::toNumbers(std::span<std::int32_t, CriticalitySet::kUsed>(values), criticalities);
  filter->criticalities_ = values;
  filter->match_type_ = groups[2].str() == "!=" ? kExclude : kInclude;
  const std::string match_text = groups[3].str();
  try {
    filter->setMatch(match_text, regex_flag != 0);
  } catch (const std::exception& e) {
    error = "Failed to compile regular expression: " + match_text + ": " + e.what();
    return nullptr;
  }
  const std::string state = groups[5].str();
  std::int64_t state_number = 2;
  std::from_chars(state.data(), state.data() + state.size(), state_number);
  filter->setState(Vexlo::entityStateFromNumber(state_number));
  filter->setUuid(groups[6].str());
  return filter;
}

std::optional<std::string> convertOldFilterText(const std::string& old_text) {
  boost::smatch groups;
  try {
    if (!boost::regex_match(old_text, groups, oldFilterPattern())) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return filterText("1,6,6,6,3,3,0,0,0,0", groups[2].str() != "0", "*" + groups[1].str() + "*",
                    false, '1', Vexlo::generateUuid());
}

}  // namespace LogAudit
