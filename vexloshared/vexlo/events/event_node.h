// vexlo/events/event_node.h
//
// `EventNode` is one queued event in one destination queue. A queue group makes one node per queue
// for each pushed event, so every queue owns its nodes while the event object itself is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace Vexlo {

class Event;  // vexlo/events/event.h

struct EventNode {
  EventNode() = default;  // for the nodes of one event made together (QueueGroup::push)
  EventNode(std::shared_ptr<Event> event, std::uint64_t id, std::int64_t pinCount = 0)
      : event(std::move(event)), id(id), pinCount(pinCount) {}

  // Emptied when the node is released (pin count 0) and once its event was written to a cache
  // file. Guarded by the node lock of the owning queue's companion cache.
  std::shared_ptr<Event> event;
  // From the process-wide counter for nodes made at run time, from the file for nodes read back;
  // unique only within one run.
  std::uint64_t id = 0;
  // 0 for nodes made at run time. A node with any other pin count keeps its event when released;
  // -1 is never written to a cache file.
  std::int64_t pinCount = 0;
  // What the node counts against its queue's byte limit: its event's memory and its own share.
  std::size_t bytes = 0;
};

using EventNodePtr = std::shared_ptr<EventNode>;

// A node's own share of memory beside its event: the node, its slot in the queue and the blocks
// of the two shared pointers.
inline constexpr std::size_t kNodeOverheadBytes =
    sizeof(EventNode) + sizeof(EventNodePtr) + 2 * 2 * sizeof(void*);

// The bytes a node for `event` counts (vexlo/events/event_cache.cpp).
std::size_t nodeBytes(const Event* event);

// The next run-time node id: 1 for the first node of the process. Thread-safe.
std::uint64_t nextEventNodeId();

}  // namespace Vexlo
