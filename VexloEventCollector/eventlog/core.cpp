/*
 * Builds events from rendered log records, hands them to the service callback and keeps a restart
 * position per channel that does not move past a record still held by a queue. A record passes
 * through buildEvent and deliverEvent, which lists it under its channel before the callback runs;
 * writeBookmark and flushBookmarks later take the let-go records off the front of that list and
 * store the resulting position. When the callback refuses an event, awaitRoom blocks the service
 * thread until roomAgain, stopRunning or a time limit. Both mechanisms share Pacing, whose two
 * mutexes are not held together. The rest stores policies and settings, gathers audit categories
 * and offers stateless text helpers.
 */
#include "VexloEventCollector/eventlog/core.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "VexloEventCollector/configuration/access_policy.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/detail/core_logging.h"
#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "vexlo/events/queue.h"
#include "vexlo/foundation/character_boundary.h"
#include "vexlo/foundation/common.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/vocabulary/settings_names.h"

namespace {

constexpr std::uint32_t kAccessSystemSecurity = 0x01000000;
// Relaxed access is enough: the flag publishes no other data, so a thread that sees a change late
// merely starts or stops tracing late.
std::atomic<bool> trace_flag{false};

// `text` cut to fit a buffer of `capacity` bytes with its terminator, never
// inside a UTF-8 sequence.
std::string bounded(const std::string &text, std::size_t capacity) {
  // `capacity` must be at least 1, since 0 would wrap to the largest size and cut nothing.
  return Vexlo::cutAtCharacterBoundary(text, capacity - 1);
}

std::string boundedNarrow(const std::u16string &text, std::size_t capacity) {
  // The limit counts UTF-16 units before the conversion, not bytes of the narrow result.
  return Vexlo::toNarrowString(
      std::u16string_view(text).substr(0, std::min(text.size(), capacity - 1)));
}

bool isBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

char lower(char c) {
  // The detour through unsigned char is needed because std::tolower is undefined for negative
  // values, which bytes above 127 have where char is signed.
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

} // namespace

bool isTraceFlagOn() { return trace_flag.load(std::memory_order_relaxed); }
void setTraceFlag(bool on) { trace_flag.store(on, std::memory_order_relaxed); }

// State shared by the service thread and delivery: the room members carry the wait after a refused
// event, the bookmark members the reading positions. Each group has its own mutex, so storing a
// bookmark does not block a notice of room.
struct Core::Pacing {
  using Clock = std::chrono::steady_clock;

  std::mutex room_mutex;
  std::condition_variable room;
  // Remembers a notice given while nobody waits; without it a notify before the wait would be
  // lost.
  bool room_again = false;               // guarded by room_mutex
  // Atomic so that waitsForRoom can read it without the mutex. deliverEvent already sets it at the
  // refusal, before waitForRoom begins.
  std::atomic<bool> waiting{false};
  // Waits that ended without room in the current outage; 0 means no outage has been reported.
  std::uint64_t refused = 0;             // service thread
  Clock::time_point refused_since;       // service thread

  static constexpr std::size_t kForgetAt = 1024;
  // A record handed over with its bookmark, oldest first per channel. Once
  // let go its event is no longer watched (a watched event's memory stays
  // allocated) and only the newest of a run of let-go records is kept.
  struct Handed {
    // Weak, so the list does not keep an event alive; an expired pointer counts as let go.
    std::weak_ptr<const WindowsAgentEvent> event;
    std::u16string xml;
    bool letGo = false;
  };
  struct Channel {
    std::deque<Handed> handed;
    // fold raises this to twice what it kept, so a long list of held records is not rescanned at
    // every append. With 1500 records kept, the next fold comes at 3000; with 100 kept, at 1024.
    std::size_t forget_at = kForgetAt;  // the size at which let-go records are folded
  };
  using LetGo = std::function<bool(const WindowsAgentEvent &)>;

  std::mutex bookmark_mutex;
  // The newest taken bookmark of each channel not yet stored.
  std::map<std::u16string, std::u16string> bookmarks;  // guarded by bookmark_mutex
  Clock::time_point last_store;                       // guarded by bookmark_mutex
  std::map<std::u16string, Channel> channels;         // guarded by bookmark_mutex

