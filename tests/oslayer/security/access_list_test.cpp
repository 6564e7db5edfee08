/*
 * Checks how audit entries are added to, read from and deleted from a size-limited access list,
 * and how the list converts to and from its binary form. The tests prepare a list with
 * initializeAcl(), which fixes its capacity, before they add entries. Expected sizes follow the
 * binary layout: an 8-byte header, then for each entry 8 fixed bytes and its SID.
 */
#include "oslayer/security/access_list.h"

#include <gtest/gtest.h>

namespace {

namespace sec = oslayer::security;

// The 16 bytes are the list header and the fixed part of one entry, 8 each. With the 12-byte
// Everyone SID that makes 28, leaving no room for a second entry.
sec::Acl oneEntryAcl() {
  // Sized the way callers size a list for a single Everyone entry.
  sec::Acl acl;
  EXPECT_EQ(sec::initializeAcl(acl, sec::lengthSid(sec::everyoneSid()) + 16, sec::ACL_REVISION),
            oslayer::ERROR_SUCCESS);
  return acl;
}

TEST(AccessList, ListSizedForOneEntryHoldsExactlyOne) {
  sec::Acl acl = oneEntryAcl();
  ASSERT_EQ(sec::addAuditAccessAceEx(acl, sec::ACL_REVISION, sec::SUB_CONTAINERS_AND_OBJECTS_INHERIT,
                                     sec::GENERIC_ALL | sec::ACCESS_SYSTEM_SECURITY,
                                     sec::everyoneSid(), true, false),
            oslayer::ERROR_SUCCESS);
  EXPECT_EQ(sec::addAuditAccessAceEx(acl, sec::ACL_REVISION, 0, sec::GENERIC_READ,
                                     sec::everyoneSid(), true, true),
            oslayer::ERROR_ALLOTTED_SPACE_EXCEEDED);
  const auto info = sec::aclSizeInformation(acl);
  EXPECT_EQ(info.ace_count, 1u);
  EXPECT_EQ(info.bytes_in_use, 28u);
  EXPECT_EQ(info.bytes_free, 0u);
  sec::Ace ace;
  ASSERT_EQ(sec::getAce(acl, 0, ace), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(ace.type, sec::SYSTEM_AUDIT_ACE_TYPE);
  // The two flags at the end of the add call choose auditing of success and of failure. Only
  // success was asked for, so only its bit joins the inheritance flag.
  EXPECT_EQ(ace.flags, sec::SUB_CONTAINERS_AND_OBJECTS_INHERIT | sec::SUCCESSFUL_ACCESS_ACE_FLAG);
  EXPECT_EQ(ace.sid, sec::everyoneSid());
  EXPECT_EQ(sec::getAce(acl, 1, ace), oslayer::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sec::deleteAce(acl, 1), oslayer::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sec::deleteAce(acl, 0), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(sec::aclSizeInformation(acl).ace_count, 0u);
}

TEST(AccessList, RefusesBadArgumentsWithoutChange) {
  sec::Acl acl;
  struct Case {
    std::size_t size;
    std::uint8_t revision;
  };
  // In order: smaller than the header, not a multiple of four, too large for the 16-bit size
  // field, and an unsupported revision with a size that is fine.
  for (const Case& bad : {Case{4, sec::ACL_REVISION}, Case{30, sec::ACL_REVISION},
                          Case{0x10000, sec::ACL_REVISION}, Case{64, 3}}) {
    SCOPED_TRACE(bad.size);
    EXPECT_EQ(sec::initializeAcl(acl, bad.size, bad.revision), oslayer::ERROR_INVALID_PARAMETER);
  }
  // A list with room for one entry, so the refusals below cannot come from lack of space.
  acl = oneEntryAcl();
  sec::Sid bad_sid = sec::everyoneSid();
  bad_sid.revision = 7;
  EXPECT_EQ(sec::addAuditAccessAceEx(acl, sec::ACL_REVISION, 0, 1, bad_sid, true, true),
            oslayer::ERROR_INVALID_SID);
  // The audit bits have their own parameters and are refused among the inheritance flags.
  EXPECT_EQ(sec::addAuditAccessAceEx(acl, sec::ACL_REVISION, sec::SUCCESSFUL_ACCESS_ACE_FLAG, 1,
                                     sec::everyoneSid(), true, true),
            oslayer::ERROR_INVALID_FLAGS);
  EXPECT_TRUE(acl.aces.empty());
}

TEST(AccessList, BinaryFormRoundTripsAndRejectsDamage) {
  sec::Acl acl;
  ASSERT_EQ(sec::initializeAcl(acl, 96, sec::ACL_REVISION), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(sec::addAuditAccessAceEx(acl, sec::ACL_REVISION, 1, 0x120089, sec::everyoneSid(), false,
                                     true),
            oslayer::ERROR_SUCCESS);
  ASSERT_EQ(sec::addAuditAccessAceEx(acl, sec::ACL_REVISION, 0, sec::DELETE, sec::userSid(1000),
                                     true, true),
            oslayer::ERROR_SUCCESS);
  const std::string bytes = sec::aclToBytes(acl);
  // The form covers the full size given to initializeAcl(), not just the entries.
  ASSERT_EQ(bytes.size(), 96u);
  // Header and the first entry as Windows lays them out.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x02\x00\x60\x00\x02\x00\x00\x00", 8));
  // Type 2, flags 0x81 (inheritance 1 plus failure auditing 0x80), size 0x14 = 20, then the mask
  // 0x120089 with its lowest byte first.
  EXPECT_EQ(bytes.substr(8, 8), std::string("\x02\x81\x14\x00\x89\x00\x12\x00", 8));
  EXPECT_EQ(sec::aclFromBytes(bytes), acl);

  // Apart from the two shortened inputs, each takes the valid bytes and changes one. Offset 4 is
  // the entry count, 10 the first entry's size, and 17 the count inside its SID that determines
  // the SID's length.
  const std::string damaged[] = {
      bytes.substr(0, 7),                                  // shorter than the header
      bytes.substr(0, 92),                                 // shorter than its size
      std::string(bytes).replace(4, 1, "\x09"),            // more entries than bytes
      std::string(bytes).replace(10, 1, "\xFF"),           // entry larger than the list
      std::string(bytes).replace(10, 1, "\x04"),           // entry smaller than its fixed part
      std::string(bytes).replace(17, 1, "\x07"),           // SID longer than its entry
      std::string(bytes).replace(0, 1, "\x05"),            // unknown revision
  };
  for (const std::string& input : damaged) {
    EXPECT_FALSE(sec::aclFromBytes(input));
  }
}

}  // namespace
