// The classic engine's handling of one record: typing, matching, the hand-over
// to the service, and the rendering of a wanted record from its source's
// message files (message, parameter inserts, category), its SID and its data.
// The record reaches this file checked: every offset and length of it lies
// inside the record, so nothing here reads past what the record holds.
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/core03.h"
#include "VexloEventCollector/eventlog/detail/core_logging.h"
#include "VexloEventCollector/eventlog/detail/open_key.h"
#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "oslayer/eventlog/classic_message.h"
#include "oslayer/eventlog/message_text.h"
#include "oslayer/host/host.h"
#include "oslayer/security/sid.h"
#include "vexlo/foundation/character_boundary.h"
#include "vexlo/foundation/common.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/vocabulary/settings_names.h"

namespace {

using core_log::trace;
using Vexlo::cutAtCharacterBoundary;

namespace evt = oslayer::eventlog;
using oslayer::Status;

// Ends in a backslash so that a log name can be appended directly; the callers add a second
// backslash and the source name.
constexpr const char *kEventLogKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
// Compared with size() + 1, which leaves room for a terminator, so the longest registry value
// accepted is 259 bytes. The same number also caps each single path taken from a list.
constexpr std::size_t kFileListChars = 260;
constexpr std::size_t kParameterFileChars = 1023;
constexpr std::size_t kParameterMessageChars = 1024;
constexpr std::size_t kCategoryChars = 260;
constexpr std::size_t kMaxSidBytes = 8192;
// A message is kept whole up to the one limit of every message; one byte more
// lets Core::buildEvent see a longer one, cut it there and say so.
constexpr std::size_t kMessageBytes = _msgcache::kMaxMessageBytes + 1;
// The module is searched first and the system's own message table after it. ARGUMENT_ARRAY makes
// %1, %2 and so on take their text from the vector of insertion strings.
constexpr std::uint32_t kWithInserts =
    evt::FORMAT_MESSAGE_ALLOCATE_BUFFER | evt::FORMAT_MESSAGE_FROM_HMODULE |
    evt::FORMAT_MESSAGE_FROM_SYSTEM | evt::FORMAT_MESSAGE_ARGUMENT_ARRAY;
// For records without insertion strings: IGNORE_INSERTS leaves a %1 in the message as it stands
// instead of asking for an argument that is not there.
constexpr std::uint32_t kWithoutInserts =
    evt::FORMAT_MESSAGE_ALLOCATE_BUFFER | evt::FORMAT_MESSAGE_FROM_HMODULE |
    evt::FORMAT_MESSAGE_FROM_SYSTEM | evt::FORMAT_MESSAGE_IGNORE_INSERTS;
// The system table is left out here, so a number the parameter file lacks fails instead of turning
// into an unrelated system message. There is no ALLOCATE_BUFFER either, so the call is given
// kParameterMessageChars as its limit.
constexpr std::uint32_t kParameterFlags =
    evt::FORMAT_MESSAGE_FROM_HMODULE | evt::FORMAT_MESSAGE_IGNORE_INSERTS;
constexpr std::uint32_t kCategoryFlags = evt::FORMAT_MESSAGE_FROM_SYSTEM |
                                         evt::FORMAT_MESSAGE_FROM_HMODULE |
                                         evt::FORMAT_MESSAGE_IGNORE_INSERTS;

// Splits a registry value at ';' and drops empty entries, so "a.dll;;b.dll" gives two files. The
// order of the list is kept, which matters because the callers stop at the first file that yields
// a message.
std::vector<std::string> fileList(const std::string &value,
                                  std::size_t max_chars) {
  std::vector<std::string> files;
  for (std::string &file : splitList(value, ';')) {
    if (!file.empty()) {
      files.push_back(cutAtCharacterBoundary(file, max_chars));
    }
  }
  return files;
}

// When the expansion fails, for instance because the result is longer than max_chars, the path
// comes back unexpanded and the caller still tries to load it.
std::string expanded(const std::string &path, std::size_t max_chars) {
  std::string text;
  return oslayer::host::expandEnvironmentStrings(path, text, max_chars) ==
                 oslayer::ERROR_SUCCESS
             ? text
             : path;
}

// Message files stay loaded for the life of the process, so the records of
// one source find their files loaded; only the agent's own executable is let
// go, as it may be replaced by an upgrade.
void release(evt::MessageFileHandle file, const std::string &path) {
  // The name is looked for anywhere in the path and with exact case. Callers pass the same path
  // they loaded, after its expansion.
  if (path.find("VexloCore.exe") != std::string::npos) {
    evt::freeMessageFile(file);
  }
}

// "Tue Jan 05 13:04:05 2021", in English whatever the locale.
std::string dateText(std::uint32_t seconds, bool utc) {
  std::time_t when = seconds;
  std::tm parts{};
  // Fills parts as a side effect; dateText prints whatever the last successful conversion left
  // there.
  const auto convert = [&](std::time_t t) {
    return (utc ? gmtime_r(&t, &parts) : localtime_r(&t, &parts)) != nullptr;
  };
  // A time that cannot be converted is replaced by the current time. If that fails too, the empty
  // result becomes "Unknown" at the end of detailRecord.
  if (!convert(when) && !convert(std::time(nullptr))) {
    return {};
  }
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::put_time(&parts, "%a %b %d %H:%M:%S %Y");
  return cutAtCharacterBoundary(out.str(), _msgcache::kDateCapacity - 1);
}

} // namespace

