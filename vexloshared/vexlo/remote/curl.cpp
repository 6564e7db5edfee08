/*
 * Runs libcurl's socket-driven interface on an Asio loop. Starting a request attaches its easy
 * handle to the multi handle; libcurl then asks through callbacks for a socket, for readiness
 * waits and for a time-out. When a wait ends, the loop reports it to libcurl and collects the
 * transfers that finished, whose handlers are posted rather than called. The set of attached
 * easies is the shared state that decides whether a callback, a cancel or a finished message still
 * concerns a request. A Multi must outlive its easies, since destroying an easy consults that set.
 */
#include "vexlo/remote/curl.h"

#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace Curl {

std::string curlcode_error_category::message(int code) const {
  return curl_easy_strerror(static_cast<CURLcode>(code));
}

const boost::system::error_category& curlcode_category() {
  // Error codes compare their category by address, so there has to be one object for the whole
  // process.
  static const curlcode_error_category category;
  return category;
}

boost::system::error_code makeErrorCode(CURLcode code) {
  if (code == CURLE_OK) {
    return {};
  }
  return {static_cast<int>(code), curlcode_category()};
}

// --- Multi

Multi::CurlGlobalIniter::CurlGlobalIniter() { curl_global_init(CURL_GLOBAL_NOTHING); }

Multi::CurlGlobalIniter::~CurlGlobalIniter() { curl_global_cleanup(); }

std::shared_ptr<Multi::CurlGlobalIniter> Multi::CurlGlobalIniter::instance() {
  static std::mutex mutex;
  // A weak pointer, so that the cleanup runs when the last Multi goes and a later Multi
  // initialises libcurl again.
  static std::weak_ptr<CurlGlobalIniter> current;
  std::lock_guard lock(mutex);
  if (auto live = current.lock()) {
    return live;
  }
  auto made = std::make_shared<CurlGlobalIniter>();
  current = made;
  return made;
}

