/*
 * Checks how security identifiers turn into account and domain names, both for fixed well-known
 * identifiers and for accounts in the system's own user and group databases. Two tests go through
 * a helper with ample buffers, so their outcome depends on the identifier alone. The last test
 * calls the function directly, because the two size arguments carry the capacity in and the needed
 * size out.
 */
#include "oslayer/security/account_lookup.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

namespace {

namespace sec = oslayer::security;
using oslayer::Status;

struct Lookup {
  Status status;
  std::string name;
  std::string domain;
  sec::SidNameUse use = sec::SidNameUse::Invalid;
};

Lookup lookup(const sec::Sid& sid) {
  Lookup result;
  std::size_t name_chars = 256;
  std::size_t domain_chars = 256;
  result.status =
      sec::lookupAccountSid(sid, result.name, name_chars, result.domain, domain_chars, result.use);
  return result;
}

TEST(AccountLookup, NamesWellKnownSidsAndLocalAccounts) {
  struct Case {
    const char* what;
    sec::Sid sid;
    std::string name;
    std::string domain;  // "*" for the machine's
    sec::SidNameUse use;
  };
  // The expected names come from the system databases, so the cases hold whatever these two ids
  // are called here. Both calls return pointers into static storage, and the case table copies the
  // names into strings.
  const passwd* user = ::getpwuid(1);  // "daemon" on Debian
  const group* root_group = ::getgrgid(0);
  ASSERT_NE(user, nullptr);
  ASSERT_NE(root_group, nullptr);
  const Case cases[] = {
      {"LocalSystem", sec::localSystemSid(), "SYSTEM", "NT AUTHORITY",
       sec::SidNameUse::WellKnownGroup},
      {"Everyone", sec::everyoneSid(), "Everyone", "", sec::SidNameUse::WellKnownGroup},
      {"Anonymous", sec::anonymousLogonSid(), "ANONYMOUS LOGON", "NT AUTHORITY",
       sec::SidNameUse::WellKnownGroup},
      {"Administrators", sec::administratorsSid(), "Administrators", "BUILTIN",
       sec::SidNameUse::Alias},
      {"User", sec::userSid(1), user->pw_name, "*", sec::SidNameUse::User},
      {"Group", sec::groupSid(0), root_group->gr_name, "*", sec::SidNameUse::Group},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Lookup found = lookup(c.sid);
    ASSERT_EQ(found.status, oslayer::ERROR_SUCCESS);
    EXPECT_EQ(found.name, c.name);
    // The machine's name differs from host to host, so only its presence is checked.
    if (c.domain == "*") {
      EXPECT_FALSE(found.domain.empty());
    } else {
      EXPECT_EQ(found.domain, c.domain);
    }
    EXPECT_EQ(found.use, c.use);
  }
}

TEST(AccountLookup, UnknownAndInvalidSidsFail) {
  EXPECT_EQ(lookup(sec::makeSid(5, {21, 1, 2, 3, 1013})).status, oslayer::ERROR_NONE_MAPPED);
  // This uid still fits in 32 bits (the largest is 4294967295) but is expected to belong to
  // nobody.
  EXPECT_EQ(lookup(sec::userSid(4294967000u)).status, oslayer::ERROR_NONE_MAPPED);
  sec::Sid invalid = sec::everyoneSid();
  // Only the revision differs from an identifier that resolves, so the error must come from it.
  invalid.revision = 2;
  EXPECT_EQ(lookup(invalid).status, oslayer::ERROR_INVALID_PARAMETER);
}

TEST(AccountLookup, SmallBuffersReportTheSizesNeeded) {
  std::string name = "kept";
  std::string domain = "kept";
  std::size_t name_chars = 6;  // "SYSTEM" needs 7 with its terminator
  std::size_t domain_chars = 256;
  sec::SidNameUse use = sec::SidNameUse::Invalid;
  EXPECT_EQ(
      sec::lookupAccountSid(sec::localSystemSid(), name, name_chars, domain, domain_chars, use),
      oslayer::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(name_chars, 7u);
  // The domain's size is reported too although its buffer was large enough: "NT AUTHORITY" has 12
  // characters and a terminator. Neither string may be touched by the failed call.
  EXPECT_EQ(domain_chars, 13u);
  EXPECT_EQ(name, "kept");
  // The sizes now hold 7 and 13, so repeating the same call fits exactly.
  EXPECT_EQ(
      sec::lookupAccountSid(sec::localSystemSid(), name, name_chars, domain, domain_chars, use),
      oslayer::ERROR_SUCCESS);
  EXPECT_EQ(name, "SYSTEM");
}

}  // namespace
