/*
 * Runs what destinations share: a one-second tick, the rate limit it refills and the ready
 * callback. The constructor arms the tick, and each tick arms the next until close sets the closed
 * flag and cancels the wait. Tick and ready callback are both handlers on the I/O loop.
 */
#include "vexlo/delivery/destination.h"

#include <chrono>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "vexlo/delivery/delivery_timer.h"

namespace Vexlo {

namespace {
constexpr std::chrono::microseconds kTickPeriod{1000000};
}  // namespace

struct Destination::Tick {
  explicit Tick(boost::asio::io_context& io) : timer(io) {}
  DeliveryTimer timer;
};

Destination::Destination(boost::asio::io_context& io)
    : io_(io), lifeline_(std::make_shared<char>(0)), tick_(std::make_unique<Tick>(io)) {
  armTick();
}

Destination::~Destination() {
  // Subclass parts are already destroyed here, so only the base's own close can run.
  Destination::close();
}

void Destination::sendBatch(std::string& texts, const std::vector<std::size_t>& sizes,
                            Completion completion) {
  if (sizes.size() != 1) {
    // The worker never asks this of a destination that takes one event at a time.
    throw std::logic_error("Destination : batch sent to a destination without batches");
  }
  send(std::move(texts), std::move(completion));
}

void Destination::setReadyCallback(ReadyCallback callback) {
  readyCallback_ = std::move(callback);
}

void Destination::close() {
  closed_ = true;
  readyCallback_ = nullptr;
  tick_->timer.cancel();
}

void Destination::setRateLimit(std::uint32_t limit) {
  limiter_.set(limit);
}

bool Destination::checkRateLimit(bool& changed) {
  const bool allowed = limiter_.take();
  // With a limit of 2, four calls in one window answer true, true, false, false, and only the
  // third sets changed.
  changed = allowed != lastRateAnswer_;
  lastRateAnswer_ = allowed;
  return allowed;
}

void Destination::onTick(const boost::system::error_code& error) {
  // A wait that expired just before the cancel arrives without an error, so the closed flag must
  // also stop it from arming the timer again.
  if (error == boost::asio::error::operation_aborted || closed_) {
    return;
  }
  statistics_.update(0);
  limiter_.refill();
  armTick();
}

void Destination::postReady() {
  if (closed_ || !readyCallback_) {
    return;
  }
  // The handler owns a copy, so clearing or replacing the member before it runs leaves it
  // callable.
  boost::asio::post(io_, [callback = readyCallback_] { callback(boost::system::error_code()); });
}

void Destination::armTick() {
  tick_->timer.expires_after(kTickPeriod);
  tick_->timer.async_wait(guard([this](const boost::system::error_code& error) { onTick(error); }));
}

}  // namespace Vexlo
