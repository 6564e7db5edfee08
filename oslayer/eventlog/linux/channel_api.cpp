// The channel interface over the store: a process-wide table of handles; the store watcher
// (store_watcher.h) sets the signal of every subscription that has records waiting, whichever
// process added them.
#include "oslayer/eventlog/channel_api.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "oslayer/common/hex.h"
#include "oslayer/common/utf.h"
#include "oslayer/eventlog/event_store.h"
#include "oslayer/eventlog/event_xml.h"
#include "oslayer/eventlog/linux/store_files.h"
#include "oslayer/eventlog/linux/store_watcher.h"
#include "oslayer/eventlog/message_text.h"
#include "oslayer/state/state_dir.h"

namespace oslayer::eventlog {
namespace {

constexpr std::size_t kMaxBookmarkXmlBytes = 64 * 1024;

struct Subscription {
  std::shared_ptr<EventStore> store;
  std::filesystem::path notify_file;
  std::string channel;
  sync::SignalEventPtr signal;
  std::shared_ptr<StoreCheck> watch;  // keeps the store watcher checking this subscription
  std::mutex mutex;            // one next() or watcher check at a time
  std::uint64_t position = 0;  // the last record handed out; guarded by mutex

  // Sets the signal when records are waiting after `position`, and when the store cannot be read:
  // the reader then meets the error in next() and takes its retry path instead of waiting for a
  // later write. Caller holds `mutex`.
  void signalIfWaiting() {
    ChannelInfo info;
    if (store->channelInfo(channel, info) != ERROR_SUCCESS) {
      signal->set();
      return;
    }
    if (info.last_record_id <= position) {
      return;
    }
    std::vector<EventRecord> waiting;
    const Status status = store->readAfter(channel, position, 1, waiting);
    if (status != ERROR_SUCCESS || !waiting.empty()) {
      signal->set();
    }
  }
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

struct RecordObject {
  EventRecord record;
  std::string channel;  // the store channel it was read from

  // The record's XML parsed once, by the first rendering that needs it (the system values'
  // correlation, a values context), however many renderings follow; null when it does not parse.
  const XmlNode* document() {
    std::call_once(parse_once, [this] {
      std::string ignored;
      if (parseXml(record.xml, parsed, ignored)) {
        parsed_ok = true;
      }
    });
    return parsed_ok ? &parsed : nullptr;
  }

  // The document up to the end of its first System element, closed there: what the system values
  // read (the correlation) is in it, and a record's event data, often most of its text, is not
  // parsed for them. The whole document when the part does not stand alone (a System element
  // holding another, a comment, or anything else that makes it ill-formed).
  const XmlNode* systemPart() {
    std::call_once(system_once, [this] {
      const std::size_t end = record.xml.find("</System>");
      std::string ignored;
      if (end != std::string::npos &&
          parseXml(record.xml.substr(0, end + 9) + "</Event>", system, ignored)) {
        system_ok = true;
      }
    });
    return system_ok ? &system : document();
  }

  // The elements of UserData's element as (name, text), read once from the kept fragment; empty
  // when the record has none.
  const std::vector<std::pair<std::string, std::string>>& userData() {
    std::call_once(user_data_once, [this] {
      XmlNode inner;
      std::string ignored;
      if (!record.user_data_xml.empty() && parseXml(record.user_data_xml, inner, ignored)) {
        for (const auto& child : inner.children) {
          if (!child.isText()) {
            user_data.emplace_back(child.name, child.innerText());
          }
        }
      }
    });
    return user_data;
  }

 private:
  std::once_flag parse_once;
  XmlNode parsed;
  bool parsed_ok = false;
  std::once_flag system_once;
  XmlNode system;
  bool system_ok = false;
  std::once_flag user_data_once;
  std::vector<std::pair<std::string, std::string>> user_data;
};

struct BookmarkObject {
  std::vector<std::pair<std::string, std::uint64_t>> entries;  // channel, record id
  std::string current;
};

struct ContextObject {
  std::uint32_t flags = 0;
  std::vector<XmlPath> paths;
  // When every path names a named value of the event data (Event/EventData/Data[@Name='X']),
  // those names: the record's stored event data, which is its EventData in document order,
  // answers them without parsing its XML.
  std::optional<std::vector<std::string>> data_names;
};

// "X" of Event/EventData/Data[@Name='X'], the first such value of the document; nullopt for
// any other path.
std::optional<std::string> eventDataName(const XmlPath& path) {
  const auto plain = [](const XmlPathStep& step, std::string_view name) {
    return step.name == name && !step.is_attribute && step.predicate_attribute.empty() &&
           step.position == 0;
  };
  if (path.size() != 3 || !plain(path[0], "Event") || !plain(path[1], "EventData") ||
      path[2].name != "Data" || path[2].is_attribute || path[2].predicate_attribute != "Name" ||
      path[2].position != 0) {
    return std::nullopt;
  }
  return path[2].predicate_value;
}

// The value named `name` in the record's event data, as the path above finds it in the XML.
const std::string* eventDataValue(const EventRecord& record, std::string_view name) {
  for (const auto& value : record.event_data) {
    if (value.name && *value.name == name) {
      return &value.value;
    }
  }
  return nullptr;
}

struct PublisherObject {
  Publisher publisher;
  std::uint32_t locale = 0;
  std::shared_ptr<EventStore> store;

