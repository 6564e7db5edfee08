/*
 * Adds a key agreement to the TLS connection: after the handshake the two sides swap enciphered
 * public values, and the agent sends a hash of the agreed secret before the destination becomes
 * Connected. onHandshake picks the number size and calls startAuthentication, whose asynchronous
 * read leads to onPublicToken and, with an answer, to finishAuthentication. One template type runs
 * through a whole attempt, since it selects the key pair kept in Exchange. A late timeout or read
 * finds the state or the stream changed and leaves the connection alone.
 */
#include "vexlo/delivery/ssl_auth_tcp_network_destination.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <iterator>
#include <utility>

#include "vexlo/delivery/detail/delivery_log.h"
#include "vexlo/delivery/detail/tls_stream.h"
#include "vexlo/delivery/diffie_hellman.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/common.h"
#include "vexlo/settings/agent_settings.h"

namespace Vexlo {

using boost::asio::ip::tcp;

// Holds a slot for each number size, and pair<T>() picks the one for the running attempt. A read
// that fills the buffer to its limit without finding a line feed ends with an error.
struct SSLAuthTCPNetworkDestination::Exchange {
  boost::asio::streambuf buffer{kMaxAnswerBytes};
  std::shared_ptr<DiffieHellman64> pair64;
  std::shared_ptr<DiffieHellman1024> pair1024;

