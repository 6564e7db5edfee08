/*
 * Turns the comma-separated criticality text into ten checked values and back into text or
 * numbers. Parsing cuts the text into fields, checks the native level first and then hands it to
 * the other checks, which derive a replacement from it when their own field is refused. Validators
 * report refusal by exception; here that becomes a plain yes or no, so a bad field never stops the
 * parse.
 */
#include "vexlo/settings/criticality_set.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>

#include "vexlo/foundation/log.h"
#include "vexlo/settings/validators.h"

namespace {

// Takes an rvalue reference to the base so that a temporary of any validator type can be passed
// directly. Only ValidationException means refusal; other exceptions go on to the caller.
bool accepts(Vexlo::Validatable&& validator, const std::string& text) {
  validator.setText(text);
  try {
    validator.validate();
    return true;
  } catch (const Vexlo::ValidationException&) {
    return false;
  }
}

// The replacement of a refused field by the native level "0" to "4"; "5" for any other.
std::string byNativeLevel(const std::string& native, const std::array<const char*, 5>& by_level) {
  // Levels are compared as text, so "3" matches but "03" would not and would end at "5".
  for (std::size_t level = 0; level < by_level.size(); ++level) {
    if (native == std::to_string(level)) {
      return by_level[level];
    }
  }
  return "5";
}

}  // namespace

CriticalitySet::CriticalitySet() : values_{"0", "4", "4", "4", "0", "1", "0", "0", "0", "0"} {}

// Empty texts do not convert, so toNumbers on a cleared set logs an error and stores nothing.
void CriticalitySet::clear() {
  for (auto& value : values_) {
    value.clear();
  }
}

std::vector<std::string> CriticalitySet::split(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    // Dropping an empty piece moves the later fields one place left: "3,,5" yields "3" and "5" in
    // the first two places. A piece of blanks is kept and becomes an empty text, so it holds its
    // place.
    if (comma > start) {
      pieces.push_back(boost::algorithm::trim_copy(text.substr(start, comma - start)));
    }
    start = comma + 1;
  }
  // Only pads, never shortens; a longer text returns more than ten pieces, and parse ignores the
  // extra ones.
  if (pieces.size() < kCount) {
    pieces.resize(kCount);
  }
  return pieces;
}

// With no syslog default, "1,9,9,9,11,0" gives 1,6,6,6,3,3,0,0,0,0: each refused field takes its
// replacement for native level 1.
void CriticalitySet::parse(const std::string& text, const std::string& syslog_default) {
  const auto pieces = split(text);
  if (pieces.size() < kUsed) {
    return;
  }
  // Must come first, since the checks below read values_[0] for their replacements.
  values_[0] = validateNativeCriticality(pieces[0]);
  for (std::size_t i = 1; i <= 3; ++i) {
    values_[i] = validateSyslogCriticality(pieces[i], values_[0], syslog_default);
  }
  values_[4] = validateCefCriticality(pieces[4], values_[0]);
  values_[5] = validateLeefCriticality(pieces[5], values_[0]);
  // The reserved places become "0" whatever the text held there.
  std::fill(values_.begin() + kUsed, values_.end(), std::string("0"));
}

void CriticalitySet::toNumbers(std::span<std::int32_t, kUsed> block, const CriticalitySet& set) {
  static Vexlo::log::Logger& logger = Vexlo::log::general();
  try {
    for (std::size_t i = 0; i < kUsed; ++i) {
      // stoi stops at the first character that is no digit, so "5x" stores 5; only a text without
      // a leading number ends the conversion as invalid.
      block[i] = std::stoi(set.values_[i]);
    }
  } catch (const std::invalid_argument& e) {
    VEXLO_LOG(logger, error) << "Criticality conversion error - Invalid Argument: " << e.what()
                             << "Default criticalities will be used.";
  } catch (const std::out_of_range& e) {
    VEXLO_LOG(logger, error) << "Criticality conversion error - Out of Range: " << e.what()
                             << "Default criticalities will be used.";
  }
}

std::string CriticalitySet::toString() const {
  std::string text;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i > 0) {
      text += ',';
    }
    text += values_[i];
  }
  return text;
}

std::string validateNativeCriticality(const std::string& text) {
  auto value = boost::algorithm::trim_copy(text);
  return accepts(Vexlo::VexloCriticalityValidator(), value) ? value : "0";
}

std::string validateSyslogCriticality(const std::string& text, const std::string& native,
                                      const std::string& syslog_default) {
  auto value = boost::algorithm::trim_copy(text);
  if (accepts(Vexlo::SyslogCriticalityValidator(), value)) {
    return value;
  }
  // "8" asks for a severity derived from the native level, so it is no default.
  if (!syslog_default.empty() && syslog_default != "8") {
    return syslog_default;
  }
  // The syslog scale runs the other way, with lower numbers more severe, so native 4 maps to 3 and
  // native 0 to 7.
  return byNativeLevel(native, {"7", "6", "5", "4", "3"});
}

std::string validateCefCriticality(const std::string& text, const std::string& native) {
  auto value = boost::algorithm::trim_copy(text);
  return accepts(Vexlo::CEFCriticalityValidator(), value)
             ? value
             : byNativeLevel(native, {"0", "3", "5", "8", "10"});
}

std::string validateLeefCriticality(const std::string& text, const std::string& native) {
  auto value = boost::algorithm::trim_copy(text);
  // This scale starts at 1, so native 0 maps to "1" where the CEF table has "0".
  return accepts(Vexlo::LEEFCriticalityValidator(), value)
             ? value
             : byNativeLevel(native, {"1", "3", "5", "8", "10"});
}

std::string criticalityToText(int level) {
  switch (level) {
    case -1:
      return "IGNORED";
    case 1:
      return "INFO";
    case 2:
      return "WARNING";
    case 3:
      return "PRIORITY";
    case 4:
      return "CRITICAL";
    default:
      return "CLEAR";
  }
}