Multi::Multi(boost::asio::io_context& io)
    : io_(io), timer_(io), global_(CurlGlobalIniter::instance()) {
  // The global_ member is set before this body runs, so libcurl is initialised before its first
  // handle is made; the destructor cleans up the handle before global_ is released.
  handle_ = curl_multi_init();
  if (handle_ == nullptr) {
    throw std::bad_alloc();
  }
  curl_multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
  curl_multi_setopt(handle_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
  curl_multi_setopt(handle_, CURLMOPT_TIMERDATA, this);
}

Multi::~Multi() {
  // Detaches the easies while the multi handle still exists.
  cancelAll();
  curl_multi_cleanup(handle_);
}

void Multi::addEasy(Easy& easy) {
  transfers_.insert(&easy);
  curl_multi_add_handle(handle_, easy.handle_);
}

void Multi::removeEasy(Easy& easy) {
  // Erasing first makes a second removal do nothing, and a socket callback that libcurl makes
  // during the removal finds no easy and is ignored.
  if (transfers_.erase(&easy) != 0) {
    curl_multi_remove_handle(handle_, easy.handle_);
  }
}

bool Multi::contains(const Easy& easy) const {
  return transfers_.count(const_cast<Easy*>(&easy)) != 0;
}

void Multi::cancelAll() {
  timer_.cancel();
  // Each cancel erases its easy from the set, so the loop takes the first element anew instead of
  // holding an iterator.
  while (!transfers_.empty()) {
    (*transfers_.begin())->cancel();
  }
}

Easy* Multi::findEasy(CURL* handle) const {
  for (Easy* easy : transfers_) {
    if (easy->handle_ == handle) {
      return easy;
    }
  }
  return nullptr;
}

int Multi::onSocket(CURL* easy_handle, curl_socket_t socket, int what, void* multi_pointer,
                    void* socket_data) {
  auto* multi = static_cast<Multi*>(multi_pointer);
  Easy* easy = multi->findEasy(easy_handle);
  if (easy == nullptr) {
    return 0;
  }
  // libcurl may change what it waits for; only the latest wish is re-armed, and a direction that
  // has a wait armed already gets no second one.
  easy->wanted_ = what == CURL_POLL_REMOVE ? 0 : what;
  if (easy->socket_ && what != CURL_POLL_REMOVE) {
    multi->watchSocket(*easy);
  }
  // The assigned pointer only marks the socket as known; the easy is looked up by its handle on
  // each call.
  if (socket_data == nullptr) {
    curl_multi_assign(multi->handle_, socket, easy);
  }
  return 0;
}

// Arms the waits libcurl wants and that are not armed yet. CURL_POLL_INOUT is 3, the sum of IN (1)
// and OUT (2), so the bit tests cover it. A wait fires once. Its lambda holds the socket object,
// which keeps it alive until the wait ends and lets onSocketEvent tell it from a later
// connection's.
void Multi::watchSocket(Easy& easy) {
  const std::shared_ptr<boost::asio::ip::tcp::socket> socket = easy.socket_;
  if (!socket) {
    return;
  }
  if ((easy.wanted_ & CURL_POLL_IN) != 0 && !easy.read_waiting_) {
    easy.read_waiting_ = true;
    socket->async_wait(boost::asio::socket_base::wait_read,
                       [this, &easy, socket](const boost::system::error_code& code) {
                         onSocketEvent(code, easy, socket, CURL_CSELECT_IN);
                       });
  }
  if ((easy.wanted_ & CURL_POLL_OUT) != 0 && !easy.write_waiting_) {
    easy.write_waiting_ = true;
    socket->async_wait(boost::asio::socket_base::wait_write,
                       [this, &easy, socket](const boost::system::error_code& code) {
                         onSocketEvent(code, easy, socket, CURL_CSELECT_OUT);
                       });
  }
}

void Multi::onSocketEvent(const boost::system::error_code& code, Easy& easy,
                          const std::shared_ptr<boost::asio::ip::tcp::socket>& socket,
                          int direction) {
  // A wait of a socket that is gone (closed, or replaced by the next connection) means nothing.
  if (easy.socket_ != socket) {
    return;
  }
  (direction == CURL_CSELECT_IN ? easy.read_waiting_ : easy.write_waiting_) = false;
  // An aborted wait says nothing about the connection, so libcurl is not told; its flag is already
  // cleared, and a new wait can be armed.
  if (code == boost::asio::error::operation_aborted) {
    return;
  }
  const curl_socket_t native = socket->native_handle();
  socketAction(native, code ? CURL_CSELECT_ERR : direction);
  processMessages();
  // The calls above may have ended the transfer or changed what it waits for, so the wait is armed
  // again only for an easy still attached, and by its latest wish.
  if (!code && contains(easy)) {
    watchSocket(easy);
  }
}

int Multi::onTimer(CURLM* /*multi_handle*/, long timeout_ms, void* multi_pointer) {
  auto* multi = static_cast<Multi*>(multi_pointer);
  // There is one timer for the whole multi handle: a new time-out replaces the pending one, whose
  // wait then ends with an error that onTimeout ignores.
  multi->timer_.cancel();
  if (timeout_ms <= 0) {
    // Driving libcurl from inside its own callback is not allowed: the next turn of the loop does.
    boost::asio::post(multi->io_, [multi] { multi->onTimeout({}); });
  } else {
    multi->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    multi->timer_.async_wait(
        [multi](const boost::system::error_code& code) { multi->onTimeout(code); });
  }
  return 0;
}

void Multi::onTimeout(const boost::system::error_code& code) {
  if (code) {
    return;
  }
  socketAction(CURL_SOCKET_TIMEOUT, 0);
  processMessages();
}

// Callers follow this with processMessages, because a transfer that ends during the action is only
// reported through the message queue. With no transfer left running, the pending time-out is
// dropped.
void Multi::socketAction(curl_socket_t socket, int events) {
  curl_multi_socket_action(handle_, socket, events, &running_);
  if (running_ <= 0) {
    timer_.cancel();
  }
}

void Multi::processMessages() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(handle_, &left)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    boost::system::error_code code = makeErrorCode(message->data.result);
    if (Easy* easy = findEasy(message->easy_handle)) {
      // Detached before its handler runs, so the handler can start the next request on the same
      // easy without cancelling anything.
      removeEasy(*easy);
      // A reply cut at its limit by the write callback ends as one refused by its announced size.
      if (easy->over_limit_ || message->data.result == CURLE_FILESIZE_EXCEEDED) {
        code = makeErrorCode(CURLE_FILESIZE_EXCEEDED);
        easy->releaseResponse();
      }
      easy->complete(code);
    }
  }
}

// --- Easy

Easy::Easy(Multi& multi) : multi_(multi), io_(multi.io()) {
  handle_ = curl_easy_init();
  if (handle_ == nullptr) {
    throw std::bad_alloc();
  }
  setDefaultOptions();
}