  template <typename T>
  std::shared_ptr<DiffieHellman<T>>& pair();
};

template <>
std::shared_ptr<DiffieHellman64>& SSLAuthTCPNetworkDestination::Exchange::pair<std::uint64_t>() {
  return pair64;
}

template <>
std::shared_ptr<DiffieHellman1024>&
SSLAuthTCPNetworkDestination::Exchange::pair<DiffieHellmanUint1024>() {
  return pair1024;
}

namespace {

// Gives both the destination key, from the configured text, and the key of the last message, from
// the collector's public value. The text is hashed as received: another spelling of the same
// number would give another key.
std::string exchangeKey(const std::string& text) {
  return deriveKeyHex(sha256Hex(text), kCipherKeyBytes, std::string(kLegacyAuthenticationConstant));
}

}  // namespace

SSLAuthTCPNetworkDestination::SSLAuthTCPNetworkDestination(boost::asio::io_context& io,
                                                           std::string host, std::uint16_t port,
                                                           std::int32_t verificationMode,
                                                           const std::string& authKey)
    : SSLTCPNetworkDestination(io, std::move(host), port, verificationMode),
      destinationKey_(exchangeKey(authKey)),
      exchange_(std::make_shared<Exchange>()) {
  // Collectors rely on these fixed values, so they stay; the operator is told where they are in use
  // (the key itself is never named).
  if (authKey == kDestinationKeyPlaceholder) {
    VEXLO_LOG(detail::diffieHellmanLog(), warning)
        << "SSLAuthTCPNetworkDestination :  No authentication key is set for " << getHost() << ":"
        << getPort() << ": the built-in placeholder key is in use";
  }
  VEXLO_LOG(detail::diffieHellmanLog(), warning)
      << "SSLAuthTCPNetworkDestination :  The authentication exchange with " << getHost() << ":"
      << getPort() << " enciphers with the fixed built-in IV that collectors expect";
}

SSLAuthTCPNetworkDestination::~SSLAuthTCPNetworkDestination() = default;

std::string SSLAuthTCPNetworkDestination::getDisplayName() const {
  return targetDisplayName(getHost(), getPort(), "TLS_AUTH TCP");
}

void SSLAuthTCPNetworkDestination::onHandshake(const boost::system::error_code& error) {
  if (getState() != static_cast<std::int32_t>(NetworkDestinationState::Handshake)) {
    return;  // an attempt the timeout or a restart gave up on
  }
  cancelDelay();
  if (error) {
    onHandshakeError(error);
    return;
  }
  handshakeFailures_ = 0;
  // Counted before the choice, so the first attempt is number 1 and uses 1024 bits, the second 64,
  // the third 1024 again. A successful handshake does not reset it; an answer does.
  ++attempts_;
  const int answer = attempts_ % 2 == 1 ? startAuthentication<DiffieHellmanUint1024>()
                                        : startAuthentication<std::uint64_t>();
  VEXLO_LOG(detail::diffieHellmanLog(), debug)
      << "Authentication (" << attempts_ << ") = " << answer;
}

template <typename T>
int SSLAuthTCPNetworkDestination::startAuthentication() {
  // Bytes left by an earlier connection can never be part of this one's answer.
  exchange_->buffer.consume(exchange_->buffer.size());
  std::shared_ptr<DiffieHellman<T>> pair;
  DiffieHellmanMessage message;
  try {
    pair = std::make_shared<DiffieHellman<T>>();
    // Kept in exchange_ because finishAuthentication needs the same pair again, after the
    // asynchronous read, to compute the shared secret.
    exchange_->pair<T>() = pair;
    message.ok = message.encrypt(DiffieHellman<T>::toText(pair->getPublicKey()), destinationKey_);
  } catch (const EntropyError& failure) {
    VEXLO_LOG(detail::diffieHellmanLog(), debug) << "No key pair : " << failure.what();
    message.ok = false;
  }
  if (!message.ok) {
    VEXLO_LOG(detail::diffieHellmanLog(), error)
        << "SSLAuthTCPNetworkDestination :  Error while encrypting public token for host "
        << getHost();
    restart(false, NetworkDestinationState::ConnectFailed);
    return 1;
  }
  boost::system::error_code write_error;
  if (writeNow(message.token, write_error) == 0) {
    VEXLO_LOG(detail::diffieHellmanLog(), error)
        << "SSLAuthTCPNetworkDestination :  Error while sending public token for host" << getHost();
    VEXLO_LOG(detail::diffieHellmanLog(), error)
        << "SSLAuthTCPNetworkDestination :  Error Message :" << write_error.message();
    restart(false, NetworkDestinationState::ConnectFailed);
    return 2;
  }
  // The timeout and read handlers below act only in this state, so it has to be set before either
  // can run.
  setState(NetworkDestinationState::AuthenticatingTLS);
  boost::system::error_code ignored;
  getSocket().set_option(tcp::no_delay(true), ignored);
  waitDelay(kAuthenticationTimeout, [this](const boost::system::error_code& wait_error) {
    if (wait_error != boost::asio::error::operation_aborted) {
      onAuthenticationTimeout();
    }
  });
  // The captured stream keeps the TLS object alive until the read ends, and the captured exchange
  // keeps the buffer it fills. While the old stream exists no new one can have its address, so
  // onPublicToken can tell them apart by pointer.
  boost::asio::async_read_until(stream()->tls, exchange_->buffer, '\n',
                                guard([this, keep = stream(), exchange = exchange_](
                                          const boost::system::error_code& error, std::size_t) {
                                  onPublicToken<T>(error, keep.get());
                                }));
  return 0;
}

// The check covers an expiry already queued when cancelDelay ran: its handler arrives without the
// aborted error although the exchange has moved on. After a real timeout attempts_ keeps its
// value, so the next attempt uses the other number size.
void SSLAuthTCPNetworkDestination::onAuthenticationTimeout() {
  if (getState() != static_cast<std::int32_t>(NetworkDestinationState::AuthenticatingTLS)) {
    return;
  }
  VEXLO_LOG(detail::diffieHellmanLog(), trace)
      << "SSLAuthTCPNetworkDestination :  Authentication timeout";
  restart(true, NetworkDestinationState::ConnectFailed);
}

template <typename T>
void SSLAuthTCPNetworkDestination::onPublicToken(const boost::system::error_code& error,
                                                 const void* stream_used) {
  // A read from an abandoned connection may end while a newer one is authenticating, so the state
  // alone is not enough. Such a read is logged but must not restart the newer connection.
  const bool waiting =
      getState() == static_cast<std::int32_t>(NetworkDestinationState::AuthenticatingTLS) &&
      stream_used == stream().get();
  if (error || !waiting) {
    VEXLO_LOG(detail::diffieHellmanLog(), warning)
        << "SSLAuthTCPNetworkDestination :  Error while reading public token for host " << getHost()
        << " : " << error.message() << " : state " << getState();
    if (!waiting) {
      return;
    }
    // Without an answer, attempts 1 to 6 restart through Initial and soon try the other size; from
    // 7 on the restart goes through ConnectFailed and waits longer. The counter is not reset here,
    // so attempt 8, with 64 bits, also takes the longer wait.
    if (attempts_ >= kAttemptsBeforeDelay) {
      VEXLO_LOG(detail::diffieHellmanLog(), error)
          << "SSLAuthTCPNetworkDestination :  Authentication failed.";
      restart(false, NetworkDestinationState::ConnectFailed);
    } else if (attempts_ == 1) {
      VEXLO_LOG(detail::diffieHellmanLog(), debug)
          << "SSLAuthTCPNetworkDestination :  Failling back to legacy authentication.";
      restart(false, NetworkDestinationState::Initial);
    } else {
      VEXLO_LOG(detail::diffieHellmanLog(), error)
          << "SSLAuthTCPNetworkDestination :  Failling back to legacy authentication (" << attempts_
          << ")";
      restart(false, NetworkDestinationState::Initial);
    }
    return;
  }
  // An answer ends the count even if it fails to decipher below, so the next attempt starts with
  // 1024 bits again.
  attempts_ = 0;
  cancelDelay();
  // The read may have taken in bytes after the line feed, so the whole buffer is copied, line feed
  // included. The copy must precede the consume, since data only views the buffer's memory.
  const auto data = exchange_->buffer.data();
  const std::string answer(boost::asio::buffers_begin(data), boost::asio::buffers_end(data));
  exchange_->buffer.consume(exchange_->buffer.size());
  finishAuthentication<T>(answer);
}

// The authentication timeout is already cancelled here, so each failing branch must restart the
// connection itself, or it would stay in AuthenticatingTLS.
template <typename T>
void SSLAuthTCPNetworkDestination::finishAuthentication(const std::string& answer) {
  const DiffieHellmanMessage reply(answer, destinationKey_, false);
  if (!reply.ok) {
    VEXLO_LOG(detail::diffieHellmanLog(), error)
        << "SSLAuthTCPNetworkDestination :  Error while decrypting public token for host "
        << getHost();
    restart(false, NetworkDestinationState::ConnectFailed);
    return;
  }
  const std::shared_ptr<DiffieHellman<T>>& pair = exchange_->pair<T>();
  const std::optional<T> peer = DiffieHellman<T>::fromText(reply.value);
  if (!peer || !pair) {
    VEXLO_LOG(detail::diffieHellmanLog(), error)
        << "SSLAuthTCPNetworkDestination :  Invalid public token received for host " << getHost();
    restart(false, NetworkDestinationState::ConnectFailed);
    return;
  }
  const std::string proof = sha256Hex(DiffieHellman<T>::toText(pair->computeSharedSecret(*peer)));
  const DiffieHellmanMessage message(proof, exchangeKey(reply.value), true);
  if (!message.ok) {
    VEXLO_LOG(detail::diffieHellmanLog(), error)
        << "SSLAuthTCPNetworkDestination :  Error while encrypting shared secret for host "
        << getHost();
    restart(false, NetworkDestinationState::ConnectFailed);
    return;
  }
  boost::system::error_code write_error;
  if (writeNow(message.token, write_error) == 0) {
    VEXLO_LOG(detail::diffieHellmanLog(), error)
        << "SSLAuthTCPNetworkDestination :  Error while sending shared secret for host "
        << getHost();
    restart(false, NetworkDestinationState::ConnectFailed);
    return;
  }
  // Set only once the proof is written, and before sendAgainThenReady, so that call finds the
  // destination in an available state. Entering Connected also clears the last failure reason.
  setState(NetworkDestinationState::Connected);
  resetRetryDelay();
  startRead();
  sendAgainThenReady();
}

}  // namespace Vexlo
