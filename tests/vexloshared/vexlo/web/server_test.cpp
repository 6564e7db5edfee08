// The console's HTTPS server end to end on loopback: real clients (curl, and a small TLS client for
// what curl cannot send) against a listener that serves a trivial handler with the certificate the
// certificate store makes.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/loopback_sockets.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/win_certificate_store.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/request_handler.h"
#include "vexlo/web/request_parser.h"
#include "vexlo/web/server.h"
#include "vexlo/web/web_server.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using vexlo_test::closedNow;
using vexlo_test::connectFrom;

// Answers "path=<path>" as plain text; "/throw" throws; "/slow" takes `slow_for` to make a reply
// of `slow_reply_bytes`.
class EchoHandler : public http::server::request_handler {
public:
  void handle_request(const http::server::request& req, http::server::reply& rep) override {
    onRequest(req);
    if (req.path == "/throw") {
      throw std::runtime_error("handler failed");
    }
    rep.setContentType("text/plain");
    if (req.path == "/slow") {
      std::this_thread::sleep_for(slow_for);
      rep.content.assign(slow_reply_bytes, 'x');
      return;
    }
    rep.content = "path=" + req.path;
  }
  void onRequest(const http::server::request&) override { ++requests; }

  std::atomic<int> requests{0};
  std::chrono::milliseconds slow_for{0};
  std::size_t slow_reply_bytes = 0;
};

// Polls `condition` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

std::string curl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"curl", "-s", "--max-time", "20"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = vexlo_test::runCommand(argv);
  return result ? result->output : std::string();
}

int curlExit(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"curl", "-sk", "--max-time", "20", "-o", "/dev/null"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = vexlo_test::runCommand(argv);
  return result ? result->exitCode : -1;
}

// Sends `bytes` over TLS and returns everything the server answers until it closes.
std::string tlsExchange(unsigned short port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  boost::asio::ssl::stream<tcp::socket> stream(io, context);
  stream.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(boost::asio::ssl::stream_base::client);
  boost::system::error_code error;
  boost::asio::write(stream, boost::asio::buffer(bytes), error);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const std::size_t n = stream.read_some(boost::asio::buffer(buffer), error);
    answer.append(buffer, n);
    if (error) {
      break;
    }
  }
  return answer;
}

// True when the server closes `socket` before `limit` passes.
bool closedByServer(tcp::socket& socket, std::chrono::seconds limit = 30s) {
  return eventually([&] { return closedNow(socket); }, limit);
}

class ConsoleServerTest : public testing::Test {
protected:
  void SetUp() override {
    Vexlo::log::setLevels("9");
    Vexlo::WinCertificateStore store;
    const std::string id = store.createSelfSignedCertificate("Vexlo Agent");
    certificate_ = store.findCertificateById(id);
    ASSERT_FALSE(certificate_.privateKeyPem.empty());
  }
  void TearDown() override { Vexlo::log::resetLevelsForTest(); }

  // A started web server on 127.0.0.1 with a port chosen by the system.
  std::unique_ptr<Vexlo::WebServer> startServer(int restriction = 0,
                                                std::chrono::milliseconds deadline = 30s,
                                                const std::string& port = "0",
                                                const std::string& address = "127.0.0.1",
                                                std::chrono::milliseconds request_deadline = 5s) {
    auto server = std::make_unique<Vexlo::WebServer>(port, handler_, restriction, address, "Web");
    server->useCertificate(certificate_.certificatePem);
    server->usePrivateKey(certificate_.privateKeyPem);
    server->setRestartDelay(200ms);
    server->setConnectionDeadline(deadline);
    server->setRequestDeadline(request_deadline);
    server->start();
    EXPECT_TRUE(eventually([&] { return server->boundPort() != 0; }));
    return server;
  }

  std::string url(const Vexlo::WebServer& server, const std::string& scheme,
                  const std::string& path) {
    return scheme + "://127.0.0.1:" + std::to_string(server.boundPort()) + path;
  }

