// VexloEventCollector/eventlog/core.h
//
// `Core` is the event-log engine: the service owns one, the channel engine on
// current systems or the classic engine on old ones, and drives it pass by pass
// (open, processEvents while running, close). This base holds what both engines
// share: the per-pass flags the service sets, the objective match list and its
// matcher, the event-id vocabulary, the required audit categories, the
// truncation texts, the turning of a rendered record into a WindowsAgentEvent
// and its hand-over to the service, the bookmark write after delivery, the
// objectives' registry forms and the small text helpers the objective and
// policy code and the event-log pages use.
//
// Thread: the engine has no thread of its own; everything runs on the service
// thread except writeBookmark (delivery thread: it touches only the event and
// the Status key) and the objective and policy readers and writers (web-server
// threads too: they share only the settings object). Nothing here is reentrant;
// the event callback must not call back into the engine.
#pragma once

#include <array>
#include <atomic>
#include <boost/logic/tribool.hpp>
#include <chrono>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/regex_fwd.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VexloEventCollector/eventlog/audit_objective.h"
#include "VexloEventCollector/eventlog/event_id_categories.h"
#include "VexloEventCollector/eventlog/msgcache.h"

class FAM_RAM_POLICY; // VexloEventCollector/configuration/access_policy.h
class
    WindowsAgentConfiguration; // VexloEventCollector/configuration/windows_agent_configuration.h
class WindowsAgentEvent; // VexloEventCollector/eventlog/windows_agent_event.h
namespace Vexlo {
template <class Record> class EventBuffer; // the service's USB message buffer
struct CacheSaveReport;                    // vexlo/events/queue.h
} // namespace Vexlo

class Core {
public:
  // The service's answer for one event: false no queue took it, true queued,
  // indeterminate queued and a queue is now full.
  using EventCallback = std::function<boost::logic::tribool(
      const std::shared_ptr<WindowsAgentEvent> &)>;
  using Criticalities = std::array<std::int32_t, 6>;

  // Legacy audit categories, in the order of the system's audit event types.
  enum AuditCategory : int {
    kAuditSystem = 0,
    kAuditLogon,
    kAuditObjectAccess,
    kAuditPrivilegeUse,
    kAuditDetailedTracking,
    kAuditPolicyChange,
    kAuditAccountManagement,
    kAuditDirectoryServiceAccess,
    kAuditAccountLogon,
    kAuditCategoryCount
  };

  // How often the bookmarks of delivered events are stored at most.
  static constexpr std::chrono::milliseconds kBookmarkInterval{100};
  // The longest wait for room after the queues refused an event.
  static constexpr std::chrono::milliseconds kFullCacheWait{500};

  // Reads Config/LeaveRetention; the event counter starts at 1. `settings`
  // outlives the engine.
  Core(WindowsAgentConfiguration &settings, EventCallback callback);
  virtual ~Core();
  Core(const Core &) = delete;
  Core &operator=(const Core &) = delete;

