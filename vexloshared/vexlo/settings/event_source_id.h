// vexlo/settings/event_source_id.h
//
// The two settings of the event source id, its type number and its free text, with their
// validators; the sanitiser that turns any text into an acceptable id text; and the reader of a
// registry value named by a full registry path (the id of type 2).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vexlo/settings/validators.h"

namespace Vexlo {

// 0 none, 1 free text, 2 registry path.
class EventSourceIdTypeValidator : public Validatable {
public:
  void validate() override;
};

// At most 128 bytes of letters, digits and - , : & _ ~ ! @ % / . * ? + ( ) ^ $. A refusal is also
// logged (channel "---", ERROR).
class EventSourceIdTextValidator : public Validatable {
public:
  void validate() override;
};

// Every byte the id text may not hold becomes "_" (a two-byte UTF-8 letter gives "__"); the
// result is cut to 128 bytes.
std::string sanitizeEventSourceIdText(const std::string& text);

// The value named by `path` ("ROOT\key\path\value name"; any other root reads under
// HKEY_LOCAL_MACHINE) as text: strings as they are, 32- and 64-bit numbers in decimal, other
// kinds as their raw bytes. False, with `text` empty, when the key or value cannot be read.
// Logs nothing; never creates the key.
bool readRegistryPathValue(const std::string& path, std::string& text);

// The event source id the agent adds to its events, as the settings describe it and as it was
// found. A plain value; not shared between threads.
struct EventSourceIdRecord {
  EventSourceIdRecord() = default;
  explicit EventSourceIdRecord(std::int32_t record_type) : type(record_type) {}

  // Type 0, texts empty, flag off.
  void clear();
  // Whether the type validator accepts `number` (0, 1 or 2).
  bool isValidType(std::int32_t number);

  std::int32_t type = 0;       // 0 none, 1 free text, 2 registry path
  std::string registryPath;    // type 2: the path the id is read from, trimmed
  std::string idText;          // the id in use; empty when none
  std::string statusText;      // type 2: why no id is in use
  bool modified = false;       // type 2: the registry value had to be sanitised
  EventSourceIdTypeValidator typeValidator;
};

// The type names of the destination page's choice list: 0 "NONE", 1 "Free Text",
// 2 "Registry Path". A copy of a table built once.
std::map<std::int32_t, std::string> eventSourceIdTypeNames();

}  // namespace Vexlo
