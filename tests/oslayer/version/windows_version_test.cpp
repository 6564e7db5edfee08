#include "oslayer/version/windows_version.h"

#include <gtest/gtest.h>

#include "oslayer/common/status.h"

namespace {

namespace ver = oslayer::version;

TEST(WindowsVersion, ReportsTenOfTheNtFamily) {
  EXPECT_EQ(ver::getVersion() & 0x80000000u, 0u);
  EXPECT_EQ(ver::getVersion() & 0xFF, 10u);
  EXPECT_EQ((ver::getVersion() >> 8) & 0xFF, 0u);
  ver::OsVersionInfo info;
  ASSERT_TRUE(ver::getVersionEx(info));
  EXPECT_EQ(info.major_version, 10u);
  EXPECT_EQ(info.minor_version, 0u);
  EXPECT_EQ(info.platform_id, ver::VER_PLATFORM_WIN32_NT);
}

TEST(WindowsVersion, RefusesARecordOfAnotherSize) {
  ver::OsVersionInfo info;
  info.os_version_info_size = 100;
  EXPECT_FALSE(ver::getVersionEx(info));
  EXPECT_EQ(oslayer::lastError(), oslayer::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(info.major_version, 0u);
}

}  // namespace
