// tests/support/log_capture.h
//
// Collects every record that reaches the diagnostic log's sinks while the object lives: its
// channel, severity, message and the console line it would print. Lets a test assert what was
// logged, and that a secret was never logged. Records refused by the core filter never exist,
// so a test that looks for something that must not be logged first lets everything through
// (Vexlo::log::setLevels("9")).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexlo/foundation/log.h"

namespace vexlo_test {

struct CapturedRecord {
  std::string channel;  // empty when the record had none
  std::optional<Vexlo::log::severity_level> severity;
  std::string message;
  std::string line;  // "[N V][time][channel][severity] message"
};

class LogCapture {
public:
  // Attaches a synchronous sink to the logging core; N and V of the console line are the two
  // arguments.
  explicit LogCapture(std::string product_short_name = "Vexlo", std::string version = "5.8.1");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything captured so far, in the order it was logged.
  std::vector<CapturedRecord> records() const;
  // True when any captured line contains `text`.
  bool contains(std::string_view text) const;
  void clear();

private:
  struct Impl;  // the captured records and the Boost.Log sink that fills them
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexlo_test
