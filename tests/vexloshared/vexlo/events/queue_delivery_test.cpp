// When an event counts as sent, and how much a queue holds: an event taken by several queues is
// sent once every one of them let it go, whichever way (delivered, written to the cache file,
// dropped); a queue with a byte limit holds as many events as their memory allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oslayer/state/state_dir.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "test_event.h"
#include "vexlo/events/event.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/event_node.h"
#include "vexlo/events/heartbeat_event.h"
#include "vexlo/events/queue.h"
#include "vexlo/events/queue_group.h"

namespace Vexlo {
namespace {

using vexlo_test::textEvent;

DestinationSettings collector(std::uint16_t port) {
  DestinationSettings settings;
  settings.network.host = "collector";
  settings.network.port = port;
  return settings;
}

QueuePtr makeQueue(std::uint16_t port, std::size_t capacity = 100) {
  return std::make_shared<Queue>(std::make_shared<EventCache>(kRefuseWhenFull), kRefuseWhenFull,
                                 capacity, collector(port));
}

// The ways a queue lets go of an event it took.
struct LetGo {
  const char* name;
  std::function<void(Queue&, const std::shared_ptr<Event>&, const std::filesystem::path&)> apply;
};

std::vector<LetGo> waysToLetGo() {
  return {
      {"Delivered", [](Queue& queue, const auto& event, const auto&) { queue.erase(event); }},
      {"DeliveredInATransfer",
       [](Queue& queue, const auto& event, const auto&) {
         queue.erase(std::vector<std::shared_ptr<Event>>{event});
       }},
      {"WrittenToTheCacheFile",
       [](Queue& queue, const auto&, const auto& folder) {
         ASSERT_TRUE(queue.saveCache(folder, "VexloWEC_"));
       }},
      {"DroppedByASmallerQueue", [](Queue& queue, const auto&, const auto&) { queue.setCapacity(0); }},
      {"Cleared", [](Queue& queue, const auto&, const auto&) { queue.clear(); }},
  };
}

// Two destinations take an event; the first delivers it. Only once the second lets it go too is
// the event sent: a source's stored position (log file, bookmark, scan) may pass it only then.
TEST(QueueDeliveryTest, AnEventIsSentOnceEveryQueueThatTookItLetItGo) {
  vexlo_test::TempStateRoot root;
  vexlo_test::LogCapture log;  // the drops say so
  const std::filesystem::path folder = root.path() / "cache";
  ASSERT_FALSE(oslayer::state::ensureDirectory(folder));
  for (const LetGo& way : waysToLetGo()) {
    SCOPED_TRACE(way.name);
    auto fast = makeQueue(1);
    auto slow = makeQueue(2);
    QueueGroup group;
    group.addQueue(fast);
    group.addQueue(slow);
    auto event = textEvent("one of many");
    ASSERT_EQ(group.push(event), QueuePushResult::Queued);
    EXPECT_FALSE(event->isSent());
    ASSERT_TRUE(fast->erase(event));
    EXPECT_FALSE(event->isSent()) << "sent while the second destination still holds it";
    way.apply(*slow, event, folder);
    EXPECT_TRUE(slow->empty());
    EXPECT_TRUE(event->isSent());
  }
}

// A queue that refused an event another took does not hold it: the event is sent once the queues
// that took it let it go; the refusal is the queue's counted drop. An event nobody took is never
// sent.
TEST(QueueDeliveryTest, ARefusingQueueDoesNotHoldTheEventBack) {
  vexlo_test::LogCapture log;
  auto open = makeQueue(1);
  auto full = makeQueue(2, 1);
  QueueGroup group;
  group.addQueue(open);
  group.addQueue(full);
  ASSERT_EQ(group.push(textEvent("fills the small queue")), QueuePushResult::Queued);
  auto event = textEvent("refused by the small queue");
  ASSERT_EQ(group.push(event), QueuePushResult::Queued);
  EXPECT_EQ(full->droppedEvents(), 1u);
  ASSERT_TRUE(open->erase(event));
  EXPECT_TRUE(event->isSent());

  QueueGroup both_full;
  both_full.addQueue(full);
  auto refused = textEvent("refused everywhere");
  EXPECT_EQ(both_full.push(refused), QueuePushResult::NotQueued);
  EXPECT_FALSE(refused->isSent());
}

// Another group took the event (the network destinations): a file queue that cannot take it any
// more counts the drop, although no queue of its own group took it.
TEST(QueueDeliveryTest, AGroupCountsADropWhenAnotherGroupTookTheEvent) {
  vexlo_test::LogCapture log;
  auto file = makeQueue(3, 1);
  QueueGroup files;
  files.addQueue(file);
  ASSERT_NE(files.push(textEvent("fills it")), QueuePushResult::NotQueued);
  EXPECT_EQ(files.push(textEvent("nobody took it")), QueuePushResult::NotQueued);
  EXPECT_EQ(file->droppedEvents(), 0u);
  EXPECT_EQ(files.push(textEvent("the network took it"), true), QueuePushResult::NotQueued);
  EXPECT_EQ(file->droppedEvents(), 1u);
  EXPECT_TRUE(log.contains("is full while its destination is not delivering"));
}

// With a byte limit and no count, a queue holds as many events as their memory fits; an empty
// queue takes one event larger than its whole limit rather than refuse it for ever.
TEST(QueueDeliveryTest, AByteLimitBoundsTheQueueByWhatItsEventsTake) {
  auto queue = makeQueue(1, Queue::kUnbounded);
  const std::size_t one = nodeBytes(textEvent(std::string(100, 'x')).get());
  queue->setByteLimit(10 * one);
  std::vector<QueuePushResult> results;
  for (int n = 0; n < 11; ++n) {
    auto event = textEvent(std::string(100, 'x'));
    results.push_back(queue->push(queue->getCache()->createNode(event, queue->full())));
  }
  EXPECT_EQ(results[8], QueuePushResult::Queued);
  EXPECT_EQ(results[9], QueuePushResult::QueuedNowFull);
  EXPECT_EQ(results[10], QueuePushResult::NotQueued);
  EXPECT_EQ(queue->size(), 10u);
  EXPECT_EQ(queue->bytes(), 10 * one);
  EXPECT_TRUE(queue->full());

  // The event leaving makes room for one of its size; the bytes follow.
  ASSERT_TRUE(queue->erase(nullptr));
  EXPECT_EQ(queue->bytes(), 9 * one);
  EXPECT_NE(queue->push(queue->getCache()->createNode(textEvent(std::string(100, 'x')), false)),
            QueuePushResult::NotQueued);

  auto empty = makeQueue(2, Queue::kUnbounded);
  empty->setByteLimit(one / 2);
  auto large = textEvent(std::string(5000, 'y'));
  EXPECT_EQ(empty->push(empty->getCache()->createNode(large, empty->full())),
            QueuePushResult::QueuedNowFull);
  EXPECT_EQ(empty->push(empty->getCache()->createNode(textEvent("z"), empty->full())),
            QueuePushResult::NotQueued);
}

// What an event counts is what it holds: its object, and a longer text takes more of the budget.
TEST(QueueDeliveryTest, AnEventsMemoryGrowsWithItsTexts) {
  const auto notice = [](const std::string& text) {
    return HeartBeatEvent("10.0.0.1", "INFO", "VexloWEC", "5.8.1", text).memoryBytes();
  };
  EXPECT_GE(notice("short"), sizeof(HeartBeatEvent));
  EXPECT_GE(notice(std::string(1000, 'x')), notice("short") + 1000);
}

}  // namespace
}  // namespace Vexlo
