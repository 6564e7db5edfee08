// The channel engine's table of channels, their subscriptions and the reading
// pass. Handling one record is in core08_record.cpp.
#include "VexloEventCollector/eventlog/core08.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/detail/core_logging.h"
#include "VexloEventCollector/eventlog/detail/open_key.h"
#include "VexloEventCollector/eventlog/detail/position_names.h"
#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "oslayer/common/status.h"
#include "oslayer/eventlog/event_store.h"
#include "oslayer/registry/registry.h"
#include "vexlo/events/wake_batch.h"
#include "vexlo/foundation/common.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/vocabulary/settings_names.h"

namespace {

using core_log::errorText;
using core_log::trace;

namespace evt = oslayer::eventlog;
using oslayer::Status;

constexpr std::size_t kWaitGroupSize = oslayer::sync::kMaxWaitEvents;
constexpr std::uint32_t kFirstGroupWaitMs = 10;
// After this many timeouts in a row (about a second without a signal) the first group's wait
// grows to kQuietWaitMs: a signal still ends it at once, and a stop waits at most that long, but
// an idle engine wakes a few times a second instead of a hundred.
constexpr std::uint16_t kQuietAfterTimeouts = 50;
constexpr std::uint32_t kQuietWaitMs = 250;
constexpr std::uint32_t kNextTimeoutMs = 100;
constexpr std::chrono::milliseconds kIdleSleep{10};
constexpr std::chrono::milliseconds kResubscribeSleep{500};
// How often a running engine looks for logs registered since it opened; their
// records wait in the log meanwhile, so this bounds the delay only.
constexpr std::chrono::seconds kChannelLookInterval{2};

struct FixedChannel {
  const char16_t *name;
  const char16_t *bookmarkName;
  std::uint32_t logBit;
};

constexpr std::array<FixedChannel, Core08::kFixedChannels> kFixedChannelTable =
    {{
        {u"Security", u"LOG_TYPE_SECURITY", 32},
        {u"System", u"LOG_TYPE_SYSTEM", 16},
        {u"Application", u"LOG_TYPE_APPLICATION", 8},
        {u"Directory Service", u"LOG_TYPE_DS", 4},
        {u"DNS Server", u"LOG_TYPE_DNS", 2},
        {u"DFS Replication", u"LOG_TYPE_FRS", 1},
        {u"File Replication Service", u"LOG_TYPE_LFRS", 128},
        {u"ForwardedEvents", u"LOG_TYPE_FWD", 256},
    }};

// EventLog service keys named like the beginning of one of these are the
// fixed channels' own (counting uses the older name of the forwarded channel;
// the count is only a capacity).
constexpr std::array<std::u16string_view, 8> kCountedAsFixed = {
    u"Security",
    u"System",
    u"Application",
    u"Directory Service",
    u"DNS Server",
    u"DFS Replication",
    u"Windows Forwarded Events",
    u"File Replication Service"};
constexpr std::array<std::u16string_view, 8> kCollectedAsFixed = {
    u"Security",        u"System",
    u"Application",     u"Directory Service",
    u"DNS Server",      u"DFS Replication",
    u"ForwardedEvents", u"File Replication Service"};

constexpr std::string_view kEventLogPath =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog";
constexpr std::string_view kChannelsPath =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels";

bool isPrefixOfAny(std::u16string_view name,
                   const std::array<std::u16string_view, 8> &names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::u16string_view fixed) {
                       return fixed.substr(0, name.size()) == name;
                     });
}

bool isDebugOrAnalytic(std::u16string_view name) {
  return name.find(u"/Analytic") != std::u16string_view::npos ||
         name.find(u"/Debug") != std::u16string_view::npos;
}

// Channel keys that never become custom channels: debug and analytic channels,
// and keys named like the beginning of the forwarded channel, a fixed one.
bool isSkippedChannel(std::u16string_view name) {
  return isDebugOrAnalytic(name) ||
         std::u16string_view(u"ForwardedEvents").substr(0, name.size()) == name;
}

char16_t foldCase(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool sameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           return foldCase(x) == foldCase(y);
         });
}

// `text` as attribute text between single quotes.
std::u16string xmlAttributeText(std::u16string_view text) {
  std::u16string escaped;
  escaped.reserve(text.size());
  for (const char16_t c : text) {
    switch (c) {
    case u'&':
      escaped += u"&amp;";
      break;
    case u'<':
      escaped += u"&lt;";
      break;
    case u'>':
      escaped += u"&gt;";
      break;
    case u'\'':
      escaped += u"&apos;";
      break;
    case u'"':
      escaped += u"&quot;";
      break;
    default:
      escaped += c;
    }
  }
  return escaped;
}

// The record number a stored bookmark stands at; 0 when it names none.
std::uint64_t bookmarkRecordId(std::string_view xml) {
  constexpr std::string_view kAttribute = "RecordId=";
  const std::size_t at = xml.find(kAttribute);
  if (at == std::string_view::npos || at + kAttribute.size() + 1 >= xml.size()) {
    return 0;
  }
  std::uint64_t id = 0;
  const char *first = xml.data() + at + kAttribute.size() + 1;  // after the quote
  std::from_chars(first, xml.data() + xml.size(), id);
  return id;
}

