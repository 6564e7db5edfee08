/*
 * Stores scans of files or registry values in an SQLite database and works out how they differ
 * from a baseline, the table master. A scan starts with beginScan, grows through appendToScan with
 * one transaction per batch, and is offered for comparison once markScanComplete has run. Its
 * changes are then read by walking scan and baseline side by side in node order, and
 * commitBaseline makes the scan the new baseline and removes it. Store runs this flow, while
 * FileStore and RegistryStore supply the SQL, the column layout and the comparison. The retry
 * helpers share a cancel flag and a damage mark and refuse to work once damage is noted, until
 * startAgain clears it.
 */
#include "fim/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace FIM {
namespace {

namespace pt = boost::posix_time;
using Vexlo::VexloSQLite;

Vexlo::log::Logger& logger() { return Vexlo::log::general(); }

// The pause before a lock held elsewhere is tried again, from how often it was tried; 0 once the
// pauses add up to `limit`. Short pauses first, as most locks are held for a batch or a read, a
// few milliseconds.
std::chrono::microseconds lockWaitPause(int calls, std::chrono::microseconds limit) {
  using std::chrono::milliseconds;
  static constexpr milliseconds kPauses[] = {milliseconds(1),  milliseconds(2),  milliseconds(5),
                                             milliseconds(10), milliseconds(20), milliseconds(50)};
  constexpr int kRamp = static_cast<int>(std::size(kPauses));
  constexpr milliseconds kLongest = kPauses[kRamp - 1];
  std::chrono::microseconds waited(0);
  for (int i = 0; i < std::min(calls, kRamp); ++i) {
    waited += kPauses[i];
  }
  // Beyond the table each further try has waited the longest pause; below it the max keeps this
  // term at zero.
  waited += kLongest * std::max(0, calls - kRamp);
  if (waited >= limit) {
    return std::chrono::microseconds(0);
  }
  // The last pause is cut to what is left, so the pauses add up to the limit and never pass it.
  return std::min<std::chrono::microseconds>(calls < kRamp ? kPauses[calls] : kLongest,
                                             limit - waited);
}

// SQLite puts the primary result code in the low byte and details above it. SQLITE_BUSY_SNAPSHOT
// is 517, and 517 & 0xff gives 5, SQLITE_BUSY, so the extended forms are retried too.
bool isBusy(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool stepSucceeded(int code) {
  return code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE;
}

// Finalizes a statement when the scope ends, on every path.
class Statement {
public:
  Statement() = default;
  ~Statement() {
    if (statement_ != nullptr) {
      VexloSQLite::finalizeStatement(statement_);
    }
  }
  // A copy would finalize the same statement twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Handed out by reference so that compileWithRetry can write the new statement straight into its
  // owner. Fill a slot once only: a second compile would overwrite the pointer and the first
  // statement would never be finalized.
  sqlite3_stmt*& slot() { return statement_; }
  sqlite3_stmt* get() const { return statement_; }

private:
  sqlite3_stmt* statement_ = nullptr;
};

std::string text(sqlite3_stmt* statement, int column) {
  std::string value;
  VexloSQLite::columnText(statement, column, value);
  return value;
}

std::int64_t integer(sqlite3_stmt* statement, int column) {
  std::int64_t value = 0;
  return VexloSQLite::columnInt64(statement, column, value);
}

// The three texts must stay the same as those in specialFromText, which reads them back from the
// database.
std::string specialText(pt::special_values value) {
  switch (value) {
    case pt::pos_infin:
      return "+infinity";
    case pt::neg_infin:
      return "-infinity";
    default:
      return "not-a-date-time";
  }
}

// An empty result means the text is an ordinary time or duration and still has to be parsed.
std::optional<pt::special_values> specialFromText(const std::string& text) {
  if (text == "not-a-date-time") {
    return pt::not_a_date_time;
  }
  if (text == "+infinity") {
    return pt::pos_infin;
  }
  if (text == "-infinity") {
    return pt::neg_infin;
  }
  return std::nullopt;
}

// The columns of a master row from attributes to owner, in table order, from `first` on.
void readBaselineFields(sqlite3_stmt* row, int first, ScanEntry& entry) {
  entry.attributes = integer(row, first);
  entry.mtime = integer(row, first + 1);
  entry.atime = integer(row, first + 2);
  entry.ctime = integer(row, first + 3);
  entry.size = integer(row, first + 4);
  entry.checksum = text(row, first + 5);
  entry.filename = text(row, first + 6);
  entry.digest = text(row, first + 7);
  entry.owner = text(row, first + 8);
}

// The fields the change views compare; the owner only where both sides could read it.
bool fieldsDiffer(const Change& before, const Change& after) {
  return before.checksum != after.checksum || before.attributes != after.attributes ||
         (before.owner != "System" && after.owner != "System" && before.owner != after.owner);
}

}  // namespace

// Special values get their own texts, so that scanTimeFromText can turn each of them back into the
// same value.
std::string scanTimeToText(const pt::ptime& time) {
  if (time.is_special()) {
    return specialText(time.is_pos_infinity()   ? pt::pos_infin
                       : time.is_neg_infinity() ? pt::neg_infin
                                                : pt::not_a_date_time);
  }
  return pt::to_iso_string(time);
}

std::string scanDurationToText(const pt::time_duration& duration) {
  if (duration.is_special()) {
    return specialText(duration.is_pos_infinity()   ? pt::pos_infin
                       : duration.is_neg_infinity() ? pt::neg_infin
                                                    : pt::not_a_date_time);
  }
  return pt::to_simple_string(duration);
}

// Text that is neither a special value nor an ISO time makes boost throw; readScanInfo catches
// that.
pt::ptime scanTimeFromText(const std::string& text) {
  if (const auto special = specialFromText(text)) {
    return pt::ptime(*special);
  }
  return pt::from_iso_string(text);
}

pt::time_duration scanDurationFromText(const std::string& text) {
  if (const auto special = specialFromText(text)) {
    return pt::time_duration(*special);
  }
  return pt::duration_from_string(text);
}

// The schema is not created here. The constructors of FileStore and RegistryStore do that, once
// this base part is complete.
Store::Store(const std::string& path, Sleeper sleeper)
    : own_connection_(path), sleep_(std::move(sleeper)) {
  // The default has to be in place before the lock wait below copies sleep_, or the copy would be
  // an empty function.
  if (!sleep_) {
    sleep_ = [](std::chrono::microseconds pause) { std::this_thread::sleep_for(pause); };
  }
  // The connections of several threads share the wait, so it keeps no count of its own.
  own_connection_.setLockWait([sleep = sleep_, cancelled = cancelled_](int calls) {
    const auto pause = lockWaitPause(calls, kLockWait);
    // Returning false ends the wait, and the statement comes back with a busy code, which the
    // retry helpers then handle.
    if (cancelled->load() || pause.count() == 0) {
      return false;
    }
    sleep(pause);
    return true;
  });
}

Store::~Store() {
  // The guard is local to this body, so the mutex is unlocked again before own_connection_, which
  // owns it, is destroyed.
  std::lock_guard<std::mutex> guard(own_connection_.mutex());
  own_connection_.close();
}

Vexlo::VexloSQLitePtr Store::connect() {
  std::lock_guard<std::mutex> guard(own_connection_.mutex());
  return own_connection_.newConnection();
}

// Takes the result code of a finished call and marks the store as damaged when the primary code
// says so. The answer is about the store and not about this code: after an earlier damage it stays
// true even for SQLITE_OK.
bool Store::noteDamage(int code) {
  const int primary = code & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    int none = 0;
    // The exchange succeeds only while the mark is 0, so the first damage is kept when several
    // threads report one.
    damage_.compare_exchange_strong(none, primary);
  }
  return isDamaged();
}

