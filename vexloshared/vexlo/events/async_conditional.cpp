/*
 * Keeps at most one handler and posts it once. A notify that finds none is not remembered, so a
 * later wait needs another.
 */
#include "vexlo/events/async_conditional.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace Vexlo {

AsyncConditional::AsyncConditional(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)) {}

void AsyncConditional::wait(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void AsyncConditional::notify() {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock gives the handler to one of several concurrent notifies.
    handler.swap(handler_);
  }
  if (handler) {
    boost::asio::post(executor_, std::move(handler));
  }
}

bool AsyncConditional::armed() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(handler_);
}

}  // namespace Vexlo
