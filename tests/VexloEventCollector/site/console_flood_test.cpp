// The real agent's console under floods of our own from several loopback addresses: sockets that
// are answered and then stay silent, posts whose body never comes, idle sockets beside a busy
// client behind one address. The owner, and a client behind a tunnel, are served all the same.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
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

#include "support/child_process.h"
#include "support/console/agent_console.h"
#include "support/loopback_sockets.h"
#include "support/polling.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"

namespace {

using boost::asio::ip::tcp;
using vexlo_test::AgentConsole;
using vexlo_test::closedNow;
using TlsStream = boost::asio::ssl::stream<tcp::socket>;

std::string program() { return VEXLO_BINARY_DIR + "/VexloEventCollector/vexlowec"; }

// The console's table holds 1,024 connections; the floods fill it.
constexpr std::size_t kTable = 1024;
constexpr rlim_t kDescriptorsWanted = 8 * kTable;

// Raises this process's descriptor limit, which the agent inherits, so that neither the floods
// nor the agent's table run out of descriptors; false when the hard limit is too low.
bool enoughDescriptors() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return false;
  }
  if (files.rlim_cur < kDescriptorsWanted) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kDescriptorsWanted);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  return files.rlim_cur >= kDescriptorsWanted;
}

// The n-th of `addresses` flood addresses, 127.0.0.`first` and up.
std::string floodAddress(std::size_t n, std::size_t addresses, int first) {
  return "127.0.0." + std::to_string(first + static_cast<int>(n % addresses));
}

// A TCP connection from `source` to the console; null when it failed.
std::unique_ptr<tcp::socket> connectFrom(boost::asio::io_context& io, const std::string& source,
                                         std::uint16_t port) {
  return vexlo_test::connectFrom(io, source,
                                 tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
}

// Flood sockets that finish their handshake and send `bytes`, then stay silent and never close:
// kept topped up to a number, the ones the console closed opened again.
class TlsFlood {
public:
  TlsFlood(std::uint16_t port, std::string bytes, std::size_t addresses)
      : port_(port), bytes_(std::move(bytes)), addresses_(addresses) {}

  // Opens sockets (several threads at once) until `count` are open; how many are.
  std::size_t topUp(std::size_t count) {
    std::erase_if(streams_, [](const auto& stream) { return closedNow(stream->next_layer()); });
    const std::size_t missing = count > streams_.size() ? count - streams_.size() : 0;
    std::atomic<std::size_t> next{0};
    std::mutex opened_mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (std::size_t n = next++; n < missing; n = next++) {
          auto socket = connectFrom(io_, floodAddress(n, addresses_, 2), port_);
          if (!socket) {
            continue;
          }
          auto stream = std::make_unique<TlsStream>(std::move(*socket), context_);
          boost::system::error_code error;
          stream->handshake(boost::asio::ssl::stream_base::client, error);
          if (!error) {
            boost::asio::write(*stream, boost::asio::buffer(bytes_), error);
          }
          std::lock_guard lock(opened_mutex);
          streams_.push_back(std::move(stream));
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    return streams_.size();
  }

private:
  boost::asio::io_context io_;
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_client};
  std::uint16_t port_;
  std::string bytes_;
  std::size_t addresses_;
  std::vector<std::unique_ptr<TlsStream>> streams_;
};

// One request of the owner (curl, from 127.0.0.1): the status code, and how long it took.
struct OwnerTry {
  std::string status;
  std::chrono::milliseconds took{};
};
OwnerTry ownerTry(const AgentConsole& console) {
  const auto began = std::chrono::steady_clock::now();
  // Far more than the owner should wait; the console used to refuse the owner outright.
  const auto result = vexlo_test::runCommand({"curl", "-sk", "--max-time", "20", "-o", "/dev/null",
                                              "-w", "%{http_code}", console.url() + "/status"});
  return {result ? result->output : std::string(),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                began)};
}

// The console's shortage messages in the order logged: W for "at their limit", I for "below
// their limit again".
std::string shortageSpells(const std::string& log) {
  std::string spells;
  std::size_t from = 0;
  for (;;) {
    const std::size_t full = log.find("The console's connections are at their limit", from);
    const std::size_t room = log.find("The console's connections are below their limit", from);
    const std::size_t next = std::min(full, room);
    if (next == std::string::npos) {
      return spells;
    }
    spells += next == full ? 'W' : 'I';
    from = next + 1;
  }
}

class ConsoleFloodTest : public testing::Test {
protected:
  void SetUp() override {
    if (!enoughDescriptors()) {
      GTEST_SKIP() << "this process may not open " << kDescriptorsWanted << " files";
    }
    console_ = std::make_unique<AgentConsole>(program(), root_.path());
    ASSERT_TRUE(console_->ready()) << console_->log();
  }

  vexlo_test::TempStateRoot root_;
  std::unique_ptr<AgentConsole> console_;
};