  // The message file's presence and the messages looked up through this handle, kept for the
  // handle's life as the platform keeps the message resource it loaded: a message is read from
  // the store once, however many records are formatted with it. A new handle reads afresh.
  // Failures other than "not there" are not kept.
  Status hasMessageFile(const std::string& file, bool& exists) {
    std::lock_guard lock(mutex);
    if (!file_present) {
      bool found = false;
      const Status status = store->hasMessageFile(file, found);
      if (status != ERROR_SUCCESS) {
        return status;
      }
      file_present = found;
    }
    exists = *file_present;
    return ERROR_SUCCESS;
  }

  // `text` points at the kept message, which never changes or goes while the handle lives.
  Status findMessage(const std::string& file, std::uint32_t id, const std::string*& text,
                     std::uint32_t& file_locale) {
    std::lock_guard lock(mutex);
    auto found = messages.find({file, id});
    if (found == messages.end()) {
      CachedMessage message;
      message.status = store->findMessage(file, id, message.text, message.locale);
      if (message.status != ERROR_SUCCESS && message.status != ERROR_FILE_NOT_FOUND) {
        return message.status;
      }
      found = messages.emplace(std::pair{file, id}, std::move(message)).first;
    }
    if (found->second.status == ERROR_SUCCESS) {
      text = &found->second.text;
      file_locale = found->second.locale;
    }
    return found->second.status;
  }

 private:
  struct CachedMessage {
    Status status = ERROR_SUCCESS;  // ERROR_SUCCESS or ERROR_FILE_NOT_FOUND
    std::string text;
    std::uint32_t locale = 0;
  };
  std::mutex mutex;
  std::optional<bool> file_present;                                          // guarded by mutex
  std::map<std::pair<std::string, std::uint32_t>, CachedMessage> messages;  // guarded by mutex
};

using Object = std::variant<SubscriptionPtr, std::shared_ptr<RecordObject>,
                            std::shared_ptr<BookmarkObject>, std::shared_ptr<ContextObject>,
                            std::shared_ptr<PublisherObject>>;

class Handles {
public:
  static Handles& instance() {
    static auto* handles = new Handles;  // never destroyed: handles may be closed during exit
    return *handles;
  }

  EvtHandle add(Object object) {
    std::lock_guard lock(mutex_);
    const auto id = next_++;
    objects_.emplace(id, std::move(object));
    return EvtHandle{id};
  }

  template <typename T>
  T find(EvtHandle handle) {
    std::lock_guard lock(mutex_);
    const auto found = objects_.find(static_cast<std::uint64_t>(handle));
    if (found == objects_.end()) {
      return nullptr;
    }
    const T* object = std::get_if<T>(&found->second);
    return object ? *object : nullptr;
  }

  bool remove(EvtHandle handle) {
    std::lock_guard lock(mutex_);
    return objects_.erase(static_cast<std::uint64_t>(handle)) > 0;
  }

  // Removes the handle and gives its object (std::monostate when there was none); the object goes
  // when the caller lets it go, outside the table's lock.
  std::variant<std::monostate, Object> take(EvtHandle handle) {
    std::lock_guard lock(mutex_);
    const auto found = objects_.find(static_cast<std::uint64_t>(handle));
    if (found == objects_.end()) {
      return std::monostate{};
    }
    Object object = std::move(found->second);
    objects_.erase(found);
    return object;
  }

private:
  std::mutex mutex_;
  std::uint64_t next_ = 0x1000;                          // guarded by mutex_
  std::unordered_map<std::uint64_t, Object> objects_;  // guarded by mutex_
};

// Records whose handles were closed, kept with their strings' room: next() reads the following
// records into them instead of allocating every text of every record anew. Bounded in count, and
// a record with an unusually large text is not kept.
class RecordPool {
public:
  static RecordPool& instance() {
    static auto* pool = new RecordPool;  // never destroyed: handles may be closed during exit
    return *pool;
  }

