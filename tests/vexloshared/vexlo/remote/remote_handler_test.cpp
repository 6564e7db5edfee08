// The manager exchanges of the client against the test manager, with a clock the test moves.
#include "vexlo/remote/remote_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "fake_agent.h"
#include "support/log_capture.h"
#include "support/test_manager.h"
#include "support/test_pki.h"

namespace {

using vexlo_test::TestManager;
using namespace std::chrono_literals;

// The fixture's manager and agent share this key, so requests are authorised unless a test gives
// its agent another one.
constexpr const char* kKey = "manager-key-1";
// Stored as AgentID by tests that want a client which is already registered: it goes from the ping
// to the configuration poll without registering first.
constexpr const char* kAgentId = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

// The route names in the order of the requests, for comparing a whole run with one list.
std::vector<std::string> routes(const std::vector<TestManager::Request>& requests) {
  std::vector<std::string> names;
  for (const auto& request : requests) {
    names.push_back(request.route);
  }
  return names;
}

// The poll is a GET, yet it carries a JSON body. A body without the field makes at() throw, which
// fails the test.
std::string claimedVersion(const TestManager::Request& request) {
  return std::string(
      boost::json::parse(request.body).at("masterConfigVersion").as_string().c_str());
}

// Runs a client against a manager on the local machine. The network and the log work in real time,
// but the client's delays follow clock_, which stands still until a test advances it. A test
// therefore waits for a log line or a request to learn how far the client has come, and then moves
// the clock to release the next step.
class RemoteHandlerTest : public testing::Test {
protected:
  RemoteHandlerTest() { Vexlo::log::setLevels("9"); }
  // The agent is stopped before the levels are reset and before the members go, so nothing is
  // still logging or sending while they are taken down.
  ~RemoteHandlerTest() override {
    agent_.stop();
    Vexlo::log::resetLevelsForTest();
  }

  std::size_t logCount(const std::string& text) const {
    // A copy of the records, so that the count runs over a fixed set while the client may go on
    // logging.
    const auto records = log_.records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
      return r.message.find(text) != std::string::npos;
    }));
  }
  // Polls `condition` under a generous deadline.
  static bool waitUntil(const std::function<bool()>& condition) {
    // Real time, not clock_: a client that hangs must end in a failure even though the test's
    // clock stands still. The condition is tried first, so one that already holds costs no sleep.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Until `text` was logged `count` times.
  bool waitLog(const std::string& text, std::size_t count = 1) const {
    // The count covers all lines since the log was last cleared. Waiting for a second occurrence
    // takes a count of 2; a count of 1 would return at once on the old line.
    return waitUntil([&] { return logCount(text) >= count; });
  }
  // Moves the clock once the client has queued the `count`th request of `type`.
  void advanceWhenQueued(int type, std::size_t count, std::chrono::seconds by) {
    // The order matters: a request queued after the clock has moved would count its delay from the
    // later time and not come due. As the tests here pair them, 0 is the sleep before a new pass,
    // 1 version, 2 connect, 3 reconnect, 4 register, 5 config and 6 ping. The space after the
    // number keeps 1 from matching 10. A failed ASSERT leaves only this helper, with the clock
    // unmoved.
    ASSERT_TRUE(waitLog("scheduleNextRequest: requestType " + std::to_string(type) + " ", count));
    clock_.advance(by);
  }

  // The order of these members is needed: agent_ takes the clock and the manager's port when it is
  // built, and it is destroyed first, while the log, manager and clock it uses still exist.
  vexlo_test::LogCapture log_;
  TestManager manager_{vexlo_test::peerCertificate("direct"), vexlo_test::peerKey("direct"), kKey};
  vexlo_test::ManualClock clock_;
  vexlo_test::FakeAgent agent_{clock_, manager_.port(), kKey};
};

