// oslayer/security/account_lookup.h
//
// The account a SID stands for on this machine (LookupAccountSid): the well-known SIDs by their
// platform names, the system's users and groups (sid.h) by their names in the user and group
// databases, with the machine as their domain; on a member of a domain (directory.h) also the
// domain's users and groups, with the domain's flat name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oslayer/common/status.h"
#include "oslayer/security/sid.h"

namespace oslayer::security {

// What kind of account a SID names.
enum class SidNameUse : std::uint32_t {
  User = 1,
  Group = 2,
  Domain = 3,
  Alias = 4,
  WellKnownGroup = 5,
  DeletedAccount = 6,
  Invalid = 7,
  Unknown = 8,
  Computer = 9,
};

// LookupAccountSid on the local machine. `name_chars` and `domain_chars` are the capacities of
// the caller's buffers in characters with the terminator; when a text does not fit, both are set
// to the sizes needed and ERROR_INSUFFICIENT_BUFFER is returned, the texts left as they were.
// ERROR_INVALID_PARAMETER for an invalid SID; ERROR_NONE_MAPPED for a SID without an account.
// Names are those of the English platform: "SYSTEM" and "ANONYMOUS LOGON" in "NT AUTHORITY",
// "Everyone" without a domain, "Administrators" in "BUILTIN".
[[nodiscard]] Status lookupAccountSid(const Sid& sid, std::string& name, std::size_t& name_chars,
                                      std::string& domain, std::size_t& domain_chars,
                                      SidNameUse& use);

// LookupAccountName on the local machine: the SID of a well-known account (by its name above,
// alone or after its domain, "NT AUTHORITY\ANONYMOUS LOGON"; without case, as on the platform),
// else of the user, else of the group of that name in the system's databases (the name as they
// keep it). ERROR_NONE_MAPPED when no account has the name.
[[nodiscard]] Status lookupAccountName(std::string_view name, Sid& sid, SidNameUse& use);

}  // namespace oslayer::security
