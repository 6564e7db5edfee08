// oslayer/security/access_list.h
//
// Access control lists (ACLs) and their entries (ACEs) as the agent builds and walks them:
// InitializeAcl, AddAuditAccessAceEx, GetAclInformation, GetAce, DeleteAce, GetLengthSid. An ACL
// here is a value with the size its creator gave it; entries take the room they take on Windows
// (8 bytes plus the SID), so an ACL sized for one entry holds one entry.
//
// The binary form (aclToBytes) is the one Windows keeps in a security descriptor: the 8-byte
// header (revision, 0, size, entry count, 0) and then each entry (type, flags, size, access mask,
// SID), little-endian. The security store keeps lists in it.
//
// Plain values, no shared state. Nothing here throws or logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/security/security_status.h"
#include "oslayer/security/sid.h"

namespace oslayer::security {

using AccessMask = std::uint32_t;

// Revisions of an ACL.
inline constexpr std::uint8_t ACL_REVISION = 2;
inline constexpr std::uint8_t ACL_REVISION_DS = 4;

// Entry types.
inline constexpr std::uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr std::uint8_t ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr std::uint8_t SYSTEM_AUDIT_ACE_TYPE = 2;

// Entry flags: inheritance, and for audit entries which outcomes are audited.
inline constexpr std::uint8_t OBJECT_INHERIT_ACE = 0x01;
inline constexpr std::uint8_t CONTAINER_INHERIT_ACE = 0x02;
inline constexpr std::uint8_t NO_PROPAGATE_INHERIT_ACE = 0x04;
inline constexpr std::uint8_t INHERIT_ONLY_ACE = 0x08;
inline constexpr std::uint8_t INHERITED_ACE = 0x10;
inline constexpr std::uint8_t VALID_INHERIT_FLAGS = 0x1F;
inline constexpr std::uint8_t SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x03;
inline constexpr std::uint8_t SUCCESSFUL_ACCESS_ACE_FLAG = 0x40;
inline constexpr std::uint8_t FAILED_ACCESS_ACE_FLAG = 0x80;

// Access rights an audit entry may name.
inline constexpr AccessMask DELETE = 0x00010000;
inline constexpr AccessMask READ_CONTROL = 0x00020000;
inline constexpr AccessMask WRITE_DAC = 0x00040000;
inline constexpr AccessMask WRITE_OWNER = 0x00080000;
inline constexpr AccessMask SYNCHRONIZE = 0x00100000;
inline constexpr AccessMask STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr AccessMask SPECIFIC_RIGHTS_ALL = 0x0000FFFF;
inline constexpr AccessMask ACCESS_SYSTEM_SECURITY = 0x01000000;
inline constexpr AccessMask GENERIC_ALL = 0x10000000;
inline constexpr AccessMask GENERIC_EXECUTE = 0x20000000;
inline constexpr AccessMask GENERIC_WRITE = 0x40000000;
inline constexpr AccessMask GENERIC_READ = 0x80000000;

// Sizes, in bytes, as Windows counts them.
inline constexpr std::size_t kAclHeaderSize = 8;
inline constexpr std::size_t kAceFixedSize = 8;  // type, flags, size, access mask
inline constexpr std::size_t kMaxAclSize = 0xFFFC;

struct Ace {
  std::uint8_t type = SYSTEM_AUDIT_ACE_TYPE;
  std::uint8_t flags = 0;
  AccessMask mask = 0;
  Sid sid;

  friend bool operator==(const Ace&, const Ace&) = default;
};

struct Acl {
  std::uint8_t revision = ACL_REVISION;
  std::uint16_t size = kAclHeaderSize;  // the room given at InitializeAcl
  std::vector<Ace> aces;

  friend bool operator==(const Acl&, const Acl&) = default;
};

// GetLengthSid: 8 bytes plus 4 per sub-authority.
[[nodiscard]] std::size_t lengthSid(const Sid& sid);

// The room one entry takes: its fixed part and its SID.
[[nodiscard]] std::size_t aceSize(const Ace& ace);

// InitializeAcl: an empty ACL of `size` bytes. ERROR_INVALID_PARAMETER for a size below the
// header, above kMaxAclSize or not a multiple of 4, or a revision other than ACL_REVISION and
// ACL_REVISION_DS.
[[nodiscard]] Status initializeAcl(Acl& acl, std::size_t size, std::uint8_t revision);

// AddAuditAccessAceEx: appends a SYSTEM_AUDIT_ACE_TYPE entry with `flags` (inheritance flags only:
// others give ERROR_INVALID_FLAGS) plus SUCCESSFUL_ACCESS_ACE_FLAG and FAILED_ACCESS_ACE_FLAG as
// asked. ERROR_INVALID_SID for an invalid SID; ERROR_INVALID_PARAMETER for a revision other than
// ACL_REVISION and ACL_REVISION_DS; ERROR_ALLOTTED_SPACE_EXCEEDED when the entry does not fit in
// the room left. Nothing changes on failure.
[[nodiscard]] Status addAuditAccessAceEx(Acl& acl, std::uint8_t revision, std::uint8_t flags,
                                         AccessMask mask, const Sid& sid, bool audit_success,
                                         bool audit_failure);

// AddAce for one entry at the end: a copy of `ace` as it is (any type and flags).
// ERROR_INVALID_SID for an invalid SID; ERROR_ALLOTTED_SPACE_EXCEEDED when the entry does not fit
// in the room left. Nothing changes on failure.
[[nodiscard]] Status addAce(Acl& acl, const Ace& ace);

// GetAclInformation (AclSizeInformation).
struct AclSizeInformation {
  std::uint32_t ace_count = 0;
  std::uint32_t bytes_in_use = 0;
  std::uint32_t bytes_free = 0;
};
[[nodiscard]] AclSizeInformation aclSizeInformation(const Acl& acl);

// GetAce / DeleteAce: ERROR_INVALID_PARAMETER for an index past the last entry.
[[nodiscard]] Status getAce(const Acl& acl, std::uint32_t index, Ace& ace);
[[nodiscard]] Status deleteAce(Acl& acl, std::uint32_t index);

// The binary form (see above), exactly `acl.size` bytes, the unused room zero. aclFromBytes
// checks every length against the bytes given and returns nullopt for anything damaged.
[[nodiscard]] std::string aclToBytes(const Acl& acl);
[[nodiscard]] std::optional<Acl> aclFromBytes(std::string_view bytes);

}  // namespace oslayer::security
