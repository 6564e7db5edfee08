// The timed requests of the manager client, on a clock the test moves.
#include "vexlo/remote/request_scheduler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fake_agent.h"

namespace {

using Vexlo::RemoteRequestType;
using namespace std::chrono_literals;

class RequestSchedulerTest : public testing::Test {
protected:
  // Queues a request that notes `name` when it runs.
  void queue(RemoteRequestType type, const std::string& name, std::int64_t delay) {
    scheduler_.queue(type, [this, name] { ran_.push_back(name); }, delay);
  }
  // Moves the clock and lets the loop do what fell due.
  void advance(std::chrono::seconds by) {
    clock_.advance(by);
    io_.poll();
    io_.restart();
  }

  boost::asio::io_context io_;
  vexlo_test::ManualClock clock_;
  bool running_ = true;
  bool busy_ = false;
  Vexlo::RequestScheduler scheduler_{
      io_, clock_, [this] { return running_; }, [this] { return busy_; }};
  std::vector<std::string> ran_;
};

TEST_F(RequestSchedulerTest, QueuingATypeAgainReplacesItsWaitingRequest) {
  queue(RemoteRequestType::Ping, "ping after 60", 60);
  queue(RemoteRequestType::Ping, "ping after 10", 10);
  advance(9s);
  EXPECT_TRUE(ran_.empty());
  advance(1s);
  EXPECT_EQ(ran_, std::vector<std::string>{"ping after 10"});
  advance(3600s);
  EXPECT_EQ(ran_, std::vector<std::string>{"ping after 10"});
}

TEST_F(RequestSchedulerTest, TypesWaitSideBySideAndRunInTheOrderTheyFallDue) {
  queue(RemoteRequestType::Reconnect, "reconnect", 30);
  queue(RemoteRequestType::Config, "config", 10);
  queue(RemoteRequestType::Register, "register", 30);
  advance(10s);
  EXPECT_EQ(ran_, std::vector<std::string>{"config"});
  advance(20s);
  // Due at the same time: the lower type first.
  EXPECT_EQ(ran_, (std::vector<std::string>{"config", "reconnect", "register"}));
}

TEST_F(RequestSchedulerTest, NoDelayOrANegativeOneRunsAtTheNextTurnNotInline) {
  queue(RemoteRequestType::Ping, "now", 0);
  queue(RemoteRequestType::Config, "past", -30);
  EXPECT_TRUE(ran_.empty());
  advance(0s);
  // Both are due now: the lower type first.
  EXPECT_EQ(ran_, (std::vector<std::string>{"past", "now"}));
}

TEST_F(RequestSchedulerTest, NothingRunsOnceStopping) {
  queue(RemoteRequestType::Ping, "queued before", 5);
  running_ = false;
  queue(RemoteRequestType::Config, "queued after", 0);
  advance(10s);
  EXPECT_TRUE(ran_.empty());
}

TEST_F(RequestSchedulerTest, ARequestDueWhileTheSlotIsTakenWaitsForItAndNeverCancelsIt) {
  busy_ = true;
  queue(RemoteRequestType::Ping, "ping", 1);
  queue(RemoteRequestType::Config, "config", 2);
  advance(5s);
  EXPECT_TRUE(ran_.empty());
  // The ping is queued again while held: the held one is replaced.
  queue(RemoteRequestType::Ping, "ping again", 0);
  advance(0s);
  EXPECT_TRUE(ran_.empty());
  busy_ = false;
  scheduler_.slotFree();
  EXPECT_EQ(ran_, (std::vector<std::string>{"config", "ping again"}));
}

TEST_F(RequestSchedulerTest, AHeldRequestThatTakesTheSlotKeepsTheOthersWaiting) {
  busy_ = true;
  scheduler_.queue(RemoteRequestType::Ping, [this] {
    ran_.push_back("ping");
    busy_ = true;  // starts a transfer
  }, 1);
  queue(RemoteRequestType::Config, "config", 2);
  advance(2s);
  busy_ = false;
  scheduler_.slotFree();
  EXPECT_EQ(ran_, std::vector<std::string>{"ping"});
  busy_ = false;
  scheduler_.slotFree();
  EXPECT_EQ(ran_, (std::vector<std::string>{"ping", "config"}));
}

// A manager's "nextPing" has no upper limit: "3000000:00:00" is some 342 years.
TEST_F(RequestSchedulerTest, APauseOfCenturiesWaitsInsteadOfRunningAtOnce) {
  const std::int64_t delays[] = {10'800'000'000, std::numeric_limits<std::int64_t>::max()};
  for (const std::int64_t delay : delays) {
    SCOPED_TRACE(delay);
    queue(RemoteRequestType::Ping, "ping", delay);
    Vexlo::RemoteClock::time_point due;
    ASSERT_TRUE(scheduler_.dueTime(RemoteRequestType::Ping, due));
    const auto wait = std::chrono::duration_cast<std::chrono::hours>(due - clock_.now());
    EXPECT_GT(wait.count(), 100 * 365 * 24);
    advance(24h);
    EXPECT_TRUE(ran_.empty());
  }
}

// The system clock set back an hour while a request waits (a time service stepping it), then put
// right again, with no listener told either time: a timer armed while the clock was behind still
// runs the request once it is due, not an hour later.
TEST(RequestSchedulerClockTest, AClockSetBackAndPutRightUnannouncedHoldsNoRequestForTheHour) {
  boost::asio::io_context io;
  vexlo_test::ManualClock clock;
  std::vector<std::string> ran;
  const auto run_until = [&](std::size_t count) {
    for (int turns = 0; turns < 100 && ran.size() < count; ++turns) {
      io.run_for(100ms);
      io.restart();
    }
  };
  Vexlo::RequestScheduler scheduler(
      io, clock, [] { return true; }, [] { return false; }, 20ms);
  scheduler.queue(RemoteRequestType::Config, [&] { ran.push_back("config"); }, 1);
  clock.jumpUnannounced(-1h);
  // Queued while the clock is behind, the ping runs at once and the timer is armed again for
  // the config, read against the clock an hour behind.
  scheduler.queue(RemoteRequestType::Ping, [&] { ran.push_back("ping"); }, 0);
  run_until(1);
  ASSERT_EQ(ran, std::vector<std::string>{"ping"});
  clock.jumpUnannounced(1h + 1s);
  run_until(2);
  EXPECT_EQ(ran, (std::vector<std::string>{"ping", "config"}));
}

// The system clock set back a day and left there (a time service correcting a clock that ran a day
// ahead): a request keeps the wait it had left instead of waiting a day for the clock to come
// round again, and one queued afterwards waits its own delay.
TEST(RequestSchedulerClockTest, AClockSetBackForGoodHoldsNoRequestForAsLong) {
  boost::asio::io_context io;
  vexlo_test::ManualClock clock;
  std::vector<std::string> ran;
  const auto turn = [&] {
    io.run_for(100ms);
    io.restart();
  };
  Vexlo::RequestScheduler scheduler(
      io, clock, [] { return true; }, [] { return false; }, 20ms);
  scheduler.queue(RemoteRequestType::Ping, [&] { ran.push_back("ping"); }, 600);
  clock.jumpUnannounced(-24h);
  turn();
  scheduler.queue(RemoteRequestType::Config, [&] { ran.push_back("config"); }, 900);
  clock.jumpUnannounced(601s);
  turn();
  EXPECT_EQ(ran, std::vector<std::string>{"ping"});
  clock.jumpUnannounced(300s);
  turn();
  EXPECT_EQ(ran, (std::vector<std::string>{"ping", "config"}));
}

TEST_F(RequestSchedulerTest, CancelAllForgetsWaitingAndHeldRequests) {
  queue(RemoteRequestType::Sleep, "sleep", 300);
  busy_ = true;
  queue(RemoteRequestType::Ping, "ping", 0);
  advance(0s);
  scheduler_.cancelAll();
  busy_ = false;
  scheduler_.slotFree();
  advance(600s);
  EXPECT_TRUE(ran_.empty());
}

}  // namespace
