// vexlo/delivery/destination_worker.h
//
// `DestinationWorker` moves the events of one queue into one destination, oldest first. For each
// step it checks that the destination can take events and that its events-per-second limit allows
// more, renders the oldest events with the queue's output format and hands them to the destination:
// one at a time, or several as one transfer where the destination takes batches. When the
// destination reports success the events leave the queue (an event is sent once every queue that
// took it let it go) and are reported delivered (status 2) through the queue, in order. A failed
// send leaves them at the head, unreported; they go again after the destination's ready callback.
// An event that cannot be rendered is logged and skipped for this destination only.
//
// A queue whose destination cannot take events goes to its cache file (Queue::spill): once the
// destination has been down for Queue::kSpillAfter, or when the queue fills while nothing leaves
// it. The worker looks at every step and on a half-second tick. The writing (rendering each event's
// cache record, the write and the file's sync) runs on a thread of the worker's own, made at its
// first spill, so that the other destinations on the delivery thread keep their pace beside a down
// one; while the destination stays down and the sources refill the ring, that thread writes one
// window after another without waiting for the delivery thread. The events written there that are
// now sent by every queue are reported delivered through the queue on the delivery thread, as the
// sources go by that.
// When the destination takes events again the file is sent first, in order, then the queue.
//
// The worker never polls: an idle worker waits on its queue's waiter (armed under the queue's
// lock, so an event pushed meanwhile still wakes it), a blocked one on the destination's ready
// callback and on its queue reaching its window (which then goes to the cache file), a limited
// one on a one-second retry timer.
//
// Thread: every call except `postStop` runs on the delivery thread (the I/O context's); the worker
// takes no lock of its own (its spill thread touches only the queue). Made only through
// `std::make_shared`; every handler it leaves pending holds it alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "vexlo/delivery/delivery_clock.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace Vexlo {

class Destination;  // vexlo/delivery/destination.h
struct DestinationSettings;  // vexlo/events/destination_settings.h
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
  // `spilled`: the events were read back from the queue's cache file.
  void onSendComplete(const boost::system::error_code& error,
                      const std::vector<std::shared_ptr<Event>>& events, bool spilled = false);

  // How often a worker looks whether its queue must go to its cache file.
  static constexpr long long kSpillCheckMicros = 500000;

private:
  struct Retry;  // the retry timer

  // Waits the retry period, then takes the next step.
  void armRetry();
  // Sends `events` as one transfer: `single` alone when no batch was built.
  void transfer(std::vector<std::shared_ptr<Event>> events, std::string single, bool spilled);
  // The next transfer from the queue's cache file.
  void sendSpilled(const DestinationSettings& settings, bool limited, std::uint32_t limit);
  // Has the spill thread write the queue to its cache file when it should go there (one spill at a
  // time), and the sync thread sync the file at its step; tracks how long the destination is
  // down. `tick`: the periodic look (armSpillCheck), where a down destination's ring goes to the
  // file whatever it holds; between looks it goes at its window.
  void checkSpill(bool available, bool tick);
  // A spill ended: reports the events it let go and takes the next step.
  void spillDone(const std::vector<std::shared_ptr<Event>>& letGo);
  // Reports the events a spill let go that every queue has now sent.
  void reportLetGo(const std::vector<std::shared_ptr<Event>>& letGo);
  void armSpillCheck();
  // Posts the next step while running.
  void postNextStep();

  boost::asio::io_context& io_;
  std::unique_ptr<Retry> retry_;
  std::unique_ptr<Retry> spillCheck_;
  // The file's syncs, apart from its writes. Made before the spill thread and so gone after it:
  // a spill ends by posting a sync there.
  std::unique_ptr<boost::asio::thread_pool> syncThread_;
  std::unique_ptr<boost::asio::thread_pool> spillThread_;
  // The spill thread writes the ring: nothing is sent from the ring meanwhile.
  bool spilling_ = false;
  // Cleared at the stop: the spill thread writes no further window after the one under way.
  std::shared_ptr<std::atomic<bool>> spillGoesOn_ = std::make_shared<std::atomic<bool>>(true);
  // A periodic look came while the spill thread wrote: the spill's end takes it.
  bool lookMissed_ = false;
  bool down_ = false;                              // the destination was not available
  DeliveryClock::time_point downSince_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Destination> destination_;
  bool running_ = false;
  bool sending_ = false;   // a transfer is in flight: at most one per worker
  // The events of the transfer in flight when it came from the ring: its oldest nodes, which a
  // spill leaves where they are.
  std::size_t inFlightFromRing_ = 0;
  bool attached_ = false;  // this worker's waiter is attached to the queue
  bool stopping_ = false;  // finishing: no further transfer starts
  std::function<void()> finished_;
  DeliveredCallback delivered_;
  std::string batchText_;                // the texts of the batch being built, back to back
  std::vector<std::size_t> batchSizes_;  // the byte count of each
};

using DestinationWorkerPtr = std::shared_ptr<DestinationWorker>;

}  // namespace Vexlo
