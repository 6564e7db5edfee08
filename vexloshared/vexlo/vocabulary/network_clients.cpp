// vexlo/vocabulary/network_clients.cpp
#include "vexlo/vocabulary/network_clients.h"

#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

namespace Vexlo {

boost::asio::ssl::context& tlsClientContext() {
  // sslv23 is the general method with nothing added; `tls` would also pin the floor to TLS 1.0 and
  // so override a stricter system configuration.
  static boost::asio::ssl::context context(boost::asio::ssl::context::sslv23);
  return context;
}

class CurlInitHolder {
 public:
  CurlInitHolder() {
    OPENSSL_init_ssl(0, nullptr);
    // Nothing optional (CURL_GLOBAL_NOTHING); a failure shows in the first transfer that needs it.
    curl_global_init(CURL_GLOBAL_NOTHING);
  }
  ~CurlInitHolder() { curl_global_cleanup(); }
  CurlInitHolder(const CurlInitHolder&) = delete;
  CurlInitHolder& operator=(const CurlInitHolder&) = delete;
};

std::shared_ptr<CurlInitHolder> curlInitHolder() {
  // The weak reference is read and replaced under a lock: two threads creating transfer objects at
  // once must neither race on it nor make two holders.
  static std::mutex mutex;
  static std::weak_ptr<CurlInitHolder> current;
  std::lock_guard lock(mutex);
  if (auto live = current.lock()) {
    return live;
  }
  auto holder = std::make_shared<CurlInitHolder>();
  current = holder;
  return holder;
}

}  // namespace Vexlo
