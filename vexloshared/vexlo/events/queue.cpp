#include "vexlo/events/queue.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <utility>

#include "vexlo/events/async_conditional.h"
#include "vexlo/events/detail/spill_file.h"
#include "vexlo/events/event.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/wake_batch.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {

Queue::Queue(std::shared_ptr<EventCache> cache, std::int32_t discardMode, std::size_t capacity,
             const DestinationSettings& settings)
    : capacity_(capacity),
      cache_(std::move(cache)),
      settings_(settings),
      name_(settings.getId()),
      discardMode_(discardMode),
      // Until a delivery worker says its destination is ready, nothing delivers from the queue
      // and it holds no source back.
      destinationReady_(false),
      windowSince_(std::chrono::steady_clock::now()),
      lastLeft_(windowSince_) {}

Queue::~Queue() {
  std::lock_guard lock(mutex_);
  std::unique_lock node_lock(cache_->nodeLock());
  for (const EventNodePtr& node : ring_) {
    leftLocked(node);
  }
}

bool Queue::fitsLocked(const EventNode& node) const {
  if (heldLocked() == 0) {
    return capacity_ > 0;
  }
  return heldLocked() < capacity_ && (byteLimit_ == 0 || bytes_ + node.bytes <= byteLimit_);
}

bool Queue::fullLocked() const {
  return heldLocked() >= capacity_ || (byteLimit_ != 0 && bytes_ >= byteLimit_);
}

bool Queue::atWindowLocked() const {
  return ring_.size() >= windowLocked() || (byteLimit_ != 0 && bytes_ >= byteLimit_ / 2);
}

void Queue::appendLocked(EventNodePtr node) {
  bytes_ += node->bytes;
  if (node->event) {
    node->event->noteQueued();
  }
  ring_.push_back(std::move(node));
}

void Queue::leftLocked(const EventNodePtr& node) {
  bytes_ -= std::min(bytes_, node->bytes);
  letGoTaken(*node);
}

QueuePushResult Queue::push(const EventNodePtr& node) {
  if (!node) {
    return QueuePushResult::NotQueued;
  }
  std::uint64_t episode = 0;
  QueuePushResult result = QueuePushResult::NotQueued;
  {
    std::lock_guard lock(mutex_);
    result = pushLocked(node, episode);
  }
  reportDropEpisode(episode);
  return result;
}

QueuePushResult Queue::pushLocked(const EventNodePtr& node, std::uint64_t& episode) {
  if (capacity_ == 0) {
    // Nothing can be held, whatever the mode: never report such an event as queued.
    return QueuePushResult::NotQueued;
  }
  if (!fitsLocked(*node)) {
    if (discardMode_ == kRefuseWhenFull) {
      return QueuePushResult::NotQueued;
    }
    std::unique_lock node_lock(cache_->nodeLock());
    while (!fitsLocked(*node)) {
      leftLocked(ring_.front());
      ring_.pop_front();
    }
  }
  // The new node itself needs no node lock: no other thread sees it before it is in the ring,
  // and a node shared between queues (read from the legacy file) is pinned, so nobody empties it.
  const bool was_at_window = atWindowLocked();
  appendLocked(node);
  const bool reached_window = !was_at_window && atWindowLocked();
  if (waiter_ && (!waitsForWindow_ || reached_window) && !WakeBatch::defer(waiter_)) {
    waiter_->notify();  // only posts; the handler runs later on the delivery thread
  }
  if (reached_window) {
    windowSince_ = std::chrono::steady_clock::now();
  }
  if (!noRoom_) {  // a want of disk room ends only when the file takes events again
    std::swap(episode, episodeDropped_);
  }
  // Full now when another event of this one's size would not fit.
  if (discardMode_ == kRefuseWhenFull &&
      (heldLocked() >= capacity_ || (byteLimit_ != 0 && bytes_ + node->bytes > byteLimit_))) {
    return QueuePushResult::QueuedNowFull;
  }
  return QueuePushResult::Queued;
}

void Queue::reportDropEpisode(std::uint64_t dropped, DropCause cause) const {
  if (dropped > 0) {
    // The cause says what to mend: the queue's memory (CacheSizeM) or the cache folder's disk.
    VEXLO_LOG(log::general(), warning)
        << "Queue: " << dropped << " events were dropped for destination \""
        << getDestinationSettings().describeTarget() << "\" while "
        << (cause == DropCause::NoRoomOnDisk
                ? "its cache folder had no room beyond its reserve of free space"
                : "its queue was full");
  }
}

