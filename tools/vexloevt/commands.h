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

}  // namespace vexloevt
