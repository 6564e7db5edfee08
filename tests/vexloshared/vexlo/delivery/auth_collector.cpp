/*
 * Serves TLS clients one after another on a single thread and plays the collector's part of a
 * three-message key exchange. serve passes each connection to handle, which records message 1 and
 * acts on the configured behaviour; complete then exchanges messages 2 and 3 at the width the
 * agent chose, and only after that are event lines collected. Test threads read results and steer
 * the connection through state shared under mutex_. Teardown must wake the thread and join it
 * before the listener and context are released.
 */
#include "auth_collector.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "loopback_sinks.h"
#include "vexlo/delivery/diffie_hellman.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/common.h"

namespace vexlo_test {
namespace {

// The collector's side of the key derivation: the first 32 digits of SHA-256 of `text`, added byte
// by byte to the shared constant.
std::string exchangeKey(const std::string& text) {
  // Called with the configured key for messages 1 and 2, and with this side's own public value for
  // message 3.
  return Vexlo::deriveKeyHex(Vexlo::sha256Hex(text), 32,
                             std::string(Vexlo::kLegacyAuthenticationConstant));
}

// The next line of the connection (its "\n" dropped); false when the connection ends first.
bool readLine(SSL* ssl, std::string& pending, std::string& line) {
  // One read can bring part of a line or several, so the rest stays in `pending` for the next
  // call: "ab\ncd" yields "ab" and keeps "cd".
  for (;;) {
    const std::size_t end = pending.find('\n');
    if (end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return true;
    }
    char buffer[16384];
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) {
      return false;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

bool writeAll(SSL* ssl, const std::string& text) {
  return SSL_write(ssl, text.data(), static_cast<int>(text.size())) ==
         static_cast<int>(text.size());
}

}  // namespace

AuthCollector::AuthCollector(const std::string& authKey, Behaviour behaviour,
                             const std::filesystem::path& certificate,
                             const std::filesystem::path& key)
    : destinationKey_(exchangeKey(authKey)), behaviour_(behaviour) {
  context_ = SSL_CTX_new(TLS_server_method());
  if (context_ == nullptr ||
      SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed by hand;
    // SSL_CTX_free accepts null.
    SSL_CTX_free(context_);
    throw std::runtime_error("cannot load the collector's certificate");
  }
  listener_ = bindLoopback("127.0.0.1", 0, SOCK_STREAM, port_);
  if (::listen(listener_, 8) != 0) {
    ::close(listener_);
    SSL_CTX_free(context_);
    throw std::runtime_error("cannot listen");
  }
  // Started last, because serve uses the context and listener at once and a throw after this point
  // would destroy a joinable thread.
  thread_ = std::thread([this] { serve(); });
}

AuthCollector::~AuthCollector() {
  {
    // Pairs with the lock in serve: either client_ is already set and is shut down here, or serve
    // sees stopped_ right after accepting.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (client_ >= 0) {
      ::shutdown(client_, SHUT_RDWR);
    }
  }
  // The thread may still be using the listener and context, so both outlive the join.
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(context_);
}

void AuthCollector::serve() {
  // A write to an agent that has gone fails with EPIPE instead of ending the test process (the
  // signal is aimed at the writing thread, and stays pending while it is blocked here).
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // stopped
    }
    {
      std::lock_guard lock(mutex_);
      if (stopped_) {
        ::close(client);
        return;
      }
      client_ = client;
    }
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      handle(ssl);
    }
    SSL_free(ssl);
    // Closing and clearing client_ under one lock keeps dropConnection and the destructor from
    // shutting down a descriptor number that has since been reused.
    std::lock_guard lock(mutex_);
    ::close(client);
    client_ = -1;
  }
}

