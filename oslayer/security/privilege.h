// oslayer/security/privilege.h
//
// The process token's privileges and group membership, as far as the agent asks about them
// (AdjustTokenPrivileges with LookupPrivilegeValue, CheckTokenMembership). On this system the
// holder of every privilege, and the one member of the local Administrators group, is a process
// running with effective user id 0; any other process holds none and belongs only to its own user
// and groups and Everyone.
//
// The one privilege known here is SeSecurityPrivilege, the right to read and write access lists
// of objects' auditing (named_security.h). Its enabled state belongs to the whole process, as the
// token does on Windows: enabling it on one thread enables it for all.
//
// Thread-safe. Nothing here throws or logs.
#pragma once

#include <string_view>

#include "oslayer/security/security_status.h"
#include "oslayer/security/sid.h"

namespace oslayer::security {

inline constexpr std::string_view kSecurityPrivilegeName = "SeSecurityPrivilege";

// LookupPrivilegeValue and AdjustTokenPrivileges for one privilege, with the call's result and
// its last error folded into one status (which is also set as the thread's last error):
//   ERROR_SUCCESS             the privilege is now enabled (`enable`) or no longer enabled;
//   ERROR_NOT_ALL_ASSIGNED    the process does not hold it: nothing changed (on Windows the call
//                             itself succeeds and leaves this as the last error);
//   ERROR_NO_SUCH_PRIVILEGE   `name` is not a privilege known here.
// Disabling always succeeds for a known name.
[[nodiscard]] Status adjustTokenPrivilege(std::string_view name, bool enable);

// Whether the privilege is held and enabled for this process now.
[[nodiscard]] bool isPrivilegeEnabled(std::string_view name);

// CheckTokenMembership for the process token. True members: Everyone; the process's effective
// user (userSid) and effective and supplementary groups (groupSid); the local system account and
// Administrators when the process is the privilege holder. ERROR_INVALID_SID for an invalid SID.
[[nodiscard]] Status checkTokenMembership(const Sid& sid, bool& is_member);

// Whether this process is the privilege holder: effective user id 0, unless a test replaced the
// check. Everything in the security stand-in that needs administrator rights asks this.
[[nodiscard]] bool isPrivilegeHolder();

// Replaces the holder check for tests that run as root but need to see the non-root behaviour
// (or the reverse); null restores the effective-user check. Disables every enabled privilege.
using PrivilegeHolderCheck = bool (*)();
void setPrivilegeHolderCheckForTest(PrivilegeHolderCheck check);

}  // namespace oslayer::security
