// Log-in and lock-out of the console: the count kept for the whole agent, the lock and its end,
// the fixed user name, and the new session a log-in gets.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "console_requests.h"
#include "support/console/in_process_console.h"
#include "support/temp_state_root.h"
#include "vexlo/pages/agent_web_site.h"

namespace Vexlo {
namespace {

using http::server::kMethodPost;
using http::server::reply;
using vexlo_test::answer;
using vexlo_test::consoleRequest;
using vexlo_test::InProcessConsole;
using vexlo_test::sessionOf;

// Drives log-in by posting the form to an in-process console whose clock the tests can move. The
// fixture stores the failure limit, the lock time and this password before a test builds its
// console. Results are read from the redirect: the root page for a log-in, and the login page with
// "failed" or "locked" for a refusal. The lock is also checked in the stored state, from which a
// newly built console takes it up. Once the lock time has passed, the next request to log in
// merely lifts the lock, and a further post is needed to get in.
constexpr char kPassword[] = "Correct horse 1";

// Posts the form without a session unless the caller passes one, and returns the reply unfollowed
// so that tests can look at its redirect and cookies.
reply postLogin(AgentWebSite& site, const std::string& user, const std::string& password,
                const std::string& session = {}) {
  return answer(site, consoleRequest("/auth/validate", session, kMethodPost,
                                     {{"username", user}, {"password", password}}));
}

class LoginTest : public testing::Test {
 protected:
  void SetUp() override {
    // LockTime is in minutes: the tests expect the lock to end 15 * 60 seconds after it began.
    vexlo_test::seedConsoleSettings({{"MaxFailAttempt", 3}, {"LockTime", 15}});
    vexlo_test::seedConsolePassword(kPassword);
  }

  vexlo_test::TempStateRoot root_;
};

TEST_F(LoginTest, ThreeFailuresLockForTheLockTimeAndTheLockEnds) {
  InProcessConsole console(false);
  AgentWebSite& site = console.site();
  EXPECT_EQ(postLogin(site, "qorth", "wrong").location, "/auth/login?failed");
  EXPECT_EQ(postLogin(site, "qorth", "wrong").location, "/auth/login?failed");
  // The failure that reaches the limit is itself answered with the lock, so with a limit of 3
  // "failed" appears just twice.
  EXPECT_EQ(postLogin(site, "qorth", "wrong").location, "/auth/login?locked");
  // The expected end is worked out from the console's clock, which the tests move independently of
  // the system's.
  const std::time_t now = std::chrono::system_clock::to_time_t(console.now());
  EXPECT_EQ(console.storedState("LoginAttempts"), "3");
  EXPECT_EQ(console.storedState("AgentLocked"), "1");
  EXPECT_EQ(console.storedState("AgentLockEndTime"), AgentWebSite::lockEndText(now + 15 * 60));

  // The right password is not looked at while locked; the login page shows the time left.
  EXPECT_EQ(postLogin(site, "qorth", kPassword).location, "/auth/login?locked");
  console.advance(std::chrono::seconds(45));
  const reply page = answer(site, consoleRequest("/auth/login?locked"));
  ASSERT_EQ(page.status, 200);
  // 45 of the 900 seconds have passed, which leaves 855, or 14 minutes and 15 seconds.
  EXPECT_NE(page.content.find("Try after 14 minutes and 15 seconds."), std::string::npos);

  {
    // A site of the next run starts locked.
    InProcessConsole next(false);
    EXPECT_EQ(answer(next.site(), consoleRequest("/status")).location, "/auth/login?locked");
  }

  // Together with the earlier 45 seconds this makes 945, past the end at 900. The lock is lifted
  // by the request that follows, which is redirected to the plain login page.
  console.advance(std::chrono::seconds(15 * 60));
  const reply after = answer(site, consoleRequest("/auth/login"));
  EXPECT_EQ(after.status, 302);
  EXPECT_EQ(after.location, "/auth/login");
  EXPECT_EQ(console.storedState("LoginAttempts"), "1");
  EXPECT_EQ(console.storedState("AgentLocked"), "0");
  EXPECT_EQ(postLogin(site, "qorth", kPassword).location, "/");
}

// A clock set back while the console is locked (a time server correcting a clock that ran days
// ahead) does not lock it for those days: the lock ends its lock time after the clock went back.
TEST_F(LoginTest, AClockSetBackLocksNoLongerThanTheLockTime) {
  InProcessConsole console(false);
  AgentWebSite& site = console.site();
  for (int i = 0; i < 3; ++i) {
    postLogin(site, "qorth", "wrong");
  }
  // Measured against the stored end, the lock would now have 72 hours and 15 minutes to run; the
  // page has to show 15 minutes.
  console.advance(-std::chrono::hours(72));
  const reply page = answer(site, consoleRequest("/auth/login?locked"));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.content.find("Try after 15 minutes"), std::string::npos) << page.content;

