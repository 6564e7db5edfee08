// VexloEventCollector/eventlog/core08.h
//
// `Core08` is the event-log engine of current systems: it reads the event-log
// channels through their pull subscriptions (the eight fixed channels, among
// them "ForwardedEvents", plus every custom channel the registry lists),
// renders each record, matches it against the objectives and hands the wanted
// ones to the service as WindowsAgentEvents. Each channel's reading position
// is a bookmark whose XML lives in the agent's Status key; while none of the
// channel's events waits anywhere it is stored by the engine (once per batch),
// otherwise once the waiting event and every earlier one of the channel are
// sent by every destination (Core::writeBookmark, at most every 100 ms), so a
// stop at any moment may repeat records at the next start but never loses one.
// A channel's first start stores where it begins. When the queues refuse an
// event the engine waits for delivery to make room and reads the record again.
//
// Thread: everything runs on the service thread; the run flag may be cleared
// from another thread and is read before every wait group and every batch.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/eventlog/detail/position_names.h"
#include "VexloEventCollector/eventlog/object_access_audit.h"
#include "oslayer/eventlog/channel_api.h"
#include "oslayer/security/audit_policy.h"
#include "oslayer/sync/signal_event.h"

class Core08 : public Core {
public:
  // How the engine pauses (between idle waits, before a resubscription); tests
  // pass one that only records the pauses.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  static constexpr std::size_t kFixedChannels = 8;
  static constexpr std::uint32_t kBatchSize = 200;
  static constexpr std::uint32_t kChannelYield = 10000;
  static constexpr std::uint32_t kCustomLogBit = 64;
  static constexpr std::uint32_t kForwardedLogBit = 256;
  static constexpr std::size_t kNameCapacity = 260;

  // One channel of the table.
  struct Channel {
    std::u16string name;
    std::u16string bookmarkName;
    std::uint32_t logBit = 0;
    oslayer::sync::SignalEventPtr signal;
    oslayer::eventlog::EvtHandle subscription =
        oslayer::eventlog::kNullEvtHandle;
    oslayer::eventlog::EvtHandle bookmark = oslayer::eventlog::kNullEvtHandle;
    std::uint32_t queuedCounter = 0;
    // The channel's most recent event the queues accepted: while anything
    // still holds it, the stored bookmark follows delivery instead.
    std::weak_ptr<WindowsAgentEvent> lastQueued;
    // The bookmark of the last record handled in this run pass: where a
    // resubscription starts while no bookmark has been stored yet.
    std::u16string resumeXml;
    // A position the bookmark rule would store at once, kept until the end of
    // the batch or until the channel queues its next event, whichever comes
    // first: one registry write per batch instead of one per record. Only
    // records that gave no event leave one, so a crash before it is stored
    // re-reads records that send nothing.
    std::u16string pendingXml;
    bool pending = false;
    // The record number of a bookmark whose record was gone (overwritten or
    // cleared) at the subscription: the first record read after it tells how
    // many were lost. 0 otherwise.
    std::uint64_t missedAfter = 0;
    // The highest record number counted lost so far: a gap met again (its
    // first record refused, the channel read again from the same bookmark)
    // counts only the records lost since.
    std::uint64_t lostUpTo = 0;
    // The highest record number read in this run pass: a record read again
    // (after the queues refused it) is below or at it, and one read after a
    // jump past it may follow records the log overwrote unread.
    std::uint64_t lastRecordRead = 0;
    // The record number of the bookmark the subscription started after, when
    // the channel held that record then: the first record read is compared
    // with it as later ones are with the last record read.
    std::optional<std::uint64_t> subscribedAfter;
    // The channel came into being after the engine began watching this host:
    // none of its records is history, so without a position it is read from
    // its first record instead of after its newest.
    bool readFromFirst = false;
    // The channel did not exist when it was last looked for; it is looked
    // for again while the engine runs.
    bool absent = false;
  };

  Core08(WindowsAgentConfiguration &settings, bool event_xml,
         EventCallback callback, Sleeper sleeper = {});
  ~Core08() override;

  std::int32_t open(std::uint32_t &application_error,
                    std::uint32_t &system_error,
                    std::uint32_t &security_error) override;
  void processEvents(Vexlo::EventBuffer<_msgcache> *usb) override;
  void close() override;
  void reserved4() override {}

