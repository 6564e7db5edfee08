// The account pages: user and group lines over fixture databases and a seeded
// domain directory, the queries behind them, and the routes of the Windows
// site.
#include "VexloEventCollector/site/account_pages.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "VexloEventCollector/site/account_queries.h"
#include "oslayer/security/directory.h"
#include "oslayer/state/state_dir.h"
#include "site_fixture.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexloshared/vexlo/pages/console_requests.h"

namespace {

namespace sec = oslayer::security;

// Truncates, so a second write replaces the whole file, which setMode relies on.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A final newline adds no empty line, so a text gives the same result with or without one; tests
// that care look at the last character themselves.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    result.push_back(line);
  }
  return result;
}

// Keeps empty fields: "lonely\t-\t" gives three, the last one empty. An empty line gives one empty
// field, so tests check the size before they index.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (true) {
    const auto tab = line.find('\t', start);
    // On the last field tab is npos, and substr cuts the oversized count to the end of the line.
    result.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) {
      return result;
    }
    start = tab + 1;
  }
}

// The line that starts with `name` and a TAB.
std::string lineOf(const std::string& text, const std::string& name) {
  // Comparing with the TAB keeps a name from matching a longer one that starts with it. No match
  // gives an empty string.
  for (const std::string& line : lines(text)) {
    if (line.starts_with(name + "\t")) {
      return line;
    }
  }
  return {};
}

// Supplies the account databases as files of its own, so the expected lines do not depend on the
// accounts of the host.
class FixtureDatabases : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shadow file counts its dates in days since 1970, hence the division by 86400.
    const std::string today = std::to_string(std::time(nullptr) / 86400);
    sources_.passwd = dir_.path() / "passwd";
    sources_.group = dir_.path() / "group";
    sources_.shadow = dir_.path() / "shadow";
    sources_.login_defs = dir_.path() / "login.defs";
    // Never written, and the expected lines end in 0 for the last logon. That differs from an
    // unreadable shadow file, which gives -1 there.
    sources_.lastlog = dir_.path() / "lastlog";
    // The full name and the rest of the comment each contain a TAB, which would break a
    // TAB-separated page if it were passed through.
    writeFile(sources_.passwd,
              "root:x:0:0:root:/root:/bin/bash\n"
              "tabby:x:1000:1000:Tab\tName,Room\t7:/home/tabby:/bin/sh\n"
              "locked:x:1001:100:Locked Out:/home/locked:/bin/sh\n");
    // The group users lists tabby, while locked belongs to it only through gid 100 in passwd, so
    // both kinds of member are covered. Nobody belongs to lonely.
    writeFile(sources_.group, "root:x:0:\nusers:x:100:tabby\nlonely:x:2000:\n");
    // locked: locked, account expired, no maximum age, change at next logon.
    writeFile(sources_.shadow, "root:*:" + today +
                                   ":0:99999:7:::\n"
                                   "tabby:$6$x$y:" +
                                   today +
                                   ":0:90:7:::\n"
                                   "locked:!$6$x$y:0:0:99999:7::1:\n");
    // The source of the maximum age on the user lines: locked has 99999 days in its shadow entry
    // and still shows 90.
    writeFile(sources_.login_defs, "PASS_MAX_DAYS 90\n");
  }

  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir dir_;
  sec::AccountSources sources_;
};

