// tests/vexloshared/vexlo/delivery/auth_collector.h
//
// A collector for the authenticated TLS destination, written from the description of the exchange:
// a TLS server on 127.0.0.1 (port chosen by the system) that reads the agent's message 1, answers
// with its own public value of the same width, checks message 3 against the agreed secret and then
// collects event lines. Other behaviours stand for collectors that drop, ignore or flood the
// exchange. One connection at a time, on its own thread; results are read under a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;  // SSL_CTX

namespace vexlo_test {

class AuthCollector {
public:
  enum class Behaviour {
    Answer,            // completes every exchange
    AnswerLegacyOnly,  // drops the connection at a 1024-bit message 1, completes 64-bit ones
    Drop,              // closes the connection after message 1
    Silent,            // never answers message 1
    Flood,             // answers message 1 with far more than a line, without a line end
  };

  // `authKey` is the destination's configured authentication key.
  AuthCollector(const std::string& authKey, Behaviour behaviour,
                const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~AuthCollector();
  AuthCollector(const AuthCollector&) = delete;
  AuthCollector& operator=(const AuthCollector&) = delete;

  std::uint16_t port() const { return port_; }
  // The width of message 1 of each connection in bits (64 or 1024; 0 when it did not decipher).
  std::vector<int> attempts() const;
  // Exchanges whose message 3 proved the agreed secret.
  int authenticated() const;
  // Event lines received after a completed exchange, without their line end.
  std::vector<std::string> lines() const;
  // Every line of the exchange that went over the wire, both ways, as sent.
  std::vector<std::string> exchanged() const;
  // Closes the current connection, as a collector that restarts.
  void dropConnection();
  // Ends the current session once nothing more arrives, as a collector closing an idle one: sends
  // close_notify and keeps the connection open until the agent's own close_notify or close,
  // dropping whatever comes meanwhile.
  void endSession();
  // Sessions ended so.
  int sessionsEnded() const;

private:
  void serve();
  void handle(void* ssl);
  // Whether the session is to end now: asked to, and nothing arrived within a moment.
  bool sessionEnds(void* ssl, const std::string& pending);
  template <typename T>
  bool complete(void* ssl, std::string& pending, const std::string& message1Value);

  const std::string destinationKey_;
  const Behaviour behaviour_;
  ssl_ctx_st* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<int> attempts_;           // guarded by mutex_
  int authenticated_ = 0;               // guarded by mutex_
  std::vector<std::string> lines_;      // guarded by mutex_
  std::vector<std::string> exchanged_;  // guarded by mutex_
  int client_ = -1;                     // guarded by mutex_
  bool stopped_ = false;                // guarded by mutex_
  bool endSession_ = false;             // guarded by mutex_
  int sessionsEnded_ = 0;               // guarded by mutex_
  std::thread thread_;
};

}  // namespace vexlo_test