  void put(EventRecord&& record) {
    if (record.xml.capacity() > kLargestKeptXml) {
      return;
    }
    std::lock_guard lock(mutex_);
    if (records_.size() < kKept) {
      records_.push_back(std::move(record));
    }
  }

  // Moves up to `count` kept records to the end of `into`.
  void take(std::size_t count, std::vector<EventRecord>& into) {
    std::lock_guard lock(mutex_);
    while (count-- > 0 && !records_.empty()) {
      into.push_back(std::move(records_.back()));
      records_.pop_back();
    }
  }

private:
  static constexpr std::size_t kKept = 512;
  static constexpr std::size_t kLargestKeptXml = 64 * 1024;
  std::mutex mutex_;
  std::vector<EventRecord> records_;  // guarded by mutex_
};

std::u16string wide(std::string_view text) { return text::utf8ToUtf16(text); }
std::string narrow(std::u16string_view text) { return text::utf16ToUtf8(text); }

// The values below are written over kept ones in place (see RenderOutput::spare): their strings
// keep their room from record to record.

void setNull(EvtVariant& variant) {
  variant.type = EvtVarType::Null;
  variant.number = 0;
  variant.text.clear();
  variant.guid.clear();
  variant.sid.sub_authorities.clear();
}

void setNumber(EvtVariant& variant, EvtVarType type, std::uint64_t value) {
  setNull(variant);
  variant.type = type;
  variant.number = value;
}

template <typename T>
void setOptionalNumber(EvtVariant& variant, EvtVarType type, const std::optional<T>& value) {
  if (value) {
    setNumber(variant, type, static_cast<std::uint64_t>(*value));
  } else {
    setNull(variant);
  }
}

void setText(EvtVariant& variant, std::string_view text) {
  setNull(variant);
  variant.type = EvtVarType::String;
  text::utf8ToUtf16(text, variant.text);
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as the 16 bytes of a GUID (three little-endian
// fields, then eight bytes); a null value when the text is no GUID.
void setGuid(EvtVariant& variant, std::string_view text) {
  setNull(variant);
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') {
    return;
  }
  // Where each byte's two digits start, in the order the bytes are laid out.
  static constexpr std::size_t kByteDigits[16] = {7,  5,  3,  1,  12, 10, 17, 15,
                                                  20, 22, 25, 27, 29, 31, 33, 35};
  for (const std::size_t dash : {9u, 14u, 19u, 24u}) {
    if (text[dash] != '-') {
      return;
    }
  }
  char bytes[16];
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hexDigitValue(text[kByteDigits[i]]);
    const int low = hexDigitValue(text[kByteDigits[i] + 1]);
    if (high < 0 || low < 0) {
      return;
    }
    bytes[i] = static_cast<char>(high << 4 | low);
  }
  variant.guid.assign(bytes, sizeof bytes);
  variant.type = EvtVarType::Guid;
}

void systemValues(RecordObject& object, std::vector<EvtVariant>& values) {
  const EventRecord& record = object.record;
  values.resize(EvtSystemPropertyIdEND);
  setText(values[EvtSystemProviderName], record.provider_name);
  setGuid(values[EvtSystemProviderGuid], record.provider_guid);
  setNumber(values[EvtSystemEventID], EvtVarType::UInt16, record.event_id);
  setOptionalNumber(values[EvtSystemQualifiers], EvtVarType::UInt16, record.qualifiers);
  setOptionalNumber(values[EvtSystemLevel], EvtVarType::Byte, record.level);
  setOptionalNumber(values[EvtSystemTask], EvtVarType::UInt16, record.task);
  setOptionalNumber(values[EvtSystemOpcode], EvtVarType::Byte, record.opcode);
  setOptionalNumber(values[EvtSystemKeywords], EvtVarType::HexInt64, record.keywords);
  setNumber(values[EvtSystemTimeCreated], EvtVarType::FileTime, record.time_created);
  setNumber(values[EvtSystemEventRecordId], EvtVarType::UInt64, record.record_id);
  setNull(values[EvtSystemActivityID]);
  setNull(values[EvtSystemRelatedActivityID]);
  if (record.xml.find("ActivityID") != std::string::npos) {
    if (const XmlNode* root = object.systemPart()) {
      static const auto correlation = [](const char* attribute) {
        XmlPath path;
        const bool parsed =
            parseXmlPath(std::string("Event/System/Correlation/@") + attribute, path);
        assert(parsed);
        (void)parsed;
        return path;
      };
      static const std::pair<EvtSystemPropertyId, XmlPath> kPaths[] = {
          {EvtSystemActivityID, correlation("ActivityID")},
          {EvtSystemRelatedActivityID, correlation("RelatedActivityID")}};
      for (const auto& [index, path] : kPaths) {
        if (const auto value = evaluateXmlPath(*root, path)) {
          setGuid(values[index], *value);
        }
      }
    }
  }
  setOptionalNumber(values[EvtSystemProcessID], EvtVarType::UInt32, record.process_id);
  setOptionalNumber(values[EvtSystemThreadID], EvtVarType::UInt32, record.thread_id);
  if (!record.channel.empty()) {
    setText(values[EvtSystemChannel], record.channel);
  } else {
    setNull(values[EvtSystemChannel]);
  }
  setText(values[EvtSystemComputer], record.computer);
  setNull(values[EvtSystemUserID]);
  if (auto sid = security::sidFromString(record.user_sid)) {
    values[EvtSystemUserID].type = EvtVarType::Sid;
    values[EvtSystemUserID].sid = std::move(*sid);
  }
  setOptionalNumber(values[EvtSystemVersion], EvtVarType::Byte, record.version);
}

// The event data values in order, else the values of UserData's element; the views live as long
// as `object`.
std::vector<std::string_view> insertValues(RecordObject& object) {
  std::vector<std::string_view> values;
  if (!object.record.event_data.empty()) {
    values.reserve(object.record.event_data.size());
    for (const auto& value : object.record.event_data) {
      values.push_back(value.value);
    }
    return values;
  }
  const auto& user_data = object.userData();
  values.reserve(user_data.size());
  for (const auto& [name, value] : user_data) {
    values.push_back(value);
  }
  return values;
}

// The event data the record's XML holds: an EventData element (a record written from fields has
// one when it has data values), else UserData.
bool hasEventData(const EventRecord& record) {
  return record.has_event_data || !record.event_data.empty();
}

std::uint32_t variantBytes(const std::vector<EvtVariant>& values) {
  std::size_t bytes = values.size() * kVariantSize;
  for (const auto& value : values) {
    switch (value.type) {
      case EvtVarType::String:
        bytes += (value.text.size() + 1) * 2;
        break;
      case EvtVarType::Guid:
        bytes += 16;
        break;
      case EvtVarType::Sid:
        bytes += 8 + 4 * value.sid.sub_authorities.size();
        break;
      default:
        break;
    }
  }
  return static_cast<std::uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX));
}

// Written for every record the engine reads, so straight into one string.
std::string bookmarkXml(const BookmarkObject& bookmark) {
  // The platform's layout: one line per channel, indented by two blanks.
  std::string xml;
  xml.reserve(48 + bookmark.entries.size() * 96);
  xml += "<BookmarkList>\r\n";
  for (const auto& [channel, record_id] : bookmark.entries) {
    xml += "  <Bookmark Channel='";
    appendXmlEscaped(xml, channel, true);
    xml += "' RecordId='";
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), record_id).ptr;
    xml.append(digits, end);
    xml += sameFoldedName(channel, bookmark.current) ? "' IsCurrent='true'/>\r\n" : "'/>\r\n";
  }
  xml += "</BookmarkList>";
  return xml;
}

