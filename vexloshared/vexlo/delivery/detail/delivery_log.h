// vexlo/delivery/detail/delivery_log.h
//
// The loggers of the delivery subsystem's channels: "DM" (manager, workers, file destination),
// "TCP" (the network destinations), "SSL" (TLS connections, handshakes and certificate checks) and
// "DiffieHellman" (the authentication exchange of the authenticated TLS destination).
#pragma once

#include "vexlo/foundation/log.h"

namespace Vexlo::detail {

log::Logger& dmLog();
log::Logger& tcpLog();
log::Logger& sslLog();
log::Logger& diffieHellmanLog();

}  // namespace Vexlo::detail
