// oslayer/eventlog/channel_api.h
//
// The channel interface of the event-log stand-in, as the channel engine calls the platform's:
// pull subscriptions with a signal event, batches of record handles, rendering of system values,
// chosen values and XML, bookmarks, publisher metadata and message formatting. Texts cross in
// UTF-16 (std::u16string), and sizes are counted as the platform counts them, so the engine's
// two-call protocol (ask for the size, then render) works unchanged:
//   - render(): sizes in bytes. XML and bookmarks take (characters + 1) * 2 bytes; value arrays
//     take kVariantSize bytes per value plus the data the values point to.
//   - formatMessage(): sizes in UTF-16 units, terminator included.
//   A buffer that is too small gives ERROR_INSUFFICIENT_BUFFER with the size needed.
//
// Subscriptions (pull only; the query must be "*"):
//   EvtSubscribeToFutureEvents      records added after the call
//   EvtSubscribeStartAtOldestRecord every record the channel holds, then the new ones
//   EvtSubscribeStartAfterBookmark  records after the bookmark's record of this channel (every
//                                   record when the bookmark has none for it); with
//                                   EvtSubscribeStrict, ERROR_NOT_FOUND when that record is gone
// The signal event is set while records are waiting: at subscribe when some already are, when
// any process adds records to the channel, and after next() when more are waiting. next() hands
// records in record-id order, at most the count asked, and answers ERROR_NO_MORE_ITEMS at once
// when none is waiting (it never waits and never times out).
//
// Handles are process-wide and thread-safe; every handle is closed with close(). A record
// handle keeps its record, so rendering it later is unaffected by clears.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/common/status.h"
#include "oslayer/security/sid.h"
#include "oslayer/sync/signal_event.h"

namespace oslayer::eventlog {

enum class EvtHandle : std::uint64_t {};
inline constexpr EvtHandle kNullEvtHandle{};

// Subscription flags.
inline constexpr std::uint32_t EvtSubscribeToFutureEvents = 1;
inline constexpr std::uint32_t EvtSubscribeStartAtOldestRecord = 2;
inline constexpr std::uint32_t EvtSubscribeStartAfterBookmark = 3;
inline constexpr std::uint32_t EvtSubscribeStrict = 0x10000;

// Render context flags and render flags.
inline constexpr std::uint32_t EvtRenderContextValues = 0;  // the value paths given
inline constexpr std::uint32_t EvtRenderContextSystem = 1;  // the system properties
inline constexpr std::uint32_t EvtRenderContextUser = 2;    // the event data values
inline constexpr std::uint32_t EvtRenderEventValues = 0;
inline constexpr std::uint32_t EvtRenderEventXml = 1;
inline constexpr std::uint32_t EvtRenderBookmark = 2;

// Message kinds of formatMessage().
inline constexpr std::uint32_t EvtFormatMessageEvent = 1;
inline constexpr std::uint32_t EvtFormatMessageTask = 3;
inline constexpr std::uint32_t EvtFormatMessageId = 8;

// Indexes of the system-context values.
enum EvtSystemPropertyId : std::uint32_t {
  EvtSystemProviderName = 0,
  EvtSystemProviderGuid,
  EvtSystemEventID,
  EvtSystemQualifiers,
  EvtSystemLevel,
  EvtSystemTask,
  EvtSystemOpcode,
  EvtSystemKeywords,
  EvtSystemTimeCreated,
  EvtSystemEventRecordId,
  EvtSystemActivityID,
  EvtSystemRelatedActivityID,
  EvtSystemProcessID,
  EvtSystemThreadID,
  EvtSystemChannel,
  EvtSystemComputer,
  EvtSystemUserID,
  EvtSystemVersion,
  EvtSystemPropertyIdEND
};

enum class EvtVarType : std::uint32_t {
  Null = 0,
  String = 1,
  Byte = 4,
  UInt16 = 6,
  UInt32 = 8,
  UInt64 = 10,
  Guid = 15,
  FileTime = 17,
  Sid = 19,
  HexInt64 = 21,
};

inline constexpr std::size_t kVariantSize = 16;

// One rendered value. Null means absent.
struct EvtVariant {
  EvtVarType type = EvtVarType::Null;
  std::uint64_t number = 0;  // Byte, UInt16, UInt32, UInt64, HexInt64, FileTime
  std::u16string text;       // String
  std::string guid;          // Guid: 16 bytes as the platform lays a GUID out
  security::Sid sid;         // Sid

