// vexlo/web/web_server.cpp
#include "vexlo/web/web_server.h"

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/chrono/duration.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>

#include "vexlo/foundation/log.h"
#include "vexlo/web/server.h"

namespace {

// A system error as the user can act on it ("bind: Address already in use"): Boost's own text
// adds the source file and line it was raised at.
std::string reasonOf(const std::exception& error) {
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
    const std::string text = system->what();
    const std::string reason = system->code().message();
    const std::size_t at = text.find(reason);
    return at == std::string::npos ? reason : text.substr(0, at + reason.size());
  }
  return error.what();
}

}  // namespace

namespace Vexlo {

struct WebServer::Impl {
  Impl(const std::string& port_text, http::server::request_handler& handler,
       std::int32_t restriction, const std::string& address_text, const std::string& name_text)
      : port(port_text),
        address(address_text),
        name(name_text),
        logger(log::makeLogger(name_text)),
        context(boost::asio::ssl::context::tls),
        handler(handler),
        tls_restriction(restriction) {}

  std::string port;
  std::unique_ptr<http::server::server> server;  // guarded by the gate's mutex
  std::string address;
  std::string name;
  log::Logger logger;
  boost::asio::ssl::context context;
  http::server::request_handler& handler;
  std::int32_t tls_restriction;
  bool remote_allowed = false;  // guarded by the gate's mutex
  std::chrono::milliseconds restart_delay{kRestartDelay};
  std::chrono::milliseconds connection_deadline{http::server::kConnectionDeadline};
  std::chrono::milliseconds request_deadline{http::server::kRequestDeadline};
  std::string port_setting;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
  // When a failure was last logged as a warning; none once a listener was built. Worker only.
  std::optional<std::chrono::steady_clock::time_point> failure_warned;
  int failures_since_warning = 0;  // worker only
  // Wakes the wait after a failure; a stop notifies it under the gate's lock.
  boost::condition_variable restart_wake;

  // A repeated failure within the interval after its warning is said at debug level only.
  bool quietNow() const {
    return failure_warned && clock() - *failure_warned < kRepeatedFailureInterval;
  }
};

WebServer::WebServer(const std::string& port, http::server::request_handler& handler,
                     std::int32_t tls_restriction, const std::string& address,
                     const std::string& name)
    : impl_(std::make_unique<Impl>(port, handler, tls_restriction, address, name)) {
  SSL_CTX* ctx = impl_->context.native_handle();
  const int version = tls_restriction == 1 ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  impl_->context.set_options(boost::asio::ssl::context::no_compression |
                             boost::asio::ssl::context::default_workarounds);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
}

WebServer::~WebServer() {
  if (Thread::isRunning()) {
    Thread::stop();
  }
}

void WebServer::useCertificate(const std::string& pem) {
  impl_->context.use_certificate(boost::asio::buffer(pem), boost::asio::ssl::context::pem);
}

void WebServer::usePrivateKey(const std::string& pem) {
  impl_->context.use_private_key(boost::asio::buffer(pem), boost::asio::ssl::context::pem);
}

void WebServer::start() {
  if (Thread::isRunning()) {
    return;
  }
  Thread::start();
}

void WebServer::allowRemoteClients(bool allowed) {
  boost::unique_lock lock(ThreadSynchronization::mutex);
  impl_->remote_allowed = allowed;
  if (impl_->server) {
    impl_->server->set_loopback_only(!allowed);
  }
}

unsigned short WebServer::boundPort() const {
  boost::unique_lock lock(ThreadSynchronization::mutex);
  return impl_->server ? impl_->server->port() : 0;
}

void WebServer::setRestartDelay(std::chrono::milliseconds delay) { impl_->restart_delay = delay; }

void WebServer::setConnectionDeadline(std::chrono::milliseconds deadline) {
  impl_->connection_deadline = deadline;
}

void WebServer::setRequestDeadline(std::chrono::milliseconds deadline) {
  impl_->request_deadline = deadline;
}

void WebServer::setPortSettingName(const std::string& name) { impl_->port_setting = name; }

void WebServer::setClock(Clock clock) { impl_->clock = std::move(clock); }

void WebServer::run() {
  VEXLO_LOG(impl_->logger, debug) << "Thread Starting";
  while (Thread::isRunning()) {
    bool building = false;
    try {
      http::server::server* current = nullptr;
      {
        boost::unique_lock lock(ThreadSynchronization::mutex);
        // A stop that came after the loop's check finds no server to stop: look again here, where a
        // stop has to wait for the build to finish.
        if (!Thread::isRunning()) {
          break;
        }
        if (!impl_->server) {
          BOOST_LOG_SEV(impl_->logger, impl_->quietNow() ? log::debug : log::info)
              << "Starting HTTPS Interface. Address: " << impl_->address
              << ", Port:" << impl_->port;
          http::server::server_options options;
          options.connection_deadline = impl_->connection_deadline;
          options.request_deadline = impl_->request_deadline;
          options.loopback_only = !impl_->remote_allowed;
          building = true;
          impl_->server = std::make_unique<http::server::server>(
              impl_->address, impl_->port, impl_->handler, impl_->context, impl_->tls_restriction,
              impl_->name, options);
          building = false;
          impl_->failure_warned.reset();
          impl_->failures_since_warning = 0;
        }
        current = impl_->server.get();
      }
      // Only this thread destroys the server, so it outlives the run.
      if (ThreadSynchronization::isRunning()) {
        current->run();
      }
      waitWhilePaused();
    } catch (const std::exception& e) {
      std::string text = "Error in webserver, sleeping before restart: " + reasonOf(e);
      if (building && !impl_->port_setting.empty()) {
        // A port in use (or one this account may not bind) is what a user meets here.
        text += "; the console's port " + impl_->port + " is set by " + impl_->port_setting;
      }
      if (impl_->quietNow()) {
        ++impl_->failures_since_warning;
        VEXLO_LOG(impl_->logger, debug) << text;
      } else {
        if (impl_->failures_since_warning > 0) {
          text += " (" + std::to_string(impl_->failures_since_warning) +
                  " more failures since the last warning)";
        }
        VEXLO_LOG(impl_->logger, warning) << text;
        impl_->failure_warned = impl_->clock();
        impl_->failures_since_warning = 0;
      }
      boost::unique_lock lock(ThreadSynchronization::mutex);
      // A stop clears the running flag first and then notifies under this lock, so the wait
      // either sees the flag or is woken.
      impl_->restart_wake.wait_for(
          lock, boost::chrono::milliseconds(impl_->restart_delay.count()),
          [this] { return !Thread::isRunning(); });
      impl_->server.reset();
    }
  }
  {
    boost::unique_lock lock(ThreadSynchronization::mutex);
    impl_->server.reset();
  }
  VEXLO_LOG(impl_->logger, debug) << " Thread Stopping";
}

void WebServer::onStop() {
  boost::unique_lock lock(ThreadSynchronization::mutex);
  if (impl_->server) {
    impl_->server->stop();
  }
  impl_->restart_wake.notify_all();
  VEXLO_LOG(impl_->logger, debug) << "WebServer Shutdown request received";
}

void WebServer::signalPause() {
  boost::unique_lock lock(ThreadSynchronization::mutex);
  if (impl_->server) {
    impl_->server->pause();
  }
  waitUntilPaused(lock);
  VEXLO_LOG(impl_->logger, debug) << "Thread Paused";
}

void WebServer::signalResume() {
  ThreadSynchronization::signalResume();
  VEXLO_LOG(impl_->logger, debug) << "Thread Resumed";
}

}  // namespace Vexlo
