/*
 * Makes a queue's nodes and brings a group's queues into line with a new list of destinations.
 * updateQueues settles the names the group already held, then joins or creates queues for the
 * names left in `wanted`, and last hands on the unsent nodes of queues that lost their final
 * reference. Both roles use lock_: releaseNode takes it on a queue's companion, updateQueues and
 * getQueues on the registry. getOrCreateQueue and releaseQueue take no lock, because updateQueues
 * already holds it.
 */
#include "vexlo/events/event_cache.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "vexlo/events/event.h"
#include "vexlo/events/queue_group.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {

std::uint64_t nextEventNodeId() {
  // Only distinct numbers are needed, not an ordering of other memory, so relaxed is enough.
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::size_t nodeBytes(const Event* event) {
  return kNodeOverheadBytes + (event != nullptr ? event->memoryBytes() : 0);
}

EventNodePtr EventCache::createNode(const std::shared_ptr<Event>& event, bool queueIsFull) const {
  if (queueIsFull && discardMode_ == kRefuseWhenFull) {
    return nullptr;
  }
  auto node = std::make_shared<EventNode>(event, nextEventNodeId());
  // Measured once, here: releaseNode leaves the figure as it is when it empties the event.
  node->bytes = nodeBytes(event.get());
  return node;
}

void EventCache::releaseNode(const EventNodePtr& node) {
  if (!node) {
    return;
  }
  // The lock is not recursive, so the caller must not already hold this cache's nodeLock().
  std::unique_lock lock(lock_);
  if (node->pinCount == 0) {
    node->event.reset();
  }
}

QueuePtr EventCache::getOrCreateQueue(std::size_t capacity, const DestinationSettings& settings) {
  const std::string name = settings.getId();
  auto found = entries_.find(name);
  if (found == entries_.end()) {
    Entry entry;
    entry.referenceCount = 1;
    entry.cache = std::make_shared<EventCache>(discardMode_);
    entry.queue = std::make_shared<Queue>(entry.cache, discardMode_, capacity, settings);
    found = entries_.emplace(name, std::move(entry)).first;
  } else {
    ++found->second.referenceCount;
  }
  return found->second.queue;
}

void EventCache::releaseQueue(const QueuePtr& queue) { entries_.erase(queue->getName()); }

void EventCache::updateQueues(QueueGroup& group, std::size_t capacity,
                              const std::vector<DestinationSettings>& destinations,
                              std::size_t byteLimit) {
  // Taken before the group's mutex; code that needs both must keep this order or it can deadlock.
  std::unique_lock lock(lock_);
  // Pushes into this group wait until it holds its new queues, and none can reach a queue while
  // its nodes move to the queue that replaces it.
  std::unique_lock group_lock(group.mutex_);

  std::map<std::string, DestinationSettings> wanted;
  for (const DestinationSettings& destination : destinations) {
    wanted.insert_or_assign(destination.getId(), destination);
  }

  std::set<std::string> remembered;
  for (const auto& member : group.queues_) {
    remembered.insert(member.first);
  }
  group.queues_.clear();

  std::vector<QueuePtr> released;
  for (const std::string& name : remembered) {
    auto entry = entries_.find(name);
    if (entry == entries_.end()) {
      continue;
    }
    // A copy of the pointer, because releaseQueue erases the entry while the queue's unsent nodes
    // are still needed below.
    const QueuePtr queue = entry->second.queue;
    auto want = wanted.find(name);
    if (want == wanted.end()) {
      if (--entry->second.referenceCount == 0) {
        releaseQueue(queue);
        released.push_back(queue);
      }
      continue;
    }
    if (queue->capacity() != capacity) {
      queue->setCapacity(capacity);
    }
    queue->setByteLimit(byteLimit);
    queue->setDestinationSettings(want->second);
    // What stays in `wanted` is new to the group. With A and B held and B and C asked for, A loses
    // a reference, B keeps its count and C gains one.
    wanted.erase(want);
    group.queues_.insert_or_assign(name, queue);
  }

  for (const auto& [name, settings] : wanted) {
    auto entry = entries_.find(name);
    QueuePtr queue;
    if (entry == entries_.end()) {
      queue = getOrCreateQueue(capacity, settings);
    } else {
      ++entry->second.referenceCount;
      queue = entry->second.queue;
      if (queue->capacity() != capacity) {
        queue->setCapacity(capacity);
      }
    }
    queue->setByteLimit(byteLimit);
    group.queues_.insert_or_assign(name, queue);
  }

  // A queue renamed only by its rate limits keeps its cache name: its unsent events belong to the
  // queue that now carries that cache name, not to a queue nobody delivers or saves any more.
  for (const QueuePtr& old_queue : released) {
    if (old_queue->empty()) {
      continue;
    }
    // Searched only now that the new queues are registered, so a successor created in this same
    // call is found.
    const std::string cache_id = old_queue->getDestinationSettings().getCacheId();
    for (const auto& [name, entry] : entries_) {
      if (entry.queue->getDestinationSettings().getCacheId() != cache_id) {
        continue;
      }
      // Read before the nodes move. With 10 unsent nodes of which 3 do not fit, the log reports 7
      // moved and 3 discarded.
      const std::size_t moved = old_queue->size();
      const std::size_t dropped = entry.queue->takeNodesFrom(*old_queue);
      VEXLO_LOG(log::general(), info)
          << "EventCache: Moved " << moved - dropped << " unsent event(s) from queue "
          << old_queue->getName() << " to queue " << name;
      if (dropped != 0) {
        VEXLO_LOG(log::general(), error) << "EventCache: Queue " << name << " is full, " << dropped
                                         << " moved event(s) discarded";
      }
      break;
    }
  }
}

// The copied pointers keep a queue alive for the caller even if updateQueues drops it from the
// registry meanwhile.
EventCache::Entries EventCache::getQueues() const {
  std::shared_lock lock(lock_);
  return entries_;
}

}  // namespace Vexlo
