// vexlo/events/async_conditional.h
//
// `AsyncConditional` is the one-shot waiter a delivery worker attaches to its queue: the worker
// arms it with the handler of its next turn, and the next push fires it. Firing posts the handler
// to the delivery thread's executor, so a handler never runs inside the pusher's call or under a
// queue lock.
//
// Thread: `wait` and `notify` may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <mutex>

namespace Vexlo {

class AsyncConditional {
public:
  using Handler = std::function<void()>;

  explicit AsyncConditional(boost::asio::any_io_executor executor);
  AsyncConditional(const AsyncConditional&) = delete;
  AsyncConditional& operator=(const AsyncConditional&) = delete;

  // Arms the waiter, replacing a handler armed earlier.
  void wait(Handler handler);
  // Posts the armed handler, if any, to the executor and disarms the waiter.
  void notify();
  bool armed() const;

private:
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  Handler handler_;  // guarded by mutex_; empty while disarmed
};

}  // namespace Vexlo