// The steps run from cheap to costly: type and quick check first, then the rendering, the full
// match and the hand-over. The caller must have set work.eventId, which is read here but not
// assigned.
bool Core03::handleRecord(_msgcache &work,
                          const evt::ClassicRecordFields &record,
                          Log &log) {
  if (objectiveCount() <= 0) {
    return false;
  }
  // These bits are the agent's own numbering, not the Windows values: an error is 1 in the record
  // and 4 here, a warning 2 and 1, information 4 and 2, and the two audit types swap 8 and 16.
  // Passing record.eventType on directly would match the wrong types.
  switch (record.eventType) {
  case evt::EVENTLOG_ERROR_TYPE:
    work.eventTypeBit = 4;
    break;
  case evt::EVENTLOG_WARNING_TYPE:
    work.eventTypeBit = 1;
    break;
  case evt::EVENTLOG_AUDIT_SUCCESS:
    work.eventTypeBit = 16;
    break;
  case evt::EVENTLOG_AUDIT_FAILURE:
    work.eventTypeBit = 8;
    break;
  case evt::EVENTLOG_SUCCESS:
  case evt::EVENTLOG_INFORMATION_TYPE:
    work.eventTypeBit = 2;
    break;
  // A record of unknown type is still handled, as information. The type text is made separately in
  // detailRecord, from the raw value.
  default:
    VEXLO_LOG(core_log::main(), debug)
        << "pELR->EventType looks to be corrupted. Set to TYPE_INFO";
    work.eventTypeBit = 2;
    break;
  }
  // Rules a record out by id, type and log alone, before detailRecord opens registry keys, loads
  // message files and looks up the account. Returning true lets the reading position move past it.
  if (!FastCheckObjective(work.eventId, work.eventTypeBit,
                          static_cast<std::int32_t>(log.logBit))) {
    return true;
  }
  // This shortened name also goes into the registry paths that expandStrings and categoryString
  // build.
  const std::string log_name = cutAtCharacterBoundary(
      Vexlo::toNarrowString(log.name), _msgcache::kLogNameCapacity - 1);
  // Must come before matchCandidates, which compares the user, message and source filled in here,
  // with defaults such as "Unknown User" already in place of empty fields.
  detailRecord(work, record, log_name);

  Criticalities criticalities = {0, 4, 4, 4, 0, 1};
  // The record's source is what an objective's source names.
  if (!matchCandidates(work.eventId, &work.user, &work.message, &work.source,
                       criticalities, 1)) {
    return true;
  }
  // The criticality and the counter have to be in work before buildEvent makes the event from it.
  work.criticality = criticalities;
  work.eventCounter = nextEventCounter();
  // The log's position after this record, stored once the event is sent.
  std::shared_ptr<WindowsAgentEvent> event = buildEvent(work);
  // The position names the next record, not this one: after record 41 the text is "42", so a
  // restart begins at 42 and does not send 41 twice.
  event->setBookmark(log.positionName,
                     Vexlo::toWideString(std::to_string(record.recordNumber + 1)));
  // On a refusal nothing of the engine's state has changed: the counter is not advanced and
  // lastQueued still names the earlier event. The record can therefore be read and rendered again
  // with the same counter.
  if (!deliverEvent(event)) {
    return false;
  }
  noteQueued();
  setEventCounter(advanceCounter(nextEventCounter()));
  // Kept as a weak pointer, so the log does not hold the event in memory. As long as it is unsent,
  // the engine must not store its own reading position over the one the event carries.
  log.lastQueued = event;
  return true;
}

