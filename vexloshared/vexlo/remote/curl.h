// vexlo/remote/curl.h
//
// The agent-manager client's HTTPS transport: one libcurl multi handle driven by an Asio I/O loop
// (`Curl::Multi`) and one request slot on a libcurl easy handle (`Curl::Easy`). A request is
// prepared on the easy, started with `perform` (which returns at once) and its completion handler
// is later posted to the same loop with the transfer's outcome; the handler then reads the HTTP
// status and the body from the easy.
//
// Thread: everything here runs on the one thread that runs the loop; nothing is locked. Only
// vexlo/remote includes this header.
#pragma once

#include <openssl/ssl.h>

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace Curl {

// The category of libcurl result codes: name "curlcode", messages from curl_easy_strerror.
class curlcode_error_category : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "curlcode"; }
  std::string message(int code) const override;
};
const boost::system::error_category& curlcode_category();
// Success for CURLE_OK, otherwise the code in the "curlcode" category.
boost::system::error_code makeErrorCode(CURLcode code);

class Easy;

// One multi handle bound to one loop; libcurl's socket and timer callbacks arm Asio waits.
class Multi {
public:
  // libcurl's process-wide initialisation, kept while any multi handle lives.
  class CurlGlobalIniter {
  public:
    CurlGlobalIniter();
    ~CurlGlobalIniter();
    CurlGlobalIniter(const CurlGlobalIniter&) = delete;
    CurlGlobalIniter& operator=(const CurlGlobalIniter&) = delete;
    static std::shared_ptr<CurlGlobalIniter> instance();
  };

  // Throws std::bad_alloc when libcurl cannot make the handle.
  explicit Multi(boost::asio::io_context& io);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  void addEasy(Easy& easy);
  void removeEasy(Easy& easy);
  bool contains(const Easy& easy) const;
  // Cancels the time-out wait and every running transfer (their handlers get operation_aborted).
  void cancelAll();

  boost::asio::io_context& io() { return io_; }

private:
  friend class Easy;
  static int onSocket(CURL* easy_handle, curl_socket_t socket, int what, void* multi,
                      void* socket_data);
  static int onTimer(CURLM* multi_handle, long timeout_ms, void* multi);
  Easy* findEasy(CURL* handle) const;
  void watchSocket(Easy& easy);
  void onSocketEvent(const boost::system::error_code& code, Easy& easy,
                     const std::shared_ptr<boost::asio::ip::tcp::socket>& socket, int direction);
  void onTimeout(const boost::system::error_code& code);
  void socketAction(curl_socket_t socket, int events);
  void processMessages();

  CURLM* handle_ = nullptr;
  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  std::set<Easy*> transfers_;  // the easies whose transfer runs
  int running_ = 0;
  std::shared_ptr<CurlGlobalIniter> global_;
};

// One request slot. Prepare (reset, setJsonRequest, addHeader, setOption URL, setCertificateCheck,
// setReplyLimit), then perform; the handler runs on the loop with success (any HTTP status), a
// libcurl error, or operation_aborted when the transfer was cancelled.
class Easy {
public:
  using Handler = std::function<void(const boost::system::error_code&)>;
  // Decides whether the peer of a TLS handshake is accepted; runs inside the handshake.
  using CertificateCheck = std::function<bool(X509_STORE_CTX*)>;

  // The reply limit of a slot whose caller names none.
  static constexpr std::size_t kDefaultReplyLimit = std::size_t{4} << 20;

  // Throws std::bad_alloc when libcurl cannot make the handle.
  explicit Easy(Multi& multi);
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  template <typename Value>
  CURLcode setOption(CURLoption option, Value value) {
    return curl_easy_setopt(handle_, option, value);
  }
  template <typename Value>
  CURLcode getInfo(CURLINFO info, Value* out) const {
    return curl_easy_getinfo(handle_, info, out);
  }
  // The HTTP status of the last answer; 0 when none arrived.
  long responseCode() const;

  void addHeader(const std::string& name, const std::string& value);
  void setBody(const std::string& text);
  // Accept, Content-Type (JSON) and charsets headers, the method, and the body; a "GET" made this
  // way still carries the body.
  void setJsonRequest(const std::string& body, const std::string& method);
  void setCertificateCheck(CertificateCheck check) { certificate_check_ = std::move(check); }
  // The most reply body bytes the next transfers take; it stays until set again. A reply that
  // announces more, or brings more, ends its transfer with CURLE_FILESIZE_EXCEEDED, and what it
  // brought is given back to the system.
  void setReplyLimit(std::size_t bytes);
  std::size_t replyLimit() const { return reply_limit_; }
  // Back to a plain GET without headers or body; options stay.
  void clearRequest();
  void clear();
  // A fresh handle duplicated from the current one: every option stays, the request's headers,
  // body and method go.
  void reset();
  // Starts a transfer, cancelling one that still runs. Returns at once.
  void perform(Handler handler);
  // Ends a running transfer; its handler gets operation_aborted. Nothing when idle.
  void cancel();
  bool running() const { return static_cast<bool>(handler_); }
  const std::string& responseBody() const { return response_; }

private:
  friend class Multi;
  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* easy);
  static curl_socket_t onOpenSocket(void* easy, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* easy, curl_socket_t socket);
  static CURLcode onSslContext(CURL* handle, void* tls_context, void* easy);
  static int onVerifyCertificate(X509_STORE_CTX* store, void* easy);
  void setDefaultOptions();
  void complete(const boost::system::error_code& code);
  // Drops the body of a refused reply and hands the memory back.
  void releaseResponse();

  std::string response_;
  std::string body_;
  Multi& multi_;
  boost::asio::io_context& io_;
  CURL* handle_ = nullptr;
  Handler handler_;
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  int wanted_ = 0;           // the CURL_POLL_* libcurl last asked for on the socket
  bool read_waiting_ = false;   // a readable wait is armed on socket_
  bool write_waiting_ = false;  // a writable wait is armed on socket_
  curl_slist* headers_ = nullptr;
  CertificateCheck certificate_check_;
  std::size_t reply_limit_ = kDefaultReplyLimit;
  bool over_limit_ = false;  // the running transfer brought more than reply_limit_
};

}  // namespace Curl
