// Several event sources push numbered events while the service thread rebuilds the groups and a
// delivery thread drains every queue; each destination must see each of its events exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_event.h"
#include "vexlo/foundation/log.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/queue_group.h"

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

}  // namespace
}  // namespace Vexlo
