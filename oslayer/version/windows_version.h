// oslayer/version/windows_version.h
//
// The Windows version this system reports where agent code branches on it: 10.0 of the NT
// family, so that every code path for current systems is taken. There is no build number or
// service pack behind it on Linux; both read as zero and empty.
//
// `VEXLO_WINDOWS_VERSION` ("major.minor", e.g. "5.2") makes the process report that version
// instead, so the paths of older systems can be run too; a value of another form is ignored.
#pragma once

#include <cstdint>

namespace oslayer::version {

inline constexpr std::uint32_t kMajorVersion = 10;
inline constexpr std::uint32_t kMinorVersion = 0;
inline constexpr std::uint32_t VER_PLATFORM_WIN32_NT = 2;
inline constexpr const char* kVersionVariable = "VEXLO_WINDOWS_VERSION";

// OSVERSIONINFOA, 148 bytes as on Windows.
struct OsVersionInfo {
  std::uint32_t os_version_info_size = sizeof(OsVersionInfo);
  std::uint32_t major_version = 0;
  std::uint32_t minor_version = 0;
  std::uint32_t build_number = 0;
  std::uint32_t platform_id = 0;
  char csd_version[128] = {};
};
static_assert(sizeof(OsVersionInfo) == 148);

// GetVersion: major in the low byte, minor in the next, the build in the high word; the high bit
// (set for the old 9x family) is clear.
[[nodiscard]] std::uint32_t getVersion();

// GetVersionExA: fills `info`; false, with the thread's last error ERROR_INSUFFICIENT_BUFFER,
// when `info.os_version_info_size` is not the size of the structure.
[[nodiscard]] bool getVersionEx(OsVersionInfo& info);

}  // namespace oslayer::version