  // --- The engine's operations, in slot order.
  // Loads objectives and policies and opens the logs or channels. 0 success, 1
  // the objectives failed, 2 none of the core logs could be opened (the three
  // codes say why, per log).
  virtual std::int32_t open(std::uint32_t &application_error,
                            std::uint32_t &system_error,
                            std::uint32_t &security_error) = 0;
  // One wait-read-dispatch pass; `usb` is the USB message buffer or null.
  virtual void processEvents(Vexlo::EventBuffer<_msgcache> *usb) = 0;
  virtual void close() = 0;
  virtual void reserved4() = 0;
  // A delivered event's channel: its bookmark becomes the one of the newest
  // record before which every record the engine handed over is let go by
  // every queue (delivered, written to a cache file or dropped), never one
  // past a record a queue still holds, whatever other destinations delivered.
  // The engine keeps only the records still held (and the newest let go
  // behind each), so this costs what the queues hold, not what an outage
  // passed through them. A channel's bookmark is stored in the Status key at
  // most every kBookmarkInterval (and by flushBookmarks): a registry write per
  // event would cost more than the event. A crash repeats the records of the
  // last unsaved interval, never loses one. A failed store is logged. The
  // event's bookmark is cleared, so it is taken once however many destinations
  // deliver it.
  virtual void writeBookmark(WindowsAgentEvent &event);
  // Moves every channel's bookmark as writeBookmark does (records let go
  // without a delivery: cached or dropped) and stores the bookmarks taken since
  // the last store: `due_only` when at least kBookmarkInterval has passed
  // since then. Any thread.
  void flushBookmarks(bool due_only);
  // After a stop wrote the unsent events to the cache files (service thread,
  // delivery stopped): stores each channel's bookmark as writeBookmark would,
  // with the records in `report.written` let go and those in
  // `report.unwritten` held, so that the next start reads after what the cache
  // files carry instead of reading those records a second time, and reads a
  // record that reached no file again rather than losing it.
  void storeCachedBookmarks(const Vexlo::CacheSaveReport &report);
  // True while a record of the channel whose bookmark is stored under `name`
  // is handed over and not yet let go: the engine's own reading position must
  // not be stored past it.
  bool holdsRecords(const std::u16string &name);
  // Where an open resumes the channel whose bookmark is stored under `name`:
  // while a queue still holds a record this engine handed over (queues outlive
  // a run pass, and the records after it were delivered or went to a cache
  // file), the bookmark of the newest record handed over. Empty when no queue
  // holds one: the stored bookmark then stands, and records that went with a
  // dropped queue (a changed destination) are read again for the queues there
  // are now.
  std::u16string heldBookmark(const std::u16string &name);
  virtual void noop6() {}
  // The audit-area tests of the engine's id scheme; every one answers true for
  // -99.
  virtual bool isPrivilegeUseEvent(std::int32_t id) = 0;
  virtual bool isProcessEvent(std::int32_t id) = 0;
  virtual bool isSystemEvent(std::int32_t id) = 0;
  virtual bool isLogonLogoffEvent(std::int32_t id) = 0;
  virtual bool isAccountLogonEvent(std::int32_t id) = 0;
  virtual bool isAccountManagementEvent(std::int32_t id) = 0;
  virtual bool isObjectAccessEvent(std::int32_t id) = 0;
  virtual bool isFilteringPlatformEvent(std::int32_t id) = 0;
  virtual bool isPolicyChangeEvent(std::int32_t id) = 0;
  virtual bool isDirectoryServiceAccessEvent(std::int32_t id) = 0;
  virtual bool isUsbEvent(std::int32_t id) = 0;
  virtual bool isOtherObjectAccessEvent(std::int32_t id) = 0;
  // Records that `id` needs auditing with `flags` (Success 16, Failure 8).
  // Always true.
  virtual bool noteRequiredAuditCategories(std::int32_t id,
                                           std::int32_t flags) = 0;
  // 1 when the log exists, else 0; applies the retention rule unless
  // `leave_retention`.
  virtual std::int32_t checkLog(const std::u16string &name,
                                std::int32_t leave_retention) = 0;
  // Zeroes the required categories.
  virtual void resetRequiredAuditCategories();
  // Writes the required categories into the system's legacy audit policy: a
  // category no objective needs is switched to no auditing. 0 when the policy
  // cannot be queried, else 1.
  virtual std::int32_t applyAuditPolicy();

  // --- Shared base.
  // Logs who runs the agent, then checks the Application, System and Security
  // logs in that order; false at the first that fails. Called by the engines'
  // constructors.
  bool checkPermissions();
  // The event for a matched record: TABs of the message become spaces, the
  // first truncation text found cuts the message (marker "<truncated N
  // bytes>"), every text is cut to its capacity. A message longer than
  // _msgcache::kMaxMessageBytes is cut there and logged once with the record's
  // id. The second form moves the message into the event instead of copying
  // it, for a record that is not offered again.
  std::shared_ptr<WindowsAgentEvent> buildEvent(_msgcache &record);
  std::shared_ptr<WindowsAgentEvent> buildEvent(_msgcache &&record);
  // Hands the event to the service: true when it was queued (also when a queue
  // became full with it), false when no queue took it. Throws
  // std::bad_function_call without a callback.
  bool deliverEvent(const std::shared_ptr<WindowsAgentEvent> &event);
  // Sets MaxSize of every log the engine serves from Network/CacheSizeEventLog
  // when Network/CacheSizeSet is on. Failures are logged and the next log is
  // tried.
  void setLogSizes();
  // Sizes the match index by the objective count. False (logged) when memory
  // runs out.
  bool prepareMatchIndex();

