/*
 * Checks a bounded event queue from both sides: what a push answers when slots run out and which
 * events survive, and how a delivery worker is woken and handed rendered events. makeQueue gives
 * each queue a cache of its own, and pushText takes its node from that cache before pushing it.
 * Order is asserted through drainTexts, which empties the queue oldest first. In the waiter tests
 * handlers are posted to an io_context that runs only when runPosted is called, so the posting of
 * a handler and its running can be checked apart.
 */
#include "vexlo/events/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "test_event.h"
#include "vexlo/events/async_conditional.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/wake_batch.h"

namespace Vexlo {
namespace {

using vexlo_test::drainTexts;
using vexlo_test::textEvent;

// The host is fixed, so the port alone tells two destinations apart in these tests.
DestinationSettings collector(std::uint16_t port = 6161) {
  DestinationSettings settings;
  settings.network.host = "10.1.2.3";
  settings.network.port = port;
  return settings;
}

// The same mode goes to the cache and to the queue, so both work under one policy when slots run
// out.
QueuePtr makeQueue(std::size_t capacity, std::int32_t mode = kRefuseWhenFull,
                   std::uint16_t port = 6161) {
  return std::make_shared<Queue>(std::make_shared<EventCache>(mode), mode, capacity,
                                 collector(port));
}

QueuePushResult pushText(Queue& queue, const std::string& text) {
  // The full state is read before the push, so the cache makes the node knowing whether a slot is
  // free at that moment.
  EventNodePtr node = queue.getCache()->createNode(textEvent(text), queue.full());
  return queue.push(node);
}

TEST(QueueTest, RefusesWhenFullAndSaysWhenItBecameFull) {
  auto queue = makeQueue(3);
  EXPECT_EQ(pushText(*queue, "1"), QueuePushResult::Queued);
  EXPECT_EQ(pushText(*queue, "2"), QueuePushResult::Queued);
  // With capacity 3 the third push takes the last slot, and that push alone reports the change to
  // full.
  EXPECT_EQ(pushText(*queue, "3"), QueuePushResult::QueuedNowFull);
  EXPECT_TRUE(queue->full());
  // A node made while the queue had room, pushed once it is full, is refused too.
  auto late = std::make_shared<EventNode>(textEvent("late"), nextEventNodeId());
  EXPECT_EQ(queue->push(late), QueuePushResult::NotQueued);
  EXPECT_EQ(queue->size(), 3u);
  // Erasing with a null event removes the oldest node: 1, 2, 3 becomes 2, 3, so the next push
  // fills the last slot again and reports it.
  EXPECT_TRUE(queue->erase(nullptr));
  EXPECT_EQ(pushText(*queue, "4"), QueuePushResult::QueuedNowFull);
  EXPECT_EQ(drainTexts(*queue), (std::vector<std::string>{"2", "3", "4"}));
  // The queue has just been drained, so this refusal comes from the null node and not from a lack
  // of room.
  EXPECT_EQ(queue->push(nullptr), QueuePushResult::NotQueued);
}

TEST(QueueTest, DropsTheOldestWhenFullInDroppingMode) {
  auto queue = makeQueue(2, kDropOldestWhenFull);
  // The test keeps its own pointers to these two nodes so that it can look at them after the queue
  // has dropped them.
  auto pinned = std::make_shared<EventNode>(textEvent("pinned"), 1, 5);
  auto plain = std::make_shared<EventNode>(textEvent("plain"), 2, 0);
  EXPECT_EQ(queue->push(pinned), QueuePushResult::Queued);
  EXPECT_EQ(queue->push(plain), QueuePushResult::Queued);
  // Capacity is 2, so this push drops pinned and the next one drops plain. In this mode the push
  // that takes the last slot answers Queued as well, not QueuedNowFull.
  EXPECT_EQ(pushText(*queue, "3"), QueuePushResult::Queued);
  EXPECT_EQ(pushText(*queue, "4"), QueuePushResult::Queued);
  // A dropped node with a pin count keeps its event; one without lets it go.
  EXPECT_NE(pinned->event, nullptr);
  EXPECT_EQ(plain->event, nullptr);
  EXPECT_EQ(drainTexts(*queue), (std::vector<std::string>{"3", "4"}));
}

TEST(QueueTest, WithoutSlotsNeverQueues) {
  // With no slots there is no oldest node to give up, so the dropping mode has to refuse just as
  // the other one does.
  for (const std::int32_t mode : {kRefuseWhenFull, kDropOldestWhenFull}) {
    SCOPED_TRACE(mode);
    auto queue = makeQueue(0, mode);
    auto node = std::make_shared<EventNode>(textEvent("x"), nextEventNodeId());
    EXPECT_EQ(queue->push(node), QueuePushResult::NotQueued);
    EXPECT_TRUE(queue->empty());
  }
}

TEST(QueueTest, EraseRemovesTheNodeHoldingTheEventAndKeepsTheOrder) {
  auto queue = makeQueue(5);
  EXPECT_EQ(queue->front(), nullptr);
  EXPECT_FALSE(queue->erase(nullptr));
  // The events are kept here because erase finds a node by the event object it holds, not by its
  // text.
  std::vector<std::shared_ptr<vexlo_test::FixtureEvent>> events;
  for (const char* text : {"a", "b", "c", "d"}) {
    events.push_back(textEvent(text));
    ASSERT_NE(queue->push(queue->getCache()->createNode(events.back(), false)),
              QueuePushResult::NotQueued);
  }
  // This takes "c" out of the middle. The repeat below finds nothing and answers false, which
  // tells a caller that the event was already gone.
  EXPECT_TRUE(queue->erase(events[2]));
  EXPECT_FALSE(queue->erase(events[2]));
  EXPECT_FALSE(queue->erase(textEvent("never queued")));
  EXPECT_EQ(queue->front(), events[0]);
  EXPECT_EQ(drainTexts(*queue), (std::vector<std::string>{"a", "b", "d"}));
}

TEST(QueueTest, ShrinkingKeepsTheOldestNodes) {
  auto queue = makeQueue(5);
  for (const char* text : {"a", "b", "c", "d"}) {
    pushText(*queue, text);
  }
  // Four nodes go into two slots: the newest, "c" and "d", are lost. This is the opposite end from
  // the one a push drops in dropping mode.
  queue->setCapacity(2);
  EXPECT_EQ(queue->capacity(), 2u);
  EXPECT_EQ(drainTexts(*queue), (std::vector<std::string>{"a", "b"}));
}

TEST(QueueTest, SettingsRenameTheQueue) {
  auto queue = makeQueue(5);
  EXPECT_EQ(queue->getName(), collector().getId());
  queue->setDestinationSettings(collector(7000));
  EXPECT_EQ(queue->getName(), collector(7000).getId());
  EXPECT_EQ(queue->getDestinationSettings().network.port, 7000);
}

class WaiterTest : public testing::Test {
protected:
  // Runs every handler posted so far; how many ran.
  std::size_t runPosted() {
    // A poll that runs out of work leaves the io_context stopped, and a stopped one runs nothing,
    // so without the restart later calls would return 0 whatever was posted.
    io_.restart();
    return io_.poll();
  }

