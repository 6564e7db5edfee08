// The console in headless chromium (console_browser.cjs of the test support drives Debian's
// chromium through puppeteer-core): the login frame and its script, the lock-out, and the page
// frame with its icons and sidebar. Screenshots go to the test's output folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/console/browser_runner.h"
#include "support/console/in_process_console.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"
#include "vexlo/delivery/delivery_clock.h"
#include "vexlo/delivery/destination.h"
#include "vexlo/delivery/destination_manager.h"
#include "vexlo/events/destination_settings.h"

namespace Vexlo {
namespace {

// The hostile value of console_browser.cjs.
constexpr char kHostile[] = "\"><img src=x onerror=\"window.__xss=1\">&'\xc3\xa9";

void runScript(const std::string& script, const std::vector<std::string>& arguments) {
  vexlo_test::runBrowserScript(VEXLO_TEST_SOURCE_DIR + "/" + script,
                               VEXLO_TEST_OUTPUT_DIR + "/console-browser", arguments);
}

void runBrowser(const std::string& mode, const std::string& url) {
  runScript("login_browser.cjs", {mode, url});
}

TEST(ConsoleInBrowser, LoginFailureLockAndFrame) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings({{"MaxFailAttempt", 3}, {"LockTime", 15}});
  vexlo_test::seedConsolePassword("Correct horse 1");
  vexlo_test::InProcessConsole console;
  console.tickOnEveryReading();
  runBrowser("password", console.url());
}

TEST(ConsoleInBrowser, FrameWithoutPasswordShowsTheLoopbackNotice) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings();
  vexlo_test::InProcessConsole console;
  console.site().addWarning(kHostile);
  runBrowser("open", console.url());
}

TEST(ConsoleInBrowser, StatisticsDashboard) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedConsoleSettings();
  {
    vexlo_test::InProcessConsole console;
    runScript("stats_browser.cjs", {"none", console.url()});
  }
  // A day of history: the delivery clock starts a day ago and moves by hand, a period at a time.
  DeliveryClock::setForTest(std::chrono::system_clock::now() - std::chrono::hours(24));
  struct RealClockAgain {
    ~RealClockAgain() { DeliveryClock::setForTest(std::nullopt); }
  } real_clock_again;
  const std::filesystem::path folder = root.path() / "out<b>put";
  std::filesystem::create_directories(folder);
  DestinationSettings network;
  network.network.host = "127.0.0.1";
  network.network.port = 9;
  DestinationSettings file;
  file.kind = 0;
  file.file.path = (folder / "events.log").u16string();
  file.file.periodSuffix = false;
  vexlo_test::InProcessConsole console;
  ASSERT_TRUE(console.service().startDestinations({network, file}));
  const auto destinations = console.service().getDestinationManager().getDestinations();
  for (int period = 0; period < 30; ++period) {
    for (const auto& destination : destinations) {
      destination->getStatistics().update(static_cast<std::uint32_t>(1000 + 50 * period));
    }
    DeliveryClock::advanceForTest(std::chrono::seconds(DestinationStatistics::kPeriodSeconds + 1));
  }
  for (const auto& destination : destinations) {
    destination->getStatistics().update(0);  // closes the last period
  }
  runScript("stats_browser.cjs", {"two", console.url(), "out<b>put"});
}

}  // namespace
}  // namespace Vexlo
