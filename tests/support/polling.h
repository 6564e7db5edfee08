// tests/support/polling.h
//
// Small helpers of the tests that drive a whole program: polling a condition under a generous
// deadline (never a bare sleep as the wait itself), a free loopback port for a server the program
// starts, and the text of a file the program writes. Header only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>

namespace vexlo_test {

// Checks `condition` every `interval` until it holds or `limit` passed; whether it held. The
// default limit is what a restart of the whole agent may take on a loaded two-core machine; a
// condition that reads large files takes a longer interval.
inline bool pollUntil(const std::function<bool()>& condition,
                      std::chrono::seconds limit = std::chrono::seconds(120),
                      std::chrono::milliseconds interval = std::chrono::milliseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// A port of `type` on 127.0.0.1 that no one holds right now, or 0. It is drawn below the system's
// range of ephemeral ports: a port the kernel hands out for port 0 comes from that range, where an
// outgoing connection of a test running beside this one can take it as its own port before the
// server the caller starts binds it ("Address already in use").
inline std::uint16_t freeLoopbackPort(int type = SOCK_STREAM) {
  unsigned ephemeralLow = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  const unsigned low = 10000;
  const unsigned high = ephemeralLow > low + 1000 ? ephemeralLow - 1 : 30999;
  std::minstd_rand random(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ (::getpid() << 16)));
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(low + random() % (high - low + 1));
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) {
      return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (bound) {
      return port;
    }
  }
  return 0;
}

// The whole file; empty when it cannot be read.
inline std::string readTextFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vexlo_test
