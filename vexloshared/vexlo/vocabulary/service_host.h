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
#include <string_view>

namespace Vexlo {

class LockableBuffer;  // the event buffers' common base

std::shared_ptr<LockableBuffer>& usbEventBuffer();

// The 22 bytes from which the silent-install setup file's installation key is derived (with the
// agent key constant). The product's installer derives the same key to decipher the file's
// encryption password, so this must never change; it hides nothing from anyone who has the
// program.
inline constexpr std::string_view kInstallationKeyText = "VexloWEC-SilentInstall";
static_assert(kInstallationKeyText.size() == 22);

}  // namespace Vexlo
