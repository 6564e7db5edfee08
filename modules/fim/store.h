// fim/store.h
//
// The integrity store of one scan directive: a SQLite file (named by the directive's uuid) that
// holds the baseline, the state of every file or registry value as the last accepted scan saw
// it, and the scans recorded since. Scanners write a run's entries in batches of one transaction
// each, mark the scan complete and record its statistics; the driver reads the changes between
// the oldest complete scan and the baseline in pages, each one pass over both in node order
// (indexes give that order, so no row is held in memory, only a page of changes), and then
// commits that scan as the new baseline. The file layout is binding: baselines written by earlier runs open again, and
// the comparison views earlier versions read are still made in every file.
//
// Results are true for success; no operation throws for a database error. Every statement
// failure is reported through the connection wrapper and ends the operation as a failure. A
// statement first waits up to kLockWait for a lock that another connection holds (a scan's batch,
// a baseline commit, a read of the status), as the store's own connections meet each other all
// the time; a database still busy or locked then is tried 3 times with a pause of 1 second. Both
// pause through the store's sleeper, which tests replace.
//
// Thread: callers follow one protocol: lock the store, connect(), unlock; lock the new
// connection's mutex (ConnectionLock) for a series of operations on it; close it. cancel() may
// come from any thread and is permanent: a comparison under way stops at its next row.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/thread/lockable_adapter.hpp>
#include <boost/thread/mutex.hpp>

#include "fim/vexlo_sqlite.h"

namespace FIM {

// One file or registry value as a scan found it.
struct ScanEntry {
  std::int64_t inode = 0;
  std::int64_t device = 0;
  std::int64_t attributes = 0;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // seconds since 1970-01-01
  std::int64_t atime = 0;
  std::int64_t ctime = 0;  // creation time
  std::string checksum = "Unknown";
  std::string filename = "Unknown";  // full path, UTF-8 (files)
  std::string nameId = "Unknown";    // node key: hex SHA-1 of the path or key name
  std::string owner = "System";      // "System" when it could not be read
  std::string digest = "Unknown";    // the digest method, "SHA-512"
  std::int64_t type = 0;             // registry value type
  std::u16string keyname;            // registry key name
};

using ScanBatch = std::vector<ScanEntry>;

// One row of the comparison of the oldest complete scan with the baseline. The baseline_ fields
// come from the baseline row of the same node (empty or 0 for an addition).
struct Change {
  std::int64_t inode = 0;
  std::int64_t device = 0;
  std::int64_t baseline_attributes = 0;
  std::int64_t attributes = 0;
  std::int64_t baseline_size = 0;
  std::int64_t size = 0;
  std::int64_t baseline_mtime = 0;
  std::int64_t mtime = 0;
  std::int64_t atime = 0;
  std::int64_t ctime = 0;
  std::string baseline_checksum = "Unknown";
  std::string checksum = "Unknown";
  std::string baseline_filename;
  std::string filename;
  std::string nameId = "Unknown";
  std::string action = "Unknown";  // "NEW", "DELETE", "CHANGE", or "RENAME" (files)
  std::string baseline_owner = "System";
  std::string owner = "System";
  std::string digest = "Unknown";
  std::string baseline_type = "Unknown";  // registry value type, as text
  std::string type = "Unknown";
  std::u16string keyname;
};

// A deque: a baseline scan reports every file, and a vector's regrowth would hold the list
// one and a half times over while it copies.
using ChangeList = std::deque<Change>;

// Where the next page of one scan's changes begins. Each page is read on its own, so a long
// hand-over holds one page, and no read lock on the store between pages. The rows compared stay
// as they are meanwhile: a complete scan is never written again, and only the driver that reads
// the pages changes the baseline.
struct ChangeCursor {
  std::int64_t scan_id = 0;
  // The earlier scan compared with while it waits for delivery, as if it were the baseline
  // already; 0 for the baseline. Once it is committed, the baseline holds its rows.
  std::int64_t base_scan_id = 0;
  std::int64_t after_node = 0;  // the last node read
  bool done = false;            // the last page was read
};

// The statistics of a directive's scans.
struct ScanInfo {
  boost::posix_time::ptime running_scan_start;  // while a scan runs
  boost::posix_time::ptime starttime;           // of the last finished scan
  boost::posix_time::time_duration scantime{boost::posix_time::not_a_date_time};
  boost::posix_time::time_duration totaltime{boost::posix_time::not_a_date_time};
  boost::posix_time::ptime next_scan;
  std::int64_t size = 0;  // entries the last scan recorded
  int status = 0;         // 0 idle, 1 a scan runs, 2 the store holds the most scans it may
};

// The texts scaninfo stores: ISO basic time points ("20240131T235959[.ffffff]"), durations as
// "HH:MM:SS[.ffffff]", and "not-a-date-time", "+infinity", "-infinity" for the special values.
// The readers throw std::exception for a text of neither form.
std::string scanTimeToText(const boost::posix_time::ptime& time);
std::string scanDurationToText(const boost::posix_time::time_duration& duration);
boost::posix_time::ptime scanTimeFromText(const std::string& text);
boost::posix_time::time_duration scanDurationFromText(const std::string& text);

using ConnectionLock = std::unique_lock<std::mutex>;

class Store : public boost::basic_lockable_adapter<boost::mutex> {
public:
  // Pauses between attempts on a busy database.
  using Sleeper = std::function<void(std::chrono::microseconds)>;
  static constexpr int kAttempts = 3;
  static constexpr std::chrono::microseconds kRetryPause{1000000};
  // How long one attempt waits for a lock held by another connection. A baseline commit of a large
  // tree holds the file for seconds; a scan's batch and a status read must not fail meanwhile.
  static constexpr std::chrono::microseconds kLockWait{10000000};