  // --- Match list.
  // Appends one entry; its texts are converted into patterns and compiled here,
  // once. A null user or general text adds nothing.
  void AddToList(std::int32_t low, std::int32_t high, const char *user_text,
                 const char *general_text,
                 std::span<const std::int32_t, 6> criticalities,
                 std::int32_t general_exclude, std::int32_t event_id_exclude,
                 std::int32_t user_exclude, std::int32_t user_is_list,
                 std::int32_t event_type_mask, std::int32_t log_mask,
                 const std::string &source_text, std::int32_t source_exclude,
                 std::int32_t general_regex,
                 std::shared_ptr<const boost::regex> compiled_expression,
                 std::int32_t objective_number,
                 const std::string &second_general_term);
  void resetCurrentNode();
  // Frees every entry and the match index.
  void clearObjectives();
  ObjectiveNode *matchListHead() const { return head_; }

  // --- Matching (service thread, every record).
  // Collects the entries whose id range and masks fit; true when there is at
  // least one.
  bool FastCheckObjective(std::int32_t event_id, std::int32_t type_bit,
                          std::int32_t log_bit);
  // Runs CheckObjective on what FastCheckObjective collected for the same
  // record. True when the record matches and is not excluded; `criticalities`
  // then holds the matching entry's values. A null user or message text never
  // matches.
  bool matchCandidates(std::int32_t event_id, const std::string *user,
                       const std::string *text, const std::string *source,
                       Criticalities &criticalities, std::int32_t classic);

  // --- Objectives in the registry (also called by the objective pages).
  // 0 read; 2 missing, empty or wrongly split; 8 the event-type mask has no
  // known bit; 16 it is 0; 32 the log mask has no known bit; 64 it is 0. The
  // record is partial on failure. An event-id, user or source list longer than
  // its field keeps the items that fit whole; each such cut is described in
  // `cuts` (when given) for the caller to report.
  std::int32_t readObjective(std::int32_t n, AuditObjective &record,
                             std::int32_t apply_access_entry,
                             std::vector<std::string> *cuts = nullptr);
  // readObjective of the stored text `value` of Objective<n>, without the
  // audit entries.
  std::int32_t parseObjective(std::int32_t n, const std::string &value,
                              AuditObjective &record,
                              std::vector<std::string> *cuts = nullptr);
  // Stores Objective<n> and saves the settings; a store failure throws the
  // settings exception. Non-zero, with the reason in `error` (when given), when
  // the save did not store it. `shown_line`: the stored text the record was
  // read from; each text the record still holds as read keeps its stored form.
  std::int32_t writeObjective(std::int32_t n, AuditObjective &record,
                              std::string *error = nullptr,
                              const std::string &shown_line = {});
  // Puts Objective<n> into the settings without saving them.
  void putObjective(std::int32_t n, AuditObjective &record,
                    const std::string &shown_line = {});
  // 0 read and normalised into `tree`; 1 missing; 2 empty; 8 a section is
  // missing; 16 a size limit is exceeded; 32 the text or a key could not be
  // read.
  std::int32_t readAdvObjective(std::int32_t n,
                                boost::property_tree::ptree &tree);
  // readAdvObjective of the stored text `value` of AdvObjective<n>.
  std::int32_t parseAdvObjective(std::int32_t n, const std::string &value,
                                 boost::property_tree::ptree &tree);
  // Stores AdvObjective<n> and saves the settings; false, with the reason in
  // `error` (when given), when the save did not store it. `shown_text`: the
  // stored text the tree was shown from; a tree that holds what it reads as
  // keeps that text as it is.
  bool writeAdvObjective(std::int32_t n, const boost::property_tree::ptree &tree,
                         std::string *error = nullptr,
                         const std::string &shown_text = {});
  void putAdvObjective(std::int32_t n, const boost::property_tree::ptree &tree,
                       const std::string &shown_text = {});
  // Saves the settings. False, with the reason in `error` (when given), when a
  // value of `keys` in `section` was not stored (the changes of other values
  // that could not be stored are logged and dropped by the save).
  bool saveSettingsFor(const std::string &section,
                       const std::vector<std::string> &keys,
                       std::string *error = nullptr);
  // Why the engine would not load a basic objective the reader accepted (its
  // general expression does not compile, or it names no usable event id);
  // empty when it would.
  std::string objectiveProblem(const AuditObjective &record) const;
  // The same for an advanced objective read by readAdvObjective.
  std::string advObjectiveProblem(const boost::property_tree::ptree &tree) const;
  // Fills the match list from the access policies and objectives; the number
  // loaded. A malformed objective or policy is logged with its number and
  // skipped; the list ends at the first missing number.
  std::int32_t loadObjectives(std::int32_t apply_access_entry);
  void loadTruncationTexts();

