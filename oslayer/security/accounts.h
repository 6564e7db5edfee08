// oslayer/security/accounts.h
//
// The account interfaces of the platform's network API and domain role calls:
// the local users and groups, a user's details, the local account policy, group
// membership, and the domain the host belongs to with its controllers
// (NetUserModalsGet, NetQueryDisplayInformation, NetUserGetInfo,
// NetLocalGroupEnum, NetLocalGroupGetMembers, NetGetDCName, NetGroupGetUsers,
// DsRoleGetPrimaryDomainInformation, DsGetDcName, DsGetDcOpen/Next/Close) and
// the account look-up by name on a server (LookupAccountName).
//
// The local machine is the system's user and group databases, its shadow
// database for the details, /etc/login.defs for the account policy and the
// login records for the last logon. The domain is the emulated directory of
// directory.h: without one the host is in no domain, and the domain calls fail
// as they fail on a host outside a domain. A server name names the local
// machine when it is empty, otherwise one of the directory's controllers ("\\"
// before it is allowed).
//
// Every call is re-entrant. Nothing here throws or logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/common/status.h"
#include "oslayer/security/account_lookup.h"
#include "oslayer/security/directory.h"  // ERROR_NO_SUCH_DOMAIN
#include "oslayer/security/sid.h"

namespace oslayer::security {

// Status codes of the network API.
inline constexpr Status NERR_Success = 0;
inline constexpr Status ERROR_BAD_NETPATH = 53;  // no such server
inline constexpr Status ERROR_NO_SUCH_ALIAS = 1376;
inline constexpr Status NERR_BufTooSmall = 2123;
inline constexpr Status NERR_GroupNotFound = 2220;
inline constexpr Status NERR_UserNotFound = 2221;
inline constexpr Status NERR_InvalidComputer = 2351;
inline constexpr Status NERR_DCNotFound = 2453;

// "As much as there is" for a buffer length, and "never" for a time or an age.
inline constexpr std::uint32_t MAX_PREFERRED_LENGTH = 0xFFFFFFFF;
inline constexpr std::uint32_t TIMEQ_FOREVER = 0xFFFFFFFF;

// User-account flag bits. Which of them a Linux account sets is listed in
// oslayer/README.md.
inline constexpr std::uint32_t UF_ACCOUNTDISABLE = 0x2;
inline constexpr std::uint32_t UF_LOCKOUT = 0x10;
inline constexpr std::uint32_t UF_PASSWD_NOTREQD = 0x20;
inline constexpr std::uint32_t UF_PASSWD_CANT_CHANGE = 0x40;
inline constexpr std::uint32_t UF_ENCRYPTED_TEXT_PASSWORD_ALLOWED = 0x80;
inline constexpr std::uint32_t UF_TEMP_DUPLICATE_ACCOUNT = 0x100;
inline constexpr std::uint32_t UF_NORMAL_ACCOUNT = 0x200;
inline constexpr std::uint32_t UF_INTERDOMAIN_TRUST_ACCOUNT = 0x800;
inline constexpr std::uint32_t UF_WORKSTATION_TRUST_ACCOUNT = 0x1000;
inline constexpr std::uint32_t UF_SERVER_TRUST_ACCOUNT = 0x2000;
inline constexpr std::uint32_t UF_DONT_EXPIRE_PASSWD = 0x10000;
inline constexpr std::uint32_t UF_SMARTCARD_REQUIRED = 0x40000;
inline constexpr std::uint32_t UF_TRUSTED_FOR_DELEGATION = 0x80000;
inline constexpr std::uint32_t UF_NOT_DELEGATED = 0x100000;
inline constexpr std::uint32_t UF_USE_DES_KEY_ONLY = 0x200000;
inline constexpr std::uint32_t UF_DONT_REQUIRE_PREAUTH = 0x400000;
inline constexpr std::uint32_t UF_PASSWORD_EXPIRED = 0x800000;
inline constexpr std::uint32_t UF_TRUSTED_TO_AUTHENTICATE_FOR_DELEGATION = 0x1000000;

// Where the local machine's account data is read. An empty path is the system's
// own: the user and group databases through the name service (what `getent`
// lists), /etc/shadow, /etc/login.defs and /var/log/lastlog. Tests name files
// of their own.
struct AccountSources {
  std::filesystem::path passwd;
  std::filesystem::path group;
  std::filesystem::path shadow;
  std::filesystem::path login_defs;
  std::filesystem::path lastlog;
};

// USER_MODALS_INFO_0. Ages in seconds, TIMEQ_FOREVER for none.
struct UserModalsInfo0 {
  std::uint32_t min_passwd_len = 0;
  std::uint32_t max_passwd_age = TIMEQ_FOREVER;
  std::uint32_t min_passwd_age = 0;
  std::uint32_t force_logoff = TIMEQ_FOREVER;
  std::uint32_t password_hist_len = 0;
};

// Locally PASS_MAX_DAYS, PASS_MIN_DAYS and PASS_MIN_LEN of login.defs (a
// missing value: none, a maximum of -1 or 99999 days: TIMEQ_FOREVER); on a
// controller the directory's policy. ERROR_ACCESS_DENIED when login.defs exists
// but cannot be read; ERROR_BAD_NETPATH for an unknown server.
[[nodiscard]] Status netUserModalsGet(std::string_view server, UserModalsInfo0& info,
                                      const AccountSources& sources = {});

// NET_DISPLAY_USER and NET_DISPLAY_GROUP. `next_index` continues the listing
// after the entry.
struct NetDisplayUser {
  std::string name;
  std::string comment;
  std::uint32_t flags = 0;
  std::string full_name;
  std::uint32_t user_id = 0;
  std::uint32_t next_index = 0;
};
struct NetDisplayGroup {
  std::string name;
  std::string comment;
  std::uint32_t group_id = 0;
  std::uint32_t attributes = 0;
  std::uint32_t next_index = 0;
};

// NetQueryDisplayInformation level 1 (users) and level 3 (global groups): at
// most `entries_requested` entries from `index` on (0: the first),
// ERROR_MORE_DATA while more follow. The local machine lists its users in the
// order of the user database (full name and comment from the GECOS field: the
// first comma-separated part and the rest) and has no global groups; a
// controller lists the directory's users and groups. ERROR_ACCESS_DENIED when
// the database cannot be read; ERROR_BAD_NETPATH for an unknown server.
[[nodiscard]] Status netQueryDisplayInformation(std::string_view server, std::uint32_t index,
                                                std::uint32_t entries_requested,
                                                std::vector<NetDisplayUser>& entries,
                                                const AccountSources& sources = {});
[[nodiscard]] Status netQueryDisplayInformation(std::string_view server, std::uint32_t index,
                                                std::uint32_t entries_requested,
                                                std::vector<NetDisplayGroup>& entries,
                                                const AccountSources& sources = {});

// USER_INFO_2, the fields this system fills. Times are seconds since 1970-01-01
// UTC; ages are seconds; `acct_expires` TIMEQ_FOREVER for never; `last_logon` 0
// when unknown.
struct UserInfo2 {
  std::string name;
  std::string full_name;
  std::string comment;
  std::uint32_t flags = 0;
  std::uint32_t password_age = 0;
  std::uint32_t acct_expires = TIMEQ_FOREVER;
  std::uint32_t last_logon = 0;
  std::uint32_t user_id = 0;
};

// NetUserGetInfo level 2. Locally: NERR_UserNotFound for a name the user
// database lacks; ERROR_ACCESS_DENIED when the shadow database cannot be read
// (a process without the right to it), as the platform denies the details to a
// caller without rights.
[[nodiscard]] Status netUserGetInfo(std::string_view server, std::string_view user, UserInfo2& info,
                                    const AccountSources& sources = {});

// LOCALGROUP_INFO_1.
struct LocalGroupInfo1 {
  std::string name;
  std::string comment;  // always empty here: Linux groups carry none
};

// NetLocalGroupEnum level 1 with MAX_PREFERRED_LENGTH: every group of the group
// database in its order, in one answer (`entries_read` = `total_entries`). Only
// the local machine.
[[nodiscard]] Status netLocalGroupEnum(std::string_view server,
                                       std::vector<LocalGroupInfo1>& groups,
                                       std::uint32_t& entries_read, std::uint32_t& total_entries,
                                       const AccountSources& sources = {});

// NetLocalGroupGetMembers level 3 with MAX_PREFERRED_LENGTH: "DOMAIN\name" of
// each member, in one answer: the group's listed members, then the users whose
// primary group it is, each once. ERROR_NO_SUCH_ALIAS for an unknown group.
[[nodiscard]] Status netLocalGroupGetMembers(std::string_view server, std::string_view group,
                                             std::vector<std::string>& members,
                                             const AccountSources& sources = {});

// NetGroupGetUsers level 0 on a controller, every member in one answer.
// NERR_GroupNotFound for an unknown group.
[[nodiscard]] Status netGroupGetUsers(std::string_view server, std::string_view group,
                                      std::vector<std::string>& users);

// NetGetDCName for the primary domain: "\\" and the first controller's name.
// NERR_DCNotFound on a host in no domain.
[[nodiscard]] Status netGetDCName(std::string_view server, std::string_view domain,
                                  std::string& controller);

// DsRoleGetPrimaryDomainInformation (basic information).
inline constexpr std::uint32_t DsRole_RoleStandaloneWorkstation = 0;
inline constexpr std::uint32_t DsRole_RoleMemberWorkstation = 1;
struct PrimaryDomainInfo {
  std::uint32_t machine_role = DsRole_RoleStandaloneWorkstation;
  std::string domain_flat_name;  // a standalone host: its workgroup, "WORKGROUP"
  std::string domain_dns_name;   // empty outside a domain
};
[[nodiscard]] Status dsRoleGetPrimaryDomainInformation(PrimaryDomainInfo& info);

// DsGetDcName for the primary domain (any flags). ERROR_NO_SUCH_DOMAIN on a
// host in no domain.
inline constexpr std::uint32_t DS_FORCE_REDISCOVERY = 0x1;
struct DomainControllerInfo {
  std::string domain_controller_name;  // "\\dc1.corp.example"
  std::string domain_name;             // the DNS name of the domain
};
[[nodiscard]] Status dsGetDcName(std::uint32_t flags, DomainControllerInfo& info);

// DsGetDcOpen / DsGetDcNext / DsGetDcClose: the host names of the domain's
// controllers.
class DcEnumeration {
 public:
  // ERROR_NO_MORE_ITEMS after the last one.
  [[nodiscard]] Status next(std::string& host_name);

 private:
  friend Status dsGetDcOpen(std::string_view, DcEnumeration&);
  std::vector<std::string> names_;
  std::size_t position_ = 0;
};
// ERROR_NO_SUCH_DOMAIN for a domain other than the directory's (by DNS or flat
// name, no case).
[[nodiscard]] Status dsGetDcOpen(std::string_view domain_name, DcEnumeration& enumeration);

// LookupAccountName on `server` (empty: the local machine): the SID, the domain
// that holds the account and its kind. The local machine knows the accounts of
// lookupAccountName (with the machine as the domain of users and groups), then
// those of its domain's directory; a controller knows the directory's.
// ERROR_NONE_MAPPED when no account has the name; ERROR_BAD_NETPATH for an
// unknown server.
[[nodiscard]] Status lookupAccountNameOn(std::string_view server, std::string_view name, Sid& sid,
                                         std::string& domain, SidNameUse& use);

}  // namespace oslayer::security
