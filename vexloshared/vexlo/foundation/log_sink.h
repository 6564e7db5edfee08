// vexlo/foundation/log_sink.h
//
// The pieces of an asynchronous sink that hands every record, with its formatted line, to a hook:
// the service runtime builds one on each start. Records pass into an unbounded first-in-first-out
// queue and one feeding thread of the sink formats them and calls the hook, so producers never
// wait for the hook and hook calls never overlap.
//
// The Boost.Log sink types stay in log.cpp; this header adds only <functional> to log.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/log/core/record_view.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

#include "vexlo/foundation/log.h"

namespace Vexlo::log {

// Renders a record as "[N V][time][channel][severity] message", the console line. An attribute
// the record lacks prints as nothing between its brackets.
struct sink_formatter {
  std::string product_short_name;
  std::string version;

  void operator()(const boost::log::record_view& record, boost::log::formatting_ostream& out) const;
};

// The parts of a record a hook works with, read from its attributes; an attribute the record
// lacks gives an empty text (and no severity).
struct record_fields {
  std::string channel;
  std::optional<severity_level> severity;
  std::string message;
  std::string time_stamp;  // "2024-Mar-07 14:05:09.250113", as the log lines print it
};
record_fields readRecordFields(const boost::log::record_view& record);

// Holds the record hook. The hook runs on the feeding thread only; an exception that leaves it
// ends that thread and with it the process, so the hook handles its own errors.
class sink_backend {
public:
  using Hook = std::function<void(const boost::log::record_view& record, const std::string& line)>;

  explicit sink_backend(Hook hook) : hook_(std::move(hook)) {}

  void consume(const boost::log::record_view& record, const std::string& line) const {
    hook_(record, line);
  }

private:
  Hook hook_;
};

// Owns one asynchronous sink over `Backend` (anything with consume(record, line)). Building it
// starts the feeding thread and attaches the sink to the logging core; from then on it receives
// every record that passes the core filter. Destroying it detaches the sink, stops and joins the
// feeding thread, then feeds what was still queued to the backend on the destroying thread.
// Only `formatted_sink<sink_backend>` is instantiated.
template <class Backend>
class formatted_sink {
public:
  formatted_sink(Backend backend, sink_formatter formatter);
  ~formatted_sink();
  formatted_sink(const formatted_sink&) = delete;
  formatted_sink& operator=(const formatted_sink&) = delete;

private:
  struct Impl;  // the Boost.Log sink frontend
  std::unique_ptr<Impl> impl_;
};

extern template class formatted_sink<sink_backend>;

}  // namespace Vexlo::log
