// fim/scanner.h
//
// A scanner owns the scans of one scan directive. When the directive's schedule
// comes due the scheduler asks canStartScan (no run in progress, fewer than 50
// scans stored) and calls start; the run then walks the directive's file tree
// or registry key on a thread of its own, writes what it finds into the
// directive's store in batches of 1,000 and marks the scan complete, or, when
// anything fails or the scanner is cancelled, removes the scan row again so
// that no partial scan is ever compared with the baseline. The driver thread
// takes the oldest complete scan's changes with getChanges and confirms them
// with commitBaseline.
//
// Scan is the bookkeeping of one run; the file and registry kinds add their
// walk and recorder (fim/file_system_scan.h, fim/registry_scan.h). Every store
// operation below works on a database connection of its own, opened for that
// operation and closed after it.
//
// Thread: canStartScan and start on the scheduler's thread, the run on its own
// thread, getChanges and commitBaseline on the driver's, cancel and join on the
// thread that stops the module, getScanStatus on any. A scanner must be owned
// by a std::shared_ptr (start keeps it alive for the run).
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "fim/command.h"
#include "fim/scan_directive.h"
#include "fim/store.h"
#include "vexlo/foundation/log.h"

namespace FIM {

// The channel of scan bookkeeping, "Scanner".
Vexlo::log::Logger& scannerLog();

class Scan {
public:
  // Taken after every recorded entry so that a scan spreads its load on the
  // host. Tests pass their own.
  using Pause = std::function<void(std::chrono::microseconds)>;
  static constexpr std::chrono::microseconds kEntryPause{1000};
  // The default pause sleeps what the entries owe in slices of this length: every entry
  // still costs its pause, but one wake-up per millisecond cost more processor time than
  // reading and digesting the file (on a virtual machine, about 130 us each).
  static constexpr std::chrono::microseconds kSleepSlice{20000};
  static constexpr std::int64_t kBatchSize = 1000;

  // An empty pause sleeps, in slices of kSleepSlice.
  Scan(std::shared_ptr<Store> store, Pause pause);
  virtual ~Scan();
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  // Flushes the pending batch first when it is full. False, dropping the entry,
  // when that flush failed: the walk must stop.
  bool addEntry(const ScanEntry& entry);
  // Adds rows the walk did not read itself (a baseline row carried forward), without the
  // pause: nothing was read for them.
  bool addEntries(const ScanBatch& entries);
  // Writes the pending batch: the first flush makes the scan row. Leaves the
  // batch as it is.
  bool flush();
  bool markComplete();
  bool writeScanInfo();
  // Removes this run's scan row, also from a cancelled store. True when there
  // is none.
  bool deleteScan();

  void setStartTime(const boost::posix_time::ptime& time) { start_time_ = time; }
  void setEndTime(const boost::posix_time::ptime& time) { end_time_ = time; }
  boost::posix_time::ptime startTime() const;
  std::int64_t entryCount() const { return entry_count_; }
  std::int64_t scanId() const { return scan_id_; }

protected:
  const std::shared_ptr<Store>& store() const { return store_; }
  // Runs `use` on a connection of its own to the store, under its mutex; false when no
  // connection could be made.
  bool withConnection(
      const std::function<bool(const ConnectionLock&, Vexlo::VexloSQLite&)>& use);

  ScanBatch pending_;

private:
  bool append(const ScanEntry& entry);

  mutable std::mutex start_mutex_;  // start_time_ is read by other threads for the status
  boost::posix_time::ptime start_time_;
  boost::posix_time::ptime end_time_;
  std::int64_t entry_count_ = 0;
  std::shared_ptr<Store> store_;
  std::int64_t scan_id_ = -1;  // -1 until the first flush; 0 when no row could be made
  Pause pause_;
};

// A page of the changes of one complete scan, with the directive's criticalities for
// their events, and where its next page begins.
struct ChangeSet {
  // The changes a page holds at most: a baseline of every file is handed over a page at a time.
  static constexpr std::size_t kPageSize = 512;
  // A list of at least this many changes gives its memory back to the system when it goes.
  static constexpr std::size_t kReturnedToTheSystem = 1000;

