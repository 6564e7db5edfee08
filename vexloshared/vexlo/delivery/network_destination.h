// vexlo/delivery/network_destination.h
//
// `NetworkDestination` is the common base of the destinations that deliver over the network (TCP,
// TLS, authenticated TLS, UDP). It holds the connection state number that their state machines
// move through, the one delay timer those state machines wait on (resolve and connect delays, the
// restart wait, handshake, authentication and send timeouts) and the strand their socket
// completions run through, and it turns the state into the texts of log lines and web pages. It
// makes no transition itself: every state change is the subclass's.
//
// Thread: everything runs on the delivery thread except `getStatusHtml`, `getState` and
// `stateText`, which web-server threads may call at any time; the state and the delay's expiry
// are atomics, so those readers never see a torn value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "vexlo/delivery/destination.h"

namespace Vexlo {

enum class NetworkDestinationState : std::int32_t {
  Initial = 0,
  Resolving = 1,
  ResolveFailed = 2,
  ResolveDelay = 3,
  Connecting = 4,
  ConnectFailed = 5,
  ConnectDelay = 6,
  Connected = 7,
  Disconnected = 8,
  Sending = 9,
  SendFailed = 10,
  Handshake = 11,
  HandshakeFailed = 12,
  AuthenticatingTLS = 13,
  TLSAuthenticationFailed = 14,
};

// The status text of a state number ("Connect Delay (27)"), `delaySeconds` filling the two delay
// states; empty for a number outside the table.
std::string networkStateStatusText(std::int32_t state, long long delaySeconds);
// "<span class='CLASS'>TEXT</span>" for a state number; class and text empty outside the table.
// The texts are fixed words, so nothing needs escaping.
std::string networkStateHtml(std::int32_t state, long long delaySeconds);

class NetworkDestination : public Destination {
public:
  using DelayHandler = std::function<void(const boost::system::error_code&)>;

  // Starts in Initial; the subclass's constructor takes the first step.
  explicit NetworkDestination(boost::asio::io_context& io);
  // Cancels a pending delay; its handler then does nothing.
  ~NetworkDestination() override;

  std::int32_t getState() const { return state_.load(std::memory_order_acquire); }
  // The status text, ":Available:" and "1" or "0" from `isAvailable` (delivery thread only).
  std::string stateText() const;
  // From the state and the delay's expiry only: safe from any thread.
  std::string getStatusHtml() const override;
  // The reason the last connection attempt failed, until the destination is connected again.
  std::string failureText() const override;

  // Delay seconds as the texts show them: expiry minus now, truncated toward zero.
  long long delaySecondsLeft() const;

protected:
  // host ":" port ":" protocol ":" and `stateText`: the status text of a network destination.
  std::string targetStatusText(const std::string& host, std::uint16_t port,
                               const std::string& protocol) const;
  // The host HTML-escaped with apostrophes, ":", the port, " (" protocol ")": the display name.
  static std::string targetDisplayName(const std::string& host, std::uint16_t port,
                                       const std::string& protocol);
  // Connected or Sending: the states in which every network destination is available.
  bool isConnectedOrSending() const;
  // Entering Connected forgets the reason of the last failure.
  void setState(NetworkDestinationState state);
  // The resolver's reason for a failed look-up of the host's name ("Host not found ...").
  static std::string resolveFailure(const boost::system::error_code& error);
  // Notes why connecting failed, for failureText.
  void noteFailure(std::string why) { failure_ = std::move(why); }
  // For a subclass that must show a number outside the table (and for its tests).
  void setStateNumber(std::int32_t state);

  // Waits `delay` on the delay timer, replacing (and aborting) a wait in progress, then calls
  // `handler` with the timer's outcome, unless the destination is gone by then.
  void waitDelay(std::chrono::microseconds delay, DelayHandler handler);
  // Ends a pending wait; its handler receives the aborted-operation error.
  void cancelDelay();
  // The strand socket completions run through.
  boost::asio::any_io_executor strand() const;

private:
  struct Delay;  // the delay timer and the strand

  std::atomic<std::int32_t> state_{0};
  std::atomic<std::int64_t> delayExpiryMicros_{0};  // since the epoch; what the countdown reads
  std::unique_ptr<Delay> delay_;
  std::string failure_;  // delivery thread only
};

}  // namespace Vexlo
