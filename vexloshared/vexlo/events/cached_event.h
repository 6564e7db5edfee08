// vexlo/events/cached_event.h
//
// What a cache file keeps of an unsent event, and the event read back from it. `Event::cacheText`
// writes a cache record: the event's head (source type, host, time, UTC flag, criticalities, event
// source id) and the kind's own text for the layout of the queue it waits in (the field list, the
// CEF extension, the LEEF attributes or the JSON body), so that after a restart it goes out exactly
// as it would have before the stop, whatever its kind. `CachedEvent` is an event rebuilt from such
// a record; a heartbeat record is rebuilt as a heartbeat. A text of an earlier version holds no
// record and still comes back as the message of a heartbeat carrier (vexlo/events/cache_carrier.h).
//
// A record is one line: its fields are joined by "|", and "\", "|", CR and LF inside a field are
// written as "\\", "\p", "\r" and "\n".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vexlo/events/event.h"

namespace Vexlo {

// Cache records start with this byte; the event texts of earlier versions never do.
inline constexpr char kCacheRecordMark = '\x1e';

class CachedEvent : public Event {
public:
  // `layout` is the format code the kept `text` was written for; any code of the same family
  // renders it (the four field-list layouts share one text).
  CachedEvent(OutputFormatType layout, std::string text, std::string serialized);
  ~CachedEvent() override;

  // The original event's cache-file text as it gave it (what the pages show of it).
  std::string serialize() override;
  std::size_t memoryBytes() const override;
  boost::property_tree::ptree toPropertyTree() override;

protected:
  // Each writes the kept text, or throws EventFormatException for a layout of another family.
  void writeFields(std::ostream& out, const std::string& delimiter) override;
  void writeCefExtension(std::ostream& out) override;
  void writeLeefAttributes(std::ostream& out) override;
  void writeJsonV2Body(std::ostream& out) override;
  void writeJsonBody(std::ostream& out) override;

private:
  const std::string& keptText(OutputFormatType family) const;

  OutputFormatType family_;
  std::string text_;  // field list: the fields joined by TAB, which no field holds
  std::string serialized_;
};

// The event of a cache record (a text starting with kCacheRecordMark); null, with the reason in
// `error`, when the record is damaged.
std::shared_ptr<Event> readCacheRecord(std::string_view text, std::string& error);

}  // namespace Vexlo
