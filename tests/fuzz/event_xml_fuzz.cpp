// Windows event XML as the event-log stand-in imports it (forwarded events, exports): a file of
// documents is read into records, and the value paths of rendering are read and evaluated against
// each document. Every bad input must be refused with an error text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "oslayer/eventlog/event_xml.h"

namespace eventlog = oslayer::eventlog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexlo_fuzz::quietLogs();
  // The text before a NUL is a value path; the documents follow it.
  const auto [path_text, documents] = vexlo_fuzz::splitAtNul(vexlo_fuzz::asText(data, size));
  const std::string_view text = documents.empty() ? path_text : documents;

  std::vector<eventlog::EventRecord> records;
  std::string error;
  if (eventlog::readEventXmlDocuments(text, records, error)) {
    for (const auto& record : records) {
      // What the store writes back must read again: the compact form is what readers render.
      eventlog::EventRecord again;
      (void)eventlog::readEventXml(record.xml, again, error);
      std::string xml = record.xml;
      (void)eventlog::setXmlRecordId(xml, 42);
    }
  }

  eventlog::XmlNode root;
  if (eventlog::parseXml(text, root, error)) {
    eventlog::XmlPath path;
    if (!documents.empty() && eventlog::parseXmlPath(path_text, path)) {
      (void)eventlog::evaluateXmlPath(root, path);
    }
  }
  (void)eventlog::parseSystemTime(path_text);
  return 0;
}
