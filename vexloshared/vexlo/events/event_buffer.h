// vexlo/events/event_buffer.h
//
// The latest-events buffers: for each event source the last few delivered events, which the web
// pages list, and (over the USB message record) the buffer through which device messages reach the
// event-log engine. A buffer is a ring of fixed capacity that overwrites its oldest entry.
//
// An event delivered to several destinations reports its delivery several times, back to back; a
// buffer stores it once because it remembers, per event type, the object offered last.
//
// Thread: the holder of a buffer takes its mutex around every operation (`push`, `events`,
// `takeAll`); writers are the delivery thread (deliveries) or the device thread (USB messages),
// readers the web-server threads and the service thread.
#pragma once

#include <boost/circular_buffer.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vexlo {

class LockableBuffer {
public:
  LockableBuffer() = default;
  virtual ~LockableBuffer() = default;
  LockableBuffer(const LockableBuffer&) = delete;
  LockableBuffer& operator=(const LockableBuffer&) = delete;

  std::mutex& mutex() { return mutex_; }

private:
  std::mutex mutex_;
};

// Name to buffer, as the service registers them.
using EventBufferRegistry = std::map<std::string, std::unique_ptr<LockableBuffer>>;

template <class Record>
class EventBuffer : public LockableBuffer {
public:
  explicit EventBuffer(std::size_t capacity) : ring_(capacity) {}

  // Stores `event` unless it is empty, is not a data event (heartbeats are not) or is the very
  // object offered last to any buffer of this type. In every case it becomes that last object.
  // The caller holds mutex().
  void push(const std::shared_ptr<Record>& event) {
    if (event && isData(*event) && event != lastOffered()) {
      ring_.push_back(event);  // a full ring drops its oldest entry
    }
    lastOffered() = event;
  }

  // Oldest first. The caller holds mutex().
  std::vector<std::shared_ptr<Record>> events() const { return {ring_.begin(), ring_.end()}; }

  // Removes and returns every entry, oldest first. The caller holds mutex().
  std::vector<std::shared_ptr<Record>> takeAll() {
    std::vector<std::shared_ptr<Record>> taken(ring_.begin(), ring_.end());
    ring_.clear();
    return taken;
  }

  // The oldest entry, or none; it stays. The caller holds mutex().
  std::shared_ptr<Record> front() const { return ring_.empty() ? nullptr : ring_.front(); }

  // Removes the oldest entry, if any. The caller holds mutex().
  void popFront() {
    if (!ring_.empty()) {
      ring_.pop_front();
    }
  }

  std::size_t capacity() const { return ring_.capacity(); }

private:
  static bool isData(const Record& event) {
    if constexpr (requires { event.isDataEvent(); }) {
      return event.isDataEvent();
    } else {
      return true;
    }
  }
  // One per event type; each type has one buffer, whose mutex therefore guards it.
  static std::shared_ptr<Record>& lastOffered() {
    static std::shared_ptr<Record> last;
    return last;
  }

  boost::circular_buffer<std::shared_ptr<Record>> ring_;
};

// Offers a delivered event to the buffer registered under `name`. Nothing happens when no buffer
// of `Record`'s type is registered under that name.
template <class Record>
void recordLatestEvent(EventBufferRegistry& buffers, const std::string& name,
                       const std::shared_ptr<Record>& event) {
  const auto found = buffers.find(name);
  if (found == buffers.end()) {
    return;
  }
  if (auto* buffer = dynamic_cast<EventBuffer<Record>*>(found->second.get())) {
    std::lock_guard lock(buffer->mutex());
    buffer->push(event);
  }
}

}  // namespace Vexlo
