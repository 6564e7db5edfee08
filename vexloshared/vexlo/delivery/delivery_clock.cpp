/*
 * Keeps one atomic count that is either a marker for the real clock or a frozen time in
 * microseconds. The wall clock and the timer clock both consult it on each reading, so a test that
 * moves it moves both. The wait lengths consult it too, because Asio sleeps in real time and would
 * not notice a jump by itself.
 */
#include "vexlo/delivery/delivery_clock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "vexlo/delivery/delivery_timer.h"

namespace Vexlo {
namespace {

// Microseconds since the epoch of the manual time; kReal while the real clock is in use.
constexpr std::int64_t kReal = INT64_MIN;
std::atomic<std::int64_t> manual_micros{kReal};

std::int64_t toMicros(DeliveryClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

}  // namespace

DeliveryClock::time_point DeliveryClock::now() noexcept {
  const std::int64_t manual = manual_micros.load(std::memory_order_acquire);
  if (manual == kReal) {
    return std::chrono::system_clock::now();
  }
  return time_point(std::chrono::duration_cast<duration>(std::chrono::microseconds(manual)));
}

void DeliveryClock::setForTest(std::optional<time_point> time) {
  manual_micros.store(time ? toMicros(*time) : kReal, std::memory_order_release);
}

void DeliveryClock::advanceForTest(duration step) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(step).count();
  std::int64_t current = manual_micros.load(std::memory_order_acquire);
  // A failed exchange reloads current, so the sum is redone from the newest value and concurrent
  // advances add up. If the real clock came back meanwhile, the loop ends without storing.
  while (current != kReal && !manual_micros.compare_exchange_weak(current, current + micros,
                                                                  std::memory_order_acq_rel)) {
  }
}

bool DeliveryClock::isManual() noexcept {
  return manual_micros.load(std::memory_order_acquire) != kReal;
}

DeliveryTimerClock::time_point DeliveryTimerClock::now() noexcept {
  if (DeliveryClock::isManual()) {
    return time_point(DeliveryClock::now().time_since_epoch());
  }
  return time_point(std::chrono::duration_cast<duration>(
      std::chrono::steady_clock::now().time_since_epoch()));
}

DeliveryTimerClock::duration DeliveryWaitTraits::to_wait_duration(
    const DeliveryTimerClock::duration& remaining) {
  if (DeliveryClock::isManual()) {
    // With 5 s remaining this gives 1 ms, after which the timer checks its expiry again; a shorter
    // or negative remainder passes unchanged.
    return std::min<DeliveryTimerClock::duration>(remaining, std::chrono::milliseconds(1));
  }
  return remaining;
}

DeliveryTimerClock::duration DeliveryWaitTraits::to_wait_duration(
    const DeliveryTimerClock::time_point& expiry) {
  return to_wait_duration(expiry - DeliveryTimerClock::now());
}

// 2,999,999 microseconds give 2, and -1,500,000 give -1.
long long wholeSeconds(DeliveryClock::duration span) {
  // Integer division of a signed count truncates toward zero.
  return std::chrono::duration_cast<std::chrono::microseconds>(span).count() / 1000000;
}

}  // namespace Vexlo
