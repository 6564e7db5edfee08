// The counting collector of the delivery benchmark: listens on 127.0.0.1 (port 0 lets the system
// choose; the port is printed on the first line), takes TCP connections one after another, reads
// lines and checks the sequence number after "seq=" in each (after --marker TEXT instead, blanks
// after it skipped: a number inside a record's own text): every number from 0 to N-1 once, in
// order. After N lines (or when the last connection closes with --events 0) it prints what it saw:
//   events=N gaps=G repeats=R seconds=S rate=E first=T
// where S runs from the first byte read to the last line and T is when that first byte came (wall
// clock, seconds since the epoch, for a caller timing it from its own start), and exits 0 only when
// nothing was missing, repeated or out of order. With --cert and --key (PEM files) it serves TLS instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::uint64_t expected = 0;
  std::string certificate;
  std::string key;
  std::string marker = "seq=";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--port") {
      port = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (option == "--events") {
      expected = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (option == "--cert") {
      certificate = argv[i + 1];
    } else if (option == "--key") {
      key = argv[i + 1];
    } else if (option == "--marker") {
      marker = argv[i + 1];
    }
  }
  SSL_CTX* context = nullptr;
  if (!certificate.empty()) {
    context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr ||
        SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "delivery_sink: cannot load %s / %s\n", certificate.c_str(),
                   key.c_str());
      return 2;
    }
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      ::listen(listener, 8) ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length)) {
    std::fprintf(stderr, "delivery_sink: cannot listen: %s\n", std::strerror(errno));
    return 2;
  }
  std::printf("%u\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::uint64_t next = 0, lines = 0, gaps = 0, repeats = 0;
  std::chrono::steady_clock::time_point first{}, last{};
  std::chrono::system_clock::time_point first_wall{};
  std::string pending;
  static char buffer[1 << 20];
  while (expected == 0 || lines < expected) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) {
      continue;
    }
    SSL* tls = nullptr;
    if (context != nullptr) {
      tls = SSL_new(context);
      SSL_set_fd(tls, client);
      if (SSL_accept(tls) != 1) {
        SSL_free(tls);
        ::close(client);
        continue;
      }
    }
    for (;;) {
      const ssize_t got = tls != nullptr ? SSL_read(tls, buffer, sizeof buffer)
                                         : ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        break;
      }
      if (lines == 0 && pending.empty()) {
        first = std::chrono::steady_clock::now();
        first_wall = std::chrono::system_clock::now();
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        const std::string_view line(pending.data() + start, end - start);
        std::size_t at = line.find(marker);
        if (at != std::string_view::npos) {
          at += marker.size();
          while (at < line.size() && line[at] == ' ') {
            ++at;
          }
        }
        std::uint64_t number = 0;
        if (at == std::string_view::npos ||
            std::from_chars(line.data() + at, line.data() + line.size(), number).ec !=
                std::errc()) {
          ++gaps;  // a line without its number counts as damage
          continue;
        }
        if (number > next) {
          gaps += number - next;
        } else if (number < next) {
          ++repeats;
          continue;
        }
        next = number + 1;
        ++lines;
      }
      pending.erase(0, start);
      if (expected != 0 && lines >= expected) {
        break;
      }
    }
    last = std::chrono::steady_clock::now();
    SSL_free(tls);
    ::close(client);
    if (expected == 0) {
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(last - first).count();
  const double first_epoch =
      std::chrono::duration<double>(first_wall.time_since_epoch()).count();
  std::printf("events=%llu gaps=%llu repeats=%llu seconds=%.3f rate=%.0f first=%.6f\n",
              static_cast<unsigned long long>(lines), static_cast<unsigned long long>(gaps),
              static_cast<unsigned long long>(repeats), seconds,
              seconds > 0 ? static_cast<double>(lines) / seconds : 0.0, first_epoch);
  return gaps == 0 && repeats == 0 ? 0 : 1;
}