  console.advance(std::chrono::seconds(15 * 60 + 1));
  EXPECT_EQ(answer(site, consoleRequest("/auth/login")).location, "/auth/login");
  EXPECT_EQ(console.storedState("AgentLocked"), "0");
  EXPECT_EQ(postLogin(site, "qorth", kPassword).location, "/");
}

TEST_F(LoginTest, ALoginPostAfterTheEndUnlocksWithoutLoggingIn) {
  InProcessConsole console(false);
  for (int i = 0; i < 3; ++i) {
    postLogin(console.site(), "qorth", "wrong");
  }
  console.advance(std::chrono::seconds(15 * 60 + 1));
  // The password is right, yet this post is spent on lifting the lock. The same post sent again
  // logs in.
  EXPECT_EQ(postLogin(console.site(), "qorth", kPassword).location, "/auth/login");
  EXPECT_EQ(console.storedState("AgentLocked"), "0");
  EXPECT_EQ(postLogin(console.site(), "qorth", kPassword).location, "/");
}

TEST_F(LoginTest, TwentyParallelWrongPostsLockAfterExactlyThreeFailures) {
  InProcessConsole console(false);
  constexpr int kPosts = 20;
  // Sized before the threads start, so that each one writes to its own element and the vector
  // never reallocates under them.
  std::vector<std::string> answers(kPosts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPosts; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      answers[i] = postLogin(console.site(), "qorth", "wrong " + std::to_string(i)).location;
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  int failed = 0;
  int locked = 0;
  for (const std::string& location : answers) {
    failed += location == "/auth/login?failed" ? 1 : 0;
    locked += location == "/auth/login?locked" ? 1 : 0;
  }
  // Whichever posts come first, two are answered "failed", the third locks, and the other 17 find
  // the lock: 2 + 18 = 20. The stored count stays at 3, so posts made during the lock are not
  // counted.
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(locked, kPosts - 2);
  EXPECT_EQ(console.storedState("LoginAttempts"), "3");
  EXPECT_EQ(console.storedState("AgentLocked"), "1");
}

TEST_F(LoginTest, TheUserNameIgnoresCaseButNotBlanks) {
  InProcessConsole console(false);
  EXPECT_EQ(postLogin(console.site(), "QORTH", kPassword).location, "/");
  // This and the next failure stay below the limit of 3, so the lock cannot be what refuses them.
  EXPECT_EQ(postLogin(console.site(), "qorth ", kPassword).location, "/auth/login?failed");
  EXPECT_EQ(postLogin(console.site(), "", kPassword).location, "/auth/login?failed");
}

// A user who knows only the password learns the user name from the page itself.
TEST_F(LoginTest, TheLoginPageSaysWhichUserNameToUse) {
  InProcessConsole console(false);
  const reply page = answer(console.site(), consoleRequest("/auth/login"));
  ASSERT_EQ(page.status, 200);
  const std::string marker = "<span id=\"login-user-name\">";
  const auto start = page.content.find(marker);
  ASSERT_NE(start, std::string::npos) << page.content;
  // Takes the text between the marker and the next tag exactly as shown. A stray blank in it would
  // make the log-in below fail, since blanks in the name count.
  const auto begin = start + marker.size();
  const std::string said = page.content.substr(begin, page.content.find('<', begin) - begin);
  EXPECT_EQ(postLogin(console.site(), said, kPassword).location, "/") << said;
}

TEST_F(LoginTest, ALogInGivesANewSessionAndLeavesTheOldOneLoggedOut) {
  InProcessConsole console(false);
  AgentWebSite& site = console.site();
  // The log-in page keeps no session of its own...
  const reply page = answer(site, consoleRequest("/auth/login"));
  EXPECT_TRUE(sessionOf(page).empty());
  EXPECT_EQ(site.sessions().size(), 0u);
  // ...but a browser may hold one from before (planted, or seen).
  const auto held = Session::create(site.sessions());
  held->touch(Session::kDefaultLifetime);
  const std::string before = held->id();

  const reply login = postLogin(site, "qorth", kPassword, before);
  EXPECT_EQ(login.location, "/");
  const std::string after = sessionOf(login);
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after, before);
  // A second cookie could hand the browser the old id along with the new one.
  EXPECT_EQ(login.cookies.size(), 1u);

  EXPECT_EQ(answer(site, consoleRequest("/status", after)).status, 200);
  const reply old = answer(site, consoleRequest("/status", before));
  EXPECT_EQ(old.location, "/auth/login");
}

TEST_F(LoginTest, ANewLockedSiteShowsTheTimeLeftAtOnce) {
  // Seeded before the console exists, so the time shown below can come from nothing but the stored
  // state. With no console clock to ask yet, the end is counted from the system's.
  vexlo_test::seedStateValues(
      {{"AgentLocked", "1"},
       {"LoginAttempts", "3"},
       {"AgentLockEndTime", AgentWebSite::lockEndText(std::time(nullptr) + 10 * 60 + 30)}});
  InProcessConsole console(false);
  const reply page = answer(console.site(), consoleRequest("/auth/login?locked"));
  ASSERT_EQ(page.status, 200);
  // The seconds are left open because they depend on how long the console took to start; the extra
  // 30 seconds keep the minutes at 10.
  EXPECT_NE(page.content.find("Try after 10 minutes and "), std::string::npos);
}

}  // namespace
}  // namespace Vexlo