// The subkey names of an HKEY_LOCAL_MACHINE key in index order; the open
// failure's code otherwise.
Status subKeyNames(std::string_view path, std::vector<std::u16string> &names) {
  names.clear();
  auto registry = oslayer::registry::processRegistry();
  if (!registry) {
    return oslayer::ERROR_REGISTRY_IO_FAILED;
  }
  oslayer::registry::KeyHandle key = oslayer::registry::kNullKey;
  Status status = registry->openKey(oslayer::registry::HKEY_LOCAL_MACHINE, path,
                                    oslayer::registry::KEY_READ, key);
  if (status != oslayer::ERROR_SUCCESS) {
    return status;
  }
  for (std::uint32_t index = 0;; ++index) {
    std::string name;
    status = registry->enumKey(key, index,
                               oslayer::registry::kMaxKeyNameLength + 1, name);
    if (status != oslayer::ERROR_SUCCESS) {
      break;
    }
    names.push_back(Vexlo::toWideString(name));
  }
  registry->closeKey(key);
  return oslayer::ERROR_SUCCESS;
}

// subKeyNames of a key the custom channels are found under. False when it
// cannot be opened, logged as fatal with `failure` (unless null) and the code:
// no custom channel can be found without it.
bool customChannelKeyNames(std::string_view path, const char *failure,
                           std::vector<std::u16string> &names) {
  const Status status = subKeyNames(path, names);
  if (status != oslayer::ERROR_SUCCESS) {
    if (failure != nullptr) {
      VEXLO_LOG(core_log::main(), fatal) << failure << status;
    }
    return false;
  }
  return true;
}

constexpr char kEventLogKeyFailed[] =
    "CRITICAL ERROR: Cannot open registry "
    "[SYSTEM\\CurrentControlSet\\Services\\EventLog] - openkey failed : "
    "Error code : ";

} // namespace

Core08::Core08(WindowsAgentConfiguration &settings, bool event_xml,
               EventCallback callback, Sleeper sleeper)
    : Core(settings, std::move(callback)), event_xml_(event_xml),
      sleeper_(std::move(sleeper)) {
  VEXLO_LOG(core_log::main(), debug) << "Creating Core08";
  setEventIdCategories(namedEventIdCategories(EventIdScheme::Channel));
  // The platform's event-log service is up before anything looks for its
  // logs: opening the stand-in's store creates its standard channels and
  // their registry keys on a fresh state directory.
  oslayer::Status store_status = oslayer::ERROR_SUCCESS;
  if (!evt::processEventStore(store_status)) {
    VEXLO_LOG(core_log::main(), error)
        << "Cannot open the event logs: " << errorText(store_status);
  }
  // The channel and audit interfaces are linked in, so there is nothing to
  // load at run time and no failure to report here.
  VEXLO_LOG(core_log::main(), info) << "VEXLO is Running (08 Core)";
  if (!checkPermissions()) {
    VEXLO_LOG(core_log::service(), error)
        << "VEXLO is Running without sufficient permission and may not run "
           "correctly.";
  }
}

Core08::~Core08() {
  // A run pass that was never closed still holds subscriptions in the
  // process-wide handle table.
  for (Channel &channel : channels_) {
    unsubscribe(channel);
  }
  clearPublisherCache();
  for (const evt::EvtHandle context : {system_context_, values_context_}) {
    if (context != evt::kNullEvtHandle) {
      evt::close(context);
    }
  }
}

