/*
 * Checks the SID helpers: the mapping between Unix accounts and SIDs in both directions, the
 * validity rules, and the text and binary forms. Most expectations compare against a SID built
 * from its numbers, so the mapping is fixed by value.
 */
#include "oslayer/security/sid.h"

#include <gtest/gtest.h>

namespace {

namespace sec = oslayer::security;

TEST(Sid, AccountsMapBothWays) {
  // User 0 maps to the local system SID and not to S-1-22-1-0, while group 0 keeps the general
  // form S-1-22-2-0.
  EXPECT_EQ(sec::userSid(0), sec::localSystemSid());
  EXPECT_EQ(sec::userSid(1000), sec::makeSid(22, {1, 1000}));
  EXPECT_EQ(sec::groupSid(0), sec::makeSid(22, {2, 0}));
  EXPECT_EQ(sec::uidOfSid(sec::localSystemSid()), 0u);
  // The highest id below 2^32 - 1, which is the value of (uid_t)-1, must come through without a
  // sign or range error.
  EXPECT_EQ(sec::uidOfSid(sec::userSid(4294967294u)), 4294967294u);
  EXPECT_EQ(sec::gidOfSid(sec::groupSid(27)), 27u);
  // Each SID names one kind of account only; the well-known ones name none.
  EXPECT_FALSE(sec::gidOfSid(sec::userSid(1000)));
  EXPECT_FALSE(sec::uidOfSid(sec::groupSid(1000)));
  // The last two have the authority of the account SIDs but one sub-authority too few or too many.
  for (const auto& sid : {sec::everyoneSid(), sec::anonymousLogonSid(), sec::administratorsSid(),
                          sec::makeSid(22, {1}), sec::makeSid(22, {1, 2, 3})}) {
    EXPECT_FALSE(sec::uidOfSid(sid));
    EXPECT_FALSE(sec::gidOfSid(sid));
  }
}

TEST(Sid, ValidityFollowsRevisionAndSubAuthorityCount) {
  EXPECT_FALSE(sec::isValidSid(nullptr));
  // Fifteen sub-authorities are the most a SID may have; the sixteenth, added below, makes it
  // invalid.
  sec::Sid sid = sec::makeSid(5, std::vector<std::uint32_t>(15, 1));
  EXPECT_TRUE(sec::isValidSid(&sid));
  sid.sub_authorities.push_back(1);
  EXPECT_FALSE(sec::isValidSid(&sid));
  sid = sec::localSystemSid();
  sid.revision = 2;
  EXPECT_FALSE(sec::isValidSid(&sid));
  sid = sec::makeSid(0x0000123456789ABCULL, {});
  // The 48-bit authority is kept as six bytes, highest first.
  EXPECT_EQ(sid.authority, (std::array<std::uint8_t, 6>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
}

// Text and binary forms give back the SID they came from; an authority of 2^32 or more has one
// spelling, whichever way it was written.
TEST(Sid, TextAndBinaryFormsRoundTrip) {
  // 4294967295 is 2^32 - 1 and stays decimal; 4294967296 is 2^32 and becomes 0x000100000000,
  // padded to twelve lower-case digits.
  const struct {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"S-1-5-21-1004336348-1177238915-682003330-512",
       "S-1-5-21-1004336348-1177238915-682003330-512"},
      {"S-1-4294967295-1", "S-1-4294967295-1"},
      {"S-1-0x000100000000-7", "S-1-0x000100000000-7"},
      {"S-1-4294967296-7", "S-1-0x000100000000-7"},
      {"S-1-0x123456789ABC-1-2", "S-1-0x123456789abc-1-2"},
      {"s-1-0xffffffffffff", "S-1-0xffffffffffff"},
      {"S-1-0", "S-1-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto sid = sec::sidFromString(c.text);
    ASSERT_TRUE(sid);
    EXPECT_EQ(sec::sidToString(*sid), c.canonical);
    EXPECT_EQ(sec::sidFromString(sec::sidToString(*sid)), sid);
    EXPECT_EQ(sec::sidFromBytes(sec::sidToBytes(*sid)), sid);
    EXPECT_EQ(sec::sidToBytes(*sec::sidFromBytes(sec::sidToBytes(*sid))), sec::sidToBytes(*sid));
  }
}

}  // namespace
