// tools/vexloevt/catalogue_file.h
//
// The publisher-message file vexloevt imports and lists, in JSON:
//   {"messageFiles": [{"path": "...", "locale": 1033, "messages": {"4624": "text", ...}}],
//    "publishers": [{"name": "...", "guid": "{...}", "messageFile": "...",
//                    "parameterFile": "...", "tasks": {"12544": "Logon"}}]}
// Message and task numbers are decimal or "0x" hexadecimal texts. Unknown members are errors,
// so that a misspelt name is not silently ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "oslayer/eventlog/event_store.h"

namespace vexloevt {

struct Catalogue {
  std::vector<oslayer::eventlog::MessageFile> files;
  std::vector<oslayer::eventlog::Publisher> publishers;
};

// False with `error` saying what and where.
[[nodiscard]] bool readCatalogue(std::string_view json, Catalogue& catalogue, std::string& error);
std::string writeCatalogue(const Catalogue& catalogue);

}  // namespace vexloevt
