// tests/vexloshared/vexlo/delivery/loopback_sinks.h
//
// Collectors for the network destination tests, listening on a loopback address (127.0.0.1 or
// ::1) at a port the system chooses: a TCP sink that splits what it reads into lines, and a UDP
// sink that keeps each datagram. Each serves on its own thread; what arrived is read under a lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexlo_test {

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to `address`:`port`, the port it got in
// `bound`; throws std::runtime_error when that fails.
int bindLoopback(const std::string& address, std::uint16_t port, int type, std::uint16_t& bound);

class TcpLineSink {
public:
  // Listens on `address` ("127.0.0.1" or "::1"); port 0 lets the system choose.
  explicit TcpLineSink(const std::string& address, std::uint16_t port = 0);
  ~TcpLineSink();
  TcpLineSink(const TcpLineSink&) = delete;
  TcpLineSink& operator=(const TcpLineSink&) = delete;

  std::uint16_t port() const { return port_; }
  // Every complete line received so far, without its line feed, over all connections.
  std::vector<std::string> lines() const;
  std::size_t connections() const;
  // Closes the listener and every connection, as a collector that dies; the port is free again.
  void kill();

private:
  void serve();

  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
  std::size_t connections_ = 0;     // guarded by mutex_
  int client_ = -1;                 // guarded by mutex_
  bool killed_ = false;             // guarded by mutex_
  std::thread thread_;
};

class UdpSink {
public:
  explicit UdpSink(const std::string& address);
  ~UdpSink();
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> datagrams() const;

private:
  void serve();

  int socket_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> datagrams_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace vexlo_test
