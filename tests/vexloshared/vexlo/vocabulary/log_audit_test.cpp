// tests/vexloshared/vexlo/vocabulary/log_audit_test.cpp
#include "vexlo/vocabulary/log_audit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/tokenizer.hpp>

#include "pattern_match.h"

namespace {

using vexlo_test::matchGroups;

// Pins the log-type table, the directive patterns and the field separators to literal values, so
// that a change in the vocabulary fails a test. Pattern cases go through checkPattern(), which
// compares the groups of a whole-text match with the expected ones, or with nothing where the text
// must be refused. Separator cases go through split(). The tests hold no state in common and need
// no particular order.
TEST(LogTypes, ListSixteenChoicesInRecordOrder) {
  ASSERT_EQ(Vexlo::logTypes.size(), 16u);
  EXPECT_EQ(Vexlo::logTypes.front().description, "Generic log format(default)");
  EXPECT_EQ(Vexlo::logTypes.front().number, 0);
  EXPECT_EQ(Vexlo::logTypes.back().description, "Custom Event log");
  EXPECT_EQ(Vexlo::logTypes.back().number, 12);
  // Each number 0..15 appears once, although not in record order.
  std::vector<int> seen(16, 0);
  for (const auto& type : Vexlo::logTypes) {
    // The range checks must end the test on failure, because the number is then used as an index
    // into seen.
    ASSERT_GE(type.number, 0);
    ASSERT_LE(type.number, 15);
    ++seen[type.number];
  }
  // Sixteen slots that hold exactly 1 rule out gaps and duplicates alike: a repeated number would
  // leave a 2 in its own slot and a 0 in another.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 16);
}

// Both lookups must return the same address, not just equal entries, so a lookup that handed out a
// copy would fail here.
TEST(LogTypes, LookUpByNumberAndByName) {
  struct Case {
    int number;
    const char* name;  // null: not in the table
  };
  const Case cases[] = {
      {8, "MSProxySvr"}, {13, "MSDNSServer"}, {15, "DHCPLog"}, {14, "NCRATMLog"},
      {0, "GenericLog"}, {12, "CustomLog"},   {16, nullptr},   {-1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const auto* type = Vexlo::findLogType(c.number);
    if (c.name == nullptr) {
      EXPECT_EQ(type, nullptr);
      continue;
    }
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->name, c.name);
    EXPECT_EQ(Vexlo::findLogType(std::string_view(c.name)), type);
  }
  // The name lookup heeds letter case: "genericlog" must not find "GenericLog".
  EXPECT_EQ(Vexlo::findLogType(std::string_view("genericlog")), nullptr);
  EXPECT_EQ(Vexlo::findLogType(std::string_view("")), nullptr);
  EXPECT_EQ(Vexlo::findLogType(14)->description, "NCR ATM Journal Logs");
}

// One text and the captures it must give, in group order. A group that took no part in the match
// reads as an empty string, as does one that captured nothing.
struct PatternCase {
  const char* name;
  std::string text;
  std::optional<std::vector<std::string>> groups;  // nothing: refused
};

void checkPattern(std::string_view pattern, const std::vector<PatternCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchGroups(pattern, c.text), c.groups);
  }
}

TEST(WatchDirectivePattern, AcceptsWholeDirectivesOnly) {
  // Stops before the uuid clause, so that each case can add its own ending.
  const std::string empty_values =
      R"(logtype=1logval=""linetype=0lineval=""watchtype=0watchval=""dirfilter=""filefilter="")"
      R"(features=0state=1)";
  // A match gives eleven groups in the order of the directive, from logtype to uuid. In the last
  // case substr(9) cuts off the nine characters of "logtype=1", so that "logtype=x" takes their
  // place.
  checkPattern(
      Vexlo::watchDirectivePattern,
      {
          {"EmptyQuotedValues", empty_values + "uuid=x",
           std::vector<std::string>{"1", "", "0", "", "0", "", "", "", "0", "1", "x"}},
          {"MissingUuid", empty_values, std::nullopt},
          {"EmptyUuid", empty_values + "uuid=", std::nullopt},
          {"BlankInUuid", empty_values + "uuid=a b", std::nullopt},
          {"QuoteInsideValue",
           R"(logtype=2logval="a"b"linetype=0lineval=""watchtype=0watchval=""dirfilter="/var/log")"
           R"(filefilter="*.log"features=3state=1uuid=u-1)",
           std::vector<std::string>{"2", "a\"b", "0", "", "0", "", "/var/log", "*.log", "3", "1",
                                    "u-1"}},
          {"LogTypeNotANumber", "logtype=x" + empty_values.substr(9) + "uuid=x", std::nullopt},
      });
}

