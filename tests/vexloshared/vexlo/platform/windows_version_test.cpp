#include "vexlo/platform/windows_version.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowsVersionProbe, TakesThePathsOfCurrentSystems) {
  EXPECT_TRUE(Vexlo::isWindowsNT5OrLater());
}

}  // namespace
