#include "vexlo/delivery/destination_manager.h"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vexlo/delivery/delivery_timer.h"
#include "vexlo/delivery/destination.h"
#include "vexlo/delivery/destination_worker.h"
#include "vexlo/delivery/detail/delivery_log.h"
#include "vexlo/delivery/file_destination.h"
#include "vexlo/delivery/ssl_auth_tcp_network_destination.h"
#include "vexlo/delivery/ssl_tcp_network_destination.h"
#include "vexlo/delivery/tcp_network_destination.h"
#include "vexlo/delivery/udp_network_destination.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/queue.h"
#include "vexlo/foundation/common.h"

namespace Vexlo {

namespace {

// How long a stop waits for the transfers in flight.
constexpr std::chrono::seconds kStopWaitForTransfers(5);

}  // namespace

DestinationManager::DestinationManager(EventCache& cache) : cache_(cache) {}

DestinationManager::~DestinationManager() {
  stop();
}

void DestinationManager::setAvailabilityCallback(AvailabilityCallback callback) {
  availabilityCallback_ = std::move(callback);
}

std::vector<std::shared_ptr<Destination>> DestinationManager::getDestinations() const {
  // The destination is released before the loop it lives on.
  struct Held {
    std::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<Destination> destination;
  };
  std::vector<std::shared_ptr<Destination>> destinations;
  std::lock_guard lock(teardownMutex_);
  for (const auto& [queue, worker] : workers_) {
    if (worker) {
      auto held = std::make_shared<Held>(Held{io_, worker->getDestination()});
      destinations.emplace_back(held, held->destination.get());
    }
  }
  return destinations;
}

std::uint64_t DestinationManager::droppedEvents(const Destination& destination) const {
  std::lock_guard lock(teardownMutex_);
  for (const auto& [queue, worker] : workers_) {
    if (worker && worker->getDestination().get() == &destination) {
      return queue->droppedEvents();
    }
  }
  return 0;
}

void DestinationManager::run() {
  std::shared_ptr<boost::asio::io_context> io;
  {
    std::lock_guard lock(teardownMutex_);
    io_ = std::make_shared<boost::asio::io_context>(1);
    checkTimer_ = std::make_unique<DeliveryTimer>(*io_);
    io = io_;
  }
  state_ = ALL_UNAVAILABLE;
  boost::asio::post(*io, [this] { checkQueues(boost::system::error_code()); });
  for (;;) {
    try {
      io->run();
      break;
    } catch (const std::exception& error) {
      // A failing step must not end delivery for every destination.
      VEXLO_LOG(detail::dmLog(), error)
          << "DestinationManager : delivery step failed: " << error.what();
    }
  }
  state_ = ALL_UNAVAILABLE;
  WorkerMap released;
  {
    std::lock_guard lock(teardownMutex_);
    checkTimer_.reset();
    released.swap(workers_);
    io->restart();
  }
  // Every worker of this run is stopped here, on this thread, also one that a check made after
  // the stop hook had walked the map. Those still held by pending handlers go with the loop.
  for (const auto& [queue, worker] : released) {
    if (worker) {
      worker->stop();
    }
  }
}

void DestinationManager::onStop() {
  std::vector<std::shared_ptr<DestinationWorker>> workers;
  std::shared_ptr<boost::asio::io_context> io;
  {
    std::lock_guard lock(teardownMutex_);
    for (const auto& [queue, worker] : workers_) {
      if (worker) {
        workers.push_back(worker);
      }
    }
    io = io_;
  }
  if (!io) {
    for (const auto& worker : workers) {
      worker->postStop();
    }
    return;
  }
  // On the delivery thread, which owns the check timer and the workers: each worker lets its
  // transfer in flight complete before it stops, so what a collector already got leaves the queue
  // and is not sent again after a restart; then the loop ends. A transfer that does not complete
  // in time (a collector that stopped reading) is given up and sent again after the restart.
  auto limit = std::make_shared<boost::asio::steady_timer>(*io);
  // `end_loop` stays in handlers still queued when the loop stops (the cancelled limit's wait, a
  // transfer's completion that never came): holding the loop there would keep it alive for good,
  // with its descriptors and its resolver thread. It only ever runs on the loop: a reference does.
  auto end_loop = [this, &loop = *io, limit] {
    limit->cancel();
    if (checkTimer_) {
      checkTimer_->cancel();
    }
    loop.stop();
  };
  boost::asio::post(*io, [workers, limit, end_loop] {
    if (workers.empty()) {
      end_loop();
      return;
    }
    limit->expires_after(kStopWaitForTransfers);
    limit->async_wait([end_loop](const boost::system::error_code& error) {
      if (!error) {
        end_loop();
      }
    });
    auto pending = std::make_shared<std::size_t>(workers.size());
    for (const auto& worker : workers) {
      worker->finishAndStop([pending, end_loop] {
        if (--*pending == 0) {
          end_loop();
        }
      });
    }
  });
}

void DestinationManager::checkQueues(const boost::system::error_code& /*error*/) {
  if (!isRunning()) {
    return;
  }
  VEXLO_LOG(detail::dmLog(), trace) << "Checking Queues";
  const EventCache::Entries entries = cache_.getQueues();
  bool none_available = true;
  for (const auto& [name, entry] : entries) {
    if (!entry.queue) {
      continue;
    }
    std::shared_ptr<DestinationWorker> worker;
    bool known = false;
    {
      std::lock_guard lock(teardownMutex_);
      auto found = workers_.find(entry.queue);
      if (found != workers_.end()) {
        known = true;
        worker = found->second;
      }
    }
    if (!known) {
      worker = createWorker(entry.queue);
      if (worker) {
        worker->start();
      }
    }
    if (worker && worker->getDestination()->isAvailable()) {
      none_available = false;
    }
  }
  const State state = none_available ? ALL_UNAVAILABLE : ANY_AVAILABLE;
  if (state != state_.load()) {
    state_ = state;
    notifyAvailability(boost::system::error_code());
  }
  WorkerMap workers;
  {
    std::lock_guard lock(teardownMutex_);
    workers = workers_;
  }
  for (const auto& [queue, worker] : workers) {
    if (!worker) {
      continue;
    }
    const Destination& destination = *worker->getDestination();
    VEXLO_LOG(detail::dmLog(), trace)
        << queue->toString() << " -> " << destination.getStatusText() << " "
        << formatByteSize(destination.getStatistics().getRate()) << ", "
        << destination.getStatistics().getEventsPerSecond() << "EPS";
  }
  checkTimer_->expires_after(std::chrono::microseconds(kCheckPeriodMicros));
  checkTimer_->async_wait([this](const boost::system::error_code& error) { checkQueues(error); });
}

void DestinationManager::notifyAvailability(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  if (availabilityCallback_) {
    availabilityCallback_(state_.load());
  }
}

std::shared_ptr<DestinationWorker> DestinationManager::createWorker(
    const std::shared_ptr<Queue>& queue) {
  const DestinationSettings settings = queue->getDestinationSettings();
  std::shared_ptr<Destination> destination;
  try {
    destination = settings.kind == 1 ? createNetworkDestination(settings.network)
                                     : createFileDestination(settings.file);
  } catch (const std::exception& error) {
    VEXLO_LOG(detail::dmLog(), error) << "DestinationManager : cannot create destination for "
                                      << queue->toString() << ": " << error.what();
  }
  std::shared_ptr<DestinationWorker> worker;
  if (destination) {
    std::shared_ptr<boost::asio::io_context> io;
    {
      std::lock_guard lock(teardownMutex_);
      io = io_;
    }
    worker = std::make_shared<DestinationWorker>(*io, queue, std::move(destination),
                                                 [](const std::shared_ptr<Event>&) {});
  }
  std::lock_guard lock(teardownMutex_);
  workers_[queue] = worker;
  return worker;
}

std::shared_ptr<Destination> DestinationManager::createNetworkDestination(
    const NetworkDestinationSettings& settings) {
  boost::asio::io_context& io = *io_;  // set by run before the first check, on this thread
  switch (settings.protocol) {
    case TCP:
      return std::make_shared<TCPNetworkDestination>(io, settings.host, settings.port);
    case UDP:
      return std::make_shared<UDPNetworkDestination>(io, settings.host, settings.port);
    case TLS:
      return std::make_shared<SSLTCPNetworkDestination>(io, settings.host, settings.port,
                                                        settings.verificationMode);
    case TLS_AUTH:
      // A stored key that could not be deciphered must not be replaced by any other key.
      if (!settings.authKeyUsable) {
        VEXLO_LOG(detail::dmLog(), error)
            << "DestinationManager : no destination for " << settings.toString()
            << ": its authentication key cannot be read";
        return nullptr;
      }
      return std::make_shared<SSLAuthTCPNetworkDestination>(
          io, settings.host, settings.port, settings.verificationMode, settings.authKey);
    default:
      VEXLO_LOG(detail::dmLog(), error) << "DestinationManager : no destination for "
                                        << settings.toString() << ": protocol not available";
      return nullptr;
  }
}

std::shared_ptr<Destination> DestinationManager::createFileDestination(
    const FileDestinationSettings& settings) {
  return std::make_shared<FileDestination>(*io_, settings);
}

}  // namespace Vexlo
