// tests/vexloshared/vexlo/vocabulary/filter_patterns_test.cpp
#include "vexlo/vocabulary/filter_patterns.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/regex.hpp>

namespace {

// regex_match requires the pattern to cover the whole value. match_any lets Boost settle for
// whichever match it finds, which is enough for a yes or no answer.
bool matchesWhole(const boost::regex& pattern, const std::string& value) {
  return boost::regex_match(value, pattern, boost::match_default | boost::match_any);
}

// The lengths catch a character lost or added while editing, such as a backslash in an escape. A
// swap of equal length gets past them and is left to the truth table.
TEST(FileFilterPatterns, KeepTheirTextsByteForByte) {
  EXPECT_EQ(Vexlo::kFileFilterCharsPatternText.size(), 16u);
  EXPECT_EQ(Vexlo::kFileFilterPercentPatternText.size(), 19u);
  EXPECT_EQ(Vexlo::kFileFilterStarRunPatternText.size(), 22u);
}

TEST(FileFilterPatterns, DecideTheFileFilterTruthTable) {
  struct Case {
    std::string value;
    bool chars;     // matches fileFilterCharsPattern
    bool percent;   // matches fileFilterPercentPattern
    bool star_run;  // matches fileFilterStarRunPattern
    bool accepted;  // chars && percent && !star_run
  };
  // One percent sign is accepted and two are refused, even when apart. The star-run pattern must
  // cover the whole value, so "a**b" is refused, but the further star in "a**b*c" keeps it from
  // matching and the value is accepted. An empty filter is accepted.
  const Case cases[] = {
      {"app%.log", true, true, false, true},
      {"a%%", true, false, false, false},
      {"%a%.log", true, false, false, false},
      {"a**b", true, true, true, false},
      {"a*b", true, true, false, true},
      {"a**b*c", true, true, false, true},
      {"***", true, true, true, false},
      {"*%*.*", true, true, false, true},
      {"", true, true, false, true},
      {"c:app.log", false, true, false, false},
      {"logs/app.log", false, true, false, false},
      {"logs\\app.log", false, true, false, false},
      {"a=b", false, true, false, false},
      {"a|b", false, true, false, false},
      {"a\"b", false, true, false, false},
      {"a<b>", false, true, false, false},
      {"name?.log", true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const bool chars = matchesWhole(Vexlo::fileFilterCharsPattern(), c.value);
    const bool percent = matchesWhole(Vexlo::fileFilterPercentPattern(), c.value);
    const bool star_run = matchesWhole(Vexlo::fileFilterStarRunPattern(), c.value);
    EXPECT_EQ(chars, c.chars);
    EXPECT_EQ(percent, c.percent);
    EXPECT_EQ(star_run, c.star_run);
    // Two patterns must match and the third must not. For "a**b" that is true && true && !true,
    // hence refused.
    EXPECT_EQ(chars && percent && !star_run, c.accepted);
  }
}

TEST(DirFilterForbiddenChars, AllowDrivesSeparatorsAndWildcards) {
  // A single listed character anywhere is enough to forbid the value.
  const auto forbidden = [](std::string_view value) {
    return value.find_first_of(Vexlo::dirFilterForbiddenChars) != std::string_view::npos;
  };
  EXPECT_EQ(Vexlo::dirFilterForbiddenChars.size(), 6u);
  EXPECT_FALSE(forbidden("C:\\logs/*/app"));
  EXPECT_FALSE(forbidden("/var/log/*"));
  // One value for each of the six characters. The question mark is refused here, although the file
  // filter accepts "name?.log".
  for (std::string_view value : {"/var/log?", "/a<b", "/a>b", "/a|b", "/a\"b", "/a=b"}) {
    SCOPED_TRACE(std::string(value));
    EXPECT_TRUE(forbidden(value));
  }
}

}  // namespace