// Expects a fresh work: sidType and dateText, for example, are assigned only under conditions, so
// text left from an earlier record would survive and also keep the defaults at the end from
// applying.
void Core03::detailRecord(_msgcache &work,
                          const evt::ClassicRecordFields &record,
                          const std::string &log_name) {
  work.source =
      cutAtCharacterBoundary(record.sourceName, _msgcache::kSourceCapacity - 1);
  VEXLO_LOG(core_log::main(), debug)
      << "SourceName is " << Vexlo::escapeControlCharacters(work.source);
  const std::u16string computer = Vexlo::toWideString(record.computerName);
  // This cut counts UTF-16 units, while the other fields are cut in bytes at a character boundary.
  work.computer = computer.substr(0, _msgcache::kComputerCapacity - 1);
  trace([&] {
    return "Received event from computer " +
           Vexlo::escapeControlCharacters(record.computerName);
  });

  const std::size_t sid_length = record.userSid.size();
  // A record without a SID skips the lookup; user and sidType then get "Unknown User" and "N/A"
  // below.
  if (sid_length > 0 && sid_length < kMaxSidBytes) {
    trace("UserSidLength is > 0 and less than 8k..");
    trace("Getting event user name");
    oslayer::security::SidNameUse use{};
    const bool translated = eventUserName(record, work.user, use);
    trace("User name grabbed. Getting Sid type");
    // The name use is set by the account lookup and means something only when that succeeded. A
    // use without a known name gives an empty text, which later becomes "N/A".
    if (translated && static_cast<std::int32_t>(use) != 0) {
      work.sidType = sidTypeName(static_cast<std::int32_t>(use)).value_or("");
    }
    trace("Grabbed Sidtype");
  } else {
    trace("UserSidLength problem. Event is corrupt - size is " +
          std::to_string(sid_length) +
          " !!!!!!!!!!!!!!!!!!!!!!!!!! Consider dumping this event.");
  }

  trace("Getting Event Log Type");
  work.eventType = eventTypeName(record.eventType);
  trace("Ok, checking times");
  // Both times must be present although only the time of generation is shown; if either is zero
  // the date ends up as "Unknown".
  if (record.timeGenerated != 0 && record.timeWritten != 0) {
    work.dateText = dateText(record.timeGenerated, useUtc());
    trace("Date and Time grabbed: " + work.dateText);
  }

  std::string text;
  // The result can be ignored because text holds the fallback when no message file helped.
  expandStrings(record, log_name, text);
  trace("Strings Expanded");
  // Data is the one rendered text with no default below: a record without data leaves it empty.
  dataString(record.data, work.data);
  trace("DataStrings Grabbed");
  categoryString(record, log_name, work.category);
  trace([&] {
    return "Category String grabbed: " +
           Vexlo::escapeControlCharacters(work.category);
  });

  // The message on one line: a run of separators (the first character of the
  // configured delimiter, and TABs when they are to be cleared) becomes one
  // blank, every CR and LF a blank of its own.
  char delimiter = '\t';
  bool clear_tabs = false;
  // A settings failure leaves the values reached so far: if the delimiter is read and the tab
  // setting then throws, the delimiter is kept and clear_tabs stays false. With the default
  // delimiter, TABs are collapsed whatever clear_tabs says.
  try {
    const std::string config(Vexlo::section::kConfig);
    const std::string value = settings().getStringLocked(
        config, std::string(Vexlo::config_key::kDelimiter));
    if (!value.empty()) {
      delimiter = value.front();
    }
    clear_tabs =
        settings().getIntLocked(
            config, std::string(Vexlo::event_log_key::kClearTabs)) == 1;
  } catch (const Vexlo::SettingsException &) {
  }
  work.message.clear();
  if (!text.empty()) {
    trace("Expanding Strings...");
    bool in_run = false;
    // With '|' as delimiter, "a||b\r\nc" becomes "a b  c": the two bars give one blank, CR and LF
    // one each. A CR or LF also ends a run, so a delimiter right after it adds a blank of its own.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (work.message.size() >= kMessageBytes) {
        break;
      }
      const char c = text[i];
      if (c == delimiter || (c == '\t' && clear_tabs)) {
        if (!in_run) {
          work.message += ' ';
        }
        in_run = true;
        continue;
      }
      in_run = false;
      work.message += (c == '\r' || c == '\n') ? ' ' : c;
    }
    work.fitMessageCapacity();
  }

  // Runs last, so it covers each way a field can have stayed empty: a missing value, a failed
  // lookup or a text that came out empty.
  const auto orDefault = [](std::string &field, const char *text_if_empty) {
    if (field.empty()) {
      field = text_if_empty;
    }
  };
  if (work.computer.empty()) {
    work.computer = u"Unknown";
  }
  orDefault(work.source, "Unknown");
  orDefault(work.user, "Unknown User");
  orDefault(work.sidType, "N/A");
  orDefault(work.eventType, "Unknown");
  orDefault(work.dateText, "Unknown");
  orDefault(work.message, "Unknown");
  orDefault(work.category, "Unknown");
}

