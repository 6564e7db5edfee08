// vexlo/events/event.h
//
// `Vexlo::Event` is the base of every event the agent sends. It holds what every line carries
// (time, host, source type, one criticality per output family, the optional event source id) and
// renders the event as one line through `format`, which the delivery side calls once per
// destination. A kind contributes its field list, CEF extension, LEEF attributes and property tree;
// the layouts are here.
//
// Threading: an event is stamped by its source before it is queued; afterwards it is rendered by
// the delivery thread and by a queue writing its cache file, one rendering at a time (`Rendering`),
// so the JSON bodies built once and kept need no lock of their own. `displayed` and `sent` only go
// from false to true and may be read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vexlo/events/output_format.h"

namespace Vexlo {

// The one error `Event::format` raises: this event cannot be rendered in the asked layout (a tree
// the JSON writer cannot represent, a kind's writer that failed on its own data, a time that is
// not a date). It concerns this event and this layout only. The caller logs it and skips the event
// for that destination (the event counts as handled there, so the queue moves on); other
// destinations and later events are unaffected. The text never carries settings or secrets.
class EventFormatException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Event {
public:
  // Index of each output family in the criticality block.
  enum CriticalityIndex : std::size_t {
    kNativeCriticality = 0,      // VEXLO, VEXLO_V2
    kSyslogCriticality = 1,      // SYSLOG
    kSyslogAltCriticality = 2,   // SYSLOG_ALT
    kSyslog5424Criticality = 3,  // SYSLOG_5424, JSON
    kCefCriticality = 4,
    kLeefCriticality = 5,
  };
  using Criticalities = std::array<std::int32_t, 6>;

  // Stamps the current UTC time; criticalities 0, 4, 4, 4, 0, 1; no event source id.
  Event(const std::string& sourceType, const std::string& host);
  virtual ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // The only rendering entry: the complete line, with its final "\n" for codes 0-7; any other
  // code gives `serialize()`. Whatever a layout or the kind's writers raise leaves as
  // EventFormatException (see there for what the caller does); only std::bad_alloc passes as is.
  std::string format(const OutputFormat& outputFormat);
  // The event's own text: the field list joined by "|", no line end.
  virtual std::string serialize();
  // The text a cache file keeps for this unsent event while it waits for a destination of
  // `outputFormat`: a record from which it is written again as it was (vexlo/events/
  // cached_event.h). Raises what `format` raises.
  std::string cacheText(const OutputFormat& outputFormat);
  // The same appended to `out`, which a cache file's writer fills with many lines. When it
  // raises, `out` may hold part of the record.
  virtual void appendCacheText(std::string& out, const OutputFormat& outputFormat);
  virtual bool isDataEvent() const;

  // Held around a rendering other than `format` (which takes it itself): `cacheText`,
  // `serialize`. Renderings of one event take turns; those of other events rarely meet.
  class Rendering {
  public:
    explicit Rendering(const Event& event);
    ~Rendering();
    Rendering(const Rendering&) = delete;
    Rendering& operator=(const Rendering&) = delete;

  private:
    std::size_t stripe_;
  };

  void setTimeNow();
  void setUseUtc(bool useUtc) { this->useUtc = useUtc; }
  void setEventSourceId(bool present, const std::string& eventSourceId);
  void setCriticalities(const Criticalities& criticalities) { this->criticalities = criticalities; }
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
  // Marks the event shown; true for the one caller that showed it first, however many pages
  // render it at once.
  bool markDisplayed() { return !displayed.exchange(true, std::memory_order_relaxed); }

  // --- Delivery. The event is sent once every queue that took it has let it go: its destination
  // delivered it, it was written to a cache file, or the queue dropped it (a drop that is logged
  // and counted). This is what a source moves its stored position past (log-file positions,
  // integrity commits, event-log bookmarks): one slow destination holds them all back.
  bool isSent() const { return sent.load(std::memory_order_acquire); }
  // Marks the event sent whatever its queues hold (a stand-in for delivery in tests).
  void setSent() { sent.store(true, std::memory_order_release); }
  // A queue took the event (Queue, when a node for it enters the ring).
  void noteQueued();
  // That queue let it go; the last of them makes the event sent.
  void noteLetGo();
  // Held while a source hands the event to its queues: it cannot count as sent between one
  // queue's delivery and the next queue's taking it.
  class HandOver {
  public:
    explicit HandOver(Event& event) : event_(event) { event_.holders.fetch_add(1); }
    ~HandOver() { event_.release(); }
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

  private:
    Event& event_;
  };

  // What the event holds in memory: the object and the texts it owns (JSON texts made later for
  // a layout are not counted). Queues are bounded by it. A kind adds its own members.
  virtual std::size_t memoryBytes() const;

  // Time texts of `eventTime`, in UTC when `useUtc` is set and in local time otherwise (the
  // UTC ISO form always in UTC). They throw EventFormatException when the time is not a date
  // (an unset `ptime`) or lies outside what the C library can break down.
  //
  // Year-month-day, `separator`, hh:mm:ss; whole seconds, the fraction dropped.
  std::string getTimeString(const std::string& separator) const;
  // "Mmm dd hh:mm:ss" (day with a leading zero, no year, no zone).
  std::string getSyslogTime() const;
  // ISO 8601 forms; ".ffffff" only when the microseconds are not zero.
  std::string get5424Time() const;
  std::string getUtcIsoTime() const;    // ...Z
  std::string getLocalIsoTime() const;  // ...+hh:mm / -hh:mm, the offset in force at that instant