TEST_F(RemoteHandlerTest, AFirstStartConnectsPingsRegistersAndThenPullsItsConfiguration) {
  // A stored version that the first poll must not claim, as checked below.
  agent_.setValue("MasterConfigVersion", "3.1.4");
  agent_.start();
  ASSERT_TRUE(manager_.waitFor("register"));
  advanceWhenQueued(5, 1, 5s);
  ASSERT_TRUE(manager_.waitFor("config"));
  // The request reaches the manager before the client has dealt with the reply. This line shows
  // that it has, so the stored values can be read.
  ASSERT_TRUE(waitLog("Next RequestConfig retry in"));

  const auto requests = manager_.requests();
  EXPECT_EQ(routes(requests),
            (std::vector<std::string>{"version", "connect", "ping", "register", "config"}));
  for (const auto& request : requests) {
    SCOPED_TRACE(request.path);
    EXPECT_TRUE(request.authorised);
  }
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_NE(requests[1].body.find("\"agentToken\": \"00-15-5D-01-02-03\""), std::string::npos);
  EXPECT_EQ(requests[2].path, "/api/v1/token1/00-15-5D-01-02-03/ping");
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].path, "/api/v1/token1/00-15-5D-01-02-03/agents");
  EXPECT_EQ(requests[3].header("Content-Type").size(), 2U);
  EXPECT_EQ(requests[4].method, "GET");
  EXPECT_EQ(requests[4].path,
            "/api/v1/token1/00-15-5D-01-02-03/agents/" + manager_.agentId() + "/config");
  // Whatever is stored, the first poll of a process claims no configuration.
  EXPECT_EQ(claimedVersion(requests[4]), "0.0.0");

  EXPECT_EQ(agent_.value("VAMCToken"), "token1");
  EXPECT_EQ(agent_.value("AgentID"), manager_.agentId());
  EXPECT_EQ(agent_.value("ConfigGroupName"), "Group 1");
  EXPECT_FALSE(agent_.value("MasterConfigID").empty());
  EXPECT_EQ(agent_.value("MasterConfigError"), "<p style=\"color:green;\">ACTIVE</p>");
  // Five requests went out but the warning stands once: it belongs to the run, not to the request.
  EXPECT_EQ(logCount("the agent manager's certificate is not verified"), 1U);
}

// The saved token is used for one request, the reconnect. The reply brings a new token, token1,
// and the ping after it already carries that one.
TEST_F(RemoteHandlerTest, ASavedTokenIsRenewedWithReconnect) {
  agent_.setValue("VAMCToken", "saved");
  agent_.start();
  ASSERT_TRUE(manager_.waitFor("ping"));
  const auto requests = manager_.requests();
  EXPECT_EQ(routes(requests), (std::vector<std::string>{"version", "reconnect", "ping"}));
  EXPECT_EQ(requests[1].path, "/api/v1/saved/reconnect");
  EXPECT_EQ(requests[2].path, "/api/v1/token1/00-15-5D-01-02-03/ping");
}

// The remote token is the agent's credential in every URL and in its identity document: a log at
// the finest level names neither the saved one nor the one the manager issues.
TEST_F(RemoteHandlerTest, NoRemoteTokenReachesEvenATraceLog) {
  agent_.setValue("VAMCToken", "saved-token-4711");
  agent_.start();
  ASSERT_TRUE(manager_.waitFor("register"));
  // Registering sends the identity document, which holds the token, so the test must let that be
  // logged before it stops the client and searches the log.
  ASSERT_TRUE(waitLog("RequestRegister: "));
  agent_.stop();
  EXPECT_EQ(routes(manager_.requests()),
            (std::vector<std::string>{"version", "reconnect", "ping", "register"}));
  // The length may be told, the text may not: saved-token-4711 has 16 characters.
  EXPECT_TRUE(log_.contains("Remote Token: set (16 characters)"));
  EXPECT_TRUE(log_.contains("Reconnect: https://127.0.0.1:" + std::to_string(manager_.port()) +
                            "/api/v1/<remote token>/reconnect"));
  EXPECT_TRUE(log_.contains("\"VAMToken\": \"<remote token>\""));
  EXPECT_FALSE(log_.contains("saved-token-4711"));
  // Makes sure the next check looks for the token that was really issued; searching for any other
  // text would prove nothing.
  ASSERT_EQ(manager_.lastToken(), "token1");
  EXPECT_FALSE(log_.contains("token1"));
}