  // Must stay declared before waiter_, whose initializer takes this context's executor; members
  // are built in declaration order.
  boost::asio::io_context io_;
  std::shared_ptr<AsyncConditional> waiter_ =
      std::make_shared<AsyncConditional>(io_.get_executor());
  int turns_ = 0;
};

TEST_F(WaiterTest, APushFiresTheArmedWaiterOnce) {
  auto queue = makeQueue(5);
  queue->setConditional(waiter_);
  queue->asyncWait([this] { ++turns_; });
  EXPECT_EQ(runPosted(), 0u);  // nothing queued: the worker sleeps
  pushText(*queue, "a");
  pushText(*queue, "b");  // before the worker arms again: nothing more is posted
  EXPECT_EQ(turns_, 0);   // never inside the pusher's call
  EXPECT_EQ(runPosted(), 1u);
  EXPECT_EQ(turns_, 1);
  // Firing disarms the waiter, so a worker has to call asyncWait again after each turn to hear of
  // later pushes.
  EXPECT_FALSE(waiter_->armed());
}

TEST_F(WaiterTest, ArmingWhileEventsWaitFiresAtOnce) {
  auto queue = makeQueue(5);
  queue->setConditional(waiter_);
  pushText(*queue, "pushed between the worker's test and its arming");
  // No push follows the arming, so a waiter that listened only for new pushes would leave this
  // event lying. Arming therefore has to look at what is already queued.
  queue->asyncWait([this] { ++turns_; });
  EXPECT_EQ(runPosted(), 1u);
  EXPECT_EQ(turns_, 1);
}

TEST_F(WaiterTest, ArmingWithoutAnAttachedWaiterDoesNothing) {
  auto queue = makeQueue(5);
  pushText(*queue, "a");
  // Nothing is attached yet, so this handler is dropped, not kept: attaching the waiter and
  // pushing "b" afterwards still runs nothing.
  queue->asyncWait([this] { ++turns_; });
  queue->setConditional(waiter_);
  pushText(*queue, "b");
  EXPECT_EQ(runPosted(), 0u);
  queue->setConditional(nullptr);
  queue->asyncWait([this] { ++turns_; });
  EXPECT_EQ(runPosted(), 0u);
}

TEST_F(WaiterTest, PushesInAWakeBatchFireEachWaiterOnceWhenTheOutermostScopeCloses) {
  auto first = makeQueue(5);
  auto second = makeQueue(5, kRefuseWhenFull, 7000);
  auto other_waiter = std::make_shared<AsyncConditional>(io_.get_executor());
  first->setConditional(waiter_);
  second->setConditional(other_waiter);
  first->asyncWait([this] { ++turns_; });
  second->asyncWait([this] { ++turns_; });
  {
    WakeBatch batch;
    pushText(*first, "a");
    {
      // Closing this inner scope must not wake anyone; the checks after it find both waiters still
      // armed and nothing posted.
      WakeBatch nested;
      pushText(*second, "b");
      pushText(*first, "c");
    }
    EXPECT_EQ(runPosted(), 0u);
    EXPECT_TRUE(waiter_->armed());
    EXPECT_TRUE(other_waiter->armed());
  }
  // Three pushes went to two queues, "a" and "c" to the first and "b" to the second, and each
  // waiter ran once.
  EXPECT_EQ(runPosted(), 2u);
  EXPECT_EQ(turns_, 2);
  first->asyncWait([this] { ++turns_; });  // the queue holds events: fires at once
  EXPECT_EQ(runPosted(), 1u);
}

TEST(QueueTest, NotifyStatusCallsTheCallbackWithTheQueue) {
  auto queue = makeQueue(5);
  queue->notifyStatus(nullptr, EventStatus::RateLimitReached);  // no callback: nothing happens
  std::vector<std::tuple<std::shared_ptr<Event>, QueuePtr, EventStatus>> calls;
  queue->setStatusCallback(
      [&calls](const std::shared_ptr<Event>& event, const QueuePtr& from, EventStatus status) {
        calls.emplace_back(event, from, status);
      });
  auto event = textEvent("a");
  queue->notifyStatus(event, EventStatus::Delivered);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::get<0>(calls[0]), event);
  EXPECT_EQ(std::get<1>(calls[0]), queue);
  EXPECT_EQ(std::get<2>(calls[0]), EventStatus::Delivered);
}

TEST(QueueTest, AnEventThatCannotBeRenderedIsSkippedForThatDestinationOnly) {
  vexlo_test::LogCapture log;
  auto first = makeQueue(5, kRefuseWhenFull, 1);
  auto second = makeQueue(5, kRefuseWhenFull, 2);
  // Both queues hold this same event, each through a node from its own cache, so skipping it in
  // one must leave the other's node alone.
  auto broken = textEvent("broken", false);
  for (const auto& queue : {first, second}) {
    queue->push(queue->getCache()->createNode(broken, false));
    pushText(*queue, "good");
  }
  // The broken event is first in line. It is passed over and removed, while the good one is
  // returned but stays queued, which takes the size from 2 to 1.
  auto rendered = first->nextRendered(OutputFormat());
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->event->serialize(), "good");
  EXPECT_EQ(rendered->line, rendered->event->format(OutputFormat()));
  EXPECT_TRUE(log.contains("Queue: Unable to render event for destination"));
  EXPECT_EQ(first->size(), 1u);   // the good event waits for its delivery
  EXPECT_EQ(second->size(), 2u);  // the other destination still holds its node
  EXPECT_EQ(second->front(), broken);
}

