// vexlo/delivery/delivery_timer.h
//
// `DeliveryTimer`, the Asio timer of every wait in delivery, running on `DeliveryClock`.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>

#include "vexlo/delivery/delivery_clock.h"

namespace Vexlo {

// The clock of the timers: elapsed time (the steady clock), so that a wall clock set back or
// forward, by hand or by a time server, neither holds a wait back nor cuts it short; while a test
// drives DeliveryClock by hand, its time. Timers are armed with a wait from now (expires_after).
struct DeliveryTimerClock {
  using duration = DeliveryClock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<DeliveryTimerClock, duration>;
  static constexpr bool is_steady = false;  // a test's time jumps

  static time_point now() noexcept;
};

// Timers wait the whole remaining time on the real clock. On a manual clock the I/O loop wakes at
// least every millisecond to see whether the test moved the time.
struct DeliveryWaitTraits {
  static DeliveryTimerClock::duration to_wait_duration(const DeliveryTimerClock::duration& remaining);
  static DeliveryTimerClock::duration to_wait_duration(const DeliveryTimerClock::time_point& expiry);
};

// The timer type of every wait in delivery (ticks, delays, retries).
class DeliveryTimer
    : public boost::asio::basic_waitable_timer<DeliveryTimerClock, DeliveryWaitTraits> {
public:
  using boost::asio::basic_waitable_timer<DeliveryTimerClock,
                                          DeliveryWaitTraits>::basic_waitable_timer;
};

}  // namespace Vexlo
