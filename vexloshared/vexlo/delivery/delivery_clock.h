// vexlo/delivery/delivery_clock.h
//
// The one clock of event delivery: UTC with microsecond meaning, read by the statistics, the
// destinations' ticks, the rate-limit retries and the delay countdowns. A test can freeze it and
// move it forward by hand; every timer of the delivery subsystem (`DeliveryTimer`,
// delivery_timer.h) then expires by that time, so ticks, delays and retries run without waiting
// in real time.
//
// Thread: every call may come from any thread.
#pragma once

#include <chrono>
#include <optional>

namespace Vexlo {

struct DeliveryClock {
  using duration = std::chrono::system_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::system_clock::time_point;
  static constexpr bool is_steady = false;

  // The system's UTC time, or the time a test set.
  static time_point now() noexcept;

  // Freezes the clock at `time` (a test's manual time); none gives the real clock back.
  static void setForTest(std::optional<time_point> time);
  // Moves a frozen clock forward; does nothing on the real clock.
  static void advanceForTest(duration step);
  static bool isManual() noexcept;
};

// A span in microseconds divided by 1,000,000, truncated toward zero (a countdown past its end
// gives 0 or a negative number).
long long wholeSeconds(DeliveryClock::duration span);

}  // namespace Vexlo
