// tests/vexloshared/vexlo/events/test_event.h
//
// Events for the queue tests: one text as the only field, so the cache text is that text; an
// event made unrenderable fails in every layout. And a delivery worker's way to empty a queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fixture_event.h"
#include "vexlo/events/queue.h"

namespace vexlo_test {

inline std::shared_ptr<FixtureEvent> textEvent(const std::string& text, bool renderable = true) {
  auto event = std::make_shared<FixtureEvent>("Test", "host");
  event->fields = {text};
  event->failFields = !renderable;
  return event;
}

// The cache texts of the queued events, oldest first, each taken (front) and erased in turn: first
// those of the queue's cache file, as its worker sends them, then those of the ring.
inline std::vector<std::string> drainTexts(Vexlo::Queue& queue) {
  std::vector<std::string> texts;
  while (queue.hasSpilled()) {
    const auto events = queue.spilledFront(1);
    for (const auto& event : events) {
      texts.push_back(event->serialize());
    }
    if (events.empty()) {
      break;  // the file cannot be read
    }
    queue.eraseSpilled(events.size());
  }
  while (queue.size() > 0) {
    auto event = queue.front();
    texts.push_back(event ? event->serialize() : "<released>");
    queue.erase(event);
  }
  return texts;
}

}  // namespace vexlo_test
