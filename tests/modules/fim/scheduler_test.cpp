#include "fim/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/polling.h"
#include "support/scoped_time_zone.h"

namespace {

namespace pt = boost::posix_time;
using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// The time the scheduler sees; only the test moves it.
class DrivenClock {
public:
  static pt::ptime now() {
    std::lock_guard lock(mutex_);
    ++reads_;
    return now_;
  }
  static long reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  static void set(const pt::ptime& time) {
    std::lock_guard lock(mutex_);
    now_ = time;
  }

private:
  static inline std::mutex mutex_;
  static inline pt::ptime now_;
  static inline long reads_ = 0;
};

// Time traits over the driven clock. Real waits are cut short so that the timer
// soon sees a clock the test moved, however far.
struct DrivenTraits {
  using time_type = pt::ptime;
  using duration_type = pt::time_duration;
  static time_type now() { return DrivenClock::now(); }
  static time_type add(const time_type& time, const duration_type& duration) {
    return time + duration;
  }
  static duration_type subtract(const time_type& a, const time_type& b) { return a - b; }
  static bool less_than(const time_type& a, const time_type& b) { return a < b; }
  static pt::time_duration to_posix_duration(const duration_type& duration) {
    return duration < pt::milliseconds(1) ? duration : pt::milliseconds(1);
  }
};

using Scheduler = Vexlo::basic_scheduler<DrivenTraits>;

// What the commands were asked to do, in order.
class Journal {
public:
  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  // Waits for `count` lines, then takes them all.
  Strings take(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return lines_.size() >= count; });
    return std::exchange(lines_, {});
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Strings lines_;
};

class TestCommand : public Vexlo::Command {
public:
  TestCommand(std::string name, Journal& journal, bool agrees, int priority_number)
      : name_(std::move(name)), journal_(journal), agrees_(agrees) {
    priority = priority_number;
  }
  bool canStartScan() override {
    journal_.add("ask " + name_);
    return agrees_;
  }
  void start() override {
    journal_.add("start " + name_ + " " + pt::to_simple_string(DrivenClock::now()));
  }
  void cancel() override { journal_.add("cancel " + name_); }

private:
  std::string name_;
  Journal& journal_;
  bool agrees_;
};

// Runs the scheduler on a thread of its own while the object lives.
class Running {
public:
  explicit Running(Scheduler& scheduler)
      : scheduler_(scheduler), thread_([&scheduler] { scheduler.run(); }) {}
  ~Running() {
    scheduler_.stop();
    thread_.join();
  }

private:
  Scheduler& scheduler_;
  std::thread thread_;
};

pt::ptime at(const std::string& text) { return pt::time_from_string(text); }

TEST(Scheduler, StartsDueExecutorsByPriorityAndDoesNotRetryARefusal) {
  vexlo_test::ScopedTimeZone zone("UTC0");
  DrivenClock::set(at("2026-03-02 23:30:00"));
  Journal journal;
  Scheduler scheduler;
  const auto command = [&](const std::string& name, bool agrees, int priority) {
    return std::make_shared<TestCommand>(name, journal, agrees, priority);
  };
  const auto hourly = std::make_shared<FIM::hourly_schedule>();
  const auto midnight = std::make_shared<FIM::midnight_schedule>();
  const auto a = scheduler.addExecutor(hourly, command("A", true, 2));
  const auto b = scheduler.addExecutor(midnight, command("B", true, 2));
  const auto c = scheduler.addExecutor(midnight, command("C", true, 1));
  const auto d = scheduler.addExecutor(midnight, command("D", false, 2));
  EXPECT_EQ(std::vector<std::int64_t>({a, b, c, d}), std::vector<std::int64_t>({0, 1, 2, 3}));

  pt::ptime next;
  ASSERT_TRUE(scheduler.getNextTime(a, next));
  EXPECT_EQ(next, at("2026-03-03 00:00:00"));
  pt::ptime untouched = at("2000-01-01 00:00:00");
  EXPECT_FALSE(scheduler.getNextTime(42, untouched));
  EXPECT_EQ(untouched, at("2000-01-01 00:00:00"));

  {
    Running running(scheduler);
    DrivenClock::set(at("2026-03-03 00:00:00"));
    EXPECT_THAT(journal.take(7), ElementsAre("ask C", "start C 2026-Mar-03 00:00:00", "ask A",
                                             "start A 2026-Mar-03 00:00:00", "ask B",
                                             "start B 2026-Mar-03 00:00:00", "ask D"));
    ASSERT_TRUE(scheduler.getNextTime(a, next));
    EXPECT_EQ(next, at("2026-03-03 01:00:00"));
    ASSERT_TRUE(scheduler.getNextTime(d, next));
    EXPECT_EQ(next, at("2026-03-04 00:00:00"));

    // The refused D waits for its next match: the hourly run comes alone.
    DrivenClock::set(at("2026-03-03 01:00:00"));
    EXPECT_THAT(journal.take(2), ElementsAre("ask A", "start A 2026-Mar-03 01:00:00"));
  }
  // Stopping cancels every command in time order, and the executors are gone.
  EXPECT_THAT(journal.take(4), ElementsAre("cancel A", "cancel C", "cancel B", "cancel D"));
  EXPECT_FALSE(scheduler.getNextTime(a, next));
}

