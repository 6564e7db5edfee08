#include "vexlo/events/queue_group.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "vexlo/events/event.h"
#include "vexlo/events/event_cache.h"

namespace Vexlo {

QueueGroup::QueueGroup() = default;

QueueGroup::~QueueGroup() = default;

bool QueueGroup::empty() const {
  std::shared_lock lock(mutex_);
  return queues_.empty();
}

void QueueGroup::addQueue(const QueuePtr& queue) {
  std::unique_lock lock(mutex_);
  queues_.insert_or_assign(queue->getName(), queue);
}

void QueueGroup::removeQueue(const std::string& name) {
  std::unique_lock lock(mutex_);
  queues_.erase(name);
}

void QueueGroup::clear() {
  std::unique_lock lock(mutex_);
  queues_.clear();
}

std::set<std::string> QueueGroup::queueNames() const {
  std::shared_lock lock(mutex_);
  std::set<std::string> names;
  for (const auto& entry : queues_) {
    names.insert(entry.first);
  }
  return names;
}

void QueueGroup::setStatusCallback(const Queue::StatusCallback& callback) {
  std::shared_lock lock(mutex_);
  for (const auto& entry : queues_) {
    entry.second->setStatusCallback(callback);
  }
}

bool QueueGroup::holdsBack() const {
  std::shared_lock lock(mutex_);
  return holdsBackLocked();
}

bool QueueGroup::holdsBackLocked() const {
  return std::any_of(queues_.begin(), queues_.end(),
                     [](const auto& entry) { return entry.second->holdsSourcesBack(); });
}

QueuePushResult QueueGroup::push(const std::shared_ptr<Event>& event, bool takenElsewhere) {
  // Exclusive: between the room test and the pushes no other source fills a queue of the group.
  std::unique_lock lock(mutex_);
  std::optional<Event::HandOver> hand_over;
  if (event) {
    hand_over.emplace(*event);  // not sent while one queue delivers it before the next takes it
  }
  if (!takenElsewhere && holdsBackLocked()) {
    // A destination that delivers gets every event: the source keeps this one and offers it
    // again once there is room, rather than the others taking it and this one losing it. Once
    // another group took it, each queue here takes it if it has room.
    return QueuePushResult::NotQueued;
  }
  auto result = QueuePushResult::NotQueued;
  refused_.clear();
  for (const auto& entry : queues_) {
    const QueuePtr& queue = entry.second;
    const auto& cache = queue->getCache();
    EventNodePtr node = cache->createNode(event, queue->full());
    QueuePushResult answer = QueuePushResult::NotQueued;
    if (node) {
      answer = queue->push(node);
      if (answer == QueuePushResult::NotQueued) {
        cache->releaseNode(node);
      }
    }
    if (answer == QueuePushResult::NotQueued) {
      refused_.push_back(queue.get());
    }
    if (result == QueuePushResult::NotQueued) {
      result = answer;
    } else if (result == QueuePushResult::QueuedNowFull && answer == QueuePushResult::Queued) {
      result = QueuePushResult::Queued;
    }
  }
  if (result != QueuePushResult::NotQueued || takenElsewhere) {
    // Others took it, so the source moves on: for these destinations the event is lost.
    for (Queue* queue : refused_) {
      queue->noteDropped();
    }
  }
  return result;
}

}  // namespace Vexlo