// Running out of memory says nothing about the event: it stays queued for the next attempt.
TEST(QueueTest, OnlyAFormattingFailureSkipsAnEvent) {
  auto queue = makeQueue(5);
  auto event = textEvent("kept");
  event->outOfMemory = true;
  queue->push(queue->getCache()->createNode(event, false));
  EXPECT_THROW(queue->nextRendered(OutputFormat()), std::bad_alloc);
  EXPECT_EQ(queue->size(), 1u);
  event->outOfMemory = false;
  auto rendered = queue->nextRendered(OutputFormat());
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->event, event);
}

TEST(QueueTest, NextRenderedDropsReleasedNodes) {
  auto queue = makeQueue(5);
  auto released = std::make_shared<EventNode>(nullptr, 1, 3);  // written to a cache file before
  // Only a null node is refused by push; a node whose event is gone still takes a slot until
  // nextRendered clears it away.
  queue->push(released);
  EXPECT_FALSE(queue->nextRendered(OutputFormat()).has_value());
  EXPECT_TRUE(queue->empty());
}

TEST(QueueTest, DescribesItselfWithItsAddressAndSize) {
  auto queue = makeQueue(5);
  pushText(*queue, "a");
  std::ostringstream expected;
  // The address is written in hex without a 0x prefix, and the final 1 is the number of queued
  // events.
  expected << "Q:" << std::hex << reinterpret_cast<std::uintptr_t>(queue.get()) << ":1";
  EXPECT_EQ(queue->toString(), expected.str());
}

}  // namespace
}  // namespace Vexlo
