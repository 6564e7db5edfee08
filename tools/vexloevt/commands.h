// tools/vexloevt/commands.h
//
// vexloevt, the writer and reader of the stand-in event logs: create channels, write one record
// from options or from one event XML document, import files of event XML documents and .evtx
// files, import and list publisher messages, list and clear channels. Every write is one
// transaction: bad input writes nothing.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/eventlog/event_store.h"
#include "tools/vexloevt/evtx_reader.h"

namespace vexloevt {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// A short text for a status the store returned.
std::string describeStatus(oslayer::Status status);

// Runs one command line (without the program name). Returns kExitOk, kExitFailed (with a
// message on `err`) or kExitUsage.
int runCommand(oslayer::eventlog::EventStore& store, const std::vector<std::string>& args,
               std::ostream& out, std::ostream& err);

std::string_view usageText();

// The part of import-evtx after decoding: `content` (from readEvtxFile) appended to `channel` in
// record-id order, ids kept unless `renumber`. Records of several channels are refused (naming
// them) unless `all_channels`, which takes them in the order they were written, with new ids.
// Reports replaced characters and overwritten records on `out`; `file` names the input.
int importEvtxContent(oslayer::eventlog::EventStore& store, const std::string& channel,
                      const std::string& file, EvtxContent& content, bool renumber,
                      bool all_channels, std::ostream& out, std::ostream& err);

// True for the commands that never write (listing channels, records or messages).
bool onlyReads(std::string_view command);

}  // namespace vexloevt
