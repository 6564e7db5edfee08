#include "vexlo/delivery/destination_worker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <future>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "delivery_test_support.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/event_node.h"
#include "vexlo/events/queue.h"

namespace {

using Vexlo::DestinationWorker;
using Vexlo::EventStatus;
using Vexlo::Queue;
using vexlo_test::FakeDestination;
using vexlo_test::ManualDeliveryClock;
using vexlo_test::NumberedEvent;

// A queue and what its status callback heard: "s0", "s1", or "#" and the number of a delivered
// event.
struct Observed {
  std::shared_ptr<Queue> queue;
  std::vector<std::string> statuses;
};

std::unique_ptr<Observed> observedQueue(std::size_t capacity, bool rateLimited = false,
                                        std::uint32_t limit = 0) {
  Vexlo::DestinationSettings settings;
  settings.network.host = "127.0.0.1";
  settings.network.port = 6161;
  settings.rateLimits.enabled = rateLimited;
  settings.rateLimits.limit = limit;
  auto observed = std::make_unique<Observed>();
  observed->queue =
      std::make_shared<Queue>(std::make_shared<Vexlo::EventCache>(1), 1, capacity, settings);
  Observed* raw = observed.get();
  observed->queue->setStatusCallback([raw](const std::shared_ptr<Vexlo::Event>& event,
                                           const std::shared_ptr<Queue>& queue,
                                           EventStatus status) {
    if (status == EventStatus::Delivered) {
      // Marked sent first, and already gone from the queue.
      EXPECT_TRUE(event->isSent());
      EXPECT_NE(queue->front(), event);
      raw->statuses.push_back("#" + event->serialize());
    } else {
      EXPECT_EQ(event, nullptr);
      raw->statuses.push_back("s" + std::to_string(static_cast<int>(status)));
    }
  });
  return observed;
}

bool push(Queue& queue, std::uint64_t number, bool unrenderable = false) {
  return vexlo_test::pushNumbered(queue, number, unrenderable);
}

std::vector<std::string> texts(std::initializer_list<int> numbers) {
  std::vector<std::string> result;
  for (int n : numbers) {
    result.push_back(std::to_string(n) + "\n");
  }
  return result;
}

std::vector<std::string> numbers(std::initializer_list<int> values) {
  std::vector<std::string> result;
  for (int n : values) {
    result.push_back("#" + std::to_string(n));
  }
  return result;
}

struct Rig {
  explicit Rig(std::unique_ptr<Observed> observed_queue, std::size_t maxBatch = 1)
      : observed(std::move(observed_queue)),
        destination(std::make_shared<FakeDestination>(io, maxBatch)),
        worker(std::make_shared<DestinationWorker>(io, observed->queue, destination,
                                                   [this](const auto&) { ++delivered; })) {}
  boost::asio::io_context io;
  std::unique_ptr<Observed> observed;
  std::shared_ptr<FakeDestination> destination;
  int delivered = 0;
  std::shared_ptr<DestinationWorker> worker;
};

TEST(DestinationWorkerTest, IdleWorkerSendsTheFirstPushedEventUnprompted) {
  Rig rig(observedQueue(10));
  rig.worker->start();
  vexlo_test::drain(rig.io);
  EXPECT_TRUE(rig.destination->accepted.empty());
  ASSERT_TRUE(push(*rig.observed->queue, 1));
  vexlo_test::drain(rig.io);
  EXPECT_EQ(rig.destination->accepted, texts({1}));
  EXPECT_EQ(rig.observed->statuses, numbers({1}));
  EXPECT_EQ(rig.delivered, 1);
  EXPECT_TRUE(rig.observed->queue->empty());
  EXPECT_EQ(rig.destination->getStatistics().getReadingCount(), 1u);
}

TEST(DestinationWorkerTest, WaitsForAnUnavailableDestinationThenSendsOldestFirst) {
  vexlo_test::LogCapture log;
  Vexlo::log::setLevels("9");
  Rig rig(observedQueue(10));
  rig.destination->available = false;
  for (int n : {1, 2, 3}) {
    ASSERT_TRUE(push(*rig.observed->queue, n));
  }
  rig.worker->start();
  vexlo_test::drain(rig.io);
  EXPECT_EQ(rig.destination->transfers, 0u);
  int waiting_lines = 0;
  for (const auto& record : log.records()) {
    if (record.channel == "DM" && record.message ==
                                      " fake:Available:0 destination is "
                                      "unavailable, waiting for it to become "
                                      "available") {
      ++waiting_lines;
    }
  }
  EXPECT_EQ(waiting_lines, 1);
  rig.destination->becomeAvailable();
  vexlo_test::drain(rig.io);
  EXPECT_EQ(rig.destination->accepted, texts({1, 2, 3}));
  EXPECT_TRUE(log.contains("fake:Available:1 has become available"));
  Vexlo::log::resetLevelsForTest();
}

TEST(DestinationWorkerTest, TwoWakeUpsAtOnceSendTheHeadEventOnce) {
  Rig rig(observedQueue(10));
  rig.destination->available = false;
  rig.worker->start();
  vexlo_test::drain(rig.io);
  // A push wakes the worker and the destination posts its ready callback before either runs.
  ASSERT_TRUE(push(*rig.observed->queue, 1));
  rig.destination->becomeAvailable();
  vexlo_test::drain(rig.io);
  EXPECT_EQ(rig.destination->transfers, 1u);
  EXPECT_EQ(rig.destination->accepted, texts({1}));
  EXPECT_EQ(rig.observed->statuses, numbers({1}));
}

TEST(DestinationWorkerTest, FailedSendKeepsTheEventUntilTheDestinationIsReady) {
  Rig rig(observedQueue(10));
  rig.destination->recoverByItself = false;
  bool fail = true;
  rig.destination->fails = [&] { return fail; };
  for (int n : {1, 2}) {
    ASSERT_TRUE(push(*rig.observed->queue, n));
  }
  rig.worker->start();
  vexlo_test::drain(rig.io);
  // Neither removed, reported nor retried by the worker itself.
  EXPECT_EQ(rig.destination->transfers, 1u);
  EXPECT_TRUE(rig.observed->statuses.empty());
  EXPECT_EQ(rig.observed->queue->size(), 2u);
  fail = false;
  rig.destination->becomeAvailable();
  vexlo_test::drain(rig.io);
  EXPECT_EQ(rig.destination->accepted, texts({1, 2}));
  EXPECT_EQ(rig.observed->statuses, numbers({1, 2}));
}

TEST(DestinationWorkerTest, RateLimitReportsEachChangeOnceAndRetriesEachSecond) {
  ManualDeliveryClock clock;
  Rig rig(observedQueue(10, true, 2));
  for (int n : {1, 2, 3, 4, 5}) {
    ASSERT_TRUE(push(*rig.observed->queue, n));
  }
  rig.worker->start();
  vexlo_test::drain(rig.io);
  EXPECT_EQ(rig.observed->statuses, (std::vector<std::string>{"#1", "#2", "s0"}));
  for (int second = 0; second < 10 && rig.observed->queue->size() > 0; ++second) {
    clock.advance(std::chrono::seconds(1));
    vexlo_test::drain(rig.io);
  }
  EXPECT_EQ(rig.observed->statuses,
            (std::vector<std::string>{"#1", "#2", "s0", "s1", "#3", "#4", "s0", "s1", "#5"}));
  EXPECT_EQ(rig.destination->accepted, texts({1, 2, 3, 4, 5}));
}

TEST(DestinationWorkerTest, LimitZeroSendsNothing) {
  ManualDeliveryClock clock;
  Rig rig(observedQueue(10, true, 0));
  ASSERT_TRUE(push(*rig.observed->queue, 1));
  rig.worker->start();
  for (int second = 0; second < 5; ++second) {
    clock.advance(std::chrono::seconds(1));
    vexlo_test::drain(rig.io);
  }
  EXPECT_EQ(rig.destination->transfers, 0u);
  EXPECT_EQ(rig.observed->statuses, (std::vector<std::string>{"s0"}));
}

TEST(DestinationWorkerTest, SkipsReleasedNodesAndUnrenderableEventsForThisDestinationOnly) {
  vexlo_test::LogCapture log;
  Rig rig(observedQueue(10));
  auto& queue = *rig.observed->queue;
  ASSERT_TRUE(push(queue, 1));
  queue.push(std::make_shared<Vexlo::EventNode>(nullptr, Vexlo::nextEventNodeId()));
  ASSERT_TRUE(push(queue, 2, /*unrenderable=*/true));
  ASSERT_TRUE(push(queue, 3));
  rig.worker->start();
  vexlo_test::drain(rig.io);
  EXPECT_EQ(rig.destination->accepted, texts({1, 3}));
  EXPECT_EQ(rig.observed->statuses, numbers({1, 3}));
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(log.contains("unrenderable on purpose"));
}

TEST(DestinationWorkerTest, BatchesGoTogetherAndStopBeforeAnUnrenderableEvent) {
  Rig rig(observedQueue(20), /*maxBatch=*/4);
  auto& queue = *rig.observed->queue;
  for (int n = 1; n <= 6; ++n) {
    ASSERT_TRUE(push(queue, n, /*unrenderable=*/n == 6));
  }
  ASSERT_TRUE(push(queue, 7));
  rig.worker->start();
  vexlo_test::drain(rig.io);
  EXPECT_EQ(rig.destination->accepted, texts({1, 2, 3, 4, 5, 7}));
  EXPECT_EQ(rig.destination->transfers, 3u);  // 1-4, 5, 7
  EXPECT_EQ(rig.observed->statuses, numbers({1, 2, 3, 4, 5, 7}));
  EXPECT_EQ(rig.delivered, 6);
}

// A service stop while a batch is on its way: the batch is settled (it leaves the queue), nothing
// further is sent, and only then does the worker report itself finished.
TEST(DestinationWorkerTest, AFinishingStopSettlesTheTransferInFlightAndStartsNoOther) {
  Rig rig(observedQueue(20), /*maxBatch=*/4);
  auto& queue = *rig.observed->queue;
  for (int n = 1; n <= 6; ++n) {
    ASSERT_TRUE(push(queue, n));
  }
  rig.destination->holdCompletions = true;
  rig.worker->start();
  vexlo_test::drain(rig.io);
  ASSERT_EQ(rig.destination->transfers, 1u);
  bool finished = false;
  rig.worker->finishAndStop([&finished] { finished = true; });
  vexlo_test::drain(rig.io);
  EXPECT_FALSE(finished);
  rig.destination->completeHeld();
  vexlo_test::drain(rig.io);
  EXPECT_TRUE(finished);
  EXPECT_EQ(rig.destination->transfers, 1u);
  EXPECT_EQ(rig.destination->accepted, texts({1, 2, 3, 4}));
  EXPECT_EQ(rig.observed->statuses, numbers({1, 2, 3, 4}));
  EXPECT_EQ(queue.size(), 2u);  // 5 and 6 wait in the queue (and its cache) for the next run
  // An idle worker finishes at once.
  Rig idle(observedQueue(20));
  idle.worker->start();
  vexlo_test::drain(idle.io);
  bool idle_finished = false;
  idle.worker->finishAndStop([&idle_finished] { idle_finished = true; });
  EXPECT_TRUE(idle_finished);
}

TEST(DestinationWorkerTest, StopEndsARateLimitWaitAndClosesTheDestination) {
  ManualDeliveryClock clock;
  Rig rig(observedQueue(10, true, 1));
  for (int n : {1, 2}) {
    ASSERT_TRUE(push(*rig.observed->queue, n));
  }
  rig.worker->start();
  vexlo_test::drain(rig.io);
  ASSERT_EQ(rig.observed->statuses, (std::vector<std::string>{"#1", "s0"}));
  rig.worker->postStop();
  vexlo_test::drain(rig.io);
  for (int second = 0; second < 3; ++second) {
    clock.advance(std::chrono::seconds(1));
    vexlo_test::drain(rig.io);
  }
  EXPECT_EQ(rig.destination->accepted, texts({1}));
  EXPECT_EQ(rig.observed->statuses, (std::vector<std::string>{"#1", "s0"}));
  // Pushes no longer wake it, and the closed destination posts no ready callback.
  ASSERT_TRUE(push(*rig.observed->queue, 3));
  rig.destination->becomeAvailable();
  vexlo_test::drain(rig.io);
  EXPECT_EQ(rig.destination->accepted, texts({1}));
}

// A producer thread pushes numbered events while the delivery thread sends them through a
// destination whose transfers fail at random; what arrives is every number once, in order.
TEST(DestinationWorkerTest, NumberedRunWithRandomFailuresLosesRepeatsAndReordersNothing) {
  constexpr std::uint64_t kEvents = 1000000;
  Vexlo::log::setLevel("", Vexlo::log::warning);  // the worker's TRACE lines at every recovery
  for (std::size_t max_batch : {std::size_t{1}, std::size_t{64}}) {
    SCOPED_TRACE(max_batch);
    const std::uint64_t count = max_batch == 1 ? kEvents / 4 : kEvents;
    boost::asio::io_context io;
    auto queue = std::make_shared<Queue>(std::make_shared<Vexlo::EventCache>(1), 1, 4096,
                                         Vexlo::DestinationSettings());
    std::mutex mutex;
    std::condition_variable room;
    std::uint64_t next_expected = 0;
    std::uint64_t out_of_order = 0;
    std::atomic<std::uint64_t> delivered{0};
    queue->setStatusCallback([&](const std::shared_ptr<Vexlo::Event>& event,
                                 const std::shared_ptr<Queue>&, EventStatus status) {
      if (status != EventStatus::Delivered) {
        return;
      }
      const auto number = static_cast<NumberedEvent&>(*event).number;
      std::lock_guard lock(mutex);
      if (number != next_expected) {
        ++out_of_order;
      }
      next_expected = number + 1;
      delivered.fetch_add(1);
      room.notify_one();
    });
    auto destination = std::make_shared<FakeDestination>(io, max_batch);
    std::mt19937 random(12345);
    destination->fails = [&random] { return random() % 97 == 0; };
    auto worker = std::make_shared<DestinationWorker>(io, queue, destination, [](const auto&) {});
    boost::asio::post(io, [worker] { worker->start(); });
    auto work = boost::asio::make_work_guard(io);
    std::thread delivery([&io] { io.run(); });

    std::thread producer([&] {
      for (std::uint64_t n = 0; n < count; ++n) {
        while (!push(*queue, n)) {
          std::unique_lock lock(mutex);
          room.wait_for(lock, std::chrono::milliseconds(50));  // full: wait for a delivery
        }
      }
    });
    producer.join();
    {
      std::unique_lock lock(mutex);
      room.wait_for(lock, std::chrono::seconds(120), [&] { return delivered.load() == count; });
    }
    boost::asio::post(io, [worker] { worker->stop(); });
    work.reset();
    io.stop();
    delivery.join();

    EXPECT_EQ(delivered.load(), count);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_GT(destination->failedTransfers, 0u);
    // The destination itself received each number exactly once, in order.
    ASSERT_EQ(destination->accepted.size(), count);
    std::uint64_t wrong = 0;
    for (std::uint64_t n = 0; n < count; ++n) {
      wrong += destination->accepted[n] != std::to_string(n) + "\n" ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
  }
  Vexlo::log::resetLevelsForTest();
}

// An idle worker waits on its queue's waiter: over ten seconds the delivery thread uses next to
// no processor time (only the destination's one-second tick runs).
// The numbers of the delivered NumberedEvents and of those read back from a cache file (which end
// their line with the number), in the order the destination took them.
std::vector<std::uint64_t> acceptedNumbers(const FakeDestination& destination) {
  std::vector<std::uint64_t> result;
  for (const std::string& text : destination.accepted) {
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
      std::size_t digits = end;
      while (digits > start && std::isdigit(static_cast<unsigned char>(text[digits - 1])) != 0) {
        --digits;
      }
      result.push_back(std::stoull(text.substr(digits, end - digits)));
    }
  }
  return result;
}

// A destination down for a few seconds: its queue goes to its cache file, the events leave the
// queue, and once the destination is back the file goes first, in order, then what came after.
TEST(DestinationWorkerTest, ADownDestinationsQueueGoesToItsCacheFileAndComesBackFirst) {
  vexlo_test::TempDir folder;
  ManualDeliveryClock clock;
  Rig rig(observedQueue(100), 4);
  const auto& queue = rig.observed->queue;
  queue->setSpillPlace({folder.path(), "VexloWEC_", "agenthost", "VexloWEC", "5.8.1"});
  rig.destination->available = false;
  for (int n : {1, 2, 3}) {
    ASSERT_TRUE(push(*queue, n));
  }
  rig.worker->start();
  vexlo_test::drain(rig.io);
  EXPECT_EQ(queue->spilledEvents(), 0u);  // not yet: a destination may be back in a moment
  clock.advance(std::chrono::seconds(4));
  ASSERT_TRUE(vexlo_test::drainUntil(rig.io, [&] { return queue->spilledEvents() == 3u; }));
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_FALSE(std::filesystem::is_empty(folder.path()));
  for (int n : {4, 5}) {
    ASSERT_TRUE(push(*queue, n));
  }
  rig.destination->becomeAvailable();
  EXPECT_TRUE(vexlo_test::drainUntil(rig.io, [&] { return rig.delivered == 5; }));
  EXPECT_EQ(acceptedNumbers(*rig.destination), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(queue->empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  EXPECT_EQ(rig.delivered, 5);
}

// Bounded by memory as the agent's queues are (the window comes long before half the budget), its
// destination down and its cache file in `folder`; the worker started.
void startDownWithCacheFile(Rig& rig, const std::filesystem::path& folder) {
  rig.observed->queue->setByteLimit(64 * 1024 * 1024);
  rig.observed->queue->setSpillPlace({folder, "VexloWEC_", "agenthost", "VexloWEC", "5.8.1"});
  rig.destination->available = false;
  rig.worker->start();
  vexlo_test::drain(rig.io);
}

// A down destination's worker as startDownWithCacheFile leaves it, and its sources: numbered
// events pushed a window at a time.
struct DownWithCacheFile {
  DownWithCacheFile() { startDownWithCacheFile(rig, folder.path()); }
  void pushWindow() {
    for (const int end = next + static_cast<int>(Queue::kDeliveryWindow); next < end; ++next) {
      ASSERT_TRUE(push(*queue, next));
    }
  }
  vexlo_test::TempDir folder;
  ManualDeliveryClock clock;
  Rig rig{observedQueue(Queue::kUnbounded)};
  const std::shared_ptr<Queue> queue = rig.observed->queue;
  int next = 1;
};

// A down destination's queue that reaches its window goes to its cache file at once rather than
// at the worker's next look, while its sources go on (they wait only at twice the window).
TEST(DestinationWorkerTest, ADownDestinationsQueueAtItsWindowGoesToItsFileAtOnce) {
  vexlo_test::TempDir folder;
  ManualDeliveryClock clock;
  Rig rig(observedQueue(Queue::kUnbounded));
  startDownWithCacheFile(rig, folder.path());
  const auto& queue = rig.observed->queue;
  const int window = static_cast<int>(Queue::kDeliveryWindow);
  for (int n = 1; n < window; ++n) {
    ASSERT_TRUE(push(*queue, n));
  }
  vexlo_test::drain(rig.io);
  EXPECT_EQ(queue->spilledEvents(), 0u);  // below its window: it waits in memory
  ASSERT_TRUE(push(*queue, window));
  EXPECT_FALSE(queue->holdsSourcesBack());
  EXPECT_TRUE(vexlo_test::drainUntil(
      rig.io, [&] { return queue->spilledEvents() == Queue::kDeliveryWindow; }));
  EXPECT_EQ(queue->size(), 0u);
}

// While a down destination's ring is written to its cache file, its sources go on: the spill asks
// the file system for room and writes without the queue's lock. What they bring meanwhile waits
// for the next window or the worker's next look, rather than going to the file a few events at a
// time as each write ends.
TEST(DestinationWorkerTest, SourcesGoOnWhileAWindowIsWrittenAndTheRestWaitsForTheNextLook) {
  vexlo_test::TempDir folder;
  ManualDeliveryClock clock;
  Rig rig(observedQueue(Queue::kUnbounded));
  startDownWithCacheFile(rig, folder.path());
  const auto& queue = rig.observed->queue;
  for (int n : {1, 2, 3}) {
    ASSERT_TRUE(push(*queue, n));
  }
  std::thread source;
  std::promise<bool> pushed;
  bool pushed_in_time = false;
  bool asked = false;
  queue->setSpillRoomForTest([&] {
    if (!std::exchange(asked, true)) {
      // On the spill thread, between rendering and writing: a source pushes meanwhile.
      source = std::thread([&] { pushed.set_value(push(*queue, 4)); });
      auto outcome = pushed.get_future();
      pushed_in_time = outcome.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                       outcome.get();
    }
    return std::uint64_t{1} << 40;
  });
  clock.advance(std::chrono::seconds(4));  // down long enough: the next look writes the ring
  ASSERT_TRUE(vexlo_test::drainUntil(rig.io, [&] { return queue->spilledEvents() == 3u; }));
  source.join();
  EXPECT_TRUE(pushed_in_time);
  vexlo_test::drain(rig.io);
  EXPECT_EQ(queue->spilledEvents(), 3u);
  EXPECT_EQ(queue->size(), 1u);
  clock.advance(std::chrono::microseconds(DestinationWorker::kSpillCheckMicros));
  EXPECT_TRUE(vexlo_test::drainUntil(rig.io, [&] { return queue->spilledEvents() == 4u; }));
  EXPECT_EQ(queue->size(), 0u);
  rig.destination->becomeAvailable();
  EXPECT_TRUE(vexlo_test::drainUntil(rig.io, [&] { return rig.delivered == 4; }));
  EXPECT_EQ(acceptedNumbers(*rig.destination), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

// While its ring is written to the file, a down destination's worker waits for the write's end:
// its waiter, armed for a ring that already holds its window, fired at once, and the delivery
// thread went round and round until the write ended.
TEST(DestinationWorkerTest, ADownDestinationsWorkerWaitsForTheWriteUnderWay) {
  DownWithCacheFile down;
  Rig& rig = down.rig;
  const auto& queue = down.queue;
  down.pushWindow();
  ASSERT_TRUE(vexlo_test::drainUntil(
      rig.io, [&] { return queue->spilledEvents() == Queue::kDeliveryWindow; }));
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> writing{false};
  queue->setSpillRoomForTest([&] {
    writing = true;
    released.wait();
    return std::uint64_t{1} << 40;
  });
  down.pushWindow();
  ASSERT_TRUE(vexlo_test::drainUntil(rig.io, [&] { return writing.load(); }));
  down.pushWindow();  // the ring holds its window again while the one before is written
  std::size_t handlers = 0;
  for (int i = 0; i < 1000; ++i) {
    handlers += rig.io.poll_one();
  }
  release.set_value();
  EXPECT_LT(handlers, 10u);
  EXPECT_TRUE(vexlo_test::drainUntil(
      rig.io, [&] { return queue->spilledEvents() == 3 * Queue::kDeliveryWindow; }));
  EXPECT_EQ(queue->size(), 0u);
}

// While a down destination's spill writes the ring it took, its sources fill the next window
// (only the ring counts toward holding them back), and the spill thread writes that one as soon as
// it is done, without waiting for the delivery thread: the two took turns, each idle while the
// other worked, and a busy delivery thread held the file back as well.
TEST(DestinationWorkerTest, ADownDestinationsSourcesFillTheNextWindowWhileTheSpillWritesTheLast) {
  DownWithCacheFile down;
  Rig& rig = down.rig;
  const auto& queue = down.queue;
  down.pushWindow();
  down.pushWindow();
  ASSERT_TRUE(queue->holdsSourcesBack());
  std::atomic<bool> writing{false};
  std::optional<bool> held_back_meanwhile;
  queue->setSpillRoomForTest([&] {
    if (!writing.exchange(true)) {
      // On the spill thread, the two windows taken: a source goes on and fills the next.
      held_back_meanwhile = queue->holdsSourcesBack();
      down.pushWindow();
    }
    return std::uint64_t{1} << 40;
  });
  ASSERT_TRUE(vexlo_test::drainUntil(rig.io, [&] { return writing.load(); }));
  // The delivery thread is busy elsewhere from here on (nothing runs its handlers).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (queue->spilledEvents() < 3 * Queue::kDeliveryWindow &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(held_back_meanwhile, false);
  EXPECT_EQ(queue->spilledEvents(), 3 * Queue::kDeliveryWindow);
  EXPECT_EQ(queue->size(), 0u);
  // Every window's events are reported to the sources, in order, once the delivery thread runs.
  EXPECT_TRUE(vexlo_test::drainUntil(rig.io, [&] {
    return rig.observed->statuses.size() == 3 * Queue::kDeliveryWindow;
  }));
  ASSERT_EQ(rig.observed->statuses.size(), 3 * Queue::kDeliveryWindow);
  EXPECT_EQ(rig.observed->statuses.front(), "#1");
  EXPECT_EQ(rig.observed->statuses.back(), "#" + std::to_string(3 * Queue::kDeliveryWindow));
}

// A collector that stopped reading while a batch is on its way: the queue goes to its cache file
// without that batch, whose completion takes it out of the queue, so no event is sent twice.
TEST(DestinationWorkerTest, ASpillLeavesTheTransferInFlightOutOfTheFile) {
  vexlo_test::TempDir folder;
  ManualDeliveryClock clock;
  Rig rig(observedQueue(8), /*maxBatch=*/4);
  const auto& queue = rig.observed->queue;
  queue->setSpillPlace({folder.path(), "VexloWEC_", "agenthost", "VexloWEC", "5.8.1"});
  rig.destination->holdCompletions = true;
  for (int n = 1; n <= 8; ++n) {
    ASSERT_TRUE(push(*queue, n));
  }
  rig.worker->start();
  vexlo_test::drain(rig.io);
  ASSERT_EQ(rig.destination->transfers, 1u);
  queue->setStallLimitForTest(std::chrono::milliseconds(0));  // stalled from now on
  clock.advance(std::chrono::microseconds(DestinationWorker::kSpillCheckMicros));
  ASSERT_TRUE(vexlo_test::drainUntil(rig.io, [&] { return queue->spilledEvents() == 4u; }));
  rig.destination->completeHeld();
  EXPECT_TRUE(vexlo_test::drainUntil(rig.io, [&] { return rig.delivered == 8; }));
  EXPECT_EQ(acceptedNumbers(*rig.destination),
            (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(rig.delivered, 8);
  EXPECT_TRUE(queue->empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(DestinationWorkerTest, IdleWorkerDoesNotSpin) {
  boost::asio::io_context io;
  auto queue = std::make_shared<Queue>(std::make_shared<Vexlo::EventCache>(1), 1, 16,
                                       Vexlo::DestinationSettings());
  auto destination = std::make_shared<FakeDestination>(io);
  auto worker = std::make_shared<DestinationWorker>(io, queue, destination, [](const auto&) {});
  std::atomic<double> cpu_seconds{-1};
  auto thread_cpu = [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  std::thread delivery([&] {
    const double before = thread_cpu();
    worker->start();
    io.run_for(std::chrono::seconds(10));
    cpu_seconds = thread_cpu() - before;
  });
  delivery.join();
  EXPECT_GE(cpu_seconds.load(), 0);
  EXPECT_LT(cpu_seconds.load(), 0.2);
  worker->stop();
}

}  // namespace