  // The answer latches: once a record counts as let go, the event is released and `let_go` is not
  // asked again, even if a later caller passes a stricter test.
  static bool isLetGo(Handed &handed, const LetGo &let_go) {
    if (!handed.letGo) {
      const auto event = handed.event.lock();
      handed.letGo = !event || let_go(*event);
      if (handed.letGo) {
        handed.event.reset();
      }
    }
    return handed.letGo;
  }
  // Takes the bookmark of the channel's newest record before which every
  // record is let go. Under bookmark_mutex.
  void advance(const std::u16string &name, Channel &channel,
               const LetGo &let_go) {
    bool passed = false;
    std::u16string newest;
    // Stops at the first held record. With A and B sent, C held and D sent, the bookmark becomes
    // B's, and C and D stay listed although D is finished.
    while (!channel.handed.empty() &&
           isLetGo(channel.handed.front(), let_go)) {
      newest = std::move(channel.handed.front().xml);
      passed = true;
      channel.handed.pop_front();
    }
    if (passed) {
      bookmarks[name] = std::move(newest);
    }
  }
  // Folds each run of let-go records behind the oldest held one into its
  // newest. Under bookmark_mutex.
  static void fold(Channel &channel, const LetGo &let_go) {
    std::deque<Handed> kept;
    for (std::size_t i = 0; i < channel.handed.size(); ++i) {
      Handed &handed = channel.handed[i];
      // The successor is examined before the current record is moved or dropped. For held, sent,
      // sent, sent, held the result is held, the third sent, held. The last record has no
      // successor and is therefore kept, which heldBookmark relies on. An event sent between its
      // two checks merely leaves one record more than necessary.
      const bool next_let_go = i + 1 < channel.handed.size() &&
                               isLetGo(channel.handed[i + 1], let_go);
      if (isLetGo(handed, let_go) && next_let_go) {
        continue;
      }
      kept.push_back(std::move(handed));
    }
    channel.handed = std::move(kept);
    channel.forget_at = std::max(kForgetAt, 2 * channel.handed.size());
  }
  static bool isSent(const WindowsAgentEvent &event) { return event.isSent(); }
};

Core::Core(WindowsAgentConfiguration &settings, EventCallback callback)
    : settings_(settings), pacing_(std::make_unique<Pacing>()),
      callback_(std::move(callback)) {
  try {
    leave_retention_ = static_cast<std::int32_t>(settings_.getIntLocked(
        std::string(Vexlo::section::kConfig),
        std::string(Vexlo::event_log_key::kLeaveRetention)));
  } catch (const Vexlo::SettingsException &e) {
    VEXLO_LOG(core_log::service(), warning)
        << "Cannot read Config/LeaveRetention, retention will be reset: "
        << e.what();
  }
}

// Defined here because unique_ptr needs the complete Pacing type to destroy it, and the header
// merely declares it.
Core::~Core() = default;

// Calls the virtual checkLog, which is pure in this class, so it can run from a derived
// constructor but not from Core's own. The first failing log ends the loop, and the logs after it
// are not checked.
bool Core::checkPermissions() {
  VEXLO_LOG(core_log::service(), debug) << "Checking for required permissions";
  VEXLO_LOG(core_log::service(), debug)
      << "Running as: " << Vexlo::System::instance()->getProcessUser();
  VEXLO_LOG(core_log::service(), debug) << "Checking event log permissions";
  for (const char16_t *log : {u"Application", u"System", u"Security"}) {
    if (checkLog(log, leave_retention_) == 0) {
      return false;
    }
  }
  return true;
}

// Copies the message into the event, so the record can be offered again. The message is still
// edited in place: its tabs are replaced and its cuts remain in the record.
std::shared_ptr<WindowsAgentEvent> Core::buildEvent(_msgcache &record) {
  return buildEvent(record, false);
}

std::shared_ptr<WindowsAgentEvent> Core::buildEvent(_msgcache &&record) {
  return buildEvent(record, true);
}

std::shared_ptr<WindowsAgentEvent> Core::buildEvent(_msgcache &record,
                                                    bool take_message) {
  // Written without a branch so that the compiler replaces many bytes at a time.
  for (char &c : record.message) {
    c = c == '\t' ? ' ' : c;
  }
  // The lower bound of 1 keeps `capacity - 1` from wrapping: a messageCapacity of 0 yields an
  // empty message.
  const std::size_t capacity = std::max<std::size_t>(
      std::min(record.messageCapacity, _msgcache::kMaxMessageBytes + 1), 1);
  if (record.message.size() > capacity - 1) {
    if (last_cut_.second != record.recordId || last_cut_.first != record.logName) {
      last_cut_ = {record.logName, record.recordId};
      VEXLO_LOG(core_log::main(), warning)
          << "Message of record " << record.recordId << " of "
          << Vexlo::escapeControlCharacters(
                 Vexlo::toNarrowString(record.logName))
          << " is " << record.message.size() << " bytes: cut at "
          << capacity - 1 << " bytes";
    }
    record.message.resize(Vexlo::characterBoundary(record.message, capacity - 1));
  }
  // Each mark is searched in the text left by the previous one, and N counts the bytes from the
  // mark to the end of that text. A 1000-byte message with the mark at 900 keeps 900 bytes and
  // gains the 21 bytes of "<truncated 100 bytes>". Near the capacity, the marker itself may be
  // cut.
  for (const std::string &mark : truncation_texts_) {
    const auto position = findTruncationMark(record.message, mark);
    if (!position) {
      continue;
    }
    const std::string marker =
        "<truncated " + std::to_string(record.message.size() - *position) +
        " bytes>";
    record.message.resize(*position);
    record.message = bounded(record.message + marker, capacity);
  }

  auto event = std::make_shared<WindowsAgentEvent>();
  event->setLogName(boundedNarrow(record.logName, _msgcache::kLogNameCapacity));
  event->setEventCounter(record.eventCounter);
  event->setDateText(bounded(record.dateText, _msgcache::kDateCapacity));
  event->setEventId(record.eventId);
  event->setSourceName(bounded(record.source, _msgcache::kSourceCapacity));
  event->setUserName(bounded(record.user, _msgcache::kUserCapacity));
  event->setSidType(bounded(record.sidType, _msgcache::kSidTypeCapacity));
  event->setEventType(bounded(record.eventType, _msgcache::kEventTypeCapacity));
  event->setComputerName(
      boundedNarrow(record.computer, _msgcache::kComputerCapacity));
  event->setCategory(bounded(record.category, _msgcache::kCategoryCapacity));
  event->setDataText(bounded(record.data, _msgcache::kDataCapacity));
  // Both branches produce a temporary string, moved or copied from the record. After a move the
  // record's message must not be read again.
  event->setExpandedText(take_message ? std::move(record.message)
                                      : record.message);
  event->setEventLogCounter(record.trailingNumber);
  event->setCriticalities(record.criticality);
  event->setHost(host_address_);
  return event;
}

bool Core::deliverEvent(const std::shared_ptr<WindowsAgentEvent> &event) {
  // Watched before it is queued: a delivery may let it go before the callback
  // returns.
  Pacing::Channel *channel = nullptr;
  if (event && event->hasBookmark()) {
    // The lock ends before the callback because delivery may call writeBookmark, which takes the
    // same non-recursive mutex. `channel` stays valid meanwhile: adding to a std::map does not
    // move its elements, and the map is cleared in storeCachedBookmarks, which runs with delivery
    // stopped.
    std::lock_guard lock(pacing_->bookmark_mutex);
    channel = &pacing_->channels[event->getBookmarkName()];
    if (channel->handed.size() >= channel->forget_at) {
      Pacing::fold(*channel, Pacing::isSent);
    }
    channel->handed.push_back({event, event->getBookmarkXml(), false});
  }
  const boost::logic::tribool queued = callback_(event);
  // For an indeterminate answer `!queued` is indeterminate too and tests as false, so these
  // branches run for a definite refusal alone.
  if (!queued && channel != nullptr) {
    // Refused: the record is read again. Only this thread appends, and the
    // event is neither queued nor released, so it is still the newest.
    std::lock_guard lock(pacing_->bookmark_mutex);
    channel->handed.pop_back();
  }
  if (!queued) {
    // From now on delivery says when there is room: a notice that comes
    // before the engine begins its wait still ends it.
    std::lock_guard lock(pacing_->room_mutex);
    pacing_->room_again = false;
    pacing_->waiting = true;
  }
  // Converting `queued` directly would turn indeterminate into false and report an event as
  // refused that a queue had taken. The double negation gives true for both true and
  // indeterminate.
  return !static_cast<bool>(!queued);
}

void Core::writeBookmark(WindowsAgentEvent &event) {
  if (!event.hasBookmark()) {
    return;
  }
  {
    std::lock_guard lock(pacing_->bookmark_mutex);
    const auto channel = pacing_->channels.find(event.getBookmarkName());
    // The channel is gone once storeCachedBookmarks has cleared the map; the event then moves no
    // position.
    if (channel == pacing_->channels.end()) {
      event.clearBookmark();
      return;
    }
    // The event must already report isSent here, or advance stops in front of it and a later flush
    // has to take it.
    pacing_->advance(channel->first, channel->second, Pacing::isSent);
  }
  // Taken once however many destinations deliver the event.
  event.clearBookmark();
  flushBookmarks(true);
}

void Core::flushBookmarks(bool due_only) {
  std::lock_guard lock(pacing_->bookmark_mutex);
  // Advancing comes before the check for due stores, so the lists shrink even when nothing is
  // written.
  for (auto &[name, channel] : pacing_->channels) {
    pacing_->advance(name, channel, Pacing::isSent);
  }
  const auto now = Pacing::Clock::now();
  // A position that is not yet due stays in the map, where a newer one of the same channel
  // replaces it. With a store at 0 ms, positions taken at 30 and 60 ms wait, and a call at 100 ms
  // writes just the later one.
  if (pacing_->bookmarks.empty() ||
      (due_only && now - pacing_->last_store < kBookmarkInterval)) {
    return;
  }
  // Stored under the lock: a later position the engine stores for a channel
  // must not be overtaken by an older one of this batch.
  for (const auto &[name, xml] : pacing_->bookmarks) {
    storeBookmark(name, xml);
  }
  pacing_->bookmarks.clear();
  pacing_->last_store = now;
}

bool Core::holdsRecords(const std::u16string &name) {
  std::lock_guard lock(pacing_->bookmark_mutex);
  const auto channel = pacing_->channels.find(name);
  if (channel == pacing_->channels.end()) {
    return false;
  }
  // advance stops at a held record, so whatever is left afterwards means that at least one is
  // held. Positions taken here wait in `bookmarks` for the next store.
  pacing_->advance(name, channel->second, Pacing::isSent);
  return !channel->second.handed.empty();
}

std::u16string Core::heldBookmark(const std::u16string &name) {
  std::lock_guard lock(pacing_->bookmark_mutex);
  const auto channel = pacing_->channels.find(name);
  if (channel == pacing_->channels.end()) {
    return {};
  }
  // Any held record decides whether there is an answer, but the answer is the last entry's
  // bookmark, even if that entry is already let go. With B held and C sent, the reading resumes
  // after C, since B is still in a queue.
  const auto &handed = channel->second.handed;
  const bool held = std::any_of(handed.begin(), handed.end(), [](const auto &record) {
    const auto event = record.event.lock();
    return event && !event->isSent();
  });
  return held ? handed.back().xml : std::u16string();
}

// Callers in this file hold bookmark_mutex, so an override must not call flushBookmarks,
// holdsRecords or other methods that take it: the mutex is not recursive.
void Core::storeBookmark(const std::u16string &name, const std::u16string &xml) {
  if (!settings_.writeStatusString(Vexlo::toNarrowString(name),
                                   Vexlo::toNarrowString(xml))) {
    VEXLO_LOG(core_log::main(), error)
        << "Cannot write log Bookmark : Vexlo will lose log status on restart";
  }
}

bool Core::stillHeld(const std::weak_ptr<WindowsAgentEvent> &queued) {
  const auto event = queued.lock();
  return event && !event->isSent();
}

void Core::storeEnginePosition(const std::u16string &name,
                               const std::u16string &xml) {
  std::lock_guard lock(pacing_->bookmark_mutex);
  // Nothing of the channel is held any more, so this position is past every
  // delivered one still waiting to be stored.
  pacing_->bookmarks.erase(name);
  storeBookmark(name, xml);
}

// Belongs to the service thread, as `refused` and `refused_since` have no lock. Resetting the
// count lets the next outage log its first refusal again.
void Core::noteQueued() {
  if (pacing_->refused == 0) {
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      Pacing::Clock::now() - pacing_->refused_since);
  VEXLO_LOG(core_log::main(), warning)
      << "Events are queued again: the cache was full for " << seconds.count()
      << " s, " << pacing_->refused << " attempts to queue an event were refused";
  pacing_->refused = 0;
}

bool Core::waitForRoom(std::chrono::milliseconds limit) {
  std::unique_lock lock(pacing_->room_mutex);
  pacing_->waiting = true;
  // The predicate is tested before sleeping, so a notice already given since the refusal returns
  // at once.
  pacing_->room.wait_for(lock, limit, [this] {
    return pacing_->room_again || !isRunning();
  });
  pacing_->waiting = false;
  // Consumes the notice, so one roomAgain does not end two waits. A timeout or a stop without a
  // notice gives false.
  return std::exchange(pacing_->room_again, false);
}

void Core::awaitRoom(
    const std::function<void(std::chrono::milliseconds)> &sleeper,
    const char *text) {
  bool room = false;
  if (sleeper) {
    sleeper(kFullCacheWait);
  } else {
    room = waitForRoom(kFullCacheWait);
  }
  if (room || !isRunning() || (held_back_query_ && held_back_query_())) {
    return;
  }
  // The warning is written for the first wait alone: five fruitless waits give one warning, and
  // noteQueued then reports 5 attempts. The clock starts after that first wait, so the reported
  // length leaves it out.
  if (pacing_->refused++ == 0) {
    pacing_->refused_since = Pacing::Clock::now();
    VEXLO_LOG(core_log::main(), warning) << text;
  }
}

bool Core::waitsForRoom() const {
  return pacing_->waiting.load(std::memory_order_relaxed);
}

void Core::roomAgain() {
  {
    std::lock_guard lock(pacing_->room_mutex);
    pacing_->room_again = true;
  }
  pacing_->room.notify_all();
}

void Core::stopRunning() {
  {
    // Although `running_` is atomic, it changes under the mutex: otherwise a waiter that had just
    // tested the predicate could miss the notify and sleep until its limit.
    std::lock_guard lock(pacing_->room_mutex);
    running_ = false;
  }
  pacing_->room.notify_all();
}

void Core::storeCachedBookmarks(const Vexlo::CacheSaveReport &report) {
  // The save lets go of every event it took, written or not.
  std::unordered_set<const Vexlo::Event *> unwritten;
  for (const auto &event : report.unwritten) {
    unwritten.insert(event.get());
  }
  // isSent alone would let the position pass records that reached no file. Because isLetGo
  // latches, no flushBookmarks or holdsRecords may come between the save and this call: they would
  // mark the unwritten records as let go for good.
  const Pacing::LetGo let_go = [&](const WindowsAgentEvent &event) {
    return event.isSent() && unwritten.count(&event) == 0;
  };
  std::lock_guard lock(pacing_->bookmark_mutex);
  for (auto &[name, channel] : pacing_->channels) {
    pacing_->advance(name, channel, let_go);
  }
  // The engine has closed: what is still watched is read again at its next
  // open, from the positions stored here.
  pacing_->channels.clear();
  for (const auto &[name, xml] : pacing_->bookmarks) {
    storeBookmark(name, xml);
  }
  pacing_->bookmarks.clear();
  pacing_->last_store = Pacing::Clock::now();
}

bool Core::prepareMatchIndex() {
  // Without objectives there is nothing to size: the index stays as it was, and this counts as
  // success.
  if (objective_count_ <= 0) {
    return true;
  }
  try {
    match_index_.assign(static_cast<std::size_t>(objective_count_), nullptr);
  } catch (const std::bad_alloc &) {
    VEXLO_LOG(core_log::main(), error)
        << "Cannot allocate memory for our internal Audit Policy match list";
    return false;
  }
  return true;
}

void Core::resetRequiredAuditCategories() {
  required_audit_categories_.fill(0);
}

void Core::addRequiredAuditFlags(AuditCategory category, std::int32_t flags) {
  // Flags accumulate over the objectives: 16 from one and 8 from another leave 24.
  required_audit_categories_[category] |= flags;
}

// The tests are independent rather than chained, since an id may belong to several areas: -99
// answers true to all and marks eight categories. Object access is not handled here and is left to
// the engine's noteRequiredAuditCategories.
void Core::noteLegacyAuditCategories(std::int32_t id, std::int32_t flags) {
  if (isPrivilegeUseEvent(id)) {
    addRequiredAuditFlags(kAuditPrivilegeUse, flags);
  }
  if (isProcessEvent(id)) {
    addRequiredAuditFlags(kAuditDetailedTracking, flags);
  }
  if (isSystemEvent(id)) {
    addRequiredAuditFlags(kAuditSystem, flags);
  }
  if (isLogonLogoffEvent(id)) {
    addRequiredAuditFlags(kAuditLogon, flags);
  }
  if (isAccountLogonEvent(id)) {
    addRequiredAuditFlags(kAuditAccountLogon, flags);
  }
  if (isAccountManagementEvent(id)) {
    addRequiredAuditFlags(kAuditAccountManagement, flags);
  }
  if (isPolicyChangeEvent(id)) {
    addRequiredAuditFlags(kAuditPolicyChange, flags);
  }
  if (isDirectoryServiceAccessEvent(id)) {
    addRequiredAuditFlags(kAuditDirectoryServiceAccess, flags);
  }
}

bool Core::storePolicy(const std::string &section, std::int32_t n,
                       const FAM_RAM_POLICY &policy, std::string *error) {
  // The section name doubles as the key's prefix: section "FAM" with n = 3 gives the key "FAM3".
  settings_.setStringLocked(section, section + std::to_string(n),
                            WindowsAgentConfiguration::serialisePolicy(policy));
  return saveSettingsFor(section, {section + std::to_string(n)}, error);
}

bool Core::saveSettingsFor(const std::string &section,
                           const std::vector<std::string> &keys,
                           std::string *error) {
  std::vector<Vexlo::UnsavedChange> unsaved;
  if (settings_.save(unsaved)) {
    return true;
  }
  // A failed save may concern values other than the caller's. For section "FAM" and key "FAM3", a
  // failure of "FAM4" still returns true, while one with an empty key counts against the whole
  // section.
  for (const auto &change : unsaved) {
    // An empty section: nothing could be stored; an empty key: the section.
    if (change.section.empty() ||
        (change.section == section &&
         (change.key.empty() || std::find(keys.begin(), keys.end(),
                                          change.key) != keys.end()))) {
      if (error != nullptr) {
        *error = change.reason;
      }
      return false;
    }
  }
  return true;  // this value is stored; what was not is logged by the save
}

bool Core::findPolicyEntry(const std::string &section,
                           const std::string &policy_text,
                           std::int32_t number) {
  return settings_.findPolicyEntry(section, policy_text, number);
}

std::uint32_t Core::parsePermissionFlags(const FAM_RAM_POLICY &policy,
                                         std::string &error_out) {
  error_out.clear();
  // Starting from this bit keeps a successful mask from being 0, so 0 can stand for failure. With
  // no permission selected, the result is this bit alone.
  std::uint32_t mask = kAccessSystemSecurity;
  const PolicyTable &table = policy.getPermissionTable();
  for (const auto &[name, selected] : policy.permissions) {
    if (selected != 1) {
      continue;
    }
    const auto entry =
        std::find_if(table.begin(), table.end(),
                     [&wanted = name](const PolicyTableEntry &e) {
                       return e.name == wanted;
                     });
    // A known name that maps to 0 is refused as well; otherwise the selected permission would
    // silently add nothing to the mask.
    if (entry == table.end() || entry->value == 0) {
      error_out = "invalid permission flag value : " + name;
      return 0;
    }
    mask |= entry->value;
  }
  return mask;
}

std::string eventTypeName(std::int32_t type) {
  // The values are single bits, not a sequence, so 3 or a combination of types gives "Unknown".
  switch (type) {
  case 0:
    return "Success";
  case 1:
    return "Error";
  case 2:
    return "Warning";
  case 4:
    return "Information";
  case 8:
    return "Success Audit";
  case 16:
    return "Failure Audit";
  default:
    return "Unknown";
  }
}

std::optional<std::string> sidTypeName(std::int32_t type) {
  static constexpr const char *kNames[] = {"User",
                                           "Group",
                                           "Domain",
                                           "Alias",
                                           "Well Known Group",
                                           "Deleted Account",
                                           "Invalid SID",
                                           "Unknown",
                                           "Computer"};
  if (type == 0) {
    return std::nullopt;
  }
  if (type >= 1 && type <= 9) {
    // The table starts at type 1: type 5 reads index 4, "Well Known Group". A new name must keep
    // that order and extend the range test above.
    return kNames[type - 1];
  }
  return "Out of Type";
}

std::int32_t policyObjectTypeIndex(const std::string &text) {
  if (text == "File") {
    return 0;
  }
  if (text == "Folder") {
    return 1;
  }
  if (text == "Registry") {
    return 2;
  }
  return -1;
}

std::int32_t successFailureMask(bool success, bool failure) {
  if (success && !failure) {
    return 16;
  }
  if (failure && !success) {
    return 8;
  }
  return 24;
}

std::string wrapInStars(std::string_view text) {
  std::string out = "*";
  out.append(text.substr(0, std::min<std::size_t>(text.size(), 512)));
  // 510 characters give 512 with both stars; 511 also give 512, but without the closing star; 600
  // are cut to 512 and give 513.
  if (text.size() <= 510) {
    out += '*';
  }
  return out.substr(0, 513);
}

std::string stripStars(std::string_view text) {
  if (!text.empty() && text.front() == '*') {
    text.remove_prefix(1);
  }
  // Emptiness is tested again because a lone "*" is used up by the first step. One star goes from
  // each end, so "**a**" becomes "*a*".
  if (!text.empty() && text.back() == '*') {
    text.remove_suffix(1);
  }
  return std::string(text.substr(0, std::min<std::size_t>(text.size(), 512)));
}

std::optional<std::size_t> findTruncationMark(std::string_view text,
                                              std::string_view mark) {
  if (text.empty() || mark.empty() || mark.size() > text.size()) {
    return std::nullopt;
  }
  for (std::size_t start = 0; start + mark.size() <= text.size(); ++start) {
    std::size_t i = 0;
    for (; i < mark.size(); ++i) {
      const char t = text[start + i];
      const char m = mark[i];
      // Blanks match one for one, so a mark containing a line feed is found in "A B" as well as
      // "a\nb", but CR LF does not match a single space. This also finds marks whose inner tabs
      // buildEvent has turned into spaces in the message.
      if (lower(t) == lower(m) || (i > 0 && isBlank(t) && isBlank(m))) {
        continue;
      }
      break;
    }
    if (i == mark.size()) {
      return start;
    }
  }
  return std::nullopt;
}

std::int32_t localPathKind(const std::string &path) {
  // A path beginning with "//" may name a network share: never asked.
  if (path.empty() || path.front() != '/' ||
      (path.size() > 1 && path[1] == '/')) {
    return 0;
  }
  std::error_code error;
  // status follows symbolic links: a link to a directory gives 2 and a dangling one 0. The
  // error_code form reports an unreadable path as 0 instead of throwing.
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    return 0;
  }
  return std::filesystem::is_directory(status) ? 2 : 1;
}

std::vector<std::string> splitList(std::string_view text, char separator) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    // The piece is added before the end is tested, so the result has at least one item: "" gives
    // one empty item, "a," gives "a" and "", and "a,,b" gives three.
    items.emplace_back(
        text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) {
      return items;
    }
    start = end + 1;
  }
}