std::string Store::damageText() const {
  const int code = damage_.load();
  return code == 0 ? std::string() : std::string(sqlite3_errstr(code));
}

// Moves the damaged file to another name and begins an empty store at the old path. If the rename
// fails, the file stays where it is, the damage stays noted and false is returned.
bool Store::setAside(const std::string& damaged_path) {
  namespace fs = std::filesystem;
  const std::string path = own_connection_.path();
  {
    std::lock_guard<std::mutex> guard(own_connection_.mutex());
    // Closed before the rename, since an open file cannot be renamed on some platforms, and on
    // others the connection would go on using the file under its new name.
    closeOwnConnection();
    std::error_code error;
    fs::rename(path, damaged_path, error);
    if (error) {
      VEXLO_LOG(logger(), error) << "Cannot set the damaged integrity store " << path
                                 << " aside as " << damaged_path << ": " << error.message();
      return false;
    }
  }
  startAgain();
  return !isDamaged();
}

// Removes the journals beside the database and opens the path again. The database file itself is
// not removed here; setAside has moved it away before it calls this.
void Store::startAgain() {
  namespace fs = std::filesystem;
  const std::string path = own_connection_.path();
  {
    std::lock_guard<std::mutex> guard(own_connection_.mutex());
    closeOwnConnection();
    // A journal belongs to the file that was there; played into a new one it would damage that.
    std::error_code error;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      // The error is not looked at, as a database seldom has all three of these files beside it.
      fs::remove(path + suffix, error);
    }
  }
  own_connection_.reopen();
  // Cleared before createSchema: while the mark is set, runSchema returns before it reports an
  // error or rolls back, and the retry helpers refuse to run anything.
  damage_.store(0);
  createSchema();
}

// The caller holds the mutex of own_connection_, as setAside and startAgain do.
void Store::closeOwnConnection() { own_connection_.close(); }

// Runs the script once, without the retry loop. On damage it leaves at once, as the file is then
// to be replaced rather than repaired.
void Store::runSchema(const std::string& script) {
  const int code = own_connection_.executeStatement(script);
  if (noteDamage(code)) {
    return;
  }
  VexloSQLite::reportError(code, script);
  if (code != SQLITE_OK && own_connection_.inTransaction()) {
    // The script stopped part-way: do not keep its transaction open on the long-lived connection.
    own_connection_.executeStatement("ROLLBACK;");
  }
}

// Runs the text again from its beginning while the database is busy, up to kAttempts times; any
// other result ends the loop. With force it also runs after cancel(), but never on a damaged
// store. The text must therefore be one that can be repeated as a whole.
bool Store::executeWithRetry(VexloSQLite& connection, const std::string& sql, bool force) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if ((cancelled_->load() && !force) || isDamaged()) {
      return false;
    }
    // Tells a transaction opened by this text from one the caller had open. A busy COMMIT finds
    // the transaction already open, so it is not rolled back below and the same COMMIT can be
    // tried again without losing the batch.
    const bool was_in_transaction = connection.inTransaction();
    const int code = connection.executeStatement(sql);
    if (!isBusy(code)) {
      noteDamage(code);
      VexloSQLite::reportError(code, sql);
      return code == SQLITE_OK;
    }
    // A text that began its own transaction and then met the busy database starts again from
    // its beginning, so that transaction must not stay open.
    if (!was_in_transaction && connection.inTransaction()) {
      connection.executeStatement("ROLLBACK;");
    }
    sleep_(kRetryPause);
  }
  VEXLO_LOG(logger(), error) << "Failed to execute statement after " << kAttempts
                             << " attempts: " << sql;
  return false;
}

// On success the statement belongs to the caller, which normally passes the slot of a Statement.
// False can mean cancelled, damaged, an SQL error or a database that stayed busy.
bool Store::compileWithRetry(VexloSQLite& connection, const std::string& sql,
                             sqlite3_stmt*& statement) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (cancelled_->load() || isDamaged()) {
      return false;
    }
    const int code = connection.compileStatement(sql, statement);
    if (!isBusy(code)) {
      noteDamage(code);
      VexloSQLite::reportError(code, sql);
      return code == SQLITE_OK;
    }
    sleep_(kRetryPause);
  }
  VEXLO_LOG(logger(), error) << "Failed to compile statement after " << kAttempts
                             << " attempts.";
  return false;
}

// True means SQLITE_OK, SQLITE_ROW or SQLITE_DONE, so a caller that needs a row must also look at
// code. Callers pass reset as true for writes that are bound and run again, and false where the
// columns of the current row are read afterwards. If cancelled or damaged before the first try,
// code keeps the caller's value.
bool Store::stepWithRetry(VexloSQLite& /*connection*/, sqlite3_stmt* statement, int& code,
                          bool reset) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (cancelled_->load() || isDamaged()) {
      return false;
    }
    code = VexloSQLite::step(statement, reset);
    if (!isBusy(code)) {
      noteDamage(code);
      VexloSQLite::reportError(code, "");
      return stepSucceeded(code);
    }
    sleep_(kRetryPause);
  }
  return false;
}

// For a script that opens a transaction. An error in the middle of the script leaves that
// transaction open, and the next BEGIN on this connection would then fail.
bool Store::executeTransaction(VexloSQLite& connection, const std::string& sql, bool force) {
  if (executeWithRetry(connection, sql, force)) {
    return true;
  }
  if (connection.inTransaction()) {
    // Run directly and not through executeWithRetry, which would refuse it after a cancel or a
    // damage and leave the transaction open.
    connection.executeStatement("ROLLBACK;");
  }
  return false;
}

// The scan row is written before the batch and outside its transaction. If the batch fails, the
// row stays with complete = '0' and scan_id still names it; deleteIncompleteScans clears such
// rows. The type goes into the SQL text as it is, so it must be a plain constant without quotes.
bool Store::insertScan(const ConnectionLock& lock, VexloSQLite& connection,
                       const ScanBatch& batch, const std::string& type, std::int64_t& scan_id) {
  scan_id = 0;
  if (!executeWithRetry(connection,
                        "INSERT INTO scan (type, complete) VALUES ('" + type + "', '0');", false)) {
    return false;
  }
  // Read before insertBatch, whose own inserts move the last row id on.
  scan_id = connection.lastInsertRowId();
  return insertBatch(lock, connection, batch, scan_id);
}