TEST_F(FixtureDatabases, LocalUserLines) {
  const std::string text = account_pages::localUsersText(sources_);
  ASSERT_EQ(lines(text).size(), 3u) << text;
  // Checked here because lines() hides whether the final newline is there.
  EXPECT_EQ(text.back(), '\n');

  const auto root = fields(lineOf(text, "root"));
  ASSERT_GE(root.size(), 4u);
  // The full name is followed by the rest of the comment in brackets, which stay when that rest is
  // empty.
  EXPECT_EQ(root[1], "root ()");
  EXPECT_EQ(root[2], "S-1-5-18");
  // Comes from the 99999 days in root's shadow entry.
  EXPECT_EQ(root[3], "DONT_EXPIRE_PASSWD");

  // The tab of the comment became a blank; the full name's own tab too.
  const auto tabby = fields(lineOf(text, "tabby"));
  // Name, full name, SID and the numbers, with no flag between them. A TAB left in the comment
  // would raise the count.
  ASSERT_EQ(tabby.size(), 4u) << lineOf(text, "tabby");
  EXPECT_EQ(tabby[1], "Tab Name (Room 7)");
  // 90 days are 7776000 seconds.
  const std::string max_age = std::to_string(90 * 86400);
  EXPECT_TRUE(tabby[3].ends_with(":" + max_age + ":-1:0")) << tabby[3];

  const auto locked = fields(lineOf(text, "locked"));
  // Flags take one field each from index 3 on, and their number varies, so the colon-separated
  // numbers are always found as the last field.
  EXPECT_EQ(std::vector<std::string>(locked.begin() + 3, locked.end() - 1),
            (std::vector<std::string>{"ACCOUNTDISABLE", "LOCKOUT", "DONT_EXPIRE_PASSWD",
                                      "PASSWORD_EXPIRED"}));
  // The third number is the account's expiry: day 1 in the shadow entry becomes 1 * 86400 = 86400
  // seconds, where an account without expiry shows -1.
  EXPECT_EQ(locked.back(), "0:" + max_age + ":86400:0");
}

TEST_F(FixtureDatabases, UnreadableShadowGivesTheShortFormOnEveryLine) {
  // No such file is written, so opening it fails for any user the test runs as, root included.
  sources_.shadow = dir_.path() / "no-right-to-read";
  const std::string text = account_pages::localUsersText(sources_);
  ASSERT_EQ(lines(text).size(), 3u);
  for (const std::string& line : lines(text)) {
    // What depends on the shadow file becomes -1, while the maximum age still comes from
    // login.defs.
    EXPECT_TRUE(line.ends_with("\t-1:" + std::to_string(90 * 86400) + ":-1:-1")) << line;
  }
  sources_.login_defs = dir_.path() / "no-policy";  // no maximum: -1
  EXPECT_TRUE(lines(account_pages::localUsersText(sources_)).front().ends_with("\t-1:-1:-1:-1"));
}

TEST_F(FixtureDatabases, LocalGroupLines) {
  const auto text = account_pages::localGroupMembersText(sources_);
  const auto all = lines(text);
  ASSERT_EQ(all.size(), 3u) << text;
  // Groups keep the order of the group file, so index 1 is users.
  const auto users = fields(all[1]);
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0], "users");
  EXPECT_EQ(users[1], "-");
  // Listed and primary members, each once, with the machine as their domain.
  ASSERT_EQ(std::count(users[2].begin(), users[2].end(), ','), 1) << users[2];
  // Only the part from the backslash on is compared, since the domain before it is the name of the
  // host.
  EXPECT_NE(users[2].find("\\tabby,"), std::string::npos) << users[2];
  EXPECT_TRUE(users[2].ends_with("\\locked")) << users[2];
  // The TAB before the empty member list stays, so a group without members still has three fields.
  EXPECT_EQ(all[2], "lonely\t-\t");
}

// A fresh state root has no directory file, which makes this a host in no domain.
TEST(AccountPagesOutsideADomain, DomainPagesHaveNoController) {
  vexlo_test::TempStateRoot root;
  // Both builders have the same signature. They report the missing controller through the status
  // and return no text, not an empty page.
  for (const auto build : {account_pages::domainUsersText, account_pages::domainGroupMembersText}) {
    oslayer::Status error = 0;
    EXPECT_FALSE(build(error).has_value());
    EXPECT_EQ(error, sec::NERR_DCNotFound);
  }
  EXPECT_FALSE(ADIsMixedMode());
  EXPECT_TRUE(collectDomainControllers().empty());
}