TEST_F(RemoteHandlerTest, ACleanApplyIsRecordedAcknowledgedAndOnlyThenRestartsTheRun) {
  agent_.setValue("AgentID", kAgentId);
  manager_.setMasterConfig({.version = "1.2.0", .configuration = R"({"Config":{"HeartBeat":"1"}})"});
  std::string heartbeat;
  // -1 means that apply was not called, which keeps that case apart from a call made while there
  // were 0 acknowledgements.
  int acknowledgements_at_apply = -1;
  agent_.apply_ = [&](const boost::property_tree::ptree& tree) -> std::optional<Vexlo::SettingErrors> {
    heartbeat = tree.get<std::string>("Config.HeartBeat");
    acknowledgements_at_apply = static_cast<int>(manager_.acknowledgements().size());
    // No value means that no setting was refused, and it reaches the manager as an empty
    // settingErrors list.
    return std::nullopt;
  };
  agent_.start();
  ASSERT_TRUE(manager_.waitFor("acknowledge"));
  // The restart comes after the acknowledgement, so having seen the one does not mean the other
  // has happened; it needs its own wait.
  ASSERT_TRUE(waitUntil([&] { return agent_.restarts_ == 1; }));
  EXPECT_EQ(heartbeat, "1");
  EXPECT_EQ(acknowledgements_at_apply, 0);
  EXPECT_EQ(manager_.acknowledgements(), std::vector<std::string>{"{\"settingErrors\":[]}"});
  EXPECT_EQ(agent_.value("MasterConfigVersion"), "1.2.0");
  EXPECT_EQ(agent_.value("MasterConfigName"), "Master 1.0");
  EXPECT_EQ(agent_.value("MasterConfigError"), "<p style=\"color:green;\">ACTIVE</p>");
  EXPECT_GE(agent_.saves_, 1);

  // The next poll claims the applied version and is answered unchanged.
  advanceWhenQueued(5, 1, 5400s);
  ASSERT_TRUE(manager_.waitFor("config", 2));
  ASSERT_TRUE(waitLog("Next RequestConfig retry in", 2));
  const auto polls = manager_.requests("config");
  EXPECT_EQ(claimedVersion(polls[1]), "1.2.0");
  // Still one acknowledgement and one restart: the unchanged answer leads neither to a second
  // apply nor to another restart.
  EXPECT_EQ(manager_.acknowledgements().size(), 1U);
  EXPECT_EQ(agent_.restarts_, 1);
}

// The error returned by apply goes into the acknowledgement with its code and time unaltered. The
// refused version is not stored, so the next poll claims 0.0.0 again, is sent the same
// configuration and leads to a second acknowledgement.
TEST_F(RemoteHandlerTest, ARefusedConfigurationIsAcknowledgedWithItsOwnErrorsAndAskedForAgain) {
  agent_.setValue("AgentID", kAgentId);
  manager_.setMasterConfig({.version = "2.0.0", .configuration = R"({"Config":{"HeartBeat":"x"}})"});
  agent_.apply_ = [](const boost::property_tree::ptree&) -> std::optional<Vexlo::SettingErrors> {
    return Vexlo::SettingErrors{{16, "2026-12-14T07:00:00"}};
  };
  agent_.start();
  ASSERT_TRUE(manager_.waitFor("acknowledge"));
  advanceWhenQueued(5, 1, 5400s);
  ASSERT_TRUE(manager_.waitFor("acknowledge", 2));
  const auto acknowledgements = manager_.acknowledgements();
  EXPECT_EQ(acknowledgements[0],
            R"({"settingErrors":[{"settingErrorCode":16,"settingErrorTime":"2026-12-14T07:00:00"}]})");
  const auto polls = manager_.requests("config");
  EXPECT_EQ(claimedVersion(polls[1]), "0.0.0");
  EXPECT_EQ(agent_.restarts_, 0);
  EXPECT_TRUE(agent_.value("MasterConfigVersion").empty());
  EXPECT_EQ(agent_.value("MasterConfigError"), "<p style=\"color:red;\">Retrying....</p>");
}

TEST_F(RemoteHandlerTest, InvalidMasterConfigurationsAreNeitherAppliedNorAcknowledged) {
  agent_.setValue("AgentID", kAgentId);
  // The slash in the name is what makes this configuration invalid.
  manager_.setMasterConfig(
      {.name = "bad/name", .version = "1.0.0", .configuration = R"({"Config":{}})"});
  bool applied = false;
  agent_.apply_ = [&](const boost::property_tree::ptree&) -> std::optional<Vexlo::SettingErrors> {
    applied = true;
    return std::nullopt;
  };
  agent_.start();
  ASSERT_TRUE(waitLog("Get config: received invalid response, retrying"));
  // Once the next poll is arranged, the reply has been dealt with in full. Only then do the checks
  // that nothing was applied or acknowledged mean anything.
  ASSERT_TRUE(waitLog("Next RequestConfig retry in"));
  EXPECT_FALSE(applied);
  EXPECT_TRUE(manager_.acknowledgements().empty());
}

