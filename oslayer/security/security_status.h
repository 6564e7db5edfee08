// oslayer/security/security_status.h
//
// The Windows status codes of the security calls (privileges, access lists,
// audit policy), beside the common ones of oslayer/common/status.h.
#pragma once

#include "oslayer/common/status.h"

namespace oslayer {

inline constexpr Status ERROR_INVALID_NAME = 123;
inline constexpr Status ERROR_INVALID_FLAGS = 1004;
inline constexpr Status ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr Status ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr Status ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr Status ERROR_INVALID_ACL = 1336;
inline constexpr Status ERROR_INVALID_SID = 1337;
inline constexpr Status ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;
inline constexpr Status ERROR_INTERNAL_DB_ERROR = 1383;

}  // namespace oslayer
