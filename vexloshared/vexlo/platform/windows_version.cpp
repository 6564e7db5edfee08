#include "vexlo/platform/windows_version.h"

#include <memory>
#include <new>

#include "oslayer/version/windows_version.h"

namespace Vexlo {

bool isWindowsNT5OrLater() {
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
  return info->major_version > 4;
}

}  // namespace Vexlo