// Each damaged or refused reply takes its handler's way on, and the client keeps running.
TEST_F(RemoteHandlerTest, DamagedRepliesTakeTheirHandlersNextStep) {
  struct Case {
    const char* route;
    TestManager::Reply reply;
    const char* logged;
    int next_type;  // the request queued next
    std::int64_t delay;
    const char* next_route;
  };
  // Left open on purpose: a case adds its own nextPing and the closing braces.
  const std::string ok_ping = R"({"status":"success","data":{"actionRequired":"none",)";
  const Case cases[] = {
      {"ping", {200, ok_ping + R"("nextPing":""}})"},
       "Ping: Failed understanding response from remote server", 3, 30, "reconnect"},
      {"ping", {200, "not json"}, "Ping: Failed reading response from remote server", 3, 30,
       "reconnect"},
      {"ping", {200, R"({"status":"success","data":{"actionRequired":"reboot","nextPing":"1"}})"},
       "Ping: Unknown Action requested: reboot", 3, 30, "reconnect"},
      {"version", {200, R"({"status":"success","data":{"version":2.5}})"},
       "API: Failed reading response from VAM: ", 0, 300, "version"},
      {"connect", {500, "<p>401 Authorization Required</p>"},
       "Connect: Failed https request from remote server, got:500 : Authentication Expiry or "
       "wrong credentials, Authorization Required",
       1, 30, "version"},
      {"connect", {200, R"({"status":"failed"})"}, "Connect: Failed request to remote server", 1,
       30, "version"},
      {"register", {200, "{}"}, "Register: failed, retrying", 4, 2400, "register"},
      {"register",
       {201, R"({"agentID":"x","configGroupID":"x","configGroupName":"a","masterConfigID":"x"})"},
       "Register: Received invalid response, will retry to register", 4, 2400, "register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    log_.clear();
    // A manager, clock and agent of its own for each case, so that no scripted reply or queued
    // request carries over. The fixture's agent is not started here.
    TestManager manager(vexlo_test::peerCertificate("direct"), vexlo_test::peerKey("direct"), kKey);
    vexlo_test::ManualClock clock;
    vexlo_test::FakeAgent agent(clock, manager.port(), kKey);
    manager.script(c.route, c.reply);
    agent.start();
    ASSERT_TRUE(waitLog(c.logged));
    // Taken while the clock stands still, so the retry cannot be in it yet. For version the first
    // request is already counted and the wait below is for the second; for reconnect it is for the
    // first.
    const std::size_t before = manager.requests(c.next_route).size();
    ASSERT_TRUE(waitLog("scheduleNextRequest: requestType " + std::to_string(c.next_type) + " "));
    // The two steps add up to exactly the delay, 29 + 1 for 30, and the clock then stays there. A
    // retry due any later than the table says would not come.
    clock.advance(std::chrono::seconds(c.delay - 1));
    clock.advance(1s);
    EXPECT_TRUE(manager.waitFor(c.next_route, before + 1));
    EXPECT_TRUE(agent.isRunning());
  }
}

// A manager that was reached but whose reply passed a limit is not a failure to connect: the line
// names the exchange and the limit, and the exchange fails as any other would.
TEST_F(RemoteHandlerTest, AReplyPastALimitNamesTheExchangeAndTheLimit) {
  struct Case {
    const char* name;
    const char* route;
    TestManager::Reply reply;
    const char* logged;
    const char* not_logged;
  };
  // Also left open: the first case goes on with a padding string that the filler makes too long.
  const std::string ok_ping = R"({"status":"success","data":{"actionRequired":"none",)";
  const Case cases[] = {
      {"TooLargeWithoutLength",
       "ping",
       {.status = 200,
        .body = ok_ping + R"("padding":")",
        .filler = std::uint64_t{6} << 20,
        .announce_length = false},
       "Ping: The agent manager's reply was larger than the 4194304 bytes accepted for it; the "
       "transfer was aborted",
       "Ping: Failed to connect to remote server"},
      {"TooSlow",
       "connect",
       {.status = 200, .body = "{}", .silent = true},
       "Connect: The agent manager did not complete its reply within the 5 s time limit of an "
       "exchange; the transfer was aborted",
       "Connect: Failed to connect to remote server"},
  };
  for (const Case& c : cases) {
    // TooLargeWithoutLength sends 6 MiB, 6291456 bytes, against a limit of 4194304. As no length
    // is announced, the client can only notice while the data is coming in.
    SCOPED_TRACE(c.name);
    log_.clear();
    TestManager manager(vexlo_test::peerCertificate("direct"), vexlo_test::peerKey("direct"), kKey);
    vexlo_test::ManualClock clock;
    vexlo_test::FakeAgent agent(clock, manager.port(), kKey);
    // Limits a loaded machine's handshakes keep well within: a handshake past the connect limit
    // is a failure to connect, whose retry waits for a clock that never moves here, and the line
    // never comes.
    agent.setTransferTimeouts(5000, 4000);
    manager.script(c.route, c.reply);
    agent.start();
    ASSERT_TRUE(waitLog(c.logged));
    EXPECT_EQ(logCount(c.not_logged), 0U);
    agent.stop();
  }
}

