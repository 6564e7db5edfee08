// tests/vexloshared/vexlo/vocabulary/agent_manager_test.cpp
#include "vexlo/vocabulary/agent_manager.h"

#include <string>

#include <gtest/gtest.h>

#include "vexlo/foundation/version.h"

namespace {

TEST(SupportedVersions, HoldOneRangeFrom580To999) {
  const auto& ranges = Vexlo::supportedVersions();
  // Stops the test here if the list is empty, since ranges[0] below would then be undefined.
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].first, Vexlo::Version(5, 8, 0, ""));
  EXPECT_EQ(ranges[0].second, Vexlo::Version(999, 999, 999, ""));
}

// The cache is shared by the whole process, so this test must be the first to ask for a token, and
// it cannot be repeated within one run. A later call would return the earlier token and leave
// calls at 0.
TEST(AgentTokenCache, KeepsTheFirstTokenForTheLifeOfTheProcess) {
  int calls = 0;
  const auto generate = [&calls] {
    ++calls;
    return "token-" + std::to_string(calls);
  };
  const std::string& first = Vexlo::agentTokenCache(generate);
  const std::string& second = Vexlo::agentTokenCache(generate);
  EXPECT_EQ(first, "token-1");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(calls, 1);
}

TEST(IdentityKeys, ListDistinctKeys) {
  const auto& order = Vexlo::identity_key::kOrder;
  EXPECT_EQ(order.front(), "name");
  EXPECT_EQ(order.back(), "supportedVersions");
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Starting past i compares each pair once and no key with itself.
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      EXPECT_NE(order[i], order[j]);
    }
  }
}

}  // namespace
