// vexlo/events/queue_group.h
//
// `QueueGroup` is the set of queues one kind of event is delivered to (events or heartbeats, to
// network or to file destinations). A push makes one node per queue and folds the queues' answers
// into one result. The registry (event_cache.h) decides the membership; a queue may belong to
// several groups.
//
// A queue whose destination is delivering holds every source of the group back once it holds its
// window (Queue::holdsSourcesBack: the push answers NotQueued and nothing is queued anywhere), so a
// burst costs no destination an event and a backlog does not move into memory; a queue whose
// destination is down or stalled must not hold the others back: its worker writes it to its cache
// file (Queue::spill); without a cache folder, or beyond the disk's reserve, it fills up to its
// capacity and then loses events, counted and logged by the queue.
//
// Threads: pushes come from every event source's thread and hold the group's lock exclusively,
// so the room test and the pushes of one event are one step; membership changes hold it too.
#pragma once

#include <boost/container/flat_map.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vexlo/events/queue.h"

namespace Vexlo {

class Event;  // vexlo/events/event.h

class QueueGroup {
public:
  QueueGroup();
  virtual ~QueueGroup();
  QueueGroup(const QueueGroup&) = delete;
  QueueGroup& operator=(const QueueGroup&) = delete;

  bool empty() const;
  // Enters `queue` under its name, replacing a queue of the same name.
  void addQueue(const QueuePtr& queue);
  void removeQueue(const std::string& name);
  // Leaves every queue; the queues keep their nodes.
  void clear();
  std::set<std::string> queueNames() const;
  // Gives `callback` to every queue of the group.
  void setStatusCallback(const Queue::StatusCallback& callback);

  // NotQueued while a queue holds its sources back (the source keeps the event).
  // Otherwise Queued when at least one queue took the event with room to spare, QueuedNowFull
  // when one took it and became full, NotQueued when none took it (every queue full, or no
  // queue). A queue that refused an event others took counts it as dropped: others of this
  // group, or, with `takenElsewhere`, the queues of another group the source gave it to.
  QueuePushResult push(const std::shared_ptr<Event>& event, bool takenElsewhere = false);
  // True while a push would be held back; for a source that also feeds another group and must
  // not feed one without the other.
  bool holdsBack() const;

private:
  friend class EventCache;  // rebuilds the map under the exclusive lock

  bool holdsBackLocked() const;  // mutex_ held

  // One queue's part in the current push.
  struct Slot {
    Queue* queue;
    EventNodePtr node;
    QueuePushResult answer = QueuePushResult::NotQueued;
    std::uint64_t endedEpisode = 0;  // a drop episode the push ended, reported unlocked
  };

  mutable std::shared_mutex mutex_;
  boost::container::flat_map<std::string, QueuePtr> queues_;  // guarded by mutex_
  std::vector<Slot> slots_;  // guarded by mutex_: the current push, by queue address
};

}  // namespace Vexlo
