#include "vexlo/events/queue_group.h"

#include <mutex>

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

QueuePushResult QueueGroup::push(const std::shared_ptr<Event>& event) {
  std::shared_lock lock(mutex_);
  auto result = QueuePushResult::NotQueued;
  for (const auto& entry : queues_) {
    const QueuePtr& queue = entry.second;
    const auto& cache = queue->getCache();
    EventNodePtr node = cache->createNode(event, queue->full());
    if (!node) {
      continue;
    }
    const QueuePushResult answer = queue->push(node);
    if (answer == QueuePushResult::NotQueued) {
      cache->releaseNode(node);
    }
    if (result == QueuePushResult::NotQueued) {
      result = answer;
    } else if (result == QueuePushResult::QueuedNowFull && answer == QueuePushResult::Queued) {
      result = QueuePushResult::Queued;
    }
  }
  return result;
}

}  // namespace Vexlo