// The fallback without insertion strings depends on how far the method got: "N/A" when the key or
// its file list cannot be read, "Unknown" when the files were tried and none gave text. With
// strings it is the first of them in both cases.
bool Core03::expandStrings(const evt::ClassicRecordFields &record,
                           const std::string &log_name, std::string &out) {
  trace("Inside ExpandStrings");
  out.clear();
  const bool has_strings = !record.strings.empty();
  const std::string first =
      has_strings
          ? cutAtCharacterBoundary(record.strings.front(), kMessageBytes)
          : std::string();
  const std::string key_path =
      kEventLogKey + log_name + "\\" + record.sourceName;
  const core_registry::OpenKey key(key_path);
  if (!key.isOpen()) {
    out = has_strings ? first : "N/A";
    VEXLO_LOG(core_log::main(), error)
        << "Could not open registry data in expandstrings";
    return false;
  }
  std::string files;
  // A list that is too long counts as unreadable; cutting it could leave a broken last path.
  if (!key.readText("EventMessageFile", files) ||
      files.size() + 1 > kFileListChars) {
    out = has_strings ? first : "N/A";
    VEXLO_LOG(core_log::main(), error)
        << "Could not queryvalue in expandstrings";
    return false;
  }

  std::vector<std::string> args;
  if (has_strings) {
    trace("ExpandStrings: Getting Args");
    args.reserve(record.strings.size());
    for (const std::string &text : record.strings) {
      // A string whose references cannot be resolved goes in as it is, so the vector keeps its
      // length and order and %2 still means the second string.
      args.push_back(parameterMessage(text, key_path).value_or(text));
    }
  }

  bool produced = false;
  const std::vector<std::string> elements = fileList(files, kFileListChars);
  // The walk is the outer loop, so the full id is tried in each file before the short one is tried
  // in any. The mask keeps the low 12 bits: 0xC0000064 is looked up first as it stands, then as
  // 0x064, which is 100.
  for (int walk = 0; walk < 2 && !produced; ++walk) {
    // The second walk tries the id without its qualifiers and facility.
    const std::uint32_t id =
        walk == 0 ? record.eventId : record.eventId & 0xFFF;
    for (const std::string &element : elements) {
      // The list is split before the expansion here, so the length limit applies to each path and
      // not to the whole list.
      const std::string path = expanded(element, kFileListChars);
      evt::MessageFileHandle file = evt::kNullMessageFile;
      if (evt::loadMessageFile(path, file) != oslayer::ERROR_SUCCESS) {
        VEXLO_LOG(core_log::main(), error)
            << "LoadLibraryEx failed in expandstrings";
        // A file that does not load is passed over and the next one tried; the second walk tries
        // it again.
        continue;
      }
      std::string text;
      // The size of 0 goes with ALLOCATE_BUFFER: the call sets no limit of its own, and the cut to
      // kMessageBytes follows below.
      const Status status =
          evt::formatMessage(has_strings ? kWithInserts : kWithoutInserts, file,
                             id, evt::LANG_USER_DEFAULT, text, 0, args);
      // Comes before the status is tested so that success and failure both let the file go; text
      // no longer depends on it.
      release(file, path);
      if (status == oslayer::ERROR_SUCCESS) {
        trace("ExpandStrings: pELR OK");
        text.resize(Vexlo::characterBoundary(text, kMessageBytes));
        out = std::move(text);
        produced = true;
        break;
      }
      if (has_strings) {
        VEXLO_LOG(core_log::main(), debug)
            << (walk == 0
                    ? "FormatMessage failed (with strings) - Event ID was "
                    : "FormatMessage failed (with strings) on second try "
                      "- Event ID was ")
            << id << ". Error code : " << status;
      } else if (walk == 0) {
        VEXLO_LOG(core_log::main(), debug)
            << "FormatMessage failed (with no strings) - Event ID was " << id
            << "- trying shorter ID";
      } else {
        VEXLO_LOG(core_log::main(), debug)
            << "FormatMessage failed (with no strings) on second try - Event "
               "ID was "
            << id;
      }
      trace("No lpszBuffer");
    }
  }
  trace("ExpandStrings: About to free SArgs");
  trace("ExpandStrings: About to free Args");
  // Also reached when a file gave a message that is empty, so the fallback then fills the text
  // although produced is true.
  if (out.empty()) {
    if (has_strings) {
      trace("ExpandStrings: Nothing in StringBuffer");
      out = first;
      trace("ExpandStrings: Returning with pStrings in stringbuffer");
    } else {
      trace("ExpandStrings: Setting StringBuffer to unknown");
      out = "Unknown";
    }
  }
  return produced;
}