  // CEF escaping. Header mode: "\" doubled, "|" escaped, CR and LF become spaces. Extension mode
  // (every extension value): "\" doubled, "=" escaped, each line break (CR LF, LF or CR) written
  // as the two characters "\n", the way CEF readers decode a multi-line value.
  static std::string escapeValue(const std::string& text, bool headerMode);
  // A LEEF 1.0 value: TAB, CR and LF become spaces, so no value can end its attribute or the line.
  static std::string leefValue(const std::string& text);
  // key "=" `leefValue` TAB (a LEEF 1.0 attribute with its separator).
  static std::string keyValue(const std::string& key, const std::string& value);
  // Writes `text` with every CR and LF replaced by one space.
  static void writeSingleLine(std::ostream& out, const std::string& text);
  // Writes `text` as one field of the delimited layouts separated by `delimiter`, as
  // `appendFieldText` (vexlo/events/layout_text.h) appends it: TAB, CR, LF and the delimiter
  // inside it become spaces, so a value can neither add a field nor end the line.
  static void writeField(std::ostream& out, std::string_view text, std::string_view delimiter);
  // Replaces every CR and LF of `line` by one space: a text field can never end the line early.
  static void flattenLineBreaks(std::string& line);
  // A LEEF header field (vendor, product, version, event id): `leefValue` with "|" also a space,
  // since the header has no escape for its separator.
  static std::string leefHeaderText(const std::string& text);

  // A tree whose top key is "Event" with the subtrees "System" and "Data".
  virtual boost::property_tree::ptree toPropertyTree() = 0;

protected:
  // Kind contract: the fields separated by `delimiter` (none before the first or after the last,
  // no line end), each text written through `writeField` or `appendFieldText` with `delimiter`, so
  // that no field holds a TAB, CR, LF or the delimiter; the CEF text after the fourth header "|";
  // the LEEF text after the fifth.
  virtual void writeFields(std::ostream& out, const std::string& delimiter) = 0;
  virtual void writeCefExtension(std::ostream& out) = 0;
  virtual void writeLeefAttributes(std::ostream& out) = 0;
  // The JSON bodies, built once per event and layout and then reused unchanged.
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
  // Gathers children with a repeated key into one array member, recursively.
  virtual void normaliseJsonTree(boost::property_tree::ptree& tree);
  // "<PRI>VERSION TIMESTAMP HOST APP-NAME - MSGID - " criticality [3] and the delimiter.
  virtual void writeSyslog5424Header(std::ostream& out, const OutputFormat& outputFormat);

  // Helpers for kinds that replace a line layout.
  //
  // The syslog PRI: low 8 bits of the facility times 8, or the criticality's low 3 bits.
  static int syslogPri(const OutputFormat& outputFormat, std::int32_t criticality);
  // Appends the trailers to `line`: D "EventSourceId=" id when the event has one, then, when the
  // format asks for it, D "EventChecksum=" and the SHA3-512 of `line` as it was before that field.
  // Should the digest library fail, the checksum field is left out and the failure logged.
  void appendTrailers(std::string& line, const OutputFormat& outputFormat) const;
  // Writes the field list after what `out` holds, then the trailers and "\n": the finished line.
  std::string finishFieldLine(std::ostringstream& out, const OutputFormat& outputFormat);
  // The native lines' head: host, `delimiter`, source type, `delimiter`, each as a field.
  void writeNativeHeader(std::ostream& out, const std::string& delimiter) const;
  // The RFC 3164 head after the time: the host as RFC 3164 parsers read a host
  // (`appendRfc3164Host`), a space, the source type.
  void writeSyslogHostAndTag(std::ostream& out) const;
  // The field list written with `delimiter` (writeFields), through a stream this thread keeps:
  // making one costs more than writing a short line.
  std::string fieldList(const std::string& delimiter);
  // A cache record's head, appended to `record`: the mark, `kind` and the members every event
  // has; the kind's own texts follow, one `appendCacheField` each (vexlo/events/cached_event.cpp).
  void appendCacheRecordHead(std::string& record, char kind) const;
  static void appendCacheField(std::string& record, std::string_view text);
  // Called inside a catch block: rethrows the exception being handled as `format` lets it leave.
  [[noreturn]] static void rethrowAsFormatException();
  // `eventTime` cut to whole seconds and broken down in UTC or local time as `useUtc` says.
  std::tm brokenDownTime() const;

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

  // The heap bytes of `text` beyond the string object (none for a short text kept inside it).
  template <class Text>
  static std::size_t textBytes(const Text& text) {
    const auto* object = reinterpret_cast<const char*>(&text);
    const auto* data = reinterpret_cast<const char*>(text.data());
    const bool inside = data >= object && data < object + sizeof(text);
    return inside ? 0 : (text.capacity() + 1) * sizeof(typename Text::value_type);
  }

private:
  // serialize(), and, when the kind keeps this class's own text, the field list with TAB it was
  // made of in `fields` (left as it is otherwise): a cache record then renders the list once.
  std::string serializeKeepingFieldList(std::string& fields);

  // Drops one holder; the last makes the event sent when a queue took it.
  void release();

  std::atomic<std::uint32_t> holders{0};  // queues holding it, and hand-overs in progress
  std::atomic<bool> queued{false};        // a queue took it once
};

}  // namespace Vexlo