void Queue::setDestinationReady(bool ready) {
  std::lock_guard lock(mutex_);
  destinationReady_ = ready;
}

bool Queue::holdsSourcesBack() const {
  std::lock_guard lock(mutex_);
  return holdsSourcesBackLocked();
}

bool Queue::drainingLocked() const { return spill_ != nullptr && !spill_->done(); }

bool Queue::holdsSourcesBackLocked() const {
  return deliveringHoldsBackLocked() || spillPendingLocked();
}

bool Queue::spillPendingLocked() const {
  // A queue that can write its ring to its file holds its sources back only while its worker
  // writes: events that come faster than that would otherwise be dropped for a destination that
  // loses nothing by being down. The worker begins at the window, so sources meet this only when
  // they come faster than the file takes them. The nodes being written are not counted (their
  // bytes are): sources fill the ring while the spill writes what it took, or else the two
  // took turns.
  if (discardMode_ != kRefuseWhenFull || capacity_ == 0 || !spillPlace_ || noRoom_ ||
      spillFailing_) {
    return false;
  }
  return ring_.size() >= std::min(capacity_, 2 * windowLocked()) ||
         (byteLimit_ != 0 && bytes_ >= byteLimit_ / 4 * 3);
}

bool Queue::deliveringHoldsBackLocked() const {
  // A queue sending its file spills what comes meanwhile instead.
  if (discardMode_ != kRefuseWhenFull || !destinationReady_ || capacity_ == 0 ||
      !atWindowLocked() || drainingLocked()) {
    return false;
  }
  const auto progress = std::max(windowSince_, lastLeft_);
  return std::chrono::steady_clock::now() - progress < stallLimit_;
}

bool Queue::hasRoomForSources() const {
  std::lock_guard lock(mutex_);
  if (spillPlace_ && !noRoom_ && !spillFailing_ && (!destinationReady_ || drainingLocked())) {
    // Held back at twice its window while its worker writes to its file: sources go on once a
    // window is free, and fill it while the next is written.
    return ring_.size() <= windowLocked() && (byteLimit_ == 0 || bytes_ <= byteLimit_ / 2);
  }
  return ring_.size() <= windowLocked() / 2 && (byteLimit_ == 0 || bytes_ <= byteLimit_ / 4);
}

void Queue::noteDropped() {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    ++dropped_;
    first = episodeDropped_++ == 0;
  }
  if (first) {
    VEXLO_LOG(log::general(), warning)
        << "Queue: The queue of destination \"" << getDestinationSettings().describeTarget()
        << "\" is full while its destination is not delivering: events for it are dropped "
           "until it has room";
  }
}

std::uint64_t Queue::droppedEvents() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::shared_ptr<Event> Queue::front() const {
  std::lock_guard lock(mutex_);
  if (ring_.empty()) {
    return {};
  }
  std::unique_lock node_lock(cache_->nodeLock());
  return ring_.front()->event;
}

std::vector<std::shared_ptr<Event>> Queue::frontEvents(std::size_t max) const {
  std::vector<std::shared_ptr<Event>> events;
  std::lock_guard lock(mutex_);
  std::unique_lock node_lock(cache_->nodeLock());
  for (const EventNodePtr& node : ring_) {
    if (events.size() >= max || !node->event) {
      break;
    }
    events.push_back(node->event);
  }
  return events;
}

bool Queue::erase(const std::shared_ptr<Event>& event) {
  bool erased = false;
  std::uint64_t episode = 0;
  std::shared_ptr<Queue> moved_to;
  {
    std::lock_guard lock(mutex_);
    std::unique_lock node_lock(cache_->nodeLock());
    erased = eraseLocked(event);
    if (erased && !noRoom_) {
      std::swap(episode, episodeDropped_);  // as below
    }
    if (!erased && event) {
      moved_to = movedTo_.lock();
    }
  }
  reportDropEpisode(episode);
  return erased || (moved_to && moved_to->erase(event));
}

