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

// A TCP port on 127.0.0.1 that no one listens on right now.
inline std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The whole file; empty when it cannot be read.
inline std::string readTextFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vexlo_test
