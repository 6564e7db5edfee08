// The time texts of the console's pages under several time zones and both UseUTC settings.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/console/in_process_console.h"
#include "support/registry_seed.h"
#include "support/scoped_time_zone.h"
#include "support/temp_state_root.h"
#include "vexlo/pages/agent_web_site.h"

namespace Vexlo {
namespace {

// Checks the offset text for several zones, then the site's three ways of writing a time with
// UseUTC on and off. The parameterised fixture holds the zone eleven hours ahead and stores UseUTC
// before the test body builds its console. The body reads the same parameter to choose between the
// two expected texts.
TEST(DisplayTime, UtcOffsetTextOfTheZone) {
  // POSIX zone strings count westwards, so the signs look reversed: Etc/GMT+5 is five hours behind
  // UTC, and <+11>-11 is a zone named +11 that lies eleven hours ahead.
  const std::pair<const char*, const char*> zones[] = {
      {"Asia/Kolkata", "UTC+05:30"},
      {"UTC", "UTC+00:00"},
      {"Etc/GMT+5", "UTC-05:00"},
      {"<+11>-11", "UTC+11:00"},
  };
  for (const auto& [zone, text] : zones) {
    vexlo_test::ScopedTimeZone scoped(zone);
    EXPECT_EQ(utcOffsetText(), text) << zone;
  }
}

class DisplayTimeTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    vexlo_test::seedConsoleSettings();
    vexlo_test::seedRegistryNumbers(vexlo_test::kLocalSettingsKey, "Config",
                                    {{"UseUTC", GetParam() ? 1u : 0u}});
  }
  vexlo_test::TempStateRoot root_;
  vexlo_test::ScopedTimeZone zone_{"<+11>-11"};
};

TEST_P(DisplayTimeTest, TextsFollowUseUtc) {
  const bool utc = GetParam();
  vexlo_test::InProcessConsole console(false);
  AgentWebSite& site = console.site();
  // 2024-01-15 13:45:02 UTC, a Monday: 2024-01-16 00:45:02 in the zone eleven hours ahead.
  const auto instant = std::chrono::system_clock::from_time_t(1705326302);
  // Without UseUTC the clock text is local and crosses midnight: 13:45 plus 11 hours is 00:45 on
  // Tuesday. It then ends in a blank, with no offset after it.
  EXPECT_EQ(site.currentTimeText(instant),
            utc ? "Mon, 2024-Jan-15 13:45:02 UTC+11:00" : "Tue, 2024-Jan-16 00:45:02 ");
  // A text that is already formatted is not shifted: the digits stay the same under both settings
  // and just the suffix differs.
  EXPECT_EQ(site.formatTime("2024-01-15 13:45:02"),
            utc ? "2024-01-15 13:45:02 UTC+11:00" : "2024-01-15 13:45:02");
  EXPECT_EQ(site.formatTimeWithZone("%a %b %d %H:%M:%S %Y", "%a, %Y-%b-%d %H:%M:%S",
                                    "Mon Jan 15 13:45:02 2024"),
            utc ? "Mon, 2024-Jan-15 13:45:02 UTC+11:00" : "Mon, 2024-Jan-15 13:45:02");
  // Input that does not match the given pattern yields a fixed text instead of an exception, and
  // the suffix is still added.
  EXPECT_EQ(
      site.formatTimeWithZone("%a %b %d %H:%M:%S %Y", "%a, %Y-%b-%d %H:%M:%S", "15/01/2024 13:45"),
      utc ? "not-a-date-time UTC+11:00" : "not-a-date-time");
}

INSTANTIATE_TEST_SUITE_P(UseUtc, DisplayTimeTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace Vexlo
