// Privileges of the process: the holder is effective user id 0 (or whatever a test put in its
// place); the enabled state of SeSecurityPrivilege is one flag for the whole process.
#include "oslayer/security/privilege.h"

#include <unistd.h>

#include <atomic>
#include <vector>

namespace oslayer::security {
namespace {

bool effectiveUserIsRoot() { return ::geteuid() == 0; }

std::atomic<PrivilegeHolderCheck> holder_check{&effectiveUserIsRoot};
std::atomic<bool> security_privilege_enabled{false};

}  // namespace

bool isPrivilegeHolder() { return holder_check.load()(); }

void setPrivilegeHolderCheckForTest(PrivilegeHolderCheck check) {
  holder_check.store(check != nullptr ? check : &effectiveUserIsRoot);
  security_privilege_enabled.store(false);
}

Status adjustTokenPrivilege(std::string_view name, bool enable) {
  Status status = ERROR_SUCCESS;
  if (name != kSecurityPrivilegeName) {
    status = ERROR_NO_SUCH_PRIVILEGE;
  } else if (!enable) {
    security_privilege_enabled.store(false);
  } else if (isPrivilegeHolder()) {
    security_privilege_enabled.store(true);
  } else {
    status = ERROR_NOT_ALL_ASSIGNED;
  }
  setLastError(status);
  return status;
}

bool isPrivilegeEnabled(std::string_view name) {
  // A holder check replaced after enabling (tests) must not leave a non-holder privileged.
  return name == kSecurityPrivilegeName && security_privilege_enabled.load() &&
         isPrivilegeHolder();
}

Status checkTokenMembership(const Sid& sid, bool& is_member) {
  if (!isValidSid(&sid)) {
    return ERROR_INVALID_SID;
  }
  is_member = false;
  if (sid == everyoneSid()) {
    is_member = true;
  } else if (sid == administratorsSid() || sid == localSystemSid()) {
    is_member = isPrivilegeHolder();
  } else if (const auto uid = uidOfSid(sid)) {
    is_member = *uid == ::geteuid();
  } else if (const auto gid = gidOfSid(sid)) {
    if (*gid == ::getegid()) {
      is_member = true;
    } else {
      const int count = ::getgroups(0, nullptr);
      std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
      const int got = groups.empty() ? 0 : ::getgroups(count, groups.data());
      for (int i = 0; i < got; ++i) {
        if (groups[static_cast<std::size_t>(i)] == *gid) {
          is_member = true;
          break;
        }
      }
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace oslayer::security
