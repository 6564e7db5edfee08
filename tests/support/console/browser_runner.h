// tests/support/console/browser_runner.h
//
// Runs one browser script of the console's tests in Debian's chromium through
// puppeteer-core:
//   node SCRIPT NODE_MODULES SUPPORT_DIR OUTPUT_DIR ARGUMENTS...
// where SUPPORT_DIR holds console_browser.cjs and OUTPUT_DIR receives the
// screenshots. The script prints one line per failed check and exits non-zero;
// the runner then fails the current test with that output and what `context`
// gives after the run (e.g. the agent's log).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vexlo_test {

void runBrowserScript(const std::filesystem::path& script, const std::filesystem::path& output,
                      const std::vector<std::string>& arguments,
                      const std::function<std::string()>& context = {});

}  // namespace vexlo_test