// A full table of sockets from 20 addresses, each opened again once the console closes it: the
// owner's ten tries are each answered. Sockets that were answered and stay silent hold their slot
// for a second at most (the console sends its close notification and does not wait longer for
// theirs); posts whose body does not come are closed to make room, their address's oldest first.
TEST_F(ConsoleFloodTest, TheOwnerIsAnsweredThroughAFullTableOfAnsweredOrHalfPostedSockets) {
  struct Flood {
    const char* name;
    std::string bytes;
  };
  const Flood floods[] = {
      {"GetThenSilent", "GET /status HTTP/1.0\r\n\r\n"},
      {"SlowBody", "POST /remote HTTP/1.0\r\nContent-Length: 4000\r\n\r\nn"},
  };
  for (const Flood& kind : floods) {
    SCOPED_TRACE(kind.name);
    TlsFlood flood(console_->port(), kind.bytes, 20);
    std::vector<long> times;
    for (int attempt = 0; attempt < 10; ++attempt) {
      flood.topUp(kTable);
      const OwnerTry owner = ownerTry(*console_);
      EXPECT_EQ(owner.status, "200") << "try " << attempt << " after " << owner.took.count()
                                     << " ms";
      times.push_back(owner.took.count());
    }
    std::cout << kind.name << ": the owner's tries took";
    for (const long took : times) {
      std::cout << " " << took;
    }
    std::cout << " ms\n";
  }
  // One WARNING per shortage, never one per closed socket: a slow top-up lets the table fall back
  // to half between tries, which ends the shortage (an INFO) and the next fill begins another.
  const std::string spells = shortageSpells(console_->log());
  std::cout << "at the limit (W) and below it again (I): " << spells << "\n";
  EXPECT_FALSE(spells.empty()) << console_->log();
  EXPECT_EQ(spells.find("WW"), std::string::npos) << spells << "\n" << console_->log();
  EXPECT_EQ(spells.find("II"), std::string::npos) << spells << "\n" << console_->log();
  EXPECT_EQ(spells.front(), 'W') << spells << "\n" << console_->log();
}

// Everything behind one tunnel is one address: 50 clients asking at once from 127.0.0.1, beside
// 1,000 idle sockets from 10 other addresses kept open (100 each), are all served. The idle sockets
// make room for them; the tunnel's connections are not closed for being many: its answered
// connections that the clients let go of late count for nothing. A full table closes a waiting
// connection of the address holding the most of them, so the tunnel's clients stay well below an
// idle address's share even when they all wait at once: with 100, as many as that share, a slow
// machine had them all waiting while an idle address had just given one up, and the tunnel lost
// one.
TEST_F(ConsoleFloodTest, OneAddressWithFiftyBusyClientsBesideAThousandIdleSocketsIsServed) {
  constexpr int kClients = 50;
  constexpr int kRequestsEach = 30;
  constexpr std::size_t kIdle = 1000;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  std::mutex idle_mutex;
  const auto topUpIdle = [&] {
    std::lock_guard lock(idle_mutex);
    std::erase_if(idle, [](const auto& socket) { return closedNow(*socket); });
    for (std::size_t n = idle.size(); n < kIdle; ++n) {
      if (auto socket = connectFrom(io, floodAddress(n, 10, 30), console_->port())) {
        idle.push_back(std::move(socket));
      }
    }
  };
  topUpIdle();

  // The idle sockets are opened again as the console closes them while the clients run.
  std::atomic<bool> clients_done{false};
  std::thread refresher([&] {
    while (!clients_done) {
      topUpIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::atomic<int> errors{0};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      boost::asio::io_context client_io;
      boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
      // Like many clients, it lets go of a finished connection late: after its next exchange,
      // without a TLS close of its own.
      std::unique_ptr<TlsStream> previous;
      for (int r = 0; r < kRequestsEach; ++r) {
        auto socket = connectFrom(client_io, "127.0.0.1", console_->port());
        if (!socket) {
          ++errors;
          continue;
        }
        auto stream = std::make_unique<TlsStream>(std::move(*socket), context);
        boost::system::error_code error;
        stream->handshake(boost::asio::ssl::stream_base::client, error);
        const std::string request = "GET /status HTTP/1.0\r\n\r\n";
        if (!error) {
          boost::asio::write(*stream, boost::asio::buffer(request), error);
        }
        std::string answer;
        if (!error) {
          boost::asio::read(*stream, boost::asio::dynamic_buffer(answer), error);
        }
        if (answer.rfind("HTTP/1.0 200 OK\r\n", 0) == 0) {
          ++served;
        } else {
          ++errors;
        }
        previous = std::move(stream);
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  clients_done = true;
  refresher.join();
  std::cout << served << " served, " << errors << " failed, with " << idle.size()
            << " idle sockets open at the end\n";
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(served.load(), kClients * kRequestsEach);
  // The table was full meanwhile: the idle sockets made room.
  EXPECT_NE(console_->log().find("The console's connections are at their limit"),
            std::string::npos);
}

}  // namespace
