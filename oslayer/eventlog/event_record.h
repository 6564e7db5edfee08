// oslayer/eventlog/event_record.h
//
// One record of an event-log channel as the store keeps it: the system properties, the event data
// (named or unnamed values) or user data, binary data, and the compact event XML (no whitespace
// between elements, as Windows renders it). Absent system properties stay absent (std::nullopt),
// which the channel interface reports as null values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oslayer::eventlog {

// One Data element of EventData: a named value (Name attribute) or an unnamed one.
struct EventDataValue {
  std::optional<std::string> name;
  std::string value;

  friend bool operator==(const EventDataValue&, const EventDataValue&) = default;
};

// Times are FILETIME values: 100 ns units since 1601-01-01 UTC.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

struct EventRecord {
  std::uint64_t record_id = 0;  // per channel; assigned by the store unless kept on import
  std::string channel;          // System/Channel; empty: absent

  std::string provider_name;      // System/Provider/@Name
  std::string provider_guid;      // System/Provider/@Guid ("{...}"); empty: absent
  std::string event_source_name;  // System/Provider/@EventSourceName (classic source); optional
  std::uint16_t event_id = 0;
  std::optional<std::uint16_t> qualifiers;
  std::optional<std::uint8_t> version;
  std::optional<std::uint8_t> level;
  std::optional<std::uint16_t> task;
  std::optional<std::uint8_t> opcode;
  std::optional<std::uint64_t> keywords;
  std::uint64_t time_created = 0;  // FILETIME
  std::uint64_t time_written = 0;  // FILETIME; when the store took the record, unless imported
  std::string computer;
  std::string user_sid;  // System/Security/@UserID as text ("S-1-5-18"); empty: absent
  std::optional<std::uint32_t> process_id;
  std::optional<std::uint32_t> thread_id;

  std::vector<EventDataValue> event_data;  // EventData/Data in document order
  bool has_event_data = false;             // an EventData element exists (possibly empty)
  std::string user_data_xml;               // UserData's child element, compact; empty: none
  std::string binary_data;                 // EventData/Binary as bytes

  std::string xml;  // the compact event XML
};

}  // namespace oslayer::eventlog
