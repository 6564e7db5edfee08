// tests/vexloshared/vexlo/events/test_event.h
//
// A small event kind for the queue tests: it carries one text, renders as that text (or fails to
// render, on request) and serializes as it.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "vexlo/events/event.h"

namespace vexlo_test {

class TextEvent : public Vexlo::Event {
public:
  explicit TextEvent(std::string text, bool renderable = true)
      : Vexlo::Event("Test", "host"), text_(std::move(text)), renderable_(renderable) {}

  std::string serialize() override { return text_; }
  boost::property_tree::ptree toPropertyTree() override { return {}; }
  const std::string& text() const { return text_; }

protected:
  void writeFields(std::ostream& out, const std::string&) override { out << text_; }
  void writeCefExtension(std::ostream& out) override { out << text_; }
  void writeLeefAttributes(std::ostream& out) override { out << text_; }
  std::string formatVexlo(const Vexlo::OutputFormat&) override {
    if (!renderable_) {
      throw Vexlo::EventFormatException("no time");
    }
    return text_ + "\n";
  }

private:
  std::string text_;
  bool renderable_;
};

inline std::shared_ptr<TextEvent> textEvent(const std::string& text, bool renderable = true) {
  return std::make_shared<TextEvent>(text, renderable);
}

}  // namespace vexlo_test
