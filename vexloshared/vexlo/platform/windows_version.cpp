#include "vexlo/platform/windows_version.h"

#include <cstdint>
#include <memory>
#include <new>

#include "oslayer/version/windows_version.h"

namespace Vexlo {

namespace {

// True for the NT family with a major version above `major`.
bool isNtAbove(std::uint32_t major) {
  if ((oslayer::version::getVersion() & 0x80000000u) != 0) {
    return false;  // the 9x family
  }
  std::unique_ptr<oslayer::version::OsVersionInfo> info(new (std::nothrow)
                                                            oslayer::version::OsVersionInfo);
  if (!info) {
    return false;
  }
  if (!oslayer::version::getVersionEx(*info)) {
    return false;
  }
  return info->major_version > major;
}

}  // namespace

bool isWindowsNT5OrLater() { return isNtAbove(4); }

bool isWindowsNT6OrLater() { return isNtAbove(5); }

}  // namespace Vexlo
