// tests/vexloshared/vexlo/vocabulary/program_test.cpp
#include "oslayer/state/state_dir.h"
#include "vexlo/vocabulary/program.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexlo/platform/system.h"
#include "vexlo/vocabulary/settings_names.h"

namespace {

// Pins the section numbers, the log-level names and the default values. Section numbers are
// checked name by name through sectionNumber() and then as a whole table. The defaults are
// compared with literals, except for two paths, which are compared with the directories that
// System and the state layer report at run time.
TEST(SectionNumber, GivesEachSectionItsNumberAndSixteenForAnyOtherName) {
  struct Case {
    std::string_view name;
    int expected;
  };
  // The result 16 means that the name was not found. The last row is "Log" followed by a NUL, four
  // characters in all, and must miss: the lookup has to compare the full length and not stop at
  // the NUL as a C string would.
  const Case cases[] = {
      {"Config", 1},
      {"Network", 2},
      {"Objective", 3},
      {"AdvObjective", 4},
      {"FAM", 5},
      {"RAM", 6},
      {"Log", 7},
      {"Filter", 8},
      {"Remote", 9},
      {"VAM", 10},
      {"Certificate", 11},
      {"State", 12},
      {"Setup", 14},
      {"Service", 15},
      // Not sections of the table: the event-log section, letter case, prefixes, padding, empty.
      {"Status", 16},
      {"config", 16},
      {"CONFIG", 16},
      {"Conf", 16},
      {"Config ", 16},
      {"", 16},
      {"FIM", 16},
      {std::string_view("Log\0", 4), 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(Vexlo::sectionNumber(c.name), c.expected);
  }
}

TEST(SectionNumber, TableHoldsFourteenNamesAndNoThirteen) {
  const auto& table = Vexlo::sectionNumbers();
  EXPECT_EQ(table.size(), 14u);
  for (const auto& [name, number] : table) {
    EXPECT_NE(number, 13) << name;
    EXPECT_GE(number, 1) << name;
    EXPECT_LE(number, 15) << name;
  }
}

TEST(LogLevelNames, IterateInNumberOrderAndGiveTheAgentLogTokens) {
  std::vector<std::pair<int, std::string>> seen;
  std::vector<std::string> tokens;
  // The order of iteration is under test as well, so both vectors take the entries as they come.
  // The numbers have a gap: 8 follows 3.
  for (const auto& [number, name] : Vexlo::logLevelNames()) {
    seen.emplace_back(number, std::string(name));
    tokens.push_back(std::to_string(number));
  }
  const std::vector<std::pair<int, std::string>> expected{
      {1, "Error"}, {2, "Warning"}, {3, "Info"}, {8, "Debug"}, {9, "Trace"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(tokens, (std::vector<std::string>{"1", "2", "3", "8", "9"}));
}

TEST(Defaults, DelimiterIsOneTabAndMasterConfigTextsAreEmpty) {
  EXPECT_EQ(Vexlo::defaults::kDelimiter, "\t");
  EXPECT_TRUE(Vexlo::defaults::kMasterConfigText.empty());
  EXPECT_EQ(Vexlo::defaults::kMasterConfigError, "Master config not applied");
  EXPECT_EQ(Vexlo::defaults::kMasterConfigVersion, "0.0.0");
  EXPECT_EQ(Vexlo::defaults::kRestrictIP, "127.0.0.1");
}

TEST(Defaults, HeartBeatPathIsTheProgramDirectoryAndCachePathTheCacheFolder) {
  const std::string expected = Vexlo::System::instance()->getModuleDirectory().string();
  // Without this check two empty paths would agree and the comparison below would pass.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(Vexlo::defaults::heartBeatOutputPath(), expected);
  EXPECT_EQ(Vexlo::defaults::cachePath(), oslayer::state::cacheDir().string());
}

}  // namespace
