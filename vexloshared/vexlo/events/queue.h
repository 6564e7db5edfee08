// vexlo/events/queue.h
//
// `Queue` is the bounded queue of events waiting for one destination. Event sources push through a
// queue group (queue_group.h), which makes one node per queue; the destination's delivery worker
// takes the oldest event, sends it, erases it on success and reports the outcome through the status
// callback. Queues are made, resized and dropped only by the queue registry (event_cache.h), and
// their unsent nodes survive a restart in cache files, where a down destination's queue also goes
// while the agent runs.
//
// A queue is bounded by the number of its events and by the memory they take (Event::memoryBytes
// and each node's own share): the agent bounds it by memory only, so that a queue holds as many
// events as its budget has room for, small or large. Every event that enters the ring is counted
// as held by this queue (Event::noteQueued) until it leaves again, whichever way it leaves:
// delivered, written to the cache file or dropped (Event::noteLetGo).
//
// Threads: pushes come from every event source; the delivery thread calls empty, front, erase,
// asyncWait, notifyStatus and setConditional; the service thread reconfigures the queue and saves
// and loads its cache file. Lock order: registry lock, queue mutex, then the companion's node lock.
// The status callback and the waiter's handler never run under a queue lock.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vexlo/events/destination_settings.h"
#include "vexlo/events/event_node.h"
#include "vexlo/foundation/adaptive_mutex.h"

namespace Vexlo {

namespace detail {
class SpillFile;  // vexlo/events/detail/spill_file.h
}  // namespace detail

class AsyncConditional;  // vexlo/events/async_conditional.h
class Event;             // vexlo/events/event.h
class EventCache;        // vexlo/events/event_cache.h
class OutputFormat;      // vexlo/events/output_format.h

enum class QueuePushResult : std::int32_t { NotQueued = 0, Queued = 1, QueuedNowFull = 2 };

// What the delivery side reports about one destination.
enum class EventStatus : std::int32_t {
  RateLimitReached = 0,  // the events-per-second limit holds back further events
  RateLimitLifted = 1,
  Delivered = 2,
};

// A discard mode of 1 (the agent's) makes a full queue refuse new events; 0 drops the oldest node.
inline constexpr std::int32_t kRefuseWhenFull = 1;
inline constexpr std::int32_t kDropOldestWhenFull = 0;

// Nodes read from the legacy cache file, by node id.
using LegacyNodeMap = std::map<std::uint64_t, EventNodePtr>;

// What a save of cache files did with the unsent events, for a caller that may move a stored
// reading position only past events that are safely on disk. An event several queues held may be
// in both lists: written by one queue, not by another.
struct CacheSaveReport {
  std::vector<std::shared_ptr<Event>> written;    // in a committed cache file, in queue order
  std::vector<std::shared_ptr<Event>> unwritten;  // unsent, and in no committed file of the queue
};

// Where a queue writes its cache file while it runs, and what reading its lines back needs.
struct SpillPlace {
  std::filesystem::path directory;
  std::string prefix;
  std::string hostAddress;
  std::string shortName;
  std::string version;
};

class Queue : public std::enable_shared_from_this<Queue> {
public:
  using StatusCallback = std::function<void(const std::shared_ptr<Event>&,
                                            const std::shared_ptr<Queue>&, EventStatus)>;

