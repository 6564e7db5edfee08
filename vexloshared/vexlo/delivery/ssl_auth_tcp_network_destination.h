// vexlo/delivery/ssl_auth_tcp_network_destination.h
//
// `SSLAuthTCPNetworkDestination` is the TLS destination with an authentication exchange after each
// handshake and before the first event. Inside the TLS stream, as single enciphered lines
// (DiffieHellmanMessage):
//   1. agent -> collector: the agent's key-agreement public value, under the destination key;
//   2. collector -> agent: the collector's public value, under the destination key, within 5 s;
//   3. agent -> collector: SHA-256 of the agreed secret, under a key derived from message 2.
// Only after message 3 is the destination Connected. The destination key is derived from the
// destination's configured authentication key.
//
// Each attempt uses 1024-bit or 64-bit numbers, by an attempt counter that counts handshakes since
// the last answer: odd 1024, even 64 ("legacy" collectors understand only 64 bits and drop the
// connection at a 1024-bit message). A dropped attempt reconnects after 1 s; from the seventh
// attempt in a row without an answer, after the 30-second connect delay. Every other failure of the
// exchange is logged and waits the connect delay.
//
// Messages 1 and 3 are written synchronously on the delivery thread (they are short); the answer is
// read asynchronously into a buffer of at most kMaxAnswerBytes: a longer line is a failed read.
//
// Thread: the delivery thread, as the TLS destination.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vexlo/delivery/ssl_tcp_network_destination.h"

namespace Vexlo {

class SSLAuthTCPNetworkDestination : public SSLTCPNetworkDestination {
public:
  static constexpr std::chrono::microseconds kAuthenticationTimeout{5000000};
  // The longest legal answer is 865 characters (a 1024-bit value); anything far beyond is no
  // collector's.
  static constexpr std::size_t kMaxAnswerBytes = 4096;
  // Attempts without an answer after which each failed one waits the connect delay.
  static constexpr std::uint16_t kAttemptsBeforeDelay = 7;

  // `authKey` is the destination's authentication key, deciphered. Starts resolving at once.
  SSLAuthTCPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port,
                               std::int32_t verificationMode, const std::string& authKey);
  ~SSLAuthTCPNetworkDestination() override;

  // The host HTML-escaped (apostrophes too), ":", the port and " (TLS_AUTH TCP)".
  std::string getDisplayName() const override;
  // Starts the exchange after a successful handshake.
  void onHandshake(const boost::system::error_code& error) override;

private:
  struct Exchange;  // receive buffer and the key pair of the running attempt

  // Sends message 1 and starts reading the answer: 0 done, 1 not enciphered, 2 not written.
  template <typename T>
  int startAuthentication();
  template <typename T>
  void onPublicToken(const boost::system::error_code& error, const void* stream);
  template <typename T>
  void finishAuthentication(const std::string& answer);
  void onAuthenticationTimeout();

  std::string destinationKey_;
  std::uint16_t attempts_ = 0;
  // Shared with a pending read, which fills its buffer even when it ends after the destination.
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace Vexlo
