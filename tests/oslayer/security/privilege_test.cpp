/*
 * Checks who may turn the security privilege on and which SIDs the process counts as its own. The
 * first two tests replace the holder check with a fixed answer, so they do not depend on the
 * account that runs them; the membership test uses the process's real user and group ids.
 */
#include "oslayer/security/privilege.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace sec = oslayer::security;

bool holder() { return true; }
bool notHolder() { return false; }

class Privilege : public ::testing::Test {
protected:
  // Takes the planted check out even when an ASSERT ended the test early, so it does not reach the
  // next test.
  ~Privilege() override { sec::setPrivilegeHolderCheckForTest(nullptr); }
};

TEST_F(Privilege, OnlyTheHolderEnablesSecurityPrivilege) {
  struct Case {
    const char* name;
    sec::PrivilegeHolderCheck check;
    oslayer::Status enable;
    bool administrator;
  };
  for (const Case& c : {Case{"holder", &holder, oslayer::ERROR_SUCCESS, true},
                        Case{"not holder", &notHolder, oslayer::ERROR_NOT_ALL_ASSIGNED, false}}) {
    SCOPED_TRACE(c.name);
    sec::setPrivilegeHolderCheckForTest(c.check);
    EXPECT_EQ(sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, true), c.enable);
    // The last error repeats the returned status, on success as well.
    EXPECT_EQ(oslayer::lastError(), c.enable);
    EXPECT_EQ(sec::isPrivilegeEnabled(sec::kSecurityPrivilegeName), c.administrator);
    // Begins as the opposite of the expected answer, so a call that leaves it unset fails the
    // check.
    bool member = !c.administrator;
    ASSERT_EQ(sec::checkTokenMembership(sec::administratorsSid(), member), oslayer::ERROR_SUCCESS);
    EXPECT_EQ(member, c.administrator);
    // Turning the privilege off succeeds for a process that could not turn it on, too.
    EXPECT_EQ(sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, false),
              oslayer::ERROR_SUCCESS);
    EXPECT_FALSE(sec::isPrivilegeEnabled(sec::kSecurityPrivilegeName));
  }
  // The check that says "not holder" is still in place here, yet the status is about the name: an
  // unknown privilege is told apart from one that is not held.
  EXPECT_EQ(sec::adjustTokenPrivilege("SeBackupPrivilege", true), oslayer::ERROR_NO_SUCH_PRIVILEGE);
}

TEST_F(Privilege, LosingTheHolderCheckDropsAnEnabledPrivilege) {
  sec::setPrivilegeHolderCheckForTest(&holder);
  ASSERT_EQ(sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, true), oslayer::ERROR_SUCCESS);
  sec::setPrivilegeHolderCheckForTest(&notHolder);
  // Nothing turned the privilege off; the changed check alone must make it read as disabled.
  EXPECT_FALSE(sec::isPrivilegeEnabled(sec::kSecurityPrivilegeName));
}

TEST_F(Privilege, MembershipFollowsTheProcessAccounts) {
  bool member = false;
  ASSERT_EQ(sec::checkTokenMembership(sec::everyoneSid(), member), oslayer::ERROR_SUCCESS);
  EXPECT_TRUE(member);
  ASSERT_EQ(sec::checkTokenMembership(sec::userSid(::geteuid()), member), oslayer::ERROR_SUCCESS);
  EXPECT_TRUE(member);
  ASSERT_EQ(sec::checkTokenMembership(sec::groupSid(::getegid()), member), oslayer::ERROR_SUCCESS);
  EXPECT_TRUE(member);
  ASSERT_EQ(sec::checkTokenMembership(sec::userSid(::geteuid() + 1), member),
            oslayer::ERROR_SUCCESS);
  EXPECT_FALSE(member);
  ASSERT_EQ(sec::checkTokenMembership(sec::anonymousLogonSid(), member), oslayer::ERROR_SUCCESS);
  EXPECT_FALSE(member);
  sec::Sid bad = sec::everyoneSid();
  // Revision 1 is the valid one, so this SID is refused with an error instead of being reported as
  // no member.
  bad.revision = 0;
  EXPECT_EQ(sec::checkTokenMembership(bad, member), oslayer::ERROR_INVALID_SID);
}

}  // namespace
