// oslayer/security/sid.h
//
// Security identifiers (SIDs) and how they map to the accounts of this system: root is the local
// system account S-1-5-18, any other user uid is S-1-22-1-<uid>, a group gid is S-1-22-2-<gid>;
// besides these, the well-known groups Everyone (S-1-1-0), ANONYMOUS LOGON (S-1-5-7) and
// Administrators (S-1-5-32-544) exist without a Linux account behind them.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oslayer::security {

inline constexpr std::uint8_t kSidRevision = 1;
inline constexpr std::size_t kMaxSubAuthorities = 15;

// The parts of a SID. The authority is six bytes, most significant first.
struct Sid {
  std::uint8_t revision = kSidRevision;
  std::array<std::uint8_t, 6> authority{};
  std::vector<std::uint32_t> sub_authorities;

  friend bool operator==(const Sid&, const Sid&) = default;
};

// IsValidSid: a SID of revision 1 with at most 15 sub-authorities; false for null.
[[nodiscard]] bool isValidSid(const Sid* sid);

// A SID of the given authority value (up to 48 bits) and sub-authorities.
Sid makeSid(std::uint64_t authority, std::vector<std::uint32_t> sub_authorities);

Sid localSystemSid();     // S-1-5-18, the account root stands for
Sid everyoneSid();        // S-1-1-0
Sid anonymousLogonSid();  // S-1-5-7
Sid administratorsSid();  // S-1-5-32-544

Sid userSid(uid_t uid);   // root: S-1-5-18; others S-1-22-1-<uid>
Sid groupSid(gid_t gid);  // S-1-22-2-<gid>

// The account behind a SID of userSid() or groupSid(); empty for any other SID.
std::optional<uid_t> uidOfSid(const Sid& sid);
std::optional<gid_t> gidOfSid(const Sid& sid);

// The text form "S-1-5-21-...", as ConvertSidToStringSid writes it (an authority of 2^32 or more in
// twelve lower-case hexadecimal digits, "0x000100000000"), and its reading (decimal or "0x"
// authority); nullopt for a bad text.
std::string sidToString(const Sid& sid);
std::optional<Sid> sidFromString(std::string_view text);

// The binary form Windows keeps SIDs in: revision, sub-authority count, six authority bytes, then
// each sub-authority little-endian (8 + 4 * count bytes); nullopt when `bytes` is not exactly one.
std::string sidToBytes(const Sid& sid);
std::optional<Sid> sidFromBytes(std::string_view bytes);

}  // namespace oslayer::security
