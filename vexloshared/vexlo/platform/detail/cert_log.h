// vexlo/platform/detail/cert_log.h
//
// The logger of the channel "Cert", shared by the certificate files of this folder.
#pragma once

#include "vexlo/foundation/log.h"

namespace Vexlo::detail {

log::Logger& certLog();

}  // namespace Vexlo::detail
