// tests/VexloEventCollector/system/numbered_records.h
//
// Security logons numbered in their event data, as event XML for `vexloevt import-xml`: with the
// catalogue of numbered-messages.json their message is "Record N".
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace vexlo_test {

// Writes the logons numbered `first` to `last` into `file`, one record a line.
inline void writeNumberedRecordsXml(const std::filesystem::path& file, std::uint64_t first,
                                    std::uint64_t last) {
  std::ofstream out(file);
  for (std::uint64_t n = first; n <= last; ++n) {
    out << "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
           "<Provider Name='Numbered-Test'/><EventID>4624</EventID><Level>0</Level>"
           "<Keywords>0x8020000000000000</Keywords>"
           "<TimeCreated SystemTime='2026-01-02T03:04:05.000000000Z'/>"
           "<EventRecordID>1</EventRecordID><Channel>Security</Channel>"
           "<Computer>numbered.example</Computer></System><EventData>"
           "<Data Name='Number'>"
        << n << "</Data></EventData></Event>\n";
  }
}

}  // namespace vexlo_test
