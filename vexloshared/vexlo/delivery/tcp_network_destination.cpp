#include "vexlo/delivery/tcp_network_destination.h"

#include <algorithm>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "vexlo/delivery/detail/delivery_log.h"

namespace Vexlo {

using boost::asio::ip::tcp;

TCPNetworkDestination::TCPNetworkDestination(boost::asio::io_context& io, std::string host,
                                             std::uint16_t port)
    : NetworkDestination(io), host_(std::move(host)), port_(port), socket_(io), resolver_(io) {
  setState(NetworkDestinationState::Initial);
  TCPNetworkDestination::connect();
}

TCPNetworkDestination::~TCPNetworkDestination() {
  resolver_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

bool TCPNetworkDestination::isAvailable() const {
  return isConnectedOrSending();
}

std::string TCPNetworkDestination::getStatusText() const {
  return targetStatusText(host_, port_, "TCP");
}

std::string TCPNetworkDestination::getDisplayName() const {
  return targetDisplayName(host_, port_, "TCP");
}

std::chrono::microseconds TCPNetworkDestination::retryDelay(unsigned failures,
                                                            std::chrono::microseconds longest) {
  constexpr std::chrono::microseconds kSecond{1000000};
  if (failures <= kQuickRetries) {
    return std::min(kSecond / 2, longest);
  }
  const unsigned doublings = std::min(failures - kQuickRetries - 1, 5u);
  return std::min(kSecond * (1u << doublings), longest);
}

void TCPNetworkDestination::connect() {
  switch (static_cast<NetworkDestinationState>(getState())) {
    case NetworkDestinationState::Initial:
      resolve();
      break;
    case NetworkDestinationState::ResolveFailed:
      setState(NetworkDestinationState::ResolveDelay);
      waitDelay(retryDelay(++failures_, kResolveRetry), [this](const boost::system::error_code& error) {
        onDelayTimer(error, NetworkDestinationState::Initial);
      });
      break;
    case NetworkDestinationState::ConnectFailed:
      setState(NetworkDestinationState::ConnectDelay);
      waitDelay(retryDelay(++failures_, kConnectRetry), [this](const boost::system::error_code& error) {
        onDelayTimer(error, NetworkDestinationState::Initial);
      });
      break;
    default:
      break;
  }
}

void TCPNetworkDestination::resolve() {
  setState(NetworkDestinationState::Resolving);
  resolver_.async_resolve(
      host_, std::to_string(port_),
      guard([this](const boost::system::error_code& error,
                   const tcp::resolver::results_type& results) { onResolve(error, results); }));
}

void TCPNetworkDestination::onResolve(const boost::system::error_code& error,
                                      const tcp::resolver::results_type& results) {
  if (error || results.empty()) {
    VEXLO_LOG(detail::tcpLog(), error)
        << "TCPNetworkDestination :  Handle resolve destination failed " << host_ << ":" << port_
        << ": " << resolveFailure(error);
    noteFailure(resolveFailure(error));
    setState(NetworkDestinationState::ResolveFailed);
    connect();
    return;
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    endpoints.push_back(entry.endpoint());
  }
  setState(NetworkDestinationState::Connecting);
  connectTo(std::move(endpoints));
}

void TCPNetworkDestination::connectTo(std::vector<tcp::endpoint> endpoints) {
  const tcp::endpoint target = endpoints.front();
  endpoints.erase(endpoints.begin());
  tcp::socket& socket = getSocket();
  if (!socket.is_open()) {
    boost::system::error_code open_error;
    socket.open(target.protocol(), open_error);
    if (open_error) {
      boost::asio::post(ioContext(), guard([this, open_error, rest = std::move(endpoints)] {
                          onConnect(open_error, rest);
                        }));
      return;
    }
  }
  socket.async_connect(
      target, guard([this, rest = std::move(endpoints)](const boost::system::error_code& error) {
        onConnect(error, rest);
      }));
}

void TCPNetworkDestination::onConnect(const boost::system::error_code& error,
                                      std::vector<tcp::endpoint> remaining) {
  if (error) {
    if (!remaining.empty()) {
      closeSocket();
      connectTo(std::move(remaining));
      return;
    }
    VEXLO_LOG(detail::tcpLog(), error)
        << "TCPNetworkDestination :  Handle connect failed " << host_ << ":" << port_ << ": "
        << error.message();
    noteFailure(error.message());
    setState(NetworkDestinationState::ConnectFailed);
    connect();
    return;
  }
  setState(NetworkDestinationState::Connected);
  connectionLost_ = false;
  resetRetryDelay();
  boost::system::error_code ignored;
  getSocket().set_option(tcp::no_delay(true), ignored);
  startRead();
  postReady();
}

tcp::socket& TCPNetworkDestination::getSocket() {
  return socket_;
}

void TCPNetworkDestination::restart(bool /*keepStream*/, NetworkDestinationState state) {
  cancelDelay();
  setState(state);
  waitDelay(kRestartWait,
            [this, state](const boost::system::error_code& error) { onDelayTimer(error, state); });
}

void TCPNetworkDestination::onDelayTimer(const boost::system::error_code& error,
                                         NetworkDestinationState state) {
  if (error) {
    return;
  }
  cancelDelay();
  closeSocket();
  setState(state);
  connect();
}

void TCPNetworkDestination::startRead() {
  // Every connection, plain or TLS, starts its drain read once it is ready for events: a close seen
  // on an earlier connection says nothing about this one.
  connectionLost_ = false;
  boost::asio::async_read(
      getSocket(), boost::asio::buffer(&readByte_, 1),
      guard([this](const boost::system::error_code& error, std::size_t) { onRead(error); }));
}

void TCPNetworkDestination::onRead(const boost::system::error_code& error) {
  if (!error) {
    startRead();
    return;
  }
  if (error == boost::asio::error::operation_aborted) {
    return;  // our own close
  }
  // The collector closed or reset the connection. Writing on would put events into a connection
  // nobody reads, where they are lost although the write succeeds: end it now, as after a failed
  // write. A write in flight is reported failed, so its events go again after reconnecting.
  VEXLO_LOG(detail::tcpLog(), trace)
      << "TCPNetworkDestination :  Connection closed by the collector : " << error.value() << " : "
      << error.message();
  noteFailure("the collector closed the connection (" + error.message() + ")");
  connectionLost_ = true;
  if (getState() == static_cast<std::int32_t>(NetworkDestinationState::Connected)) {
    restart(false, NetworkDestinationState::ConnectFailed);
  }
}

void TCPNetworkDestination::send(std::string text, Completion completion) {
  const std::vector<std::size_t> sizes{text.size()};
  sendBatch(text, sizes, std::move(completion));
}

void TCPNetworkDestination::sendBatch(std::string& texts, const std::vector<std::size_t>& sizes,
                                      Completion completion) {
  sendText_.swap(texts);
  setState(NetworkDestinationState::Sending);
  boost::asio::async_write(
      getSocket(), boost::asio::buffer(sendText_),
      boost::asio::bind_executor(
          strand(), guard([this, sizes, completion = std::move(completion)](
                              const boost::system::error_code& error, std::size_t bytes) {
            onWrite(error, bytes, sizes, completion);
          })));
}

void TCPNetworkDestination::onWrite(const boost::system::error_code& write_error,
                                    std::size_t /*bytes*/, const std::vector<std::size_t>& sizes,
                                    const Completion& completion) {
  cancelDelay();
  const boost::system::error_code error =
      !write_error && connectionLost_ ? boost::asio::error::connection_reset : write_error;
  if (error) {
    VEXLO_LOG(detail::tcpLog(), trace)
        << "TCPNetworkDestination :  Error while sending the data : " << error.value() << " : "
        << error.message();
    noteFailure(error.message());
    setState(NetworkDestinationState::SendFailed);
    restart(false, NetworkDestinationState::ConnectFailed);
  } else {
    getStatistics().update(sizes);
    setState(NetworkDestinationState::Connected);
  }
  boost::asio::post(ioContext(), [completion, error] { completion(error); });
}

void TCPNetworkDestination::closeSocket() {
  boost::system::error_code ignored;
  getSocket().shutdown(tcp::socket::shutdown_both, ignored);
  getSocket().close(ignored);
}

}  // namespace Vexlo
