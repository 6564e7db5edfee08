/*
 * Runs the date-based and the regular filter over files in a temporary directory and checks what
 * accept() answers and what describe() prints. The date-based filter takes its time from a
 * callback that returns a constant, and the zone is fixed too, so results do not depend on the day
 * of the run. It also remembers the dates and directories it accepted, which makes the order of
 * the accept() calls part of what is tested.
 */
#include "logaudit/file_system_filter.h"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_test_support.h"
#include "support/scoped_time_zone.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/common.h"

namespace {

namespace fs = std::filesystem;
using logaudit_test::writeFile;

std::string glob(const std::string& text) { return Vexlo::globToRegex(text, false); }

// 2026-03-15 10:00 in a zone eleven hours ahead of UTC, where local days and UTC days differ.
constexpr std::time_t kNow = 1773529200;  // 2026-03-14 23:00 UTC
// POSIX zone strings count hours west of UTC, so -11 means eleven hours ahead. At kNow the UTC day
// is still 14 March: a filter reckoning in UTC would take 260313 for yesterday and accept it.
constexpr const char* kZone = "<+11>-11";

TEST(DateBasedFileSystemFilter, AcceptsYesterdayTodayAndTomorrowNeverGoingBack) {
  vexlo_test::ScopedTimeZone zone(kZone);
  vexlo_test::TempDir dir;
  Vexlo::DateBasedFileSystemFilter filter(dir.path(), glob(dir.path().string()),
                                          glob("u_ex%.log"), Vexlo::FileSystemFilter::LINEAR,
                                          [] { return kNow; });
  struct Case {
    const char* name;
    bool accepted;
  };
  // In order: each acceptance moves the directory's newest date.
  const std::vector<Case> cases = {
      {"u_ex260313.log", false},  // two days ago
      {"u_ex260314.log", true},   // yesterday
      {"u_ex260315.log", true},   // today
      {"u_ex260314.log", false},  // yesterday, after today was accepted
      {"u_ex260316.log", true},   // tomorrow
      {"u_ex260317.log", false},  // the day after tomorrow
      {"u_ex261399.log", false},  // no calendar date: refused, not an error
      {"u_ex260230.log", false},
      {"u_ex26031.log", false},
      {"app.log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is created first, so a refusal comes from its name or date and not from a missing
    // file.
    writeFile(dir.path() / c.name, "x");
    EXPECT_EQ(filter.accept(dir.path() / c.name), c.accepted);
  }
}

TEST(DateBasedFileSystemFilter, OnlyFilesOfKnownDirectoriesAreConsidered) {
  vexlo_test::ScopedTimeZone zone(kZone);
  vexlo_test::TempDir dir;
  fs::create_directory(dir.path() / "web");
  writeFile(dir.path() / "web" / "u_ex260315.log", "x");
  Vexlo::DateBasedFileSystemFilter filter(dir.path(), glob(dir.path().string() + "/*"),
                                          glob("u_ex%.log"), Vexlo::FileSystemFilter::RECURSIVE,
                                          [] { return kNow; });
  // Name and date already fit; the file is refused because its directory has not been accepted
  // yet. Accepting web makes it known, and the same path then passes.
  EXPECT_FALSE(filter.accept(dir.path() / "web" / "u_ex260315.log"));
  EXPECT_TRUE(filter.accept(dir.path() / "web"));
  EXPECT_TRUE(filter.accept(dir.path() / "web" / "u_ex260315.log"));
  // The percent sign of the glob turns into three two-digit groups, and the filter's kind follows
  // the expression without a separator.
  EXPECT_EQ(filter.describe(), "Dirs: " + glob(dir.path().string() + "/*") +
                                   "(RECURSIVE) Files: ^u_ex(\\d{2})(\\d{2})(\\d{2})\\.log$" +
                                   "Date Based");
}

TEST(RegularFileSystemFilter, MatchesWholeNamesWithTheCaseFlag) {
  vexlo_test::TempDir dir;
  writeFile(dir.path() / "App.LOG", "x");
  const auto file = dir.path() / "App.LOG";
  Vexlo::RegularFileSystemFilter sensitive(dir.path(), glob(dir.path().string()), glob("*.log"),
                                           Vexlo::FileSystemFilter::LINEAR, 0);
  Vexlo::RegularFileSystemFilter insensitive(dir.path(), glob(dir.path().string()),
                                             glob("*.log"), Vexlo::FileSystemFilter::LINEAR, 1);
  EXPECT_FALSE(sensitive.accept(file));
  EXPECT_TRUE(insensitive.accept(file));
  // This name fits the glob, so the refusal is due to the file not existing.
  EXPECT_FALSE(insensitive.accept(dir.path() / "missing.log"));
  EXPECT_FALSE(insensitive.accept(dir.path()));  // a directory in LINEAR mode
  EXPECT_EQ(sensitive.describe(),
            "Dirs: " + glob(dir.path().string()) + "(LINEAR) Files: ^.*\\.log$Regular");
}

}  // namespace
