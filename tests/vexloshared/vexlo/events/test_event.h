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

// The cache texts of the queued events, oldest first, each taken (front) and erased in turn.
inline std::vector<std::string> drainTexts(Vexlo::Queue& queue) {
  std::vector<std::string> texts;
  while (!queue.empty()) {
    auto event = queue.front();
    texts.push_back(event ? event->serialize() : "<released>");
    queue.erase(event);
  }
  return texts;
}

}  // namespace vexlo_test
