/*
 * Sends each text as one UDP datagram to a resolved peer, driven by a state kept in the base
 * class. The constructor starts resolving; success makes the destination available, and `send`
 * then hands its text to the socket while a timer watches it. Both failure paths set a failed
 * state and call `connect`, which picks the next step from that state alone, so the state must be
 * set before each such call. Completions are posted to the io_context, not called directly.
 */
#include "vexlo/delivery/udp_network_destination.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "vexlo/delivery/detail/delivery_log.h"
#include "vexlo/foundation/character_boundary.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {

using boost::asio::ip::udp;

namespace {

// The largest payload one datagram can carry over the peer's protocol: anything longer fails in
// the socket layer every time it is tried.
std::size_t maxDatagramPayload(const udp::endpoint& peer) {
  // The UDP length field counts up to 65535 bytes including its 8-byte header, which leaves 65527
  // over IPv6. The IPv4 total length also covers the 20-byte IP header: 65535 - 20 - 8 = 65507.
  return peer.address().is_v6() ? 65527 : 65507;
}

// The start of a line enough to tell its source and record (every layout names them first), as
// an outside text in the log.
std::string lineStart(const std::string& line) {
  constexpr std::size_t kShownBytes = 200;
  return escapeControlCharacters(line.substr(0, characterBoundary(line, kShownBytes)));
}

}  // namespace

UDPNetworkDestination::UDPNetworkDestination(boost::asio::io_context& io, std::string host,
                                             std::uint16_t port)
    : NetworkDestination(io), resolver_(io), socket_(io), host_(std::move(host)), port_(port) {
  // `connect` switches on the state, and only Initial makes it resolve.
  setState(NetworkDestinationState::Initial);
  connect();
}

UDPNetworkDestination::~UDPNetworkDestination() {
  resolver_.cancel();
  // The overload taking an error code does not throw, which matters in a destructor.
  boost::system::error_code ignored;
  socket_.close(ignored);
}

bool UDPNetworkDestination::isAvailable() const {
  return isConnectedOrSending();
}

std::string UDPNetworkDestination::getStatusText() const {
  return targetStatusText(host_, port_, "UDP");
}

std::string UDPNetworkDestination::getDisplayName() const {
  return targetDisplayName(host_, port_, "UDP");
}

// Takes the one step that follows from the current state; both retry waits end in Initial, so
// every retry resolves the name again.
void UDPNetworkDestination::connect() {
  switch (static_cast<NetworkDestinationState>(getState())) {
    case NetworkDestinationState::Initial:
      resolve();
      break;
    case NetworkDestinationState::ResolveFailed:
      setState(NetworkDestinationState::ResolveDelay);
      waitDelay(kResolveRetry, [this](const boost::system::error_code& error) {
        onDelayTimer(error, NetworkDestinationState::Initial);
      });
      break;
    case NetworkDestinationState::SendFailed: {
      boost::system::error_code ignored;
      socket_.close(ignored);
      setState(NetworkDestinationState::ConnectDelay);
      waitDelay(kConnectRetry, [this](const boost::system::error_code& error) {
        onDelayTimer(error, NetworkDestinationState::Initial);
      });
      break;
    }
    // The other states have a step under way or need none, so a call here changes nothing.
    default:
      break;
  }
}

void UDPNetworkDestination::resolve() {
  setState(NetworkDestinationState::Resolving);
  resolver_.async_resolve(
      host_, std::to_string(port_),
      guard([this](const boost::system::error_code& error,
                   const udp::resolver::results_type& results) { onResolve(error, results); }));
}