// The three logon times of dave differ, so a result shows where it was read. The name "a*b)"
// contains characters with a meaning in LDAP filters, and root also exists as a local account. The
// doubled backslashes put the two characters \n and \t into the file as escapes.
constexpr char kDirectory[] =
    "[domain]\n"
    "name = CORP\n"
    "dns = corp.example\n"
    "sid = S-1-5-21-10-20-30\n"
    "mode = native\n"
    "controllers = dc1.corp.example, dc2.corp.example\n"
    "max_password_age = 42\n"
    "[user dave]\n"
    "rid = 1104\n"
    "full_name = Dave Domain\n"
    "comment = line one\\nline\\ttwo\n"
    "flags = 4354\n"  // ACCOUNTDISABLE, TEMP_DUPLICATE_ACCOUNT,
                      // WORKSTATION_TRUST_ACCOUNT
    "last_logon.dc1.corp.example = 1000\n"
    "last_logon.dc2.corp.example = 3000\n"
    "last_logon_timestamp = 2000\n"
    "[user a*b)]\n"
    "rid = 1105\n"
    "last_logon_timestamp = 7000\n"
    "token_sids = S-1-5-21-99-99-99-513\n"
    "[user root]\n"
    "rid = 1106\n"
    "[group Staff]\n"
    "rid = 1200\n"
    "description = All staff\n"
    "members = dave\n"
    "[group Admins]\n"
    "rid = 1201\n"
    "members = dave, a*b), root\n"
    "[group Empty]\n"
    "rid = 1202\n";

// root_ is a member and so exists before SetUp runs, which lets the directory file be written
// inside the temporary state.
class SeededDomain : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(oslayer::state::directoryFile(), kDirectory); }
  // Always starts from kDirectory, so repeated calls do not build on each other.
  void setMode(const char* mode) {
    std::string text = kDirectory;
    // 13 is the length of "mode = native". If that text changes in kDirectory, find returns npos
    // and replace throws.
    text.replace(text.find("mode = native"), 13, std::string("mode = ") + mode);
    writeFile(oslayer::state::directoryFile(), text);
  }
  vexlo_test::TempStateRoot root_;
};

TEST_F(SeededDomain, DomainUserLines) {
  oslayer::Status error = 0;
  const auto text = account_pages::domainUsersText(error);
  ASSERT_TRUE(text.has_value());
  const auto all = lines(*text);
  // dave is in two groups and must still have one line.
  ASSERT_EQ(all.size(), 4u) << *text;  // the server line and each user once
  EXPECT_EQ(all[0], "SERVER: CORP");
  const auto dave = fields(lineOf(*text, "dave"));
  // Three leading fields, three flags and the numbers.
  ASSERT_EQ(dave.size(), 7u) << lineOf(*text, "dave");
  EXPECT_EQ(dave[1], "Dave Domain (line one line two)");
  // The domain's SID with the user's rid, 1104, added at the end.
  EXPECT_EQ(dave[2], "S-1-5-21-10-20-30-1104");
  // The value 4354 is 2 + 256 + 4096. The page lists the flags in an order of its own, not by
  // rising value.
  EXPECT_EQ(std::vector<std::string>(dave.begin() + 3, dave.end() - 1),
            (std::vector<std::string>{"ACCOUNTDISABLE", "WORKSTATION_TRUST_ACCOUNT",
                                      "TEMP_DUPLICATE_ACCOUNT"}));
  // 42 days give 3628800 seconds. The logon is the latest over both controllers, 3000 rather than
  // 1000, and the timestamp 2000 is not used.
  EXPECT_EQ(dave.back(), "0:" + std::to_string(42 * 86400) + ":-1:3000");
  // The filter matched the name as data: the directory's logon time was found.
  EXPECT_TRUE(lineOf(*text, "a*b)").ends_with(":7000")) << lineOf(*text, "a*b)");
  // A local account of the same name is asked for on the controller: the
  // domain's SID.
  EXPECT_EQ(fields(lineOf(*text, "root"))[2], "S-1-5-21-10-20-30-1106");
}

TEST_F(SeededDomain, NativeModeGivesTheDirectoryForm) {
  oslayer::Status error = 0;
  const auto text = account_pages::domainGroupMembersText(error);
  ASSERT_TRUE(text.has_value());
  // Groups come first without their members. After the "-" separator each user has a line with the
  // groups it is in, so membership is read from the user's side.
  EXPECT_EQ(*text,
            "SERVER: CORP\n"
            "Staff\tAll staff\n"
            "Admins\t-\n"
            "Empty\t-\n"
            "\n-\n\n"
            "dave\tStaff,Admins\n"
            "a*b)\tAdmins\n"  // its untranslatable token SID adds nothing
            "root\tAdmins\n");
}

