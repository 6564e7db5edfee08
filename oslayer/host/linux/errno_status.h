// oslayer/host/linux/errno_status.h
//
// The Windows status an errno value of a file or system call stands for. Internal to the host
// facility; the mapping is the layer's one (oslayer/common/errno_status.h).
#pragma once

#include "oslayer/common/errno_status.h"
#include "oslayer/host/host.h"

namespace oslayer::host::detail {

using oslayer::statusFromErrno;

}  // namespace oslayer::host::detail