void Core08::pause(std::chrono::milliseconds duration) {
  if (sleeper_) {
    sleeper_(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// --- Opening and closing.

bool Core08::auditOn() {
  try {
    return settings().getIntLocked(std::string(Vexlo::section::kConfig),
                                   std::string(Vexlo::config_key::kAudit)) ==
           1;
  } catch (const Vexlo::SettingsException &) {
    return false;
  }
}

std::int32_t Core08::open(std::uint32_t &application_error,
                          std::uint32_t &system_error,
                          std::uint32_t &security_error) {
  application_error = system_error = security_error = 0;
  timeout_counter_ = 0;
  rotation_ = 0;
  if (system_context_ == evt::kNullEvtHandle &&
      evt::createRenderContext({}, evt::EvtRenderContextSystem,
                               system_context_) != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(core_log::main(), error) << "Couldn't create the render context";
  }
  if (values_context_ == evt::kNullEvtHandle &&
      evt::createRenderContext(
          {u"Event/EventData/Data[@Name='TargetUserName']",
           u"Event/EventData/Data[@Name='TargetDomainName']",
           u"Event/EventData/Data[@Name='SubjectUserName']",
           u"Event/EventData/Data[@Name='SubjectDomainName']"},
          evt::EvtRenderContextValues,
          values_context_) != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(core_log::main(), error) << "Couldn't create the render context";
  }

  log_keys_changes_ = core_registry::keysChangeCount({kEventLogPath, kChannelsPath});
  const std::size_t capacity = countCustomChannels();
  custom_names_ = collectCustomChannelNames(capacity);

  channels_.clear();
  channels_.resize(kFixedChannels + custom_names_.size());
  position_names_ = {};
  core_positions::PositionNames &bookmark_names = position_names_;
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    Channel &channel = channels_[i];
    channel.signal = std::make_shared<oslayer::sync::SignalEvent>(true);
    if (i < kFixedChannels) {
      channel.name = kFixedChannelTable[i].name;
      channel.bookmarkName = bookmark_names.take(
          channel.name, kFixedChannelTable[i].bookmarkName);
      channel.logBit = kFixedChannelTable[i].logBit;
    } else {
      channel.name = custom_names_[i - kFixedChannels];
      channel.bookmarkName = bookmark_names.take(
          channel.name, core_positions::derivedName(channel.name));
      channel.logBit = kCustomLogBit;
    }
  }

  // A channel without a position on a host where the engine kept positions
  // before came into being since (while the agent was stopped, or before a
  // running one looked again): its records are no history. A position of the
  // other engine's kind still counts as one.
  std::vector<bool> positioned;
  for (const Channel &channel : channels_) {
    positioned.push_back(
        settings().hasStatusValue(Vexlo::toNarrowString(channel.bookmarkName)));
  }
  const bool watched_before =
      std::find(positioned.begin(), positioned.end(), true) != positioned.end();
  logNames().clear();
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    channels_[i].readFromFirst = watched_before && !positioned[i];
    logNames().push_back(channels_[i].name);
  }
  setLogSizes();
  clearObjectives();
  loadTruncationTexts();
  setObjectiveCount(loadObjectives(1));
  if (!prepareMatchIndex()) {
    return 1;
  }

  VEXLO_LOG(core_log::main(), debug) << "Opening event log sources";
  std::uint32_t last_error = 0;
  // The server roles' logs a host without those roles never has: named once, as a fact.
  std::string absent_fixed;
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    Channel &channel = channels_[i];
    if (checkLog(channel.name, leaveRetention()) == 0) {
      channel.absent = true;
      if (i < kFixedChannels) {
        absent_fixed += (absent_fixed.empty() ? "'" : ", '") +
                        Vexlo::toNarrowString(channel.name) + "'";
      } else {
        VEXLO_LOG(core_log::main(), warning)
            << "CheckLogNotExists EventLogSourceName[" << i << "] => '"
            << Vexlo::escapeControlCharacters(Vexlo::toNarrowString(channel.name))
            << "'";
      }
      continue;
    }
    if (subscribe(channel)) {
      continue;
    }
    const Status code = oslayer::lastError();
    last_error = code;
    VEXLO_LOG(core_log::main(), warning)
        << "Failed to subscribe to '"
        << Vexlo::escapeControlCharacters(Vexlo::toNarrowString(channel.name))
        << "' events. Error = " << errorText(code);
    if (code != 0) {
      if (i == 0) {
        security_error = code;
      } else if (i == 1) {
        system_error = code;
      } else if (i == 2) {
        application_error = code;
      }
    }
  }
  if (!absent_fixed.empty()) {
    VEXLO_LOG(core_log::main(), info)
        << "Event logs this host does not have, not read: " << absent_fixed;
  }
  wait_groups_ = (channels_.size() + kWaitGroupSize - 1) / kWaitGroupSize;
  next_channel_look_ = std::chrono::steady_clock::now() + kChannelLookInterval;

  const auto subscribed = [this](std::size_t i) {
    return channels_[i].subscription != evt::kNullEvtHandle;
  };
  if (!subscribed(0)) {
    security_error = oslayer::ERROR_ACCESS_DENIED;
  }
  if (subscribed(0) && subscribed(1) && subscribed(2)) {
    if (auditOn()) {
      advanced_audit_changed_ =
          enableAdvancedAuditOption() || advanced_audit_changed_;
    } else if (advanced_audit_changed_) {
      settings().setIntLocked(
          std::string(Vexlo::section::kState),
          std::string(Vexlo::event_log_key::kAuditOptChangedByAgent), 1);
      settings().save();
    }
    return 0;
  }
  if (!subscribed(1)) {
    system_error = oslayer::ERROR_ACCESS_DENIED;
  }
  if (!subscribed(2)) {
    application_error = oslayer::ERROR_ACCESS_DENIED;
  }
  VEXLO_LOG(core_log::main(), fatal)
      << "FATAL ERROR: Couldn't Subscribe to Core Events! Error = "
      << last_error;
  return 2;
}

void Core08::close() {
  VEXLO_LOG(core_log::main(), info) << "VEXLO Closing";
  for (Channel &channel : channels_) {
    unsubscribe(channel);
    channel.signal.reset();
  }
  for (evt::EvtHandle *context : {&system_context_, &values_context_}) {
    if (*context != evt::kNullEvtHandle) {
      evt::close(*context);
      *context = evt::kNullEvtHandle;
    }
  }
  custom_names_.clear();
  channels_.clear();
  wait_groups_ = 0;
  clearObjectives();
  clearPublisherCache();
  reportMissingPublishers();
  // What was delivered up to here is not read again at the next start.
  flushBookmarks(false);
}

