// vexlo/web/connection.cpp
#include "vexlo/web/connection.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>

#include "vexlo/web/connection_manager.h"
#include "vexlo/web/request_handler.h"

namespace http::server {
namespace {

// The TLS library's reason for a handshake that received a plain HTTP request.
bool isPlainHttpRequest(const boost::system::error_code& error) {
  if (error.category() != boost::asio::error::get_ssl_category()) {
    return false;
  }
  const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
  return reason != nullptr && std::string_view(reason) == "http request";
}

bool hasTlsReasonOne(const boost::system::error_code& error) {
  return error.category() == boost::asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(error.value())) == 1;
}

}  // namespace

bool isLoopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    return address.to_v4().is_loopback();
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  }
  return v6.is_loopback();
}

base_connection::base_connection(connection_manager& manager, request_handler& handler)
    : connection_manager_(manager), request_handler_(handler) {}

ssl_connection::ssl_connection(boost::asio::io_context& io, boost::asio::ssl::context& context,
                               connection_manager& manager, request_handler& handler,
                               const connection_policy& policy)
    : base_connection(manager, handler),
      strand_(boost::asio::make_strand(io)),
      stream_(strand_, context),
      deadline_(strand_),
      policy_(policy) {
  // The context's cipher and version settings are made once by the server, before any connection
  // exists: changing a context that other threads are using is a data race.
  reply_.setSecure();
  reply_.enableHsts();
}

void ssl_connection::start() {
  // The manager calls this under its lock on the accepting thread. Posted, never dispatched: a
  // connection that drops its peer at once stops itself through the manager, which takes that lock
  // again. Everything after runs on the strand.
  boost::asio::post(strand_, [self = shared_from_this()] { self->begin(); });
}

void ssl_connection::begin() {
  boost::system::error_code error;
  const auto peer = socket().remote_endpoint(error);
  if (error) {
    stop_through_manager();
    return;
  }
  const auto address = peer.address();
  request_.client_address = address.to_string();
  // The handshake and the reply are short exchanges that Nagle's algorithm would only hold back.
  boost::system::error_code ignored;
  socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  if (policy_.loopback_only.load() && !isLoopback(address)) {
    if (policy_.logger != nullptr) {
      VEXLO_LOG(*policy_.logger, debug)
          << "Refused a connection from " << request_.client_address
          << ": no console password is set, so only loopback clients are "
             "served";
    }
    stop_through_manager();
    return;
  }
  accepted_at_ = std::chrono::steady_clock::now();
  arm_deadline(accepted_at_ + std::min(policy_.request_deadline, policy_.deadline));
  stream_.async_handshake(boost::asio::ssl::stream_base::server,
                          [self = shared_from_this()](const boost::system::error_code& e) {
                            self->handle_handshake(e);
                          });
}

void ssl_connection::handle_handshake(const boost::system::error_code& error) {
  if (!error) {
    do_read();
    return;
  }
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  if (isPlainHttpRequest(error)) {
    // Answered without encryption; the stock page carries no Location header.
    reply_ = reply::stock_reply(301);
    reply_.setSecure();
    reply_.enableHsts();
    boost::asio::async_write(
        socket(), reply_.to_buffers(),
        [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
          self->handle_plain_write(e);
        });
    return;
  }
  stop_through_manager();
}

void ssl_connection::handle_plain_write(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  stop_through_manager();
}

void ssl_connection::do_read() {
  stream_.async_read_some(
      boost::asio::buffer(buffer_),
      [self = shared_from_this()](const boost::system::error_code& e, std::size_t bytes) {
        self->handle_read(e, bytes);
      });
}

