// A collector restarted while busy (it stops reading, then drops its connection with whatever its
// socket still held) against the TCP and TLS destinations driven by queue and worker: what the
// agent had written into the connection beyond what the collector's TCP acknowledged arrives on the
// next connection, in order.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "delivery_test_support.h"
#include "loopback_sinks.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "vexlo/delivery/ssl_tcp_network_destination.h"
#include "vexlo/delivery/tcp_network_destination.h"
#include "vexlo/events/destination_settings.h"

namespace {

using vexlo_test::Pipeline;
using vexlo_test::pushNumbered;
using vexlo_test::runUntil;

// Every event is "<six digits><padding>\n", about a kilobyte, so a number is never cut short.
constexpr std::uint64_t kFirstNumber = 100000;
const std::string kPadding(1017, 'x');
constexpr std::size_t kLineBytes = 6 + 1017 + 1;

// A collector on 127.0.0.1 that is restarted while the agent writes to it: its first connection
// reads `readFirst` bytes of events and stops reading; on `restart` it shuts that connection down
// (from then on its TCP takes nothing more), takes what its socket still held without handing it
// on (`discarded`), and closes it, with SO_LINGER 0 when `reset`. Later connections are read to
// their end. Over TLS when given a certificate. One connection at a time, on its own thread.
class RestartingCollector {
public:
  RestartingCollector(std::size_t readFirst, bool reset, const std::filesystem::path& certificate,
                      const std::filesystem::path& key)
      : readFirst_(readFirst), reset_(reset) {
    if (!certificate.empty()) {
      context_ = SSL_CTX_new(TLS_server_method());
      if (context_ == nullptr ||
          SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context_);
        throw std::runtime_error("cannot load the collector's certificate");
      }
    }
    listener_ = vexlo_test::bindLoopback("127.0.0.1", 0, SOCK_STREAM, port_);
    // A fixed receive buffer (no growth): what the restart drops stays small.
    const int receive_buffer = 128 * 1024;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (::listen(listener_, 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~RestartingCollector() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      restart_ = true;
      ::shutdown(listener_, SHUT_RDWR);
      if (client_ >= 0) {
        ::shutdown(client_, SHUT_RDWR);
      }
    }
    changed_.notify_all();
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }

  std::uint16_t port() const { return port_; }
  // Bytes of events the first connection read before it stopped, and those its socket holds unread.
  std::size_t readBeforeStop() const {
    std::lock_guard lock(mutex_);
    return readBeforeStop_;
  }
  std::size_t heldUnread() const {
    std::lock_guard lock(mutex_);
    int held = 0;
    if (!stalled_ || client_ < 0 || ::ioctl(client_, FIONREAD, &held) != 0) {
      return 0;
    }
    return static_cast<std::size_t>(held);
  }
  bool stalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
  }
  void restart() {
    {
      std::lock_guard lock(mutex_);
      restart_ = true;
    }
    changed_.notify_all();
  }
  bool restarted() const {
    std::lock_guard lock(mutex_);
    return restarted_;
  }
  // The event numbers of the complete lines read, over all connections, in order.
  std::vector<std::uint64_t> numbers() const {
    std::lock_guard lock(mutex_);
    return numbers_;
  }
  // Complete lines that are not one whole event.
  std::size_t malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
  }
  // The numbers of the events whose lines begin in what the restart dropped (the collector's TCP
  // took them, the collector never read them), the one cut by the stop included.
  std::set<std::uint64_t> dropped() const {
    std::lock_guard lock(mutex_);
    std::set<std::uint64_t> found;
    // It begins with the line the stop cut, where a line begins.
    for (std::size_t start = 0; start + 6 <= discarded_.size();) {
      found.insert(std::stoull(discarded_.substr(start, 6)));
      const std::size_t end = discarded_.find('\n', start);
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
    return found;
  }

private:
  // Reads into `buffer`; 0 at the end of the connection.
  long receive(int client, SSL* ssl, char* buffer, std::size_t size) {
    if (ssl != nullptr) {
      const int got = SSL_read(ssl, buffer, static_cast<int>(size));
      return got > 0 ? got : 0;
    }
    for (;;) {
      const ssize_t got = ::recv(client, buffer, size, 0);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      return got > 0 ? got : 0;
    }
  }

  void take(std::string& pending) {
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = pending.substr(start, end - start);
      const bool whole = line.size() == kLineBytes - 1 &&
                         std::all_of(line.begin(), line.begin() + 6, ::isdigit) &&
                         line.compare(6, std::string::npos, kPadding) == 0;
      std::lock_guard lock(mutex_);
      if (whole) {
        numbers_.push_back(std::stoull(line.substr(0, 6)));
      } else {
        ++malformed_;
      }
    }
    pending.erase(0, start);
  }

  void serve() {
    // A TLS write to an agent that has gone fails instead of ending the test process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (bool first = true;; first = false) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;  // stopped
      }
      {
        std::lock_guard lock(mutex_);
        if (stopped_) {
          ::close(client);
          return;
        }
        client_ = client;
      }
      SSL* ssl = nullptr;
      if (context_ != nullptr) {
        ssl = SSL_new(context_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ssl = nullptr;
          std::lock_guard lock(mutex_);
          ::close(client);
          client_ = -1;
          continue;
        }
      }
      std::string pending;
      std::vector<char> buffer(65536);
      std::size_t read = 0;
      while (!first || read < readFirst_) {
        const std::size_t want = first ? std::min(buffer.size(), readFirst_ - read) : buffer.size();
        const long got = receive(client, ssl, buffer.data(), want);
        if (got == 0) {
          break;
        }
        read += static_cast<std::size_t>(got);
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        take(pending);
      }
      if (first) {
        std::unique_lock lock(mutex_);
        readBeforeStop_ = read;
        stalled_ = true;
        changed_.wait(lock, [this] { return restart_; });
        // Shut down first: from here its TCP refuses further data, so what it held is all it
        // took and never handed on.
        ::shutdown(client, SHUT_RDWR);
        lock.unlock();
        std::string discarded = pending;
        for (long got; (got = receive(client, ssl, buffer.data(), buffer.size())) > 0;) {
          discarded.append(buffer.data(), static_cast<std::size_t>(got));
        }
        lock.lock();
        discarded_ = std::move(discarded);
        if (reset_) {
          const linger abort{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
      }
      SSL_free(ssl);
      std::lock_guard lock(mutex_);
      ::close(client);
      client_ = -1;
      restarted_ = restarted_ || first;
    }
  }

  const std::size_t readFirst_;
  const bool reset_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> numbers_;  // guarded by mutex_
  std::size_t malformed_ = 0;           // guarded by mutex_
  std::size_t readBeforeStop_ = 0;      // guarded by mutex_
  std::string discarded_;               // guarded by mutex_
  int client_ = -1;                     // guarded by mutex_
  bool stalled_ = false;                // guarded by mutex_
  bool restart_ = false;                // guarded by mutex_
  bool restarted_ = false;              // guarded by mutex_
  bool stopped_ = false;                // guarded by mutex_
  std::thread thread_;
};

