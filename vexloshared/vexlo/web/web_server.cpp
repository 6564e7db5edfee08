// vexlo/web/web_server.cpp
#include "vexlo/web/web_server.h"

#include <exception>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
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

void WebServer::run() {
  VEXLO_LOG(impl_->logger, debug) << "Thread Starting";
  while (Thread::isRunning()) {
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
          VEXLO_LOG(impl_->logger, info) << "Starting HTTPS Interface. Address: " << impl_->address
                                         << ", Port:" << impl_->port;
          http::server::server_options options;
          options.connection_deadline = impl_->connection_deadline;
          options.request_deadline = impl_->request_deadline;
          options.loopback_only = !impl_->remote_allowed;
          impl_->server = std::make_unique<http::server::server>(
              impl_->address, impl_->port, impl_->handler, impl_->context, impl_->tls_restriction,
              impl_->name, options);
        }
        current = impl_->server.get();
      }
      // Only this thread destroys the server, so it outlives the run.
      if (ThreadSynchronization::isRunning()) {
        current->run();
      }
      waitWhilePaused();
    } catch (const std::exception& e) {
      VEXLO_LOG(impl_->logger, warning)
          << "Error in webserver, sleeping before restart: " << reasonOf(e);
      std::this_thread::sleep_for(impl_->restart_delay);
      boost::unique_lock lock(ThreadSynchronization::mutex);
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