// An error page of the manager, or of a proxy in front of it, names the requested path and with
// it the remote token, and a failing manager may answer with megabytes. A line quoting such a body
// shows the token in no spelling and the body's first KiB at most: every error also goes out as
// an agent message and is kept for the console.
TEST_F(RemoteHandlerTest, AQuotedReplyBodyNeverShowsTheTokenAndIsCut) {
  // Holds + and =, which may be percent-encoded in a URL. One case spells them %2b and %3D, mixing
  // small and capital hex digits, so a plain search for the token would miss it.
  const std::string token = "Kx7+Qm2=vT9w";
  const std::string ping_path = "/api/v1/" + token + "/00-15-5D-01-02-03/ping";
  const auto not_found_page = [](const std::string& path) {
    return "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n<title>404 Not "
           "Found</title>\n</head><body>\n<h1>Not Found</h1>\n<p>The requested URL " +
           path + " was not found on this server.</p>\n</body></html>\n";
  };
  std::string trace_page = "<h1>500 Internal Server Error</h1>\n<pre>\nTypeError\n";
  while (trace_page.size() < (3U << 20)) {
    trace_page += "  at PingController.handle (GET " + ping_path + ")\n";
  }
  // Cut to exactly 3145728 bytes, the number expected in the quoted line. The token has 12
  // characters, so one that starts between 1013 and 1023 lies partly inside the first 1024 bytes
  // and partly beyond them.
  trace_page.resize(3U << 20);
  // One token runs across the first KiB's end.
  ASSERT_LT(trace_page.find(token, 1024 - token.size() + 1), 1024U);
  struct Case {
    const char* name;
    // Stores an AgentID first, so that the client polls for its configuration, where the scripted
    // reply waits, instead of registering.
    bool registered;
    std::vector<std::pair<std::string, TestManager::Reply>> replies;
    std::string logged;
  };
  const Case cases[] = {
      {"PingNotFound",
       false,
       {{"ping", {404, not_found_page(ping_path)}}},
       "Ping: Failed https request from remote server, got:404:"},
      {"PingNotFoundPercentEncoded",
       false,
       {{"ping", {404, not_found_page("/api/v1/Kx7%2bQm2%3DvT9w/00-15-5D-01-02-03/ping")}}},
       "Ping: Failed https request from remote server, got:404:"},
      {"PingServerErrorOfThreeMiB",
       false,
       {{"ping", {500, trace_page}}},
       "Ping: Failed https request from remote server, got:500:"},
      {"RegisterServerError",
       false,
       {{"register", {500, "{\"error\":\"no route for POST /api/v1/" + token + "/agents\"}"}}},
       "Register: Failed https request from remote server, got: 500 : "},
      {"ConfigUnavailable",
       true,
       {{"config", {503, not_found_page("/api/v1/" + token + "/00-15-5D-01-02-03/agents")}}},
       "Get config: Failed https request from remote server, got: 503 : "},
      {"ReleaseNotFound",
       false,
       {{"ping",
         {200, R"({"status":"success","data":{"actionRequired":"upgrade",)"
               R"("nextPing":"00:05:00","version":"5.9.0"}})"}},
        {"release", {404, not_found_page("/api/v1/" + token + "/release/5.9.0")}}},
       "Release: Failed https request, got:404:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    TestManager manager(vexlo_test::peerCertificate("direct"), vexlo_test::peerKey("direct"), kKey);
    vexlo_test::ManualClock clock;
    vexlo_test::FakeAgent agent(clock, manager.port(), kKey);
    if (c.registered) {
      agent.setValue("AgentID", kAgentId);
    }
    // Replaces the manager's usual token1 with the token whose spellings are searched for.
    manager.script("connect", {200, R"({"status":"success","data":{"token":")" + token + "\"}}"});
    for (const auto& [route, reply] : c.replies) {
      manager.script(route, reply);
    }
    agent.start();
    ASSERT_TRUE(waitLog(c.logged));
    // Stopped before the records are read, so that the search covers all the client had to log.
    agent.stop();
    const auto records = log_.records();
    for (const auto& record : records) {
      SCOPED_TRACE(record.message.substr(0, 300));
      // Either end of the token, so that neither a spelling nor a piece of it passes.
      EXPECT_EQ(record.message.find("Kx7"), std::string::npos);
      EXPECT_EQ(record.message.find("vT9w"), std::string::npos);
      // Room for 1024 bytes of body and the text around it.
      EXPECT_LT(record.message.size(), 2048U);
    }
    const auto quoted = std::find_if(records.begin(), records.end(), [&](const auto& record) {
      return record.message.find(c.logged) != std::string::npos;
    });
    ASSERT_NE(quoted, records.end());
    EXPECT_NE(quoted->message.find("<remote token>"), std::string::npos);
    // The last scripted reply is the one quoted: ReleaseNotFound scripts a ping first, only to
    // bring about the release request.
    const std::string body = c.replies.back().second.body;
    if (body.size() > 1024) {
      EXPECT_NE(quoted->message.find("... (3145728 bytes in all)"), std::string::npos);
    } else {
      EXPECT_EQ(quoted->message.find("bytes in all"), std::string::npos);
    }
  }
}

