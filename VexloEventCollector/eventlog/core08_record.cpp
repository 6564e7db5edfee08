// The channel engine's handling of one record: rendering, typing, the
// bookmark, matching, the details of a wanted record and the hand-over to the
// service, with the rule that decides when the bookmark is stored.
#include <algorithm>
#include <array>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/core08.h"
#include "VexloEventCollector/eventlog/detail/core_logging.h"
#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "oslayer/common/status.h"
#include "oslayer/eventlog/event_record.h"
#include "oslayer/eventlog/event_store.h"
#include "oslayer/eventlog/event_xml.h"
#include "oslayer/security/account_lookup.h"
#include "vexlo/events/event_buffer.h"
#include "vexlo/foundation/character_boundary.h"
#include "vexlo/foundation/common.h"

namespace {

using core_log::trace;
using Vexlo::cutAtCharacterBoundary;

namespace evt = oslayer::eventlog;
using oslayer::Status;

// advanceCounter steps over this value: the number after 0xFFFFFFFE is 1, not 0xFFFFFFFF.
constexpr std::uint32_t kMaxCounter = 0xFFFFFFFFu;
// Log bit that queueUsbRecord passes to FastCheckObjective, where processEvent passes the bit of
// its channel.
constexpr std::uint32_t kUsbLogBit = 16;
// Five invalid records in a row are skipped as handled. The sixth makes processEvent return false
// and starts the count again.
constexpr std::int32_t kInvalidDataLimit = 5;
constexpr std::uint64_t kAuditFailureKeyword = 0x0010000000000000ULL;
constexpr std::uint64_t kAuditSuccessKeyword = 0x0020000000000000ULL;

// Folds an index past the end and a null variant into one nullptr, so callers have a single case
// to test. The pointer refers into the vector and is good only until the next render into the same
// output.
const evt::EvtVariant *valueAt(const std::vector<evt::EvtVariant> &values,
                               std::size_t index) {
  if (index >= values.size() || values[index].isNull()) {
    return nullptr;
  }
  return &values[index];
}

std::string toUtf8(std::u16string_view text) {
  return text.empty() ? std::string() : Vexlo::toNarrowString(text);
}

// The bit is what FastCheckObjective compares, the name is the text put into the record. The name
// points to a string literal, so copies of this struct own nothing.
struct EventType {
  std::int32_t bit;
  const char *name;
};

// Levels name the type; audit records (level 0) say it in their keywords.
EventType eventTypeOf(std::uint64_t level, std::uint64_t keywords) {
  // Both the small level numbers and some levels that equal the type's own bit are accepted: level
  // 5 and level 64 both give bit 64. The number 4 is read as a level, so it gives Information with
  // bit 2, not the Error type whose bit is 4.
  switch (level) {
  case 1:
  case 32:
    return {32, "Critical"};
  case 2:
    return {4, "Error"};
  case 3:
    return {1, "Warning"};
  case 4:
    return {2, "Information"};
  case 5:
  case 64:
    return {64, "Verbose"};
  case 6:
  case 128:
    return {128, "ActivityTracing"};
  default:
    break;
  }
  // Failure is tested before success, so a record carrying both keywords counts as a Failure
  // Audit. Level 0 with neither keyword falls through to Information.
  if ((keywords & kAuditFailureKeyword) != 0 || level == 8) {
    return {8, "Failure Audit"};
  }
  if ((keywords & kAuditSuccessKeyword) != 0 || level == 16) {
    return {16, "Success Audit"};
  }
  return {2, "Information"};
}

// "Tue Jan 05 13:04:05 2021", in English whatever the locale.
std::string dateText(std::uint64_t file_time, bool utc) {
  static constexpr std::array<const char *, 7> kDays = {
      "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char *, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun",
      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The times are unsigned, so for an earlier time the subtraction below would wrap to a huge
  // value instead of going negative.
  if (file_time < evt::kFileTimeUnixEpoch) {
    return "not yet";
  }
  // File times count in units of 100 nanoseconds, so ten million make one second. The fraction is
  // dropped.
  const auto seconds = static_cast<std::time_t>(
      (file_time - evt::kFileTimeUnixEpoch) / 10000000ULL);
  std::tm parts{};
  if ((utc ? gmtime_r(&seconds, &parts) : localtime_r(&seconds, &parts)) ==
      nullptr) {
    return "not yet";
  }
  // Written by hand: a stream per record cost more than the rest of the date.
  std::string text;
  text.reserve(_msgcache::kDateCapacity);
  // Writes exactly two digits: 7 becomes "07", and of a larger number the last two digits remain.
  // It needs a value that is not negative, which the range check on the year ensures.
  const auto two = [&text](int value) {
    text += static_cast<char>('0' + value / 10 % 10);
    text += static_cast<char>('0' + value % 10);
  };
  // The remainders here and for the month keep the index inside its table whatever the field
  // holds.
  text.append(kDays[static_cast<std::size_t>(parts.tm_wday) % 7]).append(1, ' ');
  text.append(kMonths[static_cast<std::size_t>(parts.tm_mon) % 12]).append(1, ' ');
  two(parts.tm_mday);
  text += ' ';
  two(parts.tm_hour);
  text += ':';
  two(parts.tm_min);
  text += ':';
  two(parts.tm_sec);
  text += ' ';
  const int year = parts.tm_year + 1900;
  // A four-digit year is written as two pairs, 2021 as 20 and 21. Other years would lose digits or
  // their sign that way and go through to_string.
  if (year >= 0 && year <= 9999) {
    two(year / 100);
    two(year % 100);
  } else {
    text += std::to_string(year);
  }
  return cutAtCharacterBoundary(text, _msgcache::kDateCapacity - 1);
}

// Returns false for an invalid SID alone. A valid SID that finds no account returns true and
// leaves record.user as the caller set it, which is "N/A" in detailRecord.
bool userFromSid(_msgcache &record, const oslayer::security::Sid &sid) {
  if (!oslayer::security::isValidSid(&sid)) {
    VEXLO_LOG(core_log::main(), error)
        << "GetEventUserName: IsValidSid returned FALSE! Not much I can do "
           "with "
           "an invalid SID, Event will have N/A for Username";
    return false;
  }
  std::string name;
  std::string domain;
  std::size_t name_chars = 256;
  std::size_t domain_chars = 256;
  oslayer::security::SidNameUse use{};
  if (oslayer::security::lookupAccountSid(sid, name, name_chars, domain,
                                          domain_chars,
                                          use) != oslayer::ERROR_SUCCESS ||
      name.empty()) {
    return true;
  }
  // The user reads "domain\name", or just the name where the lookup gave no domain.
  record.user =
      cutAtCharacterBoundary(domain.empty() ? name : domain + "\\" + name,
                             _msgcache::kUserCapacity - 1);
  return true;
}

} // namespace

// Reports the ids strictly between the last one read and first_read. With read_up_to 10 and
// first_read 15 that is 15 - 10 - 1 = 4 records, 11 to 14.
void Core08::countRecordsLost(Channel &channel, std::uint64_t read_up_to,
                              std::uint64_t first_read) {
  // lostUpTo remembers how far losses were already reported, so a gap met twice is counted once.
  // After the loss of 11 to 14 it is 14, and a second call with first_read 15 finds 15 > 15 false.
  const std::uint64_t counted = std::max(read_up_to, channel.lostUpTo);
  if (first_read > counted + 1) {
    core_log::recordsRemovedUnread(toUtf8(channel.name),
                                   first_read - counted - 1);
    channel.lostUpTo = first_read - 1;
  }
}

// Decides whether a gap in the ids before record_id is a real loss. processEvent asks only after
// it has seen such a gap, so the log is not queried for each record.
bool Core08::lostRecordsBefore(const Channel &channel,
                               std::uint64_t record_id) {
  // Logs lose records from their oldest end only: while one older than this
  // is still there, nothing before it was lost. Ids skipped were records
  // only where the log numbers its records itself, one after another;
  // records imported with their own ids skip ids that were never given.
  Status status = oslayer::ERROR_SUCCESS;
  const auto store = evt::processEventStore(status);
  evt::ChannelInfo info;
  if (!store || store->channelInfo(toUtf8(channel.name), info) !=
                    oslayer::ERROR_SUCCESS) {
    // When the log can't be asked, the gap is taken as a loss rather than passed over in silence.
    return true;
  }
  if (info.record_count == 0) {
    return true;  // cleared since
  }
  // The second test checks that the ids have no holes. Oldest 101, last 200 and 100 records give
  // 200 - 101 + 1 = 100, so the log numbers one after another. With 80 records the ids have holes
  // and a gap proves nothing.
  return info.oldest_record_id >= record_id &&
         info.last_record_id - info.oldest_record_id + 1 == info.record_count;
}

std::uint32_t Core08::advanceCounter(std::uint32_t counter) const {
  const std::uint32_t next = counter + 1;
  return next == kMaxCounter ? 1 : next;
}

// Returns true when the record is dealt with, which includes unwanted records and tolerated
// invalid ones. It returns false when rendering fails, when invalid records pass the limit, or
// when the event is refused; in that last case refused_ holds the reason. The cheap checks run
// first, and counters and positions move only after the event is accepted.
bool Core08::processEvent(evt::EvtHandle event, Channel &channel) {
  _msgcache record;

  // The system values: one render into a buffer as large as the largest
  // record's so far, a second one only for a larger record. The output is the
  // engine's, kept for its room.
  const std::vector<evt::EvtVariant> &values = system_output_.values;
  {
    // The values reference above looks into this same object, so the render fills what the rest of
    // the method reads.
    evt::RenderOutput &out = system_output_;
    std::uint32_t used = 0;
    std::uint32_t count = 0;
    Status status =
        evt::render(system_context_, event, evt::EvtRenderEventValues,
                    values_buffer_bytes_, out, used, count);
    if (status == oslayer::ERROR_INSUFFICIENT_BUFFER) {
      // The larger size is kept for later records. userFromEventData offers and raises the same
      // size, so growth in either place serves both.
      values_buffer_bytes_ = used;
      status = evt::render(system_context_, event, evt::EvtRenderEventValues,
                           used, out, used, count);
      if (status != oslayer::ERROR_SUCCESS) {
        VEXLO_LOG(core_log::main(), error)
            << "Couldn't Render Event[2]!. Error = " << status;
        return false;
      }
    } else if (status == oslayer::ERROR_INVALID_DATA) {
      VEXLO_LOG(core_log::main(), warning)
          << "Attempted to process invalid event data.";
      // Returning true lets the caller go on to the next record, so a few damaged ones don't stop
      // the channel.
      if (invalid_data_count_ < kInvalidDataLimit) {
        ++invalid_data_count_;
        return true;
      }
      VEXLO_LOG(core_log::main(), error)
          << "Encountered a consecutive number of events with invalid data.";
      invalid_data_count_ = 0;
      return false;
    } else if (status != oslayer::ERROR_SUCCESS) {
      VEXLO_LOG(core_log::main(), error)
          << "Couldn't Render Event!. Error = " << status;
      return false;
    }
  }
  // A record that renders ends the run, so only consecutive invalid records reach the limit.
  invalid_data_count_ = 0;

  // Absent values read as 0. A record without a level is therefore typed by its keywords, and one
  // without an id is not a first reading.
  const auto number = [&](std::size_t index) -> std::uint64_t {
    const evt::EvtVariant *value = valueAt(values, index);
    return value != nullptr ? value->number : 0;
  };
  record.recordId = number(evt::EvtSystemEventRecordId);
  // A record read again after the queues refused it is counted once.
  const std::uint64_t read_before = channel.lastRecordRead;
  const bool first_reading = record.recordId > read_before;
  // The maximum keeps the position from moving back when an older record is read again. It has to
  // come after read_before was taken, or no record would look new.
  channel.lastRecordRead = std::max(channel.lastRecordRead, record.recordId);
  if (core_log::detailed(Vexlo::log::debug)) {
    VEXLO_LOG(core_log::main(), debug)
        << "Processing event #" << record.recordId;
  }
  // With missedAfter set, the gap after that id is counted without asking the log. It is cleared
  // at once, so it applies to one record only.
  if (channel.missedAfter != 0) {
    countRecordsLost(channel, channel.missedAfter, record.recordId);
    channel.missedAfter = 0;
  } else if (read_before != 0 || channel.subscribedAfter) {
    // The subscription goes on past records the log overwrote (or lost in a
    // clear) while this run was behind it.
    const std::uint64_t read_up_to =
        std::max(read_before, channel.subscribedAfter.value_or(0));
    // After reading up to 100, record 101 follows directly and costs no query. Record 105 leaves
    // 101 to 104 open, and lostRecordsBefore decides whether they count.
    if (record.recordId > read_up_to + 1 &&
        lostRecordsBefore(channel, record.recordId)) {
      countRecordsLost(channel, read_up_to, record.recordId);
    }
  }
  // Only the low 16 bits are kept as the event id, so the policies compare the short id.
  record.eventId =
      static_cast<std::int32_t>(number(evt::EvtSystemEventID) & 0xFFFF);
  trace([&] {
    return "Grabbing pValues[EvtSystemEventID].UInt16Val : '" +
           std::to_string(record.eventId) + "'";
  });

  if (const evt::EvtVariant *log = valueAt(values, evt::EvtSystemChannel)) {
    trace([&] {
      return "Grabbing pValues[EvtSystemChannel].StringVal : '" +
             Vexlo::escapeControlCharacters(toUtf8(log->text)) + "'";
    });
    // The name the record carries goes before the name of the subscribed channel, which is used
    // only when the record has none.
    record.logName = log->text.substr(0, _msgcache::kLogNameCapacity - 1);
  } else {
    VEXLO_LOG(core_log::main(), trace)
        << "Found nullptr : pValues[EvtSystemChannel].StringVal : '' : using "
           "triggered EventLogSourceName '"
        << Vexlo::escapeControlCharacters(toUtf8(channel.name)) << "'";
    record.logName = channel.name.substr(0, _msgcache::kLogNameCapacity - 1);
  }

  const evt::EvtVariant *provider = valueAt(values, evt::EvtSystemProviderName);
  // A view into the rendered values, not a copy: system_output_ must not be rendered into again
  // while it is in use.
  const std::u16string_view provider_name =
      provider != nullptr ? std::u16string_view(provider->text) : u"";
  record.source = toUtf8(provider_name);
  if (record.source.empty()) {
    VEXLO_LOG(core_log::main(), error)
        << "ERROR: getting CurrentEvent->SourceName : EvtSystemProviderName "
           "converted to empty string : Using Hex data";
    std::ostringstream hex;
    hex << std::hex;
    // Each unit is written as hex followed by a space, so 0xD800 gives "d800 ". Where the provider
    // name itself is absent there are no units and the source stays empty.
    for (const char16_t unit : provider_name) {
      hex << static_cast<unsigned>(unit) << ' ';
    }
    record.source =
        cutAtCharacterBoundary(hex.str(), _msgcache::kSourceCapacity - 1);
  } else {
    // characterBoundary gives the cut position, so shortening the name does not split a UTF-8
    // character.
    record.source.resize(Vexlo::characterBoundary(
        record.source, _msgcache::kSourceCapacity - 1));
  }

  record.keywords = number(evt::EvtSystemKeywords);
  const EventType type =
      eventTypeOf(number(evt::EvtSystemLevel), record.keywords);
  // Both the bit and the id must be set before FastCheckObjective, which decides on them and the
  // log bit alone.
  record.eventTypeBit = type.bit;
  record.eventType = type.name;

  // The bookmark moves past every rendered record, wanted or not.
  std::u16string bookmark_xml;
  // Stays false if either the update or the rendering fails. The record is still processed, and
  // the null pointer made from it tells applyBookmarkRule that there is no text to store.
  bool has_bookmark = false;
  {
    Status status = evt::updateBookmark(channel.bookmark, event);
    if (status == oslayer::ERROR_SUCCESS) {
      status = renderBookmark(channel.bookmark, bookmark_xml);
      has_bookmark = status == oslayer::ERROR_SUCCESS;
    }
    if (status != oslayer::ERROR_SUCCESS) {
      VEXLO_LOG(core_log::main(), error)
          << "Error rendering bookmark: " << status;
    }
  }
  const std::u16string *bookmark = has_bookmark ? &bookmark_xml : nullptr;

  trace([&] {
    return "Checking Event against audit policies: CurrentEvent->SourceName [" +
           Vexlo::escapeControlCharacters(record.source) +
           "] : CurrentEvent->ShortEventID [" +
           std::to_string(record.eventId) + "]";
  });
  // This check needs no user or message, so unwanted records are turned away before the costly
  // lookups in detailRecord. The bookmark rule still runs for them, or a long run of unwanted
  // records would be read again after a restart.
  if (!FastCheckObjective(record.eventId, record.eventTypeBit,
                          static_cast<std::int32_t>(channel.logBit))) {
    applyBookmarkRule(channel, bookmark);
    return true;
  }
  record.criticality = {0, 4, 4, 4, 0, 1};
  trace("FastCheckObjective Passed, detailing event");
  detailRecord(record, event, values, first_reading);

  // Matching works on a copy, and the record takes the result only when a policy matched.
  Criticalities criticalities = record.criticality;
  // Compares the user, message and source, so it can run only after detailRecord has filled them.
  if (!matchCandidates(record.eventId, &record.user, &record.message,
                       &record.source, criticalities, 0)) {
    applyBookmarkRule(channel, bookmark);
    return true;
  }
  record.criticality = criticalities;
  // This number and the event counter are taken here but advanced only after delivery. A refused
  // record therefore uses up no number.
  record.trailingNumber = static_cast<std::int32_t>(channel.queuedCounter);
  record.eventCounter = nextEventCounter();
  if (core_log::detailed(Vexlo::log::debug)) {
    VEXLO_LOG(core_log::main(), debug)
        << "Event Matched an audit policy, passing to queues";
  }

  // Forwarded records keep the name of the machine that wrote them.
  const bool forwarded = channel.logBit == kForwardedLogBit;
  // The host has to be copied out before the record is moved into buildEvent, since its fields
  // can't be relied on afterwards.
  std::string forwarded_host =
      forwarded ? cutAtCharacterBoundary(toUtf8(record.computer),
                                         _msgcache::kComputerCapacity - 1)
                : std::string();
  // The record is done with here: its message moves into the event.
  std::shared_ptr<WindowsAgentEvent> built = buildEvent(std::move(record));
  if (forwarded) {
    built->setHost(std::move(forwarded_host));
  }
  if (bookmark != nullptr) {
    // The event carries its own position, which lets its delivery store the bookmark later.
    built->setBookmark(channel.bookmarkName, *bookmark);
  }
  if (event_xml_) {
    built->setXml(renderEventXml(event));
  }
  // Stored before the event is queued, so that its delivery, which stores a
  // later position, is the last write.
  storePendingBookmark(channel);
  // On refusal the method leaves before the counters, lastQueued and resumeXml change. The pending
  // position stored just above belongs to an earlier record, so the refused one is not skipped.
  if (!deliverEvent(built)) {
    refused_ = "Unable to queue event - cache is full";
    return false;
  }
  noteQueued();
  channel.queuedCounter = advanceCounter(channel.queuedCounter);
  setEventCounter(static_cast<std::int32_t>(
      advanceCounter(static_cast<std::uint32_t>(nextEventCounter()))));
  // Held weakly: the channel can see whether the event still exists without keeping it alive.
  channel.lastQueued = built;
  // The local pointer still owns the event here, so the rule sees lastQueued as alive. It moves
  // resumeXml on and leaves the storing to the delivery.
  applyBookmarkRule(channel, bookmark);
  return true;
}

void Core08::applyBookmarkRule(Channel &channel,
                               const std::u16string *bookmark_xml) {
  if (bookmark_xml != nullptr) {
    // resumeXml follows each record that has a bookmark text, even when the checks below keep that
    // position from being stored.
    channel.resumeXml = *bookmark_xml;
  }
  // While an event of the channel is still held (by a queue, or the latest
  // events after delivery), storing a later position now could lose that
  // event at a crash; its delivery stores the bookmark instead. The newest
  // event may be gone while an older one is still held by a queue. Without a
  // text for this record the stored one stays: an empty value would restart
  // the channel at future records.
  if (!channel.lastQueued.expired() || bookmark_xml == nullptr ||
      holdsRecords(channel.bookmarkName)) {
    return;
  }
  // Only marked here, not written. Each later unwanted record replaces the text, so a run of them
  // costs one store when storePendingBookmark is called.
  channel.pendingXml = *bookmark_xml;
  channel.pending = true;
}

// Writes the last marked position, if there is one. processEvent calls it before queueing, because
// a store made after the delivery could put an older position over a newer one.
void Core08::storePendingBookmark(Channel &channel) {
  if (!channel.pending) {
    return;
  }
  channel.pending = false;
  storeEnginePosition(channel.bookmarkName, channel.pendingXml);
}

// Fills in what matching and the finished event need. Its result tells whether a message was
// settled through the publisher's metadata; processEvent ignores it and matches with whatever was
// found.
bool Core08::detailRecord(_msgcache &record, evt::EvtHandle event,
                          const std::vector<evt::EvtVariant> &values,
                          bool first_reading) {
  // The defaults come first, so each lookup that fails or has no value leaves a readable text
  // behind.
  record.computer = u"unknown";
  record.dateText = "not yet";
  record.user = "N/A";
  record.sidType = "N/A";
  record.category = "None";

  if (const evt::EvtVariant *time =
          valueAt(values, evt::EvtSystemTimeCreated)) {
    record.dateText = dateText(time->number, useUtc());
  }
  if (const evt::EvtVariant *computer =
          valueAt(values, evt::EvtSystemComputer)) {
    record.computer =
        computer->text.substr(0, _msgcache::kComputerCapacity - 1);
  }
  if (const evt::EvtVariant *sid = valueAt(values, evt::EvtSystemUserID)) {
    // A SID in the system values decides alone: if it is invalid or unknown, the event data is not
    // searched and the user stays "N/A".
    if (!userFromSid(record, sid->sid)) {
      trace("Failed to resolve user for event, using N/A");
    }
  } else if (!userFromEventData(record, event)) {
    trace("Failed to lookup User From SysetmEvent, using N/A");
  }

  const evt::EvtVariant *provider = valueAt(values, evt::EvtSystemProviderName);
  const std::u16string_view provider_name =
      provider != nullptr ? std::u16string_view(provider->text) : u"";
  // Searched with the view, so a provider already in the cache costs no string copy. The key is
  // copied only on insertion.
  auto cached = publishers_.find(provider_name);
  if (cached == publishers_.end()) {
    PublisherEntry entry;
    entry.error = evt::openPublisherMetadata(provider_name, 0, entry.metadata);
    // Failures are cached too, with a null handle and their error. A provider without metadata is
    // thus not opened again for each record until clearPublisherCache runs.
    if (entry.error != oslayer::ERROR_SUCCESS) {
      entry.metadata = evt::kNullEvtHandle;
    }
    cached = publishers_.emplace(std::u16string(provider_name), entry).first;
  }
  const PublisherEntry &publisher = cached->second;
  if (publisher.metadata == evt::kNullEvtHandle) {
    messageWithoutPublisher(record, event, publisher.error, first_reading);
    return false;
  }
  const evt::EvtVariant *task = valueAt(values, evt::EvtSystemTask);
  // Task 0 is treated as no task, and the category stays "None".
  if (task != nullptr && task->number != 0) {
    lookupTaskName(record, publisher.metadata, event);
  }
  return formatMessage(record, publisher.metadata, event);
}

// Looks for a user in the record's own data when the system values hold no SID. It returns false
// only if rendering fails; finding no name is still true and leaves the user unchanged.
bool Core08::userFromEventData(_msgcache &record, evt::EvtHandle event) {
  // A separate output is needed because detailRecord still reads the system values after this
  // call, and rendering into system_output_ would overwrite them.
  evt::RenderOutput &out = user_output_;
  std::uint32_t used = 0;
  std::uint32_t count = 0;
  Status status = evt::render(values_context_, event, evt::EvtRenderEventValues,
                              values_buffer_bytes_, out, used, count);
  if (status == oslayer::ERROR_INSUFFICIENT_BUFFER) {
    values_buffer_bytes_ = used;
    status = evt::render(values_context_, event, evt::EvtRenderEventValues,
                         used, out, used, count);
    if (status != oslayer::ERROR_SUCCESS) {
      VEXLO_LOG(core_log::main(), error)
          << "Couldn't Render Event[2]!. Error = " << status;
      return false;
    }
  } else if (status != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(core_log::main(), error)
        << "Couldn't Render User!. Error = " << status;
    return false;
  }
  const auto &data = out.values;
  // Takes one pair of name and domain by index. Without a name it changes nothing and returns
  // false, so the next pair can be tried; without a domain the name stands alone.
  const auto user = [&](std::size_t name_index, std::size_t domain_index) {
    const evt::EvtVariant *name = valueAt(data, name_index);
    if (name == nullptr) {
      return false;
    }
    const evt::EvtVariant *domain = valueAt(data, domain_index);
    record.user = cutAtCharacterBoundary(
        domain != nullptr ? toUtf8(domain->text) + "\\" + toUtf8(name->text)
                          : toUtf8(name->text),
        _msgcache::kUserCapacity - 1);
    return true;
  };
  // The values at 0 and 1 are preferred, and those at 2 and 3 are used only when there is no first
  // name.
  if (!user(0, 1)) {
    user(2, 3);
  }
  return true;
}

// Returns true in every case: a task name that can't be found only leaves the category as it was.
bool Core08::lookupTaskName(_msgcache &record, evt::EvtHandle metadata,
                            evt::EvtHandle event) {
  // The first call offers the room the longest name so far needed: one call
  // for most records. Texts come in UTF-8, as the lines carry them.
  std::string text;
  std::uint32_t used = 0;
  Status status = evt::formatMessage(metadata, event, 0, evt::EvtFormatMessageTask,
                                     task_units_, text, used);
  if (status == oslayer::ERROR_INSUFFICIENT_BUFFER) {
    task_units_ = std::max(task_units_, used);
    status = evt::formatMessage(metadata, event, 0, evt::EvtFormatMessageTask,
                                used, text, used);
  }
  if (status == oslayer::ERROR_SUCCESS) {
    record.category =
        cutAtCharacterBoundary(text, _msgcache::kCategoryCapacity - 1);
  }
  return true;
}

// True means the message is settled, even where an unresolved insert left it without new text.
// False tells messageWithoutPublisher to fall back to the event data.
bool Core08::formatMessage(_msgcache &record, evt::EvtHandle metadata,
                           evt::EvtHandle event) {
  // The first call offers the room the longest message so far needed: one
  // call for most records. Only the buffer's size decides between success and
  // ERROR_INSUFFICIENT_BUFFER, so a first call that fits answers what the
  // second would have. The text comes in UTF-8, as the line carries it.
  std::string text;
  std::uint32_t used = 0;
  const Status first = evt::formatMessage(
      metadata, event, 0, evt::EvtFormatMessageEvent, message_units_, text, used);
  Status second = first;
  if (first == oslayer::ERROR_INSUFFICIENT_BUFFER) {
    // Saved because the second call writes its own size into used, and the check after it compares
    // the two.
    const std::uint32_t needed = used;
    message_units_ = std::max(message_units_, needed);
    second = evt::formatMessage(metadata, event, 0, evt::EvtFormatMessageEvent,
                                needed, text, used);
    // The platform still calls the buffer too small while asking for no more than it was given.
    // Another attempt with that size would not help, so the message is left as it is.
    if (second == oslayer::ERROR_INSUFFICIENT_BUFFER && used <= needed) {
      VEXLO_LOG(core_log::main(), warning)
          << "EvtFormatMessageEvent Error 2: buffer looks ok";
      return true;
    }
  }
  // When the first call needed no retry, second still equals first, so one set of checks serves
  // both paths.
  if (first == oslayer::ERROR_INSUFFICIENT_BUFFER ||
      first == oslayer::ERROR_SUCCESS ||
      first == oslayer::ERROR_EVT_UNRESOLVED_VALUE_INSERT) {
    if (second == oslayer::ERROR_SUCCESS) {
      record.message = std::move(text);
      record.fitMessageCapacity();
      return true;
    }
    if (second == oslayer::ERROR_EVT_UNRESOLVED_VALUE_INSERT) {
      VEXLO_LOG(core_log::main(), warning)
          << "EvtFormatMessageEvent Error 2: unresolved value insert";
      return true;
    }
    VEXLO_LOG(core_log::main(), warning)
        << "EvtFormatMessageEvent Error 2: " << second;
    return false;
  }
  if (first == oslayer::ERROR_EVT_MESSAGE_LOCALE_NOT_FOUND ||
      first == oslayer::ERROR_MUI_FILE_NOT_FOUND) {
    VEXLO_LOG(core_log::main(), debug)
        << "Cannot read event metadata - locale resource not found: Provider ["
        << Vexlo::escapeControlCharacters(record.source) << "], EventID ["
        << record.eventId << "], EventType ["
        << Vexlo::escapeControlCharacters(toUtf8(record.logName))
        << "], ErrorID " << first << ". Contact the provider "
        << Vexlo::escapeControlCharacters(record.source)
        << " for appropriate MultiLanguage User Interface (MUI)";
    VEXLO_LOG(core_log::main(), warning)
        << "EvtFormatMessageEvent Error 2: " << first;
    return false;
  }
  VEXLO_LOG(core_log::main(), debug)
      << "EvtFormatMessageEvent Error code: " << first;
  return false;
}

void Core08::messageWithoutPublisher(_msgcache &record, evt::EvtHandle event,
                                     std::uint32_t error, bool first_reading) {
  // A record read again after a refusal is not counted twice. Its message is still built, since
  // each reading starts with an empty record.
  if (first_reading) {
    // try_emplace keeps an existing entry, so firstRecordId stays that of the first record for
    // this channel and provider. The count starts at 0 and the line below raises it to 1.
    auto [missing, first] = missing_publishers_.try_emplace(
        {record.logName, record.source}, MissingPublisher{record.recordId, 0});
    ++missing->second.records;
    if (first) {
      VEXLO_LOG(core_log::main(), warning)
          << "Task and Event metadata cannot be found: EvtSystemProviderName ["
          << Vexlo::escapeControlCharacters(record.source) << "] : EventID["
          << record.eventId
          << "] : GetLastError : " << error << " : Channel ["
          << Vexlo::escapeControlCharacters(toUtf8(record.logName))
          << "] : first EventRecordID ["
          << missing->second.firstRecordId
          << "]; later records of this channel and provider are counted";
    }
  }
  // Without metadata the platform formats the message the record carries.
  if (formatMessage(record, evt::kNullEvtHandle, event)) {
    return;
  }
  // Otherwise its event data as "Name=value" pairs, from the values the
  // record handle keeps (not its XML rendered and read again).
  if (evt::renderEventData(event, event_data_) != oslayer::ERROR_SUCCESS) {
    // Whatever a failed call left in the list is dropped, and the message then ends up empty.
    event_data_.clear();
  }
  std::size_t size = 0;
  for (const evt::EvtDataValue &value : event_data_) {
    // The 2 covers the equals sign and the separating space. "User" with "bob" counts 4 + 3 + 2 =
    // 9, one more than the first pair uses because no space precedes it.
    size += value.name.size() + value.value.size() + 2;
  }
  record.message.clear();
  record.message.reserve(size);
  for (const evt::EvtDataValue &value : event_data_) {
    if (!record.message.empty()) {
      record.message += ' ';
    }
    record.message.append(value.name).append(1, '=').append(value.value);
  }
  event_data_.clear();
  record.fitMessageCapacity();
}

// The first call offers no room and only learns the size, the second fetches the text. On failure
// the result is an empty string, and the event is still queued with it.
std::string Core08::renderEventXml(evt::EvtHandle event) {
  evt::RenderOutput out;
  std::uint32_t used = 0;
  std::uint32_t count = 0;
  const Status first = evt::render(evt::kNullEvtHandle, event,
                                   evt::EvtRenderEventXml, 0, out, used, count);
  std::string xml;
  if (first == oslayer::ERROR_INSUFFICIENT_BUFFER) {
    const Status second =
        evt::render(evt::kNullEvtHandle, event, evt::EvtRenderEventXml, used,
                    out, used, count);
    if (second == oslayer::ERROR_SUCCESS) {
      xml = toUtf8(out.text);
    } else {
      VEXLO_LOG(core_log::main(), error)
          << "Couldn't Render Event XM. Error = " << second;
    }
  } else if (first != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(core_log::main(), error)
        << "Couldn't Render Event XML. Error = " << first;
  }
  VEXLO_LOG(core_log::main(), debug) << Vexlo::escapeControlCharacters(xml);
  return xml;
}

// Queues one record from the USB buffer. True lets drainUsbEvents remove it, whether it was queued
// or not wanted; false means it was refused and has to stay.
bool Core08::queueUsbRecord(_msgcache &record) {
  record.eventCounter = nextEventCounter();
  record.computer = Vexlo::toWideString(
      cutAtCharacterBoundary(hostAddress(), _msgcache::kComputerCapacity - 1));
  // Passed without a move, unlike in processEvent, because the buffer keeps the record for another
  // attempt if delivery is refused.
  std::shared_ptr<WindowsAgentEvent> event = buildEvent(record);
  if (!FastCheckObjective(record.eventId, record.eventTypeBit,
                          static_cast<std::int32_t>(kUsbLogBit))) {
    return true;
  }
  if (!deliverEvent(event)) {
    refused_ = "Could not queue USB event - cache is full";
    return false;
  }
  noteQueued();
  // Advanced only after delivery, so a refused record is given the current number again on its
  // next attempt. The counter is shared with processEvent.
  setEventCounter(static_cast<std::int32_t>(
      advanceCounter(static_cast<std::uint32_t>(nextEventCounter()))));
  return true;
}

bool Core08::drainUsbEvents(Vexlo::EventBuffer<_msgcache> &usb) {
  // Held for the whole drain, so the front record can't change between reading and removing it,
  // provided other users of the buffer take the same mutex.
  std::lock_guard lock(usb.mutex());
  while (const std::shared_ptr<_msgcache> record = usb.front()) {
    if (!queueUsbRecord(*record)) {
      return false;
    }
    // Removed only once it is dealt with. A refused record stays at the front, so the next drain
    // starts with it and the order is kept.
    usb.popFront();
  }
  return true;
}

// Writes one total for each channel and provider. Clearing the map afterwards starts new counts,
// so the next such record logs its first warning again.
void Core08::reportMissingPublishers() {
  for (const auto &[key, missing] : missing_publishers_) {
    VEXLO_LOG(core_log::main(), warning)
        << "Channel [" << Vexlo::escapeControlCharacters(toUtf8(key.first))
        << "] : " << missing.records << " record(s) of provider ["
        << Vexlo::escapeControlCharacters(key.second)
        << "] found no publisher metadata";
  }
  missing_publishers_.clear();
}

// The cache owns the metadata handles, so they are closed before the entries go. Cached failures
// hold a null handle and are skipped; once cleared, those providers are tried again at their next
// record.
void Core08::clearPublisherCache() {
  for (const auto &[name, publisher] : publishers_) {
    if (publisher.metadata != evt::kNullEvtHandle) {
      evt::close(publisher.metadata);
    }
  }
  publishers_.clear();
}
