/*
 * Checks how a destination limits its rate with tokens: a message that passes takes one, and a
 * tick every second refills them to the limit. The tests compare pairs of answers, whether the
 * message may pass and whether that differs from the answer before, so a switch between open and
 * shut is reported once. Ticks come from a direct onTick() call or from the manual delivery clock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "delivery_test_support.h"
#include "vexlo/delivery/destination.h"

namespace {

using Vexlo::RateLimiter;
using vexlo_test::FakeDestination;
using vexlo_test::ManualDeliveryClock;

using Answer = std::pair<bool, bool>;  // allowed, changed

// Sets the limit again before each check, which must not hand out new tokens, or the window would
// never close.
std::vector<Answer> ask(Vexlo::Destination& destination, std::uint32_t limit, int times) {
  std::vector<Answer> answers;
  for (int i = 0; i < times; ++i) {
    destination.setRateLimit(limit);
    bool changed = false;
    const bool allowed = destination.checkRateLimit(changed);
    answers.emplace_back(allowed, changed);
  }
  return answers;
}

struct LimitCase {
  const char* name;
  std::uint32_t limit;
  std::vector<Answer> firstWindow;
  std::vector<Answer> afterTick;
};

TEST(RateLimitTest, WindowOfOneTickPassesAtMostTheLimit) {
  const Answer pass{true, false}, opened{true, true}, closed{false, true}, shut{false, false};
  const std::vector<LimitCase> cases = {
      {"LimitFive", 5, {pass, pass, pass, pass, pass, closed, shut}, {opened, pass}},
      {"LimitZero", 0, {closed, shut, shut}, {shut, shut}},
      {"LimitOne", 1, {pass, closed, shut}, {opened, closed}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManualDeliveryClock clock;
    boost::asio::io_context io;
    FakeDestination destination(io);
    EXPECT_EQ(ask(destination, c.limit, static_cast<int>(c.firstWindow.size())), c.firstWindow);
    destination.onTick({});
    // After the tick a limit of 0 stays shut without reporting a change, while a limit of 1 opens
    // for one message and closes again.
    EXPECT_EQ(ask(destination, c.limit, static_cast<int>(c.afterTick.size())), c.afterTick);
  }
}

TEST(RateLimitTest, LoweringActsAtOnceRaisingAtTheNextRefill) {
  RateLimiter limiter;
  EXPECT_EQ(limiter.limit, 1000000u);
  EXPECT_EQ(limiter.tokens, 1000000u);
  // The tokens drop from 1000000 to 10, four takes leave 6, and the limit of 1000 counts from
  // refill() on.
  limiter.set(10);
  EXPECT_EQ(limiter.tokens, 10u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(limiter.take());
  }
  limiter.set(1000);
  EXPECT_EQ(limiter.tokens, 6u);
  limiter.refill();
  EXPECT_EQ(limiter.tokens, 1000u);
}

TEST(RateLimitTest, TickRefillsEverySecondOfTheDeliveryClock) {
  ManualDeliveryClock clock;
  boost::asio::io_context io;
  FakeDestination destination(io);
  EXPECT_EQ(ask(destination, 2, 3).back(), Answer(false, true));
  vexlo_test::drain(io);
  EXPECT_EQ(ask(destination, 2, 1).back(), Answer(false, false));  // no tick yet
  clock.advance(std::chrono::seconds(1));
  vexlo_test::drain(io);
  EXPECT_EQ(ask(destination, 2, 3),
            (std::vector<Answer>{{true, true}, {true, false}, {false, true}}));
  // A closed destination ticks no more.
  destination.close();
  clock.advance(std::chrono::seconds(5));
  vexlo_test::drain(io);
  // The window before used up both tokens, so a pass here would mean that a tick still ran.
  EXPECT_EQ(ask(destination, 2, 1).back(), Answer(false, false));
}

}  // namespace
