// Several event sources push numbered events while the service thread rebuilds the groups and a
// delivery thread drains every queue; each destination must see each of its events exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_event.h"
#include "vexlo/events/async_conditional.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/queue.h"
#include "vexlo/events/queue_group.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {
namespace {

constexpr int kPushers = 4;
constexpr int kEventsPerPusher = 2500;
constexpr int kRebuilds = 200;
constexpr std::size_t kCapacity = 1 << 16;  // room for everything: no refusal may explain a gap

DestinationSettings collector(std::uint16_t port, bool rate_limited) {
  DestinationSettings settings;
  settings.network.host = "collector";
  settings.network.port = port;
  settings.rateLimits.enabled = rate_limited;  // renames the queue, keeps the cache name
  return settings;
}

TEST(QueueStressTest, NothingIsLostOrDuplicatedWhileGroupsAreRebuilt) {
  log::setLevel("", log::warning);  // one line per moved queue would drown the output
  EventCache registry(kRefuseWhenFull);
  QueueGroup events;      // destinations 1 and 2
  QueueGroup heartbeats;  // destination 1
  registry.updateQueues(events, kCapacity, {collector(1, false), collector(2, false)});
  registry.updateQueues(heartbeats, kCapacity, {collector(1, false)});

  constexpr int kTotal = kPushers * kEventsPerPusher;
  auto isHeartbeat = [](int number) { return number % 4 == 0; };
  std::atomic<int> refused{0};
  std::atomic<bool> consumer_done{false};
  // seen[port][number]: how often the destination on that port received the event.
  std::map<std::uint16_t, std::vector<int>> seen{{1, std::vector<int>(kTotal)},
                                                 {2, std::vector<int>(kTotal)}};

  std::thread consumer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const int expected = kTotal + (kTotal - kTotal / 4);  // destination 1 gets all, 2 the events
    int received = 0;
    while (received < expected && std::chrono::steady_clock::now() < deadline) {
      bool found = false;
      for (const auto& [name, entry] : registry.getQueues()) {
        const std::uint16_t port = entry.queue->getDestinationSettings().network.port;
        while (auto event = entry.queue->front()) {
          found = true;
          // A node that reconciliation moved meanwhile is taken from its new queue instead.
          if (entry.queue->erase(event)) {
            ++seen[port][std::stoi(event->serialize())];
            ++received;
          }
        }
      }
      if (!found) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    consumer_done = true;
  });

  std::atomic<int> pushers_running{kPushers};
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int i = 0; i < kEventsPerPusher; ++i) {
        const int number = p * kEventsPerPusher + i;
        auto event = vexlo_test::textEvent(std::to_string(number));
        QueueGroup& group = isHeartbeat(number) ? heartbeats : events;
        if (group.push(event) == QueuePushResult::NotQueued) {
          ++refused;
        }
      }
      --pushers_running;
    });
  }
  std::thread service([&] {
    // Rebuild for as long as events are pushed, so that rebuilds meet pushes and drains.
    for (int i = 0; i < kRebuilds || pushers_running > 0; ++i) {
      const bool limited = i % 2 == 0;
      registry.updateQueues(events, kCapacity, {collector(1, limited), collector(2, false)});
      registry.updateQueues(heartbeats, kCapacity, {collector(1, limited)});
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // pacing only
    }
  });
  for (auto& pusher : pushers) {
    pusher.join();
  }
  service.join();
  consumer.join();

  EXPECT_EQ(refused, 0);
  for (const auto& [port, counts] : seen) {
    int gaps = 0;
    int duplicates = 0;
    for (int number = 0; number < kTotal; ++number) {
      const int expected = port == 2 && isHeartbeat(number) ? 0 : 1;
      gaps += counts[number] < expected ? 1 : 0;
      duplicates += counts[number] > expected ? 1 : 0;
    }
    EXPECT_EQ(gaps, 0) << "destination " << port;
    EXPECT_EQ(duplicates, 0) << "destination " << port;
  }
  EXPECT_TRUE(consumer_done);
  log::resetLevelsForTest();
}

// Pushers feed one queue while the delivery thread renders from it in turns armed on the queue's
// waiter, as the delivery worker does: every renderable event arrives once, in push order per
// pusher, and every unrenderable one is skipped without stalling the queue.
TEST(QueueStressTest, ADeliveryThreadRendersEachEventOnceWhilePushersRun) {
  log::setLevel("", log::fatal);  // one record per skipped event would drown the output
  constexpr int kUnrenderableEvery = 7;
  auto registry = std::make_shared<EventCache>(kRefuseWhenFull);
  auto queue = std::make_shared<Queue>(registry, kRefuseWhenFull, kCapacity, collector(3, false));
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  queue->setConditional(std::make_shared<AsyncConditional>(io.get_executor()));

  constexpr int kTotal = kPushers * kEventsPerPusher;
  std::vector<int> seen(kTotal);        // touched by the delivery thread only
  std::vector<int> last(kPushers, -1);  // the pusher's last number delivered
  int out_of_order = 0;
  std::atomic<int> handled{0};
  const OutputFormat format;
  std::function<void()> turn = [&] {
    while (auto rendered = queue->nextRendered(format)) {
      const int number = std::stoi(rendered->event->serialize());
      ++seen[number];
      const int pusher = number / kEventsPerPusher;
      out_of_order += number < last[pusher] ? 1 : 0;
      last[pusher] = number;
      queue->erase(rendered->event);
      ++handled;
    }
    queue->asyncWait(turn);
  };
  boost::asio::post(io, turn);
  std::thread delivery([&io] { io.run(); });

  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int i = 0; i < kEventsPerPusher; ++i) {
        const int number = p * kEventsPerPusher + i;
        auto event =
            vexlo_test::textEvent(std::to_string(number), number % kUnrenderableEvery != 0);
        queue->push(registry->createNode(event, queue->full()));
      }
    });
  }
  for (auto& pusher : pushers) {
    pusher.join();
  }
  const int expected = kTotal - (kTotal + kUnrenderableEvery - 1) / kUnrenderableEvery;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((handled < expected || !queue->empty()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  io.stop();
  delivery.join();

  EXPECT_EQ(handled, expected);
  EXPECT_TRUE(queue->empty());
  int wrong = 0;
  for (int number = 0; number < kTotal; ++number) {
    wrong += seen[number] != (number % kUnrenderableEvery != 0 ? 1 : 0) ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(out_of_order, 0);
  log::resetLevelsForTest();
}

}  // namespace
}  // namespace Vexlo