// Looks for the scan row first, since the scan may have been deleted between two batches and its
// entries would then belong to no scan.
bool Store::appendToScan(const ConnectionLock& lock, VexloSQLite& connection,
                         const ScanBatch& batch, std::int64_t scan_id) {
  std::int64_t found = 0;
  {
    Statement query;
    if (!compileWithRetry(connection,
                          "SELECT scanId FROM scan WHERE scanId = " + std::to_string(scan_id) + ";",
                          query.slot())) {
      return false;
    }
    int code = 0;
    if (!stepWithRetry(connection, query.get(), code, false)) {
      return false;
    }
    if (code == SQLITE_ROW) {
      found = integer(query.get(), 0);
    }
  }
  return found == scan_id && insertBatch(lock, connection, batch, scan_id);
}

// Writes the whole batch or nothing of it. The earlier batches of the scan have their own
// transactions and stay.
bool Store::insertBatch(const ConnectionLock& lock, VexloSQLite& connection,
                        const ScanBatch& batch, std::int64_t scan_id) {
  if (!executeWithRetry(connection, "BEGIN TRANSACTION;", false)) {
    return false;
  }
  bool inserted = false;
  {
    Statement node;
    Statement entry;
    inserted = insertEntries(lock, connection, batch, scan_id, node.slot(), entry.slot());
  }
  if (inserted && executeWithRetry(connection, "COMMIT;", false)) {
    return true;
  }
  if (connection.inTransaction()) {
    connection.executeStatement("ROLLBACK;");
  }
  return false;
}

// An entry whose owner reads "System" takes the owner from the baseline, if it has one. Without
// this, commitBaseline would replace a known owner with the placeholder, and a later real change
// of owner would not be noticed.
std::string Store::ownerToStore(const ConnectionLock& lock, VexloSQLite& connection,
                                const ScanEntry& entry) {
  if (entry.owner != "System") {
    return entry.owner;
  }
  ScanEntry baseline;
  if (getBaselineEntry(lock, connection, entry.inode, entry.device, entry.nameId, baseline)) {
    return baseline.owner;
  }
  return entry.owner;
}

// From here on the scan is seen by oldestCompleteScan, completeScanAfter and lastRecordedQuery, so
// it must come after the last batch. An id without a row also gives true, because an UPDATE that
// matches nothing is no error.
bool Store::markScanComplete(VexloSQLite& connection, std::int64_t scan_id) {
  return executeWithRetry(
      connection, "UPDATE scan SET complete = '1' where scanId = " + std::to_string(scan_id) + ";",
      false);
}

bool Store::writeScanInfo(VexloSQLite& connection, const ScanInfo& info) {
  // On success the transaction is left open on purpose: the old row goes and the new one comes in
  // the same COMMIT, so a reader never finds the table empty in between.
  if (!executeTransaction(connection, "BEGIN TRANSACTION; DELETE FROM scaninfo;", false)) {
    return false;
  }
  bool stepped = false;
  {
    Statement insert;
    if (compileWithRetry(connection,
                         "INSERT OR REPLACE INTO scaninfo(starttime, scantime, totaltime, size) "
                         "VALUES(?1, ?2, ?3, ?4);",
                         insert.slot())) {
      VexloSQLite::bindText(insert.get(), scanTimeToText(info.starttime), 1);
      VexloSQLite::bindText(insert.get(), scanDurationToText(info.scantime), 2);
      VexloSQLite::bindText(insert.get(), scanDurationToText(info.totaltime), 3);
      VexloSQLite::bindInt64(insert.get(), 4, info.size);
      int code = 0;
      stepped = stepWithRetry(connection, insert.get(), code, true);
    }
  }
  if (stepped) {
    return executeTransaction(connection, "COMMIT;", false);
  }
  if (connection.inTransaction()) {
    connection.executeStatement("ROLLBACK;");
  }
  return false;
}

// Leaves info as it is when there is no row or the query fails. The fields are set one after
// another, so if the third text cannot be parsed, the first two are already new while totaltime
// and size keep their old values.
void Store::readScanInfo(VexloSQLite& connection, ScanInfo& info) {
  Statement query;
  if (!compileWithRetry(connection, "SELECT starttime, scantime, totaltime, size from scaninfo;",
                        query.slot())) {
    return;
  }
  int code = 0;
  if (!stepWithRetry(connection, query.get(), code, false) || code != SQLITE_ROW) {
    return;
  }
  try {
    info.starttime = scanTimeFromText(text(query.get(), 0));
    info.scantime = scanDurationFromText(text(query.get(), 1));
    info.totaltime = scanDurationFromText(text(query.get(), 2));
    info.size = integer(query.get(), 3);
  } catch (const std::exception&) {
    // A damaged statistic only leaves the older values on the status page.
  }
}

// Counts finished and unfinished scans alike. On failure count is not written.
bool Store::countScans(VexloSQLite& connection, std::int64_t& count) {
  Statement query;
  if (!compileWithRetry(connection, "SELECT COUNT(*) as numScans FROM scan;", query.slot())) {
    return false;
  }
  int code = 0;
  if (!stepWithRetry(connection, query.get(), code, false) || code != SQLITE_ROW) {
    return false;
  }
  count = integer(query.get(), 0);
  return true;
}

bool Store::deleteIncompleteScans(VexloSQLite& connection, std::int64_t& count) {
  count = 0;
  if (!executeTransaction(connection,
                          "BEGIN TRANSACTION;\nDELETE FROM scan WHERE complete = '0';\nCOMMIT;",
                          false)) {
    return false;
  }
  // COMMIT does not alter SQLite's count of changed rows, so this is still the number of scan rows
  // the DELETE removed.
  count = connection.changes();
  return true;
}

// Forced, so that a scan can still be removed after cancel(). Here and elsewhere ROWID and scanId
// of the table scan are taken to be the same number, the one insertScan got from lastInsertRowId.
bool Store::deleteScan(VexloSQLite& connection, std::int64_t scan_id) {
  return executeTransaction(connection,
                            "BEGIN TRANSACTION;\nDELETE FROM scan WHERE ROWID = " +
                                std::to_string(scan_id) + ";\nCOMMIT;",
                            true);
}

// False covers an unfinished scan, a scan that is not there and a failed query, so it is no proof
// that the scan exists.
bool Store::isScanComplete(VexloSQLite& connection, std::int64_t scan_id) {
  Statement query;
  if (!compileWithRetry(connection,
                        "SELECT complete FROM scan WHERE scanId = " + std::to_string(scan_id) +
                            ";\n",
                        query.slot())) {
    return false;
  }
  int code = 0;
  if (!stepWithRetry(connection, query.get(), code, false) || code != SQLITE_ROW) {
    return false;
  }
  return integer(query.get(), 0) != 0;
}

