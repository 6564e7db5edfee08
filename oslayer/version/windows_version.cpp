#include "oslayer/version/windows_version.h"

#include "oslayer/common/status.h"

namespace oslayer::version {

std::uint32_t getVersion() { return kMajorVersion | (kMinorVersion << 8); }

bool getVersionEx(OsVersionInfo& info) {
  if (info.os_version_info_size != sizeof(OsVersionInfo)) {
    setLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  info.major_version = kMajorVersion;
  info.minor_version = kMinorVersion;
  info.build_number = 0;
  info.platform_id = VER_PLATFORM_WIN32_NT;
  info.csd_version[0] = '\0';
  return true;
}

}  // namespace oslayer::version
