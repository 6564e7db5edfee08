// vexlo/vocabulary/event_log.cpp
#include "vexlo/vocabulary/event_log.h"

#include <boost/regex.hpp>

namespace Vexlo {

const std::unordered_map<std::string_view, std::string_view>& registryRootNames() {
  // Lookup is exact and case-sensitive: "MACHINE" is found, "machine" is not. The views point at
  // literals, so the table owns no text.
  static const std::unordered_map<std::string_view, std::string_view> table{
      {"CLASSES_ROOT", "HKEY_CLASSES_ROOT"}, {"CURRENT_USER", "HKEY_CURRENT_USER"},
      {"MACHINE", "HKEY_LOCAL_MACHINE"},     {"USERS", "HKEY_USERS"},
      {"CONFIG", "HKEY_CURRENT_CONFIG"},
  };
  return table;
}

const boost::regex& subjectPattern() {
  static const boost::regex pattern(kSubjectPatternText.begin(), kSubjectPatternText.end());
  return pattern;
}

const boost::regex& targetSubjectPattern() {
  // The security ID is matched but not captured, so the account name is group 1 here and group 2
  // in subjectPattern().
  static const boost::regex pattern(kTargetSubjectPatternText.begin(),
                                    kTargetSubjectPatternText.end());
  return pattern;
}

const boost::regex& newProcessPattern() {
  static const boost::regex pattern(kNewProcessPatternText.begin(), kNewProcessPatternText.end());
  return pattern;
}

}  // namespace Vexlo
