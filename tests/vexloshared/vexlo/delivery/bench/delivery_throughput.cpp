// The sending side of the delivery benchmark: pushes N numbered 200-byte RFC 5424 events (their
// lines built beforehand, so the figure is delivery, not rendering) from a producer thread through
// a queue group into a destination queue, waiting while the group holds it back as the agent's
// sources do, while the delivery thread moves them through a DestinationWorker and a
// TCPNetworkDestination (or, with --protocol tls, an SSLTCPNetworkDestination that accepts any
// certificate) to host:port. Exits when every event was reported delivered. With --dead-port,
// every event also goes to a second destination on that port, where nothing listens, on the same
// delivery thread as in the agent: its queue goes to its cache file in --spill-dir, and the
// events it wrote there and dropped are printed.
//   delivery_throughput --port P [--host H] [--events N] [--protocol tcp|tls]
//                       [--dead-port Q --spill-dir D] [--rate R]
// --rate offers R events a second (in steps of a hundredth of a second) instead of all at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/property_tree/ptree.hpp>

#include "vexlo/delivery/destination_worker.h"
#include "vexlo/delivery/ssl_tcp_network_destination.h"
#include "vexlo/delivery/tcp_network_destination.h"
#include "vexlo/events/event.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/queue.h"
#include "vexlo/events/queue_group.h"
#include "vexlo/foundation/log.h"