bool readBookmarkXml(std::string_view xml, BookmarkObject& bookmark) {
  XmlNode root;
  std::string error;
  if (!parseXml(xml, root, error, kMaxBookmarkXmlBytes) || root.name != "BookmarkList") {
    return false;
  }
  for (const auto& child : root.children) {
    if (child.isText()) {
      continue;
    }
    const std::string* channel = child.attribute("Channel");
    const std::string* record_id = child.attribute("RecordId");
    std::uint64_t id = 0;
    if (child.name != "Bookmark" || channel == nullptr || channel->empty() ||
        record_id == nullptr ||
        std::from_chars(record_id->data(), record_id->data() + record_id->size(), id).ptr !=
            record_id->data() + record_id->size() ||
        record_id->empty()) {
      return false;
    }
    bookmark.entries.emplace_back(*channel, id);
    const std::string* current = child.attribute("IsCurrent");
    if (current != nullptr && *current == "true") {
      bookmark.current = *channel;
    }
  }
  if (bookmark.current.empty() && !bookmark.entries.empty()) {
    bookmark.current = bookmark.entries.back().first;
  }
  return true;
}

Status textResult(std::string_view text, std::size_t buffer_units, std::u16string& out,
                  std::uint32_t& buffer_used) {
  std::u16string converted = wide(text);
  buffer_used = static_cast<std::uint32_t>(std::min<std::size_t>(converted.size() + 1, UINT32_MAX));
  if (buffer_units < converted.size() + 1) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  out = std::move(converted);
  return ERROR_SUCCESS;
}