  // Records of the "Web" channel at `severity` (any, when none) that start with `text`.
  int count(std::optional<Vexlo::log::severity_level> severity, const std::string& text) const {
    int found = 0;
    for (const auto& record : log_.records()) {
      if (record.channel == "Web" && (!severity || record.severity == severity) &&
          record.message.starts_with(text)) {
        ++found;
      }
    }
    return found;
  }
  // Failed builds of the listener: the reason as a user reads it, without the source location
  // Boost adds.
  int failures(std::optional<Vexlo::log::severity_level> severity) const {
    return count(severity,
                 "Error in webserver, sleeping before restart: bind: Address already in use");
  }

  // A loopback port taken by an acceptor of the test until `release`.
  struct PortHolder {
    PortHolder()
        : acceptor(std::make_unique<tcp::acceptor>(
              io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))),
          port(std::to_string(acceptor->local_endpoint().port())) {}
    void release() { acceptor.reset(); }
    boost::asio::io_context io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::string port;
  };

  // A web server for the port `holder` takes, its certificate loaded; not started yet.
  std::unique_ptr<Vexlo::WebServer> serverOn(const PortHolder& holder,
                                             std::chrono::milliseconds restart_delay) {
    auto server = std::make_unique<Vexlo::WebServer>(holder.port, handler_, 0, "127.0.0.1", "Web");
    server->useCertificate(certificate_.certificatePem);
    server->usePrivateKey(certificate_.privateKeyPem);
    server->setRestartDelay(restart_delay);
    return server;
  }

  vexlo_test::TempStateRoot root_;
  vexlo_test::LogCapture log_;
  Vexlo::CertificateInfo certificate_;
  EchoHandler handler_;
};

TEST_F(ConsoleServerTest, AnswersWithFixedHeadersInOrder) {
  auto server = startServer();
  const std::string answer = curl({"-k", "--http1.0", "-D-", url(*server, "https", "/x?a=1")});
  EXPECT_EQ(answer,
            "HTTP/1.0 200 OK\r\n"
            "Content-Length: 7\r\n"
            "Strict-Transport-Security: max-age=31536000; "
            "includeSubDomains; preload\r\n"
            "X-Frame-Options: deny\r\n"
            "Cache-Control: no-cache, no-store, must-revalidate\r\n"
            "Pragma: no-cache\r\n"
            "Expires: 0\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "X-XSS-Protection: 1; mode=block\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n"
            "path=/x");
}

