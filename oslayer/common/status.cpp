/*
 * Holds one status per thread, so threads never overwrite each other's last error.
 */
#include "oslayer/common/status.h"

namespace oslayer {
namespace {

thread_local Status last_error = ERROR_SUCCESS;

}  // namespace

Status lastError() { return last_error; }

void setLastError(Status status) { last_error = status; }

}  // namespace oslayer
