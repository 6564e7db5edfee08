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
#include "vexlo/delivery/detail/tcp_counters.h"

namespace Vexlo {

using boost::asio::ip::tcp;

TCPNetworkDestination::TCPNetworkDestination(boost::asio::io_context& io, std::string host,
                                             std::uint16_t port)
    : NetworkDestination(io), host_(std::move(host)), port_(port), socket_(io), resolver_(io) {
  setState(NetworkDestinationState::Initial);
  TCPNetworkDestination::connect();
}

TCPNetworkDestination::~TCPNetworkDestination() {
  const std::size_t waiting = sendAgainSizes_.size() + resending_;
  if (waiting != 0) {
    VEXLO_LOG(detail::tcpLog(), warning)
        << "TCPNetworkDestination :  " << waiting << " event(s) that the collector at " << host_
        << ":" << port_
        << " never acknowledged before its connection ended are lost: the destination was "
           "closed before a new connection took them";
  }
  resolver_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

bool TCPNetworkDestination::isAvailable() const {
  // While a new connection takes what the last one's collector never acknowledged, the queue's
  // events wait behind them.
  return isConnectedOrSending() && resending_ == 0;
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
  sendAgainThenReady();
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
  readOneByte();
}

void TCPNetworkDestination::readOneByte() {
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
  keepUnacknowledged();
  if (getState() == static_cast<std::int32_t>(NetworkDestinationState::Connected)) {
    restart(false, NetworkDestinationState::ConnectFailed);
  } else if (getState() == static_cast<std::int32_t>(NetworkDestinationState::Sending)) {
    // A write waiting for room the collector will never give (it stopped reading and keeps its
    // socket open, so nothing resets the connection) would hold the destination until its system
    // drops the connection: end the write, which fails and restarts as above.
    boost::system::error_code ignored;
    getSocket().cancel(ignored);
  }
}

void TCPNetworkDestination::send(std::string text, Completion completion) {
  const std::vector<std::size_t> sizes{text.size()};
  sendBatch(text, sizes, std::move(completion));
}

void TCPNetworkDestination::sendBatch(std::string& texts, const std::vector<std::size_t>& sizes,
                                      Completion completion) {
  sendText_.swap(texts);
  writeSendText(sizes, std::move(completion));
}

void TCPNetworkDestination::writeSendText(std::vector<std::size_t> sizes, Completion completion) {
  setState(NetworkDestinationState::Sending);
  boost::asio::async_write(
      getSocket(), boost::asio::buffer(sendText_),
      boost::asio::bind_executor(
          strand(), guard([this, sizes = std::move(sizes), completion = std::move(completion)](
                              const boost::system::error_code& error, std::size_t bytes) mutable {
            onWrite(error, bytes, std::move(sizes), completion);
          })));
}

void TCPNetworkDestination::onWrite(const boost::system::error_code& write_error,
                                    std::size_t /*bytes*/, std::vector<std::size_t> sizes,
                                    const Completion& completion) {
  cancelDelay();
  // A write that completed, or that the read ended, after the collector closed the connection.
  const boost::system::error_code error =
      (!write_error || write_error == boost::asio::error::operation_aborted) && connectionLost_
          ? boost::asio::error::connection_reset
          : write_error;
  if (error) {
    VEXLO_LOG(detail::tcpLog(), trace)
        << "TCPNetworkDestination :  Error while sending the data : " << error.value() << " : "
        << error.message();
    noteFailure(error.message());
    setState(NetworkDestinationState::SendFailed);
    keepUnacknowledged();
    if (resending_ != 0) {
      // Still the oldest: they go first again on the next connection.
      sendText_.append(sendAgainText_);
      sendAgainText_.swap(sendText_);
      sendText_.clear();
      sizes.insert(sizes.end(), sendAgainSizes_.begin(), sendAgainSizes_.end());
      sendAgainSizes_.swap(sizes);
      resending_ = 0;
    }
    restart(false, NetworkDestinationState::ConnectFailed);
  } else {
    if (resending_ != 0) {
      // Counted in the statistics when they were first written.
      VEXLO_LOG(detail::tcpLog(), warning)
          << "TCPNetworkDestination :  " << resending_ << " event(s) sent again to " << host_ << ":"
          << port_
          << ": the collector never acknowledged them before its last connection ended";
      resending_ = 0;
    } else {
      getStatistics().update(sizes);
    }
    setState(NetworkDestinationState::Connected);
    keepWritten(std::move(sizes));
  }
  boost::asio::post(ioContext(), [completion, error] { completion(error); });
}

void TCPNetworkDestination::sendAgainThenReady() {
  // The transfers kept count in the bytes of the connection they were written on: none of them
  // can be told apart by this one's counts.
  unacknowledged_.clear();
  if (sendAgainSizes_.empty()) {
    postReady();
    return;
  }
  std::vector<std::size_t> sizes;
  sizes.swap(sendAgainSizes_);
  sendText_.swap(sendAgainText_);
  sendAgainText_.clear();
  resending_ = sizes.size();
  writeSendText(std::move(sizes), guard([this](const boost::system::error_code& error) {
                  if (!error) {
                    postReady();
                  }
                }));
}

void TCPNetworkDestination::keepWritten(std::vector<std::size_t> sizes) {
  std::uint64_t written = 0;
  std::uint64_t acknowledged = 0;
  if (!detail::tcpBytesWritten(getSocket().native_handle(), written, acknowledged)) {
    unacknowledged_.clear();  // unknown: nothing can be told apart, so nothing is kept
    return;
  }
  unacknowledged_.push_back({std::move(sendText_), std::move(sizes), written});
  sendText_.clear();
  while (!unacknowledged_.empty() && unacknowledged_.front().end <= acknowledged) {
    // An acknowledged transfer's buffer serves the caller's next batch, so batches allocate
    // nothing in the common case of a collector that keeps up.
    std::string& text = unacknowledged_.front().text;
    if (text.capacity() > sendText_.capacity()) {
      text.clear();
      sendText_.swap(text);
    }
    unacknowledged_.pop_front();
  }
}

void TCPNetworkDestination::keepUnacknowledged() {
  if (unacknowledged_.empty()) {
    return;
  }
  std::uint64_t acknowledged = 0;
  if (!detail::tcpBytesAcknowledged(getSocket().native_handle(), acknowledged)) {
    unacknowledged_.clear();
    return;
  }
  for (WrittenTransfer& transfer : unacknowledged_) {
    if (transfer.end <= acknowledged) {
      continue;
    }
    std::size_t first = 0;   // the first event to send again
    std::size_t offset = 0;  // where its text begins
    if (carriesTextsAsWritten()) {
      std::uint64_t line_end =
          transfer.end - std::min<std::uint64_t>(transfer.end, transfer.text.size());
      for (; first < transfer.sizes.size(); ++first) {
        line_end += transfer.sizes[first];
        if (line_end > acknowledged) {
          break;
        }
        offset += transfer.sizes[first];
      }
    }
    if (offset == 0 && sendAgainText_.empty()) {
      sendAgainText_.swap(transfer.text);
    } else {
      sendAgainText_.append(transfer.text, offset, std::string::npos);
    }
    sendAgainSizes_.insert(sendAgainSizes_.end(), transfer.sizes.begin() + first,
                           transfer.sizes.end());
  }
  unacknowledged_.clear();
}

void TCPNetworkDestination::closeSocket() {
  boost::system::error_code ignored;
  getSocket().shutdown(tcp::socket::shutdown_both, ignored);
  getSocket().close(ignored);
}

}  // namespace Vexlo