TEST_F(ConsoleServerTest, PlainHttpGetsUnencryptedRedirectPage) {
  auto server = startServer();
  const std::string answer = curl({"-D-", url(*server, "http", "/")});
  EXPECT_EQ(answer.rfind("HTTP/1.0 301 Moved Permanently\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.find("Location"), std::string::npos);
  EXPECT_NE(answer.find("<h1>301 Moved Permanently</h1>"), std::string::npos);
}

TEST_F(ConsoleServerTest, AnswersOneRequestPerConnectionAndRefusesMalformedOrOversize) {
  auto server = startServer();
  const unsigned short port = server->boundPort();
  struct Case {
    const char* name;
    std::string bytes;
    std::string status_line;
  };
  const std::string big_header =
      "GET / HTTP/1.0\r\nX: " + std::string(http::server::kMaxRequestChars, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"TwoRequests", "GET /one HTTP/1.0\r\n\r\nGET /two HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      {"MalformedLine", "GET /\x01 HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"BodyOverLimit", "POST / HTTP/1.0\r\nContent-Length: 131073\r\n\r\n",
       "HTTP/1.0 400 Bad Request"},
      // Cut where the parser refuses it, so the server has read every byte sent.
      {"RequestOverLimit", big_header.substr(0, http::server::kMaxRequestChars + 1),
       "HTTP/1.0 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = tlsExchange(port, c.bytes);
    EXPECT_EQ(answer.rfind(c.status_line + "\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Strict-Transport-Security"), std::string::npos);
    if (std::string(c.name) == "TwoRequests") {
      EXPECT_NE(answer.find("path=/one"), std::string::npos);
      EXPECT_EQ(answer.find("HTTP/1.0", 1), std::string::npos);
    }
  }
}

TEST_F(ConsoleServerTest, ThrowingHandlerGetsServerErrorAndServerLivesOn) {
  auto server = startServer();
  EXPECT_EQ(curl({"-k", "-D-", url(*server, "https", "/throw")})
                .rfind("HTTP/1.0 500 Internal Server Error\r\n", 0),
            0u);
  EXPECT_TRUE(log_.contains("handler failed"));
  EXPECT_EQ(curl({"-k", url(*server, "https", "/after")}), "path=/after");
}

TEST_F(ConsoleServerTest, AdmitsOnlyModernProtocolsAndSuites) {
  struct Case {
    const char* name;
    int restriction;
    std::vector<std::string> options;
    bool connects;
  };
  const Case cases[] = {
      {"Tls11", 0, {"--tlsv1.1", "--tls-max", "1.1"}, false},
      {"Tls12Cbc", 0, {"--tlsv1.2", "--tls-max", "1.2", "--ciphers", "AES128-SHA"}, false},
      {"Tls12Gcm",
       0,
       {"--tlsv1.2", "--tls-max", "1.2", "--ciphers", "ECDHE-RSA-AES128-GCM-SHA256"},
       true},
      {"Tls12Dhe",
       0,
       {"--tlsv1.2", "--tls-max", "1.2", "--ciphers", "DHE-RSA-AES256-GCM-SHA384"},
       true},
      {"Tls13", 0, {"--tlsv1.3"}, true},
      {"Tls12WhenRestricted",
       1,
       {"--tlsv1.2", "--tls-max", "1.2", "--ciphers", "ECDHE-RSA-AES128-GCM-SHA256"},
       false},
      {"Tls13WhenRestricted", 1, {"--tlsv1.3"}, true},
  };
  std::unique_ptr<Vexlo::WebServer> servers[2] = {startServer(0), startServer(1)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.options;
    arguments.push_back(url(*servers[c.restriction], "https", "/"));
    EXPECT_EQ(curlExit(arguments) == 0, c.connects);
  }
}

TEST_F(ConsoleServerTest, AppliesTlsSettingsOncePerListener) {
  auto server = startServer(1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(curl({"-k", url(*server, "https", "/")}), "path=/");
  }
  int lines = 0;
  for (const auto& record : log_.records()) {
    lines += record.message == "SSL set to TLS1.3 as minimum version." ? 1 : 0;
  }
  EXPECT_EQ(lines, 1);
}

TEST_F(ConsoleServerTest, PortInUseIsRetriedUntilItFrees) {
  PortHolder holder;
  auto server = serverOn(holder, 100ms);
  server->start();
  ASSERT_TRUE(eventually([&] { return failures(std::nullopt) >= 2; }));
  EXPECT_TRUE(log_.contains("Starting HTTPS Interface. Address: 127.0.0.1, Port:" + holder.port));

  holder.release();
  ASSERT_TRUE(eventually([&] { return server->boundPort() != 0; }));
  EXPECT_EQ(curl({"-k", "https://127.0.0.1:" + holder.port + "/freed"}), "path=/freed");
}

TEST_F(ConsoleServerTest, AStopWhileThePortIsTakenEndsAtOnce) {
  PortHolder holder;
  // Far longer than the bound below: a stop that sat out the wait would take all of it.
  auto server = serverOn(holder, 2min);
  server->start();
  ASSERT_TRUE(eventually([&] { return failures(Vexlo::log::warning) >= 1; }));

  const auto before = std::chrono::steady_clock::now();
  server->stop();
  const auto took = std::chrono::steady_clock::now() - before;
  // Well under a second on a quiet machine; the bound leaves room for a loaded one.
  EXPECT_LT(took, 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms";
  EXPECT_TRUE(log_.contains(" Thread Stopping"));
}

TEST_F(ConsoleServerTest, ATakenPortIsNamedWithItsSettingOnceAMinute) {
  PortHolder holder;
  std::atomic<int> seconds{0};
  auto server = serverOn(holder, 10ms);
  server->setPortSettingName("Remote\\WebPort");
  server->setClock(
      [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); });
  server->start();
  const std::string said =
      "Error in webserver, sleeping before restart: bind: Address already in use; the console's "
      "port " + holder.port + " is set by Remote\\WebPort";
  ASSERT_TRUE(eventually([&] { return failures(Vexlo::log::debug) >= 3; }));
  EXPECT_EQ(failures(Vexlo::log::warning), 1);
  EXPECT_EQ(count(Vexlo::log::warning, said), 1) << "the warning names the port and its setting";
  // The attempts in between say where they listen at debug level only.
  EXPECT_EQ(count(Vexlo::log::info, "Starting HTTPS Interface."), 1);

  seconds += 61;
  ASSERT_TRUE(eventually([&] { return failures(Vexlo::log::warning) == 2; }));
  const auto records = log_.records();
  const auto second = std::find_if(records.rbegin(), records.rend(), [](const auto& record) {
    return record.severity == Vexlo::log::warning;
  });
  ASSERT_NE(second, records.rend());
  EXPECT_TRUE(second->message.starts_with(said + " (")) << second->message;
  EXPECT_TRUE(second->message.ends_with(" more failures since the last warning)"))
      << second->message;
  server->stop();
}

TEST_F(ConsoleServerTest, ClosesConnectionsThatStall) {
  auto server = startServer(0, 300ms);
  boost::asio::io_context io;
  const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), server->boundPort());

  tcp::socket no_handshake(io);
  no_handshake.connect(endpoint);

  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  boost::asio::ssl::stream<tcp::socket> no_request(io, context);
  no_request.next_layer().connect(endpoint);
  no_request.handshake(boost::asio::ssl::stream_base::client);
  const std::string partial = "GET / HTTP/1.0\r\n";
  boost::asio::write(no_request, boost::asio::buffer(partial));

  EXPECT_TRUE(closedByServer(no_handshake));
  EXPECT_TRUE(closedByServer(no_request.next_layer()));
  EXPECT_EQ(handler_.requests.load(), 0);
  EXPECT_TRUE(
      log_.contains("Closing the connection from 127.0.0.1: it did not finish within its "
                    "deadline"));
}