// Zero stands for no scan. With scan 3 unfinished and scans 4 and 5 complete, the result is 4.
bool Store::oldestCompleteScan(VexloSQLite& connection, std::int64_t& scan_id) {
  scan_id = 0;
  Statement query;
  if (!compileWithRetry(connection,
                        "SELECT scanId FROM scan WHERE complete = 1 ORDER BY ROWID ASC LIMIT 1",
                        query.slot())) {
    return false;
  }
  int code = 0;
  if (stepWithRetry(connection, query.get(), code, false) && code == SQLITE_ROW) {
    scan_id = integer(query.get(), 0);
  }
  return scan_id > 0;
}

// Finds the next complete scan behind one that was handed over but is still waiting. With 4 and 5
// complete and handed = 4 the result is 5.
bool Store::completeScanAfter(VexloSQLite& connection, std::int64_t handed,
                              std::int64_t& scan_id) {
  scan_id = 0;
  {
    // Asked every pass while a scan waits: the cheap question first.
    Statement query;
    if (!compileWithRetry(connection,
                          "SELECT scanId FROM scan WHERE complete = 1 AND ROWID > " +
                              std::to_string(handed) + " ORDER BY ROWID ASC LIMIT 1",
                          query.slot())) {
      return false;
    }
    int code = 0;
    if (!stepWithRetry(connection, query.get(), code, false) || code != SQLITE_ROW) {
      return false;
    }
    scan_id = integer(query.get(), 0);
  }
  // The handed scan must still be there. Once commitBaseline or deleteScan has removed it, the
  // answer is zero, and the next scan is then the oldest one and is found by oldestCompleteScan.
  if (!isScanComplete(connection, handed)) {
    scan_id = 0;
  }
  return scan_id > 0;
}

// Reads the changes of the oldest complete scan in one unlimited page. The scan stays in the
// database, so it is offered again until commitBaseline or deleteScan removes it. On failure the
// list is emptied completely, including anything the caller had in it.
bool Store::readCompletedScan(const ConnectionLock& lock, VexloSQLite& connection,
                              ChangeList& changes, std::int64_t& scan_id) {
  if (!oldestCompleteScan(connection, scan_id)) {
    return false;
  }
  ChangeCursor cursor;
  cursor.scan_id = scan_id;
  if (!readChangePage(lock, connection, cursor, std::numeric_limits<std::size_t>::max(),
                      changes)) {
    // Part of a scan's changes must not be handed over: the scan is read again next time.
    changes.clear();
    scan_id = 0;
    return false;
  }
  return true;
}

// Reads the changes without pairing, so a file replaced under the same name shows as one NEW and
// one DELETE. readChangePage joins the two.
bool Store::readChanges(const ConnectionLock& lock, VexloSQLite& connection,
                        std::int64_t scan_id, ChangeList& changes) {
  ChangeCursor cursor;
  cursor.scan_id = scan_id;
  return readPage(lock, connection, cursor, std::numeric_limits<std::size_t>::max(), false,
                  changes);
}

bool Store::readChangePage(const ConnectionLock& lock, VexloSQLite& connection,
                           ChangeCursor& cursor, std::size_t limit, ChangeList& changes) {
  return readPage(lock, connection, cursor, limit, true, changes);
}

// Replaces the baseline with the rows of the scan and deletes the scan, all in one transaction, so
// a failure keeps the old baseline and the waiting scan.
bool Store::commitBaseline(const ConnectionLock& /*lock*/, VexloSQLite& connection,
                           std::int64_t scan_id) {
  // An unfinished scan must not become the baseline: the entries it has not reached yet would be
  // lost and reported as new by the next scan.
  if (!isScanComplete(connection, scan_id)) {
    return false;
  }
  const std::string id = std::to_string(scan_id);
  // copyToBaselineSql ends with "scanId = ", and the id is added right behind it.
  return executeTransaction(connection,
                            "BEGIN TRANSACTION;\nDELETE FROM master;\n" + copyToBaselineSql() +
                                id + ";\nDELETE FROM scan WHERE ROWID = " + id + ";\nCOMMIT;",
                            false);
}

// The plain case: an empty pairing makes readPage keep every change as it was found, and true says
// that nothing failed.
bool Store::pairReplaced(VexloSQLite& /*connection*/, const ChangeCursor& /*cursor*/,
                         const std::string& /*base*/, Pairing& pairing) {
  pairing = nullptr;
  return true;
}

// Appends up to limit changes behind what the list already holds, starting after
// cursor.after_node. The limit counts changes and not nodes, so a page may pass many unchanged
// nodes. On failure the list is cut back to its old length and the cursor is not moved, so the
// same page can be asked for again.
bool Store::readPage(const ConnectionLock& /*lock*/, VexloSQLite& connection,
                     ChangeCursor& cursor, std::size_t limit, bool pair, ChangeList& changes) {
  // One read transaction, so both sides come from one state of the file.
  if (connection.inTransaction() || !executeWithRetry(connection, "BEGIN;", false)) {
    return false;
  }
  const std::size_t first = changes.size();
  // A waiting scan compared with is read from its rows until its commit moved them into the
  // baseline.
  const bool from_scan = cursor.base_scan_id > 0 && isScanComplete(connection, cursor.base_scan_id);
  const std::string base =
      from_scan ? "(SELECT * FROM " + entryTable() +
                      " WHERE scanId = " + std::to_string(cursor.base_scan_id) + ")"
                : std::string("master");
  // The scan's rows and the base rows, each in node order, walked side by side: a node on one
  // side only is new or deleted, one on both sides changed when its compared fields differ. Only
  // the changes are held, never the rows; the indexes give the order without a sort.
  Statement scan_rows;
  Statement baseline_rows;
  // Both queries take the last node of the page before as ?1, and the scan query takes the scan id
  // as ?2.
  const std::string with_node = " AS r JOIN node n ON n.nodeId = r.nodeId WHERE r.nodeId > ?1";
  Pairing pairing;
  bool read = compileWithRetry(connection,
                               nodeOrderedRowsSql(entryTable() + with_node + " AND r.scanId = ?2"),
                               scan_rows.slot()) &&
              compileWithRetry(connection, nodeOrderedRowsSql(base + with_node),
                               baseline_rows.slot()) &&
              (!pair || pairReplaced(connection, cursor, base, pairing));
  std::int64_t last = cursor.after_node;
  bool done = false;
  if (read) {
    VexloSQLite::bindInt64(scan_rows.get(), 1, cursor.after_node);
    VexloSQLite::bindInt64(scan_rows.get(), 2, cursor.scan_id);
    VexloSQLite::bindInt64(baseline_rows.get(), 1, cursor.after_node);
    const auto step = [&](sqlite3_stmt* rows, int& code) {
      return !cancelled_->load() && stepWithRetry(connection, rows, code, false) &&
             (code == SQLITE_ROW || code == SQLITE_DONE);
    };
    // The pairing may rewrite the new change in place; when it returns false the change is taken
    // out again and does not count towards the limit.
    const auto append = [&](sqlite3_stmt* scan_row, sqlite3_stmt* baseline_row) {
      appendChange(scan_row, baseline_row, changes);
      if (pairing && changes.size() > first && !pairing(changes.back())) {
        changes.pop_back();
      }
    };
    int scan_code = 0;
    int baseline_code = 0;
    read = step(scan_rows.get(), scan_code) && step(baseline_rows.get(), baseline_code);
    while (read && changes.size() - first < limit) {
      if (scan_code != SQLITE_ROW && baseline_code != SQLITE_ROW) {
        done = true;
        break;
      }
      // A side that has run out gets the largest number, so the rest of the other side is handled
      // as nodes found on one side only.
      constexpr std::int64_t kPast = std::numeric_limits<std::int64_t>::max();
      const std::int64_t scan_node = scan_code == SQLITE_ROW ? integer(scan_rows.get(), 0) : kPast;
      const std::int64_t baseline_node =
          baseline_code == SQLITE_ROW ? integer(baseline_rows.get(), 0) : kPast;
      // With nodes 1, 2, 4 in the scan and 1, 3, 4 in the baseline, 1 is compared, 2 is new, 3 is
      // deleted and 4 is compared. Only the side with the smaller node moves on, which works only
      // while both queries are ordered by nodeId.
      if (scan_node < baseline_node) {
        append(scan_rows.get(), nullptr);
        last = scan_node;
        read = step(scan_rows.get(), scan_code);
      } else if (baseline_node < scan_node) {
        append(nullptr, baseline_rows.get());
        last = baseline_node;
        read = step(baseline_rows.get(), baseline_code);
      } else {
        if (differs(scan_rows.get(), baseline_rows.get())) {
          append(scan_rows.get(), baseline_rows.get());
        }
        // Moved on for unchanged nodes too, so the next page does not compare them again.
        last = scan_node;
        read = step(scan_rows.get(), scan_code) && step(baseline_rows.get(), baseline_code);
      }
    }
    // The page may end with the last node: nothing after it makes one more (empty) page.
    done = done || (read && scan_code != SQLITE_ROW && baseline_code != SQLITE_ROW);
    // A look-up of the pairing that failed must not leave half of a pair.
    read = read && !cancelled_->load() && !isDamaged();
  }
  // Both queries may still stand on a row, and an unfinished SELECT keeps the read lock beyond the
  // COMMIT. They are finalized only when the method returns.
  VexloSQLite::resetStatement(scan_rows.get());
  VexloSQLite::resetStatement(baseline_rows.get());
  // Dropping the pairing finalizes its two look-up queries, which must not be open at the COMMIT
  // either.
  pairing = nullptr;
  connection.executeStatement(read ? "COMMIT;" : "ROLLBACK;");
  // A transaction that is still open shows that the COMMIT did not take effect.
  if (!read || connection.inTransaction()) {
    changes.resize(first);
    return false;
  }
  cursor.after_node = last;
  cursor.done = done;
  return true;
}

