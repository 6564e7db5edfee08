// The road of a classic event-log record before the service exists: the
// classic engine reads the stand-in's logs into a real destination queue, and
// takeEvents() takes the queued events out the way a destination worker does.
#pragma once

#include <boost/logic/tribool.hpp>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "VexloEventCollector/eventlog/core03.h"
#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "road_parts.h"
#include "test_core.h"
#include "vexlo/events/queue.h"

namespace vexlo_test {

class ClassicRoad {
public:
  // A queue of `capacity` events that refuses events once full; the engine's
  // pauses are only counted.
  explicit ClassicRoad(std::size_t capacity, Core03::Reader reader = {})
      : queue_(refusingQueue(capacity)),
        engine_(
            loaded_.configuration,
            [this](const std::shared_ptr<WindowsAgentEvent> &event) {
              return push(event);
            },
            [this](std::chrono::milliseconds) { ++pauses_; },
            std::move(reader)) {}

  Core03 &engine() { return engine_; }
  Vexlo::Queue &queue() { return *queue_; }
  WindowsAgentConfiguration &settings() { return loaded_.configuration; }

  // Opens the engine and starts the run pass as the service does.
  std::int32_t open() { return openAsService(engine_); }
  void close() { closeAsService(engine_); }

  // Reading passes while a log is signalled, at most `limit`. The stand-in
  // notifies from its own thread; signalling every open log first makes the
  // records written just before certain to be read, and no pass ever waits.
  void readAll(std::size_t limit = 1000) {
    for (const Core03::Log &log : engine_.logs()) {
      if (log.handle != oslayer::eventlog::kNullEventLog) {
        log.change->set();
      }
    }
    for (std::size_t i = 0; i < limit && engine_.isRunning() && anySignalled();
         ++i) {
      engine_.processEvents(nullptr);
    }
  }

  // Up to `max` queued events, oldest first, taken out of the queue; each
  // one's position is handed to the engine as the service does on delivery.
  std::vector<std::shared_ptr<WindowsAgentEvent>>
  takeEvents(std::size_t max = std::numeric_limits<std::size_t>::max()) {
    std::vector<std::shared_ptr<WindowsAgentEvent>> events;
    while (events.size() < max) {
      auto event = queue_->front();
      if (!event) {
        break;
      }
      queue_->erase(event);
      if (auto windows_event =
              std::dynamic_pointer_cast<WindowsAgentEvent>(event)) {
        engine_.writeBookmark(*windows_event);
        events.push_back(std::move(windows_event));
      }
    }
    return events;
  }

  // Called after each event the queue took.
  std::function<void()> afterPush;
  std::size_t refused() const { return refused_; }
  std::size_t pauses() const { return pauses_; }

private:
  boost::logic::tribool push(const std::shared_ptr<WindowsAgentEvent> &event) {
    const Vexlo::QueuePushResult result =
        queue_->push(queue_->getCache()->createNode(event, queue_->full()));
    if (result == Vexlo::QueuePushResult::NotQueued) {
      ++refused_;
      return false;
    }
    if (afterPush) {
      afterPush();
    }
    return result == Vexlo::QueuePushResult::QueuedNowFull
               ? boost::logic::tribool(boost::logic::indeterminate)
               : boost::logic::tribool(true);
  }

  bool anySignalled() const {
    for (const Core03::Log &log : engine_.logs()) {
      if (log.handle != oslayer::eventlog::kNullEventLog &&
          log.change->isSet()) {
        return true;
      }
    }
    return false;
  }

  LoadedConfiguration loaded_;
  std::shared_ptr<Vexlo::Queue> queue_;
  Core03 engine_;
  std::size_t refused_ = 0;
  std::size_t pauses_ = 0;
};

} // namespace vexlo_test