// A delay of -30 s and one of 0 s are both raised to 1 s. Taken as they are, they would make the
// next request due at once, over and over.
TEST_F(RemoteHandlerTest, ManagerDelaysOfNothingAreTakenAsOneSecond) {
  agent_.setValue("AgentID", kAgentId);
  manager_.setNextPing("-00:00:30");
  manager_.setNextCallAfter(0);
  agent_.start();
  ASSERT_TRUE(waitLog("Next RequestConfig retry in 1 seconds"));
  EXPECT_EQ(logCount("Ping: Next Check in:1 seconds"), 1U);
  // One request each while the clock stands still; the second of each comes only after it has
  // moved by that second.
  EXPECT_EQ(manager_.requests("ping").size(), 1U);
  EXPECT_EQ(manager_.requests("config").size(), 1U);
  clock_.advance(1s);
  ASSERT_TRUE(manager_.waitFor("ping", 2));
  ASSERT_TRUE(manager_.waitFor("config", 2));
}

// A manager that goes away while a registration retry waits its 40 minutes: once every exchange
// has failed and the client has slept, it starts over with the version request instead of
// staying silent until that retry, and pings again once the manager is back.
TEST_F(RemoteHandlerTest, AfterAnOutageTheSleepEndsInANewPassThatPingsAgain) {
  agent_.setValue("AgentID", kAgentId);
  const TestManager::Reply unreachable{.drop = true};
  manager_.script("config", unreachable);
  manager_.script("register", unreachable);
  agent_.start();
  // From here the steps add up: 24 + 276 = 300 s to the next ping, three failures of 30 s, then
  // 300 s of sleep. The new pass starts at 690 s, long before the registration retry at 2424 s.
  advanceWhenQueued(4, 1, 24s);  // the registration after the failed poll
  ASSERT_TRUE(waitLog("scheduleNextRequest: requestType 4 ", 2));  // its retry, 2400 s away
  // Scripted only now, because the first pass needed ping, connect and version to succeed. A
  // scripted drop serves one request, so the manager is back for the next pass without further
  // help.
  for (const char* route : {"ping", "reconnect", "connect", "version"}) {
    manager_.script(route, unreachable);
  }
  clock_.advance(276s);           // the next ping
  advanceWhenQueued(3, 1, 30s);   // reconnect
  advanceWhenQueued(2, 1, 30s);   // connect
  advanceWhenQueued(1, 1, 30s);   // version
  advanceWhenQueued(0, 1, 300s);  // the sleep
  ASSERT_TRUE(manager_.waitFor("version", 3));
  // The second ping queued: the first came from the opening pass, and the ping that was dropped
  // queued a reconnect instead.
  advanceWhenQueued(6, 2, 300s);
  ASSERT_TRUE(manager_.waitFor("ping", 4));
  EXPECT_EQ(routes(manager_.requests()),
            (std::vector<std::string>{"version", "connect", "ping", "config", "register", "ping",
                                      "reconnect", "connect", "version", "version", "reconnect",
                                      "ping", "config", "ping"}));
}

