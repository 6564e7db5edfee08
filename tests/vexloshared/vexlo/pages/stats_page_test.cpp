// The statistics dashboard: the chart points, the counts that do not fit, and the page's
// sections for the destinations the manager lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/console/agent_console.h"
#include "support/console/in_process_console.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/pages/agent_web_site.h"
#include "console_requests.h"

namespace Vexlo {
namespace {

using vexlo_test::occurrences;

TEST(DailyPlotPoints, KeptPeriodsAtTheirEndsAndTheRunningOneNow) {
  struct Case {
    const char* name;
    std::vector<double> values;
    const char* points;
  };
  const Case cases[] = {
      {"Nothing", {}, ""},
      {"NoPeriodYet", {42}, "{ x: 5000, y: 42}"},
      {"OnePeriod", {600, 7}, "{ x: 1000, y: 600},{ x: 5000, y: 7}"},
      {"LargeValues", {1500000, 123456789}, "{ x: 1000, y: 1.5e+06},{ x: 5000, y: 1.23457e+08}"},
      {"Fraction", {0.5, 2}, "{ x: 1000, y: 0.5},{ x: 5000, y: 2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dailyPlotPoints(c.values, 1000, 300, 5000), c.points);
  }
  const std::string day = dailyPlotPoints(std::vector<double>(289, 1), 1000, 300, 99999);
  EXPECT_EQ(occurrences(day, "{ x: "), 289u);
  EXPECT_EQ(day.rfind("{ x: 1000, y: 1},{ x: 1300, y: 1},", 0), 0u);
  EXPECT_NE(day.find("{ x: " + std::to_string(1000 + 287 * 300) + ", y: 1},{ x: 99999, y: 1}"),
            std::string::npos);
}

TEST(StatsPage, CountsBeyondThirtyTwoBitsShowZeroAndAreLogged) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings();
  vexlo_test::InProcessConsole console(false);
  vexlo_test::LogCapture log;
  DestinationStatistics::Snapshot figures;
  figures.events = std::uint64_t{1} << 33;
  figures.daily_events = std::numeric_limits<std::uint32_t>::max();
  figures.history = {0, 0};
  figures.too_large = 3;
  const std::string section =
      console.site().renderStatsSection(1, "host:514 (UDP)", "<b>ok</b>", figures, 37);
  EXPECT_NE(section.find("<td>Totat Events Transmitted (including Heartbeats)</td><td>0</td>"),
            std::string::npos)
      << section;
  EXPECT_NE(section.find("<td>4294967295</td>"), std::string::npos) << section;
  EXPECT_NE(section.find("<td>Events Dropped While The Queue Was Full</td><td>37</td>"),
            std::string::npos)
      << section;
  EXPECT_NE(section.find("<td>Events Dropped As Too Large To Send</td><td>3</td>"),
            std::string::npos)
      << section;
  std::size_t errors = 0;
  for (const auto& record : log.records()) {
    errors += record.severity == log::error ? 1 : 0;
  }
  EXPECT_EQ(errors, 1u);
}

TEST(StatsPage, SectionsForTheListedDestinations) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings();
  {
    vexlo_test::InProcessConsole console(false);
    const auto rep = vexlo_test::answer(console.site(), vexlo_test::consoleRequest("/stats"));
    EXPECT_NE(rep.content.find("var destinationsCount = 0;"), std::string::npos);
    EXPECT_NE(rep.content.find("<div class=\"destinations-wrapper\">none</div>"),
              std::string::npos);
  }
  vexlo_test::InProcessConsole console(false);
  const std::filesystem::path folder = root.path() / "out<b>put";
  std::filesystem::create_directories(folder);
  DestinationSettings network;
  network.network.host = "127.0.0.1";
  network.network.port = 9;
  DestinationSettings file;
  file.kind = 0;
  file.file.path = (folder / "events.log").u16string();
  file.file.periodSuffix = false;
  ASSERT_TRUE(console.service().startDestinations({network, file}));
  const auto rep = vexlo_test::answer(console.site(), vexlo_test::consoleRequest("/stats"));
  EXPECT_NE(rep.content.find("var destinationsCount = 2;"), std::string::npos);
  for (const char* id : {"Destination1-section", "Destination2-section"}) {
    EXPECT_NE(rep.content.find(id), std::string::npos) << id;
  }
  EXPECT_EQ(rep.content.find("out<b>put"), std::string::npos);
  EXPECT_NE(rep.content.find("out&lt;b&gt;put"), std::string::npos);
}

}  // namespace
}  // namespace Vexlo
