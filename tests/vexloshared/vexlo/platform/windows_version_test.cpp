/*
 * Checks that both version probes hold by default and follow the version set in the environment.
 */
#include "vexlo/platform/windows_version.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "oslayer/version/windows_version.h"

namespace {

TEST(WindowsVersionProbe, TakesThePathsOfCurrentSystems) {
  EXPECT_TRUE(Vexlo::isWindowsNT5OrLater());
  EXPECT_TRUE(Vexlo::isWindowsNT6OrLater());
}

// The version setting of the stand-in selects the paths of older systems.
TEST(WindowsVersionProbe, FollowsTheReportedVersion) {
  // Version 5.2 meets the first threshold but not the second. The probes must read the setting on
  // each call, because it changes again below within the same process.
  ASSERT_EQ(::setenv(oslayer::version::kVersionVariable, "5.2", 1), 0);
  EXPECT_TRUE(Vexlo::isWindowsNT5OrLater());
  EXPECT_FALSE(Vexlo::isWindowsNT6OrLater());
  ASSERT_EQ(::setenv(oslayer::version::kVersionVariable, "6.0", 1), 0);
  EXPECT_TRUE(Vexlo::isWindowsNT6OrLater());
  ::unsetenv(oslayer::version::kVersionVariable);
}

}  // namespace
