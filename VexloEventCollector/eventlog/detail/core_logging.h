// VexloEventCollector/eventlog/detail/core_logging.h
//
// The log channels of the engine: "Main" (engines, matching, objective
// problems), "Service" (construction), "Policy" (objective and audit-policy
// writes). Shared by the engine's files only.
#pragma once

#include "vexlo/foundation/log.h"

namespace core_log {

inline Vexlo::log::Logger &main() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Main");
  return logger;
}

inline Vexlo::log::Logger &service() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Service");
  return logger;
}

inline Vexlo::log::Logger &policy() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Policy");
  return logger;
}

} // namespace core_log
