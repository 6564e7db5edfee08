// The block of destination states and the last heartbeat above the latest events: the
// destinations in the manager's order with names shown as text, and the heartbeat line for each
// HeartBeat setting.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/console/in_process_console.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/events/heartbeat_event.h"
#include "vexlo/pages/agent_web_site.h"

namespace Vexlo {
namespace {

// Renders the destination block straight from the site, with no HTTP request, and searches the
// HTML for expected fragments. One test walks a table of heartbeat settings while no destination
// is started, and this struct is one row of that table. The other starts a network and a file
// destination and looks for their rows. In both, the settings are seeded before the console is
// built on them.
struct BlockCase {
  const char* name;
  std::uint32_t heartbeat_minutes;
  bool heartbeat_sent;
  const char* line;  // the heartbeat paragraph; empty: the sent heartbeat's time
};

TEST(DestinationStatus, HeartbeatLineWithoutDestinations) {
  // The Disabled row also has a heartbeat on record, so it shows that an interval of 0 takes
  // precedence over the time of the last heartbeat.
  const BlockCase cases[] = {
      {"Disabled", 0, true, "Heartbeats are disabled"},
      {"NoneYet", 5, false, "No heartbeat has been sent as yet"},
      {"Sent", 5, true, ""},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Root, settings and console are made anew in each pass, so a heartbeat set for one row cannot
    // show up in the next.
    vexlo_test::TempStateRoot root;
    vexlo_test::seedConsoleSettings();
    vexlo_test::seedRegistryNumbers(vexlo_test::kLocalSettingsKey, "Config",
                                    {{"HeartBeat", c.heartbeat_minutes}});
    vexlo_test::InProcessConsole console(false);
    std::string line = c.line;
    if (c.heartbeat_sent) {
      auto heartbeat = std::make_shared<HeartBeatEvent>("host", "HeartBeat", "VexloWEC", "1", "m");
      if (line.empty()) {
        // The time is not known beforehand, so the expected text is read from the same event that
        // is handed to the service.
        line = heartbeat->getTimeString(" ");
      }
      console.service().setLastHeartBeat(heartbeat);
    }
    const std::string block = console.site().renderDestinationStatus();
    EXPECT_NE(block.find("<td colspan='3'>No destinations are defined.</td>"), std::string::npos)
        << block;
    EXPECT_NE(block.find("<p>" + line + "</p>"), std::string::npos) << block;
  }
}

TEST(DestinationStatus, DestinationsInOrderWithNamesAsText) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings();
  vexlo_test::InProcessConsole console(false);
  // Angle brackets are legal in POSIX file names, so a real path can carry markup into the page.
  const std::filesystem::path folder = root.path() / "out<b>put";
  std::filesystem::create_directories(folder);
  DestinationSettings network;
  network.network.protocol = UDP;
  network.network.host = "127.0.0.1";
  network.network.port = 9;
  DestinationSettings file;
  file.kind = 0;
  file.file.path = (folder / "events.log").u16string();
  file.file.periodSuffix = false;
  ASSERT_TRUE(console.service().startDestinations({network, file}));

  const std::string block = console.site().renderDestinationStatus();
  EXPECT_EQ(block.find("No destinations are defined."), std::string::npos) << block;
  // Absence of the raw name would also hold if the path were not shown, so the next check asks for
  // the escaped form.
  EXPECT_EQ(block.find("out<b>put"), std::string::npos) << block;
  EXPECT_NE(block.find("out&lt;b&gt;put"), std::string::npos) << block;
  EXPECT_NE(block.find("<tr><td>127.0.0.1:9 (UDP)</td><td>"), std::string::npos) << block;
  EXPECT_NE(block.find("</td><td>0B, 0EPS</td></tr>"), std::string::npos) << block;
}

}  // namespace
}  // namespace Vexlo
