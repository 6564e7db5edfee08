#include "oslayer/security/account_lookup.h"

#include <limits>
#include <utility>

#include "oslayer/host/host.h"

namespace oslayer::security {
namespace {

struct WellKnownAccount {
  Sid (*sid)();
  const char* name;
  const char* domain;
  SidNameUse use;
};

constexpr WellKnownAccount kWellKnown[] = {
    {localSystemSid, "SYSTEM", "NT AUTHORITY", SidNameUse::WellKnownGroup},
    {everyoneSid, "Everyone", "", SidNameUse::WellKnownGroup},
    {anonymousLogonSid, "ANONYMOUS LOGON", "NT AUTHORITY", SidNameUse::WellKnownGroup},
    {administratorsSid, "Administrators", "BUILTIN", SidNameUse::Alias},
};

// The databases are asked with room for any name they hold; the caller's capacities are
// checked afterwards, so that the sizes needed can be reported.
constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();

}  // namespace

Status lookupAccountSid(const Sid& sid, std::string& name, std::size_t& name_chars,
                        std::string& domain, std::size_t& domain_chars, SidNameUse& use) {
  if (!isValidSid(&sid)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string found_name;
  std::string found_domain;
  SidNameUse found_use = SidNameUse::Unknown;
  Status status = ERROR_NONE_MAPPED;
  for (const WellKnownAccount& account : kWellKnown) {
    if (account.sid() == sid) {
      found_name = account.name;
      found_domain = account.domain;
      found_use = account.use;
      status = ERROR_SUCCESS;
      break;
    }
  }
  if (status != ERROR_SUCCESS) {
    if (const auto uid = uidOfSid(sid)) {
      status = host::lookupAccount(*uid, found_name, kAnyLength, found_domain, kAnyLength);
      found_use = SidNameUse::User;
    } else if (const auto gid = gidOfSid(sid)) {
      status = host::lookupGroup(*gid, found_name, kAnyLength, found_domain, kAnyLength);
      found_use = SidNameUse::Group;
    }
  }
  if (status != ERROR_SUCCESS) {
    return status;
  }
  if (found_name.size() + 1 > name_chars || found_domain.size() + 1 > domain_chars) {
    name_chars = found_name.size() + 1;
    domain_chars = found_domain.size() + 1;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  name = std::move(found_name);
  domain = std::move(found_domain);
  use = found_use;
  return ERROR_SUCCESS;
}

}  // namespace oslayer::security
