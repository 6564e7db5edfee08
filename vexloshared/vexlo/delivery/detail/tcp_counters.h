// vexlo/delivery/detail/tcp_counters.h
//
// The kernel's byte counts of a connected TCP socket, which tell how far the peer's TCP has
// acknowledged what was written. Linux only. Kept apart from Asio: <linux/tcp.h>, which has the
// counters, clashes with the <netinet/tcp.h> that Asio includes.
#pragma once

#include <cstdint>

namespace Vexlo::detail {

// Every byte written to `fd` so far as the kernel counts them (queued unacknowledged plus
// acknowledged, TLS records and handshakes included) and the acknowledged ones. The queue is read
// first, so an acknowledgement between the two reads makes `written` larger, never smaller. False
// when a counter cannot be read.
[[nodiscard]] bool tcpBytesWritten(int fd, std::uint64_t& written, std::uint64_t& acknowledged);
// The bytes of `fd` the peer's TCP acknowledged; still readable after the peer reset the
// connection. False when it cannot be read.
[[nodiscard]] bool tcpBytesAcknowledged(int fd, std::uint64_t& acknowledged);

}  // namespace Vexlo::detail
