// fim/driver.h
//
// The driver of an integrity module: the file module (FileDriver) or the
// registry module (RegistryDriver). Start prepares the store folder, removes
// what no directive in the settings owns there (a directive whose text was
// refused keeps its store, unscanned), and for every scan directive that is
// not off makes the directive's store, its scanner and its executor in the scan
// scheduler, whose thread then starts scans at their scheduled times. While the
// module is resumed, a driver thread takes every finished scan once a second,
// hands one event per change to the event callback (reading the changes from the
// store a page at a time, so a baseline of every file is never held whole) and
// makes the scan the new
// baseline only once every one of those events is sent (Vexlo::Event::isSent:
// every queue that took it delivered it, wrote it to a cache file or dropped it),
// as the log-file module moves its positions only past sent text. While a scan
// waits for a destination that is down, the next complete scan is compared with
// it and handed over too, so the other destinations keep getting changes; scans
// are committed in their order, each once all its events and those of every
// earlier scan are sent. A change the callback refuses is offered again as soon
// as delivery says a queue has room (roomAgain). How far the oldest waiting scan
// is handed over and let go is kept beside its store ("<uuid>.handed"), so a
// stop, whose cache files take every waiting event, repeats none of its changes
// at the next start, and a crash repeats at most those still in the queues; a
// stop whose cache files took every event of a waiting scan commits it
// (commitCachedScans).
//
// Thread: start, stop, resume and pause come from the module runtime, never at
// the same time; getScanStatus and getErrors from the module pages under the
// same module lock. The event callback is called on the driver thread. A driver
// must be owned by a std::shared_ptr.
#pragma once

#include <atomic>
#include <boost/logic/tribool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fim/configuration.h"
#include "fim/scanner.h"
#include "fim/scheduler.h"
#include "vexlo/events/event.h"

namespace FIM {

class Driver : public std::enable_shared_from_this<Driver> {
public:
  // False: no queue took the event; true: queued; indeterminate: queued and a
  // queue is now full.
  using EventCallback = std::function<boost::logic::tribool(const std::shared_ptr<Vexlo::Event>&)>;
  static constexpr std::chrono::microseconds kPassInterval{1000000};
  // The first wait for room after a refusal. Delivery says when a queue has room again
  // (roomAgain), which ends the wait at once; the bound serves queues that say nothing (file
  // destinations) and a notice that came before the wait began. A wait that ends without a
  // notice doubles the next one, up to the pass interval, so a destination that is down costs a
  // retry a pass.
  static constexpr std::chrono::microseconds kFullQueueWait{10000};
  // Changes let go between two writes of a hand-over's progress at most: a fast destination lets
  // go tens of thousands a second, all of which a crash would report again.
  static constexpr std::size_t kProgressStep = 1024;

