// vexlo/events/event_cache.h
//
// `EventCache` has two roles. The service's one instance is the queue registry: the single owner
// of every destination queue, which makes a queue the first time a destination needs one, shares
// it between the groups that deliver to that destination, resizes and renames it when the
// configuration changes, gives the delivery side a snapshot of all queues, and writes and reads the
// cache files of all queues at stop and start. Every queue also has its own instance, its
// companion, which holds the queue's node lock and discard mode and makes the queue's nodes.
//
// Threads: the service thread is the only writer of the registry (reconciliation, cache files);
// the delivery thread takes snapshots under the shared lock. Pushes never take the registry lock.
#pragma once

#include <boost/container/flat_map.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vexlo/events/destination_settings.h"
#include "vexlo/events/event_node.h"
#include "vexlo/events/queue.h"

namespace Vexlo {

class Event;       // vexlo/events/event.h

// The name a cache file no destination claims is kept under: its own name followed by this.
inline constexpr std::string_view kUnclaimedSuffix = ".unclaimed";
class QueueGroup;  // vexlo/events/queue_group.h
class KeptFileCounter;  // cache_files.cpp

class EventCache {
public:
  struct Entry {
    std::uint64_t referenceCount = 0;  // groups that hold the queue through reconciliation
    QueuePtr queue;
    std::shared_ptr<EventCache> cache;  // the queue's companion
  };
  using Entries = boost::container::flat_map<std::string, Entry>;

  explicit EventCache(std::int32_t discardMode);
  ~EventCache();
  EventCache(const EventCache&) = delete;
  EventCache& operator=(const EventCache&) = delete;

  // --- Companion of one queue ---

  // A node for `event` with the next node id; none when the queue is full and full queues refuse.
  EventNodePtr createNode(const std::shared_ptr<Event>& event, bool queueIsFull) const;
  // Empties a node's event when its pin count is 0, under the node lock.
  void releaseNode(const EventNodePtr& node);
  std::int32_t discardMode() const { return discardMode_; }
  // Every node operation of the companion's queue holds this exclusively.
  std::shared_mutex& nodeLock() const { return lock_; }

  // --- Queue registry ---

  // Makes `group` hold exactly one queue per distinct queue name of `destinations` (of equal names
  // the later destination wins), with `capacity` slots and a memory budget of `byteLimit` bytes
  // (0: none) each. Queues the group no longer wants lose
  // one reference and leave the registry at none; the unsent nodes of a queue that leaves go to
  // the registered queue with the same cache name, if any (its destination changed only in its
  // rate limits). Pushes into the group wait until the group is rebuilt. Throws what
  // DestinationSettings::getId throws; the group then keeps its former queues.
  void updateQueues(QueueGroup& group, std::size_t capacity,
                    const std::vector<DestinationSettings>& destinations,
                    std::size_t byteLimit = 0);
  // A copy of all entries, for the delivery side to walk without the lock.
  Entries getQueues() const;

  // Cache files (cache_files.cpp). Paths are used as given (relative to the current directory when
  // relative); `prefix` is the agent's short name followed by "_". With a `report`, says which
  // unsent events went into committed files and which did not.
  void saveCaches(const std::filesystem::path& directory, const std::string& prefix,
                  CacheSaveReport* report = nullptr);
  // Reads the legacy file once, then each queue's file (a damaged file costs only its damaged
  // lines), then deletes the leftover cache files of the prefix. Always true.
  bool loadCaches(const std::filesystem::path& directory, const std::string& prefix,
                  const std::string& hostAddress, const std::string& shortName,
                  const std::string& version);
  // The sweep after a load: deletes the temporary files of unfinished saves and the legacy file,
  // and keeps a cache file that no registered queue claims (its destination changed) under a
  // name never read again (+ kUnclaimedSuffix), with a WARNING saying how many events it holds.
  // The WARNING comes once the file is counted, on a thread of its own: an outage can have filled
  // it with gigabytes, which the start must not wait for.
  void removeStaleCacheFiles(const std::filesystem::path& directory, const std::string& prefix);
  // Waits until the files the last sweep kept are counted and their WARNINGs logged.
  void waitForKeptFileWarnings();
  // Deletes every cache file of the prefix, kept ones too (the command line's cache deletion).
  void deleteCacheFiles(const std::filesystem::path& directory, const std::string& prefix);
  // Reads directory / (prefix + "Event.cache") into `nodes`; false when the file was damaged (the
  // lines read before stay in `nodes`). A missing file is not an error.
  bool loadEventCache(const std::filesystem::path& directory, const std::string& prefix,
                      const std::string& hostAddress, const std::string& shortName,
                      const std::string& version, LegacyNodeMap& nodes);

private:
  // Both with the registry lock held exclusively.
  QueuePtr getOrCreateQueue(std::size_t capacity, const DestinationSettings& settings);
  void releaseQueue(const QueuePtr& queue);
  void removeStaleCacheFilesLocked(const std::filesystem::path& directory,
                                   const std::string& prefix);
  // Walks the cache files of the prefix and deletes those `remove` says to.
  void sweepCacheFiles(const std::filesystem::path& directory, const std::string& prefix,
                       const std::function<bool(const std::filesystem::path&)>& remove);

  mutable std::shared_mutex lock_;  // registry: guards entries_; companion: the node lock
  Entries entries_;                 // guarded by lock_; empty in a companion
  std::unique_ptr<KeptFileCounter> keptCounter_;  // guarded by lock_: the last sweep's count
  const std::int32_t discardMode_;
};

}  // namespace Vexlo