  bool isNull() const { return type == EvtVarType::Null; }
};

// What render() fills: `values` for EvtRenderEventValues, `text` for XML and bookmarks.
// `spare` holds nothing of meaning: render() makes values there and trades it with `values`,
// so that a caller who renders record after record into one RenderOutput reuses its room.
struct RenderOutput {
  std::vector<EvtVariant> values;
  std::u16string text;
  std::vector<EvtVariant> spare;
};

// Every call: ERROR_INVALID_HANDLE for a handle that is unknown, closed or of the wrong kind;
// ERROR_INVALID_PARAMETER for bad flags or arguments; the store's codes when it fails.

// EvtSubscribe. ERROR_EVT_CHANNEL_NOT_FOUND for an unknown channel, ERROR_EVT_INVALID_QUERY for
// a query other than "*" (or empty), ERROR_INVALID_PARAMETER without a signal event or with
// EvtSubscribeStartAfterBookmark and no bookmark.
[[nodiscard]] Status subscribe(const sync::SignalEventPtr& signal, std::u16string_view channel,
                               std::u16string_view query, EvtHandle bookmark,
                               std::uint32_t flags, EvtHandle& subscription);

// EvtNext: up to `count` record handles appended to `events` (cleared first).
// ERROR_NO_MORE_ITEMS when no record is waiting. `timeout_ms` is accepted; nothing waits.
[[nodiscard]] Status next(EvtHandle subscription, std::uint32_t count,
                          std::vector<EvtHandle>& events, std::uint32_t timeout_ms = 0);

// EvtCreateRenderContext. With EvtRenderContextValues, `value_paths` are value paths
// ("Event/EventData/Data[@Name='TargetUserName']"); ERROR_EVT_INVALID_QUERY for a bad one.
[[nodiscard]] Status createRenderContext(const std::vector<std::u16string>& value_paths,
                                         std::uint32_t flags, EvtHandle& context);

// EvtRender. EvtRenderEventValues: a context and a record handle; EvtRenderEventXml: no context
// and a record handle; EvtRenderBookmark: no context and a bookmark handle.
// ERROR_INSUFFICIENT_BUFFER with `buffer_used` = the bytes needed when `buffer_size` is smaller
// (`out` untouched); otherwise `out` filled, `buffer_used` and `property_count` set.
[[nodiscard]] Status render(EvtHandle context, EvtHandle fragment, std::uint32_t flags,
                            std::size_t buffer_size, RenderOutput& out,
                            std::uint32_t& buffer_used, std::uint32_t& property_count);

// EvtCreateBookmark: empty `bookmark_xml` makes an empty bookmark; otherwise the XML is read
// (<BookmarkList><Bookmark Channel='...' RecordId='...' IsCurrent='true'/></BookmarkList>);
// ERROR_INVALID_PARAMETER when it is not such a list.
[[nodiscard]] Status createBookmark(std::u16string_view bookmark_xml, EvtHandle& bookmark);

// EvtUpdateBookmark: the bookmark now stands at `event` (a record handle) for its channel.
[[nodiscard]] Status updateBookmark(EvtHandle bookmark, EvtHandle event);

// EvtOpenPublisherMetadata (local computer, no archive file): ERROR_FILE_NOT_FOUND when the
// catalogue has no such publisher. `locale` 0 means the catalogue's own.
[[nodiscard]] Status openPublisherMetadata(std::u16string_view publisher, std::uint32_t locale,
                                           EvtHandle& metadata);

// EvtFormatMessage (no values array): EvtFormatMessageEvent formats the record's event message
// with its event data values as %1..%n (%%n references resolved from the publisher's parameter
// messages); EvtFormatMessageTask gives the record's task name; EvtFormatMessageId the message
// `message_id`. `metadata` may be null, as for forwarded events: the message a record carries in
// RenderingInfo/Message (a forwarded event in rendered-text form) is then its event message, and
// nothing else is formatted (no publisher is opened). Order of answers:
//   ERROR_EVT_MESSAGE_NOT_FOUND  (null metadata) the record carries no rendered message, or the
//                                kind is not EvtFormatMessageEvent
//   ERROR_MUI_FILE_NOT_FOUND     the publisher's message file is not in the catalogue
//   ERROR_EVT_MESSAGE_LOCALE_NOT_FOUND  the metadata's locale is not the message file's
//   ERROR_EVT_MESSAGE_NOT_FOUND  no such message (no task name, no task, no message)
//   ERROR_INSUFFICIENT_BUFFER    `buffer_units` too small; `buffer_used` = units needed
//   ERROR_EVT_UNRESOLVED_VALUE_INSERT  the text is filled, but an insert had no value (it stays
//                                as written in the text)
[[nodiscard]] Status formatMessage(EvtHandle metadata, EvtHandle event, std::uint32_t message_id,
                                   std::uint32_t flags, std::size_t buffer_units,
                                   std::u16string& text, std::uint32_t& buffer_used);
// The same with the text in UTF-8, as the stand-in holds it, for a caller that would only turn
// the UTF-16 back into UTF-8: no conversion either way. Sizes still count UTF-16 units as above,
// and text that is not well-formed comes out as its way through UTF-16 would make it.
[[nodiscard]] Status formatMessage(EvtHandle metadata, EvtHandle event, std::uint32_t message_id,
                                   std::uint32_t flags, std::size_t buffer_units,
                                   std::string& text, std::uint32_t& buffer_used);

// One value of a record's event data as its event XML holds it: an EventData/Data element by its
// Name ("Data" when it has none), or, for a record with UserData instead, an element of UserData's
// child element by its element name, with its text.
struct EvtDataValue {
  std::string_view name;
  std::string_view value;
};

// The event data of a record handle in document order, UTF-8, `values` cleared first (empty when
// the record has none), read from what the stand-in keeps beside the record instead of rendering
// and reading its XML. The views stay valid until the record handle is closed.
// The platform gives names only through the event XML; this is the stand-in's way to what that
// XML holds. ERROR_INVALID_HANDLE for anything but an open record handle.
[[nodiscard]] Status renderEventData(EvtHandle event, std::vector<EvtDataValue>& values);

// EvtClose. Closing a subscription stops its signalling.
Status close(EvtHandle handle);

}  // namespace oslayer::eventlog
