// tests/vexloshared/vexlo/events/fixture_event.h
//
// A small event kind for rendering tests and benchmarks: its fields, CEF text, LEEF text and tree
// are whatever the test sets, and it counts how often its tree was built.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
  int treeBuilds = 0;

protected:
  void writeFields(std::ostream& out, const std::string& delimiter) override {
    if (failFields) {
      throw std::runtime_error("fields failed");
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

}  // namespace vexlo_test
