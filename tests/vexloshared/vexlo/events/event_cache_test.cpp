/*
 * Exercises the registry that keeps one queue per destination id, with a count of the groups that
 * hold it. updateQueues() brings a QueueGroup in line with a wanted list: it shares, adds, resizes
 * and releases queues, and moves unsent events when a new rate limit gives a destination a new id.
 * The tests push through the group, then look the queue up by id in getQueues(). Several keep
 * their own pointer to a queue, to watch it after the registry has let it go.
 */
#include "vexlo/events/event_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_event.h"
#include "vexlo/events/queue_group.h"

namespace Vexlo {
namespace {

using vexlo_test::textEvent;

// Destinations differ by port. With the same port, another rate limit changes getId() but not
// getCacheId(), which is the case the rename tests need. A rate_limit of 0 disables the limits, so
// the 1000000 then stays out of the id.
DestinationSettings collector(std::uint16_t port, std::uint32_t rate_limit = 0) {
  DestinationSettings settings;
  settings.network.host = "collector";
  settings.network.port = port;
  settings.rateLimits.enabled = rate_limit > 0;
  settings.rateLimits.limit = rate_limit > 0 ? rate_limit : 1000000;
  return settings;
}

// The result refers into entries when the id is found, so a caller that passes a temporary map
// must use or copy it within the same expression.
const EventCache::Entry& entryOf(const EventCache::Entries& entries,
                                 const DestinationSettings& settings) {
  // Static, because the reference to it outlives this call.
  static const EventCache::Entry kMissing;
  auto found = entries.find(settings.getId());
  return found == entries.end() ? kMissing : found->second;
}

TEST(EventCacheTest, EqualDescriptionsShareOneQueue) {
  EventCache registry(kRefuseWhenFull);
  QueueGroup group;
  auto with_key = collector(1);
  with_key.network.authKey = "secret";  // no part of the description
  // Both records have the same id, so the group counts as one holder and not two.
  registry.updateQueues(group, 10, {collector(1), with_key});
  const auto entries = registry.getQueues();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entryOf(entries, collector(1)).referenceCount, 1u);
  EXPECT_EQ(group.queueNames(), (std::set<std::string>{collector(1).getId()}));
  // The later of equal destinations gives the settings copy.
  EXPECT_EQ(entryOf(entries, collector(1)).queue->getDestinationSettings().network.authKey,
            "secret");
  EXPECT_EQ(entryOf(entries, collector(1)).queue->getCache()->discardMode(), kRefuseWhenFull);
}

TEST(EventCacheTest, AQueueHeldByTwoGroupsLeavesWithTheLastOne) {
  EventCache registry(kRefuseWhenFull);
  QueueGroup events;
  QueueGroup heartbeats;
  registry.updateQueues(events, 10, {collector(1), collector(2)});
  registry.updateQueues(heartbeats, 10, {collector(1)});
  // This copy shares the queue, which is why it can still be asked for its size after the registry
  // has dropped the entry.
  auto shared = entryOf(registry.getQueues(), collector(1));
  EXPECT_EQ(shared.referenceCount, 2u);

  // An empty list releases all that heartbeats holds. The count falls from 2 to 1, and the entry
  // stays for the other group.
  registry.updateQueues(heartbeats, 10, {});
  EXPECT_TRUE(heartbeats.empty());
  EXPECT_EQ(entryOf(registry.getQueues(), collector(1)).referenceCount, 1u);
  EXPECT_EQ(events.queueNames().size(), 2u);

  events.push(textEvent("still queued"));
  registry.updateQueues(events, 10, {});
  EXPECT_TRUE(registry.getQueues().empty());
  EXPECT_EQ(shared.queue->size(), 1u);  // a worker still holding the queue finds its nodes
}

TEST(EventCacheTest, ReconcilingKeepsQueuesAndTheirNodesAndResizesThem) {
  EventCache registry(kRefuseWhenFull);
  QueueGroup group;
  registry.updateQueues(group, 4, {collector(1)});
  for (const char* text : {"a", "b", "c", "d"}) {
    group.push(textEvent(text));
  }
  const QueuePtr queue = entryOf(registry.getQueues(), collector(1)).queue;
  // A second destination halves every queue's share; the oldest nodes stay.
  registry.updateQueues(group, 2, {collector(1), collector(2)});
  // The same pointer shows that the queue was resized in place, not replaced by a new one filled
  // from the old.
  EXPECT_EQ(entryOf(registry.getQueues(), collector(1)).queue, queue);
  EXPECT_EQ(queue->capacity(), 2u);
  EXPECT_EQ(queue->front()->serialize(), "a");
  EXPECT_EQ(queue->size(), 2u);
  EXPECT_EQ(entryOf(registry.getQueues(), collector(2)).queue->capacity(), 2u);
}

TEST(EventCacheTest, ARateLimitChangeMovesUnsentEventsToTheRenamedQueue) {
  EventCache registry(kRefuseWhenFull);
  QueueGroup events;
  QueueGroup heartbeats;
  registry.updateQueues(events, 10, {collector(1)});
  registry.updateQueues(heartbeats, 10, {collector(1)});
  // Both groups hold the same queue here, so "a" and "b" wait together although they come from
  // different groups.
  events.push(textEvent("a"));
  heartbeats.push(textEvent("b"));

  // The global rate limit changes: every network queue is renamed, group by group.
  registry.updateQueues(events, 10, {collector(1, 500)});
  // Pushed while heartbeats still holds the old queue. The second update must neither repeat "a"
  // and "b" nor put them behind "c".
  events.push(textEvent("c"));
  registry.updateQueues(heartbeats, 10, {collector(1, 500)});

  const auto entries = registry.getQueues();
  ASSERT_EQ(entries.size(), 1u);
  const auto& renamed = entryOf(entries, collector(1, 500));
  ASSERT_NE(renamed.queue, nullptr);
  EXPECT_EQ(renamed.referenceCount, 2u);
  EXPECT_EQ(vexlo_test::drainTexts(*renamed.queue), (std::vector<std::string>{"a", "b", "c"}));
}

// A transfer in flight when its destination's queue is renamed completes on the queue its worker
// holds: its events leave the renamed queue too, rather than being sent again from there.
TEST(EventCacheTest, ATransferInFlightAcrossARenameLeavesTheRenamedQueue) {
  EventCache registry(kRefuseWhenFull);
  QueueGroup group;
  registry.updateQueues(group, 10, {collector(1)});
  for (const char* text : {"a", "b", "c"}) {
    group.push(textEvent(text));
  }
  const QueuePtr old_queue = entryOf(registry.getQueues(), collector(1)).queue;
  // frontEvents() hands out "a" and "b" without removing them; they leave the queue on erase(),
  // once the transfer is done.
  const std::vector<std::shared_ptr<Event>> in_flight = old_queue->frontEvents(2);
  registry.updateQueues(group, 10, {collector(1, 500)});
  EXPECT_EQ(old_queue->erase(in_flight), 2u);
  EXPECT_EQ(vexlo_test::drainTexts(*entryOf(registry.getQueues(), collector(1, 500)).queue),
            (std::vector<std::string>{"c"}));
}

TEST(EventCacheTest, ABadDestinationLeavesTheGroupAsItWas) {
  EventCache registry(kRefuseWhenFull);
  QueueGroup group;
  registry.updateQueues(group, 10, {collector(1)});
  DestinationSettings bad_file;
  bad_file.kind = 0;
  bad_file.file.path = u"/x";
  bad_file.file.path.push_back(char16_t{0xDC00});
  // The bad path stands second, after a valid new destination. The failure must not leave
  // collector(2) behind in the group or in the registry.
  EXPECT_THROW(registry.updateQueues(group, 10, {collector(2), bad_file}), std::system_error);
  EXPECT_EQ(group.queueNames(), (std::set<std::string>{collector(1).getId()}));
  EXPECT_EQ(registry.getQueues().size(), 1u);
}

}  // namespace
}  // namespace Vexlo