  // A capacity that bounds nothing: the queue is bounded by its byte limit alone.
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // Named by the settings' queue name, `capacity` events at most and no byte limit. Throws what
  // DestinationSettings::getId throws.
  Queue(std::shared_ptr<EventCache> cache, std::int32_t discardMode, std::size_t capacity,
        const DestinationSettings& settings);
  // Lets go of the events it still holds: its destination is gone.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends a node made by the companion's createNode and fires an armed waiter. NotQueued (the
  // node is not kept) for an empty node, and when the node does not fit in the refusing mode (an
  // empty queue always takes one node, however large, unless its capacity is 0).
  QueuePushResult push(const EventNodePtr& node);
  // The oldest node's event; empty when the queue is empty or that node's event was released.
  std::shared_ptr<Event> front() const;
  // The events of up to `max` oldest nodes, oldest first, ending before the first node whose
  // event was released: what a worker may send as one transfer.
  std::vector<std::shared_ptr<Event>> frontEvents(std::size_t max) const;
  // Removes the node holding `event`, or the oldest node when `event` is empty. An event whose node
  // moved to the queue that took this one's nodes (takeNodesFrom: a transfer in flight across a
  // rename) is removed there. False when no node was removed.
  bool erase(const std::shared_ptr<Event>& event);
  // Removes the nodes holding `events` as `erase` does for each, under one lock: a worker commits
  // a whole transfer at once. Returns how many nodes were removed.
  std::size_t erase(const std::vector<std::shared_ptr<Event>>& events);
  // Nothing to deliver: no node, and nothing waiting in the cache file.
  bool empty() const;
  // No further event fits: the capacity is reached or the byte limit is used up.
  bool full() const;
  // Drops every node (their events are let go).
  void clear();
  std::size_t capacity() const;
  // Keeps the oldest nodes that fit; the newer ones are dropped, and logged.
  void setCapacity(std::size_t capacity);
  std::size_t size() const;
  // The memory budget of the queue's nodes in bytes; 0 bounds nothing. A lower limit drops no
  // node: the queue takes nothing more until its nodes fit.
  void setByteLimit(std::size_t bytes);
  std::size_t byteLimit() const;
  // What the queued nodes take, as counted against the byte limit.
  std::size_t bytes() const;

  std::string getName() const;
  std::shared_ptr<EventCache> getCache() const { return cache_; }
  DestinationSettings getDestinationSettings() const;
  // Replaces the settings copy and renames the queue; throws what getId throws, changing nothing.
  void setDestinationSettings(const DestinationSettings& settings);

  void setStatusCallback(StatusCallback callback);
  // A copy of the status callback (empty when none is set), for a caller that reports many events
  // at once.
  StatusCallback getStatusCallback() const;
  // Calls the status callback, when one is set, outside the queue mutex.
  void notifyStatus(const std::shared_ptr<Event>& event, EventStatus status);

  // Attaches the delivery worker's waiter; an empty pointer detaches it.
  void setConditional(std::shared_ptr<AsyncConditional> waiter);
  // Arms the attached waiter with `handler`. When the queue already holds a node the handler is
  // posted at once, so an event pushed between the worker's emptiness test and this call is never
  // left waiting for the next push. Without a waiter the handler is dropped.
  void asyncWait(std::function<void()> handler);
  // For a worker whose destination cannot take events: arms the waiter with `handler` for the
  // push that brings the queue to its window (posted at once when it holds its window), so the
  // ring goes to the file as soon as sources would wait for it, and a push before then wakes
  // nobody.
  void asyncWaitForWindow(std::function<void()> handler);

  // The delivery side's next line: the oldest event rendered with `format`. Nodes whose event was
  // already released are dropped on the way. An event that cannot be rendered is logged and erased
  // from this queue only (other destinations keep their own nodes), so one bad event never stalls
  // the destination. Anything else the rendering raises (std::bad_alloc) leaves the event queued
  // and passes to the caller. Empty when nothing renderable is queued.
  struct Rendered {
    std::shared_ptr<Event> event;
    std::string line;
  };
  std::optional<Rendered> nextRendered(const OutputFormat& format);

  // Moves every node of `other` in front of this queue's nodes, oldest first; used when a
  // destination's queue is renamed while it still holds unsent events. Nodes beyond the capacity
  // are dropped, newest first; returns how many. A transfer in flight from `other` that completes
  // later is erased here (see erase); one from its cache file is sent again by this queue.
  std::size_t takeNodesFrom(Queue& other);

