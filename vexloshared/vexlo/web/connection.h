// vexlo/web/connection.h
//
// One accepted console connection: TLS handshake, one request, one reply, TLS shutdown, close.
// There is no keep-alive. A plain HTTP request on the TLS port is answered, unencrypted, with the
// stock 301 page. Deadlines: from the accept, a short one by which the handshake and a whole
// request header must be done and a longer one for the whole exchange; from the end of the header,
// a short one for the body; from the reply's end, a second for the TLS close. When one passes, the
// connection is stopped, so a client that never finishes its handshake, its header or its body,
// never reads its reply or never answers the close, holds a socket for a bounded time only.
//
// Only the server and its connections see sockets; include this inside the web subsystem only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "vexlo/foundation/log.h"
#include "vexlo/web/connection_manager.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/request_parser.h"

namespace http::server {

class request_handler;

// What the server decides for all of its connections. Lives in the server, longer than any
// connection; read from any pool thread.
struct connection_policy {
  std::chrono::steady_clock::duration deadline{};          // accept to close
  std::chrono::steady_clock::duration request_deadline{};  // accept to a whole request header
  std::chrono::steady_clock::duration body_deadline{};     // whole header to whole body
  std::chrono::steady_clock::duration close_deadline{};    // reply written to socket closed
  // While set, peers other than loopback addresses are closed before their handshake.
  std::atomic<bool> loopback_only{true};
  Vexlo::log::Logger* logger = nullptr;  // the server's channel
};

// The abstract connection: the request being read, its reply and parser, the read buffer.
class base_connection {
public:
  base_connection(connection_manager& manager, request_handler& handler);
  base_connection(const base_connection&) = delete;
  base_connection& operator=(const base_connection&) = delete;
  virtual ~base_connection() = default;

  // Begins serving the accepted socket. Called by the manager under its lock.
  virtual void start() = 0;
  // Shuts the socket down and closes it; errors are ignored.
  virtual void stop() = 0;
  // Stops the connection from another thread (the manager closing it to make room): the stop runs
  // where the connection's own handlers run, and `then` (when set) after it. Called under the
  // manager's lock.
  virtual void evict(std::function<void()> then) = 0;

protected:
  request request_;
  reply reply_;
  request_parser request_parser_;
  std::array<char, 8192> buffer_{};
  connection_manager& connection_manager_;
  request_handler& request_handler_;
};

// Thread: every handler of one connection runs on the connection's own strand, so its members are
// touched by one thread at a time.
class ssl_connection : public std::enable_shared_from_this<ssl_connection>, public base_connection {
public:
  ssl_connection(boost::asio::io_context& io, boost::asio::ssl::context& context,
                 connection_manager& manager, request_handler& handler,
                 const connection_policy& policy);

  boost::asio::ip::tcp::socket& socket() { return stream_.next_layer(); }

  void start() override;
  void stop() override;
  void evict(std::function<void()> then) override;

private:
  void begin();
  void handle_handshake(const boost::system::error_code& error);
  void do_read();
  void handle_read(const boost::system::error_code& error, std::size_t bytes);
  void write_reply();
  void handle_write(const boost::system::error_code& error);
  void handle_plain_write(const boost::system::error_code& error);
  void do_shutdown();
  void handle_shutdown(const boost::system::error_code& error);
  void handle_io_error(const boost::system::error_code& error);
  void handle_deadline(const boost::system::error_code& error);
  void arm_deadline(std::chrono::steady_clock::time_point at);
  // The end of the whole exchange: the connection's deadline from its accept, not counting the
  // time the handler took.
  std::chrono::steady_clock::time_point exchange_deadline() const;
  // The request header is in: the body, when one is to come, has its own short deadline.
  void header_received();
  // Tells the manager where the exchange is: only a running handler keeps it from being closed
  // to make room.
  void advance(connection_stage stage);
  void stop_through_manager();

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  boost::asio::steady_timer deadline_;
  const connection_policy& policy_;
  std::string reply_bytes_;  // the reply as written; alive until the write completes
  std::chrono::steady_clock::time_point accepted_at_{};
  std::chrono::steady_clock::duration handling_time_{};
  bool header_received_ = false;
  bool stopped_ = false;
};

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool isLoopback(const boost::asio::ip::address& address);

}  // namespace http::server
