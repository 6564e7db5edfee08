/*
 * Binds loopback sockets and collects what arrives on them, each sink on a background thread that
 * blocks in accept or recv. Received data goes into a vector under the mutex, and the accessors
 * return copies taken under that same lock. Stopping follows a fixed order: shut the socket down
 * to wake the thread, join it, then close the descriptor.
 */
#include "loopback_sinks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vexlo_test {

int bindLoopback(const std::string& address, std::uint16_t port, int type, std::uint16_t& bound) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const bool v6 = address.find(':') != std::string::npos;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  // Lets a new sink bind a port on which connections of an earlier one still linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    // Copied before close, which may change errno.
    const std::string reason = std::strerror(errno);
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::runtime_error("cannot bind " + address + ": " + reason);
  }
  // getsockname has overwritten the storage, so a requested port 0 now reads as the port the
  // system picked.
  bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

TcpLineSink::TcpLineSink(const std::string& address, std::uint16_t port) {
  listener_ = bindLoopback(address, port, SOCK_STREAM, port_);
  if (::listen(listener_, 8) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen");
  }
  thread_ = std::thread([this] { serve(); });
}

TcpLineSink::~TcpLineSink() {
  kill();
}

// Serves one connection at a time; a further client waits in the listen backlog until the current
// one ends.
void TcpLineSink::serve() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // killed
    }
    {
      std::lock_guard lock(mutex_);
      // kill() may have run between accept and this lock, when client_ was not yet set for it to
      // shut down.
      if (killed_) {
        ::close(client);
        return;
      }
      client_ = client;
      ++connections_;
    }
    // Belongs to one connection: an unfinished last line is discarded when that connection ends.
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) {
          continue;
        }
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      std::vector<std::string> complete;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        complete.emplace_back(pending, start, end - start);
      }
      // Keeps only the unfinished tail: "a\nb\nc" yields "a" and "b", start ends at 4, and "c"
      // waits for the next recv.
      pending.erase(0, start);
      std::lock_guard lock(mutex_);
      lines_.insert(lines_.end(), std::make_move_iterator(complete.begin()),
                    std::make_move_iterator(complete.end()));
    }
    // Closing and resetting under one lock keeps kill() from shutting down a descriptor number
    // that has since been reused.
    std::lock_guard lock(mutex_);
    ::close(client);
    client_ = -1;
  }
}

std::vector<std::string> TcpLineSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t TcpLineSink::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void TcpLineSink::kill() {
  {
    std::lock_guard lock(mutex_);
    if (killed_) {
      return;
    }
    killed_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (client_ >= 0) {
      ::shutdown(client_, SHUT_RDWR);
    }
  }
  // Joined after the lock is released, because serve() needs the mutex to finish.
  thread_.join();
  ::close(listener_);  // the port is free for a new sink
}

UdpSink::UdpSink(const std::string& address) {
  socket_ = bindLoopback(address, 0, SOCK_DGRAM, port_);
  const int size = 8 * 1024 * 1024;
  ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  thread_ = std::thread([this] { serve(); });
}

UdpSink::~UdpSink() {
  ::shutdown(socket_, SHUT_RDWR);
  thread_.join();
  ::close(socket_);
}

void UdpSink::serve() {
  // Larger than the 65535 bytes a UDP length field can express, so no datagram is truncated.
  std::vector<char> buffer(70000);
  for (;;) {
    const ssize_t got = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return;  // shut down (a zero-length datagram never comes from the destinations)
    }
    std::lock_guard lock(mutex_);
    datagrams_.emplace_back(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::vector<std::string> UdpSink::datagrams() const {
  std::lock_guard lock(mutex_);
  return datagrams_;
}

}  // namespace vexlo_test
