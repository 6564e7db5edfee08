// vexlo/delivery/ssl_tcp_network_destination.h
//
// `SSLTCPNetworkDestination` delivers events to a collector over TLS on a TCP connection. It is the
// TCP destination (resolution, delays, drain read, write completion) with a TLS stream in place of
// the plain socket and a handshake between connecting and Connected:
//   connected          -> Handshake, handshake within 10 s
//   handshake done     -> Connected (available)
//   handshake failed   -> Initial after 1 s, four times in a row silently; the fifth time logged,
//                         Connect Failed, Connect Delay 30 s
//   handshake timeout  -> Connect Failed, Connect Delay 30 s
// Every new connection gets a fresh TLS stream: a stream that has been through a handshake holds
// that session and must never be reused on another connection.
//
// Verification: STRICT asks the process's certificate store whether the collector's chain is
// trusted for this host; ANY accepts any certificate, and says so with a warning when the
// destination is made. All TLS destinations share one client context: TLS 1.2 at least (the
// system's policy), no compression, no trust store of its own (the store decides), no server name.
//
// Thread: the delivery thread, as the TCP destination.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexlo/delivery/tcp_network_destination.h"

namespace boost::asio::ssl {
class verify_context;
}

namespace Vexlo {

class SSLTCPNetworkDestination : public TCPNetworkDestination {
public:
  static constexpr std::chrono::microseconds kHandshakeTimeout{10000000};
  // Handshake failures in a row after which the destination waits the connect delay.
  static constexpr std::uint32_t kHandshakeFailuresBeforeDelay = 5;

  // Starts resolving at once. `verificationMode` is VerificationMode (ANY 0, STRICT 1).
  SSLTCPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port,
                           std::int32_t verificationMode);
  ~SSLTCPNetworkDestination() override;

  // host ":" port ":TLS TCP:" and the state text.
  std::string getStatusText() const override;
  // The host HTML-escaped (apostrophes too), ":", the port and " (TLS TCP)".
  std::string getDisplayName() const override;
  void onConnect(const boost::system::error_code& error,
                 std::vector<boost::asio::ip::tcp::endpoint> remaining) override;
  boost::asio::ip::tcp::socket& getSocket() override;
  // As the TCP destination's, on a fresh TLS stream for the next connection.
  void restart(bool keepStream, NetworkDestinationState state) override;
  // The end of the TLS handshake. A completion that arrives when the destination has moved on
  // (timeout, close) is ignored.
  virtual void onHandshake(const boost::system::error_code& error);

  // The peer-verification callback of every stream: ANY accepts, STRICT asks the certificate store.
  // `preverified` is the TLS library's own verdict (always false: the context has no trust store).
  bool verifyCertificate(bool preverified, boost::asio::ssl::verify_context& context);

protected:
  struct Stream;  // the TLS stream over its TCP socket

  // The handshake-failure step: counts the failure and restarts (see the file comment).
  void onHandshakeError(const boost::system::error_code& error);
  // Writes through the TLS stream; the destination stays Connected while it writes.
  void writeSendText(std::vector<std::size_t> sizes, Completion completion) override;
  // Reads through the TLS stream, so that the collector's close_notify ends the connection.
  void readOneByte() override;
  // The bytes on the wire are TLS records: what the collector did not acknowledge is sent again
  // by whole transfers.
  bool carriesTextsAsWritten() const override { return false; }
  // Writes all of `text` through the stream on this thread, blocking until done or failed. The
  // number of bytes written; `error` set when none was.
  std::size_t writeNow(const std::string& text, boost::system::error_code& error);
  // The current stream, for steps that must keep it alive until their completion runs.
  const std::shared_ptr<Stream>& stream() const { return stream_; }
  std::uint32_t handshakeFailures_ = 0;

private:
  void newStream();
  void onHandshakeTimeout();

  const std::int32_t verificationMode_;
  std::shared_ptr<Stream> stream_;
};

}  // namespace Vexlo
