/*
 * Exercises the user, group, password policy and domain calls against two sources: passwd-style
 * files, and a directory described by a text file. Tests of local accounts pass their own file
 * paths into each call that reads them, so the results do not depend on the machine's real
 * accounts. Tests of the domain write the directory file into a temporary state root before they
 * start, and the calls find it there without being given a path. Most checks compare a whole
 * answer, including its order, with what the written text should give.
 */
#include "oslayer/security/accounts.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "oslayer/security/directory.h"
#include "oslayer/state/state_dir.h"
#include "support/temp_state_root.h"

namespace {

namespace sec = oslayer::security;
using oslayer::ERROR_SUCCESS;

// Truncates on opening, so a test can call this repeatedly on one path and each case sees only its
// own text.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Whole days since 1970 in UTC, the unit in which shadow files store their dates.
long today() { return static_cast<long>(std::time(nullptr) / 86400); }

// Supplies four users and four groups but writes no shadow, login.defs or lastlog file. A test
// that needs one of these writes it itself, and the others rely on its absence.
class LocalAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    sources_.passwd = dir_.path() / "passwd";
    sources_.group = dir_.path() / "group";
    sources_.shadow = dir_.path() / "shadow";
    sources_.login_defs = dir_.path() / "login.defs";
    sources_.lastlog = dir_.path() / "lastlog";
    // Alice's fifth field has inner commas, a tab and trailing commas to test how it is split,
    // while bob's is empty. Bob and carol have 100 as their primary group, which matters for the
    // membership test.
    writeFile(sources_.passwd,
              "root:x:0:0:root:/root:/bin/bash\n"
              "alice:x:1000:1000:Alice Smith,Room 1,555\t1,,:/home/alice:/bin/bash\n"
              "bob:x:1001:100::/home/bob:/bin/sh\n"
              "carol:x:1002:100:Carol:/home/carol:/bin/sh\n");
    writeFile(sources_.group,
              "root:x:0:\n"
              "users:x:100:alice,bob\n"
              "alice:x:1000:\n"
              "empty:x:2000:\n");
  }

  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir dir_;
  sec::AccountSources sources_;
};

TEST_F(LocalAccounts, ListsUsersInPagesWithNameAndComment) {
  std::vector<sec::NetDisplayUser> entries;
  // Four users with a page size of 3 leave one over, so the call reports more data while still
  // filling the page with root, alice and bob.
  ASSERT_EQ(sec::netQueryDisplayInformation("", 0, 3, entries, sources_), oslayer::ERROR_MORE_DATA);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, "alice");
  EXPECT_EQ(entries[1].full_name, "Alice Smith");
  // The full name ends at the first comma. The rest becomes the comment with its inner comma and
  // tab kept, but without the empty fields at the end.
  EXPECT_EQ(entries[1].comment, "Room 1,555\t1");
  EXPECT_EQ(entries[1].user_id, 1000u);
  // The next page starts from the index stored in the last entry, not from a count kept by the
  // caller. Success instead of more data marks the final page.
  ASSERT_EQ(sec::netQueryDisplayInformation("", entries.back().next_index, 3, entries, sources_),
            ERROR_SUCCESS);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "carol");
  // Local files answer only for the local machine; with no directory, a named server cannot be
  // reached.
  EXPECT_EQ(sec::netQueryDisplayInformation("dc1", 0, 3, entries, sources_),
            sec::ERROR_BAD_NETPATH);
}

