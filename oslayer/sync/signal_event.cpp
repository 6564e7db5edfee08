#include "oslayer/sync/signal_event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace oslayer::sync {
namespace {

// One mutex and condition for all events: a wait may cover any set of events, and setting one
// wakes the waiters, which look at their own events again.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
};

Shared& shared() {
  static auto* instance = new Shared;  // never destroyed: events may be set during exit
  return *instance;
}

}  // namespace

SignalEvent::SignalEvent(bool initially_set) : set_(initially_set) {}

void SignalEvent::set() {
  auto& state = shared();
  {
    std::lock_guard lock(state.mutex);
    set_ = true;
  }
  state.changed.notify_all();
}

void SignalEvent::reset() {
  std::lock_guard lock(shared().mutex);
  set_ = false;
}

bool SignalEvent::isSet() const {
  std::lock_guard lock(shared().mutex);
  return set_;
}

Status waitForAny(const std::vector<SignalEventPtr>& events, std::uint32_t timeout_ms) {
  // One wait covers at most 64 events, as on the platform the agent was written for.
  if (events.empty() || events.size() > kMaxWaitEvents) {
    return WAIT_FAILED;
  }
  for (const auto& event : events) {
    if (!event) {
      return WAIT_FAILED;
    }
  }
  auto& state = shared();
  std::unique_lock lock(state.mutex);
  Status found = WAIT_TIMEOUT;
  auto ready = [&] {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i]->set_) {
        found = WAIT_OBJECT_0 + static_cast<Status>(i);
        return true;
      }
    }
    return false;
  };
  if (timeout_ms == kInfinite) {
    state.changed.wait(lock, ready);
  } else {
    state.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
  }
  return found;
}

}  // namespace oslayer::sync
