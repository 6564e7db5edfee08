// tests/vexloshared/vexlo/vocabulary/pattern_match.h
//
// Matching helpers for the pattern tests. Directive patterns are texts that their users compile
// with the default (Perl) syntax and match against the whole directive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex.hpp>

namespace vexlo_test {

// The captured groups of a successful match, group 1 first.
inline std::vector<std::string> capturedGroups(const boost::smatch& match) {
  std::vector<std::string> groups;
  for (std::size_t i = 1; i < match.size(); ++i) {
    groups.push_back(match[i].str());
  }
  return groups;
}

// The groups of a whole-text match of `pattern`, or nothing when the text does not match.
inline std::optional<std::vector<std::string>> matchGroups(std::string_view pattern,
                                                           const std::string& text) {
  const boost::regex compiled(pattern.begin(), pattern.end());
  boost::smatch match;
  if (!boost::regex_match(text, match, compiled)) {
    return std::nullopt;
  }
  return capturedGroups(match);
}

}  // namespace vexlo_test
