// tests/vexloshared/vexlo/events/fixture_event.h
//
// What the event tests and benchmarks share. FixtureEvent is a small event kind for rendering tests and benchmarks: its fields, CEF text, LEEF text and tree
// are whatever the test sets, and it counts how often its tree was built.
#pragma once

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_time_zone.h"
#include "vexlo/events/event.h"

namespace vexlo_test {

class FixtureEvent : public Vexlo::Event {
public:
  FixtureEvent(const std::string& sourceType, const std::string& host)
      : Vexlo::Event(sourceType, host) {}

  boost::property_tree::ptree toPropertyTree() override {
    ++treeBuilds;
    if (failTree) {
      throw std::runtime_error("tree failed");
    }
    return tree;
  }

  using Vexlo::Event::appendTrailers;
  using Vexlo::Event::normaliseJsonTree;

  std::vector<std::string> fields;
  std::string cefText;   // after the fourth CEF header "|"
  std::string leefText;  // after the fifth LEEF header "|"
  boost::property_tree::ptree tree;
  bool failTree = false;
  bool failFields = false;
  bool outOfMemory = false;  // the field writer runs out of memory
  int treeBuilds = 0;

protected:
  void writeFields(std::ostream& out, const std::string& delimiter) override {
    if (failFields) {
      throw std::runtime_error("fields failed");
    }
    if (outOfMemory) {
      throw std::bad_alloc();
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) {
        out << delimiter;
      }
      out << fields[i];
    }
  }
  void writeCefExtension(std::ostream& out) override { out << cefText; }
  void writeLeefAttributes(std::ostream& out) override { out << leefText; }
};

// The fixture of the byte-exact tests: host "agenthost", source type "VexloTest", every
// criticality different, fields a and b, source id "SRC1", 2024-03-05 07:08:09.000250 in UTC.
inline std::unique_ptr<FixtureEvent> fixtureEvent() {
  auto event = std::make_unique<FixtureEvent>("VexloTest", "agenthost");
  event->fields = {"a", "b"};
  event->cefText = "4624|Logon|7|act=login msg=hello";
  event->leefText =
      "4624|" + Vexlo::Event::keyValue("sev", "8") + Vexlo::Event::keyValue("msg", "hello");
  event->tree.put("Event.System.Computer", "agenthost");
  event->tree.put("Event.Data.User", "alice");
  event->tree.put("Event.Data.Path", "C:/x");
  event->setCriticalities({2, 13, 3, 10, 7, 8});
  event->setEventTime(boost::posix_time::ptime(
      boost::gregorian::date(2024, 3, 5),
      boost::posix_time::time_duration(7, 8, 9) + boost::posix_time::microseconds(250)));
  event->setUseUtc(true);
  event->setEventSourceId(true, "SRC1");
  return event;
}

// Facility 16 (Local0), product "Agent Pro 2", version "5.0", TAB delimiter, no checksum.
inline Vexlo::OutputFormat fixtureFormat(Vexlo::OutputFormatType code) {
  Vexlo::OutputFormat format;
  format.code = code;
  format.facility = 16;
  format.product = "Agent Pro 2";
  format.version = "5.0";
  return format;
}

}  // namespace vexlo_test