// --- Custom channels.

std::size_t Core08::countCustomChannels() {
  std::vector<std::u16string> names;
  if (!customChannelKeyNames(kEventLogPath, kEventLogKeyFailed, names)) {
    return 0;
  }
  std::size_t count =
      std::count_if(names.begin(), names.end(), [](const auto &name) {
        return !isPrefixOfAny(name, kCountedAsFixed);
      });
  if (!customChannelKeyNames(
          kChannelsPath,
          "CRITICAL ERROR:. Cannot open registry "
          "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels] - "
          "openkey failed : Error code : ",
          names)) {
    return 0;
  }
  count += std::count_if(names.begin(), names.end(), [](const auto &name) {
    return !isSkippedChannel(name);
  });
  return count;
}

std::vector<std::u16string>
Core08::collectCustomChannelNames(std::size_t capacity, bool report) {
  std::vector<std::u16string> collected;
  const auto store = [&](const std::u16string &name) {
    if (collected.size() < capacity) {
      collected.push_back(name.substr(0, kNameCapacity));
    }
  };
  std::vector<std::u16string> names;
  if (!customChannelKeyNames(kEventLogPath,
                             report ? kEventLogKeyFailed : nullptr, names)) {
    return {};
  }
  for (const std::u16string &name : names) {
    if (isPrefixOfAny(name, kCollectedAsFixed)) {
      continue;
    }
    if (report) {
      const std::string text = Vexlo::toNarrowString(name);
      VEXLO_LOG(core_log::main(), info)
          << "Custom Event Log found, processing new log ["
          << (text.empty() ? "Cannot get event log source name" : text) << "]";
    }
    store(name);
  }

  if (!customChannelKeyNames(
          kChannelsPath,
          report ? "CRITICAL ERROR: Cannot open registry "
                   "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels] - "
                   "openkey failed : Error code : "
                 : nullptr,
          names)) {
    return {};
  }
  for (const std::u16string &name : names) {
    if (isSkippedChannel(name)) {
      continue;
    }
    // The channel list also names the fixed channels and every log the
    // EventLog key already gave; a second subscription would read each of
    // their records twice and share their Status value.
    const auto duplicates = [&](std::u16string_view other) {
      return sameName(name, other);
    };
    if (std::any_of(kFixedChannelTable.begin(), kFixedChannelTable.end(),
                    [&](const FixedChannel &fixed) {
                      return duplicates(fixed.name);
                    }) ||
        std::any_of(collected.begin(), collected.end(), duplicates)) {
      continue;
    }
    if (report) {
      VEXLO_LOG(core_log::main(), debug)
          << "Custom Event Log found, processing new log ["
          << Vexlo::escapeControlCharacters(Vexlo::toNarrowString(name)) << "]";
    }
    store(name);
  }
  return collected;
}

// --- Subscriptions.