void ssl_connection::handle_read(const boost::system::error_code& error, std::size_t bytes) {
  if (error) {
    handle_io_error(error);
    return;
  }
  auto [result, stop_at] = request_parser_.parse(request_, buffer_.data(), buffer_.data() + bytes);
  (void)stop_at;  // bytes after a complete request are ignored
  if (result == request_parser::indeterminate) {
    if (request_parser_.header_complete()) {
      header_received();
    }
    do_read();
    return;
  }
  // The whole request is in: the rest of the exchange has the deadline of the whole.
  arm_deadline(exchange_deadline());
  if (result == request_parser::good) {
    advance(connection_stage::handling);
    const auto handling_from = std::chrono::steady_clock::now();
    try {
      request_handler_.handle_request(request_, reply_);
    } catch (const std::exception& e) {
      // The handler contract forbids this; a pool thread must not die of it all the same.
      if (policy_.logger != nullptr) {
        VEXLO_LOG(*policy_.logger, error)
            << "Request handler failed: " << Vexlo::escapeControlCharacters(e.what());
      }
      reply_ = reply::stock_reply(500);
    }
    // The time the page took to make is not the client's: a slow page (thousands of accounts) would
    // otherwise reach the deadline before its reply is out, and be cut after its first record.
    handling_time_ = std::chrono::steady_clock::now() - handling_from;
  } else {
    reply_ = reply::stock_reply(400);
  }
  write_reply();
}

void ssl_connection::write_reply() {
  advance(connection_stage::replying);
  arm_deadline(exchange_deadline());
  // One buffer, so one TLS record: the stream encrypts and sends each buffer of a sequence on its
  // own, and a train of small records meets the peer's delayed acknowledgement.
  const std::vector<boost::asio::const_buffer> pieces = reply_.to_buffers();
  reply_bytes_.clear();
  reply_bytes_.reserve(boost::asio::buffer_size(pieces));
  for (const boost::asio::const_buffer& piece : pieces) {
    reply_bytes_.append(static_cast<const char*>(piece.data()), piece.size());
  }
  boost::asio::async_write(stream_, boost::asio::buffer(reply_bytes_),
                           [self = shared_from_this()](const boost::system::error_code& e,
                                                       std::size_t) { self->handle_write(e); });
}

void ssl_connection::handle_write(const boost::system::error_code& error) {
  if (error) {
    handle_io_error(error);
    return;
  }
  do_shutdown();
}

void ssl_connection::do_shutdown() {
  // Our close notification goes out; the peer's is waited for a moment only, since a client that
  // has its reply often never sends one.
  advance(connection_stage::closing);
  arm_deadline(std::min(std::chrono::steady_clock::now() + policy_.close_deadline,
                        exchange_deadline()));
  stream_.async_shutdown([self = shared_from_this()](const boost::system::error_code& e) {
    self->handle_shutdown(e);
  });
}

void ssl_connection::handle_shutdown(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  stop_through_manager();
}

void ssl_connection::handle_io_error(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  if (hasTlsReasonOne(error) || error == boost::asio::error::connection_reset) {
    stop_through_manager();
    return;
  }
  do_shutdown();
}

void ssl_connection::arm_deadline(std::chrono::steady_clock::time_point at) {
  // Re-arming cancels the wait before; its handler then sees operation_aborted and does nothing.
  deadline_.expires_at(at);
  deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
    self->handle_deadline(e);
  });
}

std::chrono::steady_clock::time_point ssl_connection::exchange_deadline() const {
  return accepted_at_ + handling_time_ + policy_.deadline;
}

void ssl_connection::header_received() {
  if (header_received_) {
    return;
  }
  header_received_ = true;
  // A body must keep arriving: one trickled in a byte at a time is cut off here, long before the
  // deadline of the whole exchange.
  arm_deadline(std::min(std::chrono::steady_clock::now() + policy_.body_deadline,
                        exchange_deadline()));
}

void ssl_connection::advance(connection_stage stage) {
  connection_manager_.advance(shared_from_this(), stage);
}

void ssl_connection::handle_deadline(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted || stopped_) {
    return;
  }
  // A wait that expired just before the deadline was moved on: the later one counts.
  if (deadline_.expiry() > std::chrono::steady_clock::now()) {
    return;
  }
  if (policy_.logger != nullptr) {
    VEXLO_LOG(*policy_.logger, debug) << "Closing the connection from " << request_.client_address
                                      << ": it did not finish within its deadline";
  }
  stop_through_manager();
}

void ssl_connection::stop_through_manager() { connection_manager_.stop(shared_from_this()); }

void ssl_connection::evict(std::function<void()> then) {
  boost::asio::post(strand_, [self = shared_from_this(), then = std::move(then)] {
    self->stop();
    if (then) {
      then();
    }
  });
}

void ssl_connection::stop() {
  stopped_ = true;
  deadline_.cancel();
  boost::system::error_code ignored;
  socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

}  // namespace http::server