  // --- Whether the queue holds its sources back (QueueGroup::push).
  // The events a delivering destination's queue holds before its sources wait: a few transfers'
  // worth, while the rest of a backlog stays where it is (the event log, the file) instead of in
  // memory; with a byte limit, at most half of it. The whole budget serves a destination that is
  // down.
  static constexpr std::size_t kDeliveryWindow = 4096;
  // How long a queue holding its window may go without an event leaving it before its
  // destination counts as not delivering (far behind, or a collector that stopped reading).
  static constexpr std::chrono::seconds kStallLimit{10};
  // The delivery worker says whether its destination can take events now (connected, open).
  void setDestinationReady(bool ready);
  // True while a refusing queue holds its window (or is full) and its destination is ready and not
  // stalled, or while its ring holds twice its window (of events, not counting those being written;
  // or three quarters of its bytes) and can write it to its cache file (its worker began at the
  // window): sources wait for room, which costs them a moment, instead of this destination losing
  // events.
  bool holdsSourcesBack() const;
  // True once a held-back source may go on: half the window (of events and of bytes) is free,
  // or, for a queue that writes to its cache file, a window.
  bool hasRoomForSources() const;
  // Counts an event this queue could not take although others of its group did. The first of
  // an episode is logged with the destination; the episode's count is logged when an event
  // leaves the queue or the queue takes one, whichever comes first.
  void noteDropped();
  // The events counted by noteDropped since the queue was made.
  std::uint64_t droppedEvents() const;
  // --- The cache file while the agent runs (cache_files.cpp). A queue whose destination cannot
  // take its events writes them to its cache file rather than hold them in memory: each event
  // written there is let go by the queue as a delivered one is, so its source moves on. Once
  // the destination takes events again the file is sent first, in order, then the ring.
  //
  // How long a destination may be down before its queue goes to disk.
  static constexpr std::chrono::seconds kSpillAfter{3};
  // The folder and the texts that reading lines back needs; no spilling without it.
  void setSpillPlace(SpillPlace place);
  // True when the ring should go to the file now: the destination has been down for
  // kSpillAfter (`downLong`), or the ring fills while its destination is not delivering, or the
  // file is being sent and the ring reaches its window (a queue sending its file never holds its
  // sources back). A destination that is down writes a window at a time, and what its ring holds
  // at `tick`, the worker's periodic look, rather than every few events as they come.
  bool wantsSpill(bool downLong, bool tick) const;
  // Appends every node of the ring to the file, in order; the nodes leave the ring. The file is
  // synced by syncSpill, not here. The nodes are taken out of the ring at once; they are
  // rendered, written to the file and let go outside the queue's lock, which is taken again only
  // to count what was written, so sources go on meanwhile and the call may come from a thread of
  // its own. Until then they count among the queue's events, and a stop's save or a rename waits
  // for the spill. When the file system would fall under its reserve (10 % or 1 GiB free,
  // whichever is more) the nodes are dropped instead, logged and counted, until there is room
  // again. When the file cannot be opened or written the ring keeps its nodes, before those that
  // came meanwhile. Returns the events written; with `letGo`, adds the events that left the
  // ring, written or dropped, in order. The `keepFront` oldest nodes stay in the ring: a
  // transfer in flight, which its completion erases or sends again, must not be in the file as
  // well.
  std::size_t spill(std::vector<std::shared_ptr<Event>>* letGo = nullptr,
                    std::size_t keepFront = 0);
  // True when a spill just ended should be followed by another at once: the destination is still
  // not ready, the ring holds its window again and the file took the last one.
  bool spillsAnotherWindow() const;
  // How often the file is synced while the queue writes to it: what a crash of the machine can
  // take of it (a crash of the process takes nothing that reached the file).
  static constexpr std::chrono::seconds kSpillSyncEvery{1};
  // Syncs what was appended to the file when kSpillSyncEvery passed since the last sync, or
  // with `force`; outside the queue's lock, so call it where a wait of the disk's costs no one.
  void syncSpill(bool force = false);
  // The events waiting in the file (as counted: the lines of a file taken up at a start count
  // once they are read), and whether it holds any to send.
  std::uint64_t spilledEvents() const;
  bool hasSpilled() const;
  // Up to `max` of the oldest events of the file, read back (the same ones until they are
  // erased). Empty when the file holds none.
  std::vector<std::shared_ptr<Event>> spilledFront(std::size_t max);
  // The `count` oldest events of spilledFront were delivered; the file is deleted once all were.
  void eraseSpilled(std::size_t count);
  // Tests stand in for the file system's free room beyond its reserve.
  void setSpillRoomForTest(std::function<std::uint64_t()> room) { spillRoomForTest_ = std::move(room); }

  // Tests shorten the stall limit.
  void setStallLimitForTest(std::chrono::milliseconds limit) { stallLimit_ = limit; }