Status textResult(std::string_view text, std::size_t buffer_units, std::string& out,
                  std::uint32_t& buffer_used) {
  bool valid = true;
  const std::size_t units = text::utf16Length(text, &valid);
  buffer_used = static_cast<std::uint32_t>(std::min<std::size_t>(units + 1, UINT32_MAX));
  if (buffer_units < units + 1) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  if (valid) {
    out.assign(text);
  } else {
    out = narrow(wide(text));
  }
  return ERROR_SUCCESS;
}

// RenderingInfo/Message of a record's XML: events forwarded in rendered-text form carry their
// message there, and the platform formats it from there when no publisher metadata is opened.
std::optional<std::string> renderedMessage(const EventRecord& record) {
  if (record.xml.find("<RenderingInfo") == std::string::npos) {
    return std::nullopt;
  }
  XmlNode root;
  std::string error;
  if (!parseXml(record.xml, root, error)) {
    return std::nullopt;
  }
  const XmlNode* info = root.child("RenderingInfo");
  const XmlNode* message = info != nullptr ? info->child("Message") : nullptr;
  if (message == nullptr) {
    return std::nullopt;
  }
  return message->innerText();
}

}  // namespace

Status subscribe(const sync::SignalEventPtr& signal, std::u16string_view channel,
                 std::u16string_view query, EvtHandle bookmark, std::uint32_t flags,
                 EvtHandle& subscription) {
  const std::uint32_t start = flags & ~EvtSubscribeStrict;
  if (!signal || channel.empty() || start < EvtSubscribeToFutureEvents ||
      start > EvtSubscribeStartAfterBookmark) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!query.empty() && query != u"*") {
    return ERROR_EVT_INVALID_QUERY;
  }
  std::shared_ptr<BookmarkObject> mark;
  if (start == EvtSubscribeStartAfterBookmark) {
    mark = Handles::instance().find<std::shared_ptr<BookmarkObject>>(bookmark);
    if (!mark) {
      return bookmark == kNullEvtHandle ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    }
  }
  Status status = ERROR_SUCCESS;
  auto store = processEventStore(status);
  if (!store) {
    return status;
  }
  auto object = std::make_shared<Subscription>();
  object->store = store;
  object->notify_file = notifyFileOf(state::eventLogFile());
  object->signal = signal;
  ChannelInfo info;
  status = store->channelInfo(narrow(channel), info);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  object->channel = info.name;
  if (start == EvtSubscribeToFutureEvents) {
    object->position = info.last_record_id;
  } else if (start == EvtSubscribeStartAfterBookmark) {
    const auto found =
        std::find_if(mark->entries.begin(), mark->entries.end(),
                     [&](const auto& entry) { return sameFoldedName(entry.first, info.name); });
    if (found != mark->entries.end()) {
      // A bookmark past every record (a store made anew under kept bookmarks) starts after the
      // newest record instead of waiting for ids the channel will not reach for a long time.
      object->position = std::min(found->second, info.last_record_id);
      if ((flags & EvtSubscribeStrict) != 0) {
        EventRecord record;
        if (store->readRecord(info.name, found->second, record) != ERROR_SUCCESS) {
          return ERROR_NOT_FOUND;
        }
      }
    }
  }
  // Watch first, then look: a record added in between is seen by one or the other.
  object->watch = std::make_shared<StoreCheck>([weak = std::weak_ptr(object)] {
    if (const auto subscription = weak.lock()) {
      std::lock_guard lock(subscription->mutex);
      subscription->signalIfWaiting();
    }
  });
  watchStore(object->notify_file, object->watch);
  {
    std::lock_guard lock(object->mutex);
    object->signalIfWaiting();
  }
  subscription = Handles::instance().add(object);
  return ERROR_SUCCESS;
}