  // --- Access policies (also called by the policy pages).
  // 1 read; 0 the value is missing ("FAM: policy not found FAM<n>"); 2
  // malformed (a refused field with its message, or a wrong number of fields
  // without one).
  std::int32_t readFamPolicy(std::int32_t n, FAM_RAM_POLICY &record,
                             std::string &error_out);
  std::int32_t readRamPolicy(std::int32_t n, FAM_RAM_POLICY &record,
                             std::string &error_out);
  std::int32_t parseAccessPolicy(const std::string &value,
                                 FAM_RAM_POLICY &record,
                                 std::string &error_out);
  // Adds the policy's match-list entries and, while Config/FileAudit is on,
  // puts its audit entry on the object; an invalid policy leaves `error_out`
  // set and changes nothing.
  void addPolicyObjective(FAM_RAM_POLICY &record, std::int32_t n,
                          std::string &error_out);
  // Takes the audit entries of the stored policy n (FAM, or RAM with
  // `registry`) off its object before the policy moves to `new_path` or, with
  // an empty `new_path`, is deleted. True at once while Config/FileAudit is
  // off; false (logged) when the stored policy is missing or its entries
  // cannot be removed.
  bool removeAuditPolicySacl(std::int32_t n, const std::string &new_path,
                             bool registry);
  // Stores the policy as FAM<n> (RAM<n>), first taking the audit entries of
  // the policy it replaces off their object when `remove_old`; the policy is
  // stored whatever that removal gives. False, with the reason in `error`
  // (when given), when the save did not store it.
  bool setFamPolicy(std::int32_t n, FAM_RAM_POLICY &policy, bool remove_old,
                    std::string *error = nullptr);
  bool setRamPolicy(std::int32_t n, FAM_RAM_POLICY &policy, bool remove_old,
                    std::string *error = nullptr);
  // Stores the policy's text as FAM<n> (RAM<n>) and saves the settings; false
  // as above.
  bool storePolicy(const std::string &section, std::int32_t n,
                   const FAM_RAM_POLICY &policy, std::string *error = nullptr);
  bool findPolicyEntry(const std::string &section,
                       const std::string &policy_text, std::int32_t number);
  // The access mask of the selected permissions plus ACCESS_SYSTEM_SECURITY; 0
  // with `error_out` set for a name the policy's table does not know or maps to
  // 0.
  static std::uint32_t parsePermissionFlags(const FAM_RAM_POLICY &policy,
                                            std::string &error_out);

  // --- Audit policy (also driven by the objective loading).
  // Switches the object-access category to success and failure for the access
  // policies. False when the policy cannot be queried.
  bool enableObjectAccessForPolicies();
  // Sets every advanced subcategory to no auditing and forgets the selections
  // gathered so far.
  void resetAdvancedAuditPolicy();
  // Gathers the subcategories an advanced objective's "events" list names
  // ("Logon.Success"); setAdvancedAuditSelections writes them.
  void applyAdvancedObjectiveEvents(const boost::property_tree::ptree &tree);
  // Gathers success and failure of "File System" and "Registry".
  void enableFileAndRegistrySubcategories();
  // Sets each gathered subcategory once, to the union of what was asked for
  // it, so one selection never undoes another.
  void setAdvancedAuditSelections();

  // --- A full cache. The queues refused an event: the engine reads it again
  // once delivery made room, instead of sleeping a fixed time.
  // Waits until roomAgain (since the last refusal), stopRunning or `limit`,
  // whichever comes first; true when delivery said there is room.
  bool waitForRoom(std::chrono::milliseconds limit);
  // After a refused event: waitForRoom(kFullCacheWait), or, when the engine
  // was given a test's `sleeper`, that for the same time. A wait that ends
  // without room means the cache is full (a destination down), unless the
  // service says a destination that delivers holds its sources back (a slow
  // collector, which loses nothing): the first wait of an outage logs `text`
  // (the engine's refusal message).
  void awaitRoom(const std::function<void(std::chrono::milliseconds)> &sleeper,
                 const char *text);
  // An event was queued: an outage that awaitRoom reported ends, and its
  // length and the count of its waits are logged.
  void noteQueued();
  // True while waitForRoom waits; cheap, so delivery may ask per event.
  bool waitsForRoom() const;
  // Delivery (any thread): a queue has room again.
  void roomAgain();
  // Any thread: ends the run (read before every batch) and a wait for room.
  void stopRunning();
  // The service's answer to "is a destination that delivers holding the
  // sources back?" (set once, before the first pass).
  void setHeldBackQuery(std::function<bool()> query) {
    held_back_query_ = std::move(query);
  }

