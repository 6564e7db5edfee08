// vexlo/vocabulary/service_host.cpp
#include "vexlo/vocabulary/service_host.h"

namespace Vexlo {

std::shared_ptr<LockableBuffer>& usbEventBuffer() {
  // A shared pointer destroys the buffer through the deleter captured where the buffer's type was
  // complete, so this file needs no event headers.
  static std::shared_ptr<LockableBuffer> slot;
  return slot;
}

}  // namespace Vexlo
