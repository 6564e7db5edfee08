// oslayer/common/status.h
//
// The Windows status codes that the stand-in layer returns, so that agent code tests the values it
// would test on Windows, and the thread's last error that a few operations set instead of
// returning a code.
#pragma once

#include <cstdint>

namespace oslayer {

using Status = std::uint32_t;

inline constexpr Status ERROR_SUCCESS = 0;
inline constexpr Status ERROR_FILE_NOT_FOUND = 2;
inline constexpr Status ERROR_PATH_NOT_FOUND = 3;
inline constexpr Status ERROR_ACCESS_DENIED = 5;
inline constexpr Status ERROR_INVALID_HANDLE = 6;
inline constexpr Status ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr Status ERROR_GEN_FAILURE = 31;
inline constexpr Status ERROR_NOT_SUPPORTED = 50;
inline constexpr Status ERROR_INVALID_PARAMETER = 87;
inline constexpr Status ERROR_BUFFER_OVERFLOW = 111;
inline constexpr Status ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr Status ERROR_NO_DATA = 232;
inline constexpr Status ERROR_MORE_DATA = 234;
inline constexpr Status ERROR_NO_MORE_ITEMS = 259;
inline constexpr Status ERROR_MR_MID_NOT_FOUND = 317;  // no message text for the code
inline constexpr Status ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr Status ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr Status ERROR_KEY_DELETED = 1018;
inline constexpr Status ERROR_NONE_MAPPED = 1332;  // no account for the identity

// The calling thread's last error; 0 until an operation sets it.
[[nodiscard]] Status lastError();
void setLastError(Status status);

}  // namespace oslayer
