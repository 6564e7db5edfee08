// vexlo/web/server.cpp
#include "vexlo/web/server.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include <sys/resource.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>

namespace http::server {
namespace {

// Used by configure_tls unless the restriction is 1. In OpenSSL's syntax a '!' entry removes
// ciphers for good, so no later entry can bring them back.
constexpr const char* kTls12Ciphers =
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-"
    "SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-SHA256:DHE-RSA-AES128-SHA256:"
    "ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:!CAMELLIA:!CBC:!DES-CBC3-"
    "SHA:!aNULL:"
    "!eNULL:!EXPORT:!DES:!RC4:!MD5:!PSK:!aECDH:!EDH-DSS-DES-CBC3-SHA:!EDH-RSA-"
    "DES-CBC3-SHA:"
    "!KRB5-DES-CBC3-SHA";
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";

// The connection cap, lowered to half the descriptors the process may open when that is less, so
// that a full set still leaves descriptors for the agent's files, stores and destinations.
connection_limits connectionLimits() {
  connection_limits limits{kMaxConnections};
  rlimit files{};
  // With 1024 descriptors the cap becomes 512; with 4096 the half, 2048, is no less than the cap,
  // which stays 1024. A very low limit still allows 16 connections, and an unlimited or unreadable
  // one leaves the cap alone.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur / 2 < limits.total) {
    limits.total = std::max<std::size_t>(files.rlim_cur / 2, 16);
  }
  return limits;
}

// Accept errors that say the process or the system has run out of what a new socket needs; the
// next accept fails the same way until something is closed.
bool isResourceShortage(const boost::system::error_code& error) {
  return error == boost::asio::error::no_descriptors ||
         error == boost::system::errc::too_many_files_open_in_system ||
         error == boost::asio::error::no_buffer_space || error == boost::asio::error::no_memory;
}

// Eight pool threads per hardware thread, counted once per process.
unsigned poolThreadCount() {
  // hardware_concurrency may return 0 when the number is unknown; the pool is then empty and the
  // thread calling `run` serves alone.
  static const unsigned count = 8 * std::thread::hardware_concurrency();
  return count;
}

}  // namespace

void configure_tls(boost::asio::ssl::context& context, int tls_restriction) {
  SSL_CTX* ctx = context.native_handle();
  // The library picks Diffie-Hellman groups matching the certificate's strength, in place of a
  // callback handing out fixed primes.
  SSL_CTX_set_dh_auto(ctx, 1);
  if (SSL_CTX_set1_groups_list(ctx, "P-256") != 1) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "Could not set EC DH Parameters. This is not a critical error, but "
           "will restrict the "
           "available ciphers";
  }
  // With TLS 1.3 as the minimum, the TLS 1.2 cipher list has nothing to govern, so it is set only
  // in the other branch.
  if (tls_restriction == 1) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1) {
      VEXLO_LOG(Vexlo::log::general(), info) << "SSL set to TLS1.3 as minimum version.";
    } else {
      VEXLO_LOG(Vexlo::log::general(), error) << "Failed to set TLS1.3 as minimum version.";
    }
  } else if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    VEXLO_LOG(Vexlo::log::general(), error) << "Failed to set SSL ciphers.";
  }
  // Needed in both cases: OpenSSL keeps the TLS 1.3 suites apart from the cipher list set above.
  SSL_CTX_set_ciphersuites(ctx, kTls13Suites);
}

