/*
 * Carries a scan from the run thread into the store and its changes back out. start launches a
 * thread whose run goes through runScan: entries gather in a Scan, reach the store in batches, and
 * the scan ends either marked complete or deleted. getChanges or getChangesAfter then opens a
 * complete scan's changes, getNextChanges follows the cursor of the page before, and
 * commitBaseline closes the cycle. The steps of a run use separate Sessions, so the scan id kept
 * in Scan is what ties them together. Other threads see the run through a weak pointer guarded by
 * current_mutex_.
 */
#include "fim/scanner.h"

#include <malloc.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/lock_guard.hpp>
#include <exception>
#include <system_error>
#include <utility>

namespace FIM {

namespace pt = boost::posix_time;

Vexlo::log::Logger& scannerLog() {
  // Built on the first call, which the language makes safe when several threads arrive at once.
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Scanner");
  return logger;
}

namespace {

constexpr const char* kNoConnection = "Failed to create a connection to the FIM store";

// A connection of its own for one store operation, held under its mutex and
// closed at the end.
class Session {
public:
  explicit Session(Store& store) {
    {
      // The store's own lock covers connecting and is released before the operation starts.
      // Scanner::cancel takes the same lock, so it does not have to wait for the Session to end.
      boost::lock_guard<Store> guard(store);
      connection_ = store.connect();
    }
    if (connection_) {
      lock_ = ConnectionLock(connection_->mutex());
    }
  }
  ~Session() {
    if (connection_) {
      // The destructor's body runs before the members go, so the connection is closed while lock_
      // still holds its mutex.
      connection_->close();
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Logs the failure on `logger` when there is no connection.
  bool ok(Vexlo::log::Logger& logger) const {
    if (!connection_) {
      VEXLO_LOG(logger, error) << kNoConnection;
      return false;
    }
    return true;
  }
  // Valid after ok returned true; without a connection this would dereference null.
  Vexlo::VexloSQLite& connection() { return *connection_; }
  const ConnectionLock& lock() const { return lock_; }

private:
  Vexlo::VexloSQLitePtr connection_;
  ConnectionLock lock_;  // released before connection_ goes
};

// The page of changes at `cursor`; empty when the store failed.
ChangeSetPtr readPage(Store& store, Session& session, ChangeCursor cursor,
                      const ScanDirective::Criticality& criticality) {
  auto changes = std::make_shared<ChangeSet>();
  changes->criticality = criticality;
  changes->scanId = cursor.scan_id;
  if (!store.readChangePage(session.lock(), session.connection(), cursor, ChangeSet::kPageSize,
                            changes->changes)) {
    return {};
  }
  // Taken after the read, so that the page carries the position where the next one begins and the
  // done flag isLast reports.
  changes->cursor = cursor;
  return changes;
}

// Whole seconds: what the statistics store. Throws std::runtime_error when the
// calendar time cannot be converted.
pt::ptime utcNow() { return pt::second_clock::universal_time(); }

}  // namespace

// ---- Scan

Scan::Scan(std::shared_ptr<Store> store, Pause pause)
    : store_(std::move(store)), pause_(std::move(pause)) {
  if (!pause_) {
    // The debt lives in the closure, so each Scan built with an empty pause counts its own. At
    // 1,000 us an entry, the twentieth call reaches 20,000 us, sleeps 20 ms and starts again from
    // zero; a remainder below one slice at the end of the walk is not slept.
    pause_ = [owed = std::chrono::microseconds(0)](std::chrono::microseconds pause) mutable {
      owed += pause;
      if (owed >= kSleepSlice) {
        std::this_thread::sleep_for(owed);
        owed = std::chrono::microseconds(0);
      }
    };
  }
}

Scan::~Scan() = default;

pt::ptime Scan::startTime() const {
  std::lock_guard lock(start_mutex_);
  return start_time_;
}

bool Scan::append(const ScanEntry& entry) {
  // The full batch is written when the next entry arrives, not when it fills. With 2,500 entries
  // the 1,001st and the 2,001st each trigger a flush, and the last 500 wait for the flush in
  // runScan.
  if (static_cast<std::int64_t>(pending_.size()) >= kBatchSize) {
    if (!flush()) {
      return false;
    }
    pending_.clear();
  }
  // Counted after the flush, so an entry dropped by a failed flush is not part of the size in the
  // statistics.
  ++entry_count_;
  pending_.push_back(entry);
  return true;
}

bool Scan::addEntry(const ScanEntry& entry) {
  if (!append(entry)) {
    return false;
  }
  pause_(kEntryPause);
  return true;
}

bool Scan::addEntries(const ScanBatch& entries) {
  for (const ScanEntry& entry : entries) {
    if (!append(entry)) {
      return false;
    }
  }
  return true;
}

bool Scan::flush() {
  Session session(*store_);
  if (!session.ok(scannerLog())) {
    return false;
  }
  // Holds for an empty batch too: a walk that found nothing still gets its scan row from the final
  // flush and can be marked complete.
  if (scan_id_ == -1) {
    return store_->beginScan(session.lock(), session.connection(), pending_, scan_id_);
  }
  if (scan_id_ != 0) {
    return store_->appendToScan(session.lock(), session.connection(), pending_, scan_id_);
  }
  // Id 0 means an earlier flush could not make the row, so there is nothing to append to.
  return false;
}

bool Scan::withConnection(
    const std::function<bool(const ConnectionLock&, Vexlo::VexloSQLite&)>& use) {
  Session session(*store_);
  return session.ok(scannerLog()) && use(session.lock(), session.connection());
}

bool Scan::markComplete() {
  Session session(*store_);
  if (!session.ok(scannerLog())) {
    return false;
  }
  return scan_id_ == -1 || store_->markScanComplete(session.connection(), scan_id_);
}

bool Scan::writeScanInfo() {
  Session session(*store_);
  if (!session.ok(scannerLog())) {
    return false;
  }
  if (scan_id_ == -1) {
    return true;
  }
  ScanInfo info;
  info.starttime = startTime();
  // The end time must be set by now. A walk from 10:00:00 to 10:04:00 whose statistics are written
  // at 10:04:05 has a scantime of 4:00 and a totaltime of 4:05, which includes the final flush and
  // the complete mark.
  info.scantime = end_time_ - info.starttime;
  info.totaltime = utcNow() - info.starttime;
  info.size = entry_count_;
  return store_->writeScanInfo(session.connection(), info);
}

bool Scan::deleteScan() {
  // Covers both -1 (nothing flushed yet) and 0 (no row could be made).
  if (scan_id_ < 1) {
    return true;
  }
  Session session(*store_);
  if (!session.ok(scannerLog())) {
    return false;
  }
  return store_->deleteScan(session.connection(), scan_id_);
}

// ---- ChangeSet

ChangeSet::~ChangeSet() {
  // A baseline's list is many small blocks, freed while other memory stays in use around them:
  // without this the agent keeps the list's size at rest until the next list as large.
  const bool large = changes.size() >= kReturnedToTheSystem;
  // Swapping with a temporary frees the list here. Left to the member's own destruction, it would
  // go only after the trim below had run.
  ChangeList().swap(changes);
  if (large) {
    ::malloc_trim(0);
  }
}

// ---- Scanner

Scanner::Scanner(ScanDirectivePtr directive, std::shared_ptr<Store> store, Scan::Pause pause)
    : directive_(std::move(directive)), store_(std::move(store)), pause_(std::move(pause)) {}

Scanner::~Scanner() {
  if (run_thread_ && run_thread_->joinable()) {
    // The run's own reference was the last one: the scanner goes on its run
    // thread, which can only let itself go.
    if (run_thread_->get_id() == std::this_thread::get_id()) {
      run_thread_->detach();
    } else {
      // The run thread holds a reference of its own, so when another thread drops the last one the
      // run is already over and this wait is short. Destroying a std::thread that is still
      // joinable would end the process.
      run_thread_->join();
    }
  }
}

std::shared_ptr<Scan> Scanner::currentScan() const {
  std::lock_guard lock(current_mutex_);
  // Because the pointer is weak, a scan whose owner has let go reads as no scan even if runScan
  // did not reach its reset.
  return current_scan_.lock();
}

bool Scanner::canStartScan() {
  // Must come before the cleanup below: a scan in progress is itself incomplete and would be
  // deleted with the abandoned ones.
  if (currentScan()) {
    return false;
  }
  Session session(*store_);
  if (!session.ok(Vexlo::log::general())) {
    return false;
  }
  std::int64_t count = 0;
  if (!store_->countScans(session.connection(), count)) {
    return false;
  }
  if (count > 0) {
    std::int64_t deleted = 0;
    if (store_->deleteIncompleteScans(session.connection(), deleted) && deleted > 0) {
      // With a limit of 50, a store of 50 scans of which 2 were abandoned drops to 48, and the run
      // may start.
      count -= deleted;
      VEXLO_LOG(scannerLog(), warning) << "Deleted " << deleted << " incomplete abandoned scans.";
    }
  }
  return count < ScanDirective::maxStoredScans;
}

void Scanner::runScan(const std::shared_ptr<Scan>& scan, const std::function<bool()>& execute) {
  try {
    // Set before the scan is published, so that getScanStatus finds a start time on any scan it
    // sees.
    scan->setStartTime(utcNow());
    {
      std::lock_guard lock(current_mutex_);
      current_scan_ = scan;
    }
    const bool walked = execute();
    scan->setEndTime(utcNow());
    // The order matters: the flush stores the last batch and, in a short scan, makes the row that
    // markComplete needs. The first failure skips the rest and leads to the removal.
    if (walked && scan->flush() && scan->markComplete() && scan->writeScanInfo()) {
      VEXLO_LOG(scannerLog(), debug) << "Scan " << scan->scanId() << " of " << directive_->getUuid()
                                     << " complete with " << scan->entryCount() << " entries";
    } else {
      VEXLO_LOG(scannerLog(), debug) << "Scan of " << directive_->getUuid() << " not completed";
      scan->deleteScan();
    }
  } catch (const std::exception& e) {
    // Nothing above the run thread could take the error; what was recorded is
    // not a whole scan.
    VEXLO_LOG(scannerLog(), error)
        << "Scan of " << directive_->getUuid()
        << " ended with an error: " << Vexlo::escapeControlCharacters(e.what());
    scan->deleteScan();
  }
  std::lock_guard lock(current_mutex_);
  current_scan_.reset();
}

void Scanner::start() {
  setWalkActive(true);
  auto self = shared_from_this();
  std::lock_guard lock(thread_mutex_);
  // Replacing a thread object that is still joinable would end the process.
  if (run_thread_ && run_thread_->joinable()) {
    // The previous run has ended its scan (canStartScan agreed); only its last
    // steps remain.
    run_thread_->join();
  }
  // The closure owns a reference, so the scanner outlives its run even when every other owner lets
  // go.
  run_thread_ = std::make_unique<std::thread>([self = std::move(self)] {
    self->run_thread_id_ = std::this_thread::get_id();
    try {
      self->run();
    } catch (const std::exception& e) {
      VEXLO_LOG(scannerLog(), error)
          << "Scan run failed: " << Vexlo::escapeControlCharacters(e.what());
    }
    // Cleared while the thread still runs, since the system may give its id to a later thread,
    // which join would then refuse.
    self->run_thread_id_ = std::thread::id();
  });
}

void Scanner::join() {
  if (run_thread_id_.load() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  // Held during the wait, so a start or a second join blocks until the run is over.
  std::lock_guard lock(thread_mutex_);
  if (run_thread_ && run_thread_->joinable()) {
    run_thread_->join();
  }
}

void Scanner::cancel() {
  // Stops the walk before the store starts refusing work. Nothing here waits for the run; that is
  // left to join.
  setWalkActive(false);
  boost::lock_guard<Store> guard(*store_);
  store_->cancel();
}

ChangeSetPtr Scanner::getChanges() { return getChangesAfter(0); }

ChangeSetPtr Scanner::getChangesAfter(std::int64_t handed) {
  Session session(*store_);
  if (!session.ok(Vexlo::log::general())) {
    return {};
  }
  ChangeCursor cursor;
  // A handed scan serves as the base of the comparison: 7 selects the first complete scan after 7,
  // while 0 selects the oldest one.
  cursor.base_scan_id = handed;
  if (!(handed > 0 ? store_->completeScanAfter(session.connection(), handed, cursor.scan_id)
                   : store_->oldestCompleteScan(session.connection(), cursor.scan_id))) {
    return {};
  }
  return readPage(*store_, session, cursor, directive_->getCriticality());
}

ChangeSetPtr Scanner::getNextChanges(const ChangeCursor& cursor) {
  Session session(*store_);
  if (!session.ok(Vexlo::log::general())) {
    return {};
  }
  return readPage(*store_, session, cursor, directive_->getCriticality());
}

void Scanner::commitBaseline(std::int64_t scan_id) {
  Session session(*store_);
  if (!session.ok(Vexlo::log::general())) {
    return;
  }
  store_->commitBaseline(session.lock(), session.connection(), scan_id);
}

bool Scanner::keepOnlyCovered() {
  Session session(*store_);
  return session.ok(Vexlo::log::general()) &&
         store_->keepOnly(session.connection(),
                          [this](const std::string& name) { return covers(name); });
}

void Scanner::getScanStatus(ScanInfo& info) {
  info.status = 0;
  Session session(*store_);
  if (!session.ok(Vexlo::log::general())) {
    return;
  }
  store_->readScanInfo(session.connection(), info);
  std::int64_t count = 0;
  if (!store_->countScans(session.connection(), count)) {
    count = 0;
  }
  // A run in progress takes precedence over a full store, so 50 stored scans with one running give
  // status 1. A failed count was set to 0 above and does not report a full store.
  if (const auto scan = currentScan()) {
    info.running_scan_start = scan->startTime();
    info.status = 1;
  } else if (count >= ScanDirective::maxStoredScans) {
    info.status = 2;
  }
}

}  // namespace FIM
