// tools/vexloevt/evtx_reader.h
//
// Reads the records of a Windows .evtx file through libevtx: each record's XML (compacted and
// read as any event document), its record id and its written time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "oslayer/eventlog/event_record.h"

namespace vexloevt {

// All records of `file` in file order. False, with `error` naming the file and the record, when
// the file cannot be read or any record is damaged: a file is taken whole or not at all.
[[nodiscard]] bool readEvtxFile(const std::filesystem::path& file,
                                std::vector<oslayer::eventlog::EventRecord>& records,
                                std::string& error);

}  // namespace vexloevt
