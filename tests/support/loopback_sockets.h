// tests/support/loopback_sockets.h
//
// Plain TCP sockets of the tests that flood a server on loopback: a connection from a chosen
// address of 127.0.0.0/8 (so that one machine stands for many peers), and whether the server has
// closed one. Header only.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vexlo_test {

// A socket from `source` (any address of 127.0.0.0/8) connected to `endpoint`; null when the
// connection failed.
inline std::unique_ptr<boost::asio::ip::tcp::socket> connectFrom(
    boost::asio::io_context& io, const std::string& source,
    const boost::asio::ip::tcp::endpoint& endpoint) {
  using boost::asio::ip::tcp;
  auto socket = std::make_unique<tcp::socket>(io);
  boost::system::error_code error;
  socket->open(tcp::v4(), error);
  if (!error) {
    socket->bind(tcp::endpoint(boost::asio::ip::make_address(source), 0), error);
  }
  if (!error) {
    socket->connect(endpoint, error);
  }
  return error ? nullptr : std::move(socket);
}

// True when the server has closed `socket` (end of file or reset). Whatever the server sent
// before (TLS records, session tickets) is read and dropped.
inline bool closedNow(boost::asio::ip::tcp::socket& socket) {
  socket.non_blocking(true);
  char buffer[4096];
  boost::system::error_code error;
  while (!error) {
    socket.read_some(boost::asio::buffer(buffer), error);
  }
  return error != boost::asio::error::would_block;
}

}  // namespace vexlo_test