// Builds a query over the newest complete scan or, when there is none, over the baseline; one half
// of the UNION is always empty. The rows filter is applied inside both halves and may not use the
// aliases r and n, while the condition is applied after the join. Each result row holds the node
// columns, then nodeId, then the columns asked for.
std::string Store::lastRecordedQuery(const std::string& node_columns,
                                     const std::string& columns, const std::string& condition,
                                     const std::string& rows) const {
  // One statement, so one snapshot: a commit of the waiting scan lands before it or after it,
  // and either way the rows are that scan's.
  const std::string picked = "nodeId, " + columns;
  const std::string also = rows.empty() ? std::string() : " AND " + rows;
  return "SELECT " + node_columns + ", r.* FROM (SELECT " + picked + " FROM " + entryTable() +
         " WHERE scanId = (SELECT max(scanId) FROM scan WHERE complete = 1)" + also +
         " UNION ALL SELECT " + picked + " FROM master WHERE NOT EXISTS (SELECT 1 FROM scan WHERE " +
         "complete = 1)" + also + ") r JOIN node n ON n.nodeId = r.nodeId WHERE " + condition +
         ";";
}

// For "/etc" and '/' the range runs from "/etc/" up to but not including "/etc0", as '0' follows
// '/'. "/etc/hosts" lies inside, while "/etc" itself and "/etcetera" lie outside. A range can use
// an index and needs no escaping of wildcards as LIKE would. The query must use ?1 as lower and ?2
// as upper bound.
void Store::bindBelow(sqlite3_stmt* query, std::string prefix, char separator) {
  // Every name below the prefix starts with it and the separator; the upper bound is the
  // separator's next byte in its place.
  if (prefix.empty() || prefix.back() != separator) {
    prefix += separator;
  }
  std::string after = prefix;
  after.back() = static_cast<char>(separator + 1);
  VexloSQLite::bindText(query, prefix, 1);
  VexloSQLite::bindText(query, after, 2);
}

// Calls read for each row and returns true at the end, also when there was no row. On failure the
// rows read so far have already been handed over.
bool Store::readRows(VexloSQLite& connection, sqlite3_stmt* query,
                     const std::function<void(sqlite3_stmt*)>& read) {
  for (;;) {
    int code = 0;
    if (!stepWithRetry(connection, query, code, false)) {
      return false;
    }
    if (code != SQLITE_ROW) {
      return true;
    }
    read(query);
  }
}

// Removes the stored rows whose name covered() rejects, from the baseline and from the scans in
// one transaction, so the two sides never disagree about what is covered. A name left in only one
// of them would show up as new or deleted.
bool Store::keepOnly(VexloSQLite& connection,
                     const std::function<bool(const std::string&)>& covered) {
  if (!executeWithRetry(connection, "BEGIN TRANSACTION;", false)) {
    return false;
  }
  const auto prune = [&](const std::string& table) {
    // The row ids are collected first and deleted afterwards, so that the table is not changed
    // while the SELECT is still walking it.
    std::vector<std::int64_t> dropped;
    {
      Statement rows;
      if (!compileWithRetry(connection, "SELECT rowid, " + nameColumn() + " FROM " + table + ";",
                            rows.slot())) {
        return false;
      }
      for (;;) {
        int code = 0;
        if (!stepWithRetry(connection, rows.get(), code, false)) {
          return false;
        }
        if (code != SQLITE_ROW) {
          break;
        }
        if (!covered(text(rows.get(), 1))) {
          dropped.push_back(integer(rows.get(), 0));
        }
      }
    }
    Statement drop;
    if (!compileWithRetry(connection, "DELETE FROM " + table + " WHERE rowid = ?1;",
                          drop.slot())) {
      return false;
    }
    // One compiled DELETE serves all rows; each step passes reset so that the next id can be
    // bound.
    for (const std::int64_t row : dropped) {
      VexloSQLite::bindInt64(drop.get(), 1, row);
      int code = 0;
      if (!stepWithRetry(connection, drop.get(), code, true)) {
        return false;
      }
    }
    return true;
  };
  if (prune("master") && prune(entryTable()) && executeWithRetry(connection, "COMMIT;", false)) {
    return true;
  }
  if (connection.inTransaction()) {
    connection.executeStatement("ROLLBACK;");
  }
  return false;
}

