// vexlo/web/web_server.h
//
// The web-server thread: prepares the console's TLS context, builds the HTTPS listener on its own
// thread, serves it until stopped, builds it again after any failure (a port in use, an error while
// serving) after a pause that a stop ends at once, and lets its owner pause and resume it. A
// failure that repeats is logged as a warning at most once a minute, the repeats in between at
// debug level.
//
// The owner's order: construct, load the certificate and key (PEM), `start`; later `stop` and
// destroy. Until the owner says a console password is set (`allowRemoteClients`), only loopback
// clients are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vexlo/foundation/thread.h"

namespace http::server {
class request_handler;
}  // namespace http::server

namespace Vexlo {

// Thread: the constructor, the loading operations, `start`, `stop`, `signalPause`, `signalResume`
// and `allowRemoteClients` come from the controlling thread; `run` is the worker. `stop` must not
// be called from the worker.
class WebServer : public Thread, public ThreadSynchronization {
public:
  // How long the thread waits before building the listener again after a failure.
  static constexpr std::chrono::seconds kRestartDelay{10};
  // A failure is logged as a warning at most once in this time; its repeats go to debug level.
  static constexpr std::chrono::seconds kRepeatedFailureInterval{60};
  // The time the repeat limit reads; tests move it by hand.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `handler` must outlive the object. `tls_restriction` 1 admits TLS 1.3 only, 0 TLS 1.2 and 1.3.
  // Throws boost::system::system_error when the TLS context cannot be made.
  WebServer(const std::string& port, http::server::request_handler& handler,
            std::int32_t tls_restriction, const std::string& address, const std::string& name);
  ~WebServer() override;

  // The console certificate and its private key as PEM text. Throw boost::system::system_error when
  // the context refuses them. The key text is a secret: it is never logged.
  void useCertificate(const std::string& pem);
  void usePrivateKey(const std::string& pem);

  void start() override;
  void signalPause() override;
  void signalResume() override;

  // Whether clients other than loopback are served: the owner allows them once a console password
  // is set. Applies to the running listener and to every one built later.
  void allowRemoteClients(bool allowed);

  // The port the current listener is bound to; 0 while none is built.
  unsigned short boundPort() const;

  // The wait before a rebuild (kRestartDelay), each connection's deadline, and its deadline for a
  // whole request header; set before `start`.
  void setRestartDelay(std::chrono::milliseconds delay);
  void setConnectionDeadline(std::chrono::milliseconds deadline);
  void setRequestDeadline(std::chrono::milliseconds deadline);
  // The setting the port comes from (`Remote\WebPort`): a listener that cannot be built names it,
  // so that a user whose port is taken knows what to change. Set before `start`.
  void setPortSettingName(const std::string& name);
  void setClock(Clock clock);

protected:
  void run() override;
  void onStop() override;

private:
  struct Impl;  // the TLS context, the listener and the settings above
  std::unique_ptr<Impl> impl_;
};

}  // namespace Vexlo