TEST_F(LocalAccounts, DetailsFlagsFollowTheShadowEntry) {
  // The dates are relative to the current day, since fixed ones would drift into expiry as time
  // passes.
  const std::string now = std::to_string(today());
  const std::string long_ago = std::to_string(today() - 400);
  struct Case {
    const char* what;
    std::string shadow_fields;  // after "name:"
    std::uint32_t flags;        // besides UF_NORMAL_ACCOUNT
  };
  // The fields are password, last change, minimum, maximum, warning, inactivity and expiry, with
  // dates and periods in days. With a maximum of 90, a change made today is in order and one made
  // 400 days ago has expired. A last change of 0 demands a new password, and an expiry of day 1
  // lies long in the past.
  const Case cases[] = {
      {"ordinary", "$6$salt$hash:" + now + ":0:90:7:::", 0},
      {"locked", "!$6$salt$hash:" + now + ":0:90:7:::", sec::UF_LOCKOUT},
      {"empty password", ":" + now + ":0:90:7:::", sec::UF_PASSWD_NOTREQD},
      {"no maximum age", "$6$x:" + now + ":0:99999:7:::", sec::UF_DONT_EXPIRE_PASSWD},
      {"maximum unset", "$6$x:" + now + ":0::7:::", sec::UF_DONT_EXPIRE_PASSWD},
      {"password expired", "$6$x:" + long_ago + ":0:90:7:::", sec::UF_PASSWORD_EXPIRED},
      {"change at next logon", "$6$x:0:0:90:7:::", sec::UF_PASSWORD_EXPIRED},
      {"account expired", "$6$x:" + now + ":0:90:7::1:", sec::UF_ACCOUNTDISABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Root's entry comes first, so the right line has to be found by name and not by position.
    writeFile(sources_.shadow, "root:*:1:0:99999:7:::\nbob:" + c.shadow_fields + "\n");
    sec::UserInfo2 info;
    ASSERT_EQ(sec::netUserGetInfo("", "bob", info, sources_), ERROR_SUCCESS);
    EXPECT_EQ(info.flags, c.flags | sec::UF_NORMAL_ACCOUNT);
  }
  // The last change is 400 days back and the account expires today, which gives both time fields a
  // known value to convert from days to seconds.
  writeFile(sources_.shadow, "bob:$6$x:" + long_ago + ":0:90:7::" + now + ":\n");
  sec::UserInfo2 info;
  ASSERT_EQ(sec::netUserGetInfo("", "bob", info, sources_), ERROR_SUCCESS);
  EXPECT_GE(info.password_age, 400u * 86400);
  // The age includes the part of today already gone, so it lies between 400 and 401 days. The
  // extra day allows for midnight passing between the two clock readings.
  EXPECT_LT(info.password_age, 402u * 86400);
  EXPECT_EQ(info.acct_expires, static_cast<std::uint32_t>(today()) * 86400);
  EXPECT_EQ(info.last_logon, 0u);  // no login records
  EXPECT_EQ(sec::netUserGetInfo("", "nobody-here", info, sources_), sec::NERR_UserNotFound);
}

// Each account's details are looked up by its name alone: a name that starts another's, or that
// holds a field separator, finds no other account's entry.
TEST_F(LocalAccounts, DetailsAreThoseOfExactlyTheNamedAccount) {
  // Bobby stands first in both files and is locked, so a match on the first three letters would
  // show up as user id 1003 with a lockout flag.
  writeFile(sources_.passwd,
            "bobby:x:1003:100:Bobby:/home/bobby:/bin/sh\n"
            "bob:x:1001:100:Bob,Desk 4:/home/bob:/bin/sh\n");
  writeFile(sources_.shadow,
            "bobby:!$6$x:1:0:99999:7:::\n"
            "bob:$6$x:" + std::to_string(today()) + ":0:90:7:::\n");
  sec::UserInfo2 info;
  ASSERT_EQ(sec::netUserGetInfo("", "bob", info, sources_), ERROR_SUCCESS);
  EXPECT_EQ(info.name, "bob");
  EXPECT_EQ(info.full_name, "Bob");
  EXPECT_EQ(info.comment, "Desk 4");
  EXPECT_EQ(info.user_id, 1001u);
  EXPECT_EQ(info.flags, sec::UF_NORMAL_ACCOUNT);
  // "bob:x" is literally how bob's line begins, so comparing the raw text of the line instead of
  // its first field would wrongly accept it.
  for (const char* name : {"bo", "bob:x", "bob\n", ""}) {
    EXPECT_EQ(sec::netUserGetInfo("", name, info, sources_), sec::NERR_UserNotFound) << name;
  }
}

TEST_F(LocalAccounts, UnreadableShadowDeniesTheDetails) {
  // Alice is present in passwd, so the missing shadow file must yield a refusal and not a report
  // that the user is unknown.
  sources_.shadow = dir_.path() / "missing-shadow";
  sec::UserInfo2 info;
  EXPECT_EQ(sec::netUserGetInfo("", "alice", info, sources_), oslayer::ERROR_ACCESS_DENIED);
}

TEST_F(LocalAccounts, MaximumPasswordAgeFromLoginDefs) {
  struct Case {
    const char* text;  // nullptr: no file
    std::uint32_t max_age;
  };
  // A limit in days comes back in seconds, 90 days being 7776000. The value 99999, a negative
  // number, a word and a missing file all mean that passwords do not expire, and none of them is
  // an error.
  const Case cases[] = {
      {"# policy\nPASS_MAX_DAYS\t90\nPASS_MIN_DAYS 1\n", 90u * 86400},
      {"PASS_MAX_DAYS 99999\n", sec::TIMEQ_FOREVER},
      {"PASS_MAX_DAYS -1\n", sec::TIMEQ_FOREVER},
      {"PASS_MAX_DAYS ninety\n", sec::TIMEQ_FOREVER},
      {nullptr, sec::TIMEQ_FOREVER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "no file" : c.text);
    // Removing the file first keeps the previous case's text out of the case that wants no file.
    // Removing a file that does not exist is not an error.
    std::filesystem::remove(sources_.login_defs);
    if (c.text != nullptr) {
      writeFile(sources_.login_defs, c.text);
    }
    sec::UserModalsInfo0 info;
    ASSERT_EQ(sec::netUserModalsGet("", info, sources_), ERROR_SUCCESS);
    EXPECT_EQ(info.max_passwd_age, c.max_age);
  }
}

TEST_F(LocalAccounts, GroupsAndTheirMembersWithPrimaryUsers) {
  std::vector<sec::LocalGroupInfo1> groups;
  std::uint32_t read = 0;
  std::uint32_t total = 0;
  ASSERT_EQ(sec::netLocalGroupEnum("", groups, read, total, sources_), ERROR_SUCCESS);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(groups[1].name, "users");
  // A group file has no field for a description, so the comment stays empty.
  EXPECT_EQ(groups[1].comment, "");

  struct Case {
    const char* group;
    std::vector<std::string> names;  // without the domain
  };
  // Listed members come first, followed by users whose primary group it is. For "users" the list
  // gives alice and bob, and group id 100 in passwd adds carol. The group "alice" lists nobody and
  // gets its one member from passwd alone, while an empty group is a success with no names.
  const Case cases[] = {
      {"users", {"alice", "bob", "carol"}},  // bob listed and primary: once
      {"alice", {"alice"}},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    std::vector<std::string> members;
    ASSERT_EQ(sec::netLocalGroupGetMembers("", c.group, members, sources_), ERROR_SUCCESS);
    ASSERT_EQ(members.size(), c.names.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Members come back as domain, backslash, name. The domain part depends on the machine, so
      // it only has to be non-empty.
      const auto slash = members[i].find('\\');
      ASSERT_NE(slash, std::string::npos);
      EXPECT_GT(slash, 0u);
      EXPECT_EQ(members[i].substr(slash + 1), c.names[i]);
    }
  }
  std::vector<std::string> members;
  EXPECT_EQ(sec::netLocalGroupGetMembers("", "nosuch", members, sources_),
            sec::ERROR_NO_SUCH_ALIAS);
}

// This fixture writes no directory file, so each call that needs a domain has its own error for
// that, whereas the role query succeeds and reports a standalone machine.
TEST_F(LocalAccounts, NoDomainWithoutADirectory) {
  std::string controller;
  EXPECT_EQ(sec::netGetDCName("", "", controller), sec::NERR_DCNotFound);
  sec::DomainControllerInfo dc;
  EXPECT_EQ(sec::dsGetDcName(sec::DS_FORCE_REDISCOVERY, dc), sec::ERROR_NO_SUCH_DOMAIN);
  sec::PrimaryDomainInfo role;
  ASSERT_EQ(sec::dsRoleGetPrimaryDomainInformation(role), ERROR_SUCCESS);
  EXPECT_EQ(role.machine_role, sec::DsRole_RoleStandaloneWorkstation);
  std::unique_ptr<sec::DirectoryObject> object;
  EXPECT_EQ(sec::adsOpenObject("LDAP://rootDSE", object), sec::HRESULT_SERVER_NOT_OPERATIONAL);
}

// The doubled backslashes put the two characters of an escape into the file, so turning them into
// a newline or a tab is left to the reader of the file. The user "a*b" has a wildcard character in
// its name to show that names are not treated as patterns, and its token identifier belongs to a
// different domain.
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
    "last_logon.dc1.corp.example = 1000\n"
    "last_logon.dc2.corp.example = 3000\n"
    "last_logon_timestamp = 2000\n"
    "[user a*b]\n"
    "rid = 1105\n"
    "token_sids = S-1-5-21-99-99-99-513\n"
    "[group Staff]\n"
    "rid = 1200\n"
    "description = All staff\n"
    "members = dave\n"
    "[group Admins]\n"
    "rid = 1201\n"
    "members = dave, a*b\n";

class DomainDirectory : public ::testing::Test {
 protected:
  // The temporary state root is a member and so is constructed before this runs, which lets the
  // path be asked for here.
  void SetUp() override { writeFile(oslayer::state::directoryFile(), kDirectory); }
  vexlo_test::TempStateRoot root_;
};

TEST_F(DomainDirectory, AccountCallsAnswerFromTheDirectory) {
  std::string controller;
  ASSERT_EQ(sec::netGetDCName("", "", controller), ERROR_SUCCESS);
  // The text is two backslashes and the host name. The calls below accept this form as well as the
  // bare host name.
  EXPECT_EQ(controller, "\\\\dc1.corp.example");
  sec::PrimaryDomainInfo role;
  ASSERT_EQ(sec::dsRoleGetPrimaryDomainInformation(role), ERROR_SUCCESS);
  EXPECT_EQ(role.domain_flat_name, "CORP");

  sec::DcEnumeration controllers;
  ASSERT_EQ(sec::dsGetDcOpen("corp.example", controllers), ERROR_SUCCESS);
  std::vector<std::string> names;
  // The enumeration hands out one name per call, and the loop stops at the first status other than
  // success.
  for (std::string name; controllers.next(name) == ERROR_SUCCESS;) {
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dc1.corp.example", "dc2.corp.example"}));

  sec::UserModalsInfo0 modals;
  ASSERT_EQ(sec::netUserModalsGet(controller, modals), ERROR_SUCCESS);
  EXPECT_EQ(modals.max_passwd_age, 42u * 86400);

  sec::UserInfo2 info;
  // The user is found in spite of the capitals. The answer is the 3000 recorded for dc2, neither
  // dc1's 1000 nor the timestamp of 2000.
  ASSERT_EQ(sec::netUserGetInfo("dc2.corp.example", "DAVE", info), ERROR_SUCCESS);
  EXPECT_EQ(info.last_logon, 3000u);
  EXPECT_EQ(info.comment, "line one\nline\ttwo");
  EXPECT_EQ(sec::netUserGetInfo("dc9", "dave", info), sec::ERROR_BAD_NETPATH);

  std::vector<sec::NetDisplayGroup> groups;
  // One of two groups is asked for, so more data is reported, and the groups keep the order of the
  // file.
  ASSERT_EQ(sec::netQueryDisplayInformation(controller, 0, 1, groups), oslayer::ERROR_MORE_DATA);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "Staff");
  std::vector<std::string> users;
  ASSERT_EQ(sec::netGroupGetUsers(controller, "Admins", users), ERROR_SUCCESS);
  EXPECT_EQ(users, (std::vector<std::string>{"dave", "a*b"}));
}

TEST_F(DomainDirectory, AccountNamesAndSidsOfTheDomain) {
  sec::Sid sid;
  std::string domain;
  sec::SidNameUse use{};
  ASSERT_EQ(sec::lookupAccountNameOn("", "dave", sid, domain, use), ERROR_SUCCESS);
  // The account's identifier is the domain's with the rid 1104 added at the end.
  EXPECT_EQ(sec::sidToString(sid), "S-1-5-21-10-20-30-1104");
  EXPECT_EQ(domain, "CORP");
  // Root maps to the system account even when a domain is present, so no entry for it is needed in
  // the directory.
  ASSERT_EQ(sec::lookupAccountNameOn("", "root", sid, domain, use), ERROR_SUCCESS);
  EXPECT_EQ(sec::sidToString(sid), "S-1-5-18");
  EXPECT_EQ(domain, "NT AUTHORITY");
  EXPECT_EQ(sec::lookupAccountNameOn("", "CORP\\nosuch", sid, domain, use),
            oslayer::ERROR_NONE_MAPPED);

  std::string name;
  std::size_t name_chars = 64;
  std::size_t domain_chars = 64;
  ASSERT_EQ(sec::lookupAccountSid(*sec::sidFromString("S-1-5-21-10-20-30-1200"), name, name_chars,
                                  domain, domain_chars, use),
            ERROR_SUCCESS);
  EXPECT_EQ(name, "Staff");
  // This identifier appears in the file only as a token entry of "a*b". It is not under the
  // domain's own identifier, so it has no name to return.
  EXPECT_EQ(sec::lookupAccountSid(*sec::sidFromString("S-1-5-21-99-99-99-513"), name, name_chars,
                                  domain, domain_chars, use),
            oslayer::ERROR_NONE_MAPPED);
}

TEST_F(DomainDirectory, ObjectsModeAndTokenGroups) {
  std::unique_ptr<sec::DirectoryObject> root;
  ASSERT_EQ(sec::adsOpenObject("LDAP://rootDSE", root), sec::S_OK);
  sec::Variant context;
  ASSERT_EQ(root->get("defaultNamingContext", context), sec::S_OK);
  // Each label of the DNS name corp.example becomes one DC part. The result is used below to build
  // the path of the domain object.
  EXPECT_EQ(context.text, "DC=corp,DC=example");

  std::unique_ptr<sec::DirectoryObject> domain;
  ASSERT_EQ(sec::adsOpenObject("LDAP://" + context.text, domain), sec::S_OK);
  sec::Variant mixed;
  ASSERT_EQ(domain->get("ntMixedDomain", mixed), sec::S_OK);
  EXPECT_EQ(mixed.vt, sec::VT_I4);
  // The file's native mode reads as 0, meaning that the domain is not mixed.
  EXPECT_EQ(mixed.integer, 0);

  std::unique_ptr<sec::DirectoryObject> user;
  ASSERT_EQ(sec::adsOpenObject("LDAP://CN=dave,CN=Users,DC=corp,DC=example", user), sec::S_OK);
  sec::Variant token;
  EXPECT_EQ(user->get("TokenGroups", token),
            sec::E_ADS_PROPERTY_NOT_FOUND);  // not loaded yet
  // The token groups have to be requested by name before get can return them, so the order of
  // these calls matters.
  ASSERT_EQ(user->getInfoEx({"TokenGroups"}), sec::S_OK);
  ASSERT_EQ(user->get("TokenGroups", token), sec::S_OK);
  ASSERT_EQ(token.vt, sec::VT_ARRAY | sec::VT_VARIANT);
  // Dave is a member of Staff and Admins, which gives two entries in file order. Each entry is
  // itself a variant holding the identifier as bytes, so the second one decodes to rid 1201.
  ASSERT_EQ(token.array->variants.size(), 2u);
  EXPECT_EQ(sec::sidToString(*sec::sidFromBytes(token.array->variants[1].array->bytes)),
            "S-1-5-21-10-20-30-1201");
}

TEST_F(DomainDirectory, SearchFiltersMatchValuesAsData) {
  std::unique_ptr<sec::DirectorySearch> search;
  ASSERT_EQ(sec::adsOpenSearch("LDAP://DC=corp,DC=example", search), sec::S_OK);
  ASSERT_EQ(search->setSearchPreference(sec::ADS_SCOPE_SUBTREE, 1000), sec::S_OK);
  struct Case {
    const char* filter;
    oslayer::Status result;
    std::vector<std::string> names;
  };
  // In a filter, \2a is the hexadecimal escape for an asterisk, so A\2ab finds "a*b" regardless of
  // case. A bare asterisk is refused and not used as a wildcard, as are an escape cut short after
  // one digit and a name test without an object class around it.
  const Case cases[] = {
      {"(&(objectCategory=group))", sec::S_OK, {"Staff", "Admins"}},
      {"(&(objectCategory=person)(objectClass=user))", sec::S_OK, {"dave", "a*b"}},
      {"(&(objectclass=user)(samaccountname=A\\2ab))", sec::S_OK, {"a*b"}},
      {"(&(objectclass=user)(samaccountname=a*))", sec::HRESULT_FILTER_UNKNOWN, {}},
      {"(&(objectclass=user)(samaccountname=a\\2))", sec::HRESULT_FILTER_UNKNOWN, {}},
      {"(samaccountname=dave)", sec::HRESULT_FILTER_UNKNOWN, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::vector<sec::SearchRow> rows;
    ASSERT_EQ(search->executeSearch(c.filter, {"samaccountname", "description"}, rows), c.result);
    std::vector<std::string> names;
    for (const sec::SearchRow& row : rows) {
      ASSERT_FALSE(row.columns.empty());
      // The name was requested as the first column, so it is read from the front of the row.
      names.push_back(row.columns.front().second.front());
    }
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
