// The TLS and authenticated TLS destinations against real peers on loopback: openssl s_server (both
// verification modes, certificates made by the test), a TCP peer that never answers the handshake,
// and a collector of our own that completes, drops, ignores or floods the authentication exchange.
// Timeouts and delays run on the frozen delivery clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth_collector.h"
#include "delivery_test_support.h"
#include "loopback_sinks.h"
#include "oslayer/state/state_dir.h"
#include "support/log_capture.h"
#include "support/polling.h"
#include "support/temp_state_root.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"
#include "vexlo/delivery/diffie_hellman.h"
#include "vexlo/delivery/ssl_auth_tcp_network_destination.h"
#include "vexlo/delivery/ssl_tcp_network_destination.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/common.h"
#include "vexlo/settings/agent_settings.h"

namespace {

using vexlo_test::AuthCollector;
using vexlo_test::ManualDeliveryClock;
using vexlo_test::numberLines;
using vexlo_test::peerCertificate;
using vexlo_test::peerKey;
using vexlo_test::Pipeline;
using vexlo_test::pushNumbered;
using vexlo_test::runUntil;
using State = Vexlo::NetworkDestinationState;

// Given to both the collector and the destination, since the exchange succeeds when the two hold
// the same key.
constexpr const char* kAuthKey = "collector-key-4f1d2c";

bool inState(const Vexlo::NetworkDestination& destination, State state) {
  return destination.getState() == static_cast<std::int32_t>(state);
}

// The lines of `text` made of digits only: the numbered events among a server's own notes.
std::vector<std::string> numberedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Takes only lines that already end in a newline. A number still being written is left out until
  // its end arrives, so a test that polls the output never counts half a line.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    // The check for an empty line is needed because all_of is true for an empty range.
    if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit)) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Gives each test its own state folder, log capture and frozen clock. The tests judge a
// destination by three things: its state, what its peer received and how often a message was
// logged. Network traffic runs in real time while timeouts and delays follow the frozen clock, so
// a test first waits for a state and then moves the clock.
class TlsDestinationTest : public testing::Test {
protected:
  // The levels are set through free functions and outlive the fixture object, so TearDown() has to
  // put them back for the tests that follow.
  void SetUp() override { Vexlo::log::setLevels("9"); }
  void TearDown() override { Vexlo::log::resetLevelsForTest(); }

