// oslayer/eventlog/classic_message.h
//
// Message files and message formatting for the classic event-log interface. On Windows an event
// source names its message files (EventMessageFile, ParameterMessageFile, CategoryMessageFile
// under its EventLog registry key), the reader loads each as a data module and formats a message
// of it by number with the record's insertion strings. Here a message file is an entry of the
// event-log store's catalogue, found by the path the registry value names (after environment
// expansion), compared without case as Windows compares paths. A message is read from the
// catalogue on its first use and kept while the file stays loaded, as a loaded module keeps its
// resources.
//
// Formatting expands the template as message_text.h describes: an insert whose number has no
// argument stays as written, so a record with fewer strings than its message expects renders
// "%5" and nothing is read past its arguments; arguments are inserted as they are, never
// expanded again.
//
// Thread: any. The table of loaded files is shared by the process and guarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/common/status.h"

namespace oslayer::eventlog {

// Flags of formatMessage.
inline constexpr std::uint32_t FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;
inline constexpr std::uint32_t FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr std::uint32_t FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr std::uint32_t FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr std::uint32_t FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr std::uint32_t FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr std::uint32_t FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;

// Language identifiers: 0 is "any language, in the search order", the two defaults are the
// user's and the system's; messages of this system are US English.
inline constexpr std::uint32_t LANG_NEUTRAL = 0x0000;
inline constexpr std::uint32_t LANG_USER_DEFAULT = 0x0400;
inline constexpr std::uint32_t LANG_SYSTEM_DEFAULT = 0x0800;
inline constexpr std::uint32_t LANG_EN_US = 0x0409;

// A loaded message file.
enum class MessageFileHandle : std::uint64_t {};
inline constexpr MessageFileHandle kNullMessageFile{};

// LoadLibraryEx as a data file: loads the catalogue's message file at `path` (a second load of
// the same file gives the same handle and adds a reference). ERROR_MOD_NOT_FOUND when the
// catalogue has no such file; ERROR_INVALID_PARAMETER for an empty path; the store's status when
// the store cannot be read.
[[nodiscard]] Status loadMessageFile(std::string_view path, MessageFileHandle& handle);

// FreeLibrary: drops one reference; the file's messages go with the last one.
// ERROR_INVALID_HANDLE for a handle that is not loaded.
Status freeMessageFile(MessageFileHandle handle);

// FormatMessageA for the sources this layer has: a message `message_id` of a loaded file
// (FROM_HMODULE), the system's message texts (FROM_SYSTEM, tried after the file when both are
// given), or `text` itself as the template (FROM_STRING). `args` are the insertion strings
// (ARGUMENT_ARRAY, and the only form of arguments here); IGNORE_INSERTS copies inserts unchanged.
// The width in the low byte must be 0 (the template's line ends kept): no line wrapping is done
// here, so any other width is ERROR_INVALID_PARAMETER.
// Without ALLOCATE_BUFFER the text and its terminator must fit `size` characters, else
// ERROR_INSUFFICIENT_BUFFER; with it `size` is only a minimum. ERROR_MR_MID_NOT_FOUND when no
// source holds the message, ERROR_RESOURCE_LANG_NOT_FOUND when the file holds it in other
// languages only, ERROR_INVALID_HANDLE for a file that is not loaded.
[[nodiscard]] Status formatMessage(std::uint32_t flags, MessageFileHandle file,
                                   std::uint32_t message_id, std::uint32_t language_id,
                                   std::string& out, std::size_t size,
                                   const std::vector<std::string>& args = {},
                                   std::string_view text = {});

}  // namespace oslayer::eventlog
