// oslayer/sync/signal_event.h
//
// The stand-in for a manual-reset event object (CreateEvent, SetEvent, ResetEvent, and
// WaitForMultipleObjects waiting for any of several): it stays set until reset, and a wait
// returns the lowest index of the set events. Waits block on a condition variable; nothing spins.
// Events are shared (std::shared_ptr) by whoever sets them and whoever waits on them, so a
// producer that outlives the waiter's handle never touches a freed object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "oslayer/common/status.h"

namespace oslayer::sync {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr Status WAIT_OBJECT_0 = 0;
inline constexpr Status WAIT_FAILED = 0xFFFFFFFF;

class SignalEvent {
public:
  explicit SignalEvent(bool initially_set = false);
  SignalEvent(const SignalEvent&) = delete;
  SignalEvent& operator=(const SignalEvent&) = delete;

  void set();
  void reset();
  [[nodiscard]] bool isSet() const;

private:
  friend Status waitForAny(const std::vector<std::shared_ptr<SignalEvent>>&, std::uint32_t);
  bool set_;  // guarded by the process-wide event mutex
};

using SignalEventPtr = std::shared_ptr<SignalEvent>;

inline constexpr std::size_t kMaxWaitEvents = 64;

// WaitForMultipleObjects(wait-any): WAIT_OBJECT_0 + the lowest index of a set event (leaving it
// set), WAIT_TIMEOUT after `timeout_ms` (kInfinite: no limit), WAIT_FAILED for an empty list, a
// null entry or more than kMaxWaitEvents events.
[[nodiscard]] Status waitForAny(const std::vector<SignalEventPtr>& events,
                                std::uint32_t timeout_ms);

}  // namespace oslayer::sync