void AuthCollector::handle(void* handle) {
  SSL* ssl = static_cast<SSL*>(handle);
  std::string pending;
  std::string line;
  if (!readLine(ssl, pending, line)) {
    return;
  }
  const Vexlo::DiffieHellmanMessage message1(line, destinationKey_, false);
  // A 64-bit value tells the legacy exchange; a 1024-bit public value is practically never below
  // 2^64.
  const bool legacy = message1.ok && Vexlo::DiffieHellman64::fromText(message1.value).has_value();
  {
    std::lock_guard lock(mutex_);
    exchanged_.push_back(line + "\n");
    // Recorded before the behaviour is looked at, so dropped and unanswered attempts count too.
    attempts_.push_back(!message1.ok ? 0 : legacy ? 64 : 1024);
  }
  if (behaviour_ == Behaviour::Silent) {
    // Reading on keeps the connection open until the agent gives up or the socket is shut down.
    while (readLine(ssl, pending, line)) {
    }
    return;
  }
  if (!message1.ok || behaviour_ == Behaviour::Drop ||
      (behaviour_ == Behaviour::AnswerLegacyOnly && !legacy)) {
    return;
  }
  if (behaviour_ == Behaviour::Flood) {
    writeAll(ssl, std::string(64 * 1024, 'A'));
    while (readLine(ssl, pending, line)) {
    }
    return;
  }
  const bool done = legacy ? complete<std::uint64_t>(ssl, pending, message1.value)
                           : complete<Vexlo::DiffieHellmanUint1024>(ssl, pending, message1.value);
  if (!done) {
    return;
  }
  while (!sessionEnds(ssl, pending)) {
    if (!readLine(ssl, pending, line)) {
      return;
    }
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  SSL_shutdown(ssl);  // sends close_notify
  {
    std::lock_guard lock(mutex_);
    // Counted between the two shutdown calls, so a test can see the session ended while the
    // agent's reply is still outstanding.
    ++sessionsEnded_;
  }
  SSL_shutdown(ssl);  // waits for the agent's; fails on the data that comes first
}

bool AuthCollector::sessionEnds(void* handle, const std::string& pending) {
  SSL* ssl = static_cast<SSL*>(handle);
  // poll sees only the socket, so a whole line in `pending` and bytes already held by OpenSSL are
  // checked first.
  if (pending.find('\n') != std::string::npos || SSL_pending(ssl) > 0) {
    return false;
  }
  pollfd readable{SSL_get_fd(ssl), POLLIN, 0};
  if (::poll(&readable, 1, 20) != 0) {
    return false;
  }
  std::lock_guard lock(mutex_);
  // Taking the request also clears it, so one endSession call ends one session.
  return std::exchange(endSession_, false);
}

template <typename T>
bool AuthCollector::complete(void* handle, std::string& pending, const std::string& message1Value) {
  SSL* ssl = static_cast<SSL*>(handle);
  const std::optional<T> agent = Vexlo::DiffieHellman<T>::fromText(message1Value);
  if (!agent) {
    return false;
  }
  Vexlo::DiffieHellman<T> pair;
  // This text is both the content of message 2 and the source of message 3's key.
  const std::string ours = Vexlo::DiffieHellman<T>::toText(pair.getPublicKey());
  const Vexlo::DiffieHellmanMessage message2(ours, destinationKey_, true);
  {
    // The lock covers only the append; holding it over the network calls below would block the
    // accessors and dropConnection.
    std::lock_guard lock(mutex_);
    exchanged_.push_back(message2.token);
  }
  std::string line;
  if (!message2.ok || !writeAll(ssl, message2.token) || !readLine(ssl, pending, line)) {
    return false;
  }
  const Vexlo::DiffieHellmanMessage message3(line, exchangeKey(ours), false);
  // The agent proves the secret by sending the SHA-256 of its text form, which matches only if
  // both sides computed the same value.
  const std::string expected =
      Vexlo::sha256Hex(Vexlo::DiffieHellman<T>::toText(pair.computeSharedSecret(*agent)));
  std::lock_guard lock(mutex_);
  exchanged_.push_back(line + "\n");
  if (!message3.ok || message3.value != expected) {
    return false;
  }
  ++authenticated_;
  return true;
}

std::vector<int> AuthCollector::attempts() const {
  // Returns a copy made under the lock, so the caller can examine it while the thread goes on
  // appending.
  std::lock_guard lock(mutex_);
  return attempts_;
}

int AuthCollector::authenticated() const {
  std::lock_guard lock(mutex_);
  return authenticated_;
}

std::vector<std::string> AuthCollector::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void AuthCollector::dropConnection() {
  std::lock_guard lock(mutex_);
  // Only shuts the socket down, which makes a blocked read return; serve still closes it and
  // accepts the next connection.
  if (client_ >= 0) {
    ::shutdown(client_, SHUT_RDWR);
  }
}

void AuthCollector::endSession() {
  std::lock_guard lock(mutex_);
  endSession_ = true;
}

int AuthCollector::sessionsEnded() const {
  std::lock_guard lock(mutex_);
  return sessionsEnded_;
}

std::vector<std::string> AuthCollector::exchanged() const {
  std::lock_guard lock(mutex_);
  return exchanged_;
}

}  // namespace vexlo_test