server::server(const std::string& address, const std::string& port, request_handler& handler,
               boost::asio::ssl::context& context, int tls_restriction,
               const std::string& log_channel, const server_options& options)
    : logger_(Vexlo::log::makeLogger(log_channel)),
      acceptor_(io_context_),
      accept_retry_(io_context_),
      connection_manager_(connectionLimits(), logger_),
      tls_restriction_(tls_restriction),
      request_handler_(handler),
      context_(context),
      log_channel_(log_channel) {
  // The policy is filled before start_accept, which hands it to the first connection object.
  policy_.deadline = options.connection_deadline;
  policy_.request_deadline = options.request_deadline;
  policy_.body_deadline = options.body_deadline;
  policy_.close_deadline = kCloseDeadline;
  policy_.loopback_only = options.loopback_only;
  policy_.logger = &logger_;

  boost::asio::ip::tcp::resolver resolver(io_context_);
  // Only the first address the resolver returns is listened on.
  const boost::asio::ip::tcp::endpoint endpoint = *resolver.resolve(address, port).begin();
  acceptor_.open(endpoint.protocol());
  // Must come before bind to have an effect; it lets a restarted console take its port while old
  // connections still linger in the system.
  acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(boost::asio::socket_base::max_listen_connections);
  // Read back from the socket, because for port "0" the system picks the number.
  port_ = acceptor_.local_endpoint().port();

  // Once per server, before any connection can use the context.
  configure_tls(context_, tls_restriction_);
  VEXLO_LOG(logger_, trace) << "Server accepting connections";
  if (options.loopback_only) {
    VEXLO_LOG(logger_, warning) << "No console password is set: the web "
                                   "console serves loopback clients only";
  }
  // This only queues the accept. Its handler runs once a thread is inside `run`; until then the
  // system holds clients in the listen queue.
  start_accept();
}

server::~server() {
  io_context_.stop();
  std::lock_guard lock(run_mutex_);
  // After a pause the pool threads have left the loop but are still unjoined, and they are joined
  // here. The calling thread is skipped, since joining itself would fail.
  for (std::thread& thread : threads_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
      thread.join();
    }
  }
}

void server::set_loopback_only(bool on) {
  // The exchange returns the old value in the same step, so a message is logged only when the
  // setting really changes.
  const bool was = policy_.loopback_only.exchange(on);
  if (on && !was) {
    VEXLO_LOG(logger_, warning) << "No console password is set: the web "
                                   "console serves loopback clients only";
  } else if (!on && was) {
    VEXLO_LOG(logger_, info) << "A console password is set: the web console serves every client";
  }
}

// Each accept needs a fresh object, because the previous one may now belong to the connection
// manager. handle_shortage calls accept_next directly to reuse the pending one.
void server::start_accept() {
  new_connection_ = std::make_shared<ssl_connection>(io_context_, context_, connection_manager_,
                                                     request_handler_, policy_);
  accept_next();
}

void server::accept_next() {
  acceptor_.async_accept(new_connection_->socket(),
                         [this](const boost::system::error_code& error) { handle_accept(error); });
}

void server::handle_shortage(const boost::system::error_code& error) {
  // Only the first failure of a shortage records the size and logs; later ones must not move the
  // mark that accept_succeeded measures against.
  if (!accept_starved_) {
    accept_starved_ = true;
    starved_connections_ = connection_manager_.size();
    closed_for_descriptors_ = 0;
    VEXLO_LOG(logger_, warning) << "The console cannot accept connections: " << error.message()
                                << "; connections not running a request are closed to make room "
                                   "until descriptors are free";
  }
  // The pending connection's socket was never opened: it takes the next accept as it is. The
  // accept is tried again once the closed connection's descriptor is free, on the victim's strand.
  if (connection_manager_.evict_one([this] {
        // Posting takes the accept off the victim's strand and back to the loop. The socket is
        // checked there because `stop` may have closed it in the meantime.
        boost::asio::post(io_context_, [this] {
          if (acceptor_.is_open()) {
            accept_next();
          }
        });
      })) {
    ++closed_for_descriptors_;
    return;
  }
  // Nothing could be closed, so the timer carries the accept chain on; without it no further
  // connection would be taken.
  accept_retry_.expires_after(kAcceptRetryDelay);
  accept_retry_.async_wait([this](const boost::system::error_code& wait_error) {
    if (!wait_error && acceptor_.is_open()) {
      accept_next();
    }
  });
}

