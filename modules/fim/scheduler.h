// fim/scheduler.h
//
// basic_scheduler starts commands at the times their schedules give. One timer
// serves every executor (a schedule and its command): it waits for the earliest
// next run time, or one second while there is no executor; when it fires, every
// executor due at the armed time is offered to its command (lowest priority
// number first, then in time and insertion order) and moved on to its
// schedule's next match. A command that refuses (canStartScan false) is not
// retried before its next match.
//
// The time traits give "now" and the waits; the agent uses Boost.Asio's traits
// over UTC microsecond time points, tests traits over a clock they drive.
//
// The timer waits for a time of the wall clock, which an administrator, a time
// service or a restored virtual machine may set back by days. Every
// `clock_check` (measured on the steady clock) the scheduler looks whether the
// clock went back since it last read it; then an executor whose schedule now
// matches earlier than the time it waits for is moved to that match, so a clock
// set back does not hold the scans until it reaches the old time again.
//
// Thread: run() is the body of the scheduler's own thread and every handler
// runs there, with the commands' canStartScan and start and the schedules'
// nextRunTime called under the mutex. addExecutor, getNextTime and stop may be
// called from any thread; stop does not wait for run() to return.
#pragma once

#include <algorithm>
#include <boost/asio/basic_deadline_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/time_traits.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "fim/command.h"
#include "fim/schedule.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {

template <typename TimeTraits = boost::asio::time_traits<boost::posix_time::ptime>>
class basic_scheduler {
public:
  using time_type = typename TimeTraits::time_type;

  explicit basic_scheduler(std::chrono::milliseconds clock_check = std::chrono::minutes(1))
      : clock_check_(clock_check), timer_(io_), clock_check_timer_(io_) {}
  basic_scheduler(const basic_scheduler&) = delete;
  basic_scheduler& operator=(const basic_scheduler&) = delete;

  // The executor's id; ids are never given out twice by one scheduler. The
  // running timer is not re-armed: the executor is first looked at when the
  // current wait ends.
  std::int64_t addExecutor(SchedulePtr schedule, CommandPtr command) {
    std::lock_guard lock(mutex_);
    auto item = std::make_shared<executor>();
    item->id = counter_++;
    item->schedule = std::move(schedule);
    item->command = std::move(command);
    item->next_run_time = nextRunTime(*item->schedule);
    times_.emplace(item->next_run_time, item);
    return item->id;
  }

  // False, leaving `time` as it is, when no executor has that id.
  bool getNextTime(std::int64_t id, time_type& time) {
    std::lock_guard lock(mutex_);
    for (const auto& [when, item] : times_) {
      if (item->id == id) {
        time = item->next_run_time;
        return true;
      }
    }
    return false;
  }

  // Runs the timer until stop(); then drops every executor. Returns at once
  // when already running.
  void run() {
    {
      std::lock_guard lock(mutex_);
      if (running_) {
        return;
      }
      running_ = true;
      armTimer();
      armClockCheck();
    }
    io_.run();
    std::lock_guard lock(mutex_);
    running_ = false;
    io_.restart();
    times_.clear();
  }

  // Cancels every executor's command, then ends the timer's wait and the loop. All of it under
  // the mutex: run() resets the loop under the same mutex when it ends, so a stop can never land
  // after that reset and make the next run() end at once with its executors.
  void stop() {
    std::lock_guard lock(mutex_);
    for (const auto& [when, item] : times_) {
      item->command->cancel();
    }
    io_.stop();
    boost::system::error_code ignored;
    timer_.cancel(ignored);
    clock_check_timer_.cancel(ignored);
  }

private:
  struct executor {
    std::int64_t id = 0;
    time_type next_run_time;
    SchedulePtr schedule;
    CommandPtr command;
  };
  using ExecutorPtr = std::shared_ptr<executor>;

  // The schedule's first match after now. A schedule that cannot answer never
  // runs again: a special value that orders after every time, so the map stays
  // well ordered.
  time_type nextRunTime(const basic_schedule& schedule) {
    time_type next(boost::posix_time::not_a_date_time);
    const time_type now = TimeTraits::now();
    if (clock_seen_.is_special() || clock_seen_ < now) {
      clock_seen_ = now;
    }
    try {
      next = schedule.nextRunTime(now);
    } catch (const std::exception& e) {
      VEXLO_LOG(log::general(), error) << "No next run time: " << e.what();
    }
    return next.is_not_a_date_time() ? time_type(boost::posix_time::pos_infin) : next;
  }