  virtual ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A further connection to the store's file (never empty; a failed open is logged and its
  // statements then fail).
  Vexlo::VexloSQLitePtr connect();

  // A new scan row of this store's kind with the batch in it; `scan_id` is 0 unless the row was
  // made. A false result with a scan id leaves the row for the caller to delete.
  virtual bool beginScan(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                         const ScanBatch& batch, std::int64_t& scan_id) = 0;
  virtual bool insertScan(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                          const ScanBatch& batch, const std::string& type,
                          std::int64_t& scan_id);
  // False when the scan row no longer exists.
  virtual bool appendToScan(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                            const ScanBatch& batch, std::int64_t scan_id);
  // One transaction: every entry of the batch, or none.
  bool insertBatch(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                   const ScanBatch& batch, std::int64_t scan_id);
  // The baseline row of a node; false when there is none.
  virtual bool getBaselineEntry(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                                std::int64_t inode, std::int64_t device,
                                const std::string& name_id, ScanEntry& entry) = 0;

  bool markScanComplete(Vexlo::VexloSQLite& connection, std::int64_t scan_id);
  bool writeScanInfo(Vexlo::VexloSQLite& connection, const ScanInfo& info);
  // Fills starttime, scantime, totaltime and size from the stored row; leaves the info as it is
  // without a row, and stops at the first text that does not read.
  void readScanInfo(Vexlo::VexloSQLite& connection, ScanInfo& info);
  bool countScans(Vexlo::VexloSQLite& connection, std::int64_t& count);
  // `count` is the number of scan rows removed.
  bool deleteIncompleteScans(Vexlo::VexloSQLite& connection, std::int64_t& count);
  // Runs also after cancel().
  bool deleteScan(Vexlo::VexloSQLite& connection, std::int64_t scan_id);
  bool isScanComplete(Vexlo::VexloSQLite& connection, std::int64_t scan_id);
  // The oldest complete scan; false (scan id 0) when there is none or the store failed.
  bool oldestCompleteScan(Vexlo::VexloSQLite& connection, std::int64_t& scan_id);
  // The oldest complete scan newer than `handed`, while `handed` is a complete scan that waits
  // for delivery; false (scan id 0) when there is none or the store failed.
  bool completeScanAfter(Vexlo::VexloSQLite& connection, std::int64_t handed,
                         std::int64_t& scan_id);
  // Appends the next changes of the cursor's scan in node order, from the node after
  // `cursor.after_node` on, up to the node at which `limit` of them were appended, and moves the
  // cursor past what it read. False, with nothing appended and the cursor where it was, when the
  // store failed or was cancelled.
  bool readChangePage(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                      ChangeCursor& cursor, std::size_t limit, ChangeList& changes);
  // The oldest complete scan and all its changes at once (small stores); false (scan id 0) when
  // there is none or the store was cancelled.
  bool readCompletedScan(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                         ChangeList& changes, std::int64_t& scan_id);
  // Appends all the changes between the scan and the baseline, in node order, as the stored
  // comparison views give them: a replaced file is deleted and new. False, with nothing
  // appended, when the store failed or was cancelled before the end.
  bool readChanges(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                   std::int64_t scan_id, ChangeList& changes);
  // The complete scan replaces the baseline whole, in one transaction; false (and nothing
  // changed) for a scan that is not complete or a transaction that failed.
  bool commitBaseline(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                      std::int64_t scan_id);

