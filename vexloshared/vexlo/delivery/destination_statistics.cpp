/*
 * Keeps running delivery figures under one mutex. Each update first lets elapsed time act, by a
 * smoothing step and by closing a period, and only then adds the new bytes, to the lifetime sums,
 * the open period and the smoothing interval alike. Read-outs combine the two history rings with
 * the open period and advance nothing themselves, so smoothed and periodic figures stand still
 * unless updates, including zero-byte ones, keep coming.
 */
#include "vexlo/delivery/destination_statistics.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

namespace Vexlo {

// The start time is derived from periodEnd_, so both come from one clock reading; this relies on
// periodEnd_ being declared before startTime_ in the class.
DestinationStatistics::DestinationStatistics()
    : periodEnd_(DeliveryClock::now() + std::chrono::seconds(kPeriodSeconds)),
      startTime_(periodEnd_ - std::chrono::seconds(kPeriodSeconds)),
      lastSmoothing_(DeliveryClock::now()),
      totalHistory_(kHistoryPeriods),
      countHistory_(kHistoryPeriods) {
  // Both rings begin with one empty finished period, so a fresh history has two entries: this zero
  // and the open period.
  totalHistory_.push_back(0);
  countHistory_.push_back(0);
}

void DestinationStatistics::update(std::uint32_t bytes) {
  const TimePoint now = DeliveryClock::now();
  std::lock_guard lock(mutex_);
  updateLocked(now, bytes);
}

// One time and one lock serve the whole transfer, so a reader sees all of it or none. An oversized
// entry is skipped entirely, and an empty list does not even advance the smoothing.
void DestinationStatistics::update(const std::vector<std::size_t>& sizes) {
  const TimePoint now = DeliveryClock::now();
  std::lock_guard lock(mutex_);
  for (std::size_t size : sizes) {
    if (size <= std::numeric_limits<std::uint32_t>::max()) {
      updateLocked(now, static_cast<std::uint32_t>(size));
    }
  }
}

void DestinationStatistics::updateLocked(TimePoint now, std::uint32_t bytes) {
  const long long seconds = wholeSeconds(now - lastSmoothing_);
  if (seconds >= 1) {
    if (seconds >= 6) {
      // After a long pause the smoothed figures restart; what was counted before it stays and
      // enters the next step.
      rate_ = 0;
      eventsPerSecond_ = 0;
    } else {
      // Here seconds is 1 to 5, giving a weight of 0.05 to 0.25. With a one-second step, 2000
      // interval bytes lift a rate of 0 to 100.
      const double factor = static_cast<double>(seconds) / 20.0;
      rate_ += (intervalBytes_ - rate_) * factor;
      // The step is negative when traffic falls, hence the signed sum below. Truncation drops
      // fractions: at one second, 40 events lift 0 to 2, while a difference under 20 changes
      // nothing.
      const double step = (intervalCount_ - static_cast<double>(eventsPerSecond_)) * factor;
      eventsPerSecond_ = static_cast<std::uint32_t>(static_cast<long long>(eventsPerSecond_) +
                                                    static_cast<long long>(std::trunc(step)));
      intervalBytes_ = 0;
      intervalCount_ = 0;
    }
    lastSmoothing_ = now;
  }
  if (periodEnd_ < now) {
    // One period per call: a long pause closes the missed periods one by one, each empty.
    totalHistory_.push_back(period_.sum);
    // Both rings are pushed together and so stay equally long; once full, each push overwrites the
    // oldest period.
    countHistory_.push_back(period_.count);
    period_ = {};
    periodEnd_ += std::chrono::seconds(kPeriodSeconds);
  }
  if (bytes > 0) {
    for (Accumulator* accumulator : {&overall_, &period_}) {
      accumulator->count += 1;
      accumulator->sum += bytes;
    }
    intervalCount_ += 1;
    intervalBytes_ += bytes;
  }
}

double DestinationStatistics::getRate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

std::uint32_t DestinationStatistics::getEventsPerSecond() const {
  std::lock_guard lock(mutex_);
  return eventsPerSecond_;
}

double DestinationStatistics::getMean() const {
  std::lock_guard lock(mutex_);
  return overall_.sum;
}

double DestinationStatistics::getMeanIfAny() const {
  std::lock_guard lock(mutex_);
  return overall_.count > 0 ? overall_.sum / static_cast<double>(overall_.count) : 0.0;
}

std::uint64_t DestinationStatistics::getReadingCount() const {
  std::lock_guard lock(mutex_);
  return overall_.count;
}

double DestinationStatistics::getTotal() const {
  std::lock_guard lock(mutex_);
  // Starting from period_.sum includes the open period and makes the addition run in double.
  return std::accumulate(totalHistory_.begin(), totalHistory_.end(), period_.sum);
}

std::uint64_t DestinationStatistics::getCount() const {
  std::lock_guard lock(mutex_);
  return std::accumulate(countHistory_.begin(), countHistory_.end(), period_.count);
}

// Sums the rings itself because getTotal and getCount would lock the non-recursive mutex again.
double DestinationStatistics::getAverage() const {
  std::lock_guard lock(mutex_);
  const std::uint64_t count =
      std::accumulate(countHistory_.begin(), countHistory_.end(), period_.count);
  const double total = std::accumulate(totalHistory_.begin(), totalHistory_.end(), period_.sum);
  return count > 0 ? total / static_cast<double>(count) : 0.0;
}

std::vector<double> DestinationStatistics::getHistory() const {
  std::lock_guard lock(mutex_);
  std::vector<double> history(totalHistory_.begin(), totalHistory_.end());
  history.push_back(period_.sum);
  return history;
}

// Needs no lock, as startTime_ is const after construction.
DestinationStatistics::TimePoint DestinationStatistics::getStartTime() const {
  return startTime_;
}

// A dropped event touches neither the byte and event sums nor the smoothing.
void DestinationStatistics::noteTooLarge() {
  std::lock_guard lock(mutex_);
  ++tooLarge_;
}

DestinationStatistics::Snapshot DestinationStatistics::snapshot() const {
  Snapshot figures;
  figures.start_time = startTime_;
  std::lock_guard lock(mutex_);
  figures.rate = rate_;
  figures.events_per_second = eventsPerSecond_;
  figures.bytes = overall_.sum;
  figures.events = overall_.count;
  figures.too_large = tooLarge_;
  figures.mean_bytes =
      overall_.count > 0 ? overall_.sum / static_cast<double>(overall_.count) : 0.0;
  figures.daily_bytes =
      std::accumulate(totalHistory_.begin(), totalHistory_.end(), period_.sum);
  figures.daily_events =
      std::accumulate(countHistory_.begin(), countHistory_.end(), period_.count);
  figures.daily_average = figures.daily_events > 0
                              ? figures.daily_bytes / static_cast<double>(figures.daily_events)
                              : 0.0;
  figures.history.reserve(totalHistory_.size() + 1);
  figures.history.assign(totalHistory_.begin(), totalHistory_.end());
  figures.history.push_back(period_.sum);
  // With one finished period this equals the start time; with all 288 it lies 24 hours before
  // periodEnd_.
  figures.history_start =
      periodEnd_ - std::chrono::seconds(kPeriodSeconds) * static_cast<long>(totalHistory_.size());
  return figures;
}

}  // namespace Vexlo
