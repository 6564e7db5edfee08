// The agent program as a user starts it: what it prints about itself and the host.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_state_root.h"
#include "vexlo/platform/system.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(text.substr(start, end - start));
  }
  return result;
}

TEST(Program, PrintsVersionHostAddressesAdaptersAndSystem) {
  vexlo_test::TempStateRoot state;
  const auto result = vexlo_test::runCommand({VEXLO_BINARY_DIR "/VexloEventCollector/vexlowec"});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->exitCode, 0) << result->output;
  const auto printed = lines(result->output);
  Vexlo::System& system = *Vexlo::System::instance();

  std::vector<std::string> expected = {
      "VexloWEC Version " VEXLO_VERSION,
      "Host name: " + system.getFullHostName(),
      "Operating system: " + system.getOsName(),
      "Process user: " + system.getProcessUser(),
  };
  std::string addresses;
  for (const auto& address : system.getIpAddresses(true)) {
    addresses += (addresses.empty() ? "" : " ") + address.to_string();
  }
  expected.push_back("IP addresses: " + addresses);
  ASSERT_GE(printed.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(printed[i], expected[i]);
  }
  EXPECT_EQ(printed[expected.size()].rfind("MAC addresses: ", 0), 0u);
  // Adapter names come out the same in another process: they are derived, not drawn.
  const auto adapters = system.getNetworkAdapters(true);
  ASSERT_EQ(printed.size(), expected.size() + 1 + adapters.size());
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const std::string& line = printed[expected.size() + 1 + i];
    EXPECT_EQ(line.rfind("Adapter " + adapters[i].name + ": " + adapters[i].description, 0), 0u)
        << line;
  }
}

}  // namespace
