#include "oslayer/security/sid.h"

#include <gtest/gtest.h>

namespace {

namespace sec = oslayer::security;

TEST(Sid, AccountsMapBothWays) {
  EXPECT_EQ(sec::userSid(0), sec::localSystemSid());
  EXPECT_EQ(sec::userSid(1000), sec::makeSid(22, {1, 1000}));
  EXPECT_EQ(sec::groupSid(0), sec::makeSid(22, {2, 0}));
  EXPECT_EQ(sec::uidOfSid(sec::localSystemSid()), 0u);
  EXPECT_EQ(sec::uidOfSid(sec::userSid(4294967294u)), 4294967294u);
  EXPECT_EQ(sec::gidOfSid(sec::groupSid(27)), 27u);
  // Each SID names one kind of account only; the well-known ones name none.
  EXPECT_FALSE(sec::gidOfSid(sec::userSid(1000)));
  EXPECT_FALSE(sec::uidOfSid(sec::groupSid(1000)));
  for (const auto& sid : {sec::everyoneSid(), sec::anonymousLogonSid(), sec::administratorsSid(),
                          sec::makeSid(22, {1}), sec::makeSid(22, {1, 2, 3})}) {
    EXPECT_FALSE(sec::uidOfSid(sid));
    EXPECT_FALSE(sec::gidOfSid(sid));
  }
}

TEST(Sid, ValidityFollowsRevisionAndSubAuthorityCount) {
  EXPECT_FALSE(sec::isValidSid(nullptr));
  sec::Sid sid = sec::makeSid(5, std::vector<std::uint32_t>(15, 1));
  EXPECT_TRUE(sec::isValidSid(&sid));
  sid.sub_authorities.push_back(1);
  EXPECT_FALSE(sec::isValidSid(&sid));
  sid = sec::localSystemSid();
  sid.revision = 2;
  EXPECT_FALSE(sec::isValidSid(&sid));
  sid = sec::makeSid(0x0000123456789ABCULL, {});
  EXPECT_EQ(sid.authority, (std::array<std::uint8_t, 6>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
}

}  // namespace
