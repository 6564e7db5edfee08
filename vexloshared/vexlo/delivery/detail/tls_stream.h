// vexlo/delivery/detail/tls_stream.h
//
// The TLS stream of the TLS destinations, for their two source files only: a client TLS stream over
// its own TCP socket, made from the one client context of every TLS destination.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "vexlo/delivery/ssl_tcp_network_destination.h"

namespace Vexlo {

struct SSLTCPNetworkDestination::Stream {
  explicit Stream(boost::asio::io_context& io);  // with the shared client context
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls;
  char readByte = 0;  // what the drain read takes, discarded
};

}  // namespace Vexlo