  // "Q:" + this object's address in hexadecimal + ":" + the node count.
  std::string toString() const;

  // Cache files (cache_files.cpp). `saveCache` appends the queue's unsent events to its file (in
  // place when the queue already writes one, which then moves to a non-empty `directory` if in
  // another folder; else a whole new file, then renamed) and empties the queue; true when written
  // or there was nothing to write. When the file cannot be started the queue keeps every node;
  // when writing fails part way, the lines written so far are committed and leave the queue, the
  // rest stay in it. With a `report`, adds the queue's events to its lists.
  bool saveCache(const std::filesystem::path& directory, const std::string& prefix,
                 CacheSaveReport* report = nullptr);
  // Takes up the queue's file as the one it writes while it runs: the file stays where it is and
  // is sent from there first, every line of it, and deleted once all were sent, so a kill before
  // then loses none of them. The file is not read through here (only its last line, which a crash
  // may have cut short, is looked at), so a start after a long outage does not wait for it; a
  // damaged line is logged and skipped when its turn to be sent comes. Also sets the spill place.
  // False when the file was found damaged (a cut last line, skipped and counted; with legacy
  // entries, which are read through, any damaged line); its whole lines are kept all the same.
  bool loadCache(const std::filesystem::path& directory, const LegacyNodeMap& legacyNodes,
                 const std::string& hostAddress, const std::string& shortName,
                 const std::string& version, const std::string& prefix);
  // directory / (prefix + cache name + ".cache").
  std::filesystem::path cacheFilePath(const std::filesystem::path& directory,
                                      const std::string& prefix) const;

private:
  // A group hands one event to each of its queues under one lock of each (queue_group.cpp).
  friend class QueueGroup;
  // push, with mutex_ held; a drop episode that ended is left in `episode`, to be reported once
  // the lock is let go (reportDropEpisode).
  QueuePushResult pushLocked(const EventNodePtr& node, std::uint64_t& episode);

  // All with the queue mutex held, and the node lock where a node others may see changes.
  // The events the queue holds: its ring, and the nodes being written to its file.
  std::size_t heldLocked() const { return ring_.size() + inTransit_; }
  // `node` fits after the queued ones.
  bool fitsLocked(const EventNode& node) const;
  bool fullLocked() const;
  // The queue holds its window (or is full).
  bool atWindowLocked() const;
  // Appends `node`, which no other thread sees yet, and counts its event as held here.
  void appendLocked(EventNodePtr node);
  // A node left the ring: its bytes are freed and it is let go (letGoTaken).
  void leftLocked(const EventNodePtr& node);
  bool eraseLocked(const std::shared_ptr<Event>& event);
  // Takes the node holding `event` (the oldest for an empty one) out of the ring and frees its
  // bytes; empty when there is none. The caller lets it go with letGoTaken, no lock needed: the
  // node is its own.
  EventNodePtr takeLocked(const std::shared_ptr<Event>& event);
  // Lets go of a node's event and applies the release rule: a node made at run time (pin count
  // 0) gives its event up, any other keeps it.
  static void letGoTaken(EventNode& node);
  // Why an episode's events were dropped, for its log line.
  enum class DropCause { QueueFull, NoRoomOnDisk };
  // Logs the count of a drop episode that ended; nothing for 0. No lock held.
  void reportDropEpisode(std::uint64_t dropped, DropCause cause = DropCause::QueueFull) const;
  bool holdsSourcesBackLocked() const;
  // A destination that takes events (ready, not stalled) holds its sources back at its window.
  bool deliveringHoldsBackLocked() const;
  // A queue at twice its window while its worker writes the first to its file.
  bool spillPendingLocked() const;
  bool drainingLocked() const;  // the file holds events
  // Closes the cache file: deleted once every line was sent, synced otherwise, with its progress
  // file when part of it was sent.
  void closeSpillLocked();
  // Renames the queue's file from its name of earlier runs (getVersionedCacheId) to `path`, when
  // only the former exists.
  void takeUpVersionedFileLocked(const std::filesystem::path& directory, const std::string& prefix,
                                 const std::filesystem::path& path);
  // Moves the kept cache file of an earlier cache folder to `path` (logged); false, with a
  // WARNING, when it stays where it was.
  bool moveKeptFileLocked(const std::filesystem::path& kept, off_t sent,
                          const std::filesystem::path& path);
  // The event of a line of the cache file; null, logged, for a damaged line.
  // `tooLong`: a line passed over unread (SpillFile::Line).
  std::shared_ptr<Event> restoreLineLocked(const std::string& text, bool tooLong) const;
  // loadCache of a file whose lines may name their event in the legacy file (`legacyNodes`).
  bool loadLegacyReferringCacheLocked(const std::filesystem::path& path,
                                      const LegacyNodeMap& legacyNodes,
                                      const std::string& hostAddress, const std::string& shortName,
                                      const std::string& version);
  // Adds the ring's events to the report's unwritten ones.
  void reportRingUnwrittenLocked(CacheSaveReport* report);
  // A save's lines of the ring through `writer` (an AtomicAppendWriter or the open file's own
  // appender, cache_files.cpp); the written nodes leave the ring.
  template <class Writer>
  bool writeRingLocked(Writer& writer, const OutputFormat& format,
                       const std::filesystem::path& path, CacheSaveReport* report);
  // Waits, with `lock` on the queue mutex, until no nodes are being written to the file.
  void waitForSpillWrite(std::unique_lock<AdaptiveMutex>& lock);

