// oslayer/security/named_security.h
//
// The system access list (SACL, the list of audit entries) of a named object: GetNamedSecurityInfo
// and SetNamedSecurityInfo with SACL_SECURITY_INFORMATION, for files and folders and for registry
// keys. Linux has no such lists; they are kept in the security store (state::securityFile(),
// SQLite, mode 0600), shared by every process, and survive restarts.
//
// Objects and their names:
//   SE_FILE_OBJECT   an absolute POSIX path of an existing file or folder. The list belongs to the
//                    object the path names now (symbolic links followed, "." and ".." resolved);
//                    a file put in the place of a deleted one finds the old list.
//   SE_REGISTRY_KEY  an existing key of the registry stand-in, named with the short roots
//                    "MACHINE", "CLASSES_ROOT", "CURRENT_USER", "USERS", "CONFIG" and "\"
//                    between the key names ("MACHINE\SOFTWARE\Name"); names compare without case.
//
// An object has either no list (never given one, or given a null one) or a list, which may be
// empty; the two are kept apart. Writing replaces the whole list.
//
// Both calls need SeSecurityPrivilege enabled in the process (privilege.h), as on Windows:
// ERROR_PRIVILEGE_NOT_HELD otherwise. Other failures: ERROR_INVALID_PARAMETER for another object
// type, other security information or an unknown registry root; ERROR_INVALID_NAME for a file path
// that is not absolute; ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND for a missing object;
// ERROR_INVALID_ACL for a list that does not fit its own size; the file system's or the store's
// failure (status.h) otherwise.
//
// Every call is atomic and safe from any thread and across processes. Nothing here throws or logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/security/security_status.h"
#include "oslayer/security/access_list.h"

namespace oslayer::security {

enum class SeObjectType : std::uint32_t {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
  SE_SERVICE = 2,
  SE_PRINTER = 3,
  SE_REGISTRY_KEY = 4,
};

using SecurityInformation = std::uint32_t;
inline constexpr SecurityInformation OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr SecurityInformation GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr SecurityInformation DACL_SECURITY_INFORMATION = 0x4;
inline constexpr SecurityInformation SACL_SECURITY_INFORMATION = 0x8;

// GetNamedSecurityInfo for SACL_SECURITY_INFORMATION (the only information kept here): `sacl` is
// the object's list, or nullopt when it has none. `name` is UTF-8.
[[nodiscard]] Status getNamedSecurityInfo(std::string_view name, SeObjectType type,
                                          SecurityInformation info, std::optional<Acl>& sacl);

// SetNamedSecurityInfo for SACL_SECURITY_INFORMATION: the object's list becomes `sacl` (a copy),
// or no list when `sacl` is null.
[[nodiscard]] Status setNamedSecurityInfo(std::string_view name, SeObjectType type,
                                          SecurityInformation info, const Acl* sacl);

// Every object that has a list, for inspection by hand (tools): its type, the name it is kept
// under (a file's resolved path; a key's full path as the registry stores it,
// "HKEY_LOCAL_MACHINE\SOFTWARE\Name") and the list, by type and name. ERROR_PRIVILEGE_NOT_HELD
// unless the process is the privilege holder.
struct StoredSacl {
  SeObjectType type = SeObjectType::SE_FILE_OBJECT;
  std::string name;
  Acl sacl;
};
[[nodiscard]] Status listStoredSacls(std::vector<StoredSacl>& sacls);

}  // namespace oslayer::security