std::size_t Queue::erase(const std::vector<std::shared_ptr<Event>>& events) {
  std::uint64_t episode = 0;
  std::vector<std::shared_ptr<Event>> elsewhere;  // not in this ring
  std::shared_ptr<Queue> moved_to;
  // The nodes leave the ring under the lock and are let go after it: a source waiting for the
  // lock waits for no event's counters nor any freeing.
  std::vector<EventNodePtr> left;
  left.reserve(events.size());
  {
    std::lock_guard lock(mutex_);
    std::unique_lock node_lock(cache_->nodeLock());
    for (const std::shared_ptr<Event>& event : events) {
      if (EventNodePtr node = takeLocked(event)) {
        left.push_back(std::move(node));
      } else if (event) {
        elsewhere.push_back(event);
      }
    }
    if (!left.empty()) {
      lastLeft_ = std::chrono::steady_clock::now();
      if (!noRoom_) {
        // The destination delivers again: the episode ends here, even when no source has
        // anything more to queue.
        std::swap(episode, episodeDropped_);
      }
    }
    if (!elsewhere.empty()) {
      moved_to = movedTo_.lock();
    }
  }
  for (EventNodePtr& node : left) {
    letGoTaken(*node);
  }
  const std::size_t erased = left.size();
  left.clear();
  reportDropEpisode(episode);
  // A transfer that was in flight when the queue was renamed: its nodes are in the new queue,
  // which would send them again.
  return erased + (moved_to ? moved_to->erase(elsewhere) : 0);
}

EventNodePtr Queue::takeLocked(const std::shared_ptr<Event>& event) {
  if (ring_.empty()) {
    return nullptr;
  }
  auto found = ring_.begin();
  if (event && (*found)->event != event) {
    found = std::find_if(ring_.begin(), ring_.end(),
                         [&event](const EventNodePtr& node) { return node->event == event; });
    if (found == ring_.end()) {
      return nullptr;
    }
  }
  EventNodePtr node = std::move(*found);
  if (found == ring_.begin()) {
    ring_.pop_front();  // constant time; erase() would move every later node
  } else {
    ring_.erase(found);
  }
  bytes_ -= std::min(bytes_, node->bytes);
  return node;
}

void Queue::letGoTaken(EventNode& node) {
  if (node.event) {
    node.event->noteLetGo();
    if (node.pinCount == 0) {
      node.event.reset();
    }
  }
}

bool Queue::eraseLocked(const std::shared_ptr<Event>& event) {
  const EventNodePtr node = takeLocked(event);
  if (!node) {
    return false;
  }
  lastLeft_ = std::chrono::steady_clock::now();
  letGoTaken(*node);
  return true;
}

bool Queue::empty() const {
  std::lock_guard lock(mutex_);
  return heldLocked() == 0 && !drainingLocked();  // nodes on their way to the file count
}

bool Queue::full() const {
  std::lock_guard lock(mutex_);
  return fullLocked();
}

void Queue::clear() {
  std::lock_guard lock(mutex_);
  std::unique_lock node_lock(cache_->nodeLock());
  for (const EventNodePtr& node : ring_) {
    leftLocked(node);
  }
  ring_.clear();
}

std::size_t Queue::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

void Queue::setCapacity(std::size_t capacity) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    std::unique_lock node_lock(cache_->nodeLock());
    capacity_ = capacity;
    while (ring_.size() > capacity_) {  // keeps the oldest nodes
      leftLocked(ring_.back());
      ring_.pop_back();
      ++dropped;
    }
  }
  if (dropped > 0) {
    VEXLO_LOG(log::general(), error)
        << "Queue: " << dropped << " unsent event(s) of destination \""
        << getDestinationSettings().describeTarget()
        << "\" were dropped: its queue was made smaller than they need";
  }
}

void Queue::setByteLimit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  byteLimit_ = bytes;
}

std::size_t Queue::byteLimit() const {
  std::lock_guard lock(mutex_);
  return byteLimit_;
}

std::size_t Queue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t Queue::size() const {
  std::lock_guard lock(mutex_);
  return heldLocked();
}

std::string Queue::getName() const {
  std::lock_guard lock(mutex_);
  return name_;
}

DestinationSettings Queue::getDestinationSettings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void Queue::setDestinationSettings(const DestinationSettings& settings) {
  std::string name = settings.getId();
  std::lock_guard lock(mutex_);
  settings_ = settings;
  name_ = std::move(name);
}