TEST(FilterDirectivePattern, AcceptsOneToTenCriticalitiesWithAOneDigitLast) {
  const std::string tail = R"(match="abc"regex=0state=1uuid=x)";
  // The operator is a group of its own, so a match gives six: the criticality list as one text,
  // the operator, the match text, regex, state and uuid. "10,3" passes because its two-digit
  // number is not the last.
  checkPattern(
      Vexlo::filterDirectivePattern,
      {
          {"TenNumbers", "criticality=1,6,6,6,3,3,0,0,0,0" + tail,
           std::vector<std::string>{"1,6,6,6,3,3,0,0,0,0", "=", "abc", "0", "1", "x"}},
          {"OneNumber", "criticality=4" + tail,
           std::vector<std::string>{"4", "=", "abc", "0", "1", "x"}},
          {"TwoDigitsBeforeLast", "criticality=10,3" + tail,
           std::vector<std::string>{"10,3", "=", "abc", "0", "1", "x"}},
          {"NotEqual", R"(criticality=1match!="a b"regex=1state=0uuid=y)",
           std::vector<std::string>{"1", "!=", "a b", "1", "0", "y"}},
          {"ElevenNumbers", "criticality=1,6,6,6,3,3,0,0,0,0,0" + tail, std::nullopt},
          {"LastNumberTwoDigits", "criticality=1,6,6,6,3,3,0,0,0,10" + tail, std::nullopt},
          {"NoMatchClause", "criticality=1regex=0state=1uuid=x", std::nullopt},
          {"OtherOperator", R"(criticality=1match<"abc"regex=0state=1uuid=x)", std::nullopt},
      });
}

TEST(OldFilterPattern, NeedsAsterisksAroundTheTextAndATabBeforeOneDigit) {
  // The asterisks stay out of the capture: "*abc*\t1" gives "abc" and "1".
  checkPattern(Vexlo::oldFilterPattern,
               {
                   {"Valid", "*abc*\t1", std::vector<std::string>{"abc", "1"}},
                   {"NoTab", "*abc*1", std::nullopt},
                   {"TwoDigits", "*abc*\t12", std::nullopt},
                   {"NoLeadingAsterisk", "abc*\t0", std::nullopt},
               });
}

TEST(OldLogEntryPattern, LetsEveryTextPass) {
  const boost::regex pattern(Vexlo::oldLogEntryPattern.begin(), Vexlo::oldLogEntryPattern.end());
  // Even the empty text matches, so a match with this pattern says nothing about the shape of an
  // entry.
  for (const std::string text : {"", "C:\\logs|1|0|3|x", "anything at all", "|||"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(boost::regex_match(text, pattern));
  }
}

// The tokenizer walks iterators into line, so line must outlive it; the returned vector owns its
// strings.
std::vector<std::string> split(const std::string& line, const boost::char_separator<char>& how) {
  boost::tokenizer<boost::char_separator<char>> tokens(line, how);
  return {tokens.begin(), tokens.end()};
}

TEST(FieldSeparators, DropOrKeepEmptyFields) {
  using Fields = std::vector<std::string>;
  // The dropping separators treat a run of delimiters as one and ignore those at either end. The
  // keep-empty ones return "" for each gap, so " a  b" gives four fields and "a,b," gives three.
  EXPECT_EQ(split("a\t\tb", Vexlo::tabFields()), (Fields{"a", "b"}));
  EXPECT_EQ(split("\ta b\t", Vexlo::tabFields()), (Fields{"a b"}));
  EXPECT_EQ(split(" a  b ", Vexlo::spaceFields()), (Fields{"a", "b"}));
  EXPECT_EQ(split(" a  b", Vexlo::spaceFieldsKeepEmpty()), (Fields{"", "a", "", "b"}));
  EXPECT_EQ(split("a,,b", Vexlo::commaFieldsKeepEmpty()), (Fields{"a", "", "b"}));
  EXPECT_EQ(split("a,b,", Vexlo::commaFieldsKeepEmpty()), (Fields{"a", "b", ""}));
}

}  // namespace
