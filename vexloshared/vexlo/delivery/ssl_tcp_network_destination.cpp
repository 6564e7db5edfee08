#include "vexlo/delivery/ssl_tcp_network_destination.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "vexlo/delivery/detail/delivery_log.h"
#include "vexlo/delivery/detail/tls_stream.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/foundation/common.h"
#include "vexlo/platform/certificate_store.h"
#include "vexlo/platform/system.h"

namespace Vexlo {
namespace {

namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

// The one client context of every TLS destination, made on first use. It holds no trust store, so
// the library's own verdict on a collector is always "unverified" and the verify callback decides.
ssl::context& clientContext() {
  static ssl::context context = [] {
    ssl::context made(ssl::context::tls_client);
    // The oldest protocol the system's policy allows, and never below TLS 1.2.
    SSL_CTX* native = made.native_handle();
    const long configured = SSL_CTX_get_min_proto_version(native);
    if (configured == 0 || configured < TLS1_2_VERSION) {
      SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    }
    made.set_options(ssl::context::no_compression);
    return made;
  }();
  return context;
}

}  // namespace

SSLTCPNetworkDestination::Stream::Stream(boost::asio::io_context& io) : tls(io, clientContext()) {}

SSLTCPNetworkDestination::SSLTCPNetworkDestination(boost::asio::io_context& io, std::string host,
                                                   std::uint16_t port,
                                                   std::int32_t verificationMode)
    : TCPNetworkDestination(io, std::move(host), port), verificationMode_(verificationMode) {
  // No restart wait is armed here: the resolution the TCP constructor started is the first attempt,
  // and a second one started a second later would race it on the same socket.
  newStream();
  if (verificationMode_ != STRICT) {
    VEXLO_LOG(detail::sslLog(), warning)
        << "SSLTCPNetworkDestination :  Certificate verification is off (ANY) for " << getHost()
        << ":" << getPort() << ": the collector's certificate is accepted unchecked";
  }
}

SSLTCPNetworkDestination::~SSLTCPNetworkDestination() {
  // Ends the stream's pending operations; their handlers keep it until they have run.
  boost::system::error_code ignored;
  stream_->tls.next_layer().close(ignored);
}

std::string SSLTCPNetworkDestination::getStatusText() const {
  return targetStatusText(getHost(), getPort(), "TLS TCP");
}

std::string SSLTCPNetworkDestination::getDisplayName() const {
  return targetDisplayName(getHost(), getPort(), "TLS TCP");
}

void SSLTCPNetworkDestination::newStream() {
  if (stream_) {
    boost::system::error_code ignored;
    stream_->tls.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->tls.next_layer().close(ignored);
  }
  stream_ = std::make_shared<Stream>(ioContext());
  stream_->tls.set_verify_callback([this](bool preverified, ssl::verify_context& context) {
    return verifyCertificate(preverified, context);
  });
  stream_->tls.set_verify_mode(ssl::verify_peer);
}

tcp::socket& SSLTCPNetworkDestination::getSocket() { return stream_->tls.next_layer(); }

void SSLTCPNetworkDestination::restart(bool keepStream, NetworkDestinationState state) {
  // Always a fresh stream, whatever `keepStream` asks: a stream that has finished a handshake would
  // "resume" it on the next connection without any exchange and write garbage to the peer.
  newStream();
  TCPNetworkDestination::restart(keepStream, state);
}

void SSLTCPNetworkDestination::onConnect(const boost::system::error_code& error,
                                         std::vector<tcp::endpoint> remaining) {
  cancelDelay();
  if (!error) {
    setState(NetworkDestinationState::Handshake);
    stream_->tls.async_handshake(
        ssl::stream_base::client,
        guard([this, keep = stream_](const boost::system::error_code& result) {
          if (keep == stream_) {
            onHandshake(result);
          }
        }));
    waitDelay(kHandshakeTimeout, [this](const boost::system::error_code& wait_error) {
      if (wait_error != boost::asio::error::operation_aborted) {
        onHandshakeTimeout();
      }
    });
    return;
  }
  if (!remaining.empty()) {
    closeSocket();
    connectTo(std::move(remaining));
    return;
  }
  VEXLO_LOG(detail::sslLog(), error)
      << "SSLTCPNetworkDestination :  Error while connecting to host " << getHost() << " : "
      << error.message();
  noteFailure(error.message());
  restart(false, NetworkDestinationState::ConnectFailed);
}

void SSLTCPNetworkDestination::onHandshakeTimeout() {
  if (getState() != static_cast<std::int32_t>(NetworkDestinationState::Handshake)) {
    return;
  }
  VEXLO_LOG(detail::sslLog(), error) << "SSLTCPNetworkDestination :  Handshake timeout";
  noteFailure("TLS handshake timed out");
  restart(true, NetworkDestinationState::ConnectFailed);
}

void SSLTCPNetworkDestination::onHandshake(const boost::system::error_code& error) {
  // A handshake the timeout or a restart gave up on ends here with an error: it is no failure of
  // the current attempt, and must not cut the connect delay short.
  if (getState() != static_cast<std::int32_t>(NetworkDestinationState::Handshake)) {
    return;
  }
  cancelDelay();
  if (error) {
    onHandshakeError(error);
    return;
  }
  setState(NetworkDestinationState::Connected);
  handshakeFailures_ = 0;
  resetRetryDelay();
  boost::system::error_code ignored;
  getSocket().set_option(tcp::no_delay(true), ignored);
  startRead();
  sendAgainThenReady();
}

void SSLTCPNetworkDestination::onHandshakeError(const boost::system::error_code& error) {
  ++handshakeFailures_;
  if (handshakeFailures_ >= kHandshakeFailuresBeforeDelay) {
    VEXLO_LOG(detail::sslLog(), error) << "SSLTCPNetworkDestination :  Error while handshake "
                                       << getHost() << " : " << error.message();
    noteFailure("TLS handshake failed: " + error.message());
    handshakeFailures_ = 0;
    restart(false, NetworkDestinationState::ConnectFailed);
    return;
  }
  restart(false, NetworkDestinationState::Initial);
}

bool SSLTCPNetworkDestination::verifyCertificate(bool preverified, ssl::verify_context& context) {
  X509* certificate = X509_STORE_CTX_get_current_cert(context.native_handle());
  if (certificate == nullptr) {
    return false;
  }
  char subject[256] = {};
  X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
  VEXLO_LOG(detail::sslLog(), trace) << "Received a certfificate with the common name for "
                                        "SSLTCPNetworkDestination verifyCertificate: "
                                     << escapeControlCharacters(subject);
  if (verificationMode_ == STRICT) {
    VEXLO_LOG(detail::sslLog(), trace) << "Validating Certificate";
    const bool accepted = System::instance()->getCertificateStore().verifyCertificateChain(
        preverified, context, getHost());
    VEXLO_LOG(detail::sslLog(), trace)
        << "Validation Result for host : " << getHost() << " : " << (accepted ? "1" : "0");
    return accepted;
  }
  VEXLO_LOG(detail::sslLog(), trace) << "Accepting Certificate (SSL_ANY set)";
  return true;
}

void SSLTCPNetworkDestination::writeSendText(std::vector<std::size_t> sizes,
                                             Completion completion) {
  boost::asio::async_write(
      stream_->tls, boost::asio::buffer(sendText_),
      boost::asio::bind_executor(
          strand(), guard([this, keep = stream_, sizes = std::move(sizes),
                           completion = std::move(completion)](
                              const boost::system::error_code& error, std::size_t bytes) mutable {
            onWrite(error, bytes, std::move(sizes), completion);
          })));
}

void SSLTCPNetworkDestination::readOneByte() {
  // A collector that ends the session with close_notify may keep the connection open while it
  // waits for ours, and its TLS drops whatever comes meanwhile although its TCP acknowledged it:
  // read through the stream, where that end is seen, as a TCP close is beneath it.
  boost::asio::async_read(stream_->tls, boost::asio::buffer(&stream_->readByte, 1),
                          guard([this, keep = stream_](const boost::system::error_code& error,
                                                       std::size_t) {
                            if (keep == stream_) {
                              onRead(error);
                            }
                          }));
}

std::size_t SSLTCPNetworkDestination::writeNow(const std::string& text,
                                               boost::system::error_code& error) {
  error.clear();
  return boost::asio::write(stream_->tls, boost::asio::buffer(text), error);
}

}  // namespace Vexlo
