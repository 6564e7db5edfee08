// Sessions: expiry at the edge of the lifetime, touch replacing the lifetime,
// and the table's clean-up and look-up.
#include "vexlo/web/session.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace Vexlo {
namespace {

using namespace std::chrono_literals;
using Clock = Session::Clock;

const Clock::time_point kNoon = Clock::from_time_t(1'700'000'000);

TEST(Session, UntouchedSessionIsExpiredAndExpiresNow) {
  const Session session;
  EXPECT_EQ(session.id().size(), 36u);
  EXPECT_EQ(session.lifetime(), 300);
  for (const auto at : {kNoon - 1000s, kNoon, kNoon + 1000s}) {
    EXPECT_TRUE(session.isExpired(at));
    EXPECT_EQ(session.expiryTime(at), at);
  }
  EXPECT_NE(session.id(), Session().id());
}

TEST(Session, ExpiresStrictlyAfterLastUsePlusLifetime) {
  struct Case {
    const char *name;
    std::uint16_t first;
    Clock::duration
        gap; // from the first touch to the second; zero: one touch only
    std::uint16_t second;
    Clock::duration valid_until; // after the last touch
  };
  const Case cases[] = {
      {"Ordinary", 300, 0s, 0, 300s},
      {"EventLogPage", 900, 0s, 0, 900s},
      {"LongestLifetime", 65535, 0s, 0, 65535s},
      {"LaterTouchReplacesLifetime", 900, 60s, 300, 300s},
      {"LaterTouchLengthens", 300, 60s, 900, 900s},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    // Sub-second parts of the touch time are dropped: the cookie carries whole
    // seconds.
    session.touch(c.first, kNoon + 400ms);
    Clock::time_point last = kNoon;
    if (c.gap != 0s) {
      last = kNoon + c.gap;
      session.touch(c.second, last);
    }
    EXPECT_FALSE(session.isExpired(last));
    EXPECT_FALSE(session.isExpired(last + c.valid_until));
    EXPECT_TRUE(session.isExpired(last + c.valid_until + 1s));
    EXPECT_EQ(session.expiryTimeT(kNoon),
              Clock::to_time_t(last + c.valid_until));
  }
}

TEST(SessionManager, RemovesExpiredSessions) {
  SessionManager table;
  auto first = Session::create(table);
  auto middle = Session::create(table);
  auto last = Session::create(table);
  first->touch(300, kNoon);
  middle->touch(300, kNoon - 600s);
  last->touch(900, kNoon - 600s);
  table.removeExpired(kNoon);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find(first->id()), first);
  EXPECT_EQ(table.find(last->id()), last);
  EXPECT_EQ(table.find(middle->id()), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
  EXPECT_EQ(table.find(first->id().substr(1)), nullptr);

  // A request that still holds a removed session keeps using it.
  middle->setValue("user", std::string("admin"));
  EXPECT_EQ(std::any_cast<std::string>(middle->value("user")), "admin");
  middle.reset();
}

TEST(SessionManager, AFullTableDropsExpiredThenAnonymousThenLoggedInSessions) {
  SessionManager table(3);
  const auto touched = [](std::uint16_t lifetime) {
    auto session = std::make_shared<Session>();
    session->touch(lifetime, kNoon);
    return session;
  };
  const auto held = [&](const std::shared_ptr<Session> &session) {
    return table.find(session->id()) == session;
  };
  auto anonymous = touched(300);
  table.add(anonymous, kNoon);
  const auto logged_in = table.renew(*anonymous, kNoon);
  EXPECT_FALSE(held(anonymous));
  const auto older = touched(300);
  const auto newer = touched(300);
  table.add(older, kNoon);
  table.add(newer, kNoon);
  ASSERT_EQ(table.size(), 3u);

  // Full: the oldest session no one logged in to makes room.
  const auto next = touched(300);
  table.add(next, kNoon);
  EXPECT_TRUE(held(logged_in) && held(newer) && held(next));
  EXPECT_FALSE(held(older));

  // Expired sessions go before any other, whatever their age.
  const auto late = touched(300);
  table.add(late, kNoon + 301s);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(held(late));

  // When every session is logged in, the oldest of them goes.
  const auto first = table.renew(*late, kNoon + 301s);
  const auto second = table.renew(*touched(300), kNoon + 301s);
  const auto third = table.renew(*touched(300), kNoon + 301s);
  const auto fourth = table.renew(*touched(300), kNoon + 301s);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(held(first));
  EXPECT_TRUE(held(second) && held(third) && held(fourth));
}

TEST(Session, ValuesAreReadBackByTheirType) {
  Session session;
  session.setValue("count", 3);
  EXPECT_EQ(std::any_cast<int>(session.value("count")), 3);
  EXPECT_THROW(std::any_cast<std::string>(session.value("count")),
               std::bad_any_cast);
  EXPECT_FALSE(session.value("absent").has_value());
  session.eraseValue("count");
  EXPECT_FALSE(session.value("count").has_value());
}

} // namespace
} // namespace Vexlo
