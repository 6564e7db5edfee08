// VexloEventCollector/eventlog/core03.h
//
// `Core03` is the event-log engine of older systems: it reads the event logs
// through the classic interface (the six fixed logs plus every custom log the
// registry lists), one record at a time by record number, renders each wanted
// record from its source's message files, matches it against the objectives
// and hands the wanted ones to the service as WindowsAgentEvents. Each log's
// reading position is the number of its next record, kept as a DWORD in the
// agent's Status key. The stored position never passes an event that is not
// sent yet: each event carries the position after its record, stored once it
// and every earlier event of the log are sent (Core::writeBookmark, at most
// every 100 ms); while none of the log's events is held the engine stores its
// own reading position (at most every 100 ms, and at close). The reading position moves past a record only
// once that record is done with (not wanted, or queued), so a stop or a full
// queue never skips one. A log's first start stores where it begins.
//
// Thread: everything runs on the service thread; the run flag may be cleared
// from another thread and is read before every record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/eventlog/detail/position_names.h"
#include "oslayer/common/status.h"
#include "oslayer/eventlog/classic_eventlog.h"
#include "oslayer/eventlog/classic_record.h"
#include "oslayer/security/account_lookup.h"
#include "oslayer/sync/signal_event.h"

class Core03 : public Core {
public:
  // How the engine pauses (between open attempts, after read failures);
  // tests pass one that only records the pauses.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  // Reads records as the classic interface's read does; tests pass one that
  // damages what it reads.
  using Reader = std::function<oslayer::Status(
      oslayer::eventlog::EventLogHandle handle, std::uint32_t flags,
      std::uint32_t record_number, std::span<std::uint8_t> buffer,
      std::uint32_t &bytes_read, std::uint32_t &bytes_needed)>;

  static constexpr std::size_t kFixedLogs = 6;
  static constexpr std::uint32_t kCustomLogBit = 64;
  static constexpr std::size_t kNameCapacity = 260;
  static constexpr std::size_t kReadBufferBytes = 16384;

  // One log of the table.
  struct Log {
    std::u16string name;
    std::u16string positionName;
    std::uint32_t logBit = 0;
    oslayer::eventlog::EventLogHandle handle = oslayer::eventlog::kNullEventLog;
    oslayer::sync::SignalEventPtr change;
    std::uint32_t knownOldest = 0;
    // The number of the next record to read.
    std::uint32_t position = 0;
    bool resetToOldest = false;
    // The log's most recent event the queues accepted: while it is not sent,
    // the stored position follows delivery instead of the reading position.
    std::weak_ptr<WindowsAgentEvent> lastQueued;
    // The position the engine stored last (0: none in this pass).
    std::uint32_t storedPosition = 0;
    // The log came into being after the engine began watching this host: none
    // of its records is history, so without a position it is read from its
    // oldest record instead of after its newest.
    bool readFromFirst = false;
    // The log did not exist when it was last looked for; it is looked for
    // again while the engine runs.
    bool absent = false;
  };

  Core03(WindowsAgentConfiguration &settings, EventCallback callback,
         Sleeper sleeper = {}, Reader reader = {});
  ~Core03() override;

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
  // 1 when the log's EventLog key names a file that exists; applies the
  // retention rule.
  std::int32_t checkLog(const std::u16string &name,
                        std::int32_t leave_retention) override;

  // --- Logs.
  // The custom logs: EventLog service keys that do not name the beginning of
  // a fixed log. Without `report`, neither the logs found nor a failure are
  // logged.
  std::vector<std::u16string> collectCustomLogNames(bool report = true);
  // Opens the log, binds its change event and sets its position from the
  // stored one (future records without one). False when it cannot be opened
  // or bound, with the reason as the thread's last error.
  bool openLog(Log &log);
  void closeLog(Log &log);

  // --- One record, its fields already checked against its length.
  // True when it is done with (not wanted, or queued); false when it must be
  // read again (no objectives, or the queues refused it).
  bool handleRecord(_msgcache &work,
                    const oslayer::eventlog::ClassicRecordFields &record,
                    Log &log);
  // Computer, source, user, SID type, type, date, message, data and category.
  void detailRecord(_msgcache &work,
                    const oslayer::eventlog::ClassicRecordFields &record,
                    const std::string &log_name);
  // The message from the source's message files with the insertion strings;
  // true when a message file gave it, else `out` holds the fallback text.
  bool expandStrings(const oslayer::eventlog::ClassicRecordFields &record,
                     const std::string &log_name, std::string &out);
  // An insertion string with every "%%n" replaced by the source's parameter
  // message n; none when the parameter file cannot be used.
  std::optional<std::string> parameterMessage(const std::string &text,
                                              const std::string &key_path);
  // The category text, its number, or "None" (false) for category 0 or no
  // category file.
  bool categoryString(const oslayer::eventlog::ClassicRecordFields &record,
                      const std::string &log_name, std::string &out);
  // The account name of the record's SID (no domain); true when translated.
  bool eventUserName(const oslayer::eventlog::ClassicRecordFields &record,
                     std::string &out, oslayer::security::SidNameUse &use);
  // The data bytes as a hex dump, 8 bytes a line; false without data.
  static bool dataString(std::span<const std::uint8_t> data, std::string &out);

  // --- What the service and the tests may look at.
  const std::vector<Log> &logs() const { return logs_; }

private:
  void readLog(Log &log);
  // Adds the logs registered since the last look and opens those that have
  // come into being, read from their oldest record; at most every
  // kLogLookInterval, and only when the registry's list of logs changed.
  void lookForNewLogs();
  // Closes and opens the log again; with `reset_to_oldest` its next pass
  // starts at its oldest record.
  void reopenLog(Log &log, bool reset_to_oldest);
  bool readRecord(Log &log, std::uint32_t number,
                  std::vector<std::uint8_t> &bytes, oslayer::Status &status);
  void reportCorruptLog(const Log &log);
  // Stores the reading position of each log none of whose events is held, when
  // it moved: with `due_only`, only when kBookmarkInterval passed since the
  // last such store.
  void storeReadPositions(bool due_only);
  // Writes a position ("the number of the next record", as text) as the log's
  // DWORD.
  void storeBookmark(const std::u16string &name,
                     const std::u16string &position) override;
  void pause(std::chrono::milliseconds duration);
  std::int32_t advanceCounter(std::int32_t counter) const;

  Sleeper sleeper_;
  Reader reader_;
  std::vector<Log> logs_;
  // The position value names the logs of this run pass hold.
  core_positions::PositionNames position_names_;
  std::chrono::steady_clock::time_point next_log_look_{};
  // How often the registry's list of logs had changed at the last look.
  std::uint64_t log_key_changes_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint16_t timeout_counter_ = 0;
  std::uint16_t rotation_ = 0;
  std::uint32_t read_failures_ = 0;
  std::uint32_t last_read_error_ = 0;
  // The number the next record gets, as the last openLog saw it.
  std::uint32_t last_open_next_ = 0;
  std::chrono::steady_clock::time_point last_position_store_;
};