  bool isPrivilegeUseEvent(std::int32_t id) override;
  bool isProcessEvent(std::int32_t id) override;
  bool isSystemEvent(std::int32_t id) override;
  bool isLogonLogoffEvent(std::int32_t id) override;
  bool isAccountLogonEvent(std::int32_t id) override;
  bool isAccountManagementEvent(std::int32_t id) override;
  bool isObjectAccessEvent(std::int32_t id) override;
  bool isFilteringPlatformEvent(std::int32_t id) override;
  bool isPolicyChangeEvent(std::int32_t id) override;
  bool isDirectoryServiceAccessEvent(std::int32_t id) override;
  bool isUsbEvent(std::int32_t id) override;
  bool isOtherObjectAccessEvent(std::int32_t id) override;
  bool noteRequiredAuditCategories(std::int32_t id,
                                   std::int32_t flags) override;
  std::int32_t checkLog(const std::u16string &name,
                        std::int32_t leave_retention) override;
  void resetRequiredAuditCategories() override;
  // The base's categories, then the object-access subcategories one by one
  // through the system's auditpol program.
  std::int32_t applyAuditPolicy() override;

  // --- Channels and subscriptions.
  // An upper bound of the custom channels the registry lists.
  std::size_t countCustomChannels();
  // The custom channels, at most `capacity`: EventLog service keys that are
  // not fixed channels, then channel keys that are neither debug nor analytic
  // channels nor already listed.
  std::vector<std::u16string> collectCustomChannelNames(std::size_t capacity,
                                                       bool report = true);
  // Subscribes after the stored bookmark, or to future records without one.
  // False with the reason as the thread's last error.
  bool subscribe(Channel &channel);
  void unsubscribe(Channel &channel);
  // A channel without a stored bookmark: the bookmark of its newest record
  // (with `from_first`: one before its first record), stored at once and
  // logged; empty when it cannot be made (the channel is then read from
  // future records).
  std::string firstStartBookmark(Channel &channel, bool from_first);
  // Subscribes the channels that came into being since the last look (a log
  // an application registered while the agent runs), from their first
  // record. Looks at most every few seconds.
  void lookForNewChannels();

  // --- One record; true to go on with the batch, false to stop it and
  // resubscribe the channel.
  bool processEvent(oslayer::eventlog::EvtHandle record, Channel &channel);
  // Logs how many records the log removed before they were read: those
  // after `read_up_to` (a bookmark's record, or the last record read) and
  // before `first_read`, less those a WARNING already counted.
  void countRecordsLost(Channel &channel, std::uint64_t read_up_to,
                        std::uint64_t first_read);
  // True when the ids the channel skipped before `record_id` were records
  // it removed: it holds none older, and numbers its records one after
  // another. True too when the channel cannot be asked.
  static bool lostRecordsBefore(const Channel &channel,
                                std::uint64_t record_id);
  // Computer, date, user, task category and message of a wanted record; true
  // when the message was formatted. `first_reading` is false for a record
  // read again after the queues refused it.
  bool detailRecord(_msgcache &record, oslayer::eventlog::EvtHandle event,
                    const std::vector<oslayer::eventlog::EvtVariant> &values,
                    bool first_reading);
  bool userFromEventData(_msgcache &record, oslayer::eventlog::EvtHandle event);
  bool lookupTaskName(_msgcache &record, oslayer::eventlog::EvtHandle metadata,
                      oslayer::eventlog::EvtHandle event);
  bool formatMessage(_msgcache &record, oslayer::eventlog::EvtHandle metadata,
                     oslayer::eventlog::EvtHandle event);
  // The message of a record whose publisher has no metadata here (every record
  // imported from another machine's log): the message the record carries in
  // its rendering information, else its event or user data as "Name=value"
  // pairs. The first such record of a channel and publisher is logged, the
  // rest counted (logged at close), each record once: `first_reading` is false
  // when it is read again.
  void messageWithoutPublisher(_msgcache &record,
                               oslayer::eventlog::EvtHandle event,
                               std::uint32_t error, bool first_reading);
  std::string renderEventXml(oslayer::eventlog::EvtHandle event);
  // One USB message record: numbered and sent when an objective of the System
  // log wants its id and type. False when the queues refused it (it must be
  // offered again later).
  bool queueUsbRecord(_msgcache &record);
  // Offers the USB message records waiting in `usb`, oldest first, under the
  // buffer's lock; each leaves the buffer once handled. False when the queues
  // refused one: it stays first, for a later pass.
  bool drainUsbEvents(Vexlo::EventBuffer<_msgcache> &usb);
  void clearPublisherCache();
  // Logs how many records of each channel and provider found no publisher
  // metadata, and starts counting afresh.
  void reportMissingPublishers();

