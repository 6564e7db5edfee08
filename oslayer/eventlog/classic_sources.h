// oslayer/eventlog/classic_sources.h
//
// Event sources of classic logs. A source is a key below its log's EventLog key,
// "SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>" under HKEY_LOCAL_MACHINE, whose
// values name the message files the classic reader formats the source's records with:
// EventMessageFile (a ";"-separated list), ParameterMessageFile (the texts of %%n references) and
// CategoryMessageFile. The names are paths of message files in the store's catalogue
// (classic_message.h); they are stored as REG_EXPAND_SZ, as installers store them.
#pragma once

#include <string>

#include "oslayer/common/status.h"

namespace oslayer::eventlog {

struct EventSourceRegistration {
  std::string log;     // a classic log of the store
  std::string source;  // the source name records carry
  std::string event_message_file;
  std::string parameter_message_file;  // empty: no value
  std::string category_message_file;   // empty: no value
};

// Creates the source's key (or updates it) with the values given; a value given empty is
// removed. ERROR_FILE_NOT_FOUND when the log has no EventLog key; ERROR_INVALID_PARAMETER for an
// empty log, source or event message file, or a log or source name holding "\"; the registry's
// status otherwise.
[[nodiscard]] Status registerEventSource(const EventSourceRegistration& registration);

}  // namespace oslayer::eventlog