  virtual ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The module operations. start returns false (and keeps the error for the
  // pages) when the store folder cannot be made; stop cancels and waits for
  // every scan; resume starts the driver thread; pause ends it, within one pass
  // interval at most.
  bool start();
  void stop();
  void resume();
  void pause();
  // After the service's final stop wrote the unsent events to the cache files (the driver
  // stopped): commits, in order, each scan that waited for delivery at the stop and whose events
  // are all sent by now, delivered or in a cache file, so that the next start does not offer them
  // a second time beside the cache files, and keeps how far the first scan left is let go (a
  // scan stopped part-way through its hand-over). A scan with an event still held stays
  // uncommitted, and so do the scans after it.
  void commitCachedScans();

  // The service sets its event callback once, before the first start; until then (or without
  // one) every change is refused and so kept for a later offer.
  void setEventCallback(EventCallback callback) { callback_ = std::move(callback); }

  // The configuration the driver works from, which the module's pages edit.
  const std::shared_ptr<Configuration>& getConfiguration() const { return configuration_; }
  bool isStarted() const { return started_; }
  virtual bool isActive() const { return active_; }
  // The last scan's statistics, whether a scan runs, and the next scan time of
  // a directive.
  void getScanStatus(const std::string& uuid, ScanInfo& info);
  // The start failures, oldest first.
  std::vector<std::string> getErrors() const;
  // The scanner of a loaded directive; empty for any other uuid.
  ScannerPtr getScanner(const std::string& uuid) const;
  // True while the driver thread holds a change back because the queues refused it; cheap, so
  // delivery may ask per event.
  bool waitsForRoom() const { return waits_for_room_.load(std::memory_order_relaxed); }
  // Delivery side, any thread: a queue the module filled has room again, so the held change is
  // offered at once. Cheap when nothing waits.
  void roomAgain();

protected:
  // `pass_interval` is the pause between passes and between offers of a refused
  // change.
  Driver(std::shared_ptr<Configuration> configuration, EventCallback callback,
         std::chrono::microseconds pass_interval);

  using ConfigurationLock = std::unique_lock<Configuration>;
  // Makes the store, scanner and executor of a directive of this driver's kind;
  // ignores others.
  virtual void addScanDirective(const ConfigurationLock& lock,
                                const ScanDirectivePtr& directive) = 0;
  // One event of this driver's kind for the change.
  virtual std::shared_ptr<Vexlo::Event> makeEvent(const Change& change,
                                                  const ChangeSet& changes) = 0;
  // Registers the scanner of a directive (called by addScanDirective).
  void addScanner(const ScanDirectivePtr& directive, ScannerPtr scanner);
  // A store of this driver's kind over the file at `path`.
  virtual std::shared_ptr<Store> openStore(const std::string& path) = 0;

  const std::shared_ptr<Configuration> configuration_;
  EventCallback callback_;
  std::filesystem::path store_directory_;
  std::string host_address_;

private:
  bool integrityStart();
  void loadDirectives(const ConfigurationLock& lock, std::vector<std::string>& known);
  void removeStaleFiles(const std::vector<std::string>& known);
  // Notes beside the stores which directives' stores were made, so that one removed with its
  // coverage record is told lost; forgets the directives that are gone.
  void recordBaselines(const std::vector<std::string>& known);
  // Where that note is kept: beside the store folder, so that it outlives the folder.
  std::filesystem::path baselinesPath() const;
  // The directives noted, there and where earlier versions kept the note.
  std::set<std::string> recordedBaselines() const;
  // What becomes of a directive's store and its coverage record at start.
  enum class Coverage {
    Kept,      // the record says what the directive covers: nothing to do
    Recorded,  // the record is written once the store exists (a new or a new-baseline store)
    Narrowed,  // the filters changed below the same base: the store keeps what they still cover
  };
  // Compares what the directive covers with the record its baseline began with. Another base
  // (folder, or root and base key) starts a new baseline, as the old tree's files are no
  // deletions; other filters keep the rows they still cover. A store that is missing or empty
  // although its record exists is said so and started again (storeLost).
  Coverage prepareStore(const ScanDirective& directive);
  // After the directive's scanner was made: drops what it no longer covers, then writes the
  // coverage record.
  void completeCoverage(const ScanDirective& directive, Coverage coverage);
  // The pages' notice of the set-aside files a directive has from earlier runs, while they are
  // there.
  void noticeSetAside(const std::string& uuid);
  // Where a damaged or lost store is set aside: "<uuid>.damaged", or, when that is taken by an
  // earlier damage, which stays as it was found, "<uuid>.damaged.last".
  std::filesystem::path asidePath(const std::string& uuid) const;
  // A store file that is missing or empty although it was made: ERROR and notice; the empty
  // file is set aside, a missing one noted in the set-aside file, and an open `store` starts
  // again empty. False when it could not be set aside.
  bool storeLost(const std::string& uuid, const std::string& reason, Store* store);
  void addError(const std::string& text);
  // A store found damaged, emptied or removed is set aside (and said so, in the log and on the
  // pages) and starts a new baseline, once no scan runs on it.
  void setAsideIfDamaged(const std::string& uuid, Scanner& scanner);
  // A complete scan whose changes are being handed over, or wait for the queues to let them go.
  struct Handed {
    std::int64_t scan_id = 0;
    ChangeSetPtr changes;       // the page being handed over; released after the last page
    std::size_t page_next = 0;  // the next change of the page
    std::size_t next = 0;       // the changes of the scan handed over (or skipped) so far
    std::size_t skip = 0;       // those the last stop had handed over, passed over once more
    std::size_t recorded = 0;   // the progress kept in the progress file
    // The handed events not yet known to be let go, oldest first, with their change's place.
    // Only the oldest matters for the progress; the others are forgotten once let go, so the
    // list holds what the queues hold, not what an outage has passed through them.
    struct Held {
      std::size_t index = 0;
      std::weak_ptr<const Vexlo::Event> event;
    };
    std::deque<Held> held;
    std::size_t forget_at = 1024;  // the size of `held` at which let-go entries are forgotten
    static bool isLetGo(const Held& held);
    // How many of the scan's changes, from the first on, the queues have let go.
    std::size_t letGo();
    // Every change handed over and let go.
    bool delivered() { return !changes && letGo() == next; }
    // Stops watching the events already let go behind the oldest held one.
    void forgetLetGo();
  };
  // The scans of one directive on their way, oldest first: each later one compared with the one
  // before it.
  using HandedScans = std::deque<Handed>;

  void driverThread();
  // One pass over a scanner: commits a scan whose events have all left the queues, or hands
  // over the next complete scan's changes.
  void passOver(const std::string& uuid, Scanner& scanner);
  // Hands over the newest scan's changes from its `next` on, page after page; false when a
  // pause came first or a page could not be read.
  bool processChanges(const std::string& uuid, Scanner& scanner, HandedScans& scans);
  // Commits the oldest scans that every queue let go, in order; a commit that fails stops.
  void commitDelivered(const std::string& uuid, HandedScans& scans,
                       const std::function<bool(std::int64_t)>& commit);
  // Keeps how far the oldest scan of `scans` is let go in its progress file, when that moved
  // (and, with `due_only`, when a pass interval went by since the last write or it moved by
  // kProgressStep changes).
  void recordProgress(const std::string& uuid, HandedScans& scans, bool due_only);
  std::filesystem::path progressPath(const std::string& uuid) const;
  // At the start: what the progress file of a directive says, unless its store did not keep its
  // scans (`store_kept` false), which makes the file stale; a stale or unreadable one is removed.
  void readProgress(const std::string& uuid, bool store_kept);
  bool writeProgress(const std::string& uuid, std::int64_t scan_id, std::size_t let_go) const;
  void forgetProgress(const std::string& uuid);
  // How many of the first `let_go` changes of the scan `scan_id` stay changes once the rows a
  // narrowed directive no longer covers are dropped; none when that scan is not the one handed
  // first or its changes could not be read.
  static std::optional<std::size_t> letGoStillCovered(Scanner& scanner, std::int64_t scan_id,
                                                      std::size_t let_go);
  // Waits one pass interval, or less when the driver is paused meanwhile.
  void waitPass();
  // After a refused change: waits for roomAgain, a pause, or the current bound.
  void waitForRoom();

  const std::chrono::microseconds pass_interval_;
  Vexlo::scheduler scheduler_;
  std::map<std::string, std::int64_t> executor_ids_;  // filled by start, emptied by stop
  std::map<std::string, ScannerPtr> scanners_;        // likewise; read by the driver thread
  std::map<std::string, HandedScans> handed_;  // by uuid; the driver thread's, and stop's
  // The scans that waited for delivery at the last stop, by uuid; stop's and commitCachedScans'.
  std::map<std::string, HandedScans> stopped_;
  // What the progress files said at the start: scan id and changes let go, by uuid. The driver
  // thread's once started.
  std::map<std::string, std::pair<std::int64_t, std::size_t>> resumed_;
  std::chrono::steady_clock::time_point progress_written_;  // the driver thread's
  std::set<std::string> unmovable_;  // damaged stores that could not be set aside, told once
  mutable std::mutex errors_mutex_;
  std::vector<std::string> errors_;  // guarded by errors_mutex_
  std::thread scheduler_thread_;
  std::thread driver_thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> active_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;  // a pause, or room again, ends the driver thread's wait
  bool room_again_ = false;       // guarded by wake_mutex_
  std::atomic<bool> waits_for_room_{false};
  std::chrono::microseconds room_wait_{kFullQueueWait};  // the driver thread's
};

class FileDriver : public Driver {
public:
  explicit FileDriver(std::shared_ptr<FileConfiguration> configuration, EventCallback callback = {},
                      std::chrono::microseconds pass_interval = kPassInterval);

protected:
  void addScanDirective(const ConfigurationLock& lock, const ScanDirectivePtr& directive) override;
  std::shared_ptr<Vexlo::Event> makeEvent(const Change& change, const ChangeSet& changes) override;
  std::shared_ptr<Store> openStore(const std::string& path) override;
};

class RegistryDriver : public Driver {
public:
  explicit RegistryDriver(std::shared_ptr<RegistryConfiguration> configuration,
                          EventCallback callback = {},
                          std::chrono::microseconds pass_interval = kPassInterval);

protected:
  void addScanDirective(const ConfigurationLock& lock, const ScanDirectivePtr& directive) override;
  std::shared_ptr<Vexlo::Event> makeEvent(const Change& change, const ChangeSet& changes) override;
  std::shared_ptr<Store> openStore(const std::string& path) override;
};

}  // namespace FIM
