// Numbered events through queue, worker and the TCP and UDP destinations to collectors on
// loopback, over IPv4 and IPv6.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "delivery_test_support.h"
#include "loopback_sinks.h"
#include "support/log_capture.h"
#include "vexlo/delivery/tcp_network_destination.h"
#include "vexlo/delivery/udp_network_destination.h"

namespace {

using vexlo_test::ManualDeliveryClock;
using vexlo_test::numberLines;
using vexlo_test::Pipeline;
using vexlo_test::pushNumbered;
using vexlo_test::runUntil;

struct Route {
  const char* name;
  bool udp;
  const char* address;
};

void PrintTo(const Route& route, std::ostream* out) {
  *out << route.name;
}

class NetworkDeliveryTest : public testing::TestWithParam<Route> {};

TEST_P(NetworkDeliveryTest, NumberedEventsArriveOnceAndInOrder) {
  const Route& route = GetParam();
  const std::uint64_t count = route.udp ? 2000 : 50000;
  std::unique_ptr<vexlo_test::TcpLineSink> tcp_sink;
  std::unique_ptr<vexlo_test::UdpSink> udp_sink;
  std::uint16_t port = 0;
  if (route.udp) {
    udp_sink = std::make_unique<vexlo_test::UdpSink>(route.address);
    port = udp_sink->port();
  } else {
    tcp_sink = std::make_unique<vexlo_test::TcpLineSink>(route.address);
    port = tcp_sink->port();
  }
  Pipeline pipeline([&](boost::asio::io_context& io) -> std::shared_ptr<Vexlo::NetworkDestination> {
    if (route.udp) {
      return std::make_shared<Vexlo::UDPNetworkDestination>(io, route.address, port);
    }
    return std::make_shared<Vexlo::TCPNetworkDestination>(io, route.address, port);
  });
  for (std::uint64_t n = 0; n < count; ++n) {
    ASSERT_TRUE(pushNumbered(*pipeline.queue, n));
  }
  auto received = [&] {
    if (route.udp) {
      std::vector<std::string> lines;
      for (const std::string& datagram : udp_sink->datagrams()) {
        // One event per datagram, its line end included.
        EXPECT_EQ(datagram.back(), '\n');
        lines.push_back(datagram.substr(0, datagram.size() - 1));
      }
      return lines;
    }
    return tcp_sink->lines();
  };
  ASSERT_TRUE(
      runUntil(pipeline.io,
               [&] { return received().size() >= count && pipeline.delivered.size() >= count; }))
      << received().size() << " of " << count << "; " << pipeline.destination->getStatusText();
  EXPECT_EQ(received(), numberLines(0, count));
  EXPECT_EQ(pipeline.delivered.size(), count);
  EXPECT_EQ(pipeline.destination->getStatistics().getReadingCount(), count);
  if (tcp_sink) {
    EXPECT_EQ(tcp_sink->connections(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, NetworkDeliveryTest,
                         testing::Values(Route{"TcpV4", false, "127.0.0.1"},
                                         Route{"TcpV6", false, "::1"},
                                         Route{"UdpV4", true, "127.0.0.1"},
                                         Route{"UdpV6", true, "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The state name without the countdown: "Connect Delay (29):Available:0" -> "Connect Delay".
std::string stateName(const Vexlo::NetworkDestination& destination) {
  std::string text = destination.stateText();
  text = text.substr(0, text.find(":Available:"));
  return text.substr(0, text.find(" ("));
}

// True when `expected` appears in `seen` in this order (other entries may come between).
bool inOrder(const std::vector<std::string>& seen, const std::vector<std::string>& expected) {
  std::size_t next = 0;
  for (const std::string& name : seen) {
    if (next < expected.size() && name == expected[next]) {
      ++next;
    }
  }
  return next == expected.size();
}

TEST(TcpDestinationTest, CollectorThatDiesAndReturnsMissesNothing) {
  ManualDeliveryClock clock;
  vexlo_test::LogCapture log;
  auto sink = std::make_unique<vexlo_test::TcpLineSink>("127.0.0.1");
  const std::uint16_t port = sink->port();
  Pipeline pipeline([&](boost::asio::io_context& io) {
    return std::make_shared<Vexlo::TCPNetworkDestination>(io, "127.0.0.1", port);
  });
  auto& destination = *pipeline.destination;
  std::vector<std::string> states{stateName(destination)};
  auto note = [&] {
    const std::string name = stateName(destination);
    if (states.back() != name) {
      states.push_back(name);
    }
  };
  auto advance = [&](std::chrono::microseconds step) {
    clock.advance(step);
    vexlo_test::drain(pipeline.io);
    note();
  };

  for (std::uint64_t n = 0; n < 100; ++n) {
    ASSERT_TRUE(pushNumbered(*pipeline.queue, n));
  }
  ASSERT_TRUE(runUntil(pipeline.io, [&] {
    return sink->lines().size() == 100 && pipeline.delivered.size() == 100;
  }));
  note();
  sink->kill();
  ASSERT_TRUE(runUntil(pipeline.io, [&] { return !destination.isAvailable(); }));
  note();
  for (std::uint64_t n = 100; n < 200; ++n) {
    ASSERT_TRUE(pushNumbered(*pipeline.queue, n));
  }
  // The first attempt after the loss comes half a second after the restart wait, not 30 seconds
  // on.
  advance(std::chrono::seconds(1));
  advance(std::chrono::microseconds(1));
  EXPECT_EQ(destination.getStatusText(),
            "127.0.0.1:" + std::to_string(port) + ":TCP:Connect Delay (0):Available:0");
  // Nobody listens: the attempt is refused and the next comes half a second later again.
  advance(std::chrono::milliseconds(500));
  const std::string refused = "TCPNetworkDestination :  Handle connect failed 127.0.0.1:" +
                              std::to_string(port) + ": Connection refused";
  ASSERT_TRUE(runUntil(pipeline.io, [&] {
    note();
    return log.contains(refused) && stateName(destination) == "Connect Delay";
  }));
  EXPECT_EQ(destination.failureText(), "Connection refused");
  // The collector returns on the same port, and is reached at the next attempt.
  sink = std::make_unique<vexlo_test::TcpLineSink>("127.0.0.1", port);
  advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(runUntil(pipeline.io, [&] {
    note();
    return sink->lines().size() == 100 && pipeline.delivered.size() == 200;
  }));
  EXPECT_EQ(sink->lines(), numberLines(100, 100));
  EXPECT_EQ(pipeline.delivered.size(), 200u);
  EXPECT_EQ(destination.failureText(), "");
  // States that begin and end within one handler (Connect Failed before a refused attempt's
  // delay) cannot be seen from outside; the lasting ones come in this order.
  EXPECT_TRUE(
      inOrder(states, {"Resolving", "Connected", "Connect Failed", "Connect Delay", "Connected"}))
      << testing::PrintToString(states);
}

// A collector that stops reading, then ends its side of the connection while the agent's write waits
// for room: its window stays shut and, its socket still open, nothing ever resets the connection.
// The agent sees the end on its read and leaves the write it could never finish (its events go
// again on the next connection), rather than waiting until the collector's system drops the
// connection, a minute or more later.
TEST(TcpDestinationTest, ACollectorThatEndsItsSideWhileAWriteWaitsIsLeftAtOnce) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  Pipeline pipeline([&](boost::asio::io_context& io) {
    return std::make_shared<Vexlo::TCPNetworkDestination>(io, "127.0.0.1", port);
  });
  auto& destination = *pipeline.destination;
  std::uint64_t pushed = 0;
  while (pushed < 20000 && pushNumbered(*pipeline.queue, pushed, false, std::string(1000, 'x'))) {
    ++pushed;
  }
  int client = -1;
  std::size_t delivered = 0;
  int unchanged = 0;
  // Accepted and not read: the write stops for want of room, and stays stopped.
  ASSERT_TRUE(runUntil(pipeline.io, [&] {
    if (client < 0) {
      client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    unchanged = pipeline.delivered.size() == delivered ? unchanged + 1 : 0;
    delivered = pipeline.delivered.size();
    return client >= 0 && stateName(destination) == "Sending" && unchanged > 100;
  })) << pushed << " pushed, " << pipeline.delivered.size() << " delivered, "
      << destination.getStatusText();
  ASSERT_LT(pipeline.delivered.size(), pushed);

  ::shutdown(client, SHUT_WR);
  ASSERT_TRUE(runUntil(pipeline.io, [&] { return !destination.isAvailable(); }))
      << destination.getStatusText();
  ::close(client);

  // The next connection, read to the end, takes every event.
  int next = -1;
  char buffer[65536];
  EXPECT_TRUE(runUntil(pipeline.io, [&] {
    if (next < 0) {
      next = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    while (next >= 0 && ::recv(next, buffer, sizeof buffer, 0) > 0) {
    }
    return pipeline.delivered.size() == pushed;
  })) << pipeline.delivered.size() << " of " << pushed << " delivered, "
      << destination.getStatusText();
  ::close(next);
  ::close(listener);
}

// After a loss the collector is tried again every half second for five seconds, then at growing
// intervals up to the 30-second delay; a connection starts the count afresh.
TEST(TcpDestinationTest, RetriesQuicklyAfterALossThenBacksOffToThirtySeconds) {
  using Vexlo::TCPNetworkDestination;
  const std::pair<unsigned, long long> schedule[] = {
      {1, 500},    {2, 500},    {10, 500},   {11, 1000},  {12, 2000},
      {13, 4000},  {14, 8000},  {15, 16000}, {16, 30000}, {200, 30000}};
  for (const auto& [failures, milliseconds] : schedule) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(TCPNetworkDestination::retryDelay(failures, TCPNetworkDestination::kConnectRetry),
              std::chrono::milliseconds(milliseconds));
  }
}

TEST(TcpDestinationTest, TriesTheAddressesOfANameInOrder) {
  boost::asio::io_context resolving;
  boost::asio::ip::tcp::resolver resolver(resolving);
  boost::system::error_code error;
  const auto results = resolver.resolve("localhost", "0", error);
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    endpoints.push_back(entry.endpoint());
  }
  if (error || endpoints.size() < 2 || endpoints[0].address() == endpoints[1].address()) {
    GTEST_SKIP() << "\"localhost\" has fewer than two addresses here";
  }
  // Only the second address listens: the first refuses, quietly.
  vexlo_test::LogCapture log;
  vexlo_test::TcpLineSink sink(endpoints[1].address().to_string());
  Pipeline pipeline([&](boost::asio::io_context& io) {
    return std::make_shared<Vexlo::TCPNetworkDestination>(io, "localhost", sink.port());
  });
  ASSERT_TRUE(pushNumbered(*pipeline.queue, 7));
  ASSERT_TRUE(runUntil(pipeline.io, [&] { return pipeline.delivered.size() == 1; }));
  EXPECT_EQ(sink.lines(), numberLines(7, 1));
  EXPECT_FALSE(log.contains("Handle connect failed"));
}

// Dropped, counted for the statistics page, and logged with the start of its line (where every
// layout names the source and record), escaped as outside text. The drop used to be logged with its
// size alone and counted nowhere.
TEST(UdpDestinationTest, EventTooLargeForADatagramIsDroppedAloneCountedAndNamed) {
  vexlo_test::LogCapture log;
  vexlo_test::UdpSink sink("127.0.0.1");
  Pipeline pipeline([&](boost::asio::io_context& io) {
    return std::make_shared<Vexlo::UDPNetworkDestination>(io, "127.0.0.1", sink.port());
  });
  const std::string head = "\tSecurity\t4624\tRecord 4711\t";
  ASSERT_TRUE(pushNumbered(*pipeline.queue, 0));
  ASSERT_TRUE(pushNumbered(*pipeline.queue, 1, false, head + std::string(70000, 'x')));
  ASSERT_TRUE(pushNumbered(*pipeline.queue, 2));
  ASSERT_TRUE(runUntil(
      pipeline.io, [&] { return sink.datagrams().size() == 2 && pipeline.delivered.size() == 2; }));
  EXPECT_EQ(sink.datagrams(), (std::vector<std::string>{"0\n", "2\n"}));
  EXPECT_EQ(pipeline.delivered, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_TRUE(pipeline.queue->empty());
  EXPECT_TRUE(log.contains("Event of " + std::to_string(70002 + head.size()) +
                           " bytes does not fit in one datagram"));
  EXPECT_TRUE(log.contains("dropped: 1\\x09Security\\x094624\\x09Record 4711\\x09xxx"));
  EXPECT_FALSE(log.contains(std::string(200, 'x'))) << "more than the line's start was logged";
  EXPECT_EQ(pipeline.destination->getStatistics().snapshot().too_large, 1u);
  EXPECT_TRUE(pipeline.destination->isAvailable());
}

TEST(NetworkDestinationNamesTest, DisplayNamesEscapeTheHost) {
  boost::asio::io_context io;
  const std::string host = "bad'host<x>";
  Vexlo::TCPNetworkDestination tcp(io, host, 6161);
  Vexlo::UDPNetworkDestination udp(io, host, 514);
  EXPECT_EQ(tcp.getDisplayName(), "bad&#39;host&lt;x&gt;:6161 (TCP)");
  EXPECT_EQ(udp.getDisplayName(), "bad&#39;host&lt;x&gt;:514 (UDP)");
  EXPECT_EQ(tcp.getStatusText(), host + ":6161:TCP:Resolving:Available:0");
  EXPECT_EQ(udp.getStatusText(), host + ":514:UDP:Resolving:Available:0");
  EXPECT_THROW(udp.send("x\n", [](const boost::system::error_code&) {}), std::runtime_error);
}

}  // namespace
