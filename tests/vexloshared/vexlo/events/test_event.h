// tests/vexloshared/vexlo/events/test_event.h
//
// Events for the queue tests: one text as the only field, so the cache text is that text; an
// event made unrenderable fails in every layout.
#pragma once

#include <memory>
#include <string>

#include "fixture_event.h"

namespace vexlo_test {

inline std::shared_ptr<FixtureEvent> textEvent(const std::string& text, bool renderable = true) {
  auto event = std::make_shared<FixtureEvent>("Test", "host");
  event->fields = {text};
  event->failFields = !renderable;
  return event;
}

}  // namespace vexlo_test
