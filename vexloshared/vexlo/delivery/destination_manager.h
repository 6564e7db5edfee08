// vexlo/delivery/destination_manager.h
//
// `DestinationManager` is the delivery thread. Each run (one service pass) builds a fresh I/O
// loop on which every destination does its I/O and every delivery step runs; it looks at the
// queue registry at once and then every 5 seconds, keeps one worker per queue with a destination
// built from the queue's settings, tells the service through the availability callback whether
// any destination can take events (only when that changes), and writes one statistics line per
// worker to the "DM" channel at TRACE.
//
// Thread: `start` and `stop` come from the service thread; `getDestinations` from any thread
// (web pages); everything else runs on the delivery thread. The worker map is guarded by the
// teardown mutex wherever it is touched.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/system/error_code.hpp>

#include "vexlo/foundation/thread.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace Vexlo {

class Destination;        // vexlo/delivery/destination.h
class DestinationWorker;  // vexlo/delivery/destination_worker.h
class EventCache;         // vexlo/events/event_cache.h
class Queue;              // vexlo/events/queue.h
class DeliveryTimer;      // vexlo/delivery/delivery_timer.h
struct FileDestinationSettings;
struct NetworkDestinationSettings;

class DestinationManager : public Thread {
public:
  enum State : std::int32_t { ANY_AVAILABLE = 0, ALL_UNAVAILABLE = 1 };
  using AvailabilityCallback = std::function<void(State)>;

  static constexpr long long kCheckPeriodMicros = 5000000;

  // `cache` is the service's queue registry; it outlives the manager.
  explicit DestinationManager(EventCache& cache);
  ~DestinationManager() override;

  // Set before `start`; survives the runs. An empty callback is never called.
  void setAvailabilityCallback(AvailabilityCallback callback);
  State getState() const { return state_.load(); }

  // The destinations of the current run, in worker-map order. Each pointer also keeps the run's
  // I/O loop alive, so a page may hold one past the end of the run.
  std::vector<std::shared_ptr<Destination>> getDestinations() const;
  // The events the queue of `destination` (one of this run's) dropped because it was full while
  // other destinations took them; 0 for a destination this run does not hold.
  std::uint64_t droppedEvents(const Destination& destination) const;

protected:
  void run() override;
  void onStop() override;

private:
  using WorkerMap = std::map<std::shared_ptr<Queue>, std::shared_ptr<DestinationWorker>>;

  void checkQueues(const boost::system::error_code& error);
  void notifyAvailability(const boost::system::error_code& error);
  // Null when no destination can be built from the queue's settings (logged once).
  std::shared_ptr<DestinationWorker> createWorker(const std::shared_ptr<Queue>& queue);
  std::shared_ptr<Destination> createNetworkDestination(const NetworkDestinationSettings& settings);
  std::shared_ptr<Destination> createFileDestination(const FileDestinationSettings& settings);

  EventCache& cache_;
  AvailabilityCallback availabilityCallback_;
  std::atomic<State> state_{ALL_UNAVAILABLE};

  mutable std::mutex teardownMutex_;
  std::shared_ptr<boost::asio::io_context> io_;  // guarded by teardownMutex_
  std::unique_ptr<DeliveryTimer> checkTimer_;    // guarded by teardownMutex_
  // A queue whose destination could not be built maps to no worker. Guarded by teardownMutex_.
  WorkerMap workers_;
};

}  // namespace Vexlo
