// tests/vexloshared/vexlo/vocabulary/network_clients_test.cpp
#include "vexlo/vocabulary/network_clients.h"

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/ssl/context.hpp>

#include "line_reading_child.h"
#include "support/child_process.h"
#include "support/temp_state_root.h"

namespace {

TEST(TlsClientContext, CarriesNothingBeyondTheLibraryDefaults) {
  SSL_CTX* shared = Vexlo::tlsClientContext().native_handle();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> fresh(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(shared), SSL_CTX_get_min_proto_version(fresh.get()));
  EXPECT_EQ(SSL_CTX_get_max_proto_version(shared), SSL_CTX_get_max_proto_version(fresh.get()));
  EXPECT_EQ(SSL_CTX_get_security_level(shared), SSL_CTX_get_security_level(fresh.get()));
  EXPECT_EQ(SSL_CTX_get_options(shared), SSL_CTX_get_options(fresh.get()) | SSL_OP_NO_COMPRESSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(shared), SSL_VERIFY_NONE);
  EXPECT_EQ(SSL_CTX_get0_certificate(shared), nullptr);
  EXPECT_EQ(&Vexlo::tlsClientContext(), &Vexlo::tlsClientContext());
}

// A TLS server on loopback, started by the test: `openssl s_server` with a throw-away certificate,
// in its status-page mode, which does not read its standard input.
class TlsPeer {
 public:
  TlsPeer(const std::filesystem::path& dir, const std::vector<std::string>& protocol_options) {
    const auto key = (dir / "key.pem").string();
    const auto cert = (dir / "cert.pem").string();
    const auto made = vexlo_test::runCommand(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"});
    EXPECT_TRUE(made && made->exitCode == 0);
    std::vector<std::string> argv{"openssl", "s_server", "-accept",  "127.0.0.1:0", "-cert", cert,
                                  "-key",    key,        "-naccept", "1",           "-www"};
    argv.insert(argv.end(), protocol_options.begin(), protocol_options.end());
    server_ = std::make_unique<vexlo_test::LineReadingChild>(argv);
    std::string line;
    while (server_->readLine(line)) {
      if (line.rfind("ACCEPT ", 0) == 0) {
        port_ = std::stoi(line.substr(line.rfind(':') + 1));
        break;
      }
    }
  }

  int port() const { return port_; }

 private:
  std::unique_ptr<vexlo_test::LineReadingChild> server_;
  int port_ = 0;
};

// Connects to the peer and runs a TLS handshake on a stream made from the shared context. Returns
// the negotiated protocol version, or 0 when the handshake fails.
int handshakeVersion(int port) {
  // The peer may close first; a write to it must fail, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int version = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    SSL* ssl = SSL_new(Vexlo::tlsClientContext().native_handle());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      version = SSL_version(ssl);
    }
    SSL_free(ssl);
  }
  close(fd);
  return version;
}

TEST(TlsClientContext, ConnectsOverTls12AndTls13) {
  vexlo_test::TempDir dir;
  {
    TlsPeer peer(dir.path(), {"-tls1_2"});
    ASSERT_NE(peer.port(), 0);
    EXPECT_EQ(handshakeVersion(peer.port()), TLS1_2_VERSION);
  }
  {
    TlsPeer peer(dir.path(), {"-tls1_3"});
    ASSERT_NE(peer.port(), 0);
    EXPECT_EQ(handshakeVersion(peer.port()), TLS1_3_VERSION);
  }
}

// Nothing on the shared context lowers the system's protocol floor: a peer that can only speak
// TLS 1.0 is refused.
TEST(TlsClientContext, KeepsTheSystemProtocolFloor) {
  vexlo_test::TempDir dir;
  TlsPeer peer(dir.path(), {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  ASSERT_NE(peer.port(), 0);
  EXPECT_EQ(handshakeVersion(peer.port()), 0);
}

TEST(CurlInitHolder, IsSharedWhileAliveAndMadeAgainAfterwards) {
  std::weak_ptr<Vexlo::CurlInitHolder> first_seen;
  {
    auto first = Vexlo::curlInitHolder();
    auto second = Vexlo::curlInitHolder();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    first_seen = first;
  }
  // The last owner is gone: the holder (and with it libcurl's global state) has been released.
  EXPECT_TRUE(first_seen.expired());
  auto again = Vexlo::curlInitHolder();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(first_seen.expired());
  EXPECT_EQ(again.use_count(), 1);
}

TEST(CurlInitHolder, GivesOneHolderToThreadsAskingAtOnce) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<Vexlo::CurlInitHolder>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&got, i] { got[i] = Vexlo::curlInitHolder(); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto& holder : got) {
    EXPECT_EQ(holder, got.front());
  }
}

}  // namespace
