// Computer name, accounts, operating-system version and message texts against the real system.
#include "oslayer/host/host.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "oslayer/state/state_dir.h"
#include "support/child_process.h"
#include "support/temp_state_root.h"

namespace {

namespace host = oslayer::host;

std::string upperShortHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof(name) - 1);
  std::string text = name;
  text.erase(std::min(text.find('.'), text.size()));
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

TEST(ComputerName, IsWhatHostnameFullPrints) {
  std::string expected = vexlo_test::commandOutput({"hostname", "-f"});
  if (expected.empty()) {
    expected = vexlo_test::commandOutput({"hostname"});  // the resolver cannot complete the name
  }
  std::string name;
  ASSERT_EQ(host::computerNameDnsFullyQualified(name), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(name, expected);
}

TEST(Accounts, NameTheProcessUserFromTheUserDatabase) {
  std::string name;
  std::string domain;
  ASSERT_EQ(host::lookupAccount(host::processUserId(), name, 260, domain, 260), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(name, vexlo_test::commandOutput({"id", "-un"}));
  EXPECT_EQ(domain, upperShortHostName());
}

TEST(Accounts, TextsThatDoNotFitAreRefused) {
  std::string name = "kept";
  std::string domain = "kept";
  const std::string account = vexlo_test::commandOutput({"id", "-un"});
  ASSERT_FALSE(account.empty());
  EXPECT_EQ(host::lookupAccount(host::processUserId(), name, account.size(), domain, 260),
            oslayer::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(host::lookupAccount(host::processUserId(), name, 260, domain, 1),
            oslayer::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(name, "kept");
  EXPECT_EQ(host::lookupAccount(host::processUserId(), name, account.size() + 1, domain, 260),
            oslayer::ERROR_SUCCESS);
}

TEST(Accounts, AnIdentityWithoutAccountIsNotMapped) {
  std::uint32_t uid = 0x7FFFFFF0;
  while (::getpwuid(uid) != nullptr) {
    --uid;
  }
  std::string name;
  std::string domain;
  EXPECT_EQ(host::lookupAccount(uid, name, 260, domain, 260), oslayer::ERROR_NONE_MAPPED);
}

std::string osReleaseValue(const std::string& key) {
  std::ifstream file("/etc/os-release");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key + "=", 0) == 0) {
      std::string value = line.substr(key.size() + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

TEST(OsVersion, ComesFromTheKernelAndOsRelease) {
  vexlo_test::TempStateRoot state;
  host::OsVersion version;
  ASSERT_EQ(host::getVersion(version), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(version.kernelRelease, vexlo_test::commandOutput({"uname", "-r"}));
  EXPECT_EQ(version.machine, vexlo_test::commandOutput({"uname", "-m"}));
  if (std::filesystem::exists("/etc/os-release")) {
    EXPECT_TRUE(version.nameRead);
    EXPECT_EQ(version.prettyName, osReleaseValue("PRETTY_NAME"));
    EXPECT_EQ(version.variant, osReleaseValue("VARIANT"));
  }
  EXPECT_EQ(version.productType, host::kProductTypeWorkstation) << "no host settings: no server";
}

TEST(OsVersion, TheHostSettingsMakeItAServer) {
  struct Case {
    const char* content;
    std::uint8_t productType;
  };
  const Case cases[] = {
      {"server = 1\n", host::kProductTypeServer},
      {"# a server\nServer=0\nserver=yes\n", host::kProductTypeServer},
      {"server = TRUE", host::kProductTypeServer},
      {"server = 0\n", host::kProductTypeWorkstation},
      {"server\n=\n", host::kProductTypeWorkstation},
      {"server = maybe\n", host::kProductTypeWorkstation},
      {"\x01\x02garbage", host::kProductTypeWorkstation},
  };
  vexlo_test::TempStateRoot state;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(oslayer::state::hostSettingsFile()) << c.content;
    host::OsVersion version;
    ASSERT_EQ(host::getVersion(version), oslayer::ERROR_SUCCESS);
    EXPECT_EQ(version.productType, c.productType);
  }
}

TEST(SystemMessages, GiveThePlatformTextsWithTheirLineEnd) {
  struct Case {
    host::Status code;
    const char* text;
  };
  const Case cases[] = {
      {0, "The operation completed successfully.\r\n"},
      {2, "The system cannot find the file specified.\r\n"},
      {5, "Access is denied.\r\n"},
      {122, "The data area passed to a system call is too small.\r\n"},
      {234, "More data is available.\r\n"},
      {259, "No more data is available.\r\n"},
      {1503, "The event log file has changed between read operations.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::string text;
    ASSERT_EQ(host::formatSystemMessage(c.code, text, 255), oslayer::ERROR_SUCCESS);
    EXPECT_EQ(text, c.text);
  }
}

TEST(SystemMessages, UnknownCodesAndShortBuffersGiveNoText) {
  std::string text = "kept";
  EXPECT_EQ(host::formatSystemMessage(4, text, 255), oslayer::ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(host::formatSystemMessage(0xFFFFFFFFu, text, 255), oslayer::ERROR_MR_MID_NOT_FOUND);
  const std::string done = "Access is denied.\r\n";
  EXPECT_EQ(host::formatSystemMessage(5, text, done.size()), oslayer::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(host::formatSystemMessage(5, text, done.size() + 1), oslayer::ERROR_SUCCESS);
}

}  // namespace
