/*
 * Pins the texts and yes/no answers that the FIM helpers derive from a scan directive: its
 * last-scan and next-scan cells, local time text, registry root names, and whether its key or base
 * directory exists. The cell tests replace the driver's status source with a lambda and pass the
 * current time in, so neither a driver nor the real clock takes part. The existence tests use real
 * keys and directories made in temporary places. Where local time matters, the test sets its own
 * zone first, so results don't depend on the machine.
 */
#include "fim/directive_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "oslayer/registry/registry.h"
#include "support/scoped_time_zone.h"
#include "support/temp_state_root.h"
#include "vexlo/platform/win_registry.h"

namespace {

namespace reg = oslayer::registry;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

// UTC, like the other times here: 05:10:00 is the moment from which the length of a running scan
// is counted.
const ptime kNow = time_from_string("2024-03-05 05:10:00");

struct CellCase {
  const char* name;
  Vexlo::EntityState state;
  // False hands scanCells a null source, so info is then never read.
  bool driver;
  FIM::ScanInfo info;  // what the driver reports
  FIM::ScanCells expected;
};

FIM::ScanInfo lastScanAnd(int status, ptime next) {
  FIM::ScanInfo info;
  info.starttime = time_from_string("2024-03-05 05:00:02");
  info.totaltime = seconds(3);
  info.size = 214;
  info.status = status;
  info.next_scan = next;
  // Only a running scan gets a start time. Five seconds before kNow is what makes the expected
  // cell read "Time: 00:00:05".
  if (status == 1) {
    info.running_scan_start = kNow - seconds(5);
  }
  return info;
}

// The cases pin an order of precedence: the directive's state decides first, then the presence of
// a driver, then what the scan info says. So New shows "Restart to Activate" even when the driver
// reports a finished scan.
TEST(ScanCells, FollowTheStateTheDriverAndTheScanStatus) {
  // Five hours behind UTC, without daylight saving: local times are UTC less five hours.
  vexlo_test::ScopedTimeZone zone("<-05>5");
  const ptime none(boost::posix_time::not_a_date_time);
  const ptime next = time_from_string("2024-03-06 05:00:00");
  // Built from lastScanAnd: a start at 05:00:02 UTC less five hours, 214 entries, a total time of
  // 3 seconds.
  const std::string last = "2024-Mar-05 00:00:02, 214 Key/Value(s), Time: 00:00:03";
  const std::vector<CellCase> cases = {
      {"NewWithoutDriver", Vexlo::EntityState::New, false, {}, {"-", "Restart to Activate"}},
      {"NewWithDriver",
       Vexlo::EntityState::New,
       true,
       lastScanAnd(0, next),
       {"-", "Restart to Activate"}},
      {"ActiveWithoutDriver", Vexlo::EntityState::Active, false, {}, {"-", "Disabled"}},
      {"OffWithDriver", Vexlo::EntityState::Off, true, lastScanAnd(0, next), {"-", "Disabled"}},
      {"NeverScannedNoExecutor", Vexlo::EntityState::Active, true, {}, {"-", "Not Scheduled"}},
      {"Scheduled",
       Vexlo::EntityState::Active,
       true,
       lastScanAnd(0, next),
       {last, "Scheduled: 2024-Mar-06 00:00:00"}},
      {"ScanningForFiveSeconds",
       Vexlo::EntityState::Active,
       true,
       lastScanAnd(1, next),
       {last, "Scanning (Time: 00:00:05)"}},
      {"StoreFull",
       Vexlo::EntityState::Active,
       true,
       lastScanAnd(2, next),
       {last, "Paused - maximum scan limit reached"}},
      {"InfiniteNextScan",
       Vexlo::EntityState::Active,
       true,
       lastScanAnd(0, ptime(boost::posix_time::pos_infin)),
       {last, "Not Scheduled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FIM::RegistryScanDirective directive;
    directive.setState(c.state);
    std::string asked;
    // Also records the uuid it was asked for. It is passed by address, so it has to be a named
    // object that outlives the scanCells call.
    const FIM::ScanStatusSource source = [&](const std::string& uuid, FIM::ScanInfo& info) {
      asked = uuid;
      info = c.info;
    };
    const FIM::ScanCells cells =
        FIM::scanCells(directive, c.driver ? &source : nullptr, kNow, " Key/Value(s)");
    EXPECT_EQ(cells.last_scan, c.expected.last_scan);
    EXPECT_EQ(cells.next_scan, c.expected.next_scan);
    // The source is to be asked, with the directive's own uuid, only for an active directive with
    // a driver. In the other cases the text stays as it was initialised, which shows that no call
    // was made.
    EXPECT_EQ(asked, c.state == Vexlo::EntityState::Active && c.driver ? directive.getUuid() : "");
  }
}

TEST(ScanCells, MicrosecondsShowOnlyWhenThereAreSome) {
  vexlo_test::ScopedTimeZone zone("UTC0");
  EXPECT_EQ(FIM::localTimeText(time_from_string("2024-03-05 00:00:02.250000")),
            "2024-Mar-05 00:00:02.250000");
  // A special value has no local time to convert to, so it must come through as its own text.
  EXPECT_EQ(FIM::localTimeText(ptime(boost::posix_time::not_a_date_time)), "not-a-date-time");
}

TEST(ScanCells, TimesShowWithTheOffsetInForceAtThemAcrossAChangeOfTheClocks) {
  // Central European time: the clocks go back at 03:00 on 25 October 2026.
  vexlo_test::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  FIM::ScanInfo info;
  // 22:00 UTC is midnight at +2, still summer time; the next scan at 23:00 UTC a day later is
  // midnight at +1. Applying the offset of the asking time to both would show the next scan at
  // 01:00.
  info.starttime = time_from_string("2026-10-24 22:00:00");
  info.totaltime = seconds(3);
  info.next_scan = time_from_string("2026-10-25 23:00:00");
  const FIM::ScanStatusSource source = [&](const std::string&, FIM::ScanInfo& out) { out = info; };
  FIM::RegistryScanDirective directive;
  directive.setState(Vexlo::EntityState::Active);
  // Asked in summer time, an hour before the nightly scan that follows the change.
  const FIM::ScanCells cells = FIM::scanCells(
      directive, &source, time_from_string("2026-10-24 22:00:05"), " Key/Value(s)");
  EXPECT_EQ(cells.last_scan, "2026-Oct-25 00:00:00, 0 Key/Value(s), Time: 00:00:03");
  EXPECT_EQ(cells.next_scan, "Scheduled: 2026-Oct-26 00:00:00");
}

// The gap at 0x80000004 matters: a handle between two named roots must still give an empty text,
// so a plain range check would not do.
TEST(RootKeyText, NamesTheFiveRootsAndNothingElse) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0x80000000, "HKEY_CLASSES_ROOT"},
      {0x80000001, "HKEY_CURRENT_USER"},
      {0x80000002, "HKEY_LOCAL_MACHINE"},
      {0x80000003, "HKEY_USERS"},
      {0x80000004, ""},
      {0x80000005, "HKEY_CURRENT_CONFIG"},
      {0x80000006, ""},
      {0, ""},
  };
  for (const auto& [handle, name] : cases) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(FIM::rootKeyText(reg::KeyHandle{handle}), name);
  }
}

