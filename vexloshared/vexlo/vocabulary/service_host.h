// vexlo/vocabulary/service_host.h
//
// The one process-wide object of the vocabulary: the owning slot of the USB message buffer. It is
// empty until the service host fills it; a buffer still in it at exit is destroyed then, through
// the buffer's virtual destructor.
//
// Thread: the service host sets and clears it while no other thread uses it; readers hold the USB
// mutex.
#pragma once

#include <memory>

namespace Vexlo {

class LockableBuffer;  // the event buffers' common base

std::shared_ptr<LockableBuffer>& usbEventBuffer();

}  // namespace Vexlo