Status next(EvtHandle subscription, std::uint32_t count, std::vector<EvtHandle>& events,
            std::uint32_t /*timeout_ms*/) {
  auto object = Handles::instance().find<SubscriptionPtr>(subscription);
  if (!object) {
    return ERROR_INVALID_HANDLE;
  }
  if (count == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  events.clear();
  std::lock_guard lock(object->mutex);
  // One read for the batch and one record more, which tells whether more are waiting (it is read
  // again by the next call). The records are read into kept ones.
  const std::size_t wanted = static_cast<std::size_t>(count) + 1;
  std::vector<EventRecord> records;
  records.reserve(wanted);
  RecordPool::instance().take(wanted, records);
  const Status status =
      object->store->readAfter(object->channel, object->position, wanted, records);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  const bool more = records.size() == wanted;
  if (more) {
    RecordPool::instance().put(std::move(records.back()));
    records.pop_back();
  }
  if (records.empty()) {
    return ERROR_NO_MORE_ITEMS;
  }
  object->position = records.back().record_id;
  events.reserve(records.size());
  for (auto& record : records) {
    auto handle = std::make_shared<RecordObject>();
    handle->record = std::move(record);
    handle->channel = object->channel;
    events.push_back(Handles::instance().add(std::move(handle)));
  }
  if (more) {
    object->signal->set();
  }
  return ERROR_SUCCESS;
}

Status createRenderContext(const std::vector<std::u16string>& value_paths, std::uint32_t flags,
                           EvtHandle& context) {
  auto object = std::make_shared<ContextObject>();
  object->flags = flags;
  if (flags == EvtRenderContextValues) {
    for (const auto& text : value_paths) {
      XmlPath path;
      if (!parseXmlPath(narrow(text), path)) {
        return ERROR_EVT_INVALID_QUERY;
      }
      object->paths.push_back(std::move(path));
    }
    std::vector<std::string> names;
    for (const auto& path : object->paths) {
      auto name = eventDataName(path);
      if (!name) {
        break;
      }
      names.push_back(std::move(*name));
    }
    if (names.size() == object->paths.size()) {
      object->data_names = std::move(names);
    }
  } else if (flags != EvtRenderContextSystem && flags != EvtRenderContextUser) {
    return ERROR_INVALID_PARAMETER;
  } else if (!value_paths.empty()) {
    return ERROR_INVALID_PARAMETER;
  }
  context = Handles::instance().add(std::move(object));
  return ERROR_SUCCESS;
}

Status render(EvtHandle context, EvtHandle fragment, std::uint32_t flags,
              std::size_t buffer_size, RenderOutput& out, std::uint32_t& buffer_used,
              std::uint32_t& property_count) {
  auto& handles = Handles::instance();
  if (flags == EvtRenderBookmark || flags == EvtRenderEventXml) {
    if (context != kNullEvtHandle) {
      return ERROR_INVALID_PARAMETER;
    }
    std::string text;
    if (flags == EvtRenderBookmark) {
      auto bookmark = handles.find<std::shared_ptr<BookmarkObject>>(fragment);
      if (!bookmark) {
        return ERROR_INVALID_HANDLE;
      }
      text = bookmarkXml(*bookmark);
    } else {
      auto record = handles.find<std::shared_ptr<RecordObject>>(fragment);
      if (!record) {
        return ERROR_INVALID_HANDLE;
      }
      text = record->record.xml;
    }
    std::u16string converted = wide(text);
    const std::size_t bytes = (converted.size() + 1) * 2;
    buffer_used = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX));
    property_count = 0;
    if (buffer_size < bytes) {
      return ERROR_INSUFFICIENT_BUFFER;
    }
    out.text = std::move(converted);
    return ERROR_SUCCESS;
  }
  if (flags != EvtRenderEventValues) {
    return ERROR_INVALID_PARAMETER;
  }
  auto ctx = handles.find<std::shared_ptr<ContextObject>>(context);
  auto record = handles.find<std::shared_ptr<RecordObject>>(fragment);
  if (!ctx || !record) {
    return ERROR_INVALID_HANDLE;
  }
  // Made in the spare room, so that `values` stays untouched when the buffer is too small.
  std::vector<EvtVariant>& values = out.spare;
  if (ctx->flags == EvtRenderContextSystem) {
    systemValues(*record, values);
  } else if (ctx->flags == EvtRenderContextUser) {
    const std::vector<std::string_view> inserts = insertValues(*record);
    values.resize(inserts.size());
    for (std::size_t i = 0; i < inserts.size(); ++i) {
      setText(values[i], inserts[i]);
    }
  } else if (ctx->data_names) {
    values.resize(ctx->data_names->size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (const std::string* value = eventDataValue(record->record, (*ctx->data_names)[i])) {
        setText(values[i], *value);
      } else {
        setNull(values[i]);
      }
    }
  } else {
    const XmlNode* root = record->document();
    if (root == nullptr) {
      return ERROR_INVALID_DATA;
    }
    values.resize(ctx->paths.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (const auto value = evaluateXmlPath(*root, ctx->paths[i])) {
        setText(values[i], *value);
      } else {
        setNull(values[i]);
      }
    }
  }
  buffer_used = variantBytes(values);
  property_count = static_cast<std::uint32_t>(values.size());
  if (buffer_size < buffer_used) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  out.values.swap(values);
  return ERROR_SUCCESS;
}