namespace {

// An event that is its prepared line.
class PreparedEvent : public Vexlo::Event {
public:
  explicit PreparedEvent(std::string line)
      : Vexlo::Event("Bench", "benchhost"), line_(std::move(line)) {}
  boost::property_tree::ptree toPropertyTree() override { return {}; }

protected:
  void writeFields(std::ostream& out, const std::string&) override { out << line_; }
  void writeCefExtension(std::ostream&) override {}
  void writeLeefAttributes(std::ostream&) override {}
  std::string formatSyslog5424(const Vexlo::OutputFormat&) override { return line_; }

private:
  std::string line_;
};

// "<134>1 2026-12-14T00:00:00.000000Z benchhost VexloWEC - Bench - seq=N xxx...\n", 200 bytes.
std::string benchLine(std::uint64_t number) {
  std::string line = "<134>1 2026-12-14T00:00:00.000000Z benchhost VexloWEC - Bench - seq=" +
                     std::to_string(number) + " ";
  line.resize(199, 'x');
  line += '\n';
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::uint64_t count = 1000000;
  bool tls = false;
  std::uint16_t dead_port = 0;
  std::string spill_dir;
  std::uint64_t offered_rate = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--host") {
      host = argv[i + 1];
    } else if (option == "--port") {
      port = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (option == "--events") {
      count = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (option == "--dead-port") {
      dead_port = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (option == "--rate") {
      offered_rate = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (option == "--spill-dir") {
      spill_dir = argv[i + 1];
    } else if (option == "--protocol") {
      tls = std::string_view(argv[i + 1]) == "tls";
    }
  }
  // The agent's default log level (info): a measure of delivery, not of the debug and trace lines
  // of a dead destination written to a terminal.
  Vexlo::log::setLevels("3");
  Vexlo::DestinationSettings settings;
  settings.network.protocol = tls ? Vexlo::TLS : Vexlo::TCP;
  settings.network.host = host;
  settings.network.port = port;
  settings.format.code = Vexlo::SYSLOG_5424;
  // A producer held back waits until the queue that held it has room again, as the agent's
  // sources do: one wake-up per many deliveries, not one per event.
  constexpr std::uint64_t kCapacity = 200000;
  auto queue =
      std::make_shared<Vexlo::Queue>(std::make_shared<Vexlo::EventCache>(1), 1, kCapacity, settings);
  Vexlo::QueueGroup group;
  group.addQueue(queue);
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<bool> producer_waiting{false};
  const auto wake_producer = [&](const std::shared_ptr<Vexlo::Queue>& from) {
    if (producer_waiting.load(std::memory_order_relaxed) && from->hasRoomForSources()) {
      std::lock_guard lock(mutex);
      changed.notify_all();
    }
  };
  queue->setStatusCallback([&](const std::shared_ptr<Vexlo::Event>&,
                               const std::shared_ptr<Vexlo::Queue>& from, Vexlo::EventStatus status) {
    if (status == Vexlo::EventStatus::Delivered) {
      if (delivered.fetch_add(1) + 1 == count) {
        std::lock_guard lock(mutex);
        changed.notify_all();
      }
      wake_producer(from);
    }
  });

  // The lines are made before the clock starts.
  std::vector<std::shared_ptr<Vexlo::Event>> events;
  events.reserve(count);
  for (std::uint64_t n = 0; n < count; ++n) {
    events.push_back(std::make_shared<PreparedEvent>(benchLine(n)));
  }

  boost::asio::io_context io(1);
  std::shared_ptr<Vexlo::TCPNetworkDestination> destination;
  if (tls) {
    destination = std::make_shared<Vexlo::SSLTCPNetworkDestination>(io, host, port, Vexlo::ANY);
  } else {
    destination = std::make_shared<Vexlo::TCPNetworkDestination>(io, host, port);
  }
  auto worker = std::make_shared<Vexlo::DestinationWorker>(
      io, queue, destination, [](const std::shared_ptr<Vexlo::Event>&) {});
  boost::asio::post(io, [worker] { worker->start(); });
  std::shared_ptr<Vexlo::Queue> dead_queue;
  std::shared_ptr<Vexlo::DestinationWorker> dead_worker;
  if (dead_port != 0) {
    Vexlo::DestinationSettings dead = settings;
    dead.network.port = dead_port;
    dead_queue = std::make_shared<Vexlo::Queue>(std::make_shared<Vexlo::EventCache>(1), 1,
                                                kCapacity, dead);
    dead_queue->setSpillPlace({spill_dir, "Bench_", host, "Bench", "1"});
    // What it wrote to its file and is sent by both is reported as delivered: sources go on.
    dead_queue->setStatusCallback([&](const std::shared_ptr<Vexlo::Event>&,
                                      const std::shared_ptr<Vexlo::Queue>& from,
                                      Vexlo::EventStatus status) {
      if (status == Vexlo::EventStatus::Delivered) {
        wake_producer(from);
      }
    });
    group.addQueue(dead_queue);
    dead_worker = std::make_shared<Vexlo::DestinationWorker>(
        io, dead_queue, std::make_shared<Vexlo::TCPNetworkDestination>(io, host, dead_port),
        [](const std::shared_ptr<Vexlo::Event>&) {});
    boost::asio::post(io, [dead_worker] { dead_worker->start(); });
  }
  auto work = boost::asio::make_work_guard(io);
  const auto started = std::chrono::steady_clock::now();
  std::thread delivery([&io] { io.run(); });

  for (std::uint64_t n = 0; n < count; ++n) {
    if (offered_rate != 0 && n % (offered_rate / 100 + 1) == 0) {
      std::this_thread::sleep_until(
          started + std::chrono::microseconds(n * 1000000 / offered_rate));
    }
    while (group.push(events[n]) == Vexlo::QueuePushResult::NotQueued) {
      std::unique_lock lock(mutex);
      producer_waiting = true;
      changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return !group.holdsBack(); });
      producer_waiting = false;
    }
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return delivered.load() == count; });
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  boost::asio::post(io, [worker, dead_worker] {
    worker->stop();
    if (dead_worker) {
      dead_worker->stop();
    }
  });
  work.reset();
  io.stop();
  delivery.join();
  std::printf("sent=%llu seconds=%.3f rate=%.0f", static_cast<unsigned long long>(count), seconds,
              static_cast<double>(count) / seconds);
  if (dead_queue) {
    std::printf(" dead-destination-on-disk=%llu in-memory=%llu dropped=%llu",
                static_cast<unsigned long long>(dead_queue->spilledEvents()),
                static_cast<unsigned long long>(dead_queue->size()),
                static_cast<unsigned long long>(dead_queue->droppedEvents()));
  }
  std::printf("\n");
  return 0;
}