bool Core08::subscribe(Channel &channel) {
  VEXLO_LOG(core_log::main(), debug)
      << "Subscribing to: "
      << Vexlo::escapeControlCharacters(Vexlo::toNarrowString(channel.name));
  const std::string bookmark_name = Vexlo::toNarrowString(channel.bookmarkName);
  // Within a run pass reading goes on after the last record handled, and in
  // the next pass after the last one a queue still holds. The stored position
  // trails it while the channel's events wait for delivery (or is not there
  // yet): starting from it would queue those records a second time, and
  // starting at future records would lose the ones in between.
  const std::u16string resume = channel.resumeXml.empty()
                                    ? heldBookmark(channel.bookmarkName)
                                    : channel.resumeXml;
  std::string stored = resume.empty()
                           ? settings().readStatusString(bookmark_name)
                           : Vexlo::toNarrowString(resume);
  if (stored.empty()) {
    // A first start begins after the records present (a new install sends no
    // history), a channel that came into being later at its first record; the
    // point is stored at once: a stop before anything was sent must not make
    // the next start skip what was written meanwhile.
    stored = firstStartBookmark(channel, channel.readFromFirst);
  }
  evt::EvtHandle bookmark = evt::kNullEvtHandle;
  if (!stored.empty()) {
    trace("\tBookmark Found: " + Vexlo::escapeControlCharacters(stored));
    if (evt::createBookmark(Vexlo::toWideString(stored), bookmark) !=
        oslayer::ERROR_SUCCESS) {
      bookmark = evt::kNullEvtHandle;
      VEXLO_LOG(core_log::main(), warning)
          << "Failed to create bookmark for "
          << Vexlo::escapeControlCharacters(bookmark_name)
          << " Starting from latest event";
      // Where it starts from is stored over the damaged text at once, as at
      // a first start: otherwise every start until a record of the channel
      // is sent would skip what was written while the agent was stopped.
      stored = firstStartBookmark(channel, false);
      if (!stored.empty() &&
          evt::createBookmark(Vexlo::toWideString(stored), bookmark) !=
              oslayer::ERROR_SUCCESS) {
        bookmark = evt::kNullEvtHandle;
      }
    }
  } else {
    trace("\tNo Bookmark Found");
  }
  evt::EvtHandle subscription = evt::kNullEvtHandle;
  Status status = oslayer::ERROR_SUCCESS;
  channel.subscribedAfter.reset();
  if (bookmark != evt::kNullEvtHandle) {
    status = evt::subscribe(
        channel.signal, channel.name, u"*", bookmark,
        evt::EvtSubscribeStartAfterBookmark | evt::EvtSubscribeStrict,
        subscription);
    if (status == oslayer::ERROR_SUCCESS &&
        stored.find("RecordId=") != std::string::npos) {
      // The bookmarked record is there: a first record read beyond the next
      // one follows records removed since.
      channel.subscribedAfter = bookmarkRecordId(stored);
    }
    if (status == oslayer::ERROR_NOT_FOUND) {
      // The bookmarked record is gone (overwritten by the log's retention, or
      // cleared): reading goes on with the oldest record left, and the first
      // one read tells how many went unread. Record 0, the point of a first
      // start on an empty channel, never exists: the first record read is
      // checked as after a bookmark whose record is there.
      const std::uint64_t after = bookmarkRecordId(stored);
      if (after == 0) {
        channel.subscribedAfter = after;
      } else {
        channel.missedAfter = after;
      }
      status = evt::subscribe(channel.signal, channel.name, u"*", bookmark,
                              evt::EvtSubscribeStartAfterBookmark,
                              subscription);
    }
  } else {
    status = evt::subscribe(channel.signal, channel.name, u"*", bookmark,
                            evt::EvtSubscribeToFutureEvents, subscription);
  }
  if (status != oslayer::ERROR_SUCCESS) {
    if (bookmark != evt::kNullEvtHandle) {
      evt::close(bookmark);
    }
    oslayer::setLastError(status);
    return false;
  }
  if (bookmark == evt::kNullEvtHandle) {
    if (evt::createBookmark(u"", bookmark) != oslayer::ERROR_SUCCESS) {
      bookmark = evt::kNullEvtHandle;
    }
    trace("\tCreating Bookmark");
  }
  channel.subscription = subscription;
  channel.bookmark = bookmark;
  return true;
}

std::string Core08::firstStartBookmark(Channel &channel, bool from_first) {
  Status status = oslayer::ERROR_SUCCESS;
  const auto store = evt::processEventStore(status);
  evt::ChannelInfo info;
  if (!store ||
      store->channelInfo(Vexlo::toNarrowString(channel.name), info) !=
          oslayer::ERROR_SUCCESS) {
    return {};  // subscribed to future records, as without a store
  }
  // Record 0 never exists: reading starts at the oldest record there is.
  const std::uint64_t after = from_first ? 0 : info.last_record_id;
  // The bookmark in the platform's own form: made from a minimal one, then
  // rendered.
  const std::u16string minimal =
      u"<BookmarkList><Bookmark Channel='" + xmlAttributeText(channel.name) +
      u"' RecordId='" + Vexlo::toWideString(std::to_string(after)) +
      u"' IsCurrent='true'/></BookmarkList>";
  evt::EvtHandle bookmark = evt::kNullEvtHandle;
  std::u16string xml;
  status = evt::createBookmark(minimal, bookmark);
  if (status == oslayer::ERROR_SUCCESS) {
    status = renderBookmark(bookmark, xml);
    evt::close(bookmark);
  }
  if (status != oslayer::ERROR_SUCCESS) {
    // Records written before a first stop would be skipped at the next start.
    VEXLO_LOG(core_log::main(), error)
        << "Channel "
        << Vexlo::escapeControlCharacters(Vexlo::toNarrowString(channel.name))
        << ": cannot make the bookmark of its first start ("
        << errorText(status) << "), reading records written from now on";
    return {};
  }
  storeEnginePosition(channel.bookmarkName, xml);
  if (from_first) {
    VEXLO_LOG(core_log::main(), info)
        << "Channel "
        << Vexlo::escapeControlCharacters(Vexlo::toNarrowString(channel.name))
        << ": new since the agent began watching, reading it from its first record";
  } else {
    VEXLO_LOG(core_log::main(), info)
        << "Channel "
        << Vexlo::escapeControlCharacters(Vexlo::toNarrowString(channel.name))
        << ": first start, reading records after record " << info.last_record_id;
  }
  return Vexlo::toNarrowString(xml);
}

Status Core08::renderBookmark(evt::EvtHandle bookmark, std::u16string &xml) {
  evt::RenderOutput out;
  std::uint32_t used = 0;
  std::uint32_t count = 0;
  Status status = evt::render(evt::kNullEvtHandle, bookmark,
                              evt::EvtRenderBookmark, bookmark_bytes_, out,
                              used, count);
  if (status == oslayer::ERROR_INSUFFICIENT_BUFFER && used > bookmark_bytes_) {
    // A long channel name, longer still once escaped.
    bookmark_bytes_ = used;
    status = evt::render(evt::kNullEvtHandle, bookmark, evt::EvtRenderBookmark,
                         bookmark_bytes_, out, used, count);
  }
  if (status == oslayer::ERROR_SUCCESS) {
    xml = std::move(out.text);
  }
  return status;
}

