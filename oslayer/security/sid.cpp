/*
 * Builds, checks and converts security identifiers, and maps Linux user and group ids to them and
 * back. makeSid is the common constructor behind the well-known SIDs, the id mappings and the text
 * parser. The text and binary forms each have a writer and a parser, and the parsers return
 * nullopt for malformed input. The authority is held as six bytes, highest first, and
 * authorityValue and makeSid convert between that and a number.
 */
#include "oslayer/security/sid.h"

#include <charconv>
#include <cstdio>
#include <utility>

namespace oslayer::security {
namespace {

constexpr std::uint64_t kWorldAuthority = 1;
constexpr std::uint64_t kNtAuthority = 5;
constexpr std::uint64_t kUnixAuthority = 22;  // the common convention for Unix accounts
// The first sub-authority tells users from groups: uid 1000 becomes authority 22 with
// sub-authorities 1 and 1000, gid 1000 the same with 2 and 1000.
constexpr std::uint32_t kUnixUsers = 1;
constexpr std::uint32_t kUnixGroups = 2;
constexpr std::uint32_t kLocalSystemRid = 18;

std::uint64_t authorityValue(const Sid& sid) {
  std::uint64_t value = 0;
  // Each step shifts the earlier bytes up by eight bits, so 0,0,0,0,1,2 gives 258. Six bytes need
  // 48 bits and cannot overflow the result.
  for (const std::uint8_t byte : sid.authority) {
    value = (value << 8) | byte;
  }
  return value;
}

std::optional<std::uint32_t> unixId(const Sid& sid, std::uint32_t kind) {
  // Exactly two sub-authorities are required, so a longer SID that merely starts like a Unix
  // account is not taken for one.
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
  // Filled from the last byte back, lowest bits first: 5 becomes 0,0,0,0,0,5. Bits above the 48th
  // are dropped, and the number of sub-authorities is left for isValidSid to judge.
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
  // Root is presented as the local system account, so this SID equals localSystemSid(). Group 0
  // has no such special case in groupSid.
  if (uid == 0) {
    return localSystemSid();
  }
  return makeSid(kUnixAuthority, {kUnixUsers, static_cast<std::uint32_t>(uid)});
}

Sid groupSid(gid_t gid) {
  return makeSid(kUnixAuthority, {kUnixGroups, static_cast<std::uint32_t>(gid)});
}

std::optional<uid_t> uidOfSid(const Sid& sid) {
  // The reverse of the root case in userSid, needed because the system SID is not under the Unix
  // authority and unixId would not match it.
  if (sid == localSystemSid()) {
    return 0;
  }
  return unixId(sid, kUnixUsers);
}

std::optional<gid_t> gidOfSid(const Sid& sid) { return unixId(sid, kUnixGroups); }

std::string sidToString(const Sid& sid) {
  std::string text = "S-" + std::to_string(sid.revision) + "-";
  const std::uint64_t authority = authorityValue(sid);
  // Authorities from 2^32 up are written in hexadecimal, smaller ones in decimal: 4294967296 gives
  // "0x000100000000", and 5 gives "5".
  if (authority >= (1ULL << 32)) {
    char hex[24];
    // Twelve lower-case digits, as the platform writes such an authority.
    std::snprintf(hex, sizeof(hex), "0x%012llx", static_cast<unsigned long long>(authority));
    text += hex;
  } else {
    text += std::to_string(authority);
  }
  for (const std::uint32_t sub : sid.sub_authorities) {
    text += '-';
    text += std::to_string(sub);
  }
  return text;
}

std::optional<Sid> sidFromString(std::string_view text) {
  if (!text.starts_with("S-") && !text.starts_with("s-")) {
    return std::nullopt;
  }
  text.remove_prefix(2);
  std::vector<std::string_view> parts;
  // "S-1-5-18" leaves the parts "1", "5" and "18". Doubled or trailing dashes give empty parts,
  // which `number` refuses later.
  while (true) {
    const auto dash = text.find('-');
    parts.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) {
      break;
    }
    text.remove_prefix(dash + 1);
  }
  // Revision and authority are required, sub-authorities are not. The first test must come first,
  // as the unsigned subtraction would wrap for a single part.
  if (parts.size() < 2 || parts.size() - 2 > kMaxSubAuthorities) {
    return std::nullopt;
  }
  // Accepts a whole part or nothing: from_chars takes no sign or leading space for an unsigned
  // value, and the end check refuses "18a". A bare "0x" is too short for the prefix rule, so it is
  // read as decimal, stops at the "x" and fails.
  auto number = [](std::string_view part, std::uint64_t& value, std::uint64_t max) {
    int base = 10;
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      part.remove_prefix(2);
      base = 16;
    }
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    return !part.empty() && ec == std::errc() && end == part.data() + part.size() && value <= max;
  };
  std::uint64_t revision = 0;
  std::uint64_t authority = 0;
  if (!number(parts[0], revision, 0xFF) || revision != kSidRevision ||
      !number(parts[1], authority, 0xFFFFFFFFFFFFULL)) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> subs;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::uint64_t sub = 0;
    if (!number(parts[i], sub, 0xFFFFFFFFULL)) {
      return std::nullopt;
    }
    subs.push_back(static_cast<std::uint32_t>(sub));
  }
  return makeSid(authority, std::move(subs));
}

std::string sidToBytes(const Sid& sid) {
  std::string bytes;
  bytes += static_cast<char>(sid.revision);
  bytes += static_cast<char>(sid.sub_authorities.size());
  for (const std::uint8_t byte : sid.authority) {
    bytes += static_cast<char>(byte);
  }
  for (const std::uint32_t sub : sid.sub_authorities) {
    // Sub-authorities go out lowest byte first, unlike the authority: 544 (0x220) becomes 20 02 00
    // 00 in hexadecimal.
    for (int i = 0; i < 4; ++i) {
      bytes += static_cast<char>((sub >> (8 * i)) & 0xFF);
    }
  }
  return bytes;
}

std::optional<Sid> sidFromBytes(std::string_view bytes) {
  if (bytes.size() < 8) {
    return std::nullopt;
  }
  // The cast through unsigned char matters where char is signed: a byte of 0xFF would otherwise
  // turn into a huge count instead of 255.
  const auto count = static_cast<std::size_t>(static_cast<unsigned char>(bytes[1]));
  // The size must fit the count exactly, so both cut-off input and trailing bytes are refused: two
  // sub-authorities need 8 + 4 * 2 = 16 bytes. This also keeps the reads below in bounds. The
  // revision is copied unchecked; isValidSid judges it.
  if (count > kMaxSubAuthorities || bytes.size() != 8 + 4 * count) {
    return std::nullopt;
  }
  Sid sid;
  sid.revision = static_cast<std::uint8_t>(bytes[0]);
  for (std::size_t i = 0; i < 6; ++i) {
    sid.authority[i] = static_cast<std::uint8_t>(bytes[2 + i]);
  }
  for (std::size_t n = 0; n < count; ++n) {
    std::uint32_t sub = 0;
    // Runs from the highest byte down to undo the lowest-first order of sidToBytes.
    for (int i = 3; i >= 0; --i) {
      sub = (sub << 8) | static_cast<unsigned char>(bytes[8 + 4 * n + static_cast<std::size_t>(i)]);
    }
    sid.sub_authorities.push_back(sub);
  }
  return sid;
}

}  // namespace oslayer::security