// Stops the retry loops, the lock waits and the page walk at their next look at the flag. Of the
// statements, only a forced one still runs afterwards.
void Store::cancel() {
  // setAside, startAgain and the destructor close the connection under this mutex, so the
  // interrupt cannot meet a connection that is just being closed.
  std::lock_guard<std::mutex> guard(own_connection_.mutex());
  // Set before the interrupt, so that a loop whose statement was broken off finds the flag and
  // does not start another.
  cancelled_->store(true);
  own_connection_.interrupt();
}

// --- FileStore

FileStore::FileStore(const std::string& path, Sleeper sleeper) : Store(path, std::move(sleeper)) {
  createSchema();
}

bool FileStore::beginScan(const ConnectionLock& lock, VexloSQLite& connection,
                          const ScanBatch& batch, std::int64_t& scan_id) {
  return insertScan(lock, connection, batch, "FILE", scan_id);
}

// Compiles the two statements once for the batch and runs them for each entry; insertBatch owns
// them and the transaction around them. OR IGNORE keeps a known node with its nodeId, which is
// what lets readPage match the same file across scans. OR REPLACE lets a later entry take the
// place of an earlier one for the same node in this scan.
bool FileStore::insertEntries(const ConnectionLock& lock, VexloSQLite& connection,
                              const ScanBatch& batch, std::int64_t scan_id,
                              sqlite3_stmt*& node_statement, sqlite3_stmt*& entry_statement) {
  if (!compileWithRetry(connection,
                        "INSERT OR IGNORE INTO node (inode, device, nameId) VALUES (?1, ?2, ?3);",
                        node_statement) ||
      !compileWithRetry(connection,
                        "INSERT OR REPLACE INTO files (scanId, nodeId, attributes, mtime, atime, "
                        "ctime, filesize, checksum, filename, digest, owner) VALUES (?1, (SELECT "
                        "nodeId FROM node WHERE inode = ?2 and device = ?3 and nameId = ?4), ?5, "
                        "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13);",
                        entry_statement)) {
    return false;
  }
  int code = 0;
  for (const ScanEntry& entry : batch) {
    VexloSQLite::bindInt64(node_statement, 1, entry.inode);
    VexloSQLite::bindInt64(node_statement, 2, entry.device);
    // bindText takes the value before the position, while bindInt64 takes the position first.
    VexloSQLite::bindText(node_statement, entry.nameId, 3);
    // The node has to exist before the entry is written, because the entry's subquery looks up its
    // nodeId.
    if (!stepWithRetry(connection, node_statement, code, true)) {
      return false;
    }
    const std::string owner = ownerToStore(lock, connection, entry);
    VexloSQLite::bindInt64(entry_statement, 1, scan_id);
    VexloSQLite::bindInt64(entry_statement, 2, entry.inode);
    VexloSQLite::bindInt64(entry_statement, 3, entry.device);
    VexloSQLite::bindText(entry_statement, entry.nameId, 4);
    VexloSQLite::bindInt64(entry_statement, 5, entry.attributes);
    VexloSQLite::bindInt64(entry_statement, 6, entry.mtime);
    VexloSQLite::bindInt64(entry_statement, 7, entry.atime);
    VexloSQLite::bindInt64(entry_statement, 8, entry.ctime);
    VexloSQLite::bindInt64(entry_statement, 9, entry.size);
    VexloSQLite::bindText(entry_statement, entry.checksum, 10);
    VexloSQLite::bindText(entry_statement, entry.filename, 11);
    VexloSQLite::bindText(entry_statement, entry.digest, 12);
    VexloSQLite::bindText(entry_statement, owner, 13);
    if (!stepWithRetry(connection, entry_statement, code, true)) {
      return false;
    }
  }
  return true;
}

// False means that the node is not in the baseline or that the query failed, and entry is then
// left as it was. On success the fields of the row are set, but not inode, device or nameId.
bool FileStore::getBaselineEntry(const ConnectionLock& /*lock*/, VexloSQLite& connection,
                                 std::int64_t inode, std::int64_t device,
                                 const std::string& name_id, ScanEntry& entry) {
  Statement query;
  if (!compileWithRetry(connection,
                        "SELECT attributes, mtime, atime, ctime, filesize, checksum, filename, "
                        "digest, owner FROM master WHERE nodeId = (SELECT nodeId FROM node WHERE "
                        "inode = ?1 and device = ?2 and nameId = ?3);",
                        query.slot())) {
    return false;
  }
  VexloSQLite::bindInt64(query.get(), 1, inode);
  VexloSQLite::bindInt64(query.get(), 2, device);
  VexloSQLite::bindText(query.get(), name_id, 3);
  int code = 0;
  if (!stepWithRetry(connection, query.get(), code, false) || code != SQLITE_ROW) {
    return false;
  }
  readBaselineFields(query.get(), 0, entry);
  return true;
}

// Appends the last known entries for one file, or for everything below a directory but not the
// directory itself. One path can give several entries when it was recorded under more than one
// inode.
bool FileStore::lastRecordedEntries(const ConnectionLock& /*lock*/, VexloSQLite& connection,
                                    const std::string& path, bool subtree, ScanBatch& entries) {
  Statement query;
  // One file is found through its node key, by index: a scan that cannot read thousands of files
  // asks once for each of them, and a walk over every stored row each time would not end.
  if (!compileWithRetry(connection,
                        lastRecordedQuery("n.inode, n.device, n.nameId",
                                          "attributes, mtime, atime, ctime, filesize, checksum, "
                                          "filename, digest, owner",
                                          subtree ? "r.filename >= ?1 AND r.filename < ?2"
                                                  : "r.filename = ?1",
                                          subtree ? std::string()
                                                  : "nodeId IN (SELECT nodeId FROM node WHERE "
                                                    "nameId = ?2)"),
                        query.slot())) {
    return false;
  }
  if (subtree) {
    bindBelow(query.get(), path, '/');
  } else {
    VexloSQLite::bindText(query.get(), path, 1);
    // The node look-up works only while nameId holds the SHA-1 of the path in the form sha1Hex
    // gives it.
    VexloSQLite::bindText(query.get(), Vexlo::sha1Hex(path), 2);
  }
  return readRows(connection, query.get(), [&](sqlite3_stmt* row) {
    ScanEntry entry;
    entry.inode = integer(row, 0);
    entry.device = integer(row, 1);
    entry.nameId = text(row, 2);
    readBaselineFields(row, 4, entry);  // after the row's own nodeId
    entries.push_back(std::move(entry));
  });
}

// The column positions are a contract: readPage takes the node from column 0, and differs and
// appendChange read the others by number. The ORDER BY is needed for the side by side walk.
std::string FileStore::nodeOrderedRowsSql(const std::string& rows) const {
  return "SELECT r.nodeId, n.inode, n.device, n.nameId, r.attributes, r.mtime, r.atime, r.ctime, "
         "r.filesize, r.checksum, r.filename, r.digest, r.owner FROM " +
         rows + " ORDER BY r.nodeId;";
}