TEST_F(SeededDomain, MixedModeGivesTheAccountInterfaceForm) {
  setMode("mixed");
  oslayer::Status error = 0;
  const auto text = account_pages::domainGroupMembersText(error);
  ASSERT_TRUE(text.has_value());
  // Here members stand on the group's own line as a third field, empty but with its TAB for Empty,
  // and there is no user part.
  EXPECT_EQ(*text,
            "SERVER: CORP\n"
            "Staff\tAll staff\tdave\n"
            "Admins\t-\tdave,a*b),root\n"
            "Empty\t-\t\n");
}

TEST_F(SeededDomain, QueriesBehindThePages) {
  EXPECT_TRUE(ADIsMixedMode());  // true for a domain in native mode
  setMode("mixed");
  // The answer follows the rewritten file, so the mode is not remembered from the call before.
  EXPECT_FALSE(ADIsMixedMode());
  EXPECT_EQ(collectDomainControllers(),
            (std::set<std::string>{"dc1.corp.example", "dc2.corp.example"}));
  DomainSearchOutcome outcome{};
  const auto search = openDomainSearch(outcome);
  ASSERT_EQ(outcome, DomainSearchOutcome::Opened);
  // Without a search only the controllers are asked, and the larger of 1000 and 3000 wins.
  EXPECT_EQ(lastLogonAcrossControllers("dave", collectDomainControllers(), nullptr), 3000u);
  // Without controllers the value comes through the open search, which has to stay alive for the
  // call.
  EXPECT_EQ(lastLogonAcrossControllers("a*b)", {}, search.get()), 7000u);
  // Taken as a wildcard, "a*" would match the user "a*b)" and give 7000; 0 shows that the star is
  // compared literally.
  EXPECT_EQ(lastLogonAcrossControllers("a*", {}, search.get()), 0u);

  // A text reused for the next account never keeps the previous account's SID.
  std::string text;
  EXPECT_EQ(GetUserSid("dave", text, 256, {}, {}), 1);
  EXPECT_EQ(text, "S-1-5-21-10-20-30-1104");
  // A failed lookup returns 0 and overwrites the text, which still held dave's SID.
  EXPECT_EQ(GetUserSid("nobody-of-that-name", text, 256, {}, {}), 0);
  EXPECT_EQ(text, "Unknown");
  // With a domain and controller given, the domain's root is found. Without them, further down,
  // the local root is found and gives S-1-5-18.
  EXPECT_EQ(GetUserSid("root", text, 256, "CORP", "dc1.corp.example"), 1);
  EXPECT_EQ(text, "S-1-5-21-10-20-30-1106");
  EXPECT_EQ(GetUserSid("root", text, 256, {}, {}), 1);
  EXPECT_EQ(text, "S-1-5-18");
}

