#include "vexlo/events/queue_group.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include "vexlo/events/event.h"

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
  // The event's nodes are made before any queue's lock is taken, all in one allocation, which
  // goes with the last of them (each queue owns its node as if made alone): a source feeding
  // several destinations allocates once an event, not once a queue.
  slots_.clear();
  if (!queues_.empty()) {
    const std::shared_ptr<EventNode[]> nodes = std::make_shared<EventNode[]>(queues_.size());
    const std::size_t bytes = nodeBytes(event.get());
    std::size_t i = 0;
    for (const auto& entry : queues_) {
      EventNode& node = nodes[i++];
      node.event = event;
      node.id = nextEventNodeId();
      node.bytes = bytes;
      slots_.push_back(Slot{entry.second.get(), EventNodePtr(nodes, &node)});
    }
  }
  // Each queue's lock is taken once for the room test and the push, so a source pays one lock
  // per queue and event. They are taken in the order of the queues' addresses, which every group
  // keeps, so groups that share queues never wait on each other in a circle.
  std::sort(slots_.begin(), slots_.end(),
            [](const Slot& a, const Slot& b) { return std::less<Queue*>()(a.queue, b.queue); });
  bool held_back = false;
  {
    std::size_t locked = 0;
    struct Unlock {
      std::vector<Slot>& slots;
      std::size_t& locked;
      ~Unlock() {
        for (std::size_t i = 0; i < locked; ++i) {
          if (i == 0 || slots[i].queue != slots[i - 1].queue) {
            slots[i].queue->mutex_.unlock();
          }
        }
      }
    } unlock{slots_, locked};
    for (; locked < slots_.size(); ++locked) {
      if (locked == 0 || slots_[locked].queue != slots_[locked - 1].queue) {
        slots_[locked].queue->mutex_.lock();
      }
    }
    // A destination that delivers gets every event: the source keeps this one and offers it
    // again once there is room, rather than the others taking it and this one losing it. Once
    // another group took it, each queue here takes it if it has room.
    held_back = !takenElsewhere &&
                std::any_of(slots_.begin(), slots_.end(),
                            [](const Slot& slot) { return slot.queue->holdsSourcesBackLocked(); });
    if (!held_back) {
      for (Slot& slot : slots_) {
        slot.answer = slot.queue->pushLocked(slot.node, slot.endedEpisode);
      }
    }
  }
  auto result = QueuePushResult::NotQueued;
  if (!held_back) {
    for (const Slot& slot : slots_) {
      slot.queue->reportDropEpisode(slot.endedEpisode);
      if (result == QueuePushResult::NotQueued) {
        result = slot.answer;
      } else if (result == QueuePushResult::QueuedNowFull &&
                 slot.answer == QueuePushResult::Queued) {
        result = QueuePushResult::Queued;
      }
    }
    if (result != QueuePushResult::NotQueued || takenElsewhere) {
      // Others took it, so the source moves on: for these destinations the event is lost.
      for (const Slot& slot : slots_) {
        if (slot.answer == QueuePushResult::NotQueued) {
          slot.queue->noteDropped();
        }
      }
    }
  }
  slots_.clear();  // a refused node goes with its event reference
  return result;
}

}  // namespace Vexlo