// A page that takes longer to make than the deadline of the whole exchange (the account lists of
// a host with thousands of accounts) still goes out whole: the deadline is for the client's time.
TEST_F(ConsoleServerTest, AReplySlowerToMakeThanTheDeadlineGoesOutWhole) {
  // The handler outlasts the deadline by far; the deadline itself leaves a loaded machine ample
  // time for the handshake and the transfer.
  handler_.slow_for = 3s;
  handler_.slow_reply_bytes = 4 << 20;
  auto server = startServer(0, 2s);
  const auto result = vexlo_test::runCommand(
      {"curl", "-sk", "--max-time", "20", "-o", (root_.path() / "slow").string(), "-w",
       "%{http_code} %{size_download}", url(*server, "https", "/slow")});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0) << result->errorOutput;
  EXPECT_EQ(result->output, "200 " + std::to_string(handler_.slow_reply_bytes));
  EXPECT_EQ(handler_.requests.load(), 1);
}

// A socket that stays silent, or trickles its request header, is closed after a few seconds, long
// before the deadline of the whole exchange; one whose header is in has the body's own deadline,
// and a body that does not come is cut off there, long before the deadline of the whole too.
TEST_F(ConsoleServerTest, AHeaderOrABodyNotInWithinItsShortDeadlineEndsTheConnection) {
  auto server = startServer(0, 300s, "0", "127.0.0.1", 3s);
  boost::asio::io_context io;
  const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), server->boundPort());
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  const auto handshaken = [&] {
    auto stream = std::make_unique<boost::asio::ssl::stream<tcp::socket>>(io, context);
    stream->next_layer().connect(endpoint);
    stream->handshake(boost::asio::ssl::stream_base::client);
    return stream;
  };

  auto body_to_come = handshaken();
  const std::string header = "POST /form HTTP/1.0\r\nContent-Length: 40\r\n\r\nname=";
  boost::asio::write(*body_to_come, boost::asio::buffer(header));
  const auto header_sent = std::chrono::steady_clock::now();
  tcp::socket silent(io);
  silent.connect(endpoint);
  auto trickling = handshaken();
  for (const std::string piece : {"GET / HT", "TP/1.0\r\n", "X-Slow: 1"}) {
    boost::asio::write(*trickling, boost::asio::buffer(piece));
  }

  EXPECT_TRUE(closedByServer(silent));
  EXPECT_TRUE(closedByServer(trickling->next_layer()));
  // Both were closed at the short deadline, which the header that came in time no longer has.
  EXPECT_FALSE(closedNow(body_to_come->next_layer()));
  // The body's deadline (10 s) then ends it, long before the whole exchange's.
  EXPECT_TRUE(closedByServer(body_to_come->next_layer(), 60s));
  std::cout << "the body that did not come was cut off after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - header_sent)
                   .count()
            << " ms\n";
  EXPECT_EQ(handler_.requests.load(), 0);
}