  mutable AdaptiveMutex mutex_;
  std::deque<EventNodePtr> ring_;  // guarded by mutex_, oldest first
  std::size_t capacity_;           // guarded by mutex_: the most nodes the ring holds
  std::size_t byteLimit_ = 0;      // guarded by mutex_; 0: no limit
  std::size_t bytes_ = 0;          // guarded by mutex_: the queued nodes' bytes
  const std::shared_ptr<EventCache> cache_;
  DestinationSettings settings_;              // guarded by mutex_
  StatusCallback statusCallback_;             // guarded by mutex_
  std::shared_ptr<AsyncConditional> waiter_;  // guarded by mutex_
  bool waitsForWindow_ = false;               // guarded by mutex_: armed by asyncWaitForWindow
  std::string name_;                          // guarded by mutex_
  const std::int32_t discardMode_;
  std::size_t windowLocked() const { return std::min(capacity_, kDeliveryWindow); }

  bool destinationReady_ = true;  // guarded by mutex_
  // Guarded by mutex_: when the queue last reached its window, and when an event last left it.
  std::chrono::steady_clock::time_point windowSince_;
  std::chrono::steady_clock::time_point lastLeft_;
  std::uint64_t dropped_ = 0;                     // guarded by mutex_
  std::uint64_t episodeDropped_ = 0;              // guarded by mutex_
  std::chrono::milliseconds stallLimit_ = kStallLimit;

  // Guarded by mutex_: the cache file while it holds events, and the events read back from it
  // and not yet delivered, each with the file offset after its line (no event: a damaged line).
  struct Replayed {
    std::shared_ptr<Event> event;
    std::int64_t end;
  };
  std::optional<SpillPlace> spillPlace_;
  std::unique_ptr<detail::SpillFile> spill_;
  std::deque<Replayed> replay_;
  // Guarded by mutex_: the destination takes one event per transfer (spilledFront's `max`), so
  // the file's progress is noted every few hundred lines rather than after each.
  bool spillOneByOne_ = false;
  std::chrono::steady_clock::time_point lastSpillSync_;  // guarded by mutex_
  bool noRoom_ = false;        // guarded by mutex_: dropping for want of disk room
  bool spillFailing_ = false;  // guarded by mutex_: the file could not be written
  // Guarded by mutex_: nodes taken out of the ring and being rendered and written to the file
  // outside the lock (still counted in bytes_ until they are let go), and whether such a spill is
  // under way; spillWritten_ is signalled when it ends.
  std::size_t inTransit_ = 0;
  bool spillWriting_ = false;
  std::condition_variable_any spillWritten_;
  std::function<std::uint64_t()> spillRoomForTest_;
  std::weak_ptr<Queue> movedTo_;  // guarded by mutex_: the queue that took this one's nodes
};

using QueuePtr = std::shared_ptr<Queue>;

}  // namespace Vexlo
