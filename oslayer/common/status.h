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
inline constexpr Status ERROR_INVALID_DATA = 13;
inline constexpr Status ERROR_GEN_FAILURE = 31;
inline constexpr Status ERROR_HANDLE_EOF = 38;
inline constexpr Status ERROR_NOT_SUPPORTED = 50;
inline constexpr Status ERROR_INVALID_PARAMETER = 87;
inline constexpr Status ERROR_BUFFER_OVERFLOW = 111;
inline constexpr Status ERROR_DISK_FULL = 112;
inline constexpr Status ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr Status ERROR_MOD_NOT_FOUND = 126;
inline constexpr Status ERROR_ALREADY_EXISTS = 183;
inline constexpr Status ERROR_NO_DATA = 232;
inline constexpr Status ERROR_MORE_DATA = 234;
inline constexpr Status WAIT_TIMEOUT = 258;
inline constexpr Status ERROR_NO_MORE_ITEMS = 259;
inline constexpr Status ERROR_MR_MID_NOT_FOUND = 317;  // no message text for the code
inline constexpr Status ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr Status ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr Status ERROR_KEY_DELETED = 1018;
inline constexpr Status ERROR_NOT_FOUND = 1168;
inline constexpr Status ERROR_NONE_MAPPED = 1332;  // no account for the identity
inline constexpr Status ERROR_TIMEOUT = 1460;

// Event-log codes.
inline constexpr Status ERROR_EVENTLOG_FILE_CORRUPT = 1500;
inline constexpr Status ERROR_LOG_FILE_FULL = 1502;
inline constexpr Status ERROR_EVENTLOG_FILE_CHANGED = 1503;  // the log was cleared since it was opened
inline constexpr Status RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr Status ERROR_RESOURCE_LANG_NOT_FOUND = 1815;
inline constexpr Status RPC_S_UNKNOWN_IF = 1717;
inline constexpr Status RPC_S_INVALID_BOUND = 1734;
inline constexpr Status ERROR_EVT_INVALID_CHANNEL_PATH = 15000;
inline constexpr Status ERROR_EVT_INVALID_QUERY = 15001;
inline constexpr Status ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND = 15002;
inline constexpr Status ERROR_EVT_INVALID_EVENT_DATA = 15005;
inline constexpr Status ERROR_EVT_CHANNEL_NOT_FOUND = 15007;
inline constexpr Status ERROR_EVT_MESSAGE_NOT_FOUND = 15027;
inline constexpr Status ERROR_EVT_UNRESOLVED_VALUE_INSERT = 15029;
inline constexpr Status ERROR_EVT_MESSAGE_LOCALE_NOT_FOUND = 15033;
inline constexpr Status ERROR_MUI_FILE_NOT_FOUND = 15100;

// Cryptography and certificate-store codes.
inline constexpr Status NTE_BAD_DATA = 0x80090005;
inline constexpr Status NTE_BAD_ALGID = 0x80090008;
inline constexpr Status NTE_NO_KEY = 0x8009000D;
inline constexpr Status NTE_EXISTS = 0x8009000F;
inline constexpr Status NTE_BAD_PUBLIC_KEY = 0x80090015;
inline constexpr Status NTE_BAD_KEYSET = 0x80090016;
inline constexpr Status NTE_FAIL = 0x80090020;
inline constexpr Status CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr Status CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
inline constexpr Status CRYPT_E_INVALID_X500_STRING = 0x80092023;
inline constexpr Status CRYPT_E_ASN1_BADTAG = 0x8009310B;

// The calling thread's last error; 0 until an operation sets it.
[[nodiscard]] Status lastError();
void setLastError(Status status);

}  // namespace oslayer