  // --- Per-pass state the service sets.
  void setHostAddress(const std::string &host) { host_address_ = host; }
  const std::string &hostAddress() const { return host_address_; }
  void setUseUtc(bool on) { use_utc_ = on; }
  bool useUtc() const { return use_utc_; }
  void setCritAudit(bool on) { crit_audit_ = on; }
  void setRunning(bool on) { running_ = on; }
  bool isRunning() const { return running_.load(std::memory_order_relaxed); }
  std::int32_t objectiveCount() const { return objective_count_; }
  std::int32_t leaveRetention() const { return leave_retention_; }
  const std::vector<std::string> &truncationTexts() const {
    return truncation_texts_;
  }
  // Required flags (Success 16, Failure 8) of each legacy category.
  const std::array<std::int32_t, kAuditCategoryCount> &
  requiredAuditCategories() const {
    return required_audit_categories_;
  }
  std::span<const NamedEventIdCategory> eventIdCategories() const {
    return categories_;
  }

protected:
  // Installs the named event-id categories of the engine's id scheme (the
  // engines' constructors).
  void setEventIdCategories(std::span<const NamedEventIdCategory> categories) {
    categories_ = categories;
  }
  // checkLog of an engine whose logs are registry keys: the log's EventLog
  // service key, else its channel key. 1 when one exists, after setting its
  // Retention to 0 unless `leave_retention`; 0 when neither exists. Write
  // failures are logged; the log still exists.
  std::int32_t checkEventLogKey(const std::u16string &name,
                                std::int32_t leave_retention);
  // The common part of noteRequiredAuditCategories: the categories every engine
  // maps.
  void noteLegacyAuditCategories(std::int32_t id, std::int32_t flags);
  // Writes Config/AdvancedAudit into the system's option that makes
  // subcategory settings override category settings, when the system has that
  // option; then State/AuditOptChangedByAgent is 1 and the settings are saved.
  // True when the option was written (the engine remembers it).
  bool enableAdvancedAuditOption();
  void addRequiredAuditFlags(AuditCategory category, std::int32_t flags);

  // The engine's own position of a channel (records that gave no event, with
  // nothing of the channel held): stored now, in place of any delivered
  // bookmark of the channel still waiting.
  void storeEnginePosition(const std::u16string &name, const std::u16string &xml);
  WindowsAgentConfiguration &settings() { return settings_; }
  std::int32_t nextEventCounter() { return event_counter_; }
  void setEventCounter(std::int32_t counter) { event_counter_ = counter; }
  void setObjectiveCount(std::int32_t count) { objective_count_ = count; }
  std::vector<std::u16string> &logNames() { return log_names_; }

  // Writes a channel's position into the Status key: the bookmark XML as a
  // string value. An engine that keeps its positions in another form writes
  // them its way. A failure is logged.
  virtual void storeBookmark(const std::u16string &name,
                             const std::u16string &xml);
  // The service's hold on an event the engine queued: true while a queue still
  // holds it (it is not sent), so a position past it must not be stored yet.
  static bool stillHeld(const std::weak_ptr<WindowsAgentEvent> &queued);

private:
  std::shared_ptr<WindowsAgentEvent> buildEvent(_msgcache &record,
                                                bool take_message);
  // The subjects of one record, converted for the patterns only when a pattern
  // needs them.
  struct MatchSubjects;
  bool CheckObjective(const ObjectiveNode &entry, std::int32_t event_id,
                      MatchSubjects &subjects, std::int32_t &user_match,
                      std::int32_t &general_match, std::int32_t &source_match,
                      std::int32_t classic, Criticalities &criticalities);
  bool searchGeneralExpression(const ObjectiveNode &entry,
                               const std::string &text,
                               bool classic_object_access);

  // Loading helpers (core_objectives.cpp).
  bool loadTextObjective(std::int32_t n, AuditObjective &record,
                         std::int32_t apply_access_entry, bool audit,
                         bool audit_all);
  bool loadAdvancedObjective(std::int32_t n);
  std::int32_t loadAccessPolicies(bool registry);
  std::optional<std::string> readNumberedValue(const std::string &section,
                                               const std::string &name);
  // A Config flag; false when it cannot be read.
  bool configFlag(std::string_view key);

