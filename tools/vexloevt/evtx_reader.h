// tools/vexloevt/evtx_reader.h
//
// Reads the records of a Windows .evtx file through libevtx: each record's XML (compacted and
// read as any event document), its record id and its written time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/eventlog/event_record.h"

namespace vexloevt {

struct EvtxContent {
  std::vector<oslayer::eventlog::EventRecord> records;  // in file order
  std::size_t replaced_characters = 0;  // control characters XML forbids, replaced by U+FFFD
};

// All records of `file`. False, with `error` naming the file and the record, when the file cannot
// be read or any record is damaged: a file is taken whole or not at all. A damaged file is named
// with what the reader flagged and how many records it could still read. A large file is decoded
// by several threads: `threads` of them, or with 0 as many as its size warrants and the process
// has cores for.
[[nodiscard]] bool readEvtxFile(const std::filesystem::path& file, EvtxContent& content,
                                std::string& error, unsigned threads = 0);

// A record's XML as the decoder gives it, made readable by an XML reader without losing values:
// each control character XML forbids (raw or as a character reference) becomes U+FFFD, counted
// in `replaced`, and each raw CR becomes a character reference, since a reader turns a raw CR LF
// into LF. Windows stores both in values (multi-line scripts, privilege lists, binary-ish text).
std::string readableEventXml(std::string_view xml, std::size_t& replaced);

}  // namespace vexloevt