void Core08::lookForNewChannels() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_channel_look_) {
    return;
  }
  next_channel_look_ = now + kChannelLookInterval;
  const std::uint64_t changes = core_registry::keysChangeCount({kEventLogPath, kChannelsPath});
  if (changes == log_keys_changes_) {
    return;
  }
  log_keys_changes_ = changes;
  const std::size_t known = channels_.size();
  for (const std::u16string &name :
       collectCustomChannelNames(std::numeric_limits<std::size_t>::max(), false)) {
    const bool listed =
        std::any_of(channels_.begin() + kFixedChannels, channels_.end(),
                    [&](const Channel &channel) { return sameName(channel.name, name); });
    if (listed) {
      continue;
    }
    Channel &channel = channels_.emplace_back();
    channel.name = name;
    channel.bookmarkName =
        position_names_.take(channel.name, core_positions::derivedName(channel.name));
    channel.logBit = kCustomLogBit;
    channel.signal = std::make_shared<oslayer::sync::SignalEvent>(true);
    channel.absent = true;
    custom_names_.push_back(name);
    logNames().push_back(name);
  }
  if (channels_.size() != known) {
    setLogSizes();
    wait_groups_ = (channels_.size() + kWaitGroupSize - 1) / kWaitGroupSize;
  }
  for (Channel &channel : channels_) {
    if (!channel.absent || checkLog(channel.name, leaveRetention()) == 0) {
      continue;
    }
    channel.absent = false;
    channel.readFromFirst = true;
    channel.signal->set();
    VEXLO_LOG(core_log::main(), info)
        << "Event log '"
        << Vexlo::escapeControlCharacters(Vexlo::toNarrowString(channel.name))
        << "' appeared while the agent runs";
    if (!subscribe(channel)) {
      VEXLO_LOG(core_log::main(), warning)
          << "Failed to subscribe to '"
          << Vexlo::escapeControlCharacters(Vexlo::toNarrowString(channel.name))
          << "' events. Error = " << errorText(oslayer::lastError());
    }
  }
}

void Core08::unsubscribe(Channel &channel) {
  if (channel.bookmark != evt::kNullEvtHandle) {
    evt::close(channel.bookmark);
    channel.bookmark = evt::kNullEvtHandle;
  }
  if (channel.subscription != evt::kNullEvtHandle) {
    evt::close(channel.subscription);
    channel.subscription = evt::kNullEvtHandle;
  }
}

// --- The reading pass.

void Core08::processEvents(Vexlo::EventBuffer<_msgcache> *usb) {
  lookForNewChannels();
  std::vector<oslayer::sync::SignalEventPtr> events;
  for (std::size_t group = 0; group < wait_groups_; ++group) {
    if (!isRunning()) {
      break;
    }
    const std::size_t first = group * kWaitGroupSize;
    const std::size_t count =
        std::min(kWaitGroupSize, channels_.size() - first);
    events.clear();
    for (std::size_t i = 0; i < count; ++i) {
      events.push_back(channels_[first + i].signal);
    }
    const bool quiet = timeout_counter_ >= kQuietAfterTimeouts;
    const std::uint32_t wait_ms = group != 0 ? 0 : quiet ? kQuietWaitMs : kFirstGroupWaitMs;
    const Status result = oslayer::sync::waitForAny(events, wait_ms);
    trace("WaitForMultipleObject returned: " + std::to_string(result));
    if (result == oslayer::sync::WAIT_FAILED) {
      continue;
    }
    if (result == oslayer::WAIT_TIMEOUT) {
      trace("Timeout hit");
      if (timeout_counter_ < wait_groups_ * 1000) {
        // Counted in steps of the short wait and its sleep, so that the forced check comes
        // after about the same quiet time however long the waits were.
        const auto sleep_ms = static_cast<std::uint32_t>(kIdleSleep.count());
        const std::uint32_t step =
            std::max<std::uint32_t>(1, (wait_ms + sleep_ms) / (kFirstGroupWaitMs + sleep_ms));
        timeout_counter_ = static_cast<std::uint16_t>(timeout_counter_ + step);
        pause(kIdleSleep);
        continue;
      }
      // Custom channels signal reliably; a fixed channel that stayed quiet
      // this long is read once in case a signal was missed.
      timeout_counter_ = 0;
      for (int step = 0; step < static_cast<int>(kFixedChannels); ++step) {
        rotation_ =
            static_cast<std::uint16_t>((rotation_ + 1) % kFixedChannels);
        if (channels_[rotation_].subscription != evt::kNullEvtHandle) {
          break;
        }
      }
      if (isTraceFlagOn()) {
        VEXLO_LOG(core_log::main(), debug)
            << "10 seconds have elapsed. Force checking a log file: "
            << rotation_;
      }
      Channel &channel = channels_[rotation_];
      if (channel.subscription == evt::kNullEvtHandle) {
        trace("Oh dear. I can't seem to find the next open log file. "
              "Something quite strange is going on here.");
        continue;
      }
      trace("Checking a log file: EventLogSourceName => '" +
            Vexlo::toNarrowString(channel.name) + "'");
      readChannel(channel, rotation_, usb);
      continue;
    }
    if (result >= oslayer::sync::WAIT_OBJECT_0 + count) {
      VEXLO_LOG(core_log::main(), warning)
          << "Warning: An event occured that I am not programmed to deal "
             "with. Continuing";
      continue;
    }
    const std::size_t number = first + (result - oslayer::sync::WAIT_OBJECT_0);
    Channel &channel = channels_[number];
    channel.signal->reset();
    if (channel.subscription == evt::kNullEvtHandle) {
      continue;
    }
    timeout_counter_ = 0;
    trace("WAIT_OBJECT " + std::to_string(number) +
          " Triggered: EventLogSourceName[" + std::to_string(number) +
          "]: " + Vexlo::toNarrowString(channel.name));
    readChannel(channel, number, usb);
  }
  clearPublisherCache();
  // Delivered positions are stored even when delivery has gone quiet.
  flushBookmarks(true);
}

