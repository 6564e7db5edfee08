// vexlo/delivery/tcp_network_destination.h
//
// `TCPNetworkDestination` delivers events to a collector over one TCP connection: it resolves the
// host, connects to the first address that accepts (trying them in the resolver's order), writes
// the formatted lines back to back exactly as rendered (nothing added), reads and discards what
// the collector sends (ending the connection as soon as the collector closes it), and after any
// failure waits and starts over from resolution:
//   resolution fails      -> Resolve Failed, Resolve Delay, Initial, resolve again
//   every address refuses -> Connect Failed, Connect Delay, Initial, resolve again
//   a write fails         -> Send Failed, Connect Failed for 1 s, Connect Delay, resolve
//   the collector closes  -> Connect Failed for 1 s, Connect Delay, resolve
// The delay grows with the failures since the destination was last connected (retryDelay): a
// collector that restarts is reached again within half a second of its return, one that stays
// away is tried every 30 seconds.
// Several queued events may go out as one write (`sendBatch`).
//
// A write completes once its bytes are in the kernel's send buffer, which grows to megabytes: a
// collector that closes the connection while it is not reading (restarted while busy) never gets
// what its TCP had not acknowledged, although each transfer reported success. So each connection
// keeps the texts of its transfers until the kernel counts their last byte acknowledged (bounded by
// the send buffer), and when the connection is lost, before its socket is closed, takes those
// after the acknowledged count: over plain TCP from the line holding the first byte not
// acknowledged, over TLS (whose bytes on the wire are records, not lines) from the first transfer
// not wholly acknowledged. They are written first on the next connection, in order, before the
// destination reports itself ready, and logged in a WARNING; a failure then keeps them for the
// connection after. The collector may get the line at the end of the old connection cut, then
// whole again. What its own TCP acknowledged but it never read is gone. Should the destination
// go (a stop or restart of the agent's work) while texts wait, their loss is logged.
//
// Its resolution, delay handling, drain read and write completion are also the machinery of the
// TLS destinations, which replace `connect`, `onConnect`, `getSocket`, `restart`, the read of the
// drain (`readOneByte`) and the write (`writeSendText`); the shared steps reach the socket only
// through `getSocket`.
//
// Thread: the delivery thread, except what NetworkDestination allows other threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "vexlo/delivery/network_destination.h"

namespace Vexlo {

class TCPNetworkDestination : public NetworkDestination {
public:
  // The longest delay between attempts.
  static constexpr std::chrono::microseconds kResolveRetry{30000000};
  static constexpr std::chrono::microseconds kConnectRetry{30000000};
  static constexpr std::chrono::microseconds kRestartWait{1000000};
  // Failed attempts in a row that are retried after half a second (five seconds' worth), before
  // the delay grows from a second, doubling up to the longest.
  static constexpr unsigned kQuickRetries = 10;
  // The delay after `failures` failed attempts in a row (1 for the first): half a second for the
  // first kQuickRetries, then 1, 2, 4, 8 and 16 seconds, then `longest`.
  static std::chrono::microseconds retryDelay(unsigned failures, std::chrono::microseconds longest);
  // Events one write may carry, and the bytes after which a batch takes no further event.
  static constexpr std::size_t kMaxBatchEvents = 1024;
  static constexpr std::size_t kMaxBatchBytes = 256 * 1024;

  // Starts resolving at once.
  TCPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port);
  ~TCPNetworkDestination() override;

  bool isAvailable() const override;
  // host ":" port ":TCP:" and the state text.
  std::string getStatusText() const override;
  // The host HTML-escaped (apostrophes too), ":", the port and " (TCP)".
  std::string getDisplayName() const override;
  void send(std::string text, Completion completion) override;
  std::size_t maxBatchEvents() const override { return kMaxBatchEvents; }
  std::size_t maxBatchBytes() const override { return kMaxBatchBytes; }
  // Takes `texts` by swapping it with a buffer of an earlier write that is no longer needed.
  void sendBatch(std::string& texts, const std::vector<std::size_t>& sizes,
                 Completion completion) override;

  // The connection step: resolves from Initial, starts the delay after a failed resolution or
  // connection, does nothing in any other state.
  virtual void connect();
  // The completion of one connection attempt; `remaining` are the addresses not yet tried.
  virtual void onConnect(const boost::system::error_code& error,
                         std::vector<boost::asio::ip::tcp::endpoint> remaining);
  // The TCP socket at the lowest layer.
  virtual boost::asio::ip::tcp::socket& getSocket();
  // Enters `state` and, one second later, closes the socket and connects again. `keepStream`
  // concerns the TLS destinations only.
  virtual void restart(bool keepStream, NetworkDestinationState state);

  const std::string& getHost() const { return host_; }
  std::uint16_t getPort() const { return port_; }

protected:
  void resolve();
  void onResolve(const boost::system::error_code& error,
                 const boost::asio::ip::tcp::resolver::results_type& results);
  // Connects `getSocket` to the first of `endpoints`, opening it for that address family.
  void connectTo(std::vector<boost::asio::ip::tcp::endpoint> endpoints);
  void onDelayTimer(const boost::system::error_code& error, NetworkDestinationState state);
  // Reads and discards one byte at a time for as long as the connection reads.
  void startRead();
  // Reads one byte of what the collector sends, ending in `onRead`: from the socket itself here.
  virtual void readOneByte();
  void onRead(const boost::system::error_code& error);
  // Writes `sendText_`, which holds `sizes.size()` events (their byte counts in `sizes`), on the
  // current connection; ends in `onWrite`.
  virtual void writeSendText(std::vector<std::size_t> sizes, Completion completion);
  // The end of a write of `sizes.size()` events.
  void onWrite(const boost::system::error_code& error, std::size_t bytes,
               std::vector<std::size_t> sizes, const Completion& completion);
  // A new connection is ready for events: first writes what the last one's collector never
  // acknowledged, then posts the ready callback.
  void sendAgainThenReady();
  // Whether the socket carries the texts byte for byte (no TLS records), so that the count of
  // acknowledged bytes tells the line it reached.
  virtual bool carriesTextsAsWritten() const { return true; }
  // Shuts the socket down both ways and closes it, ignoring errors.
  void closeSocket();
  // The destination is connected (and ready for events): the next failure is retried quickly.
  void resetRetryDelay() { failures_ = 0; }
  // What is being written, kept until the write completes: one contiguous buffer, so a batch is
  // one system call whatever its count.
  std::string sendText_;

private:
  // A transfer written on the current connection that its collector may not have acknowledged.
  struct WrittenTransfer {
    std::string text;
    std::vector<std::size_t> sizes;
    std::uint64_t end = 0;  // the connection's bytes written, as the kernel counts them, after it
  };
  // After a successful write of `sendText_`: keeps it with the kernel's count, and lets go of the
  // transfers the collector has acknowledged.
  void keepWritten(std::vector<std::size_t> sizes);
  // The connection is lost: what its collector did not acknowledge waits for the next one.
  void keepUnacknowledged();

  const std::string host_;
  const std::uint16_t port_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  char readByte_ = 0;
  bool connectionLost_ = false;  // the drain read saw the collector close since the last connect
  unsigned failures_ = 0;        // failed attempts since the destination was last connected
  std::deque<WrittenTransfer> unacknowledged_;  // oldest first
  // What a lost connection's collector did not acknowledge, back to back, and each one's size.
  std::string sendAgainText_;
  std::vector<std::size_t> sendAgainSizes_;
  std::size_t resending_ = 0;  // events of the write in flight that are being sent again
};

}  // namespace Vexlo
