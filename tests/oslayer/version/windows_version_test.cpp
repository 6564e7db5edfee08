/*
 * Checks the reported Windows version in its two forms, the packed number and the record, first
 * with the default 10.0 and then with versions named by an environment variable.
 */
#include "oslayer/version/windows_version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "oslayer/common/status.h"

namespace {

namespace ver = oslayer::version;

TEST(WindowsVersion, ReportsTenOfTheNtFamily) {
  // A clear top bit marks the NT family; the lowest byte is the major version and the next one the
  // minor.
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
  // A refused record is left as it was, with its version still zero.
  EXPECT_EQ(info.major_version, 0u);
}

// The setting names another version; anything not of the form "major.minor" leaves 10.0.
TEST(WindowsVersion, ReportsTheVersionTheSettingNames) {
  struct Case {
    const char* setting;
    std::uint32_t major;
    std::uint32_t minor;
  };
  // 256 is one more than the packed number's major byte can hold, and a major version of 0 is
  // refused as well.
  const Case cases[] = {{"5.2", 5, 2},   {"6.1", 6, 1},   {"5", 10, 0},     {"5.", 10, 0},
                        {".2", 10, 0},   {"0.9", 10, 0},  {"256.0", 10, 0}, {"5.2.1", 10, 0},
                        {"x5.2", 10, 0}, {" 5.2", 10, 0}, {"", 10, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.setting + "\"");
    ASSERT_EQ(::setenv(ver::kVersionVariable, c.setting, 1), 0);
    ver::OsVersionInfo info;
    ASSERT_TRUE(ver::getVersionEx(info));
    EXPECT_EQ(info.major_version, c.major);
    EXPECT_EQ(info.minor_version, c.minor);
    // For "5.2" this is 5 + 2 * 256 = 517; comparing the whole number also requires the upper half
    // to be zero.
    EXPECT_EQ(ver::getVersion(), c.major | (c.minor << 8));
  }
  ::unsetenv(ver::kVersionVariable);
}

}  // namespace