// Accepts 1 to 16384 elements, both included, and refuses an array without bounds whatever its
// size.
TEST(AccountQueries, VarToBytesBounds) {
  struct Case {
    const char* what;
    std::uint32_t elements;
    bool has_bounds;
    sec::HResult result;
  };
  const Case cases[] = {
      {"empty", 0, true, sec::E_FAIL},      {"one byte", 1, true, sec::S_OK},
      {"largest", 16384, true, sec::S_OK},  {"too large", 16385, true, sec::E_FAIL},
      {"no bounds", 8, false, sec::E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sec::Variant value = sec::Variant::ofBytes(std::string(c.elements, 'x'));
    value.array->has_bounds = c.has_bounds;
    std::string bytes;
    std::uint32_t size = 0;
    EXPECT_EQ(VarToBytes(&value, &bytes, &size), c.result);
    // The outputs are checked on success only; nothing is asked of them after a failure.
    if (c.result == sec::S_OK) {
      EXPECT_EQ(size, c.elements);
      EXPECT_EQ(bytes.size(), c.elements);
    }
  }
  sec::Variant claims_more = sec::Variant::ofBytes("abc");
  // Ten elements are claimed over three bytes of data. Copying by the claimed count would read
  // past the end, so this has to fail.
  claims_more.array->elements = 10;
  std::string bytes;
  std::uint32_t size = 0;
  EXPECT_EQ(VarToBytes(&claims_more, &bytes, &size), sec::E_FAIL);
  EXPECT_EQ(VarToBytes(nullptr, &bytes, &size), sec::E_FAIL);
  EXPECT_EQ(VarToBytes(&claims_more, nullptr, &size), sec::E_FAIL);
}

TEST(AccountQueries, FieldsAndFilterValues) {
  // TAB, line feed and carriage return each become one blank, so a value can break neither the
  // fields nor the lines of a page.
  EXPECT_EQ(account_pages::fieldText("a\tb\nc\rd", 100), "a b c d");
  // The limit counts bytes. Each character here takes two, so 3 bytes would split the second one
  // and the result stops after the first.
  EXPECT_EQ(account_pages::fieldText("\xc3\xa9\xc3\xa9", 3),
            "\xc3\xa9");  // never half a character
  // Filter specials are written as a backslash and two hexadecimal digits, the backslash itself
  // included: "*" becomes \2a.
  EXPECT_EQ(escapeFilterValue("a*(b)\\"), "a\\2a\\28b\\29\\5c");
  // The explicit length keeps the NUL in the value; built from the literal alone, the string would
  // end after "n".
  EXPECT_EQ(escapeFilterValue(std::string("n\0l", 3)), "n\\00l");
}

// The routes of the site: the links page, the text pages of this host, and the
// domain pages on a host in no domain.
TEST(AccountRoutes, TextPagesAndNoDomainRedirect) {
  vexlo_test::TempStateRoot root;
  // Has to come before the fixture is made, so that the settings are there when it loads them.
  vexlo_test::seedRegistry("SOFTWARE\\Quorvane\\VexloWEC", "Network",
                           {{"Destination1Host", "127.0.0.1"}});
  vexlo_test::SiteFixture fixture;
  ASSERT_TRUE(fixture.loaded());
  WindowsVexloAgentWebSite site(fixture.service(), fixture.configuration());

  auto rep = vexlo_test::answer(site, vexlo_test::consoleRequest("/UsersAndMembers"));
  // The first request is sent without a session; the one issued with its reply is passed to the
  // requests that follow.
  const std::string session = vexlo_test::sessionOf(rep);
  EXPECT_EQ(rep.status, 200);
  EXPECT_NE(rep.content.find("<a href=\"/LocalGroupMembers\" target=\"_blank\">"),
            std::string::npos);

  rep = vexlo_test::answer(site, vexlo_test::consoleRequest("/LocalUsers", session));
  EXPECT_EQ(rep.status, 200);
  // Names are UTF-8 ("jürgen"): without the charset a browser shows "jÃ¼rgen".
  EXPECT_EQ(rep.content_type, "text/plain; charset=utf-8");
  std::vector<std::string> shown;
  for (const std::string& line : lines(rep.content)) {
    shown.push_back(fields(line).front());
  }
  std::vector<std::string> expected;
  ::setpwent();
  // The expected names come from the host's own user database, and the comparison covers their
  // order as well.
  while (const passwd* user = ::getpwent()) {
    expected.emplace_back(user->pw_name);
  }
  ::endpwent();
  EXPECT_EQ(shown, expected);
  // SIDs as the system's accounts map to them: root the local system, others by
  // uid.
  EXPECT_EQ(fields(lineOf(rep.content, "root"))[2], "S-1-5-18");
  const passwd* daemon = ::getpwuid(1);
  ASSERT_NE(daemon, nullptr);
  // Ordinary accounts map to S-1-22-1- followed by the uid, which is 1 here.
  EXPECT_EQ(fields(lineOf(rep.content, daemon->pw_name))[2], "S-1-22-1-1");

  for (const char* route : {"/DomainUsers", "/DomainGroupMembers"}) {
    SCOPED_TRACE(route);
    rep = vexlo_test::answer(site, vexlo_test::consoleRequest(route, session));
    EXPECT_EQ(rep.status, 302);
    EXPECT_EQ(rep.location, "/");
    // The redirect itself carries no text. The reason appears on the page requested next, and the
    // loop checks that each route leaves it there.
    rep = vexlo_test::answer(site, vexlo_test::consoleRequest("/", session));
    EXPECT_NE(rep.content.find("Could not find domain controller for this domain."),
              std::string::npos);
  }
}

}  // namespace
