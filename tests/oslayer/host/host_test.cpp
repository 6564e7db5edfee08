// Computer name, accounts, operating-system version and message texts against the real system.
#include "oslayer/host/host.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "oslayer/state/state_dir.h"
#include "support/child_process.h"
#include "support/temp_state_root.h"

namespace {

namespace host = oslayer::host;

// Gives the domain text that lookupAccount is expected to return: the host name up to its first
// dot, in upper case. A host called "web1.example.org" gives "WEB1".
std::string upperShortHostName() {
  // The array starts zeroed and gethostname is told of one byte less than it has, so the text
  // stays terminated even if the name is cut.
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof(name) - 1);
  std::string text = name;
  // Without a dot, find returns npos, for which erase would throw; std::min turns that into the
  // text's length, so nothing is erased.
  text.erase(std::min(text.find('.'), text.size()));
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

// The expected value is put together by fullyQualifiedComputerName from what the hostname command
// prints, so this checks which names the call starts from; the joining rule itself is pinned by
// the table in the next test.
TEST(ComputerName, IsTheHostNameCompletedByTheResolverWhenThatExtendsIt) {
  const std::string short_name = vexlo_test::commandOutput({"hostname"});
  const std::string canonical = vexlo_test::commandOutput({"hostname", "-f"});
  std::string name;
  ASSERT_EQ(host::computerNameDnsFullyQualified(name), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(name, host::fullyQualifiedComputerName(short_name, canonical));
  std::string again;
  ASSERT_EQ(host::computerNameDnsFullyQualified(again), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(again, name);
}

// The canonical name wins only if it starts with the host name, ignoring case, followed by a dot
// and at least one more character. "web10.example.org" fails for "web1" because a "0" follows
// instead of a dot, and "web1." fails because nothing follows the dot. "localhost" is the
// exception: it stays short although "localhost.localdomain" would extend it.
TEST(ComputerName, TakesTheCanonicalNameOnlyWhenItCompletesTheHostName) {
  const struct {
    const char* host;
    const char* canonical;
    const char* expected;
  } cases[] = {
      {"web1", "web1.example.org", "web1.example.org"},
      {"WEB1", "web1.Example.org", "web1.Example.org"},
      {"web1", "web1", "web1"},
      {"web1.example.org", "web1.example.org", "web1.example.org"},
      // "127.0.0.1 localhost web1" in /etc/hosts
      {"web1", "localhost", "web1"},
      {"web1", "localhost.localdomain", "web1"},
      {"localhost", "localhost.localdomain", "localhost"},
      {"web1", "ip6-localhost", "web1"},
      {"web1", "web10.example.org", "web1"},
      {"web1", "web1.", "web1"},
      {"web1", "alias.example.org", "web1"},
      {"web1", "", "web1"},
      {"web1.example.org", "web1", "web1.example.org"},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace is what tells which pair failed.
    SCOPED_TRACE(std::string(c.host) + " / " + c.canonical);
    EXPECT_EQ(host::fullyQualifiedComputerName(c.host, c.canonical), c.expected);
  }
}

TEST(Accounts, NameTheProcessUserFromTheUserDatabase) {
  std::string name;
  std::string domain;
  ASSERT_EQ(host::lookupAccount(host::processUserId(), name, 260, domain, 260), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(name, vexlo_test::commandOutput({"id", "-un"}));
  EXPECT_EQ(domain, upperShortHostName());
}

// The sizes passed to lookupAccount include the terminator. For the account "root", 4 is refused
// and 5 is enough.
TEST(Accounts, TextsThatDoNotFitAreRefused) {
  std::string name = "kept";
  std::string domain = "kept";
  const std::string account = vexlo_test::commandOutput({"id", "-un"});
  ASSERT_FALSE(account.empty());
  EXPECT_EQ(host::lookupAccount(host::processUserId(), name, account.size(), domain, 260),
            oslayer::ERROR_INSUFFICIENT_BUFFER);
  // One byte holds the terminator alone, so no domain text fits. The account name does fit here,
  // yet it must not be written either: the check below expects `name` untouched after both
  // refusals.
  EXPECT_EQ(host::lookupAccount(host::processUserId(), name, 260, domain, 1),
            oslayer::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(name, "kept");
  EXPECT_EQ(host::lookupAccount(host::processUserId(), name, account.size() + 1, domain, 260),
            oslayer::ERROR_SUCCESS);
}

TEST(Accounts, AnIdentityWithoutAccountIsNotMapped) {
  // A high starting point that rarely has an account; the loop walks down until the user database
  // knows no entry, so the test does not depend on the machine's accounts.
  std::uint32_t uid = 0x7FFFFFF0;
  while (::getpwuid(uid) != nullptr) {
    --uid;
  }
  std::string name;
  std::string domain;
  EXPECT_EQ(host::lookupAccount(uid, name, 260, domain, 260), oslayer::ERROR_NONE_MAPPED);
}

// A second, independent reader to compare getVersion with. The first line with the key wins, and a
// missing file or key gives an empty text.
std::string osReleaseValue(const std::string& key) {
  std::ifstream file("/etc/os-release");
  std::string line;
  while (std::getline(file, line)) {
    // rfind from position 0 can match only at the start of the line. The "=" belongs to the match,
    // so that "VARIANT" does not pick up a "VARIANT_ID=" line.
    if (line.rfind(key + "=", 0) == 0) {
      std::string value = line.substr(key.size() + 1);
      // The length check keeps a lone quote from being cut to a negative size. Backslash escapes
      // inside the quotes are left as they stand.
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
  // Without the file there is nothing to compare with. With it, a key it lacks, often VARIANT,
  // must come back as an empty text.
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
  // The accepted rows show spaces around "=", a comment line, a last line without a line end, and
  // a later "server=yes" outweighing an earlier "Server=0". A key and "=" on separate lines, an
  // unknown word or binary bytes leave the workstation default, and getVersion still succeeds.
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
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before getVersion reads it. Opening it also truncates the previous row's text, and
    // getVersion must read the file afresh on each call.
    std::ofstream(oslayer::state::hostSettingsFile()) << c.content;
    host::OsVersion version;
    ASSERT_EQ(host::getVersion(version), oslayer::ERROR_SUCCESS);
    EXPECT_EQ(version.productType, c.productType);
  }
}

// Only a regular file is read: a FIFO (which would block an ordinary open for ever), a folder or a
// device at the settings path counts as no settings; a huge file is read only up to its cap.
TEST(OsVersion, HostSettingsThatAreNotARegularFileAreIgnoredAtOnce) {
  vexlo_test::TempStateRoot state;
  const std::filesystem::path file = oslayer::state::hostSettingsFile();
  // The two huge rows differ only in order. With 1048576 filler bytes first, the server line lies
  // beyond the cap and is not seen; placed first, it is read and counts.
  const struct {
    const char* name;
    std::function<void()> make;
    std::uint8_t productType;
  } cases[] = {
      {"Fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, host::kProductTypeWorkstation},
      {"Folder", [&] { std::filesystem::create_directory(file); }, host::kProductTypeWorkstation},
      {"Device", [&] { std::filesystem::create_symlink("/dev/zero", file); },
       host::kProductTypeWorkstation},
      {"HugeLineThenServer",
       [&] { std::ofstream(file) << std::string(1 << 20, 'x') << "\nserver = 1\n"; },
       host::kProductTypeWorkstation},
      {"ServerThenHugeLine",
       [&] { std::ofstream(file) << "server = 1\n"
                                 << std::string(1 << 20, 'x'); },
       host::kProductTypeServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a free path. A leftover symlink would make the next ofstream write to
    // /dev/zero instead of creating a file; remove_all deletes the link itself, not its target.
    std::filesystem::remove_all(file);
    // A failed ASSERT inside a maker leaves only that lambda, so the checks below still run for
    // the row.
    c.make();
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

// Code 4 has no text although 2 and 5 do, so gaps in the table must be reported and not filled
// from a neighbour.
TEST(SystemMessages, UnknownCodesAndShortBuffersGiveNoText) {
  std::string text = "kept";
  EXPECT_EQ(host::formatSystemMessage(4, text, 255), oslayer::ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(host::formatSystemMessage(0xFFFFFFFFu, text, 255), oslayer::ERROR_MR_MID_NOT_FOUND);
  // The text is 19 bytes with its line end. A size of 19 is refused because the terminator needs
  // one more, and 20 succeeds.
  const std::string done = "Access is denied.\r\n";
  EXPECT_EQ(host::formatSystemMessage(5, text, done.size()), oslayer::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(host::formatSystemMessage(5, text, done.size() + 1), oslayer::ERROR_SUCCESS);
}

}  // namespace

namespace {

TEST(EnvironmentStrings, KnownNamesAreReplacedAndTheRestStays) {
  // The 1 overwrites a value inherited from the environment, and the unsetenv after it makes sure
  // that the other name is really unknown.
  ASSERT_EQ(::setenv("VEXLO_TEST_ROOT_DIR", "/opt/w", 1), 0);
  ::unsetenv("VEXLO_TEST_NOT_SET");
  // Only %NAME% with a set variable is replaced; an unset name keeps its percent signs, as do "%%"
  // and a single "%". Backslashes are not turned into slashes.
  const std::pair<const char*, const char*> cases[] = {
      {"%VEXLO_TEST_ROOT_DIR%\\msg.dll", "/opt/w\\msg.dll"},
      {"a%VEXLO_TEST_ROOT_DIR%b%VEXLO_TEST_ROOT_DIR%", "a/opt/wb/opt/w"},
      {"%VEXLO_TEST_NOT_SET%\\x.dll", "%VEXLO_TEST_NOT_SET%\\x.dll"},
      {"100%% sure", "100%% sure"},
      {"50% off", "50% off"},
      {"", ""},
  };
  for (const auto& [source, expected] : cases) {
    // Starting from a non-empty text shows that an empty source clears the output and does not
    // leave it alone.
    std::string text = "before";
    EXPECT_EQ(host::expandEnvironmentStrings(source, text, 260), oslayer::ERROR_SUCCESS) << source;
    EXPECT_EQ(text, expected) << source;
  }
  std::string text = "kept";
  // The limit applies to the expanded text, not to the source: "/opt/w" has 6 characters and needs
  // 7 with its terminator.
  EXPECT_EQ(host::expandEnvironmentStrings("%VEXLO_TEST_ROOT_DIR%", text, 6),
            oslayer::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(host::expandEnvironmentStrings("%VEXLO_TEST_ROOT_DIR%", text, 7),
            oslayer::ERROR_SUCCESS);
  ::unsetenv("VEXLO_TEST_ROOT_DIR");
}

}  // namespace
