// vexlo/events/event.h
//
// `Vexlo::Event` is the base of every event the agent sends. It holds what every line carries (time,
// host, source type, one criticality per output family, the optional event source id) and renders
// the event as one line through `format`, which the delivery side calls once per destination. A kind
// contributes its field list, CEF extension, LEEF attributes and property tree; the layouts are here.
//
// Threading: an event is stamped by its source before it is queued; afterwards only the delivery
// thread renders it (one rendering at a time, so the JSON caches need no lock). `displayed` and
// `sent` only go from false to true and may be read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "vexlo/events/output_format.h"

namespace Vexlo {

// Raised by a rendering that cannot produce its line (a tree the JSON writer cannot represent,
// an unreadable time). The caller logs it and skips the event for that destination.
class EventFormatException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Event {
public:
  // Index of each output family in the criticality block.
  enum CriticalityIndex : std::size_t {
    kNativeCriticality = 0,   // VEXLO, VEXLO_V2
    kSyslogCriticality = 1,   // SYSLOG
    kSyslogAltCriticality = 2,  // SYSLOG_ALT
    kSyslog5424Criticality = 3,  // SYSLOG_5424, JSON
    kCefCriticality = 4,
    kLeefCriticality = 5,
  };
  using Criticalities = std::array<std::int32_t, 6>;

  Event(const std::string& sourceType, const std::string& host);
  virtual ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // The only rendering entry: the complete line, with its final "\n" for codes 0-7; any other
  // code gives `serialize()`. Throws EventFormatException when the layout cannot be rendered.
  std::string format(const OutputFormat& outputFormat);
  // The text a cache file keeps for an unsent event: the field list joined by "|", no line end.
  virtual std::string serialize();
  virtual bool isDataEvent() const;

  void setTimeNow();
  void setUseUtc(bool useUtc);
  void setEventSourceId(bool present, const std::string& eventSourceId);
  void setCriticalities(const Criticalities& criticalities);
  const Criticalities& getCriticalities() const { return criticalities; }
  void setHost(const std::string& host) { this->host = host; }
  const std::string& getHost() const { return host; }
  void setSourceType(const std::string& sourceType) { this->sourceType = sourceType; }
  const std::string& getSourceType() const { return sourceType; }
  const boost::posix_time::ptime& getEventTime() const { return eventTime; }
  void setEventTime(const boost::posix_time::ptime& time) { eventTime = time; }
  bool getUseUtc() const { return useUtc; }
  bool hasEventSource() const { return hasEventSourceId; }
  const std::string& getEventSourceId() const { return eventSourceId; }

  bool isDisplayed() const { return displayed.load(std::memory_order_relaxed); }
  void setDisplayed() { displayed.store(true, std::memory_order_relaxed); }
  bool isSent() const { return sent.load(std::memory_order_relaxed); }
  void setSent() { sent.store(true, std::memory_order_relaxed); }

  // Shared text functions.
  std::string getTimeString(const std::string& separator) const;
  std::string getSyslogTime() const;
  std::string get5424Time() const;
  std::string getUtcIsoTime() const;
  std::string getLocalIsoTime() const;
  static std::string escapeValue(const std::string& text, bool headerMode);
  static std::string keyValue(const std::string& key, const std::string& value);
  static void writeSingleLine(std::ostream& out, const std::string& text);

protected:
  virtual void writeFields(std::ostream& out, const std::string& delimiter) = 0;
  virtual void writeCefExtension(std::ostream& out) = 0;
  virtual void writeLeefAttributes(std::ostream& out) = 0;
  virtual void writeJsonV2Body(std::ostream& out);
  virtual void writeJsonBody(std::ostream& out);
  virtual std::string formatVexlo(const OutputFormat& outputFormat);
  virtual std::string formatVexloV2(const OutputFormat& outputFormat);
  virtual std::string formatSyslog(const OutputFormat& outputFormat);
  virtual std::string formatSyslogAlt(const OutputFormat& outputFormat);
  virtual std::string formatSyslog5424(const OutputFormat& outputFormat);
  virtual std::string formatJson(const OutputFormat& outputFormat);
  virtual std::string formatCef(const OutputFormat& outputFormat);
  virtual std::string formatLeef(const OutputFormat& outputFormat);
  virtual void normaliseJsonTree(boost::property_tree::ptree& tree);
  virtual void writeSyslog5424Header(std::ostream& out, const OutputFormat& outputFormat);
public:
  // A tree whose top key is "Event" with the subtrees "System" and "Data".
  virtual boost::property_tree::ptree toPropertyTree() = 0;

protected:
  bool useUtc = false;
  boost::posix_time::ptime eventTime;
  std::string host;
  std::string sourceType;
  Criticalities criticalities{0, 4, 4, 4, 0, 1};
  bool hasEventSourceId = false;
  std::string eventSourceId;
  std::string jsonV2Text;
  std::string jsonText;
  std::atomic<bool> displayed{false};
  std::atomic<bool> sent{false};
};

}  // namespace Vexlo