  // --- The object-access subcategory table (object_access_audit.h), loaded
  // the first time an objective needs it and kept for the engine's life.
  void loadObjectAccessSubcategories();
  const ObjectAccessSubcategoryTable &subcategories() const {
    return subcategories_;
  }

  // --- What the service and the tests may look at.
  const std::vector<Channel> &channels() const { return channels_; }
  std::size_t waitGroups() const { return wait_groups_; }

private:
  void readChannel(Channel &channel, std::size_t number,
                   Vexlo::EventBuffer<_msgcache> *usb);
  // Ends the subscription and subscribes again after the channel's resume
  // position, first pausing when `pause_first`.
  void resubscribe(Channel &channel, std::size_t number, std::uint32_t status,
                   bool pause_first = true);
  // The bookmark's XML; the render's status otherwise.
  oslayer::Status renderBookmark(oslayer::eventlog::EvtHandle bookmark,
                                 std::u16string &xml);
  void applyBookmarkRule(Channel &channel, const std::u16string *bookmark_xml);
  // Stores the channel's pending position, if there is one.
  void storePendingBookmark(Channel &channel);
  std::uint32_t advanceCounter(std::uint32_t counter) const;
  void pause(std::chrono::milliseconds duration);
  // Config/Audit is 1: the agent manages the system's audit policy.
  bool auditOn();

  bool event_xml_;
  Sleeper sleeper_;
  std::vector<Channel> channels_;
  std::vector<std::u16string> custom_names_;
  // The position value names the channels of this run pass hold.
  core_positions::PositionNames position_names_;
  std::chrono::steady_clock::time_point next_channel_look_{};
  // How often the registry's lists of logs had changed at the last look.
  std::uint64_t log_keys_changes_ = 0;
  std::size_t wait_groups_ = 0;
  std::uint16_t timeout_counter_ = 0;
  std::uint16_t rotation_ = 0;
  std::vector<oslayer::eventlog::EvtHandle> batch_;
  oslayer::eventlog::EvtHandle system_context_ =
      oslayer::eventlog::kNullEvtHandle;
  oslayer::eventlog::EvtHandle values_context_ =
      oslayer::eventlog::kNullEvtHandle;
  // By provider: the metadata, or none with the reason it could not be
  // opened.
  struct PublisherEntry {
    oslayer::eventlog::EvtHandle metadata = oslayer::eventlog::kNullEvtHandle;
    std::uint32_t error = 0;
  };
  std::map<std::u16string, PublisherEntry, std::less<>> publishers_;
  // By channel and provider: the records that found no publisher metadata.
  struct MissingPublisher {
    std::uint64_t firstRecordId = 0;
    std::uint64_t records = 0;
  };
  std::map<std::pair<std::u16string, std::string>, MissingPublisher>
      missing_publishers_;
  ObjectAccessSubcategoryTable subcategories_;
  bool subcategories_loaded_ = false;
  // This engine wrote the system's advanced auditing option in an earlier
  // open: later opens keep telling the agent it did.
  bool advanced_audit_changed_ = false;
  std::int32_t invalid_data_count_ = 0;
  // The refusal message when the queues refused an event in the current
  // batch, else null.
  const char *refused_ = nullptr;
  // The buffer size of value renderings: the largest any record needed.
  std::uint32_t values_buffer_bytes_ = 4096;
  // The same for bookmarks: 512 UTF-16 units, more for a channel whose
  // escaped name needs them.
  std::uint32_t bookmark_bytes_ = 1024;
  // The same for messages and task names, in UTF-16 units.
  std::uint32_t message_units_ = 0;
  std::uint32_t task_units_ = 0;
  // The renderings of the record at hand (its system values, the values
  // context's, its event data), kept for their room from record to record.
  oslayer::eventlog::RenderOutput system_output_;
  oslayer::eventlog::RenderOutput user_output_;
  std::vector<oslayer::eventlog::EvtDataValue> event_data_;
};
