// vexlo/delivery/udp_network_destination.h
//
// `UDPNetworkDestination` delivers each event as one datagram: it resolves the host once, takes the
// first address as its peer, opens a datagram socket of that address's family (so a name that
// resolves to IPv6 first works) and sends each formatted line unchanged, never split or cut. It
// never connects, so it is available as soon as the name is resolved:
//   resolution fails      -> Resolve Failed, Resolve Delay 30 s, Initial, resolve again
//   a send fails          -> Send Failed, Connect Delay 30 s, Initial, resolve again
//   no send end in 60 s   -> the socket is closed, which fails the send
// A line longer than one datagram can carry is counted in the statistics, logged with its first
// 200 bytes (source and record) and completes with `boost::asio::error::message_size`: it is
// dropped for this destination, the ones after it go on.
//
// Thread: the delivery thread, except what NetworkDestination allows other threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "vexlo/delivery/network_destination.h"

namespace Vexlo {

class UDPNetworkDestination : public NetworkDestination {
public:
  static constexpr std::chrono::microseconds kResolveRetry{30000000};
  static constexpr std::chrono::microseconds kConnectRetry{30000000};
  static constexpr std::chrono::microseconds kSendTimeout{60000000};

  // Starts resolving at once.
  UDPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port);
  ~UDPNetworkDestination() override;

  bool isAvailable() const override;
  // host ":" port ":UDP:" and the state text.
  std::string getStatusText() const override;
  // The host HTML-escaped (apostrophes too), ":", the port and " (UDP)".
  std::string getDisplayName() const override;
  // Throws std::runtime_error "UDPDestination Not Available" when not available.
  void send(std::string text, Completion completion) override;

private:
  void connect();
  void resolve();
  void onResolve(const boost::system::error_code& error,
                 const boost::asio::ip::udp::resolver::results_type& results);
  void onSend(const boost::system::error_code& error, const Completion& completion);
  void onDelayTimer(const boost::system::error_code& error, NetworkDestinationState state);

  boost::asio::ip::udp::resolver resolver_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint peer_;
  const std::string host_;
  const std::uint16_t port_;
  std::string sendText_;  // what is being sent, kept until the send completes
};

}  // namespace Vexlo
