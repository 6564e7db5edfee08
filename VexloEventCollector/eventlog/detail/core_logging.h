// VexloEventCollector/eventlog/detail/core_logging.h
//
// The log channels of the engine: "Main" (engines, matching, objective
// problems), "Service" (construction), "Policy" (objective and audit-policy
// writes), and the helpers both reading engines write their lines with.
// Shared by the engine's files only.
#pragma once

#include <concepts>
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

// True while detailed lines at `level` are written: the trace flag is on and
// the log lets such lines pass. Code run for every record asks this before it
// builds a line's text.
inline bool detailed(Vexlo::log::severity_level level = Vexlo::log::trace) {
  return isTraceFlagOn() && Vexlo::log::mayPass(level);
}

// A detailed line on "Main", written only while detailed lines are.
inline void trace(const std::string &text) {
  if (detailed()) {
    VEXLO_LOG(main(), trace) << text;
  }
}

// The same with the text made by `make_text` only when it is written: for
// lines of every record.
template <typename MakeText>
  requires std::invocable<MakeText &>
inline void trace(MakeText &&make_text) {
  if (detailed()) {
    VEXLO_LOG(main(), trace) << make_text();
  }
}

// The WARNING for records a log removed (overwritten by its size rule, or
// cleared) before the engine read them.
inline void recordsRemovedUnread(const std::string &log_name,
                                 std::uint64_t count) {
  VEXLO_LOG(main(), warning)
      << "Bookmark of " << Vexlo::escapeControlCharacters(log_name)
      << " is older than the oldest record: " << count
      << " records were removed from the log before they were read";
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
