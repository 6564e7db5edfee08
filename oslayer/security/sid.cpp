#include "oslayer/security/sid.h"

#include <utility>

namespace oslayer::security {
namespace {

constexpr std::uint64_t kWorldAuthority = 1;
constexpr std::uint64_t kNtAuthority = 5;
constexpr std::uint64_t kUnixAuthority = 22;  // the common convention for Unix accounts
constexpr std::uint32_t kUnixUsers = 1;
constexpr std::uint32_t kUnixGroups = 2;
constexpr std::uint32_t kLocalSystemRid = 18;

std::uint64_t authorityValue(const Sid& sid) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : sid.authority) {
    value = (value << 8) | byte;
  }
  return value;
}

std::optional<std::uint32_t> unixId(const Sid& sid, std::uint32_t kind) {
  if (isValidSid(&sid) && authorityValue(sid) == kUnixAuthority &&
      sid.sub_authorities.size() == 2 && sid.sub_authorities[0] == kind) {
    return sid.sub_authorities[1];
  }
  return std::nullopt;
}

}  // namespace

bool isValidSid(const Sid* sid) {
  return sid != nullptr && sid->revision == kSidRevision &&
         sid->sub_authorities.size() <= kMaxSubAuthorities;
}

Sid makeSid(std::uint64_t authority, std::vector<std::uint32_t> sub_authorities) {
  Sid sid;
  for (int i = 5; i >= 0; --i) {
    sid.authority[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(authority & 0xFF);
    authority >>= 8;
  }
  sid.sub_authorities = std::move(sub_authorities);
  return sid;
}

Sid localSystemSid() { return makeSid(kNtAuthority, {kLocalSystemRid}); }
Sid everyoneSid() { return makeSid(kWorldAuthority, {0}); }
Sid anonymousLogonSid() { return makeSid(kNtAuthority, {7}); }
Sid administratorsSid() { return makeSid(kNtAuthority, {32, 544}); }

Sid userSid(uid_t uid) {
  if (uid == 0) {
    return localSystemSid();
  }
  return makeSid(kUnixAuthority, {kUnixUsers, static_cast<std::uint32_t>(uid)});
}

Sid groupSid(gid_t gid) {
  return makeSid(kUnixAuthority, {kUnixGroups, static_cast<std::uint32_t>(gid)});
}

std::optional<uid_t> uidOfSid(const Sid& sid) {
  if (sid == localSystemSid()) {
    return 0;
  }
  return unixId(sid, kUnixUsers);
}

std::optional<gid_t> gidOfSid(const Sid& sid) { return unixId(sid, kUnixGroups); }

}  // namespace oslayer::security