void server::accept_succeeded() {
  // A shortage that began with 500 connections open ends at the first successful accept that finds
  // 250 or fewer. The gap keeps the two log messages from alternating while descriptors hover near
  // the limit.
  if (!accept_starved_ || connection_manager_.size() > starved_connections_ / 2) {
    return;
  }
  accept_starved_ = false;
  VEXLO_LOG(logger_, info) << "The console accepts connections again; "
                           << closed_for_descriptors_
                           << " connections were closed meanwhile to free descriptors";
}

// Each path either leads to one further accept or ends the chain: a closed listener and an aborted
// accept end it, while other errors go on with a new connection object.
void server::handle_accept(const boost::system::error_code& error) {
  if (!acceptor_.is_open()) {
    return;
  }
  if (isResourceShortage(error)) {
    handle_shortage(error);
    return;
  }
  if (!error) {
    accept_succeeded();
    boost::system::error_code peer_error;
    // The peer may already be gone, so the error form is used; the connection is then passed on
    // with an empty address.
    const auto peer = new_connection_->socket().remote_endpoint(peer_error);
    const std::string address = peer_error ? std::string() : peer.address().to_string();
    if (!connection_manager_.start(new_connection_, address)) {
      refuse(address);
    }
  }
  if (error != boost::asio::error::operation_aborted) {
    start_accept();
  }
}

void server::refuse(const std::string& address) {
  VEXLO_LOG(logger_, debug) << "Refused a connection from " << address
                            << ": the console's connections are at their limit, every one "
                               "running a request";
  // Closed here to free the descriptor at once. The error_code form keeps a failed close from
  // throwing into the loop.
  boost::system::error_code ignored;
  new_connection_->socket().close(ignored);
}

void server::run() {
  {
    std::lock_guard lock(run_mutex_);
    // `stopped_` stays set, so no later run serves again, whereas a pending pause is cleared and
    // turns back a single call.
    if (stopped_ || pause_pending_) {
      pause_pending_ = false;
      return;
    }
    VEXLO_LOG(logger_, trace) << "server running";
    // A stopped io_context returns from run at once until it is restarted. Doing this under the
    // lock keeps it from undoing a pause or stop that arrives after the test above.
    io_context_.restart();
    for (unsigned i = 0; i < poolThreadCount(); ++i) {
      threads_.emplace_back([this] {
        // A handler that throws must not take the pool thread down with the process.
        for (;;) {
          // After an exception the loop can be entered again without a restart; a normal return
          // means that it was stopped or ran out of work.
          try {
            io_context_.run();
            return;
          } catch (const std::exception& e) {
            VEXLO_LOG(logger_, error) << "Error while serving a connection: " << e.what();
          }
        }
      });
    }
  }
  // Outside the lock, or `pause` and `stop` could not take it while the loop runs. An exception
  // from a handler on this thread leaves `run` and reaches its caller.
  io_context_.run();
}

void server::pause() {
  std::lock_guard lock(run_mutex_);
  VEXLO_LOG(logger_, trace) << "pausing server, active connections:" << connection_manager_.size();
  // Set under the lock, so that a `run` which has not begun yet sees it; stopping the loop alone
  // would be undone by its restart.
  pause_pending_ = true;
  io_context_.stop();
}

void server::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(run_mutex_);
    VEXLO_LOG(logger_, trace) << "stop request, shutting down listening socket";
    stopped_ = true;
    boost::system::error_code error;
    acceptor_.close(error);
    // The loop is stopped before a failed close is reported, so it halts even then; the threads
    // stay in `threads_` for the destructor to join.
    io_context_.stop();
    if (error) {
      throw boost::system::system_error(error, "close");
    }
    // Taken out so that the joins happen without the lock: a handler still finishing could
    // otherwise block on it while this thread waits for that handler.
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) {
      thread.join();  // throws std::system_error (resource deadlock) on the
                      // calling thread itself
    }
  }
}

}  // namespace http::server
