// The road of an event-log record before the service exists: the channel
// engine reads the stand-in's channels into a real destination queue, and
// deliver() takes the queued events out as rendered lines the way a
// destination worker does, storing each delivered event's bookmark. Used by
// the engine's tests, the harness program and the benchmark.
#pragma once

#include <boost/logic/tribool.hpp>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VexloEventCollector/eventlog/core08.h"
#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "road_parts.h"
#include "test_core.h"
#include "vexlo/events/output_format.h"
#include "vexlo/events/queue.h"

namespace vexlo_test {

class ChannelRoad {
public:
  // A queue of `capacity` events that refuses events once full; `sleeper`
  // replaces the engine's pauses (none: real pauses).
  explicit ChannelRoad(std::size_t capacity, Vexlo::OutputFormat format = {},
                       Core08::Sleeper sleeper = {}, bool event_xml = false)
      : format_(std::move(format)),
        queue_(refusingQueue(capacity)),
        engine_(
            loaded_.configuration, event_xml,
            [this](const std::shared_ptr<WindowsAgentEvent> &event) {
              return push(event);
            },
            std::move(sleeper)) {}

  Core08 &engine() { return engine_; }
  Vexlo::Queue &queue() { return *queue_; }
  WindowsAgentConfiguration &settings() { return loaded_.configuration; }

  // Opens the engine and starts the run pass as the service does.
  std::int32_t open() { return openAsService(engine_); }
  void close() { closeAsService(engine_); }

  // Reading passes until every channel has been read to its end, at most
  // `limit`. The stand-in signals new records from its own thread; setting
  // every channel's signal first (a spurious signal costs one empty read)
  // makes the records written just before certain to be read.
  void readAll(std::size_t limit = 1000) {
    for (const Core08::Channel &channel : engine_.channels()) {
      if (channel.signal) {
        channel.signal->set();
      }
    }
    for (std::size_t i = 0; i < limit; ++i) {
      const std::size_t before = pushed_;
      engine_.processEvents(nullptr);
      if (pushed_ == before && !anySignalled()) {
        return;
      }
    }
  }

  // Takes up to `max` events out of the queue, oldest first, as rendered
  // lines; each one's bookmark is stored as on delivery.
  std::vector<std::string>
  deliver(std::size_t max = std::numeric_limits<std::size_t>::max()) {
    std::vector<std::string> lines;
    while (lines.size() < max) {
      auto rendered = queue_->nextRendered(format_);
      if (!rendered) {
        break;
      }
      queue_->erase(rendered->event);
      if (auto *event =
              dynamic_cast<WindowsAgentEvent *>(rendered->event.get())) {
        engine_.writeBookmark(*event);
      }
      lines.push_back(std::move(rendered->line));
    }
    return lines;
  }

  // The same as deliver(), giving the events themselves.
  std::vector<std::shared_ptr<WindowsAgentEvent>> takeEvents() {
    std::vector<std::shared_ptr<WindowsAgentEvent>> events;
    while (auto event = queue_->front()) {
      queue_->erase(event);
      auto windows_event = std::dynamic_pointer_cast<WindowsAgentEvent>(event);
      if (windows_event) {
        engine_.writeBookmark(*windows_event);
        events.push_back(std::move(windows_event));
      }
    }
    return events;
  }

  std::size_t pushed() const { return pushed_; }
  std::size_t refused() const { return refused_; }

private:
  boost::logic::tribool push(const std::shared_ptr<WindowsAgentEvent> &event) {
    event->setTimeNow();
    event->setUseUtc(true);
    const Vexlo::QueuePushResult result =
        queue_->push(queue_->getCache()->createNode(event, queue_->full()));
    if (result == Vexlo::QueuePushResult::NotQueued) {
      ++refused_;
      return false;
    }
    ++pushed_;
    if (result == Vexlo::QueuePushResult::QueuedNowFull) {
      return boost::logic::indeterminate;
    }
    return true;
  }

  bool anySignalled() const {
    for (const Core08::Channel &channel : engine_.channels()) {
      if (channel.subscription != oslayer::eventlog::kNullEvtHandle &&
          channel.signal && channel.signal->isSet()) {
        return true;
      }
    }
    return false;
  }

  LoadedConfiguration loaded_;
  Vexlo::OutputFormat format_;
  std::shared_ptr<Vexlo::Queue> queue_;
  Core08 engine_;
  std::size_t pushed_ = 0;
  std::size_t refused_ = 0;
};

} // namespace vexlo_test
