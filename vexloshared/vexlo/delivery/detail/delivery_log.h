// vexlo/delivery/detail/delivery_log.h
//
// The loggers of the delivery subsystem's channels: "DM" (manager, workers, file destination) and
// "TCP" (the network destinations).
#pragma once

#include "vexlo/foundation/log.h"

namespace Vexlo::detail {

log::Logger& dmLog();
log::Logger& tcpLog();

}  // namespace Vexlo::detail
