// vexlo/events/heartbeat_event.h
//
// `Vexlo::HeartBeatEvent` is the event the agent sends about itself: the periodic heartbeat and the
// agent's notices, built from the agent's identity and a message. It also carries every event read
// back from a cache file, whose cached text is then its message and its cache text again.
//
// Threading: built and stamped by the service thread (or the cache reader) before it is queued;
// afterwards only the delivery thread renders it.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <iosfwd>
#include <string>

#include "vexlo/events/event.h"

namespace Vexlo {

class HeartBeatEvent : public Event {
 public:
  // Source type "AgentHeartBeat", the current time, the default criticalities. `kind` is the
  // event's name ("HeartBeat" for heartbeats and cache carriers).
  HeartBeatEvent(const std::string& host, const std::string& kind, const std::string& agentName,
                 const std::string& agentVersion, const std::string& message);
  ~HeartBeatEvent() override;

  // The message alone, unchanged: a carrier saved again keeps its cached text.
  std::string serialize() override;
  std::size_t memoryBytes() const override;
  // A heartbeat record with its own members: it comes back as this heartbeat, whatever the layout.
  void appendCacheText(std::string& out, const OutputFormat& outputFormat) override;
  bool isDataEvent() const override;

  // dd/mm/yyyy, `delimiter`, hh:mm:ss of the event time, in UTC or local time as `useUtc` says.
  std::string getDateTimeText(const std::string& delimiter) const;

  boost::property_tree::ptree toPropertyTree() override;

 protected:
  void writeFields(std::ostream& out, const std::string& delimiter) override;
  void writeCefExtension(std::ostream& out) override;
  void writeLeefAttributes(std::ostream& out) override;
  // The native and RFC 3164 lines of a heartbeat carry no criticality field.
  std::string formatVexlo(const OutputFormat& outputFormat) override;
  std::string formatSyslog(const OutputFormat& outputFormat) override;
  std::string formatSyslogAlt(const OutputFormat& outputFormat) override;

 private:
  // The fields after what `out` holds, the trailers and the line end.
  std::string finishLine(std::ostringstream& out, const OutputFormat& outputFormat);

  std::string kind;
  std::string agentName;
  std::string agentVersion;
  std::string message;
};

}  // namespace Vexlo
