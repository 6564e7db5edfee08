// The .evtx import after the decoder: the XML libevtx gives for a record (which may carry control
// characters XML forbids and raw carriage returns) is made readable and read as an event document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "oslayer/eventlog/event_xml.h"
#include "tools/vexloevt/evtx_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexlo_fuzz::quietLogs();
  std::size_t replaced = 0;
  const std::string readable = vexloevt::readableEventXml(vexlo_fuzz::asText(data, size), replaced);
  oslayer::eventlog::EventRecord record;
  std::string error;
  (void)oslayer::eventlog::readEventXml(readable, record, error);
  return 0;
}