TEST(RegistryKeyStatus, TheKeyAboveTheFirstWildcardMustOpenUnderTheDirectivesRoot) {
  vexlo_test::TempStateRoot root;
  ASSERT_TRUE(Vexlo::WinRegistry(reg::HKEY_LOCAL_MACHINE, "SOFTWARE").createKey("Example"));
  ASSERT_TRUE(Vexlo::WinRegistry(reg::HKEY_USERS, "S-1-5-18").createKey("Console"));
  struct Case {
    reg::KeyHandle root;
    std::string path;
    bool exists;
  };
  // Only the part before the first wildcard is looked up: "SOFTWARE\\Example\\*" asks for
  // SOFTWARE\\Example. That same path under HKEY_USERS must fail, which shows that the directive's
  // root is used.
  const std::vector<Case> cases = {
      {reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Example\\*", true},
      {reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Example", true},
      {reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing\\*", false},
      {reg::HKEY_USERS, "S-1-5-18\\Console\\*", true},
      {reg::HKEY_USERS, "SOFTWARE\\Example\\*", false},
      {reg::HKEY_LOCAL_MACHINE, "*", true},  // the root itself
      {reg::KeyHandle{0x80000004}, "SOFTWARE\\Example\\*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FIM::RegistryScanDirective directive;
    directive.setFilters(c.root, 0, c.path, "*", "");
    EXPECT_EQ(FIM::registryKeyExists(directive), c.exists);
  }
  EXPECT_EQ(FIM::pathStatusHtml(true, true), "<span class='success'>OK</span>");
  // The second flag changes only the space before the warning text.
  EXPECT_EQ(FIM::pathStatusHtml(false, true), "<span class='warning'> Path does not exist</span>");
  EXPECT_EQ(FIM::pathStatusHtml(false, false), "<span class='warning'>Path does not exist</span>");
}

TEST(FileBaseStatus, AnUnanswerableQuestionCountsAsAbsentWithoutThrowing) {
  vexlo_test::TempDir dir;
  const std::filesystem::path base = dir.path();
  std::filesystem::create_directories(base / "tree" / "sub");
  // A link to itself: every look below it fails with a loop, not with "not found".
  std::filesystem::create_symlink(base / "loop", base / "loop");
  std::filesystem::create_directories(base / "closed" / "inner");
  // Without search permission on "closed", looking up "inner" fails with an access error although
  // the directory exists.
  std::filesystem::permissions(base / "closed", std::filesystem::perms::none);
  struct Case {
    std::string filter;
    bool exists;
  };
  std::vector<Case> cases = {
      {(base / "tree" / "*").string(), true},
      {(base / "tree" / "sub").string(), true},
      {(base / "missing" / "*").string(), false},
      {(base / "loop" / "inner" / "*").string(), false},
  };
  // The mode stops only an account without the override of the super-user.
  if (::geteuid() != 0) {
    cases.push_back({(base / "closed" / "inner" / "*").string(), false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    FIM::FileScanDirective directive;
    directive.setFilters(0, c.filter, "*", "");
    // An exception escaping from here would fail the test too, so this also checks that errors are
    // turned into false.
    EXPECT_EQ(FIM::baseDirectoryExists(directive), c.exists);
  }
  // Lets an ordinary account list and remove the folder's content again. The loop uses EXPECT,
  // which does not return on a mismatch, so this line is still reached.
  std::filesystem::permissions(base / "closed", std::filesystem::perms::owner_all);
}

}  // namespace