TEST(Scheduler, AnExecutorAddedToAnIdleSchedulerRunsAtItsOwnTime) {
  vexlo_test::ScopedTimeZone zone("UTC0");
  DrivenClock::set(at("2026-03-02 10:00:00"));
  Journal journal;
  Scheduler scheduler;
  Running running(scheduler);
  const auto id = scheduler.addExecutor(std::make_shared<FIM::hourly_schedule>(),
                                        std::make_shared<TestCommand>("E", journal, true, 2));
  EXPECT_EQ(id, 0);
  DrivenClock::set(at("2026-03-02 11:00:00"));
  EXPECT_THAT(journal.take(2), ElementsAre("ask E", "start E 2026-Mar-02 11:00:00"));
}

// A stop that lands while the loop winds down must not outlive it: the next run of the same
// scheduler keeps running and starts its executors (a restarted module once lost every scan).
TEST(Scheduler, EveryRunAfterAStopKeepsRunning) {
  vexlo_test::ScopedTimeZone zone("UTC0");
  DrivenClock::set(at("2026-03-02 10:00:00"));
  Scheduler scheduler;
  // The idle loop reads the clock at every wait (the first before it waits), and waits are cut
  // to a millisecond.
  const auto ticking = [] {
    const long before = DrivenClock::reads();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (DrivenClock::reads() < before + 3) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  };
  for (int cycle = 0; cycle < 1000; ++cycle) {
    Running running(scheduler);
    ASSERT_TRUE(ticking()) << "the run after stop number " << cycle << " ended at once";
  }
  Journal journal;
  Running running(scheduler);
  scheduler.addExecutor(std::make_shared<FIM::hourly_schedule>(),
                        std::make_shared<TestCommand>("E", journal, true, 2));
  DrivenClock::set(at("2026-03-02 11:00:00"));
  EXPECT_THAT(journal.take(2), ElementsAre("ask E", "start E 2026-Mar-02 11:00:00"));
}


// A clock set back by days (by hand, a time service, a restored virtual machine) must not hold
// the scans until it reaches the time they waited for again: they run at the schedule's next
// match on the clock as it now is.
TEST(Scheduler, AClockSetBackRunsAtTheNextMatchOfTheNewTime) {
  vexlo_test::ScopedTimeZone zone("UTC0");
  DrivenClock::set(at("2026-03-02 10:30:00"));
  Journal journal;
  Scheduler scheduler(std::chrono::milliseconds(1));
  const auto id = scheduler.addExecutor(std::make_shared<FIM::hourly_schedule>(),
                                        std::make_shared<TestCommand>("E", journal, true, 2));
  Running running(scheduler);
  DrivenClock::set(at("2026-02-27 10:30:00"));
  pt::ptime next;
  EXPECT_TRUE(vexlo_test::pollUntil(
      [&] { return scheduler.getNextTime(id, next) && next == at("2026-02-27 11:00:00"); },
      std::chrono::seconds(30), std::chrono::milliseconds(1)))
      << "next run " << pt::to_simple_string(next);
  DrivenClock::set(at("2026-02-27 11:00:00"));
  EXPECT_THAT(journal.take(2), ElementsAre("ask E", "start E 2026-Feb-27 11:00:00"));
}


// The times are UTC: the hour that the end of daylight saving time repeats is no clock set back,
// and a nightly line in it still runs once.
TEST(Scheduler, TheRepeatedHourOfAChangeOfTheClocksRunsANightlyLineOnce) {
  vexlo_test::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  DrivenClock::set(at("2026-10-25 00:00:00"));
  Journal journal;
  Scheduler scheduler(std::chrono::milliseconds(1));
  const auto id = scheduler.addExecutor(std::make_shared<FIM::custom_schedule>("30 2 * * *"),
                                        std::make_shared<TestCommand>("N", journal, true, 2));
  Running running(scheduler);
  DrivenClock::set(at("2026-10-25 00:30:00"));  // 02:30 summer time
  EXPECT_THAT(journal.take(2), ElementsAre("ask N", "start N 2026-Oct-25 00:30:00"));
  pt::ptime next;
  const auto tomorrow = [&] {
    return scheduler.getNextTime(id, next) && next == at("2026-10-26 01:30:00");
  };
  ASSERT_TRUE(vexlo_test::pollUntil(tomorrow, std::chrono::seconds(30),
                                    std::chrono::milliseconds(1)));
  DrivenClock::set(at("2026-10-25 01:10:00"));  // 02:10 again, winter time
  const long reads = DrivenClock::reads();
  ASSERT_TRUE(vexlo_test::pollUntil([&] { return DrivenClock::reads() > reads + 1000; },
                                    std::chrono::seconds(30), std::chrono::milliseconds(1)));
  EXPECT_TRUE(tomorrow()) << pt::to_simple_string(next);
}

}  // namespace