void Core08::readChannel(Channel &channel, std::size_t number,
                         Vexlo::EventBuffer<_msgcache> *usb) {
  const std::string name = Vexlo::toNarrowString(channel.name);
  const std::string bit = std::to_string(channel.logBit);
  if (isTraceFlagOn()) {
    VEXLO_LOG(core_log::main(), debug)
        << "Processing EventLog: "
        << Vexlo::escapeControlCharacters(
               Vexlo::toNarrowString(channel.bookmarkName));
  }
  std::uint32_t read = 0;
  while (isRunning() && channel.subscription != evt::kNullEvtHandle) {
    // Device messages go first; while the queues refuse them, reading on
    // would only fill the queues further.
    refused_ = nullptr;
    if (usb != nullptr && !drainUsbEvents(*usb)) {
      awaitRoom(sleeper_, refused_);
      return;
    }
    // Each batch has its own status: a fallback to one record must not make
    // every later batch of the channel resubscribe.
    Status batch_status = oslayer::ERROR_NO_MORE_ITEMS;
    Status status = oslayer::ERROR_SUCCESS;
    try {
      status =
          evt::next(channel.subscription, kBatchSize, batch_, kNextTimeoutMs);
      if (status == oslayer::ERROR_NO_MORE_ITEMS) {
        batch_.clear();
      } else if (status != oslayer::ERROR_SUCCESS) {
        batch_status = status;
        trace("Error EvtNext: " + errorText(status));
        if (status == oslayer::RPC_S_INVALID_BOUND) {
          status = evt::next(channel.subscription, 1, batch_, kNextTimeoutMs);
        }
        if (status == oslayer::ERROR_SUCCESS) {
          trace("EvtNext: Array bound error, successful fallback to single "
                "event processing");
          trace("single pending event found");
        } else {
          batch_status = status;
          batch_.clear();
          if (isTraceFlagOn() && status == oslayer::ERROR_TIMEOUT) {
            VEXLO_LOG(core_log::main(), warning)
                << "EvtNext failed due to a TIMEOUT ERROR";
          } else if (isTraceFlagOn() &&
                     status == oslayer::RPC_S_INVALID_BOUND) {
            VEXLO_LOG(core_log::main(), warning)
                << "EvtNext: Array bound error, failed to fallback to one "
                   "event";
          }
        }
      }
      if (!batch_.empty() && isTraceFlagOn()) {
        VEXLO_LOG(core_log::main(), debug)
            << batch_.size() << " pending events found";
      }
    } catch (const std::exception &) {
      for (const evt::EvtHandle handle : batch_) {
        evt::close(handle);
      }
      batch_.clear();
    }

    read += static_cast<std::uint32_t>(batch_.size());
    trace("Attempting to process " + std::to_string(batch_.size()) +
          " Events from stype " + bit + ": EventLogSourceName '" + name + "'");
    bool go_on = true;
    std::size_t handled = 0;
    {
      // Delivery hears of the batch's events once, at its end (before any wait for room).
      Vexlo::WakeBatch wakes;
      for (const evt::EvtHandle record : batch_) {
        if (go_on) {
          go_on = processEvent(record, channel);
          handled += go_on ? 1 : 0;
        }
        evt::close(record);
      }
    }
    trace("Processed " + std::to_string(handled) + " Events from stype " + bit +
          ": EventLogSourceName '" + name + "'");
    storePendingBookmark(channel);
    const bool empty = batch_.empty();
    batch_.clear();

    if (refused_ != nullptr) {
      // The rest of the batch is read again from the last record handled once
      // delivery has made room, not after a fixed sleep.
      awaitRoom(sleeper_, refused_);
      resubscribe(channel, number, batch_status, false);
    } else if (!go_on || (batch_status != oslayer::ERROR_NO_MORE_ITEMS &&
                          batch_status != oslayer::ERROR_SUCCESS)) {
      resubscribe(channel, number, batch_status);
    }
    if (empty) {
      if (isTraceFlagOn()) {
        VEXLO_LOG(core_log::main(), debug)
            << "Finished processing all events from: '"
            << Vexlo::escapeControlCharacters(name) << "' : stype " << bit
            << ": moving to next source";
      }
      return;
    }
    if (read > kChannelYield) {
      if (isTraceFlagOn()) {
        VEXLO_LOG(core_log::main(), debug)
            << "Processed 10000 events from EventLogSourceName '"
            << Vexlo::escapeControlCharacters(name) << "' : stype " << bit
            << ": moving to next source";
      }
      // A later pass comes back for the rest.
      channel.signal->set();
      return;
    }
  }
}

