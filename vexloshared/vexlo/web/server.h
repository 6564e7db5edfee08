// vexlo/web/server.h
//
// The HTTPS listener of the web console: one acceptor, a connection per accepted socket, and one
// I/O loop served by the thread that calls `run` and a pool of threads. The TLS context's cipher,
// group and version settings are applied once, when the server is built; connections only read the
// context.
//
// Thread: `run` on the web-server thread; `pause`, `stop`, `set_loopback_only` from the controlling
// thread; the request handler is called on every pool thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vexlo/foundation/log.h"
#include "vexlo/web/connection.h"
#include "vexlo/web/connection_manager.h"

namespace http::server {

class request_handler;

// How long a connection may live from its accept to its close: handshake, request, reply and TLS
// shutdown together. Console pages are small; a client slower than this is a stuck one.
inline constexpr std::chrono::seconds kConnectionDeadline{30};
// How long a connection may take from its accept to a whole request header, TLS handshake
// included. A browser sends its request as soon as the handshake is done; a socket that stays
// silent or trickles its header is holding a place in the table for nothing.
inline constexpr std::chrono::seconds kRequestDeadline{5};

// How long the body of a request may take after its header. Console forms and uploads are small;
// a body that does not keep arriving is holding a place in the table for nothing.
inline constexpr std::chrono::seconds kBodyDeadline{10};
// How long the TLS close may take after the reply is written: our close notification goes out, and
// the peer's is waited for this long at most before the socket is closed.
inline constexpr std::chrono::seconds kCloseDeadline{1};

// Open connections at most: far above what browsers and load runs open, far below the descriptors
// a process may hold (the installed unit raises the descriptor limit well above twice the cap). A
// smaller descriptor limit lowers it.
inline constexpr std::size_t kMaxConnections = 1024;

// How long accepting pauses when the process has no descriptor left for a new connection and
// every connection is running a handler: the listening socket stays readable meanwhile, and
// accepting again at once would only spin.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{200};

struct server_options {
  std::chrono::steady_clock::duration connection_deadline = kConnectionDeadline;
  std::chrono::steady_clock::duration request_deadline = kRequestDeadline;
  std::chrono::steady_clock::duration body_deadline = kBodyDeadline;
  // Serve loopback peers only; on until the owner knows a console password is set.
  bool loopback_only = true;
};

class server {
public:
  // Resolves `address` and `port`, listens, applies the TLS settings to `context` and starts
  // accepting; logs a warning when it serves loopback peers only. Throws
  // boost::system::system_error naming the failed step ("resolve", "open", "set_option", "bind",
  // "listen").
  server(const std::string& address, const std::string& port, request_handler& handler,
         boost::asio::ssl::context& context, int tls_restriction, const std::string& log_channel,
         const server_options& options = {});
  // Stops the loop and joins every pool thread still running.
  virtual ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Serves the loop on this thread and on 8 new threads per hardware thread until the loop is
  // stopped. Returns at once after `stop`, and once after a `pause` that came before it. Throws
  // std::system_error when a thread cannot be created.
  void run();
  // Stops the loop; accepting and connection I/O halt with their state kept until the next run.
  void pause();
  // Closes the listening socket, stops the loop and joins the pool threads. Throws
  // boost::system::system_error ("close") when the socket cannot be closed.
  void stop();

  // While on, only loopback peers are served (the console has no password yet).
  void set_loopback_only(bool on);
  // The port the listener is bound to.
  unsigned short port() const { return port_; }
  std::size_t connection_count() const { return connection_manager_.size(); }

private:
  // A new connection object, then accept_next().
  void start_accept();
  // One asynchronous accept into the pending connection.
  void accept_next();
  void handle_accept(const boost::system::error_code& error);
  // Out of descriptors (or kernel memory): a connection not running a handler is closed and the
  // accept tried again once its descriptor is free; when none may be closed, accepting pauses for
  // kAcceptRetryDelay. Logged once per shortage (see accept_succeeded).
  void handle_shortage(const boost::system::error_code& error);
  // Ends the shortage, logging how many connections it closed, once the set has fallen to half of
  // what it held when the shortage began: until then descriptors are still short and the next
  // accept would likely fail again.
  void accept_succeeded();
  void refuse(const std::string& address);

  connection_policy policy_;  // before the loop: connections refer to it until they go
  Vexlo::log::Logger logger_;
  boost::asio::io_context io_context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_retry_;
  // Only the accept's handlers touch these, one at a time:
  bool accept_starved_ = false;            // a descriptor shortage lasts
  std::size_t starved_connections_ = 0;    // connections open when it began
  std::uint64_t closed_for_descriptors_ = 0;  // connections closed for it
  connection_manager connection_manager_;
  std::shared_ptr<ssl_connection> new_connection_;
  int tls_restriction_;
  request_handler& request_handler_;
  boost::asio::ssl::context& context_;
  std::string log_channel_;
  unsigned short port_ = 0;

  std::mutex run_mutex_;
  bool pause_pending_ = false;        // guarded by run_mutex_
  bool stopped_ = false;              // guarded by run_mutex_
  std::vector<std::thread> threads_;  // guarded by run_mutex_
};

// Applies the console's TLS settings to `context`: OpenSSL's automatic Diffie-Hellman groups, the
// P-256 curve for key exchange, and by restriction either TLS 1.3 as the minimum (1) or the list of
// GCM suites for TLS 1.2 (0); then the TLS 1.3 suites. Failures are logged on "---" and the context
// keeps what it had.
void configure_tls(boost::asio::ssl::context& context, int tls_restriction);

}  // namespace http::server