Status createBookmark(std::u16string_view bookmark_xml, EvtHandle& bookmark) {
  auto object = std::make_shared<BookmarkObject>();
  if (!bookmark_xml.empty() && !readBookmarkXml(narrow(bookmark_xml), *object)) {
    return ERROR_INVALID_PARAMETER;
  }
  bookmark = Handles::instance().add(std::move(object));
  return ERROR_SUCCESS;
}

Status updateBookmark(EvtHandle bookmark, EvtHandle event) {
  auto& handles = Handles::instance();
  auto mark = handles.find<std::shared_ptr<BookmarkObject>>(bookmark);
  auto record = handles.find<std::shared_ptr<RecordObject>>(event);
  if (!mark || !record) {
    return ERROR_INVALID_HANDLE;
  }
  // Bookmarks are handled from the engine's one thread, as the platform's are per handle.
  auto found = std::find_if(mark->entries.begin(), mark->entries.end(), [&](const auto& entry) {
    return sameFoldedName(entry.first, record->channel);
  });
  if (found == mark->entries.end()) {
    mark->entries.emplace_back(record->channel, record->record.record_id);
  } else {
    found->second = record->record.record_id;
  }
  mark->current = record->channel;
  return ERROR_SUCCESS;
}

Status openPublisherMetadata(std::u16string_view publisher, std::uint32_t locale,
                             EvtHandle& metadata) {
  if (publisher.empty()) {
    return ERROR_INVALID_PARAMETER;
  }
  Status status = ERROR_SUCCESS;
  auto store = processEventStore(status);
  if (!store) {
    return status;
  }
  auto object = std::make_shared<PublisherObject>();
  status = store->findPublisher(narrow(publisher), object->publisher);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  object->locale = locale;
  object->store = std::move(store);
  metadata = Handles::instance().add(std::move(object));
  return ERROR_SUCCESS;
}