// A client that has its reply but never answers the console's close notification (nor closes) is
// closed after a second, not at the deadline of the whole exchange.
TEST_F(ConsoleServerTest, AnAnsweredClientThatNeverClosesIsClosedAfterASecond) {
  auto server = startServer(0, 300s);
  boost::asio::io_context io;
  const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), server->boundPort());
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  boost::asio::ssl::stream<tcp::socket> stream(io, context);
  stream.next_layer().connect(endpoint);
  stream.handshake(boost::asio::ssl::stream_base::client);
  const std::string request = "GET /answered HTTP/1.0\r\n\r\n";
  boost::asio::write(stream, boost::asio::buffer(request));
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedByServer(stream.next_layer()));
  std::cout << "closed " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - sent)
                                .count()
            << " ms after the request\n";
  EXPECT_EQ(handler_.requests.load(), 1);
}

// The table of connections filled again and again from many addresses, with sockets that never
// start their handshake and with sockets that trickle their request header. None of them goes by
// its deadline here: only closing the oldest of them for a newcomer lets the owner in.
TEST_F(ConsoleServerTest, AFloodOfIdleAndSlowSocketsNeverLocksTheOwnerOut) {
  constexpr int kAddressesPerWave = 20;
  constexpr std::size_t kSlowPerAddress = 2;
  constexpr std::size_t kPerAddress = http::server::kMaxConnections / 16;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr rlim_t kWanted = 8 * http::server::kMaxConnections;
  if (files.rlim_cur < kWanted) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kWanted);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < kWanted) {
    GTEST_SKIP() << "the process may open only " << files.rlim_cur << " files";
  }
  auto server = startServer(0, 300s, "0", "127.0.0.1", 300s);
  boost::asio::io_context io;
  const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), server->boundPort());
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  std::vector<std::unique_ptr<tcp::socket>> idle;
  std::vector<std::unique_ptr<boost::asio::ssl::stream<tcp::socket>>> slow;

  // A share of the table from each of `addresses` addresses: idle sockets, and a few that finish
  // their handshake and send part of a header. Errors are the server closing them under way.
  const auto wave = [&](const std::vector<int>& addresses) {
    for (const int last : addresses) {
      const std::string source = "127.0.0." + std::to_string(last);
      for (std::size_t i = 0; i < kPerAddress - kSlowPerAddress; ++i) {
        if (auto socket = connectFrom(io, source, endpoint)) {
          idle.push_back(std::move(socket));
        }
      }
      for (std::size_t i = 0; i < kSlowPerAddress; ++i) {
        auto socket = connectFrom(io, source, endpoint);
        if (!socket) {
          continue;
        }
        slow.push_back(
            std::make_unique<boost::asio::ssl::stream<tcp::socket>>(std::move(*socket), context));
        boost::system::error_code error;
        slow.back()->handshake(boost::asio::ssl::stream_base::client, error);
        const std::string partial = "GET /slow HTTP/1.0\r\nX-Slow: ";
        boost::asio::write(*slow.back(), boost::asio::buffer(partial), error);
      }
    }
  };
  const auto warnings = [&] {
    int count = 0;
    for (const auto& record : log_.records()) {
      count += record.severity == Vexlo::log::warning &&
                       record.message.rfind("The console's connections are at their limit of " +
                                                std::to_string(http::server::kMaxConnections),
                                            0) == 0
                   ? 1
                   : 0;
    }
    return count;
  };

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // More than the table holds; the owner's own address, 127.0.0.1, among them.
    std::vector<int> addresses;
    for (int i = 0; i < kAddressesPerWave; ++i) {
      addresses.push_back(2 + round * kAddressesPerWave + i);
    }
    addresses.push_back(1);
    // The owner's connection waits behind the wave's: the table is full when it comes.
    wave(addresses);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(curl({"-k", url(*server, "https", "/owner")}), "path=/owner");
    std::cout << "round " << round << ": the owner's request ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - asked)
                     .count()
              << " ms with " << idle.size() + slow.size() << " flood sockets opened\n";
  }
  EXPECT_TRUE(eventually([&] { return warnings() >= 1; }));
  EXPECT_EQ(warnings(), 1);
  EXPECT_EQ(handler_.requests.load(), 3);

  // Once the flood is gone, how many were closed to make room is logged with the table's end.
  idle.clear();
  slow.clear();
  EXPECT_TRUE(eventually(
      [&] { return log_.contains("The console's connections are below their limit again; "); },
      120s));
}

