// The console in headless chromium (console_browser.cjs of the test support drives Debian's
// chromium through puppeteer-core): the login frame and its script, the lock-out, and the page
// frame with its icons and sidebar. Screenshots go to the test's output folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/console/in_process_console.h"
#include "support/temp_state_root.h"
#include "web/web_assets.h"

namespace Vexlo {
namespace {

// The hostile value of console_browser.cjs.
constexpr char kHostile[] = "\"><img src=x onerror=\"window.__xss=1\">&'\xc3\xa9";

void runBrowser(const std::string& mode, const std::string& url) {
  ASSERT_FALSE(webAssets().empty()) << "the web assets were not embedded: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
      << "chromium is missing: run scripts/setup";
  const std::filesystem::path node_modules = VEXLO_SOURCE_DIR "/node_modules";
  ASSERT_TRUE(std::filesystem::exists(node_modules / "puppeteer-core"))
      << "puppeteer-core is missing: run scripts/setup";
  const std::filesystem::path output = VEXLO_TEST_OUTPUT_DIR "/console-browser";
  std::filesystem::create_directories(output);
  const auto result = vexlo_test::runCommand(
      {"node", VEXLO_TEST_SOURCE_DIR "/login_browser.cjs", node_modules.string(),
       VEXLO_SOURCE_DIR "/tests/support/console", output.string(), mode, url});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0) << result->output << result->errorOutput;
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

}  // namespace
}  // namespace Vexlo
