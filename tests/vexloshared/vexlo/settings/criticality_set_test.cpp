/*
 * Checks how ten criticality fields are parsed from comma-separated text, repaired and turned into
 * numbers. The first field is the native level, the next three are syslog levels, then come one
 * CEF and one LEEF level. The native level is settled first, because the replacements for refused
 * fields depend on it. Conversion then copies the first six fields into a block of integers and
 * logs what it cannot convert.
 */
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/criticality_set.h"

namespace {

// The syslog default replaces refused syslog fields; empty or "8" means that the native level
// chooses instead.
struct ParseCase {
  std::string text;
  std::string syslog_default;
  std::string expected;  // the text form after parsing
};

TEST(CriticalitySet, StartsWithTheDefaults) {
  CriticalitySet set;
  EXPECT_EQ(set.toString(), "0,4,4,4,0,1,0,0,0,0");
  set.clear();
  EXPECT_EQ(set.toString(), ",,,,,,,,,");
}

TEST(CriticalitySet, ParsesAndReplacesRefusedFields) {
  // In "3,,4,4,0,1" the empty field is dropped and the rest move left: syslog becomes 4,4,0, CEF
  // 1, and the missing LEEF field becomes 8, as native level 3 demands. The last four fields end
  // as 0 whatever the text holds.
  const std::vector<ParseCase> cases = {
      {"", "", "0,7,7,7,0,1,0,0,0,0"},
      {"", "2", "0,2,2,2,0,1,0,0,0,0"},
      {"", "8", "0,7,7,7,0,1,0,0,0,0"},
      {"4", "", "4,3,3,3,10,10,0,0,0,0"},
      {"4", "6", "4,6,6,6,10,10,0,0,0,0"},
      {"2,9,4,4,0,1", "", "2,5,4,4,0,1,0,0,0,0"},
      {"2,9,4,4,0,1", "1", "2,1,4,4,0,1,0,0,0,0"},
      {"3,,4,4,0,1", "", "3,4,4,0,1,8,0,0,0,0"},
      {"1 , 6 ,6,6,3,3", "", "1,6,6,6,3,3,0,0,0,0"},
      {"1,6,6,6,3,0", "", "1,6,6,6,3,3,0,0,0,0"},
      {"0,0,0,0,0,0", "", "0,0,0,0,0,1,0,0,0,0"},
      {"3,7,7,7,11,11", "", "3,7,7,7,8,8,0,0,0,0"},
      {"1,2,3,4,5,6,7,8,9,10", "", "1,2,3,4,5,6,0,0,0,0"},
      {"5,x,-1,8,abc,", "", "0,7,7,7,0,1,0,0,0,0"},
      {" ,  ,,2", "", "0,7,2,7,0,1,0,0,0,0"},
      // The syslog default is taken as it is, without a range check.
      {"2,x", "42", "2,42,42,42,5,5,0,0,0,0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "' default '" + c.syslog_default + "'");
    CriticalitySet set;
    // Emptied first, so that the result owes nothing to the constructor's defaults.
    set.clear();
    set.parse(c.text, c.syslog_default);
    EXPECT_EQ(set.toString(), c.expected);
  }
}

TEST(CriticalitySet, SplitDropsEmptyFieldsAndPadsToTen) {
  EXPECT_EQ(CriticalitySet::split("3,,4"),
            (std::vector<std::string>{"3", "4", "", "", "", "", "", "", "", ""}));
  // A field of blanks is trimmed but keeps its place, unlike an empty one.
  EXPECT_EQ(CriticalitySet::split(" , 1 "),
            (std::vector<std::string>{"", "1", "", "", "", "", "", "", "", ""}));
  // Short lists are padded to ten, but longer ones are not cut.
  EXPECT_EQ(CriticalitySet::split("1,2,3,4,5,6,7,8,9,10,11").size(), 11u);
}

TEST(CriticalitySet, ReplacementTablesFollowTheNativeLevel) {
  struct Row {
    std::string native, syslog, cef, leef;
  };
  // Native level 9 is unknown and gets the same replacements as level 2.
  const std::vector<Row> rows = {{"0", "7", "0", "1"},   {"1", "6", "3", "3"},
                                 {"2", "5", "5", "5"},   {"3", "4", "8", "8"},
                                 {"4", "3", "10", "10"}, {"9", "5", "5", "5"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.native);
    EXPECT_EQ(validateSyslogCriticality("x", row.native, ""), row.syslog);
    EXPECT_EQ(validateSyslogCriticality("x", row.native, "8"), row.syslog);
    EXPECT_EQ(validateCefCriticality("", row.native), row.cef);
    EXPECT_EQ(validateLeefCriticality("0", row.native), row.leef);
  }
  EXPECT_EQ(validateNativeCriticality(" 3 "), "3");
  EXPECT_EQ(validateNativeCriticality("5"), "0");
}

TEST(CriticalitySet, ConvertsTheFirstSixToNumbers) {
  CriticalitySet set;
  set.parse("3,2,1,0,9,7", "");
  std::array<std::int32_t, 6> block{};
  CriticalitySet::toNumbers(block, set);
  EXPECT_EQ(block, (std::array<std::int32_t, 6>{3, 2, 1, 0, 9, 7}));
}

TEST(CriticalitySet, StopsConvertingAtABadValueAndLogsIt) {
  Vexlo::log::setLevels("9");
  vexlo_test::LogCapture capture;
  CriticalitySet set;
  set[1] = "2";
  set[2] = "x";
  std::array<std::int32_t, 6> block = {0, 4, 4, 4, 0, 1};
  CriticalitySet::toNumbers(block, set);
  // Slot 1 takes the new 2, while slot 2 keeps the block's earlier 4 because "x" is no number.
  EXPECT_EQ(block, (std::array<std::int32_t, 6>{0, 2, 4, 4, 0, 1}));
  EXPECT_TRUE(capture.contains("Criticality conversion error - Invalid Argument: "));

  // All digits, but too large for 32 bits, so it is logged as out of range instead of invalid.
  set[2] = "99999999999";
  block = {0, 4, 4, 4, 0, 1};
  CriticalitySet::toNumbers(block, set);
  EXPECT_EQ(block, (std::array<std::int32_t, 6>{0, 2, 4, 4, 0, 1}));
  EXPECT_TRUE(capture.contains("Criticality conversion error - Out of Range: "));
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.severity, Vexlo::log::error);
    EXPECT_EQ(record.channel, "---");
  }
}

TEST(CriticalitySet, NamesNativeLevels) {
  // Levels outside -1 to 4 read as CLEAR.
  const std::vector<std::pair<int, std::string>> names = {
      {-1, "IGNORED"}, {0, "CLEAR"},    {1, "INFO"},  {2, "WARNING"},
      {3, "PRIORITY"}, {4, "CRITICAL"}, {5, "CLEAR"}, {-2, "CLEAR"}};
  for (const auto& [level, name] : names) {
    EXPECT_EQ(criticalityToText(level), name) << level;
  }
}

}  // namespace
