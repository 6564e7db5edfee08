/*
 * Compiles an objective's pattern once and searches record texts with it. A null expression_
 * stands for "matches everything", whether the pattern was empty of conditions or failed to
 * compile, so errors let records through and do not drop them.
 */
#include "VexloEventCollector/eventlog/objective_pattern.h"

#include <boost/locale/encoding_utf.hpp>
#include <boost/regex.hpp>
#include <stdexcept>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace {

// "^.*$", "^.*.*$", "^.*.*.*$" ...: what a match text of stars becomes, true for every subject.
bool anythingPattern(std::string_view pattern) {
  // Four characters is the shortest form, "^.*$". The inside must split into ".*" pairs: "^.*.*$"
  // has four inner characters, two pairs.
  if (pattern.size() < 4 || pattern.front() != '^' || pattern.back() != '$' ||
      (pattern.size() - 2) % 2 != 0) {
    return false;
  }
  for (std::size_t i = 1; i + 1 < pattern.size(); i += 2) {
    if (pattern[i] != '.' || pattern[i + 1] != '*') {
      return false;
    }
  }
  return true;
}

} // namespace

ObjectivePattern::ObjectivePattern() = default;

ObjectivePattern::ObjectivePattern(const std::string &pattern)
    : text_(pattern) {
  if (anythingPattern(pattern)) {
    return;
  }
  try {
    // Built in a local and stored only after assign succeeds, so a throw leaves expression_ null.
    // The locale is set before assign because compiling uses it.
    auto expression = std::make_shared<boost::wregex>();
    expression->imbue(Vexlo::wideTextLocale());
    expression->assign(toSubject(pattern), boost::regex::perl | boost::regex::icase);
    expression_ = std::move(expression);
  } catch (const boost::regex_error &e) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "wildmatch threw exception : regex_error : pattern " << pattern
        << " : Exception " << e.what();
  } catch (const std::runtime_error &e) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "wildmatch threw exception : runtime_error : pattern " << pattern
        << " : Exception " << e.what();
  }
}

bool ObjectivePattern::search(const std::wstring &subject) const {
  if (!expression_) {
    return true;
  }
  try {
    // Finds the pattern anywhere in the subject unless the pattern anchors itself.
    return boost::regex_search(subject, *expression_);
  } catch (const boost::regex_error &e) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "wildmatch threw exception : regex_error : pattern " << text_
        << " : Exception " << e.what();
  } catch (const std::runtime_error &e) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "wildmatch threw exception : runtime_error : pattern " << text_
        << " : Exception " << e.what();
  }
  return true;
}

// Pattern and subject must both pass through this conversion so that they are compared in the same
// form.
std::wstring ObjectivePattern::toSubject(std::string_view text) {
  return boost::locale::conv::utf_to_utf<wchar_t>(
      text.data(), text.data() + text.size(), boost::locale::conv::skip);
}
