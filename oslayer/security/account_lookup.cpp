/*
 * Maps names to SIDs and back by asking sources in a fixed order and taking the first that
 * answers. Both directions start with the same table of well-known accounts, then turn to the
 * system's users and groups; only the way from SID to name goes on to the domain directory.
 * Results are collected in locals or written on a match, so a failed call leaves the caller's SID,
 * texts and kind as they were.
 */
#include "oslayer/security/account_lookup.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "oslayer/host/host.h"
#include "oslayer/security/directory.h"

namespace oslayer::security {
namespace {

// Holds a function instead of a SID, so the table can be constexpr and the SID is made when it is
// needed.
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

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The length is compared first and passed on because a string_view need not end in a null
  // character.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// getpwnam_r / getgrnam_r with a buffer that grows until the record fits.
template <class Record, class Lookup>
bool findByName(const std::string& name, Lookup lookup, Record& record) {
  // The text pointers in `record` point into this buffer and dangle once the function returns.
  // Callers may use only plain numbers from it, such as pw_uid and gr_gid.
  std::vector<char> buffer(1024);
  while (true) {
    Record* found = nullptr;
    const int error = lookup(name.c_str(), &record, buffer.data(), buffer.size(), &found);
    // Only ERANGE means the buffer was too small. It doubles from 1024 bytes up to 1 MiB, and
    // after that the error counts as not found, like other errors.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found != nullptr;
  }
}

}  // namespace

Status lookupAccountName(std::string_view name, Sid& sid, SidNameUse& use) {
  for (const WellKnownAccount& account : kWellKnown) {
    const std::string_view domain = account.domain;
    // For "nt authority\system" the backslash is at index 12, the length of the domain, and both
    // sides are compared without case. The check for an empty domain keeps "\Everyone" from
    // matching.
    const bool qualified = !domain.empty() && name.size() > domain.size() &&
                           name[domain.size()] == '\\' &&
                           equalsNoCase(name.substr(0, domain.size()), domain) &&
                           equalsNoCase(name.substr(domain.size() + 1), account.name);
    if (qualified || equalsNoCase(name, account.name)) {
      sid = account.sid();
      use = account.use;
      return ERROR_SUCCESS;
    }
  }
  // The C lookups need a terminated string, which the view does not promise. Users are asked
  // before groups, so a name held by both gives the user's SID.
  const std::string text(name);
  passwd user{};
  if (findByName(text, ::getpwnam_r, user)) {
    sid = userSid(user.pw_uid);
    use = SidNameUse::User;
    return ERROR_SUCCESS;
  }
  group found_group{};
  if (findByName(text, ::getgrnam_r, found_group)) {
    sid = groupSid(found_group.gr_gid);
    use = SidNameUse::Group;
    return ERROR_SUCCESS;
  }
  return ERROR_NONE_MAPPED;
}

Status lookupAccountSid(const Sid& sid, std::string& name, std::size_t& name_chars,
                        std::string& domain, std::size_t& domain_chars, SidNameUse& use) {
  if (!isValidSid(&sid)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string found_name;
  std::string found_domain;
  SidNameUse found_use = SidNameUse::Unknown;
  // This starting value also stands for a SID that is neither well known nor a uid or gid, and so
  // lets the directory be tried.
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
  // A member of a domain names the domain's accounts too, as its controllers tell it.
  DirectoryContents directory;
  // Only an unmapped SID goes on to the directory; another failure from the host lookups is
  // returned as it is. The check for sub-authorities must precede back(), which is undefined on an
  // empty list.
  if (status == ERROR_NONE_MAPPED && !sid.sub_authorities.empty() &&
      readDirectory(directory) == ERROR_SUCCESS) {
    const std::uint32_t rid = sid.sub_authorities.back();
    // The last sub-authority alone could belong to another domain, so the full SID is rebuilt from
    // it and compared.
    if (directory.sidOf(rid) == sid) {
      for (const DirectoryUser& user : directory.users) {
        if (user.rid == rid) {
          found_name = user.name;
          found_use = SidNameUse::User;
          status = ERROR_SUCCESS;
        }
      }
      for (const DirectoryGroup& group : directory.groups) {
        if (group.rid == rid) {
          found_name = group.name;
          found_use = SidNameUse::Group;
          status = ERROR_SUCCESS;
        }
      }
      // Set even when no user or group matched, which does no harm, as the status is then still a
      // failure and the texts are dropped.
      found_domain = directory.flat_name;
    }
  }
  if (status != ERROR_SUCCESS) {
    return status;
  }
  // The added 1 is the terminator. "SYSTEM" in "NT AUTHORITY" needs 7 and 13; with capacities of 7
  // and 12 the call fails and reports both sizes. On success the capacities are not changed to the
  // lengths found.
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
