// vexlo/delivery/delivery_timer.h
//
// `DeliveryTimer`, the Asio timer of every wait in delivery, running on `DeliveryClock`.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>

#include "vexlo/delivery/delivery_clock.h"

namespace Vexlo {

// Timers wait the whole remaining time on the real clock. On a manual clock the I/O loop wakes at
// least every millisecond to see whether the test moved the time.
struct DeliveryWaitTraits {
  static DeliveryClock::duration to_wait_duration(const DeliveryClock::duration& remaining);
  static DeliveryClock::duration to_wait_duration(const DeliveryClock::time_point& expiry);
};

// The timer type of every wait in delivery (ticks, delays, retries).
class DeliveryTimer : public boost::asio::basic_waitable_timer<DeliveryClock, DeliveryWaitTraits> {
public:
  using boost::asio::basic_waitable_timer<DeliveryClock, DeliveryWaitTraits>::basic_waitable_timer;
};

}  // namespace Vexlo