bool FileStore::differs(sqlite3_stmt* scan_row, sqlite3_stmt* baseline_row) const {
  // An owner that one side could not read ("System") is no change.
  const std::string owner = text(scan_row, 12);
  const std::string baseline_owner = text(baseline_row, 12);
  // Compares checksum, name, owner and attributes. Times, size and digest are not compared, so a
  // file with only a new mtime is no change.
  return text(scan_row, 9) != text(baseline_row, 9) ||
         text(scan_row, 10) != text(baseline_row, 10) ||
         (owner != "System" && baseline_owner != "System" && owner != baseline_owner) ||
         integer(scan_row, 4) != integer(baseline_row, 4);
}

// Either row may be null but not both: without a baseline row the file is new, without a scan row
// it was deleted.
void FileStore::appendChange(sqlite3_stmt* scan_row, sqlite3_stmt* baseline_row,
                             ChangeList& changes) {
  try {
    // A deleted file is described by its baseline row.
    sqlite3_stmt* row = scan_row != nullptr ? scan_row : baseline_row;
    Change change;
    change.inode = integer(row, 1);
    change.device = integer(row, 2);
    change.nameId = text(row, 3);
    change.attributes = integer(row, 4);
    change.mtime = integer(row, 5);
    change.atime = integer(row, 6);
    change.ctime = integer(row, 7);
    change.size = integer(row, 8);
    change.checksum = text(row, 9);
    change.filename = text(row, 10);
    change.digest = text(row, 11);
    change.owner = text(row, 12);
    change.action = baseline_row == nullptr ? "NEW" : scan_row == nullptr ? "DELETE" : "CHANGE";
    // A new file has no baseline: its baseline texts are empty.
    change.baseline_checksum.clear();
    change.baseline_owner.clear();
    if (baseline_row != nullptr) {
      change.baseline_attributes = integer(baseline_row, 4);
      change.baseline_mtime = integer(baseline_row, 5);
      change.baseline_size = integer(baseline_row, 8);
      change.baseline_checksum = text(baseline_row, 9);
      change.baseline_filename = text(baseline_row, 10);
      change.baseline_owner = text(baseline_row, 12);
    }
    // The same file under another name.
    if (change.action == "CHANGE" && change.filename != change.baseline_filename) {
      change.action = "RENAME";
    }
    // Added as the last step, so an exception while reading leaves no half-filled change in the
    // list.
    changes.push_back(std::move(change));
  } catch (const std::exception& e) {
    VEXLO_LOG(logger(), error) << "Error reading value from the FIM database on scan "
                                  "remediation: "
                               << e.what();
  }
}

// Handles a file that was replaced by another one under the same name, as when a program writes a
// new file and moves it over the old. The new inode makes a new node, so the walk finds a NEW and
// a DELETE; the pairing turns them into one CHANGE. The look-ups go to the tables and not to the
// list, so the two halves may fall on different pages.
bool FileStore::pairReplaced(VexloSQLite& connection, const ChangeCursor& cursor,
                             const std::string& base, Pairing& pairing) {
  pairing = nullptr;
  // A first baseline has nothing to pair with: no look-up per file.
  Statement empty;
  if (!compileWithRetry(connection, "SELECT 1 FROM " + base + " LIMIT 1;", empty.slot())) {
    return false;
  }
  int code = 0;
  if (!stepWithRetry(connection, empty.get(), code, false)) {
    return false;
  }
  if (code != SQLITE_ROW) {
    return true;
  }
  // The other node of the same name, on the other side. The node comes first (CROSS JOIN keeps
  // that order): found by node_by_name, it leads to its row by the node index, where the scan id
  // alone would walk every row of the scan.
  auto in_scan = std::make_shared<Statement>();
  auto in_base = std::make_shared<Statement>();
  const std::string other_node =
      " AS r ON n.nodeId = r.nodeId WHERE n.nameId = ?1 AND r.filename = ?2 AND "
      "NOT (n.inode = ?3 AND n.device = ?4)";
  if (!compileWithRetry(connection,
                        "SELECT 1 FROM node n CROSS JOIN files" + other_node + " AND r.scanId = " +
                            std::to_string(cursor.scan_id) + " LIMIT 1;",
                        in_scan->slot()) ||
      !compileWithRetry(connection,
                        "SELECT r.attributes, r.mtime, r.filesize, r.checksum, r.filename, "
                        "r.owner FROM node n CROSS JOIN " +
                            base + other_node + " LIMIT 1;",
                        in_base->slot())) {
    return false;
  }
  // Looks for a row with the same name under another inode or device. The query is left on the row
  // found, so that the caller can read its columns. It holds the connection by reference, so the
  // pairing must not be used after readPage has ended.
  const auto find = [this, &connection](sqlite3_stmt* query, const Change& change) {
    // The previous look-up may still stand on its row, and SQLite refuses new values for a
    // statement that has not been reset.
    VexloSQLite::resetStatement(query);
    VexloSQLite::bindText(query, change.nameId, 1);
    VexloSQLite::bindText(query, change.filename, 2);
    VexloSQLite::bindInt64(query, 3, change.inode);
    VexloSQLite::bindInt64(query, 4, change.device);
    int found = 0;
    return stepWithRetry(connection, query, found, false) && found == SQLITE_ROW;
  };
  pairing = [in_scan, in_base, find](Change& change) {
    if (change.filename.empty()) {
      return true;
    }
    if (change.action == "DELETE") {
      // Its new node says what happened.
      return !find(in_scan->get(), change);
    }
    if (change.action != "NEW" || !find(in_base->get(), change)) {
      return true;
    }
    Change removed;
    sqlite3_stmt* row = in_base->get();
    removed.attributes = integer(row, 0);
    removed.mtime = integer(row, 1);
    removed.size = integer(row, 2);
    removed.checksum = text(row, 3);
    removed.filename = text(row, 4);
    removed.owner = text(row, 5);
    // The new file equals the old one in all compared fields, so nothing is reported: the NEW is
    // dropped here and its DELETE by the branch above.
    if (!fieldsDiffer(removed, change)) {
      return false;
    }
    change.action = "CHANGE";
    change.baseline_attributes = removed.attributes;
    change.baseline_size = removed.size;
    change.baseline_mtime = removed.mtime;
    change.baseline_checksum = removed.checksum;
    change.baseline_filename = removed.filename;
    change.baseline_owner = removed.owner;
    return true;
  };
  return true;
}

// The text stops before the scan id, which commitBaseline adds. The INSERT names no columns, so
// this list must keep the column order of master.
std::string FileStore::copyToBaselineSql() const {
  return "INSERT INTO master SELECT nodeId, attributes, mtime, atime, ctime, filesize, checksum, "
         "filename, digest, owner FROM files WHERE scanId = ";
}

std::string FileStore::entryTable() const { return "files"; }

std::string FileStore::nameColumn() const { return "filename"; }

// --- RegistryStore

RegistryStore::RegistryStore(const std::string& path, Sleeper sleeper)
    : Store(path, std::move(sleeper)) {
  createSchema();
}

bool RegistryStore::beginScan(const ConnectionLock& lock, VexloSQLite& connection,
                              const ScanBatch& batch, std::int64_t& scan_id) {
  return insertScan(lock, connection, batch, "REGISTRY", scan_id);
}