// The callbacks get `this` as their data, so libcurl holds the address of this object for as long
// as the handle lives.
void Easy::setDefaultOptions() {
  setOption(CURLOPT_WRITEFUNCTION, &Easy::onWrite);
  setOption(CURLOPT_WRITEDATA, this);
  setOption(CURLOPT_PRIVATE, this);
  setOption(CURLOPT_OPENSOCKETFUNCTION, &Easy::onOpenSocket);
  setOption(CURLOPT_OPENSOCKETDATA, this);
  setOption(CURLOPT_CLOSESOCKETFUNCTION, &Easy::onCloseSocket);
  setOption(CURLOPT_CLOSESOCKETDATA, this);
  setOption(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  // The connection is closed after its transfer, so an easy does not carry a socket over to the
  // next request.
  setOption(CURLOPT_FORBID_REUSE, 1L);
  setOption(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  setOption(CURLOPT_HEADER, 0L);
  // Makes the result of onVerifyCertificate count: with peer verification on, its 0 ends the
  // handshake.
  setOption(CURLOPT_SSL_VERIFYPEER, 1L);
  // The name is checked by the certificate check itself, where one is asked for.
  setOption(CURLOPT_SSL_VERIFYHOST, 0L);
  setOption(CURLOPT_SSL_CTX_FUNCTION, &Easy::onSslContext);
  setOption(CURLOPT_SSL_CTX_DATA, this);
  // Matches onOpenSocket, which opens IPv4 sockets and refuses other families.
  setOption(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  setOption(CURLOPT_PROXY, "");
  setReplyLimit(reply_limit_);
}

void Easy::setReplyLimit(std::size_t bytes) {
  reply_limit_ = bytes;
  // Refuses at once a reply whose Content-Length is above the limit; onWrite stops the others.
  setOption(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bytes));
}

void Easy::releaseResponse() {
  // The swap frees the buffer; clear() would keep its capacity.
  std::string().swap(response_);
#if defined(__GLIBC__)
  // The freed block is large; without this the allocator may keep it for the process's life.
  malloc_trim(0);
#endif
}

Easy::~Easy() {
  // Takes the handle off the multi handle before it is freed.
  clear();
  curl_easy_cleanup(handle_);
  if (headers_ != nullptr) {
    curl_slist_free_all(headers_);
  }
}

long Easy::responseCode() const {
  long code = 0;
  if (getInfo(CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
    return 0;
  }
  return code;
}

void Easy::addHeader(const std::string& name, const std::string& value) {
  const std::string line = name + ": " + value;
  // A failed append returns null and leaves the old list intact, so headers_ is replaced only on
  // success. libcurl keeps the pointer without copying the list, which therefore has to live until
  // clearRequest.
  curl_slist* appended = curl_slist_append(headers_, line.c_str());
  if (appended != nullptr) {
    headers_ = appended;
  }
  setOption(CURLOPT_HTTPHEADER, headers_);
}

void Easy::setBody(const std::string& text) {
  if (&text != &body_) {
    body_ = text;
  }
  // libcurl does not copy the text, so body_ holds it and must not change while the transfer runs.
  // Setting it also turns the request into a POST.
  setOption(CURLOPT_POSTFIELDS, body_.c_str());
}

void Easy::setJsonRequest(const std::string& body, const std::string& method) {
  addHeader("Accept", "application/json");
  addHeader("Content-Type", "application/json");
  addHeader("charsets", "utf-8");
  // Replaces only the method word sent; the request is still built as a POST, which is how a "GET"
  // carries a body.
  setOption(CURLOPT_CUSTOMREQUEST, method.c_str());
  setBody(body);
}

void Easy::clearRequest() {
  if (headers_ != nullptr) {
    setOption(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    // The pointer is taken from libcurl before the list it points to is freed.
    setOption(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    // Undoes the switch to POST made by the body; the custom method word is a separate option and
    // is removed on its own.
    setOption(CURLOPT_HTTPGET, 1L);
    setOption(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  }
  setOption(CURLOPT_HEADER, 0L);
  body_.clear();
}

void Easy::clear() {
  cancel();
  clearRequest();
}

void Easy::reset() {
  // Comes before the duplication, so that the copy does not take over pointers to the old headers
  // and body, nor a handle in mid-transfer.
  clear();
  CURL* duplicate = curl_easy_duphandle(handle_);
  if (duplicate == nullptr) {
    // Keeping the current handle keeps the slot usable; only the request's parts were cleared.
    return;
  }
  curl_easy_cleanup(handle_);
  handle_ = duplicate;
  // The duplicate points its callbacks at the same object; the private pointer is copied too.
}

void Easy::perform(Handler handler) {
  // Cancelling before the new handler is stored gives operation_aborted to the old one, not to the
  // new.
  cancel();
  response_.clear();
  over_limit_ = false;
  handler_ = std::move(handler);
  multi_.addEasy(*this);
}

void Easy::cancel() {
  // A transfer that has finished but whose handler is still queued is no longer in the set, so
  // that handler keeps its real result.
  if (multi_.contains(*this)) {
    complete(boost::asio::error::operation_aborted);
    multi_.removeEasy(*this);
  }
}

void Easy::complete(const boost::system::error_code& code) {
  // Moved out first, so running() is already false when the handler runs. Posting keeps the
  // handler out of libcurl's calls and out of the caller of cancel.
  Handler handler = std::move(handler_);
  handler_ = nullptr;
  if (handler) {
    boost::asio::post(io_, [handler = std::move(handler), code] { handler(code); });
  }
}

std::size_t Easy::onWrite(char* data, std::size_t size, std::size_t count, void* easy_pointer) {
  auto* easy = static_cast<Easy*>(easy_pointer);
  const std::size_t n = size * count;
  if (n == 0) {
    return 0;
  }
  // Compares with the room left, so no sum can overflow, and min keeps the subtraction from
  // wrapping below zero. With a limit of 4,194,304 and 4,190,000 bytes held, 4,304 are left, so a
  // block of 16,384 is refused whole.
  if (n > easy->reply_limit_ - std::min(easy->response_.size(), easy->reply_limit_)) {
    easy->over_limit_ = true;
    return 0;  // libcurl ends the transfer; processMessages reports the limit
  }
  try {
    easy->response_.append(data, n);
  } catch (const std::exception&) {
    return 0;  // libcurl ends the transfer with its write error
  }
  return n;
}

curl_socket_t Easy::onOpenSocket(void* easy_pointer, curlsocktype purpose,
                                 curl_sockaddr* address) {
  auto* easy = static_cast<Easy*>(easy_pointer);
  if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM) {
    return CURL_SOCKET_BAD;
  }
  // Each connection gets a new socket object; waits on the previous one hold their own pointer and
  // are ignored when they end.
  easy->socket_ = std::make_shared<boost::asio::ip::tcp::socket>(easy->io_);
  easy->read_waiting_ = false;
  easy->write_waiting_ = false;
  if (address->family != AF_INET) {
    return CURL_SOCKET_BAD;
  }
  boost::system::error_code error;
  easy->socket_->open(boost::asio::ip::tcp::v4(), error);
  if (error) {
    return CURL_SOCKET_BAD;
  }
  return easy->socket_->native_handle();
}

int Easy::onCloseSocket(void* easy_pointer, curl_socket_t socket) {
  auto* easy = static_cast<Easy*>(easy_pointer);
  if (easy->socket_ && easy->socket_->native_handle() == socket) {
    boost::system::error_code ignored;
    // Asio owns the descriptor, so it is closed through the socket object, which also ends its
    // waits. Those return from onSocketEvent before clearing the flags, so the flags are cleared
    // here.
    easy->socket_->close(ignored);
    easy->socket_.reset();
    easy->read_waiting_ = false;
    easy->write_waiting_ = false;
  }
  // Any other descriptor was this easy's earlier connection, closed when the next one replaced it;
  // closing its number again could hit an unrelated descriptor.
  return 0;
}

CURLcode Easy::onSslContext(CURL* /*handle*/, void* tls_context, void* easy_pointer) {
  // The callback takes the place of OpenSSL's own chain verification, so the outcome rests wholly
  // on certificate_check_.
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(tls_context), &Easy::onVerifyCertificate,
                                   easy_pointer);
  return CURLE_OK;
}

int Easy::onVerifyCertificate(X509_STORE_CTX* store, void* easy_pointer) {
  auto* easy = static_cast<Easy*>(easy_pointer);
  if (X509_STORE_CTX_get0_cert(store) == nullptr) {
    return 0;
  }
  // Without a check set, the peer is refused.
  if (!easy->certificate_check_) {
    return 0;
  }
  try {
    return easy->certificate_check_(store) ? 1 : 0;
  } catch (const std::exception&) {
    return 0;  // an exception never crosses the TLS library
  }
}

}  // namespace Curl