struct Restart {
  const char* name;
  bool tls;
  bool reset;
  // Complete lines the collector may get twice: over TCP, which sends again from the line holding
  // the first byte its collector did not acknowledge, one; over TLS, which sends whole transfers
  // again, a transfer's worth.
  std::size_t duplicatesAllowed;
};

void PrintTo(const Restart& restart, std::ostream* out) {
  *out << restart.name;
}

class CollectorRestartTest : public testing::TestWithParam<Restart> {};

TEST_P(CollectorRestartTest, EventsItNeverAcknowledgedArriveOnTheNextConnection) {
  const Restart& c = GetParam();
  vexlo_test::LogCapture log;
  const std::uint64_t count = 6000;
  RestartingCollector collector(300000, c.reset,
                                c.tls ? vexlo_test::peerCertificate("leaf") : "",
                                c.tls ? vexlo_test::peerKey("leaf") : "");
  const std::uint16_t port = collector.port();
  Pipeline pipeline([&](boost::asio::io_context& io) -> std::shared_ptr<Vexlo::NetworkDestination> {
    if (c.tls) {
      return std::make_shared<Vexlo::SSLTCPNetworkDestination>(io, "127.0.0.1", port, Vexlo::ANY);
    }
    return std::make_shared<Vexlo::TCPNetworkDestination>(io, "127.0.0.1", port);
  });
  for (std::uint64_t n = kFirstNumber; n < kFirstNumber + count; ++n) {
    ASSERT_TRUE(pushNumbered(*pipeline.queue, n, false, kPadding));
  }
  // The collector stops reading; the agent writes on until it has counted delivered a good many
  // events that the collector's TCP does not hold: they wait in the agent's socket.
  ASSERT_TRUE(runUntil(pipeline.io, [&] {
    return collector.stalled() &&
           pipeline.delivered.size() * kLineBytes >
               collector.readBeforeStop() + collector.heldUnread() + 100 * kLineBytes;
  })) << pipeline.delivered.size() << " delivered; " << collector.heldUnread() << " bytes held";
  collector.restart();
  ASSERT_TRUE(runUntil(pipeline.io, [&] { return collector.restarted(); }));
  const std::set<std::uint64_t> dropped = collector.dropped();
  auto missing = [&] {
    const std::vector<std::uint64_t> got = collector.numbers();
    const std::set<std::uint64_t> seen(got.begin(), got.end());
    std::vector<std::uint64_t> absent;
    for (std::uint64_t n = kFirstNumber; n < kFirstNumber + count; ++n) {
      if (seen.count(n) == 0 && dropped.count(n) == 0) {
        absent.push_back(n);
      }
    }
    return absent;
  };
  const bool complete = runUntil(pipeline.io, [&] {
    return pipeline.delivered.size() == count && missing().empty();
  });
  const std::vector<std::uint64_t> absent = missing();
  EXPECT_TRUE(complete && absent.empty())
      << absent.size() << " event(s) never arrived, from " << (absent.empty() ? 0 : absent.front())
      << " to " << (absent.empty() ? 0 : absent.back()) << "; " << pipeline.delivered.size()
      << " of " << count << " delivered; the restart dropped " << dropped.size()
      << " the collector's TCP had taken; " << pipeline.destination->getStatusText();

  // In order: leaving out repeats, each number comes after the one before it.
  const std::vector<std::uint64_t> got = collector.numbers();
  std::set<std::uint64_t> seen;
  std::uint64_t last = 0;
  std::size_t duplicates = 0;
  std::size_t out_of_order = 0;
  for (std::uint64_t n : got) {
    if (!seen.insert(n).second) {
      ++duplicates;
      continue;
    }
    out_of_order += n < last ? 1 : 0;
    last = n;
  }
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_LE(duplicates, c.duplicatesAllowed);
  EXPECT_EQ(collector.malformed(), 0u);
  EXPECT_TRUE(log.contains("never acknowledged")) << "the events sent again went unmentioned";
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, CollectorRestartTest,
    testing::Values(Restart{"TcpCloses", false, false, 1}, Restart{"TcpResets", false, true, 1},
                    Restart{"TlsCloses", true, false,
                            Vexlo::TCPNetworkDestination::kMaxBatchEvents}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
