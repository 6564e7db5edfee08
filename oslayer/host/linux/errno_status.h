// oslayer/host/linux/errno_status.h
//
// The Windows status an errno value of a file or system call stands for. Internal to the host
// facility.
#pragma once

#include <cerrno>

#include "oslayer/host/host.h"

namespace oslayer::host::detail {

inline Status statusFromErrno(int error) {
  switch (error) {
    case 0:
      return kSuccess;
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return kAccessDenied;
    case ENOMEM:
    case ENOBUFS:
      return kNotEnoughMemory;
    case EINVAL:
    case ELOOP:
      return kInvalidParameter;
    case ENOSYS:
    case EOPNOTSUPP:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
      return kNotSupported;
    default:
      return kGenFailure;
  }
}

}  // namespace oslayer::host::detail
