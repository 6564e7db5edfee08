// The destinations page in headless chromium (network_browser.cjs, over the
// console's browser module). Screenshots go to the test's output folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/console/browser_runner.h"
#include "support/console/in_process_console.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"

namespace Vexlo {
namespace {

// The script gets the mode and the console's address as its two arguments, so the console has to
// stay alive until this returns.
void runBrowser(const std::string& mode, const std::string& url) {
  vexlo_test::runBrowserScript(VEXLO_TEST_SOURCE_DIR + "/network_browser.cjs",
                               VEXLO_TEST_OUTPUT_DIR + "/console-browser", {mode, url});
}

class DestinationsInBrowser : public testing::Test {
 protected:
  void SetUp() override {
    // The folder exists before its path is stored, and both are done before a test builds its
    // console.
    const std::filesystem::path cache = root_.path() / "cache";
    std::filesystem::create_directories(cache);
    // The current layout with no destination yet.
    vexlo_test::seedRegistry(vexlo_test::kLocalSettingsKey, "Network", {{"Destination1Host", ""}});
    vexlo_test::seedRegistry(vexlo_test::kLocalSettingsKey, "Config",
                             {{"CachePath", cache.string()}});
  }
  vexlo_test::TempStateRoot root_;
};

TEST_F(DestinationsInBrowser, EditSaveRefuseAndKeys) {
  vexlo_test::InProcessConsole console;
  runBrowser("flow", console.url());
}

TEST_F(DestinationsInBrowser, AHostileRegistryPathShowsAsItIs) {
  vexlo_test::seedRegistryNumbers(vexlo_test::kLocalSettingsKey, "Config",
                                  {{"EventSourceIdType", 2}});
  // The adjacent literals join into one value: a registry path, a quote, a closing script tag and
  // a new script that would set window.__xss if the page took the value as markup.
  vexlo_test::seedRegistry(vexlo_test::kLocalSettingsKey, "Config",
                           {{"EventSourceId",
                             "HKEY_LOCAL_MACHINE\\SOFTWARE\\\"</"
                             "script><script>window.__xss=1</script>"}});
  // Built only after the seeding, so that the console starts on the seeded values.
  vexlo_test::InProcessConsole console;
  runBrowser("hostile", console.url());
}

}  // namespace
}  // namespace Vexlo
