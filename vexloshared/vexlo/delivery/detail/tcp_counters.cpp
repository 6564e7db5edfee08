/*
 * Reads the byte counts of a TCP socket straight from the kernel: one function takes the
 * acknowledged total, and the other adds the bytes still in the send queue to it.
 */
#include "vexlo/delivery/detail/tcp_counters.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace Vexlo::detail {

bool tcpBytesAcknowledged(int fd, std::uint64_t& acknowledged) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return false;  // an older kernel's shorter record has no such count
  }
  acknowledged = info.tcpi_bytes_acked;
  return true;
}

bool tcpBytesWritten(int fd, std::uint64_t& written, std::uint64_t& acknowledged) {
  int queued = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0 ||
      !tcpBytesAcknowledged(fd, acknowledged)) {
    return false;
  }
  // With 1000 bytes acknowledged and 200 queued this gives 1200. A failed read leaves `written` as
  // the caller had it.
  written = acknowledged + static_cast<std::uint64_t>(queued);
  return true;
}

}  // namespace Vexlo::detail