void UDPNetworkDestination::onResolve(const boost::system::error_code& error,
                                      const udp::resolver::results_type& results) {
  // An empty result counts as a failure too, since `begin()` is dereferenced below.
  if (error || results.empty()) {
    VEXLO_LOG(detail::tcpLog(), error)
        << "UDPNetworkDestination :  Handle resolve destination failed " << host_ << ":" << port_
        << ": " << resolveFailure(error);
    noteFailure(resolveFailure(error));
    setState(NetworkDestinationState::ResolveFailed);
    connect();
    return;
  }
  setState(NetworkDestinationState::Connected);
  postReady();
  peer_ = results.begin()->endpoint();
  // The socket follows the peer's address family: an IPv4 socket cannot send to an IPv6 peer.
  boost::system::error_code open_error;
  // Opening a socket that is already open fails, so one left from an earlier resolve is closed
  // first.
  if (socket_.is_open()) {
    socket_.close(open_error);
  }
  socket_.open(peer_.protocol(), open_error);
  if (open_error) {
    VEXLO_LOG(detail::tcpLog(), error)
        << "UDPNetworkDestination : Handle resolve destination failed " << host_ << ":" << port_
        << " : " << open_error.message();
  }
}

void UDPNetworkDestination::send(std::string text, Completion completion) {
  if (!isAvailable()) {
    throw std::runtime_error("UDPDestination Not Available");
  }
  // Checked before the state changes: for an IPv4 peer 65507 bytes go out, while 65508 are dropped
  // and the destination stays available.
  if (text.size() > maxDatagramPayload(peer_)) {
    getStatistics().noteTooLarge();
    VEXLO_LOG(detail::tcpLog(), error)
        << "UDPNetworkDestination :  Event of " << text.size() << " bytes does not fit in one "
        << "datagram to " << host_ << ":" << port_ << ", dropped: " << lineStart(text);
    // Posted so that the completion cannot run inside the caller's `send`.
    boost::asio::post(ioContext(), [completion = std::move(completion)] {
      completion(boost::asio::error::message_size);
    });
    return;
  }
  sendText_ = std::move(text);
  setState(NetworkDestinationState::Sending);
  waitDelay(kSendTimeout, [this](const boost::system::error_code& error) {
    onDelayTimer(error, NetworkDestinationState::SendFailed);
  });
  // The buffer only points at the text, so it has to refer to the member: the parameter is gone
  // once `send` returns.
  socket_.async_send_to(
      boost::asio::buffer(sendText_), peer_,
      boost::asio::bind_executor(
          strand(), guard([this, completion = std::move(completion)](
                              const boost::system::error_code& error, std::size_t bytes) {
            // The bound guards the narrowing cast to 32 bits.
            if (!error && bytes <= std::numeric_limits<std::uint32_t>::max()) {
              getStatistics().update(static_cast<std::uint32_t>(bytes));
            }
            onSend(error, completion);
          })));
}

void UDPNetworkDestination::onSend(const boost::system::error_code& error,
                                   const Completion& completion) {
  // Stops the send timeout before anything else: `connect` below starts a new wait, which a later
  // cancel would end.
  cancelDelay();
  if (error == boost::asio::error::message_size) {
    // The network's own limit turned out smaller than the protocol's: as above, this line can
    // never go, so the state stays as it was.
    getStatistics().noteTooLarge();
    VEXLO_LOG(detail::tcpLog(), error)
        << "UDPNetworkDestination :  Event of " << sendText_.size()
        << " bytes does not fit in one datagram to " << host_ << ":" << port_
        << ", dropped: " << lineStart(sendText_);
    setState(NetworkDestinationState::Connected);
  } else if (error) {
    VEXLO_LOG(detail::tcpLog(), trace)
        << "UDPNetworkDestination :  Error while sending the data : " << error.value() << " : "
        << error.message();
    setState(NetworkDestinationState::SendFailed);
    connect();
  } else {
    setState(NetworkDestinationState::Connected);
  }
  // Posted after the state is settled, so the completion sees whether the destination is
  // available; `error` is captured by value because the reference does not outlive this call.
  boost::asio::post(ioContext(), [completion, error] { completion(error); });
}

// Shared end of all three waits, with `state` saying where to go next. After a 60 s send timeout
// it is SendFailed, so `connect` begins the 30 s wait; after that wait it is Initial, so `connect`
// resolves.
void UDPNetworkDestination::onDelayTimer(const boost::system::error_code& error,
                                         NetworkDestinationState state) {
  // A cancelled wait arrives here with an error and must not close the socket or touch the state.
  if (error) {
    return;
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
  setState(state);
  connect();
}

}  // namespace Vexlo
