// vexlo/delivery/destination_statistics.h
//
// `DestinationStatistics` counts what one destination has delivered: every event with its size,
// a smoothed bytes-per-second rate and a smoothed events-per-second figure (factor 1/20 per
// one-second step), totals since the destination was made, and a 24-hour history of 5-minute
// periods. Each destination owns one, so the figures start again from zero with every new
// destination.
//
// Thread: `update` runs on the delivery thread; the read-outs may be called from any thread (web
// pages, the manager's log line) at any time. One mutex makes every read-out a consistent figure.
#pragma once

#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <mutex>
#include <vector>

#include "vexlo/delivery/delivery_clock.h"

namespace Vexlo {

class DestinationStatistics {
public:
  using TimePoint = DeliveryClock::time_point;

  // Every figure at one moment, taken in one step, so a page shows figures that belong together.
  struct Snapshot {
    double rate = 0;                     // smoothed bytes per second
    std::uint32_t events_per_second = 0;  // smoothed events per second
    double bytes = 0;                    // bytes delivered since construction
    std::uint64_t events = 0;            // events delivered since construction
    double mean_bytes = 0;               // bytes / events, or 0
    double daily_bytes = 0;              // bytes of the last 24 hours
    std::uint64_t daily_events = 0;      // events of the last 24 hours
    double daily_average = 0;            // daily_bytes / daily_events, or 0
    // Byte sums of the finished periods, oldest first, then the current period's sum.
    std::vector<double> history;
    TimePoint history_start;  // end of the oldest finished period kept
    TimePoint start_time;
    std::uint64_t too_large = 0;  // events dropped as too large for the transport
  };

  static constexpr std::uint32_t kPeriodSeconds = 300;
  static constexpr std::size_t kHistoryPeriods = 288;  // 24 hours of 5-minute periods

  // Starts the first period now; the rings are allocated here, at their full size.
  DestinationStatistics();
  DestinationStatistics(const DestinationStatistics&) = delete;
  DestinationStatistics& operator=(const DestinationStatistics&) = delete;

  // Records one delivered event of `bytes` bytes; with 0 it only advances the smoothing and the
  // periods (the destination's one-second tick). Constant time, no allocation.
  void update(std::uint32_t bytes);
  // Records the delivered events of one transfer, one per size, as that many `update` calls at one
  // moment would (sizes beyond 32 bits are not counted).
  void update(const std::vector<std::size_t>& sizes);
  // Counts one event dropped because the transport cannot carry it (a UDP datagram's limit).
  void noteTooLarge();

  double getRate() const;                    // smoothed bytes per second
  std::uint32_t getEventsPerSecond() const;  // smoothed events per second
  double getMean() const;                    // bytes delivered since construction
  double getMeanIfAny() const;               // average event size since construction, or 0
  std::uint64_t getReadingCount() const;     // events delivered since construction
  double getTotal() const;                   // bytes of the last 24 hours
  std::uint64_t getCount() const;            // events of the last 24 hours
  double getAverage() const;                 // getTotal / getCount, or 0
  // Byte sums of the finished periods, oldest first, then the current period's sum.
  std::vector<double> getHistory() const;
  TimePoint getStartTime() const;
  Snapshot snapshot() const;
  std::uint32_t getPeriodSeconds() const { return kPeriodSeconds; }

private:
  struct Accumulator {
    std::uint64_t count = 0;
    double sum = 0;
  };

  void updateLocked(TimePoint now, std::uint32_t bytes);  // mutex_ held

  mutable std::mutex mutex_;
  TimePoint periodEnd_;  // guarded by mutex_
  const TimePoint startTime_;
  TimePoint lastSmoothing_;                             // guarded by mutex_
  double intervalCount_ = 0;                            // guarded by mutex_
  double intervalBytes_ = 0;                            // guarded by mutex_
  double rate_ = 0;                                     // guarded by mutex_
  std::uint32_t eventsPerSecond_ = 0;                   // guarded by mutex_
  Accumulator period_;                                  // guarded by mutex_
  Accumulator overall_;                                 // guarded by mutex_
  std::uint64_t tooLarge_ = 0;                          // guarded by mutex_
  boost::circular_buffer<double> totalHistory_;         // guarded by mutex_, oldest first
  boost::circular_buffer<std::uint64_t> countHistory_;  // guarded by mutex_, oldest first
};

}  // namespace Vexlo
