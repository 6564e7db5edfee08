/*
 * Turns a connection state number into status text and HTML, and runs the single delay timer that
 * network destinations wait on. The state and the delay's expiry are stored as atomics, and the
 * text functions work out words and remaining seconds from them at the moment of the call. The
 * expiry is stored apart from the timer, so a countdown can be read without touching the timer
 * itself.
 */
#include "vexlo/delivery/network_destination.h"

#include <array>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "vexlo/delivery/delivery_timer.h"
#include "vexlo/foundation/common.h"

namespace Vexlo {
namespace {

struct StateWords {
  std::string_view status;  // status text; empty for the two delay states
  std::string_view htmlClass;
  std::string_view html;  // HTML text; empty where it equals the status text
};

// Indexed directly by the state number, so the order must stay that of NetworkDestinationState:
// entry 7 is Connected, entry 14 the last. A state added to the enum needs its row at the same
// position.
constexpr std::array<StateWords, 15> kStates{{
    {"Initial", "error", ""},
    {"Resolving", "success", ""},
    {"Resolve Failed", "error", ""},
    {"Resolve Delay", "error", ""},
    {"Connecting", "informational", ""},
    {"Connect Failed", "error", ""},
    {"Connect Delay", "error", ""},
    {"Connected", "success", ""},
    {"Disconnected", "error", ""},
    {"Sending", "success", ""},
    {"Send Failed", "error", ""},
    {"Handshake", "success", ""},
    {"Handshake Failed", "error", ""},
    {"Authenticating TLS", "success", "Authenticating"},
    {"TLS Authentication Failed", "error", "Authentication Failed"},
}};

// The number is checked because setStateNumber can store any value, and indexing kStates outside 0
// to 14 is undefined.
bool inTable(std::int32_t state) {
  return state >= 0 && state < static_cast<std::int32_t>(kStates.size());
}

bool isDelayState(std::int32_t state) {
  return state == static_cast<std::int32_t>(NetworkDestinationState::ResolveDelay) ||
         state == static_cast<std::int32_t>(NetworkDestinationState::ConnectDelay);
}

}  // namespace

std::string networkStateStatusText(std::int32_t state, long long delaySeconds) {
  if (!inTable(state)) {
    return {};
  }
  std::string text(kStates[state].status);
  if (isDelayState(state)) {
    text += " (" + std::to_string(delaySeconds) + ")";
  }
  return text;
}

std::string networkStateHtml(std::int32_t state, long long delaySeconds) {
  std::string html_class;
  std::string text;
  if (inTable(state)) {
    html_class = kStates[state].htmlClass;
    // State 13 shows the shorter "Authenticating", while state 3 has no HTML words of its own and
    // takes the status text with its seconds.
    text = kStates[state].html.empty() ? networkStateStatusText(state, delaySeconds)
                                       : std::string(kStates[state].html);
  }
  return "<span class='" + html_class + "'>" + text + "</span>";
}

struct NetworkDestination::Delay {
  explicit Delay(boost::asio::io_context& io) : timer(io), strand(boost::asio::make_strand(io)) {}
  DeliveryTimer timer;
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
};

NetworkDestination::NetworkDestination(boost::asio::io_context& io)
    : Destination(io), delay_(std::make_unique<Delay>(io)) {
  setState(NetworkDestinationState::Initial);
}

NetworkDestination::~NetworkDestination() {
  delay_->timer.cancel();
}

std::string NetworkDestination::stateText() const {
  return networkStateStatusText(getState(), delaySecondsLeft()) +
         ":Available:" + (isAvailable() ? "1" : "0");
}

std::string NetworkDestination::getStatusHtml() const {
  return networkStateHtml(getState(), delaySecondsLeft());
}

// The result means something only while a wait runs: before the first one the stored count is 0,
// and once the expiry has passed the difference is negative.
long long NetworkDestination::delaySecondsLeft() const {
  const DeliveryClock::time_point expiry{std::chrono::duration_cast<DeliveryClock::duration>(
      std::chrono::microseconds(delayExpiryMicros_.load(std::memory_order_acquire)))};
  return wholeSeconds(expiry - DeliveryClock::now());
}

std::string NetworkDestination::targetStatusText(const std::string& host, std::uint16_t port,
                                                 const std::string& protocol) const {
  return host + ":" + std::to_string(port) + ":" + protocol + ":" + stateText();
}

std::string NetworkDestination::targetDisplayName(const std::string& host, std::uint16_t port,
                                                  const std::string& protocol) {
  return htmlEscapeWithApostrophe(host) + ":" + std::to_string(port) + " (" + protocol + ")";
}

bool NetworkDestination::isConnectedOrSending() const {
  const std::int32_t state = getState();
  return state == static_cast<std::int32_t>(NetworkDestinationState::Connected) ||
         state == static_cast<std::int32_t>(NetworkDestinationState::Sending);
}

std::string NetworkDestination::failureText() const { return failure_; }

std::string NetworkDestination::resolveFailure(const boost::system::error_code& error) {
  return error ? error.message() : std::string("the name has no address");
}

// failure_ is a plain string, so this belongs on the delivery thread. setStateNumber changes the
// number alone and leaves the reason in place.
void NetworkDestination::setState(NetworkDestinationState state) {
  if (state == NetworkDestinationState::Connected) {
    failure_.clear();
  }
  setStateNumber(static_cast<std::int32_t>(state));
}

void NetworkDestination::setStateNumber(std::int32_t state) {
  state_.store(state, std::memory_order_release);
}

void NetworkDestination::waitDelay(std::chrono::microseconds delay, DelayHandler handler) {
  const DeliveryClock::time_point expiry = DeliveryClock::now() + delay;  // shown as a countdown
  delay_->timer.expires_after(delay);
  delayExpiryMicros_.store(
      std::chrono::duration_cast<std::chrono::microseconds>(expiry.time_since_epoch()).count(),
      std::memory_order_release);
  // Setting the new expiry above has already aborted an earlier wait; that wait's handler still
  // runs, with operation_aborted, and must test for it.
  delay_->timer.async_wait(guard(std::move(handler)));
}

// The stored expiry is left as it was, so delaySecondsLeft goes on counting; the texts show it
// only in the two delay states.
void NetworkDestination::cancelDelay() {
  delay_->timer.cancel();
}

boost::asio::any_io_executor NetworkDestination::strand() const {
  return delay_->strand;
}

}  // namespace Vexlo