TEST_F(ConsoleServerTest, StalledConnectionsDoNotStopOthers) {
  auto server = startServer();
  boost::asio::io_context io;
  const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), server->boundPort());
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(io));
    idle.back()->connect(endpoint);
  }
  EXPECT_EQ(curl({"-k", url(*server, "https", "/busy")}), "path=/busy");
}

TEST_F(ConsoleServerTest, ThousandsOfIdleSocketsAreCappedAndTheConsoleAnswersOnceTheyClose) {
  constexpr std::size_t kIdle = 3000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < kIdle + 1000) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kIdle + 1000);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < kIdle + 1000) {
    GTEST_SKIP() << "the process may open only " << files.rlim_cur << " files";
  }
  auto server = startServer();
  boost::asio::io_context io;
  const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), server->boundPort());
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(io));
    idle.back()->connect(endpoint);
    idle.back()->non_blocking(true);
  }
  // Past the table's size the address (the only one) gives up its own oldest connections.
  std::vector<bool> closed(kIdle, false);
  std::size_t closed_count = 0;
  EXPECT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < kIdle; ++i) {
      if (closed[i]) {
        continue;
      }
      char byte = 0;
      boost::system::error_code error;
      idle[i]->read_some(boost::asio::buffer(&byte, 1), error);
      if (error && error != boost::asio::error::would_block) {
        closed[i] = true;
        ++closed_count;
      }
    }
    return closed_count >= kIdle - http::server::kMaxConnections;
  })) << closed_count << " of " << kIdle << " closed";

  idle.clear();
  std::string answer;
  EXPECT_TRUE(eventually([&] {
    answer = curl({"-k", url(*server, "https", "/after")});
    return answer == "path=/after";
  })) << answer;
}

TEST_F(ConsoleServerTest, StopClosesTheListener) {
  auto server = startServer();
  const unsigned short port = server->boundPort();
  EXPECT_EQ(curl({"-k", url(*server, "https", "/")}), "path=/");
  server->stop();
  EXPECT_TRUE(log_.contains("WebServer Shutdown request received"));
  EXPECT_TRUE(log_.contains(" Thread Stopping"));
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
  EXPECT_TRUE(error);
}

TEST_F(ConsoleServerTest, PauseAndResumeKeepTheListener) {
  auto server = startServer();
  const std::string target = url(*server, "https", "/again");
  server->signalPause();
  EXPECT_TRUE(log_.contains("Thread Paused"));
  server->signalResume();
  EXPECT_EQ(curl({"-k", target}), "path=/again");
  int builds = 0;
  for (const auto& record : log_.records()) {
    builds += record.message.rfind("Starting HTTPS Interface", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(builds, 1);
}

// The host's first IPv4 address that is not loopback; empty when it has none.
std::string outsideAddress() {
  const std::string text = vexlo_test::commandOutput({"ip", "-o", "-4", "addr", "show"});
  std::size_t at = 0;
  while ((at = text.find("inet ", at)) != std::string::npos) {
    at += 5;
    const std::string address = text.substr(at, text.find('/', at) - at);
    if (address.rfind("127.", 0) != 0) {
      return address;
    }
  }
  return {};
}

TEST_F(ConsoleServerTest, ServesOnlyLoopbackUntilRemoteClientsAreAllowed) {
  const std::string address = outsideAddress();
  if (address.empty()) {
    GTEST_SKIP() << "no address other than loopback on this host";
  }
  // Listening on this host's outside address; the client's source is that address too.
  auto server = startServer(0, 30s, "0", address);
  const std::string target =
      "https://" + address + ":" + std::to_string(server->boundPort()) + "/remote";
  EXPECT_TRUE(
      log_.contains("No console password is set: the web console serves loopback "
                    "clients only"));
  EXPECT_NE(curlExit({target}), 0);
  EXPECT_EQ(handler_.requests.load(), 0);

  server->allowRemoteClients(true);
  EXPECT_EQ(curl({"-k", target}), "path=/remote");
}

}  // namespace