std::optional<std::string>
Core03::parameterMessage(const std::string &text, const std::string &key_path) {
  // Most strings without a reference would gain nothing from the registry and the parameter file,
  // so they return before either is touched.
  if (text.find("%%") == std::string::npos) {
    return text;
  }
  // A text of two characters that contains "%%" is nothing but the marker, with no number to look
  // up.
  if (text.size() <= 2 || key_path.empty()) {
    return std::nullopt;
  }
  const core_registry::OpenKey key(key_path);
  if (!key.isOpen()) {
    VEXLO_LOG(core_log::main(), error)
        << "Could not open key in getparametermsg";
    return std::nullopt;
  }
  std::string value;
  // The value is used as one path: unlike the message and category lists it is not split at ';'.
  // Its limit is also larger, 1022 bytes.
  if (!key.readText("ParameterMessageFile", value) ||
      value.size() + 1 > kParameterFileChars) {
    VEXLO_LOG(core_log::main(), error)
        << "Could not regqueryvalueex in getparametermsg";
    return std::nullopt;
  }
  const std::string path = expanded(value, kParameterFileChars);
  evt::MessageFileHandle file = evt::kNullMessageFile;
  if (evt::loadMessageFile(path, file) != oslayer::ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Each "%%n" becomes parameter message n; everything around the references
  // is kept as it is.
  std::string result = evt::replaceParameterReferences(
      text, [&](std::uint32_t number) -> std::optional<std::string> {
        std::string message;
        // Number 0 is not looked up. For it, and for a number the file does not hold, the lambda
        // offers no replacement.
        if (number == 0 ||
            evt::formatMessage(kParameterFlags, file, number, evt::LANG_NEUTRAL,
                               message, kParameterMessageChars) !=
                oslayer::ERROR_SUCCESS) {
          return std::nullopt;
        }
        return message;
      });
  // Only now, because the lambda above reads from the file while the references are being
  // replaced.
  release(file, path);
  return result;
}

bool Core03::categoryString(const evt::ClassicRecordFields &record,
                            const std::string &log_name, std::string &out) {
  // Set first so that the early returns leave "None". It also stays when a category exists but
  // none of its files gives a text; the result is then true all the same.
  out = "None";
  if (record.eventCategory == 0) {
    trace("The current event has no category string.");
    return false;
  }
  std::string files;
  {
    // The surrounding braces end the life of the key before the message files are loaded.
    const core_registry::OpenKey source(kEventLogKey + log_name + "\\" +
                                        record.sourceName);
    if (source.isOpen()) {
      // The source is registered but names no usable category file, so the bare number stands in:
      // category 5 gives "5", and the result counts as a success.
      if (!source.readText("CategoryMessageFile", files) ||
          files.size() + 1 > kFileListChars) {
        trace("Could not query Source categorymessagefile, returning just the "
              "ID");
        out = std::to_string(record.eventCategory);
        return true;
      }
    } else {
      VEXLO_LOG(core_log::main(), debug)
          << "Could not open specific Event Source Registry Key, attempting to "
             "open generic categorymessagefile";
      // The fallback is a source named like the log itself, for example Application\Application.
      // If that fails too, the category stays "None" and the result is false.
      const core_registry::OpenKey generic(kEventLogKey + log_name + "\\" +
                                           log_name);
      if (!generic.isOpen()) {
        VEXLO_LOG(core_log::main(), error)
            << "Could not open eventlog category string registry information";
        return false;
      }
      if (!generic.readText("CategoryMessageFile", files) ||
          files.size() + 1 > kFileListChars) {
        VEXLO_LOG(core_log::main(), error)
            << "Could not query categorymessagefile.";
        return false;
      }
    }
  }
  // The whole list is expanded before it is split, so the 260 limit applies to the expanded list;
  // past it the files are tried with their variables unexpanded.
  for (const std::string &path :
       fileList(expanded(files, kFileListChars), kFileListChars)) {
    evt::MessageFileHandle file = evt::kNullMessageFile;
    if (evt::loadMessageFile(path, file) != oslayer::ERROR_SUCCESS) {
      VEXLO_LOG(core_log::main(), error) << "LoadLibraryEx failed for " << path;
      continue;
    }
    std::string text;
    const Status status =
        evt::formatMessage(kCategoryFlags, file, record.eventCategory,
                           evt::LANG_USER_DEFAULT, text, kCategoryChars);
    release(file, path);
    if (status == oslayer::ERROR_SUCCESS) {
      text.resize(
          Vexlo::characterBoundary(text, _msgcache::kCategoryCapacity - 1));
      out = std::move(text);
      break;
    }
    VEXLO_LOG(core_log::main(), error) << "Could not format message";
  }
  // Message table texts commonly end in a line break: "Logon\r\n" becomes "Logon". Without a
  // break, find_first_of gives npos, the largest value, and min keeps the full size.
  out.resize(std::min(out.size(), out.find_first_of("\r\n")));
  return true;
}

bool Core03::eventUserName(const evt::ClassicRecordFields &record,
                           std::string &out,
                           oslayer::security::SidNameUse &use) {
  // Cleared at entry, so each false return leaves the name empty. The caller should read use only
  // after a true one.
  out.clear();
  const std::size_t length = record.userSid.size();
  VEXLO_LOG(core_log::main(), debug)
      << "GetEventUserName: pUserSID length is " << length;
  if (length == 0) {
    trace("GetEventUserName: UserSidLength is Null");
    return false;
  }
  if (length > kMaxSidBytes) {
    trace("GetEventUserName: UserSidLength is > 8k. This event looks corrupt "
          "to me.");
    return false;
  }
  const std::optional<oslayer::security::Sid> sid =
      oslayer::security::sidFromBytes(std::string_view(
          reinterpret_cast<const char *>(record.userSid.data()), length));
  // The bytes come from the log record, so they are parsed and checked before the account lookup
  // sees them.
  if (!sid || !oslayer::security::isValidSid(&*sid)) {
    VEXLO_LOG(core_log::main(), error)
        << "GetEventUserName: IsValidSid returned FALSE! Not much I can do "
           "with an invalid SID";
    return false;
  }
  std::string name;
  std::string domain;
  std::size_t name_chars = 256;
  std::size_t domain_chars = 256;
  if (oslayer::security::lookupAccountSid(*sid, name, name_chars, domain,
                                          domain_chars,
                                          use) != oslayer::ERROR_SUCCESS) {
    return false;
  }
  // The lookup fills in a domain as well, but the event carries the name alone.
  out = cutAtCharacterBoundary(name, _msgcache::kUserCapacity - 1);
  return true;
}

bool Core03::dataString(std::span<const std::uint8_t> data, std::string &out) {
  out.clear();
  if (data.empty()) {
    return false;
  }
  const auto append = [&out](const std::string &piece) {
    // A piece goes in whole or not at all, so a hex pair is not split. The strict comparison keeps
    // the dump at least one byte below the capacity.
    if (out.size() + piece.size() < _msgcache::kDataCapacity) {
      out += piece;
    }
  };
  static constexpr char kHex[] = "0123456789abcdef";
  // The bytes 41 42 00 give "0000: 41 42 00   AB." and a line break; a ninth byte would start a
  // line at "0008: ". A short last line is not padded, so its text part begins further left.
  for (std::size_t offset = 0; offset < data.size(); offset += 8) {
    const std::size_t end = std::min(data.size(), offset + 8);
    std::ostringstream at;
    // The width of 4 is a minimum: from offset 0x10000 on, the number takes five digits.
    at << std::hex << std::setfill('0') << std::setw(4) << offset << ": ";
    append(at.str());
    for (std::size_t i = offset; i < end; ++i) {
      append({kHex[data[i] >> 4], kHex[data[i] & 0xF], ' '});
    }
    append("  ");
    for (std::size_t i = offset; i < end; ++i) {
      // The test is on plain ASCII, 0x20 to 0x7E, so the dump does not depend on the locale, and
      // control or high bytes show as dots.
      const bool printable = data[i] >= 0x20 && data[i] < 0x7F;
      append(std::string(1, printable ? static_cast<char>(data[i]) : '.'));
    }
    append("\r\n");
  }
  return true;
}
