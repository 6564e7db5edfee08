// VexloEventCollector/eventlog/detail/core_logging.h
//
// The log channels of the engine: "Main" (engines, matching, objective
// problems), "Service" (construction), "Policy" (objective and audit-policy
// writes), and the helpers both reading engines write their lines with.
// Shared by the engine's files only.
#pragma once

#include <cstdint>
#include <string>

#include "VexloEventCollector/eventlog/core.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/system.h"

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

// A detailed line on "Main", written only while the trace flag is on.
inline void trace(const std::string &text) {
  if (isTraceFlagOn()) {
    VEXLO_LOG(main(), trace) << text;
  }
}

// The system's text for an error code, without its line end; the number when
// the system has no text for it.
inline std::string errorText(std::uint32_t code) {
  std::string text = Vexlo::systemErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text.empty() ? std::to_string(code) : text;
}

} // namespace core_log