TEST_F(RemoteHandlerTest, AWrongKeyIsReportedAndNoKeyEverReachesTheLog) {
  // Shares the fixture's manager and clock but brings its own key; agent_ is not started.
  vexlo_test::FakeAgent agent(clock_, manager_.port(), "wrong-key-7");
  agent.start();
  // Reached without moving the clock, so by this line the refused version request has been
  // reported.
  ASSERT_TRUE(waitLog("No Remote Set/Available, sleeping"));
  agent.stop();
  EXPECT_TRUE(log_.contains("API: Failed https request from VAM, got:401 : Authentication "
                            "Expiry or wrong credentials, Authorization Required"));
  EXPECT_FALSE(log_.contains("wrong-key-7"));
  EXPECT_FALSE(log_.contains(kKey));
}

TEST_F(RemoteHandlerTest, ARefusedCertificateStopsEveryRequestAtTheHandshake) {
  // Makes the client verify the certificate, which the test manager's does not pass. The handshake
  // fails first, so the manager sees no request at all, and the warning about an unverified
  // certificate is not logged.
  agent_.strict_ = true;
  agent_.start();
  ASSERT_TRUE(waitLog("No Remote Set/Available, sleeping"));
  EXPECT_TRUE(manager_.requests().empty());
  EXPECT_TRUE(log_.contains("API: Failed to connect to VAM: 127.0.0.1:" +
                            std::to_string(manager_.port()) + " : "));
  EXPECT_EQ(logCount("the agent manager's certificate is not verified"), 0U);
}

TEST_F(RemoteHandlerTest, AStopWhileTheManagerHoldsARequestEndsTheRunAndTheNextStartReconnects) {
  // The manager takes the ping and does not answer, so stop is called in the middle of an exchange
  // and must still return.
  manager_.script("ping", {.silent = true});
  agent_.start();
  ASSERT_TRUE(manager_.waitFor("ping"));
  agent_.stop();
  EXPECT_FALSE(agent_.isRunning());
  agent_.start();
  ASSERT_TRUE(manager_.waitFor("ping", 2));
  // The second run starts over with version, but reconnects instead of connecting: the token from
  // the first run was kept.
  EXPECT_EQ(routes(manager_.requests()),
            (std::vector<std::string>{"version", "connect", "ping", "version", "reconnect",
                                      "ping"}));
  // Two starts, two warnings.
  EXPECT_EQ(logCount("the agent manager's certificate is not verified"), 2U);
}

// The reply names both an upgrade and a next ping in 5 minutes, and the upgrade wins. The release
// request is answered 404, after which the client queues a version request.
TEST_F(RemoteHandlerTest, AnUpgradeActionAsksForThatReleaseAndQueuesNoPing) {
  manager_.script("ping",
                  {200, R"({"status":"success","data":{"actionRequired":"upgrade","nextPing":"00:05:00","version":"5.9.0"}})"});
  manager_.script("release", {404, "{}"});
  agent_.start();
  ASSERT_TRUE(manager_.waitFor("release"));
  // Waited for before counting pings, because by then the client has decided what comes after the
  // failed release.
  ASSERT_TRUE(waitLog("scheduleNextRequest: requestType 1 "));
  agent_.stop();
  EXPECT_EQ(manager_.requests("release").front().path,
            "/api/v1/token1/00-15-5D-01-02-03/release/qv-wec-Windows-/5.9.0");
  EXPECT_EQ(logCount("scheduleNextRequest: requestType 6 "), 0U);
}

}  // namespace
