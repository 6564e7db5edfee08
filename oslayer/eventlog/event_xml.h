// oslayer/eventlog/event_xml.h
//
// Windows event XML: reading documents into records, writing the compact form (no whitespace
// between elements, attribute values in single quotes, as the platform renders events), and the
// small path language of value rendering ("Event/EventData/Data[@Name='TargetUserName']").
//
// Input is outside data: documents over kMaxEventXmlBytes, nested deeper than kMaxXmlDepth, with
// a document type declaration, ill-formed, or with out-of-range system values are refused with a
// text that says what is wrong; nothing here crashes or recurses without bound on bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oslayer/eventlog/event_record.h"

namespace oslayer::eventlog {

inline constexpr std::size_t kMaxEventXmlBytes = 1024 * 1024;      // one event document
inline constexpr std::size_t kMaxEventFileBytes = 1024 * 1024 * 1024;  // a file of documents
inline constexpr std::size_t kMaxXmlDepth = 64;

// An element of a parsed document: attributes in document order; children are elements or text
// (a child with an empty name is a text node).
struct XmlNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // text nodes only
  std::vector<XmlNode> children;

  bool isText() const { return name.empty(); }
  const XmlNode* child(std::string_view local_name) const;  // first child element of that name
  const std::string* attribute(std::string_view attr_name) const;
  std::string innerText() const;  // the text of the text children, concatenated
};

// Parses `document` (one element at its root, an optional XML declaration before it). Whitespace
// -only text beside child elements is dropped (the compact form). False with `error` set.
[[nodiscard]] bool parseXml(std::string_view document, XmlNode& root, std::string& error,
                            std::size_t max_bytes = kMaxEventXmlBytes);

// The compact text of an element.
std::string writeXml(const XmlNode& node);
// Appends `text` escaped as writeXml escapes a text node or (with `attribute`) a value between
// single quotes.
void appendXmlEscaped(std::string& out, std::string_view text, bool attribute);

// Reads one event document into `record` (system properties, event data, user data, binary
// data) and sets record.xml to its compact form. Missing Provider/@Name, EventID or
// TimeCreated/@SystemTime is an error. False with `error` set.
[[nodiscard]] bool readEventXml(std::string_view document, EventRecord& record, std::string& error);
[[nodiscard]] bool readEventNode(const XmlNode& event, EventRecord& record, std::string& error);

// Reads a file's worth of event documents: <Event> elements one after another, or inside one
// <Events> element. Any other element or text at the top level is an error.
[[nodiscard]] bool readEventXmlDocuments(std::string_view text, std::vector<EventRecord>& records,
                                         std::string& error);

// The compact event XML of a record's fields, in the platform's element order.
std::string buildEventXml(const EventRecord& record);

// Puts `record_id` into System/EventRecordID of compact event XML (adding the element when
// missing). False when `xml` is no event document.
[[nodiscard]] bool setXmlRecordId(std::string& xml, std::uint64_t record_id);

// FILETIME <-> "2021-01-05T13:04:05.1234567Z". The reader accepts 0 to 9 fraction digits and a
// date alone ("2021-01-05"); empty on a bad text.
std::string formatSystemTime(std::uint64_t file_time);
std::optional<std::uint64_t> parseSystemTime(std::string_view text);

// A value path: steps separated by "/", each an element name, optionally with one predicate
// [@Attr='value'] or [n] (1-based), the last step may be "@Attr". The first step names the root.
struct XmlPathStep {
  std::string name;       // element name, or attribute name when `is_attribute`
  bool is_attribute = false;
  std::string predicate_attribute;  // [@attr='value']
  std::string predicate_value;
  std::size_t position = 0;  // [n]; 0 when none
};
using XmlPath = std::vector<XmlPathStep>;
[[nodiscard]] bool parseXmlPath(std::string_view text, XmlPath& path);
// The value at `path` in the document rooted at `root`: the text of the element found or the
// attribute's value; nullopt when nothing matches.
std::optional<std::string> evaluateXmlPath(const XmlNode& root, const XmlPath& path);

}  // namespace oslayer::eventlog