  ChangeSet() = default;
  ~ChangeSet();
  ChangeSet(const ChangeSet&) = delete;
  ChangeSet& operator=(const ChangeSet&) = delete;

  ScanDirective::Criticality criticality{};
  std::int64_t scanId = 0;
  ChangeList changes;
  ChangeCursor cursor;
  // The scan's last page.
  bool isLast() const { return cursor.done; }
};
using ChangeSetPtr = std::shared_ptr<ChangeSet>;

class Scanner : public Vexlo::Command, public std::enable_shared_from_this<Scanner> {
public:
  ~Scanner() override;

  // Starts a run on a thread of its own. Throws std::bad_weak_ptr when the scanner is not owned
  // by a shared pointer, std::system_error when no thread can be made.
  void start() override;
  // The walk stops at its next entry and the run removes its scan; the store refuses all work
  // from now on but that removal.
  void cancel() override;

  // False while a run is in progress or the store holds 50 scans (complete ones
  // the driver has not committed count too). Removes scans left incomplete by a
  // run that never ended.
  bool canStartScan() override;
  // Waits for the run thread. Throws std::system_error (resource deadlock) on
  // the run thread.
  void join();

  // The first page of the changes of the oldest complete scan; empty when there is none or the
  // store failed.
  ChangeSetPtr getChanges();
  // The first page of the changes of the next complete scan after `handed` against it, while
  // `handed` waits for delivery; empty when there is none or the store failed.
  ChangeSetPtr getChangesAfter(std::int64_t handed);
  // The page at `cursor`, the cursor of a page that was not the last; empty when the store
  // failed.
  ChangeSetPtr getNextChanges(const ChangeCursor& cursor);
  // Makes the scan the new baseline.
  void commitBaseline(std::int64_t scan_id);
  // Whether a run would record the entry named `name` (a file's path, a registry value's full
  // name) under the directive's filters and exclusions.
  virtual bool covers(const std::string& name) const = 0;
  // Whether `change` is still a change once keepOnlyCovered dropped what the directive does not
  // cover: a renamed file stays one while either of its names is covered.
  virtual bool keepsChange(const Change& change) const = 0;
  // Drops from the baseline and from the stored scans every row the directive does not cover
  // (any more). False when the store failed; then nothing is dropped.
  bool keepOnlyCovered();
  // The statistics of the last run, and status 1 while a run is in progress, 2
  // while the store is full.
  void getScanStatus(ScanInfo& info);

  // A run is in progress.
  bool isScanning() const { return currentScan() != nullptr; }
  const ScanDirectivePtr& getDirective() const { return directive_; }
  const std::shared_ptr<Store>& getStore() const { return store_; }

protected:
  Scanner(ScanDirectivePtr directive, std::shared_ptr<Store> store, Scan::Pause pause);

  // The run's steps around the kind's walk: start time, walk (`execute`), end
  // time, then either the final flush, complete mark and statistics, or the
  // removal of the scan row.
  void runScan(const std::shared_ptr<Scan>& scan, const std::function<bool()>& execute);
  std::shared_ptr<Scan> currentScan() const;
  // One run, on the run thread: the kind makes its scan and calls runScan with its walk.
  virtual void run() = 0;
  // Sets the kind's observer active (start) or inactive (cancel).
  virtual void setWalkActive(bool active) = 0;

  const ScanDirectivePtr directive_;
  const std::shared_ptr<Store> store_;
  const Scan::Pause pause_;

private:
  mutable std::mutex current_mutex_;
  std::weak_ptr<Scan> current_scan_;  // guarded by current_mutex_
  std::mutex thread_mutex_;
  std::unique_ptr<std::thread> run_thread_;  // guarded by thread_mutex_
  // Set by the run thread itself, so join can refuse it without taking the
  // mutex join holds.
  std::atomic<std::thread::id> run_thread_id_{};
};

using ScannerPtr = std::shared_ptr<Scanner>;

}  // namespace FIM
