#include "vexlo/events/queue_group.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

// How the answers of two queues fold into the group's answer.
TEST(QueueGroupTest, FoldsTheAnswersOfItsQueues) {
  struct Case {
    const char* name;
    std::size_t free_first;  // slots left in each queue before the push
    std::size_t free_second;
    QueuePushResult expected;
  };
  const Case cases[] = {
      {"OneFullOneWithRoom", 0, 5, QueuePushResult::Queued},
      {"BothBecomeFull", 1, 1, QueuePushResult::QueuedNowFull},
      {"OneBecomesFullOneKeepsRoom", 1, 5, QueuePushResult::Queued},
      {"OneBecomesFullOneWasFull", 1, 0, QueuePushResult::QueuedNowFull},
      {"BothFull", 0, 0, QueuePushResult::NotQueued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = makeQueue(5, 1);
    auto second = makeQueue(5, 2);
    for (std::size_t i = c.free_first; i < 5; ++i) {
      first->push(first->getCache()->createNode(textEvent("old"), false));
    }
    for (std::size_t i = c.free_second; i < 5; ++i) {
      second->push(second->getCache()->createNode(textEvent("old"), false));
    }
    QueueGroup group;
    group.addQueue(first);
    group.addQueue(second);
    auto event = textEvent("new");
    EXPECT_EQ(group.push(event), c.expected);
    // Each queue that had room holds its own node of the one event.
    EXPECT_EQ(first->size(), 5 - (c.free_first > 0 ? c.free_first - 1 : 0));
    EXPECT_EQ(second->size(), 5 - (c.free_second > 0 ? c.free_second - 1 : 0));
  }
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