  std::string host_address_;
  // The last record whose message buildEvent cut (log name, record id): a
  // record read again after the queues refused it is not reported twice.
  std::pair<std::u16string, std::uint64_t> last_cut_;
  bool use_utc_ = false;
  std::int32_t leave_retention_ = 0;
  bool crit_audit_ = false;
  WindowsAgentConfiguration &settings_;
  std::vector<std::string> truncation_texts_;
  std::atomic<bool> running_{false};
  // The full-cache wait and the bookmarks taken from delivered events (core.cpp).
  struct Pacing;
  std::unique_ptr<Pacing> pacing_;
  std::vector<std::u16string> log_names_;
  std::int32_t objective_count_ = 0;
  std::int32_t event_counter_ = 1;
  std::span<const NamedEventIdCategory> categories_;
  EventCallback callback_;
  std::function<bool()> held_back_query_;
  std::vector<ObjectiveNode *> match_index_;
  std::vector<ObjectiveNode *> candidates_;
  // The entries live in `nodes_` (stable addresses); head, tail and `next` give
  // the list order.
  std::deque<ObjectiveNode> nodes_;
  ObjectiveNode *head_ = nullptr;
  ObjectiveNode *tail_ = nullptr;
  ObjectiveNode *current_node_ = nullptr;
  // The integer part of each entry, in list order, so the pre-filter walks one
  // compact array.
  struct RangeFilter {
    std::int32_t low;
    std::int32_t high;
    std::int32_t eventTypeMask;
    std::int32_t logTypeMask;
    ObjectiveNode *node;
  };
  std::vector<RangeFilter> filters_;
  std::array<std::int32_t, kAuditCategoryCount> required_audit_categories_{};
  // Subcategory GUID text to the success (1) and failure (2) bits gathered.
  std::map<std::string, std::uint32_t> advanced_audit_selections_;
};

// --- Text helpers (no engine state).
// Names of record types and account types; see core.cpp for the tables.
std::string eventTypeName(std::int32_t type);
// Empty for type 0 (the caller's text stays as it was).
std::optional<std::string> sidTypeName(std::int32_t type);
// "File" 0, "Folder" 1, "Registry" 2, anything else -1.
std::int32_t policyObjectTypeIndex(const std::string &text);
// The event-type bits an access policy stands for: both or neither 24, success
// 16, failure 8.
std::int32_t successFailureMask(bool success, bool failure);
// "*" + text + "*" within 514 characters: the text is cut at 512, and a text
// over 510 characters loses the closing star.
std::string wrapInStars(std::string_view text);
// The text without one leading and one trailing "*", at most 512 characters.
std::string stripStars(std::string_view text);
// The first position where `mark` occurs in `text`, letters compared without
// case, and after the first character any of TAB, LF, CR and space matching any
// other of them. None for an empty text or mark.
std::optional<std::size_t> findTruncationMark(std::string_view text,
                                              std::string_view mark);
// 2 for an existing directory, 1 for another existing object, 0 when `path` is
// not an absolute path or does not exist.
std::int32_t localPathKind(const std::string &path);
// The items of a ","-separated list, empty items kept.
std::vector<std::string> splitList(std::string_view text, char separator);

// --- Audit entries of files, folders and registry keys.
// Enables SeSecurityPrivilege for the process; false when the process does not
// hold it.
bool enableAuditPrivilege();
// Replaces the object's audit list by one entry for Everyone with `mask` plus
// SYNCHRONIZE, the inheritance `flags` and the outcomes asked for. The object
// is a registry key ("MACHINE\...") for type index 2, else a file or folder.
// A failure is logged at ERROR with the object and the system's reason.
bool setAuditAce(const std::u16string &object_name, std::uint32_t mask,
                 std::uint32_t flags, bool success, bool failure,
                 std::int32_t object_type_index);
// Removes the Everyone audit entries from the policy's object. True when one
// was removed, or when the object no longer exists; false with `error_out`
// set otherwise (an object without entries included).
bool RemoveEveryoneAceToFileSacl(FAM_RAM_POLICY &record,
                                 std::string &error_out);

// The process-wide trace flag: the matcher and the engines write their detailed
// trace lines only while it is on (console runs and timed debug captures turn
// it on).
bool isTraceFlagOn();
void setTraceFlag(bool on);
