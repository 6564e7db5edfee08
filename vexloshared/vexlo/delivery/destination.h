// vexlo/delivery/destination.h
//
// `Destination` is the abstract base of every place events are delivered to (the network
// destinations and the file destination). One `DestinationWorker` drives one destination: while
// `isAvailable` is true it hands it formatted event texts with a completion, one send at a time,
// and otherwise waits for the ready callback. The base owns the destination's statistics and its
// events-per-second limiter, refilled by a one-second tick.
//
// Every destination lives on the delivery thread: its timers, sockets, files and callbacks run on
// the one I/O loop passed to the constructor, one handler at a time, and the destination takes no
// lock. The web pages call `getDisplayName`, `getStatusHtml` and read the statistics from their
// own threads; subclasses keep what those read in atomics or build it from such.
//
// How a subclass keeps its promises:
//  - `send` copies the text and posts the completion exactly once when the transfer ends (never
//    runs it inside `send`): success after recording the event in the statistics, or the
//    transfer's error after starting its own recovery (reconnect, reopen). The event stays with
//    the caller, which sends it again after the next ready callback.
//  - A text that this destination can never carry (larger than one datagram) completes with
//    `boost::asio::error::message_size`, after the destination logged it; the worker then drops
//    the event for this destination instead of sending it again.
//  - Each time it becomes able to take events it calls `postReady`, which posts the ready callback,
//    if one is set, bound to success. After `close` nothing is posted any more.
//  - Handlers it leaves on the I/O loop are wrapped by `guard`, so a handler that runs after the
//    destination was destroyed does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "vexlo/delivery/destination_statistics.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace Vexlo {

// The events-per-second limit: a fixed one-second window aligned to the owning destination's tick.
// At most `limit` events pass between two ticks; a limit of 0 passes none.
struct RateLimiter {
  static constexpr std::uint32_t kUnlimited = 1000000;

  std::uint32_t limit = kUnlimited;   // events per second
  std::uint32_t tokens = kUnlimited;  // events still allowed until the next tick

  // Lowering the limit takes effect at once, raising it at the next refill.
  void set(std::uint32_t newLimit) {
    limit = newLimit;
    if (tokens > newLimit) {
      tokens = newLimit;
    }
  }
  void refill() { tokens = limit; }
  // Takes one token; false when none is left.
  bool take() {
    if (tokens == 0) {
      return false;
    }
    --tokens;
    return true;
  }
};

class Destination {
public:
  // Called with the transfer's outcome: success, or the error that failed it.
  using Completion = std::function<void(const boost::system::error_code&)>;
  // Called (posted) with success each time the destination becomes able to take events.
  using ReadyCallback = std::function<void(const boost::system::error_code&)>;

  // Arms the one-second tick on `io`, which must outlive the destination.
  explicit Destination(boost::asio::io_context& io);
  // Closes the destination; handlers still queued on the loop find it gone and do nothing.
  virtual ~Destination();
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // True when the destination can take an event now.
  virtual bool isAvailable() const = 0;
  // One line for log lines: target, state text and availability.
  virtual std::string getStatusText() const = 0;
  // The name the web pages show, HTML-escaped. Safe from any thread.
  virtual std::string getDisplayName() const = 0;
  // The state as an HTML span of class "success", "error" or "informational". Safe from any
  // thread.
  virtual std::string getStatusHtml() const = 0;
  // Why the destination cannot take events now, as the system put it ("Connection refused"),
  // for the log; empty when it can or the reason is unknown. Delivery thread only.
  virtual std::string failureText() const { return {}; }
  // Delivers one event text; only while `isAvailable`, one send (or batch) at a time.
  virtual void send(std::string text, Completion completion) = 0;

  // How many events one `sendBatch` may carry; 1 (the default) means the worker only calls `send`.
  virtual std::size_t maxBatchEvents() const { return 1; }
  // The bytes after which the worker adds no further event to a batch.
  virtual std::size_t maxBatchBytes() const { return std::numeric_limits<std::size_t>::max(); }
  // Delivers several event texts, in order, as one transfer: `texts` holds them back to back and
  // `sizes` the byte count of each. The destination may take the buffer by swapping it with one of
  // its own, leaving that one's memory to the caller for the next batch: batches then allocate and
  // copy no text on their way. The completion reports success only when every text went out (each
  // recorded in the statistics), otherwise the error; the caller then keeps all of them and sends
  // them again. The default handles a single text through `send`; a destination that answers
  // `maxBatchEvents` above 1 overrides it.
  virtual void sendBatch(std::string& texts, const std::vector<std::size_t>& sizes,
                         Completion completion);

  // Stores the ready callback; an empty one clears it.
  virtual void setReadyCallback(ReadyCallback callback);
  // Clears the ready callback and stops the tick. Subclasses that override it call this one.
  virtual void close();

  // The worker's limiter calls, made before each event when the destination's rate limits are on.
  void setRateLimit(std::uint32_t limit);
  // Takes one token: whether an event may go now; `changed` tells whether that answer differs
  // from the previous one (the first answer is compared with "allowed").
  bool checkRateLimit(bool& changed);

  DestinationStatistics& getStatistics() { return statistics_; }
  const DestinationStatistics& getStatistics() const { return statistics_; }

  // The tick handler: advances the statistics' smoothing and refills the limiter, then waits one
  // more second (measured from now, so ticks drift by the handler's delay). An aborted wait is not
  // re-armed.
  void onTick(const boost::system::error_code& error);

protected:
  boost::asio::io_context& ioContext() const { return io_; }
  // Posts the ready callback, when one is set and the destination is not closed, bound to success.
  void postReady();
  bool isClosed() const { return closed_; }

  // Wraps a handler that will run on the loop so that it does nothing once this destination has
  // been destroyed (the loop may outlive it).
  template <typename Handler>
  auto guard(Handler handler) const {
    return [alive = std::weak_ptr<void>(lifeline_),
            handler = std::move(handler)](auto&&... args) mutable {
      if (!alive.expired()) {
        handler(std::forward<decltype(args)>(args)...);
      }
    };
  }

private:
  void armTick();

  struct Tick;  // the tick timer

  DestinationStatistics statistics_;
  boost::asio::io_context& io_;
  ReadyCallback readyCallback_;
  RateLimiter limiter_;
  bool lastRateAnswer_ = true;
  bool closed_ = false;
  std::shared_ptr<void> lifeline_;  // expires with the destination
  std::unique_ptr<Tick> tick_;
};

using DestinationPtr = std::shared_ptr<Destination>;

}  // namespace Vexlo