  // Drops every row of the baseline and of the stored scans whose name (a file's path, a registry
  // value's full name) `covered` refuses, in one transaction: what a directive whose filters
  // changed no longer covers. False, and nothing dropped, when the store failed.
  bool keepOnly(Vexlo::VexloSQLite& connection,
                const std::function<bool(const std::string&)>& covered);

  // Stops every further operation but deleteScan.
  void cancel();
  bool isCancelled() const { return cancelled_->load(); }

  // The file answered that it is no database or a damaged one. From then on every operation
  // fails at once, without a word, until setAside.
  bool isDamaged() const { return damage_.load() != 0; }
  // SQLite's text for the damage; empty while there is none.
  std::string damageText() const;
  // Moves the damaged file to `damaged_path` (replacing what is there), drops its journal and
  // starts an empty store at the old path. False (the store stays damaged) when the file could
  // not be moved. The caller makes sure no scan runs on the store.
  bool setAside(const std::string& damaged_path);
  // Starts an empty store at the path, whose file is gone; drops what journal is left of it. The
  // caller makes sure no scan runs on the store.
  void startAgain();

  // At most kAttempts attempts while the database is busy or locked; true only when the text
  // ran, compiled or stepped successfully (a step's code is left in `code`).
  bool executeWithRetry(Vexlo::VexloSQLite& connection, const std::string& sql, bool force);
  bool compileWithRetry(Vexlo::VexloSQLite& connection, const std::string& sql,
                        sqlite3_stmt*& statement);
  bool stepWithRetry(Vexlo::VexloSQLite& connection, sqlite3_stmt* statement, int& code,
                     bool reset);

protected:
  // Opens (or creates) the file at `path`; the derived constructor then runs createSchema.
  explicit Store(const std::string& path, Sleeper sleeper);

  virtual bool insertEntries(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                             const ScanBatch& batch, std::int64_t scan_id,
                             sqlite3_stmt*& node_statement, sqlite3_stmt*& entry_statement) = 0;
  // The rows `rows` names ("r", joined with their node "n", and a condition) in node order; the
  // node id comes first.
  virtual std::string nodeOrderedRowsSql(const std::string& rows) const = 0;
  // Whether the compared fields of a node's scan row and baseline row differ.
  virtual bool differs(sqlite3_stmt* scan_row, sqlite3_stmt* baseline_row) const = 0;
  // Appends the change of a node: new without a baseline row, deleted without a scan row.
  virtual void appendChange(sqlite3_stmt* scan_row, sqlite3_stmt* baseline_row,
                            ChangeList& changes) = 0;
  // Settles a NEW or DELETE change that may be half of a replaced entry against the other side
  // (the base rows `base`, the cursor's scan); false drops the change. Empty where nothing is
  // replaced that way, or when the statements cannot be made (then the store failed).
  using Pairing = std::function<bool(Change&)>;
  virtual bool pairReplaced(Vexlo::VexloSQLite& connection, const ChangeCursor& cursor,
                            const std::string& base, Pairing& pairing);
  // The statement that copies one scan's entries into the baseline, up to the scan id.
  virtual std::string copyToBaselineSql() const = 0;
  // The table of the scans' entries ("files" or "keys") and the column that names an entry.
  virtual std::string entryTable() const = 0;
  virtual std::string nameColumn() const = 0;
  // Creates the tables, indexes and views the kind needs.
  virtual void createSchema() = 0;
  // Runs a schema script on the own connection.
  void runSchema(const std::string& script);
  // What a scan carries forward for what it could not see: `node_columns` of the node ("n."),
  // then the row's nodeId and `columns` of the entry rows of the newest complete scan still
  // stored (it waits for delivery and becomes the baseline before the scan that carries them is
  // compared), or of the baseline when no complete scan waits, where `condition` ("r.") holds.
  // `rows`, when not empty, picks the entry rows on either side before they are joined (a
  // condition on their nodeId that an index answers).
  std::string lastRecordedQuery(const std::string& node_columns, const std::string& columns,
                                const std::string& condition,
                                const std::string& rows = std::string()) const;
  // Binds ?1 and ?2 to the range of texts that start with `prefix` and then `separator`.
  static void bindBelow(sqlite3_stmt* query, std::string prefix, char separator);
  // Steps `query` to its end, handing each row to `read`; false when a step failed.
  bool readRows(Vexlo::VexloSQLite& connection, sqlite3_stmt* query,
                const std::function<void(sqlite3_stmt*)>& read);
  // A page of changes (readChangePage), each replaced file settled when `pair` says so.
  bool readPage(const ConnectionLock& lock, Vexlo::VexloSQLite& connection, ChangeCursor& cursor,
                std::size_t limit, bool pair, ChangeList& changes);
  // Closes the own connection; its mutex is held.
  void closeOwnConnection();
  // Notes a result code that tells of a damaged file; true when the store is (now) damaged.
  bool noteDamage(int code);
  // The owner an entry is stored with: a known baseline owner wins over "System".
  std::string ownerToStore(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                           const ScanEntry& entry);
  // A multi-statement transaction text; a failure rolls back what it began.
  bool executeTransaction(Vexlo::VexloSQLite& connection, const std::string& sql, bool force);