// Works like the file version, but a node is known by its nameId alone, as a registry value has no
// inode or device.
bool RegistryStore::insertEntries(const ConnectionLock& lock, VexloSQLite& connection,
                                  const ScanBatch& batch, std::int64_t scan_id,
                                  sqlite3_stmt*& node_statement, sqlite3_stmt*& entry_statement) {
  if (!compileWithRetry(connection, "INSERT OR IGNORE INTO node (nameId) VALUES (?1);",
                        node_statement) ||
      !compileWithRetry(connection,
                        "INSERT OR REPLACE INTO keys (scanId, nodeId, keytype, checksum, keyname, "
                        "digest, valuesize, owner) VALUES (?1, (SELECT nodeId FROM node WHERE "
                        "nameId = ?2), ?3, ?4, ?5, ?6, ?7, ?8);",
                        entry_statement)) {
    return false;
  }
  int code = 0;
  for (const ScanEntry& entry : batch) {
    VexloSQLite::bindText(node_statement, entry.nameId, 1);
    if (!stepWithRetry(connection, node_statement, code, true)) {
      return false;
    }
    const std::string owner = ownerToStore(lock, connection, entry);
    VexloSQLite::bindInt64(entry_statement, 1, scan_id);
    VexloSQLite::bindText(entry_statement, entry.nameId, 2);
    VexloSQLite::bindInt64(entry_statement, 3, entry.type);
    VexloSQLite::bindText(entry_statement, entry.checksum, 4);
    VexloSQLite::bindWideText(entry_statement, entry.keyname);
    VexloSQLite::bindText(entry_statement, entry.digest, 6);
    VexloSQLite::bindInt64(entry_statement, 7, entry.size);
    VexloSQLite::bindText(entry_statement, owner, 8);
    if (!stepWithRetry(connection, entry_statement, code, true)) {
      return false;
    }
  }
  return true;
}

// Inode and device exist only to fit the common signature. As for files, false leaves entry
// unchanged and can also mean a failed query.
bool RegistryStore::getBaselineEntry(const ConnectionLock& /*lock*/, VexloSQLite& connection,
                                     std::int64_t /*inode*/, std::int64_t /*device*/,
                                     const std::string& name_id, ScanEntry& entry) {
  Statement query;
  if (!compileWithRetry(connection,
                        "SELECT keytype, checksum, keyname, digest, valuesize, owner FROM master "
                        "WHERE nodeId = (SELECT nodeId FROM node WHERE nameId = ?1);",
                        query.slot())) {
    return false;
  }
  VexloSQLite::bindText(query.get(), name_id, 1);
  int code = 0;
  if (!stepWithRetry(connection, query.get(), code, false) || code != SQLITE_ROW) {
    return false;
  }
  entry.type = integer(query.get(), 0);
  entry.checksum = text(query.get(), 1);
  VexloSQLite::columnWideText(query.get(), 2, entry.keyname);
  entry.digest = text(query.get(), 3);
  entry.size = integer(query.get(), 4);
  entry.owner = text(query.get(), 5);
  return true;
}

// Appends what was last recorded below the prefix. There is no look-up of a single value as there
// is for files.
bool RegistryStore::lastRecordedEntries(const ConnectionLock& /*lock*/, VexloSQLite& connection,
                                        const std::u16string& value_prefix, ScanBatch& entries) {
  Statement query;
  if (!compileWithRetry(connection,
                        lastRecordedQuery("n.nameId",
                                          "keytype, checksum, keyname, digest, valuesize, owner",
                                          "r.keyname >= ?1 AND r.keyname < ?2"),
                        query.slot())) {
    return false;
  }
  // Bound as narrow text, since bindBelow works on bytes: it adds the separator and uses ']', the
  // byte after the backslash, for the upper bound.
  bindBelow(query.get(), Vexlo::toNarrowString(value_prefix), '\\');
  return readRows(connection, query.get(), [&](sqlite3_stmt* row) {
    ScanEntry entry;
    entry.nameId = text(row, 0);
    entry.type = integer(row, 2);  // after the row's own nodeId
    entry.checksum = text(row, 3);
    VexloSQLite::columnWideText(row, 4, entry.keyname);
    entry.digest = text(row, 5);
    entry.size = integer(row, 6);
    entry.owner = text(row, 7);
    entries.push_back(std::move(entry));
  });
}

// The positions differ from those of FileStore: checksum is 3, type 5 and owner 7. Change this
// list together with differs and appendChange.
std::string RegistryStore::nodeOrderedRowsSql(const std::string& rows) const {
  return "SELECT r.nodeId, n.nameId, r.valuesize, r.checksum, r.keyname, r.keytype, r.digest, "
         "r.owner FROM " +
         rows + " ORDER BY r.nodeId;";
}

// Compares checksum, type and owner, where "System" on either side hides a difference of owner.
// The size and digest are carried along but do not make a change on their own.
bool RegistryStore::differs(sqlite3_stmt* scan_row, sqlite3_stmt* baseline_row) const {
  const std::string owner = text(scan_row, 7);
  const std::string baseline_owner = text(baseline_row, 7);
  return text(scan_row, 3) != text(baseline_row, 3) ||
         integer(scan_row, 5) != integer(baseline_row, 5) ||
         (owner != "System" && baseline_owner != "System" && owner != baseline_owner);
}

// A deleted value is described by its baseline row. There is no RENAME here, as differs does not
// compare the names.
void RegistryStore::appendChange(sqlite3_stmt* scan_row, sqlite3_stmt* baseline_row,
                                 ChangeList& changes) {
  sqlite3_stmt* row = scan_row != nullptr ? scan_row : baseline_row;
  Change change;
  change.nameId = text(row, 1);
  change.size = integer(row, 2);
  change.checksum = text(row, 3);
  VexloSQLite::columnWideText(row, 4, change.keyname);
  // The type is stored as a number and read as text here, which SQLite converts;
  // lastRecordedEntries reads the same column as a number.
  change.type = text(row, 5);
  change.digest = text(row, 6);
  change.owner = text(row, 7);
  change.action = baseline_row == nullptr ? "NEW" : scan_row == nullptr ? "DELETE" : "CHANGE";
  change.baseline_type.clear();
  change.baseline_checksum.clear();
  change.baseline_owner.clear();
  if (baseline_row != nullptr) {
    change.baseline_type = text(baseline_row, 5);
    change.baseline_checksum = text(baseline_row, 3);
    change.baseline_size = integer(baseline_row, 2);
    change.baseline_owner = text(baseline_row, 7);
  }
  changes.push_back(std::move(change));
}

// As for files, the column order must be that of master, and commitBaseline adds the scan id at
// the end.
std::string RegistryStore::copyToBaselineSql() const {
  return "INSERT INTO master SELECT nodeId, keytype, checksum, keyname, digest, valuesize, owner "
         "FROM keys WHERE scanId = ";
}

std::string RegistryStore::entryTable() const { return "keys"; }

std::string RegistryStore::nameColumn() const { return "keyname"; }

}  // namespace FIM