  // Mutex held. A new arming replaces the wait before it, whose handler then does nothing.
  void armTimer() {
    boost::system::error_code ignored;
    const std::uint64_t arming = ++armings_;
    if (!times_.empty()) {
      const time_type expiry = times_.begin()->first;
      timer_.expires_at(expiry, ignored);
      timer_.async_wait([this, expiry, arming](const boost::system::error_code& error) {
        onTimer(expiry, arming, error);
      });
    } else {
      timer_.expires_at(TimeTraits::add(TimeTraits::now(), boost::posix_time::seconds(1)), ignored);
      timer_.async_wait([this, arming](const boost::system::error_code& error) {
        onIdleTimer(arming, error);
      });
    }
  }

  // Mutex held.
  void armClockCheck() {
    clock_check_timer_.expires_after(clock_check_);
    clock_check_timer_.async_wait([this](const boost::system::error_code& error) {
      if (error != boost::asio::error::operation_aborted) {
        onClockCheck();
      }
    });
  }

  // Only a clock that went back is looked at: the times are UTC, so a change to or from daylight
  // saving time is none, and its repeated hour keeps running a nightly line once.
  void onClockCheck() {
    std::lock_guard lock(mutex_);
    const time_type now = TimeTraits::now();
    const bool went_back = !clock_seen_.is_special() && now < clock_seen_;
    clock_seen_ = now;
    std::vector<ExecutorPtr> earlier;
    for (auto it = went_back ? times_.begin() : times_.end(); it != times_.end();) {
      const auto& item = it->second;
      // A schedule that could not answer stays where it is (and is not asked every minute).
      if (!item->next_run_time.is_special()) {
        const time_type next = nextRunTime(*item->schedule);
        if (next < item->next_run_time) {
          item->next_run_time = next;
          earlier.push_back(item);
          it = times_.erase(it);
          continue;
        }
      }
      ++it;
    }
    for (const auto& item : earlier) {
      times_.emplace(item->next_run_time, item);
    }
    if (!earlier.empty()) {
      armTimer();
    }
    armClockCheck();
  }

  void onIdleTimer(std::uint64_t arming, const boost::system::error_code& error) {
    if (error != boost::asio::error::operation_aborted) {
      std::lock_guard lock(mutex_);
      if (arming == armings_) {
        armTimer();
      }
    }
  }

  void onTimer(const time_type& expiry, std::uint64_t arming,
               const boost::system::error_code& error) {
    std::lock_guard lock(mutex_);
    if (arming != armings_) {
      return;
    }
    const bool aborted = error == boost::asio::error::operation_aborted;
    std::vector<ExecutorPtr> due;
    const auto last = times_.upper_bound(expiry);
    for (auto it = times_.begin(); it != last; ++it) {
      due.push_back(it->second);
    }
    times_.erase(times_.begin(), last);
    std::stable_sort(due.begin(), due.end(), [](const ExecutorPtr& a, const ExecutorPtr& b) {
      return a->command->priority < b->command->priority;
    });
    for (const auto& item : due) {
      if (!aborted) {
        try {
          if (item->command->canStartScan()) {
            item->command->start();
          }
        } catch (const std::exception& e) {
          // One command that cannot start must not end the loop for every
          // other.
          VEXLO_LOG(log::general(), error) << "Failed to start a scheduled run: " << e.what();
        }
      }
      item->next_run_time = nextRunTime(*item->schedule);
      times_.emplace(item->next_run_time, item);
    }
    if (!aborted) {
      armTimer();
    }
  }

  const std::chrono::milliseconds clock_check_;
  std::mutex mutex_;
  boost::asio::io_context io_;
  boost::asio::basic_deadline_timer<time_type, TimeTraits> timer_;  // armed under mutex_
  boost::asio::steady_timer clock_check_timer_;                     // armed under mutex_
  std::uint64_t armings_ = 0;                                       // guarded by mutex_
  time_type clock_seen_{boost::posix_time::not_a_date_time};  // latest now read; mutex_
  std::multimap<time_type, ExecutorPtr> times_;                     // guarded by mutex_
  std::int64_t counter_ = 0;                                        // guarded by mutex_
  bool running_ = false;                                            // guarded by mutex_
};

using scheduler = basic_scheduler<>;

}  // namespace Vexlo