  Vexlo::VexloSQLite own_connection_;
  // Shared with the lock waits of the store's connections, which give up once it is set.
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> damage_{0};  // the first code that told of damage; 0 while there is none
  Sleeper sleep_;
};

class FileStore : public Store {
public:
  explicit FileStore(const std::string& path, Sleeper sleeper = {});

  bool beginScan(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                 const ScanBatch& batch, std::int64_t& scan_id) override;
  bool getBaselineEntry(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                        std::int64_t inode, std::int64_t device, const std::string& name_id,
                        ScanEntry& entry) override;

  // Appends the last recorded rows of the file `path`, or with `subtree` those of every file below
  // the folder `path`, each with its node's identity: what a scan carries forward for what it
  // could not see. They come from the newest complete scan still stored (it waits for delivery
  // and will become the baseline before the scan that carries them is compared), or from the
  // baseline when no complete scan waits. False when the query failed.
  bool lastRecordedEntries(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                           const std::string& path, bool subtree, ScanBatch& entries);

  // Whether `table` exists and has `column`; false when the query cannot run.
  bool hasColumn(const std::string& table, const std::string& column, bool& present);

protected:
  bool insertEntries(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                     const ScanBatch& batch, std::int64_t scan_id, sqlite3_stmt*& node_statement,
                     sqlite3_stmt*& entry_statement) override;
  std::string nodeOrderedRowsSql(const std::string& rows) const override;
  bool differs(sqlite3_stmt* scan_row, sqlite3_stmt* baseline_row) const override;
  void appendChange(sqlite3_stmt* scan_row, sqlite3_stmt* baseline_row,
                    ChangeList& changes) override;
  // A file replaced by a rename (an editor's save, "sed -i", a package upgrade) is a new node
  // under the old name: its old node is deleted and the new one added. One CHANGE says what
  // happened, and nothing does when no compared field differs.
  bool pairReplaced(Vexlo::VexloSQLite& connection, const ChangeCursor& cursor,
                    const std::string& base, Pairing& pairing) override;
  std::string copyToBaselineSql() const override;
  std::string entryTable() const override;
  std::string nameColumn() const override;
  void createSchema() override;
};

class RegistryStore : public Store {
public:
  explicit RegistryStore(const std::string& path, Sleeper sleeper = {});

  bool beginScan(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                 const ScanBatch& batch, std::int64_t& scan_id) override;
  bool getBaselineEntry(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                        std::int64_t inode, std::int64_t device, const std::string& name_id,
                        ScanEntry& entry) override;

  // Appends the last recorded rows of every value whose full name starts with `value_prefix`
  // (which ends in "\"), each with its node key, from where FileStore::lastRecordedEntries takes
  // them. False when the query failed.
  bool lastRecordedEntries(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                           const std::u16string& value_prefix, ScanBatch& entries);

protected:
  bool insertEntries(const ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                     const ScanBatch& batch, std::int64_t scan_id, sqlite3_stmt*& node_statement,
                     sqlite3_stmt*& entry_statement) override;
  std::string nodeOrderedRowsSql(const std::string& rows) const override;
  bool differs(sqlite3_stmt* scan_row, sqlite3_stmt* baseline_row) const override;
  void appendChange(sqlite3_stmt* scan_row, sqlite3_stmt* baseline_row,
                    ChangeList& changes) override;
  std::string copyToBaselineSql() const override;
  std::string entryTable() const override;
  std::string nameColumn() const override;
  void createSchema() override;
};

}  // namespace FIM