void Queue::setStatusCallback(StatusCallback callback) {
  std::lock_guard lock(mutex_);
  statusCallback_ = std::move(callback);
}

Queue::StatusCallback Queue::getStatusCallback() const {
  std::lock_guard lock(mutex_);
  return statusCallback_;
}

void Queue::notifyStatus(const std::shared_ptr<Event>& event, EventStatus status) {
  const StatusCallback callback = getStatusCallback();
  if (callback) {
    callback(event, shared_from_this(), status);
  }
}

void Queue::setConditional(std::shared_ptr<AsyncConditional> waiter) {
  std::lock_guard lock(mutex_);
  waiter_ = std::move(waiter);
}

void Queue::asyncWait(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (!waiter_) {
    return;
  }
  waitsForWindow_ = false;
  waiter_->wait(std::move(handler));
  if (!ring_.empty()) {
    waiter_->notify();
  }
}

void Queue::asyncWaitForWindow(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (!waiter_) {
    return;
  }
  waitsForWindow_ = true;
  waiter_->wait(std::move(handler));
  if (atWindowLocked()) {
    waiter_->notify();
  }
}

std::optional<Queue::Rendered> Queue::nextRendered(const OutputFormat& format) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ring_.empty()) {
        return std::nullopt;
      }
    }
    std::shared_ptr<Event> event = front();
    if (!event) {
      erase(nullptr);  // a released node: nothing left to send
      continue;
    }
    try {
      return Rendered{event, event->format(format)};
    } catch (const EventFormatException& error) {
      // Only a failure of this event's own rendering skips it; anything else (memory running
      // out) says nothing about the event, which stays queued for the caller's next attempt.
      VEXLO_LOG(log::general(), error)
          << "Queue: Unable to render event for destination \""
          << getDestinationSettings().describeTarget() << "\", event skipped: " << error.what();
    }
    erase(event);
  }
}

std::size_t Queue::takeNodesFrom(Queue& other) {
  if (&other == this) {
    return 0;
  }
  // Not while either queue writes nodes to its file: they would be in neither ring nor file.
  std::unique_lock mine(mutex_, std::defer_lock);
  std::unique_lock theirs(other.mutex_, std::defer_lock);
  for (;;) {
    std::lock(mine, theirs);
    if (!spillWriting_ && !other.spillWriting_) {
      break;
    }
    const bool mine_writes = spillWriting_;
    mine.unlock();
    theirs.unlock();
    Queue& writing = mine_writes ? *this : other;
    std::unique_lock wait(writing.mutex_);
    writing.waitForSpillWrite(wait);
  }
  std::unique_lock node_lock(cache_->nodeLock(), std::defer_lock);
  std::unique_lock other_node_lock(other.cache_->nodeLock(), std::defer_lock);
  if (cache_ == other.cache_) {
    node_lock.lock();
  } else {
    std::lock(node_lock, other_node_lock);
  }
  // The moved nodes stay counted as held: they only change queues.
  std::deque<EventNodePtr> merged;
  std::size_t merged_bytes = 0;
  std::size_t dropped = 0;
  for (auto* source : {&other.ring_, &ring_}) {
    for (EventNodePtr& node : *source) {
      const bool fits = merged.empty() ? capacity_ > 0
                                       : merged.size() < capacity_ &&
                                             (byteLimit_ == 0 ||
                                              merged_bytes + node->bytes <= byteLimit_);
      if (!fits) {
        ++dropped;
        letGoTaken(*node);
      } else {
        merged_bytes += node->bytes;
        merged.push_back(std::move(node));
      }
    }
    source->clear();
  }
  other.bytes_ = 0;
  other.movedTo_ = weak_from_this();
  bytes_ = merged_bytes;
  ring_.swap(merged);
  // Both queues carry one cache name: the file, when one is being written, goes along.
  if (!spill_ && other.spill_) {
    spill_ = std::move(other.spill_);
    replay_ = std::move(other.replay_);
  }
  if (!spillPlace_) {
    spillPlace_ = other.spillPlace_;
  }
  return dropped;
}

std::string Queue::toString() const {
  std::ostringstream text;
  text << "Q:" << std::hex << reinterpret_cast<std::uintptr_t>(this) << ":" << std::dec << size();
  return text.str();
}

}  // namespace Vexlo