void Core08::resubscribe(Channel &channel, std::size_t number,
                         std::uint32_t status, bool pause_first) {
  const std::string name = Vexlo::toNarrowString(channel.name);
  if (isTraceFlagOn()) {
    const std::string text =
        "ERROR: Unable to process events, restarting subscription for " +
        Vexlo::escapeControlCharacters(name) +
        " Status is: " + std::to_string(status);
    if (status == oslayer::ERROR_NO_MORE_ITEMS) {
      VEXLO_LOG(core_log::main(), debug) << text;
    } else {
      VEXLO_LOG(core_log::main(), error) << text;
    }
  }
  if (pause_first) {
    pause(kResubscribeSleep);
  }
  unsubscribe(channel);
  channel.signal = std::make_shared<oslayer::sync::SignalEvent>(true);
  if (checkLog(channel.name, leaveRetention()) != 0) {
    trace("CheckLogExists EventLogSourceName[" + std::to_string(number) +
          "] => '" + name + "'");
    if (!subscribe(channel)) {
      VEXLO_LOG(core_log::main(), warning)
          << "Failed to restart the subscription for '"
          << Vexlo::escapeControlCharacters(name)
          << "' disabling monitoring for log  Error = "
          << errorText(oslayer::lastError());
    }
    return;
  }
  trace("CheckLogNotExists EventLogSourceName[" + std::to_string(number) +
        "] => '" + name + "'");
  VEXLO_LOG(core_log::main(), warning)
      << "Failed to restart the subscription for '"
      << Vexlo::escapeControlCharacters(name)
      << "', log no longer is accessable disabling monitoring for log";
}

// --- Engine slots answered from the channel id scheme.

bool Core08::isPrivilegeUseEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Channel, EventArea::PrivilegeUse, id);
}
bool Core08::isProcessEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Channel, EventArea::Process, id);
}
bool Core08::isSystemEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Channel, EventArea::System, id);
}
bool Core08::isLogonLogoffEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Channel, EventArea::LogonLogoff, id);
}
bool Core08::isAccountLogonEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Channel, EventArea::AccountLogon, id);
}
bool Core08::isAccountManagementEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Channel, EventArea::AccountManagement,
                       id);
}
bool Core08::isObjectAccessEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Channel, EventArea::ObjectAccess, id);
}
bool Core08::isFilteringPlatformEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Channel, EventArea::FilteringPlatform,
                       id);
}
bool Core08::isPolicyChangeEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Channel, EventArea::PolicyChange, id);
}
bool Core08::isDirectoryServiceAccessEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Channel,
                       EventArea::DirectoryServiceAccess, id);
}
bool Core08::isUsbEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Channel, EventArea::Usb, id);
}
bool Core08::isOtherObjectAccessEvent(std::int32_t id) {
  return isEventInArea(EventIdScheme::Channel, EventArea::OtherObjectAccess,
                       id);
}

std::int32_t Core08::checkLog(const std::u16string &name,
                              std::int32_t leave_retention) {
  return checkEventLogKey(name, leave_retention);
}

// --- The object-access subcategories.

bool Core08::noteRequiredAuditCategories(std::int32_t id, std::int32_t flags) {
  noteLegacyAuditCategories(id, flags);
  if (!subcategories_loaded_) {
    loadObjectAccessSubcategories();
  }
  markObjectAccessSubcategories(subcategories_, isObjectAccessEvent(id),
                                isFilteringPlatformEvent(id),
                                isOtherObjectAccessEvent(id), flags);
  return true;
}

void Core08::resetRequiredAuditCategories() {
  Core::resetRequiredAuditCategories();
  for (ObjectAccessSubcategory &entry : subcategories_) {
    entry.requiredFlags = 0;
  }
}

std::int32_t Core08::applyAuditPolicy() {
  Core::applyAuditPolicy();
  applyObjectAccessSubcategories(subcategories_);
  return 1;
}

void Core08::loadObjectAccessSubcategories() {
  subcategories_loaded_ = true;
  subcategories_ = loadObjectAccessSubcategoryTable();
}
