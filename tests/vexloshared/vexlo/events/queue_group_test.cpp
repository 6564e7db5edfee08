#include "vexlo/events/queue_group.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "test_event.h"
#include "vexlo/events/event_cache.h"

namespace Vexlo {
namespace {

using vexlo_test::textEvent;

QueuePtr makeQueue(std::size_t capacity, std::uint16_t port) {
  DestinationSettings settings;
  settings.network.host = "collector";
  settings.network.port = port;
  return std::make_shared<Queue>(std::make_shared<EventCache>(kRefuseWhenFull), kRefuseWhenFull,
                                 capacity, settings);
}

TEST(QueueGroupTest, AnEmptyGroupTakesNothing) {
  QueueGroup group;
  EXPECT_TRUE(group.empty());
  EXPECT_EQ(group.push(textEvent("a")), QueuePushResult::NotQueued);
}

// Fills `queue` until `free` slots are left.
void fillUpTo(Queue& queue, std::size_t free) {
  while (queue.size() + free < queue.capacity()) {
    queue.push(queue.getCache()->createNode(textEvent("old"), false));
  }
}

// How the answers of two queues fold into the group's answer: a full queue whose destination
// delivers holds the source back, a full queue whose destination is down loses the event and
// counts it.
TEST(QueueGroupTest, FoldsTheAnswersOfItsQueues) {
  struct Case {
    const char* name;
    std::size_t free_first;  // slots left in each queue before the push
    std::size_t free_second;
    bool first_ready;  // the first queue's destination can take events
    QueuePushResult expected;
    std::uint64_t first_dropped;
  };
  const Case cases[] = {
      {"OneFullAndDeliveringHoldsTheSourceBack", 0, 5, true, QueuePushResult::NotQueued, 0},
      {"OneFullAndDownLosesTheEvent", 0, 5, false, QueuePushResult::Queued, 1},
      {"BothBecomeFull", 1, 1, true, QueuePushResult::QueuedNowFull, 0},
      {"OneBecomesFullOneKeepsRoom", 1, 5, true, QueuePushResult::Queued, 0},
      {"OneBecomesFullOneWasFullAndDelivering", 1, 0, false, QueuePushResult::NotQueued, 0},
      {"BothFullAndDown", 0, 0, false, QueuePushResult::NotQueued, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = makeQueue(5, 1);
    auto second = makeQueue(5, 2);
    fillUpTo(*first, c.free_first);
    fillUpTo(*second, c.free_second);
    first->setDestinationReady(c.first_ready);
    second->setDestinationReady(c.name != std::string("BothFullAndDown"));
    QueueGroup group;
    group.addQueue(first);
    group.addQueue(second);
    EXPECT_EQ(group.holdsBack(), c.expected == QueuePushResult::NotQueued &&
                                     c.name != std::string("BothFullAndDown"));
    auto event = textEvent("new");
    EXPECT_EQ(group.push(event), c.expected);
    // Each queue that took the event holds its own node of it; a held-back event is nowhere.
    const std::size_t took = c.expected == QueuePushResult::NotQueued ? 0 : 1;
    EXPECT_EQ(first->size(), 5 - c.free_first + (c.free_first > 0 ? took : 0));
    EXPECT_EQ(second->size(), 5 - c.free_second + (c.free_second > 0 ? took : 0));
    EXPECT_EQ(first->droppedEvents(), c.first_dropped);
  }
}

// A destination that delivers nothing for too long while its queue is full (a collector that
// stopped reading) no longer holds the others back.
TEST(QueueGroupTest, AStalledFullQueueStopsHoldingTheSourceBack) {
  auto stalled = makeQueue(2, 1);
  auto other = makeQueue(5, 2);
  stalled->setStallLimitForTest(std::chrono::milliseconds(0));
  stalled->setDestinationReady(true);
  fillUpTo(*stalled, 0);
  QueueGroup group;
  group.addQueue(stalled);
  group.addQueue(other);
  EXPECT_EQ(group.push(textEvent("new")), QueuePushResult::Queued);
  EXPECT_EQ(other->size(), 1u);
  EXPECT_EQ(stalled->droppedEvents(), 1u);
}

// Behind a delivering destination only a window of events waits in memory; while it is down its
// queue caches up to its whole capacity.
TEST(QueueGroupTest, ADeliveringDestinationHoldsOnlyItsWindow) {
  auto queue = makeQueue(2 * Queue::kDeliveryWindow, 1);
  queue->setDestinationReady(true);
  fillUpTo(*queue, Queue::kDeliveryWindow);
  QueueGroup group;
  group.addQueue(queue);
  EXPECT_EQ(group.push(textEvent("new")), QueuePushResult::NotQueued);
  EXPECT_FALSE(queue->hasRoomForSources());
  queue->setDestinationReady(false);
  EXPECT_EQ(group.push(textEvent("cached")), QueuePushResult::Queued);
  EXPECT_EQ(queue->size(), Queue::kDeliveryWindow + 1);
  queue->setDestinationReady(true);
  while (queue->size() > Queue::kDeliveryWindow / 2) {
    queue->erase(nullptr);
  }
  EXPECT_TRUE(queue->hasRoomForSources());
  EXPECT_EQ(group.push(textEvent("again")), QueuePushResult::Queued);
}

// A drop is said once when it starts and once, with its count, when its destination delivers
// again, even when no source has anything more to queue.
TEST(QueueGroupTest, ADropEpisodeIsLoggedOnceWithItsCount) {
  vexlo_test::LogCapture log;
  auto down = makeQueue(2, 1);
  auto other = makeQueue(10, 2);
  fillUpTo(*down, 0);
  down->setDestinationReady(false);
  QueueGroup group;
  group.addQueue(down);
  group.addQueue(other);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(group.push(textEvent("new")), QueuePushResult::Queued);
  }
  const auto describe = down->getDestinationSettings().describeTarget();
  EXPECT_EQ(log.records().size(), 1u);
  EXPECT_TRUE(log.contains("\"" + describe + "\" is full")) << describe;
  down->setDestinationReady(true);
  down->erase(nullptr);
  ASSERT_EQ(log.records().size(), 2u);
  EXPECT_TRUE(log.contains("3 events were dropped for destination \"" + describe + "\""));
  EXPECT_EQ(group.push(textEvent("again")), QueuePushResult::Queued);
  EXPECT_EQ(log.records().size(), 2u);
  EXPECT_EQ(down->droppedEvents(), 3u);
}

TEST(QueueGroupTest, MembershipIsByQueueName) {
  auto first = makeQueue(5, 1);
  auto same_name = makeQueue(5, 1);
  auto other = makeQueue(5, 2);
  QueueGroup group;
  group.addQueue(first);
  group.addQueue(same_name);
  group.addQueue(other);
  EXPECT_EQ(group.queueNames(), (std::set<std::string>{first->getName(), other->getName()}));
  group.push(textEvent("a"));
  EXPECT_TRUE(first->empty());  // replaced by the queue of the same name
  EXPECT_EQ(same_name->size(), 1u);
  group.removeQueue("not a member");
  group.removeQueue(other->getName());
  EXPECT_EQ(group.queueNames(), (std::set<std::string>{first->getName()}));
  group.clear();
  EXPECT_TRUE(group.empty());
  EXPECT_EQ(same_name->size(), 1u);  // leaving the group keeps the nodes
}

TEST(QueueGroupTest, GivesTheStatusCallbackToEveryQueue) {
  auto first = makeQueue(5, 1);
  auto second = makeQueue(5, 2);
  QueueGroup group;
  group.addQueue(first);
  group.addQueue(second);
  std::vector<QueuePtr> reported;
  group.setStatusCallback([&reported](const std::shared_ptr<Event>&, const QueuePtr& queue,
                                      EventStatus) { reported.push_back(queue); });
  first->notifyStatus(nullptr, EventStatus::RateLimitLifted);
  second->notifyStatus(nullptr, EventStatus::RateLimitLifted);
  EXPECT_EQ(reported, (std::vector<QueuePtr>{first, second}));
}

}  // namespace
}  // namespace Vexlo
