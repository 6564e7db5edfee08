/*
 * Each function builds its channel's logger in a function-local static on the first call,
 * thread-safely, and later calls return that same object.
 */
#include "vexlo/delivery/detail/delivery_log.h"

namespace Vexlo::detail {

log::Logger& dmLog() {
  static log::Logger logger = log::makeLogger("DM");
  return logger;
}

log::Logger& tcpLog() {
  static log::Logger logger = log::makeLogger("TCP");
  return logger;
}

log::Logger& sslLog() {
  static log::Logger logger = log::makeLogger("SSL");
  return logger;
}

log::Logger& diffieHellmanLog() {
  static log::Logger logger = log::makeLogger("DiffieHellman");
  return logger;
}

}  // namespace Vexlo::detail
