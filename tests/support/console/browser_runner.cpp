/*
 * Checks that the assets, the browser and its driver package are present, then runs a script with
 * node and turns a non-zero exit into a test failure that shows the script's output.
 */
#include "support/console/browser_runner.h"

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_paths.h"
#include "web/web_assets.h"

namespace vexlo_test {

void runBrowserScript(const std::filesystem::path& script, const std::filesystem::path& output,
                      const std::vector<std::string>& arguments,
                      const std::function<std::string()>& context) {
  // A failed ASSERT leaves just this function; the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_FALSE(Vexlo::webAssets().empty()) << "the web assets were not embedded: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
      << "chromium is missing: run scripts/setup";
  const std::filesystem::path node_modules = VEXLO_SOURCE_DIR + "/node_modules";
  ASSERT_TRUE(std::filesystem::exists(node_modules / "puppeteer-core"))
      << "puppeteer-core is missing: run scripts/setup";
  std::filesystem::create_directories(output);
  std::vector<std::string> command = {"node", script.string(), node_modules.string(),
                                      VEXLO_SOURCE_DIR + "/tests/support/console", output.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const auto result = runCommand(command);
  ASSERT_TRUE(result.has_value()) << "node could not be started: run scripts/setup";
  // The streamed text is built only when the comparison fails, so context is not called after a
  // good run. An empty function would throw if called, hence the test before it.
  EXPECT_EQ(result->exitCode, 0) << result->output << result->errorOutput
                                 << (context ? context() : std::string());
}

}  // namespace vexlo_test