namespace {

template <typename Text>
Status formatMessageAs(EvtHandle metadata, EvtHandle event, std::uint32_t message_id,
                       std::uint32_t flags, std::size_t buffer_units, Text& text,
                       std::uint32_t& buffer_used) {
  auto& handles = Handles::instance();
  std::shared_ptr<RecordObject> record;
  if (event != kNullEvtHandle) {
    record = handles.find<std::shared_ptr<RecordObject>>(event);
    if (!record) {
      return ERROR_INVALID_HANDLE;
    }
  }
  std::shared_ptr<PublisherObject> publisher;
  if (metadata != kNullEvtHandle) {
    publisher = handles.find<std::shared_ptr<PublisherObject>>(metadata);
    if (!publisher) {
      return ERROR_INVALID_HANDLE;
    }
  } else {
    if (!record) {
      return ERROR_INVALID_PARAMETER;
    }
    if (flags == EvtFormatMessageEvent) {
      if (const auto message = renderedMessage(record->record)) {
        return textResult(*message, buffer_units, text, buffer_used);
      }
    }
    // Without metadata only what the record carries can be formatted: the caller decides
    // whether and when to open its publisher.
    return ERROR_EVT_MESSAGE_NOT_FOUND;
  }
  const Publisher& info = publisher->publisher;

  if (flags == EvtFormatMessageTask) {
    if (!record) {
      return ERROR_INVALID_PARAMETER;
    }
    const auto task = record->record.task;
    const auto found = std::find_if(info.tasks.begin(), info.tasks.end(),
                                    [&](const TaskName& t) { return task && t.task == *task; });
    if (!task || found == info.tasks.end()) {
      return ERROR_EVT_MESSAGE_NOT_FOUND;
    }
    return textResult(found->name, buffer_units, text, buffer_used);
  }
  if (flags != EvtFormatMessageEvent && flags != EvtFormatMessageId) {
    return ERROR_NOT_SUPPORTED;
  }
  if (flags == EvtFormatMessageEvent && !record) {
    return ERROR_INVALID_PARAMETER;
  }
  bool file_exists = false;
  Status status = info.message_file.empty()
                      ? ERROR_SUCCESS
                      : publisher->hasMessageFile(info.message_file, file_exists);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  if (!file_exists) {
    return ERROR_MUI_FILE_NOT_FOUND;
  }
  std::vector<std::uint32_t> candidates;
  if (flags == EvtFormatMessageId) {
    candidates.push_back(message_id);
  } else {
    if (record->record.qualifiers) {
      candidates.push_back(static_cast<std::uint32_t>(*record->record.qualifiers) << 16 |
                           record->record.event_id);
    }
    candidates.push_back(record->record.event_id);
  }
  const std::string* message = nullptr;
  std::uint32_t file_locale = 0;
  status = ERROR_FILE_NOT_FOUND;
  for (const auto id : candidates) {
    status = publisher->findMessage(info.message_file, id, message, file_locale);
    if (status != ERROR_FILE_NOT_FOUND) {
      break;
    }
  }
  if (status == ERROR_SUCCESS && publisher->locale != 0 && publisher->locale != file_locale) {
    return ERROR_EVT_MESSAGE_LOCALE_NOT_FOUND;
  }
  if (status == ERROR_FILE_NOT_FOUND) {
    return ERROR_EVT_MESSAGE_NOT_FOUND;
  }
  if (status != ERROR_SUCCESS) {
    return status;
  }
  std::vector<std::string_view> inserts;
  std::vector<std::string> replaced;  // values with parameter references, resolved
  if (record) {
    const std::string& parameter_file =
        info.parameter_file.empty() ? info.message_file : info.parameter_file;
    auto lookup = [&](std::uint32_t id) -> std::optional<std::string> {
      const std::string* parameter = nullptr;
      std::uint32_t ignored = 0;
      if (publisher->findMessage(parameter_file, id, parameter, ignored) == ERROR_SUCCESS) {
        return *parameter;
      }
      return std::nullopt;
    };
    inserts = insertValues(*record);
    replaced.reserve(inserts.size());  // the views below stay valid
    for (std::string_view& value : inserts) {
      if (value.find("%%") != std::string_view::npos) {
        replaced.push_back(replaceParameterReferences(value, lookup));
        value = replaced.back();
      }
    }
  }
  const ExpandResult expanded = expandMessage(*message, inserts);
  status = textResult(expanded.text, buffer_units, text, buffer_used);
  if (status == ERROR_SUCCESS && expanded.unresolved) {
    return ERROR_EVT_UNRESOLVED_VALUE_INSERT;
  }
  return status;
}

}  // namespace

Status formatMessage(EvtHandle metadata, EvtHandle event, std::uint32_t message_id,
                     std::uint32_t flags, std::size_t buffer_units, std::u16string& text,
                     std::uint32_t& buffer_used) {
  return formatMessageAs(metadata, event, message_id, flags, buffer_units, text, buffer_used);
}

Status formatMessage(EvtHandle metadata, EvtHandle event, std::uint32_t message_id,
                     std::uint32_t flags, std::size_t buffer_units, std::string& text,
                     std::uint32_t& buffer_used) {
  return formatMessageAs(metadata, event, message_id, flags, buffer_units, text, buffer_used);
}

Status renderEventData(EvtHandle event, std::vector<EvtDataValue>& values) {
  auto record = Handles::instance().find<std::shared_ptr<RecordObject>>(event);
  if (!record) {
    return ERROR_INVALID_HANDLE;
  }
  values.clear();
  if (hasEventData(record->record)) {
    values.reserve(record->record.event_data.size());
    for (const auto& value : record->record.event_data) {
      values.push_back({value.name ? std::string_view(*value.name) : std::string_view("Data"),
                        value.value});
    }
    return ERROR_SUCCESS;
  }
  const auto& user_data = record->userData();
  values.reserve(user_data.size());
  for (const auto& [name, value] : user_data) {
    values.push_back({name, value});
  }
  return ERROR_SUCCESS;
}

Status close(EvtHandle handle) {
  auto taken = Handles::instance().take(handle);
  auto* object = std::get_if<Object>(&taken);
  if (object == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  // A record nobody else holds gives its room to the records read next.
  if (auto* record = std::get_if<std::shared_ptr<RecordObject>>(object);
      record != nullptr && record->use_count() == 1) {
    RecordPool::instance().put(std::move((*record)->record));
  }
  return ERROR_SUCCESS;
}

}  // namespace oslayer::eventlog
