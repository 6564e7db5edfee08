#include "logaudit/filter.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <span>
#include <stdexcept>

#include <boost/regex.hpp>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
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

Vexlo::log::Logger& filterLog() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("LogAudit");
  return logger;
}

// Whether the glob covers the whole text, byte by byte: "*" any run of bytes, "?" any one byte,
// every other byte itself, as the glob's expression decides. Run without the expression because a
// backtracking engine spends time growing with the text's length to the power of the glob's
// asterisks: "*error*user*denied*" over a long line of errors and users exceeds the engine's
// limit. Here a mismatch only goes back to the last asterisk, so the cost stays within the text's
// length times the glob's.
bool globCovers(std::string_view glob, std::string_view text) {
  std::size_t g = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;  // the last asterisk met
  std::size_t star_text = 0;                  // where its run of bytes ends for now
  while (t < text.size()) {
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      star_text = t;
    } else if (g < glob.size() && (glob[g] == '?' || glob[g] == text[t])) {
      ++g;
      ++t;
    } else if (star != std::string_view::npos) {
      g = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') {
    ++g;
  }
  return g == glob.size();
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
    : expression_(std::make_shared<const boost::regex>(std::string(kMatchEverything))),
      failed_matches_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void Filter::setMatch(const std::string& match_text, bool regex) {
  const std::string expression = expressionText(match_text, regex);
  expression_ = std::make_shared<const boost::regex>(expression);
  failed_matches_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  matches_everything_ = expression == kMatchEverything;
  match_text_ = match_text;
  regex_ = regex;
}

Filter::Decision Filter::match(std::string_view text) const {
  const Decision decided = match_type_ == kInclude ? kKept : kDropped;
  if (matches_everything_) {
    return decided;
  }
  if (!regex_) {
    return globCovers(match_text_, text) ? decided : kUndecided;
  }
  try {
    return boost::regex_match(text.begin(), text.end(), *expression_) ? decided : kUndecided;
  } catch (const std::runtime_error& e) {
    // The engine gave up on this text (its complexity or memory limit). Ending the agent here
    // would end it again at every start, on the same unread line. The line is kept rather than
    // lost: an include filter keeps it, an exclude filter leaves it to the filters after it.
    const std::uint64_t failures = ++*failed_matches_;
    if (failures == 1 || failures % kFailuresPerLog == 0) {
      VEXLO_LOG(filterLog(), error)
          << "Filter \"" << match_text_ << "\" could not be matched against a text of "
          << text.size() << " bytes: " << e.what() << " : "
          << (match_type_ == kInclude ? "kept" : "left to the next filter") << " ("
          << failures << " such texts so far)";
    }
    return match_type_ == kInclude ? kKept : kUndecided;
  }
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