  // Puts the test's root certificate in the Root folder of the certificate store, which makes
  // chains ending in it acceptable in STRICT mode. Call it before the destination connects.
  void trustTestRoot() {
    const std::filesystem::path folder = oslayer::state::certStoreDir() / "Root";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(peerCertificate("root"), folder / "test-root.pem",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // Counts the records that contain the text, not its occurrences, so a record holding it twice
  // adds one. The match is on a part of the message: a short text also finds longer messages, and
  // callers that need one exact message must include what sets it apart, such as its final dot.
  int count(const std::string& text) const {
    int found = 0;
    for (const auto& record : log_.records()) {
      found += record.message.find(text) != std::string::npos ? 1 : 0;
    }
    return found;
  }

  // Runs the loop until `done`; whenever the destination waits on its delay (restart wait, connect
  // delay), moves the frozen clock on by a second.
  bool stepUntil(boost::asio::io_context& io, const Vexlo::NetworkDestination& destination,
                 const std::function<bool()>& done) {
    // The limit uses the real steady clock, because the delivery clock stands still unless the
    // test moves it and would never reach a deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work is stopped, and run_one_for() would then return at once
      // without running anything posted later.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
      // The clock moves in these waiting states alone. In Connecting, Handshake or
      // AuthenticatingTLS the peer answers in real time, and moving the clock there could set off
      // a timeout before the answer arrives. One pass adds one second, so a delay may be overshot
      // by up to that much; tests that measure a delay move the clock themselves.
      if (inState(destination, State::Initial) || inState(destination, State::ConnectFailed) ||
          inState(destination, State::ConnectDelay) || inState(destination, State::ResolveDelay)) {
        clock_.advance(std::chrono::seconds(1));
      }
    }
    // Asks once more, so that a condition met just as the deadline passes still counts as success.
    return done();
  }

  // The members are built before the test body and destroyed after its locals, so the clock, the
  // log and the state folder outlast the pipelines that run on them.
  vexlo_test::TempStateRoot state_;
  vexlo_test::LogCapture log_;
  ManualDeliveryClock clock_;
};

TEST_F(TlsDestinationTest, AnyModeDeliversEveryLineToOpenSslServerAndWarns) {
  // Self-signed and expired: ANY takes it all the same.
  vexlo_test::OpenSslServer server(peerCertificate("self_expired"), peerKey("self_expired"), {},
                                   true);
  const std::uint16_t port = server.port();
  Pipeline pipeline([&](boost::asio::io_context& io) {
    return std::make_shared<Vexlo::SSLTCPNetworkDestination>(io, "127.0.0.1", port, Vexlo::ANY);
  });
  const std::uint64_t total = 500;
  for (std::uint64_t n = 0; n < total; ++n) {
    ASSERT_TRUE(pushNumbered(*pipeline.queue, n));
  }
  // The two sides advance independently: a completion on the sending side does not mean that the
  // server has already printed the line. Both counts must be reached before the output is
  // compared, and that comparison then covers order and duplicates too.
  ASSERT_TRUE(runUntil(pipeline.io, [&] {
    return pipeline.delivered.size() == total && numberedLines(server.output()).size() == total;
  })) << pipeline.destination->getStatusText();
  EXPECT_EQ(numberedLines(server.output()), numberLines(0, total));
  const std::string target = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(pipeline.destination->getStatusText(), target + ":TLS TCP:Connected:Available:1");
  EXPECT_EQ(pipeline.destination->getDisplayName(), target + " (TLS TCP)");
  // The warning is expected exactly once for the whole run, while the messages below come from the
  // check of the certificate. OpenSSL can call a verify callback several times for one
  // certificate, so those counts are lower bounds.
  EXPECT_EQ(
      count("SSLTCPNetworkDestination :  Certificate verification is off (ANY) for " + target), 1);
  EXPECT_GE(count("Received a certfificate with the common name for SSLTCPNetworkDestination "
                  "verifyCertificate: /CN=collector.test"),
            1);
  EXPECT_GE(count("Accepting Certificate (SSL_ANY set)"), 1);
}

// The store holds the root alone, so the server must send the intermediate for the chain to be
// built. The rejected cases each fail for a different reason, and the logged text tells them
// apart: a wrong name, a root that is sent but not in the store, and a leaf that is out of date.
TEST_F(TlsDestinationTest, StrictAcceptsOnlyATrustedChainForTheHost) {
  trustTestRoot();
  const std::string trust_path =
      "Rejecting Certificate - Unable to build trust path for : 127.0.0.1 : Chain Status: ";
  const struct {
    const char* name;
    const char* leaf;
    // The additional certificate that the server is given to send with its leaf. Sending a root
    // this way does not make it trusted, as the rogue_root case shows.
    const char* chain;
    bool accepted;
    std::string logged;
  } cases[] = {
      {"LeafAndIntermediate", "leaf", "inter", true, "Accepting Certificate for 127.0.0.1"},
      {"WrongName", "v6_mapped", "inter", false,
       "match_pattern failed to verify certificate. Certificate common name:  ip-leaf : Given Host "
       "127.0.0.1"},
      {"UntrustedRoot", "rogue", "rogue_root", false, trust_path + "CERT_TRUST_IS_UNTRUSTED_ROOT"},
      {"ExpiredLeaf", "expired", "inter", false, trust_path + "CERT_TRUST_IS_NOT_TIME_VALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are for one case, so records of the previous one must go first.
    log_.clear();
    vexlo_test::OpenSslServer server(peerCertificate(c.leaf), peerKey(c.leaf),
                                     peerCertificate(c.chain), true);
    const std::uint16_t port = server.port();
    Pipeline pipeline([&](boost::asio::io_context& io) {
      return std::make_shared<Vexlo::SSLTCPNetworkDestination>(io, "127.0.0.1", port,
                                                               Vexlo::STRICT);
    });
    auto& destination = *pipeline.destination;
    ASSERT_TRUE(pushNumbered(*pipeline.queue, 7));
    if (c.accepted) {
      ASSERT_TRUE(runUntil(pipeline.io, [&] {
        return !pipeline.delivered.empty() && !numberedLines(server.output()).empty();
      }));
      EXPECT_EQ(numberedLines(server.output()), numberLines(7, 1));
      EXPECT_GE(count("Validation Result for host : 127.0.0.1 : 1"), 1);
      EXPECT_EQ(count("Certificate verification is off"), 0);
    } else {
      // Four silent retries, then the fifth failure is logged and the connect delay begins.
      ASSERT_TRUE(stepUntil(pipeline.io, destination, [&] {
        // Waiting for ConnectDelay as well as the message stops the clock before a sixth attempt
        // can begin, which is what lets the counts below be exact.
        return count("SSLTCPNetworkDestination :  Error while handshake 127.0.0.1 : ") == 1 &&
               inState(destination, State::ConnectDelay);
      })) << destination.getStatusText();
      // One validation for each attempt: four silent failures and the fifth that was logged.
      EXPECT_EQ(count("Validation Result for host : 127.0.0.1 : 0"), 5);
      EXPECT_EQ(count("Validation Result for host : 127.0.0.1 : 1"), 0);
      EXPECT_TRUE(pipeline.delivered.empty());
      EXPECT_TRUE(numberedLines(server.output()).empty());
    }
    EXPECT_GE(count("Validating Certificate"), 1);
    EXPECT_GE(count(c.logged), 1) << c.logged;
  }
}

// Walks through one timeout on the frozen clock: still in the handshake after 9 seconds, failed at
// 10, in the connect delay a second later, and connecting again 500 milliseconds after that. Both
// kinds of destination must keep the same times, and both log the timeout under the name
// SSLTCPNetworkDestination.
TEST_F(TlsDestinationTest, HandshakeTimeoutWaitsTheWholeConnectDelay) {
  for (const bool authenticated : {false, true}) {
    SCOPED_TRACE(authenticated ? "TLS_AUTH" : "TLS");
    log_.clear();
    vexlo_test::TcpLineSink silent("127.0.0.1");  // accepts, never answers the handshake
    const std::uint16_t port = silent.port();
    Pipeline pipeline(
        [&](boost::asio::io_context& io) -> std::shared_ptr<Vexlo::NetworkDestination> {
          if (authenticated) {
            return std::make_shared<Vexlo::SSLAuthTCPNetworkDestination>(io, "127.0.0.1", port,
                                                                         Vexlo::ANY, kAuthKey);
          }
          return std::make_shared<Vexlo::SSLTCPNetworkDestination>(io, "127.0.0.1", port,
                                                                   Vexlo::ANY);
        });
    auto& destination = *pipeline.destination;
    // The state must be reached before the clock moves, because time that passes before the
    // handshake begins would not count towards its timeout.
    ASSERT_TRUE(runUntil(pipeline.io, [&] { return inState(destination, State::Handshake); }));
    clock_.advance(std::chrono::seconds(9));
    // Lets any timer that is due run its handler, so that the unchanged state below proves that
    // none fired too early.
    vexlo_test::drain(pipeline.io);
    EXPECT_TRUE(inState(destination, State::Handshake));
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(runUntil(pipeline.io, [&] { return inState(destination, State::ConnectFailed); }));
    EXPECT_EQ(count("SSLTCPNetworkDestination :  Handshake timeout"), 1);
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(runUntil(pipeline.io, [&] { return inState(destination, State::ConnectDelay); }));
    // The abandoned handshake ends quietly: the delay runs its whole length (half a second, as
    // the first retry after a failure).
    clock_.advance(std::chrono::milliseconds(499));
    vexlo_test::drain(pipeline.io);
    EXPECT_TRUE(inState(destination, State::ConnectDelay)) << destination.getStatusText();
    // The sink counts a connection when its own thread accepts it, which can come after the
    // destination saw its connect complete.
    EXPECT_TRUE(vexlo_test::pollUntil([&] { return silent.connections() >= 1; }));
    // The poll proves that the first connection arrived, and this check that the delay did not let
    // a second one through at 499 milliseconds.
    EXPECT_EQ(silent.connections(), 1u);
    clock_.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(runUntil(pipeline.io, [&] {
      return silent.connections() == 2 && inState(destination, State::Handshake);
    }));
    // Giving up the handshake ends its pending operation with an error too, and that must not be
    // logged as a second failure.
    EXPECT_EQ(count("Error while handshake"), 0);
  }
}

// Runs the exchange once with a configured key and once with the built-in placeholder key. The log
// may differ only by the expected warning about the placeholder; in both cases it must stay free
// of the keys and of the exchanged messages.
TEST_F(TlsDestinationTest, AuthenticatedDestinationDeliversAfterTheExchangeAndLogsNoSecret) {
  const struct {
    std::string key;
    bool placeholder;
  } cases[] = {{kAuthKey, false}, {std::string(Vexlo::kDestinationKeyPlaceholder), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    log_.clear();
    AuthCollector collector(c.key, AuthCollector::Behaviour::Answer, peerCertificate("leaf"),
                            peerKey("leaf"));
    const std::uint16_t port = collector.port();
    Pipeline pipeline([&](boost::asio::io_context& io) {
      return std::make_shared<Vexlo::SSLAuthTCPNetworkDestination>(io, "127.0.0.1", port,
                                                                   Vexlo::ANY, c.key);
    });
    const std::uint64_t total = 300;
    for (std::uint64_t n = 0; n < total; ++n) {
      ASSERT_TRUE(pushNumbered(*pipeline.queue, n));
    }
    ASSERT_TRUE(runUntil(pipeline.io, [&] {
      // Completions and received lines are counted on different sides, so both must be complete
      // before the log and the lines are examined.
      return pipeline.delivered.size() == total && collector.lines().size() == total;
    })) << pipeline.destination->getStatusText();
    EXPECT_EQ(collector.lines(), numberLines(0, total));
    EXPECT_EQ(collector.authenticated(), 1);
    // The first attempt uses a width of 1024 and succeeds, so there is no second one. The next
    // check reads the same from the log: attempt 1 ended with result 0.
    EXPECT_EQ(collector.attempts(), std::vector<int>{1024});
    EXPECT_EQ(count("Authentication (1) = 0"), 1);
    const std::string target = "127.0.0.1:" + std::to_string(port);
    // The status text names the transport as plain TLS TCP; only the display name tells an
    // authenticated destination apart.
    EXPECT_EQ(pipeline.destination->getStatusText(), target + ":TLS TCP:Connected:Available:1");
    EXPECT_EQ(pipeline.destination->getDisplayName(), target + " (TLS_AUTH TCP)");
    EXPECT_EQ(count("enciphers with the fixed built-in IV that collectors expect"), 1);
    EXPECT_EQ(count("the built-in placeholder key is in use"), c.placeholder ? 1 : 0);

    // Neither the configured key, nor the key derived from it, nor any message of the exchange
    // appears anywhere in the log, at any level.
    const std::string derived = Vexlo::deriveKeyHex(
        Vexlo::sha256Hex(c.key), 32, std::string(Vexlo::kLegacyAuthenticationConstant));
    // The derived key is hexadecimal text and the search below respects case, so both spellings
    // are looked for.
    std::string lower = derived;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::vector<std::string> secrets = {c.key, derived, lower};
    for (std::string message : collector.exchanged()) {
      // Drops the last character and keeps at most the first 64 of what is left, so a log line
      // that holds just the beginning of a message is still found. The message must not be empty,
      // since pop_back() requires a character.
      message.pop_back();
      secrets.push_back(message.substr(0, 64));
    }
    // Three forms of the key and three exchanged messages. Without this check an empty list from
    // the collector would let the search pass without having looked for any message.
    ASSERT_EQ(secrets.size(), 6u);
    for (const auto& record : log_.records()) {
      for (const std::string& secret : secrets) {
        // Searches the whole line and not just the message, so text placed elsewhere in the record
        // is covered as well.
        EXPECT_EQ(record.line.find(secret), std::string::npos) << record.line;
      }
    }
  }
}

TEST_F(TlsDestinationTest, CollectorThatRestartsMissesNothing) {
  AuthCollector collector(kAuthKey, AuthCollector::Behaviour::Answer, peerCertificate("leaf"),
                          peerKey("leaf"));
  const std::uint16_t port = collector.port();
  Pipeline pipeline([&](boost::asio::io_context& io) {
    return std::make_shared<Vexlo::SSLAuthTCPNetworkDestination>(io, "127.0.0.1", port, Vexlo::ANY,
                                                                 kAuthKey);
  });
  auto& destination = *pipeline.destination;
  for (std::uint64_t n = 0; n < 100; ++n) {
    ASSERT_TRUE(pushNumbered(*pipeline.queue, n));
  }
  ASSERT_TRUE(runUntil(pipeline.io, [&] {
    return pipeline.delivered.size() == 100 && collector.lines().size() == 100;
  }));
  collector.dropConnection();
  // Uses runUntil(), which leaves the clock alone, so the connect delay cannot run out here and
  // the next hundred events are queued while the destination is down.
  ASSERT_TRUE(runUntil(pipeline.io, [&] { return !destination.isAvailable(); }));
  for (std::uint64_t n = 100; n < 200; ++n) {
    ASSERT_TRUE(pushNumbered(*pipeline.queue, n));
  }
  // After the connect delay a new connection authenticates again and takes the rest; a line
  // written into the dying connection may arrive twice, none is lost.
  ASSERT_TRUE(stepUntil(pipeline.io, destination, [&] {
    return pipeline.delivered.size() == 200 && collector.lines().size() >= 200;
  })) << destination.getStatusText();
  std::vector<std::string> lines = collector.lines();
  // Sorts by value, as text order would put 10 before 2. Equal lines must also end up side by
  // side, because unique() removes only neighbouring duplicates.
  std::sort(lines.begin(), lines.end(),
            [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  EXPECT_EQ(lines, numberLines(0, 200));
  EXPECT_EQ(collector.authenticated(), 2);
  // The second connection starts at 1024 again: losing a connection that had authenticated does
  // not count as a failed attempt and does not switch the width.
  EXPECT_EQ(collector.attempts(), (std::vector<int>{1024, 1024}));
}

TEST_F(TlsDestinationTest, CollectorThatEndsTheSessionGetsTheRestOnANewConnection) {
  // A collector closing an idle session sends close_notify and keeps the connection open until the
  // agent answers, dropping what its TCP takes meanwhile: the destination must leave at once.
  AuthCollector collector(kAuthKey, AuthCollector::Behaviour::Answer, peerCertificate("leaf"),
                          peerKey("leaf"));
  const std::uint16_t port = collector.port();
  Pipeline pipeline([&](boost::asio::io_context& io) {
    return std::make_shared<Vexlo::SSLAuthTCPNetworkDestination>(io, "127.0.0.1", port, Vexlo::ANY,
                                                                 kAuthKey);
  });
  auto& destination = *pipeline.destination;
  for (std::uint64_t n = 0; n < 100; ++n) {
    ASSERT_TRUE(pushNumbered(*pipeline.queue, n));
  }
  ASSERT_TRUE(runUntil(pipeline.io, [&] {
    return pipeline.delivered.size() == 100 && collector.lines().size() == 100;
  }));
  collector.endSession();
  // Both conditions matter: the collector has seen the session end, and the destination has
  // stopped offering itself for sending before more events are queued.
  ASSERT_TRUE(runUntil(pipeline.io, [&] {
    return collector.sessionsEnded() == 1 && !destination.isAvailable();
  })) << destination.getStatusText();
  for (std::uint64_t n = 100; n < 200; ++n) {
    ASSERT_TRUE(pushNumbered(*pipeline.queue, n));
  }
  ASSERT_TRUE(stepUntil(pipeline.io, destination, [&] {
    return pipeline.delivered.size() == 200 && collector.lines().size() >= 200;
  })) << destination.getStatusText();
  // Compared just as received, without sorting or removing duplicates: every line must arrive once
  // and in order across the two connections.
  EXPECT_EQ(collector.lines(), numberLines(0, 200));
  EXPECT_EQ(collector.authenticated(), 2);
}

// The collector drops every exchange, so the widths go 1024, 64, 1024 and so on, with 1024 on odd
// attempts. The first failure logs the plain fallback message, failures two to six add their
// number, and the seventh logs that authentication failed and starts the connect delay.
TEST_F(TlsDestinationTest, CollectorThatDropsTheExchangeAlternatesWidthsThenWaits) {
  AuthCollector collector(kAuthKey, AuthCollector::Behaviour::Drop, peerCertificate("leaf"),
                          peerKey("leaf"));
  const std::uint16_t port = collector.port();
  Pipeline pipeline([&](boost::asio::io_context& io) {
    return std::make_shared<Vexlo::SSLAuthTCPNetworkDestination>(io, "127.0.0.1", port, Vexlo::ANY,
                                                                 kAuthKey);
  });
  auto& destination = *pipeline.destination;
  // Up to the seventh attempt each failure reconnects after a second; the seventh waits the connect
  // delay before the eighth.
  ASSERT_TRUE(stepUntil(pipeline.io, destination, [&] {
    return count("SSLAuthTCPNetworkDestination :  Authentication failed.") == 1 &&
           inState(destination, State::ConnectDelay);
  }));
  EXPECT_EQ(collector.attempts(), (std::vector<int>{1024, 64, 1024, 64, 1024, 64, 1024}));
  // The final dot keeps this count at 1, because the later messages continue with a number in
  // brackets instead.
  EXPECT_EQ(count("SSLAuthTCPNetworkDestination :  Failling back to legacy authentication."), 1);
  for (int n = 2; n <= 6; ++n) {
    EXPECT_EQ(count("SSLAuthTCPNetworkDestination :  Failling back to legacy authentication (" +
                    std::to_string(n) + ")"),
              1)
        << n;
  }
  EXPECT_GE(
      count(
          "SSLAuthTCPNetworkDestination :  Error while reading public token for host 127.0.0.1 : "),
      7);
  ASSERT_TRUE(
      stepUntil(pipeline.io, destination, [&] { return collector.attempts().size() == 8; }));
  // The connect delay does not start the sequence over: the eighth attempt is an even one and uses
  // 64.
  EXPECT_EQ(collector.attempts().back(), 64);
  EXPECT_EQ(collector.authenticated(), 0);
  EXPECT_TRUE(pipeline.delivered.empty());
}

// The collector answers only the width of 64, so the attempt with 1024 fails first and the second
// one succeeds. The events queued from the start must wait through the failure and then arrive
// once each, in order.
TEST_F(TlsDestinationTest, LegacyCollectorAuthenticatesOnTheSecondAttempt) {
  AuthCollector collector(kAuthKey, AuthCollector::Behaviour::AnswerLegacyOnly,
                          peerCertificate("leaf"), peerKey("leaf"));
  const std::uint16_t port = collector.port();
  Pipeline pipeline([&](boost::asio::io_context& io) {
    return std::make_shared<Vexlo::SSLAuthTCPNetworkDestination>(io, "127.0.0.1", port, Vexlo::ANY,
                                                                 kAuthKey);
  });
  for (std::uint64_t n = 0; n < 20; ++n) {
    ASSERT_TRUE(pushNumbered(*pipeline.queue, n));
  }
  // The wait between the two attempts runs on the frozen clock, so runUntil() would never get to
  // the second one.
  ASSERT_TRUE(stepUntil(pipeline.io, *pipeline.destination, [&] {
    return pipeline.delivered.size() == 20 && collector.lines().size() == 20;
  }));
  EXPECT_EQ(collector.attempts(), (std::vector<int>{1024, 64}));
  EXPECT_EQ(collector.authenticated(), 1);
  EXPECT_EQ(collector.lines(), numberLines(0, 20));
  EXPECT_EQ(count("Authentication (2) = 0"), 1);
}

// Covers two ways in which an exchange can fail without the collector closing the connection: no
// answer, which ends by the timeout of 5 seconds, and too much data, which must end the attempt
// with the clock standing still.
TEST_F(TlsDestinationTest, SilentOrFloodingCollectorFailsTheAttempt) {
  const struct {
    const char* name;
    AuthCollector::Behaviour behaviour;
    std::chrono::seconds wait;  // the clock is moved on by this much once the attempt runs
    std::string logged;
  } cases[] = {
      {"Silent", AuthCollector::Behaviour::Silent, std::chrono::seconds(5),
       "SSLAuthTCPNetworkDestination :  Authentication timeout"},
      {"Flood", AuthCollector::Behaviour::Flood, std::chrono::seconds(0),
       "SSLAuthTCPNetworkDestination :  Failling back to legacy authentication."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    AuthCollector collector(kAuthKey, c.behaviour, peerCertificate("leaf"), peerKey("leaf"));
    const std::uint16_t port = collector.port();
    Pipeline pipeline([&](boost::asio::io_context& io) {
      return std::make_shared<Vexlo::SSLAuthTCPNetworkDestination>(io, "127.0.0.1", port,
                                                                   Vexlo::ANY, kAuthKey);
    });
    auto& destination = *pipeline.destination;
    // Waits until the collector has noted the attempt and the destination is past the handshake,
    // so that the clock movement below falls into the authentication and not into the handshake
    // timeout.
    ASSERT_TRUE(runUntil(pipeline.io, [&] {
      return collector.attempts().size() == 1 && !inState(destination, State::Handshake) &&
             !inState(destination, State::Connecting);
    }));
    // For the silent collector 4 seconds must not be enough, and the one second left of the 5 then
    // sets off the timeout. The flood case has a wait of 0 and skips this.
    if (c.wait.count() > 0) {
      clock_.advance(std::chrono::seconds(4));
      vexlo_test::drain(pipeline.io);
      EXPECT_TRUE(inState(destination, State::AuthenticatingTLS));
      clock_.advance(c.wait - std::chrono::seconds(4));
    }
    // The clock stays where it is, so the second attempt has not begun and each message can be
    // expected exactly once.
    ASSERT_TRUE(runUntil(pipeline.io, [&] {
      return count(c.logged) == 1 && count(
                                         "SSLAuthTCPNetworkDestination :  Error while reading "
                                         "public token for host 127.0.0.1 : ") == 1;
    }));
    // The next attempt uses the other width.
    ASSERT_TRUE(
        stepUntil(pipeline.io, destination, [&] { return collector.attempts().size() == 2; }));
    EXPECT_EQ(collector.attempts(), (std::vector<int>{1024, 64}));
    EXPECT_TRUE(pipeline.delivered.empty());
  }
}

}  // namespace
