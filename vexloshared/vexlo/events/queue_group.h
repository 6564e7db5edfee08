// vexlo/events/queue_group.h
//
// `QueueGroup` is the set of queues one kind of event is delivered to (events or heartbeats, to
// network or to file destinations). A push makes one node per queue and folds the queues' answers
// into one result. The registry (event_cache.h) decides the membership; a queue may belong to
// several groups.
//
// Threads: pushes come from every event source's thread and hold the group's lock shared;
// membership changes hold it exclusively, so a rebuild never overlaps a push.
#pragma once

#include <boost/container/flat_map.hpp>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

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

  // Queued when at least one queue took the event with room to spare, otherwise QueuedNowFull when
  // one took it and became full, otherwise NotQueued (every queue full, or no queue).
  QueuePushResult push(const std::shared_ptr<Event>& event);

private:
  friend class EventCache;  // rebuilds the map under the exclusive lock

  mutable std::shared_mutex mutex_;
  boost::container::flat_map<std::string, QueuePtr> queues_;  // guarded by mutex_
};

}  // namespace Vexlo
