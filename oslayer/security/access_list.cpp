/*
 * Keeps a list's entries as plain values beside a byte budget, and converts the whole to and from
 * the binary form. initializeAcl sets the budget and must come first, since a default Acl has room
 * for its header only. The adding functions then measure each new entry against what bytesInUse
 * sums afresh, so no running total has to be kept in step when an entry is deleted.
 */
#include "oslayer/security/access_list.h"

#include <algorithm>
#include <utility>

namespace oslayer::security {
namespace {

bool validRevision(std::uint8_t revision) {
  return revision == ACL_REVISION || revision == ACL_REVISION_DS;
}

std::size_t bytesInUse(const Acl& acl) {
  std::size_t used = kAclHeaderSize;
  for (const Ace& ace : acl.aces) {
    used += aceSize(ace);
  }
  return used;
}

// Overwrites bytes in place, lowest first, so `out` must already reach offset + bytes.
void putLe(std::string& out, std::size_t offset, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[offset + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

std::uint32_t getLe(std::string_view in, std::size_t offset, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    // Going from the highest byte down, 1C 00 reads as 0x001C = 28. Without the unsigned cast, a
    // byte of 0x80 or more would be sign-extended where char is signed and set the bits above it.
    value = (value << 8) | static_cast<std::uint8_t>(in[offset + static_cast<std::size_t>(i)]);
  }
  return value;
}

}  // namespace

std::size_t lengthSid(const Sid& sid) { return 8 + 4 * sid.sub_authorities.size(); }

// With one sub-authority the SID takes 12 bytes and the entry 20, so a list for that one entry
// needs 28 with its header.
std::size_t aceSize(const Ace& ace) { return kAceFixedSize + lengthSid(ace.sid); }

Status initializeAcl(Acl& acl, std::size_t size, std::uint8_t revision) {
  if (size < kAclHeaderSize || size > kMaxAclSize || size % 4 != 0 || !validRevision(revision)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Replaces the whole value, so entries from an earlier use are dropped; a refused call above
  // leaves them alone.
  acl = Acl{};
  acl.revision = revision;
  acl.size = static_cast<std::uint16_t>(size);
  return ERROR_SUCCESS;
}

Status addAuditAccessAceEx(Acl& acl, std::uint8_t revision, std::uint8_t flags, AccessMask mask,
                           const Sid& sid, bool audit_success, bool audit_failure) {
  // `revision` is only checked: the list keeps the one it was initialized with.
  if (!validRevision(revision) || !validRevision(acl.revision)) {
    return ERROR_INVALID_PARAMETER;
  }
  if ((flags & ~VALID_INHERIT_FLAGS) != 0) {
    return ERROR_INVALID_FLAGS;
  }
  if (!isValidSid(&sid)) {
    return ERROR_INVALID_SID;
  }
  // The outcome bits are added after the flag check, which refuses them from the caller. Flags
  // 0x03 with both outcomes asked for become 0xC3.
  Ace ace{SYSTEM_AUDIT_ACE_TYPE, flags, mask, sid};
  if (audit_success) {
    ace.flags |= SUCCESSFUL_ACCESS_ACE_FLAG;
  }
  if (audit_failure) {
    ace.flags |= FAILED_ACCESS_ACE_FLAG;
  }
  if (bytesInUse(acl) + aceSize(ace) > acl.size) {
    return ERROR_ALLOTTED_SPACE_EXCEEDED;
  }
  acl.aces.push_back(std::move(ace));
  return ERROR_SUCCESS;
}

Status addAce(Acl& acl, const Ace& ace) {
  if (!isValidSid(&ace.sid)) {
    return ERROR_INVALID_SID;
  }
  if (bytesInUse(acl) + aceSize(ace) > acl.size) {
    return ERROR_ALLOTTED_SPACE_EXCEEDED;
  }
  acl.aces.push_back(ace);
  return ERROR_SUCCESS;
}

AclSizeInformation aclSizeInformation(const Acl& acl) {
  const std::size_t used = bytesInUse(acl);
  // A list filled directly through `aces` can use more than its size; the comparison then reports
  // 0 free instead of letting the unsigned subtraction wrap.
  return AclSizeInformation{static_cast<std::uint32_t>(acl.aces.size()),
                            static_cast<std::uint32_t>(used),
                            static_cast<std::uint32_t>(used < acl.size ? acl.size - used : 0)};
}

Status getAce(const Acl& acl, std::uint32_t index, Ace& ace) {
  if (index >= acl.aces.size()) {
    return ERROR_INVALID_PARAMETER;
  }
  ace = acl.aces[index];
  return ERROR_SUCCESS;
}

Status deleteAce(Acl& acl, std::uint32_t index) {
  if (index >= acl.aces.size()) {
    return ERROR_INVALID_PARAMETER;
  }
  // Later entries move down by one, so a loop that deletes by index should run from the last entry
  // to the first.
  acl.aces.erase(acl.aces.begin() + index);
  return ERROR_SUCCESS;
}

std::string aclToBytes(const Acl& acl) {
  // Taking the larger of the two keeps the writes below inside the buffer even when the entries
  // outgrow acl.size.
  const std::size_t size = std::max<std::size_t>(acl.size, bytesInUse(acl));
  std::string out(size, '\0');
  out[0] = static_cast<char>(acl.revision);
  putLe(out, 2, size, 2);
  putLe(out, 4, acl.aces.size(), 2);
  std::size_t offset = kAclHeaderSize;
  for (const Ace& ace : acl.aces) {
    const std::size_t ace_size = aceSize(ace);
    out[offset] = static_cast<char>(ace.type);
    out[offset + 1] = static_cast<char>(ace.flags);
    putLe(out, offset + 2, ace_size, 2);
    putLe(out, offset + 4, ace.mask, 4);
    const std::string sid = sidToBytes(ace.sid);
    // The replacement must be as long as lengthSid says, because the offset advances by that
    // length; otherwise the following entries would be misplaced.
    out.replace(offset + kAceFixedSize, sid.size(), sid);
    offset += ace_size;
  }
  return out;
}

std::optional<Acl> aclFromBytes(std::string_view bytes) {
  if (bytes.size() < kAclHeaderSize) {
    return std::nullopt;
  }
  Acl acl;
  acl.revision = static_cast<std::uint8_t>(bytes[0]);
  const std::size_t size = getLe(bytes, 2, 2);
  const std::size_t count = getLe(bytes, 4, 2);
  // The size field has 16 bits, so a multiple of 4 that passes here is at most 0xFFFC, the limit
  // initializeAcl sets too.
  if (!validRevision(acl.revision) || size != bytes.size() || size % 4 != 0) {
    return std::nullopt;
  }
  acl.size = static_cast<std::uint16_t>(size);
  std::size_t offset = kAclHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    // The offset never passes `size`, as each entry was checked against the rest before it was
    // added, so this subtraction cannot wrap. In 28 bytes with a 20-byte entry, a claimed second
    // entry finds 0 bytes left and is refused.
    if (size - offset < kAceFixedSize) {
      return std::nullopt;
    }
    const std::size_t ace_size = getLe(bytes, offset + 2, 2);
    if (ace_size < kAceFixedSize || ace_size > size - offset) {
      return std::nullopt;
    }
    auto sid = sidFromBytes(bytes.substr(offset + kAceFixedSize, ace_size - kAceFixedSize));
    if (!sid) {
      return std::nullopt;
    }
    acl.aces.push_back(Ace{static_cast<std::uint8_t>(bytes[offset]),
                           static_cast<std::uint8_t>(bytes[offset + 1]),
                           getLe(bytes, offset + 4, 4), std::move(*sid)});
    offset += ace_size;
  }
  return acl;
}

}  // namespace oslayer::security
