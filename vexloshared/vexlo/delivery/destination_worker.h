// vexlo/delivery/destination_worker.h
//
// `DestinationWorker` moves the events of one queue into one destination, oldest first. For each
// step it checks that the destination can take events and that its events-per-second limit allows
// more, renders the oldest events with the queue's output format and hands them to the
// destination: one at a time, or several as one transfer where the destination takes batches.
// When the destination reports success the events leave the queue (an event is sent once every
// queue that took it let it go) and are reported delivered (status 2) through the queue, in order. A failed send leaves them at the head,
// unreported; they go again after the destination's ready callback. An event that cannot be
// rendered is logged and skipped for this destination only.
//
// The worker never polls: an idle worker waits on its queue's waiter (armed under the queue's
// lock, so an event pushed meanwhile still wakes it), a blocked one on the destination's ready
// callback, a limited one on a one-second retry timer.
//
// Thread: every call except `postStop` runs on the delivery thread (the I/O context's); the worker
// takes no lock of its own. Made only through `std::make_shared`; every handler it leaves pending
// holds it alive.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace Vexlo {

class Destination;  // vexlo/delivery/destination.h
class Event;        // vexlo/events/event.h
class Queue;        // vexlo/events/queue.h

class DestinationWorker : public std::enable_shared_from_this<DestinationWorker> {
public:
  using DeliveredCallback = std::function<void(const std::shared_ptr<Event>&)>;

  // Retry period while the destination's events-per-second limit holds (and after a destination
  // refused a send by raising).
  static constexpr long long kRetryMicros = 1000000;

  DestinationWorker(boost::asio::io_context& io, std::shared_ptr<Queue> queue,
                    std::shared_ptr<Destination> destination, DeliveredCallback delivered);
  // Stops the worker (detaching its waiter from the queue).
  ~DestinationWorker();
  DestinationWorker(const DestinationWorker&) = delete;
  DestinationWorker& operator=(const DestinationWorker&) = delete;

  // Attaches the queue's waiter and the destination's ready callback and begins delivering.
  // Called once, right after construction.
  void start();
  // Ends delivery: cancels a rate-limit wait, detaches the waiter and, when running, clears the
  // destination's ready callback and closes it. A send in flight still completes and is reported.
  void stop();
  // Posts `stop` onto the delivery thread; for callers on other threads.
  void postStop();
  // The stop of a service: no further transfer starts, a transfer in flight completes (so what
  // the collector got leaves the queue and is not sent again after a restart), then the worker
  // stops and `finished` runs. On the loop's thread.
  void finishAndStop(std::function<void()> finished);

  std::shared_ptr<Destination> getDestination() const { return destination_; }
  std::shared_ptr<Queue> getQueue() const { return queue_; }

  // The steps; public as the manager and the destination's callbacks reach them.
  void wake();
  void handleQueue(const boost::system::error_code& error);
  void onAvailable(const boost::system::error_code& error);
  void onSendComplete(const boost::system::error_code& error,
                      const std::vector<std::shared_ptr<Event>>& events);

private:
  struct Retry;  // the retry timer

  // Waits the retry period, then takes the next step.
  void armRetry();
  // Posts the next step while running.
  void postNextStep();

  boost::asio::io_context& io_;
  std::unique_ptr<Retry> retry_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Destination> destination_;
  bool running_ = false;
  bool sending_ = false;   // a transfer is in flight: at most one per worker
  bool attached_ = false;  // this worker's waiter is attached to the queue
  bool stopping_ = false;  // finishing: no further transfer starts
  std::function<void()> finished_;
  DeliveredCallback delivered_;
  std::string batchText_;                // the texts of the batch being built, back to back
  std::vector<std::size_t> batchSizes_;  // the byte count of each
};

using DestinationWorkerPtr = std::shared_ptr<DestinationWorker>;

}  // namespace Vexlo
