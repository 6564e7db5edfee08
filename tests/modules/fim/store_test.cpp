/*
 * Drives the scan store against real SQLite files under a temporary root and checks what it leaves
 * there. A scan is written in batches, marked complete, read back as changes against the baseline
 * and then committed, which makes it the new baseline and lets the next waiting scan be read. Two
 * fixture helpers play those halves, and a second, raw connection inspects the file or holds a
 * lock on it. The lock tests pass the store a pause function, so they see its waits and can act
 * during them. Each store connection is used with its own mutex locked.
 */
#include "fim/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "fim_test_support.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/log.h"

namespace {

namespace pt = boost::posix_time;
using FIM::ConnectionLock;
using FIM::ScanBatch;
using FIM::ScanEntry;

using fim_test::RawDatabase;

// Everything not passed in is the same for each entry, so two scans differ only in what a test
// changes. The nameId follows the name, and it is what ties an entry to its baseline node: a new
// name alone gives a new node, and a rename needs the old nameId put back by hand.
ScanEntry fileEntry(std::int64_t inode, const std::string& name, const std::string& checksum,
                    const std::string& owner = "alice") {
  ScanEntry entry;
  entry.inode = inode;
  entry.device = 2049;
  entry.attributes = 0x20;
  entry.size = 100;
  entry.mtime = 1700000000;
  entry.checksum = checksum;
  entry.filename = name;
  entry.nameId = "id-" + name;
  entry.owner = owner;
  entry.digest = "SHA-512";
  return entry;
}

ScanEntry registryEntry(const std::u16string& name, std::int64_t type,
                        const std::string& checksum) {
  ScanEntry entry;
  entry.keyname = name;
  // The id depends on the name's length and the first letter of the checksum: a name of 6
  // characters with `d1` gives `id-6d`. Between scans a checksum may go from `c1` to `c2`, but
  // with another first letter the key becomes another node. Two names of equal length need
  // different letters.
  entry.nameId = "id-" + std::to_string(name.size()) + checksum.substr(0, 1);
  entry.type = type;
  entry.checksum = checksum;
  entry.size = 8;
  entry.digest = "SHA-512";
  return entry;
}

class StoreTest : public ::testing::Test {
protected:
  void SetUp() override { Vexlo::log::setLevels("9"); }
  void TearDown() override { Vexlo::log::resetLevelsForTest(); }

  // A call without a name gives the same path again within a test, which is how a raw connection
  // reaches the store's file; table-driven tests pass a name so that each case starts on a file of
  // its own.
  std::string storePath(const std::string& name = "3f2504e0-4f89-41d3-9a0c-0305e82c3301") {
    return (root_.path() / name).string();
  }

  // One run as a scanner records it: every batch, then the completion mark.
  static std::int64_t recordScan(FIM::Store& store, const std::vector<ScanBatch>& batches) {
    auto connection = store.connect();
    // Declared after the connection, so it is destroyed first and lets go of the mutex while the
    // connection still exists.
    ConnectionLock lock(connection->mutex());
    std::int64_t scan_id = 0;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      const bool stored = i == 0 ? store.beginScan(lock, *connection, batches[i], scan_id)
                                 : store.appendToScan(lock, *connection, batches[i], scan_id);
      EXPECT_TRUE(stored);
    }
    EXPECT_TRUE(store.markScanComplete(*connection, scan_id));
    connection->close();
    return scan_id;
  }

  // The changes of the oldest complete scan, by action and path; commits it when asked.
  static std::vector<std::string> takeChanges(FIM::Store& store, bool commit = true) {
    auto connection = store.connect();
    ConnectionLock lock(connection->mutex());
    FIM::ChangeList changes;
    std::int64_t scan_id = 0;
    std::vector<std::string> seen;
    // False means that no complete scan waits. The result is then empty, just as for a scan that
    // changed nothing, so a test must know from its own scans which of the two it sees.
    if (store.readCompletedScan(lock, *connection, changes, scan_id)) {
      for (const auto& change : changes) {
        seen.push_back(change.action + " " +
                       (change.filename.empty() ? change.nameId : change.filename));
      }
      if (commit) {
        EXPECT_TRUE(store.commitBaseline(lock, *connection, scan_id));
      }
    }
    connection->close();
    // No test relies on the order of a change list; expected lists are therefore written sorted,
    // with CHANGE before DELETE, NEW and RENAME.
    std::sort(seen.begin(), seen.end());
    return seen;
  }

  vexlo_test::TempStateRoot root_;
};

using Strings = std::vector<std::string>;

TEST_F(StoreTest, NewStoresHaveTheBindingLayout) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<FIM::Store>(const std::string&)> make;
    std::string entry_table;
    int updates_ext_columns;
    int minor;
  };
  const std::vector<Case> cases = {
      {"File", [](const std::string& p) { return std::make_unique<FIM::FileStore>(p); }, "files",
       25, 1},
      {"Registry", [](const std::string& p) { return std::make_unique<FIM::RegistryStore>(p); },
       "keys", 17, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = storePath(c.name);
    for (int open = 0; open < 3; ++open) {
      c.make(path);
    }
    RawDatabase db(path);
    EXPECT_EQ(db.integer("PRAGMA page_size;"), 8192);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM VexloInternal;"), 3);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM VexloInternal WHERE major = 1 AND minor = " +
                         std::to_string(c.minor) + " AND timestamp IS NULL;"),
              3);
    for (const std::string table : {"scan", "scaninfo", "node", "master", c.entry_table.c_str()}) {
      EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" +
                           table + "';"),
                1)
          << table;
    }
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'view' AND name IN "
                         "('additions', 'removals', 'modifications', 'updates', 'updates_ext');"),
              5);
    EXPECT_EQ(db.columnCount("SELECT * FROM updates_ext;"), c.updates_ext_columns);
    // The header's write version 1 is the rollback journal every reader understands.
    std::ifstream file(path, std::ios::binary);
    std::string header(100, '\0');
    file.read(header.data(), 100);
    // SQLite keeps this version at byte 18 of its 100-byte file header; a database switched to
    // write-ahead logging has 2 there.
    EXPECT_EQ(header[18], 1);
  }
}

TEST_F(StoreTest, AnOlderFileStoreGainsTheCompletionMarkAndItsScansCountAsIncomplete) {
  const std::string path = storePath();
  {
    RawDatabase db(path);
    ASSERT_EQ(db.exec("CREATE TABLE scan(scanId INTEGER PRIMARY KEY AUTOINCREMENT, "
                      "type TEXT NOT NULL); INSERT INTO scan (type) VALUES ('FILE'), ('FILE');"),
              SQLITE_OK);
  }
  FIM::FileStore store(path);
  auto connection = store.connect();
  ConnectionLock lock(connection->mutex());
  std::int64_t deleted = 0;
  std::int64_t count = -1;
  EXPECT_TRUE(store.deleteIncompleteScans(*connection, deleted));
  EXPECT_EQ(deleted, 2);
  EXPECT_TRUE(store.countScans(*connection, count));
  EXPECT_EQ(count, 0);
}

TEST_F(StoreTest, FileScansBecomeChangesAndThenTheBaseline) {
  FIM::FileStore store(storePath());
  recordScan(store, {{fileEntry(1, "/etc/a", "aa"), fileEntry(2, "/etc/b", "bb")},
                     {fileEntry(3, "/etc/c", "cc"), fileEntry(4, "/etc/d", "dd", "bob")}});
  EXPECT_EQ(takeChanges(store),
            (Strings{"NEW /etc/a", "NEW /etc/b", "NEW /etc/c", "NEW /etc/d"}));

  auto size_only = fileEntry(2, "/etc/b", "bb");
  size_only.size = 5000;
  size_only.mtime += 60;
  auto renamed = fileEntry(3, "/etc/c-renamed", "cc");
  renamed.nameId = "id-/etc/c";  // same node, new name
  recordScan(store, {{fileEntry(1, "/etc/a", "a2"), size_only, renamed,
                      fileEntry(4, "/etc/d", "dd", "System"), fileEntry(5, "/etc/e", "ee")}});
  EXPECT_EQ(takeChanges(store), (Strings{"CHANGE /etc/a", "NEW /etc/e", "RENAME /etc/c-renamed"}));

  // An owner the scan could not read keeps the known one; a real owner change is a change.
  RawDatabase db(storePath());
  // The scan gave `System` for /etc/d, which was not reported, and the baseline still holds bob;
  // had it been overwritten, the next scan would be compared with the wrong owner.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM master WHERE owner = 'bob';"), 1);
  // Two scans wait now. The first lacks /etc/b and has carol as owner of /etc/d; the second holds
  // only /etc/a, so its three removals show up once the first has become the baseline.
  recordScan(store, {{fileEntry(1, "/etc/a", "a2"), renamed,
                      fileEntry(4, "/etc/d", "dd", "carol"), fileEntry(5, "/etc/e", "ee")}});
  recordScan(store, {{fileEntry(1, "/etc/a", "a2")}});
  // Only the oldest waiting scan counts: the second one's removals wait for their own turn.
  EXPECT_EQ(takeChanges(store), (Strings{"CHANGE /etc/d", "DELETE /etc/b"}));
  EXPECT_EQ(takeChanges(store), (Strings{"DELETE /etc/c-renamed", "DELETE /etc/d",
                                         "DELETE /etc/e"}));
  EXPECT_EQ(takeChanges(store), Strings{});
  // What is left is the baseline with /etc/a alone; the entries of committed scans are gone from
  // files.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM master;"), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM files;"), 0);
}

TEST_F(StoreTest, WaitingScansDoNotLeakIntoTheOldestScansChanges) {
  FIM::FileStore store(storePath());
  recordScan(store, {{fileEntry(1, "/a", "1")}});
  takeChanges(store);
  // Three runs wait: the first changes nothing, the second changes /a, the third adds /b.
  recordScan(store, {{fileEntry(1, "/a", "1")}});
  recordScan(store, {{fileEntry(1, "/a", "2")}});
  recordScan(store, {{fileEntry(1, "/a", "2"), fileEntry(2, "/b", "1")}});
  // Empty because this scan repeats the baseline; the call still commits it, which is what moves
  // the next call on to the second scan.
  EXPECT_EQ(takeChanges(store), Strings{});
  EXPECT_EQ(takeChanges(store), Strings{"CHANGE /a"});
  EXPECT_EQ(takeChanges(store), Strings{"NEW /b"});
}

TEST_F(StoreTest, RegistryScansCompareTypeChecksumAndOwnerButNeverRename) {
  FIM::RegistryStore store(storePath());
  const std::u16string run = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run\\Agent\u00e9";
  recordScan(store, {{registryEntry(run, 1, "c1"), registryEntry(u"HKLM\\x", 4, "d1")}});
  {
    auto connection = store.connect();
    ConnectionLock lock(connection->mutex());
    FIM::ChangeList changes;
    std::int64_t scan_id = 0;
    ASSERT_TRUE(store.readCompletedScan(lock, *connection, changes, scan_id));
    ASSERT_EQ(changes.size(), 2u);
    const auto& added = changes[0].keyname == run ? changes[0] : changes[1];
    EXPECT_EQ(added.keyname, run);
    EXPECT_EQ(added.action, "NEW");
    EXPECT_EQ(added.type, "1");
    EXPECT_EQ(added.baseline_checksum, "");
    EXPECT_TRUE(store.commitBaseline(lock, *connection, scan_id));
  }
  // Only the size differs, which is no change, while the other key keeps its checksum and moves
  // from type 1 to 2, which is one. Its id is `id-38c` in both scans, as the name has 38
  // characters.
  auto resized = registryEntry(u"HKLM\\x", 4, "d1");
  resized.size = 99;
  recordScan(store, {{registryEntry(run, 2, "c1"), resized}});
  EXPECT_EQ(takeChanges(store), Strings{"CHANGE " + registryEntry(run, 2, "c1").nameId});
}

TEST_F(StoreTest, AFailingBatchLeavesNothingAndReportsFailure) {
  struct Case {
    std::string name;
    std::string pragma;  // set on the run's connection before the batch
  };
  const std::vector<Case> cases = {
      {"ReadOnly", "PRAGMA query_only = ON;"},
      {"DiskFull", "PRAGMA max_page_count = 12;"},
  };
  // Each entry carries at least 200 + 128 characters, so 1000 of them need more than 328,000
  // bytes, while 12 pages of 8192 bytes hold 98,304. The batch cannot be stored whole.
  ScanBatch batch;
  for (int i = 0; i < 1000; ++i) {
    batch.push_back(fileEntry(i + 1, "/data/file-" + std::to_string(i) + std::string(200, 'x'),
                              std::string(128, 'f')));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::LogCapture log;
    const std::string path = storePath(c.name);
    FIM::FileStore store(path);
    auto connection = store.connect();
    ConnectionLock lock(connection->mutex());
    ASSERT_EQ(connection->executeStatement(c.pragma), SQLITE_OK);
    std::int64_t scan_id = 0;
    EXPECT_FALSE(store.beginScan(lock, *connection, batch, scan_id));
    // A transaction left open would keep its lock, and the delete below, which begins one of its
    // own, would fail.
    EXPECT_FALSE(connection->inTransaction());
    // An id above 0 means the call got as far as naming a scan; deleting it makes the counts below
    // hold whether the failure came before or after the scan row was stored.
    if (scan_id > 0) {
      EXPECT_TRUE(store.deleteScan(*connection, scan_id));
    }
    connection->close();
    EXPECT_TRUE(log.contains("SQL Error : ("));
    RawDatabase db(path);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM scan;"), 0);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM files;"), 0);
  }
}

TEST_F(StoreTest, ABusyDatabaseIsTriedThreeTimesThenReported) {
  std::vector<std::chrono::microseconds> pauses;
  // The store hands its pauses to this function, so the test records how long it would have waited
  // instead of sleeping.
  FIM::FileStore store(storePath(), [&](std::chrono::microseconds pause) {
    pauses.push_back(pause);
  });
  const std::int64_t scan_id = recordScan(store, {{fileEntry(1, "/a", "1")}});
  // Another program keeps the file locked throughout.
  RawDatabase other(storePath());
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE;"), SQLITE_OK);
  // Each attempt waits for the lock as long as the store lets it, then pauses before the next.
  const auto attempts = [&pauses] {
    // Two kinds of pause arrive mixed: those spent waiting for the lock within an attempt, and one
    // of kRetryPause for each attempt, the last included. Counting the latter gives the attempts,
    // and the others must add up to kLockWait for each: three attempts, three times kLockWait.
    std::vector<std::chrono::microseconds> retries;
    std::chrono::microseconds waited(0);
    for (const auto pause : pauses) {
      if (pause == FIM::Store::kRetryPause) {
        retries.push_back(pause);
      } else {
        waited += pause;
      }
    }
    EXPECT_EQ(waited, FIM::Store::kLockWait * static_cast<int>(retries.size()));
    return retries.size();
  };

  vexlo_test::LogCapture log;
  auto connection = store.connect();
  ConnectionLock lock(connection->mutex());
  std::int64_t count = 0;
  EXPECT_FALSE(store.deleteScan(*connection, scan_id));
  EXPECT_EQ(attempts(), 3u);
  EXPECT_TRUE(log.contains("Failed to execute statement after 3 attempts: BEGIN TRANSACTION;\n"
                           "DELETE FROM scan WHERE ROWID = 1;\nCOMMIT;"));
  pauses.clear();
  // This call already fails when its statement is compiled, since SQLite has to read the schema
  // for that and the exclusive lock forbids it; the log therefore has a different message.
  EXPECT_FALSE(store.countScans(*connection, count));
  EXPECT_EQ(attempts(), 3u);
  EXPECT_TRUE(log.contains("Failed to compile statement after 3 attempts."));

  other.exec("COMMIT;");
  pauses.clear();
  EXPECT_TRUE(store.countScans(*connection, count));
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(pauses.empty());
}

// The store's own connections meet each other's locks all the time: a scan's batch is written
// while the driver commits the scan before it, the pages read the status while a baseline is
// committed. A lock held for a moment is waited for within the attempt; it never costs an
// attempt, so it never fails a commit (whose changes would then be reported again) nor a scan's
// batch (which would drop the scan).
TEST_F(StoreTest, ALockAnotherConnectionHoldsForAMomentIsWaitedFor) {
  using Operation =
      std::function<bool(FIM::Store&, Vexlo::VexloSQLite&, const ConnectionLock&, std::int64_t)>;
  struct Case {
    std::string name;
    std::string hold;  // what the other connection is doing meanwhile
    Operation run;
  };
  const Operation commit = [](FIM::Store& store, Vexlo::VexloSQLite& connection,
                              const ConnectionLock& lock, std::int64_t scan_id) {
    return store.commitBaseline(lock, connection, scan_id);
  };
  const Operation batch = [](FIM::Store& store, Vexlo::VexloSQLite& connection,
                             const ConnectionLock& lock, std::int64_t) {
    std::int64_t scan_id = 0;
    return store.beginScan(lock, connection, {fileEntry(3, "/c", "3")}, scan_id) &&
           store.appendToScan(lock, connection, {fileEntry(4, "/d", "4")}, scan_id);
  };
  // The count is 1 because the first scan went away with its commit, and the size of 2 is written
  // during the setup; another value shows a read that gave up.
  const Operation status = [](FIM::Store& store, Vexlo::VexloSQLite& connection,
                              const ConnectionLock&, std::int64_t) {
    std::int64_t count = 0;
    FIM::ScanInfo info;
    store.readScanInfo(connection, info);
    return store.countScans(connection, count) && count == 1 && info.size == 2;
  };
  const Operation page = [](FIM::Store& store, Vexlo::VexloSQLite& connection,
                            const ConnectionLock& lock, std::int64_t scan_id) {
    FIM::ChangeCursor cursor;
    cursor.scan_id = scan_id;
    FIM::ChangeList changes;
    return store.readChangePage(lock, connection, cursor, 100, changes) && changes.size() == 1;
  };
  // The three holds follow SQLite's lock levels: an open read blocks a commit, an immediate
  // transaction blocks other writers but not readers, and an exclusive one blocks readers as well.
  // Ending each by ROLLBACK leaves the store's data as it was.
  const std::string reading = "BEGIN; SELECT COUNT(*) FROM scan;";
  const std::string writing = "BEGIN IMMEDIATE; INSERT INTO scan (type, complete) VALUES "
                              "('FILE', '0');";
  const std::string committing = "BEGIN EXCLUSIVE;";
  const std::vector<Case> cases = {
      {"CommitWhileTheStatusIsRead", reading, commit},
      {"CommitWhileABatchIsWritten", writing, commit},
      {"BatchWhileABatchIsWritten", writing, batch},
      {"BatchWhileABaselineIsCommitted", committing, batch},
      {"StatusWhileABaselineIsCommitted", committing, status},
      {"ChangePageWhileABaselineIsCommitted", committing, page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = storePath(c.name);
    std::unique_ptr<RawDatabase> other;
    std::vector<std::chrono::microseconds> pauses;
    // The other connection finishes while the store waits for its lock, but not while it pauses
    // between attempts.
    FIM::FileStore store(path, [&](std::chrono::microseconds pause) {
      pauses.push_back(pause);
      // A pause shorter than kRetryPause is the wait for a lock within an attempt. Finishing here
      // lets the same attempt succeed; during the setup `other` is still null, so a pause would
      // only be recorded.
      if (pause < FIM::Store::kRetryPause && other) {
        other->exec("ROLLBACK;");
        other.reset();
      }
    });
    recordScan(store, {{fileEntry(1, "/a", "1"), fileEntry(2, "/b", "2")}});
    takeChanges(store);
    const std::int64_t scan_id =
        recordScan(store, {{fileEntry(1, "/a", "1"), fileEntry(2, "/b", "changed")}});
    {
      auto connection = store.connect();
      ConnectionLock lock(connection->mutex());
      FIM::ScanInfo info;
      info.size = 2;
      ASSERT_TRUE(store.writeScanInfo(*connection, info));
    }
    other = std::make_unique<RawDatabase>(path);
    ASSERT_EQ(other->exec(c.hold), SQLITE_OK);

    auto connection = store.connect();
    ConnectionLock lock(connection->mutex());
    EXPECT_TRUE(c.run(store, *connection, lock, scan_id));
    EXPECT_FALSE(other);  // the store did meet the lock
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), FIM::Store::kRetryPause), 0);
  }
}

// A stop does not wait for a lock: the store gives up at once.
TEST_F(StoreTest, ACancelEndsAWaitForALock) {
  std::vector<std::chrono::microseconds> pauses;
  // Declared empty first, because the pause function given to the constructor has to reach the
  // store it belongs to.
  std::unique_ptr<FIM::FileStore> store;
  store = std::make_unique<FIM::FileStore>(storePath(), [&](std::chrono::microseconds pause) {
    pauses.push_back(pause);
    // The module stops meanwhile, from its own thread.
    std::thread([&] { store->cancel(); }).join();
  });
  const std::int64_t scan_id = recordScan(*store, {{fileEntry(1, "/a", "1")}});
  pauses.clear();
  RawDatabase other(storePath());
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE;"), SQLITE_OK);
  auto connection = store->connect();
  ConnectionLock lock(connection->mutex());
  EXPECT_FALSE(store->isScanComplete(*connection, scan_id));
  EXPECT_EQ(std::count_if(pauses.begin(), pauses.end(),
                          [](auto pause) { return pause < FIM::Store::kRetryPause; }),
            1);
}

TEST_F(StoreTest, ACancelledStoreOnlyDeletes) {
  FIM::FileStore store(storePath());
  const std::int64_t scan_id = recordScan(store, {{fileEntry(1, "/a", "1")}});
  store.cancel();
  auto connection = store.connect();
  ConnectionLock lock(connection->mutex());
  std::int64_t count = 0;
  // Cancelling refuses new marks and reads but still lets a run remove the scan it leaves behind.
  EXPECT_FALSE(store.markScanComplete(*connection, scan_id));
  EXPECT_FALSE(store.countScans(*connection, count));
  EXPECT_TRUE(store.deleteScan(*connection, scan_id));
  connection->close();
  RawDatabase db(storePath());
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM scan;"), 0);
}

TEST_F(StoreTest, ScansThatAreGoneOrIncompleteAreLeftAlone) {
  FIM::FileStore store(storePath());
  auto connection = store.connect();
  ConnectionLock lock(connection->mutex());
  std::int64_t scan_id = 0;
  ASSERT_TRUE(store.beginScan(lock, *connection, {fileEntry(1, "/a", "1")}, scan_id));
  FIM::ChangeList changes;
  // Starts at -1, so the 0 afterwards shows that the call resets the id when no complete scan
  // exists.
  std::int64_t complete_id = -1;
  EXPECT_FALSE(store.readCompletedScan(lock, *connection, changes, complete_id));
  EXPECT_EQ(complete_id, 0);
  EXPECT_TRUE(changes.empty());
  // Neither an unmarked scan nor an id that does not exist may become the baseline; otherwise a
  // half-written scan would count as the full state and the files it had not reached as deleted.
  EXPECT_FALSE(store.commitBaseline(lock, *connection, scan_id));
  EXPECT_FALSE(store.commitBaseline(lock, *connection, 77));
  ASSERT_TRUE(store.deleteScan(*connection, scan_id));
  // Appending to a deleted scan has to fail, or its entries would stay in files without a scan
  // they belong to.
  EXPECT_FALSE(store.appendToScan(lock, *connection, {fileEntry(2, "/b", "2")}, scan_id));
  connection->close();
  RawDatabase db(storePath());
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM files;"), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM master;"), 0);
}

TEST_F(StoreTest, ScanInfoTextsRoundTrip) {
  struct Case {
    std::string start;
    std::string scan;
    std::string total;
  };
  // Beyond plain values the texts cover fractions of a second, a negative duration, more than 99
  // hours and the special values of Boost's date-time types.
  const std::vector<Case> cases = {
      {"20240131T235959", "00:03:07", "01:00:00.500000"},
      {"20240131T235959.250000", "-00:00:01", "123:04:05"},
      {"not-a-date-time", "not-a-date-time", "not-a-date-time"},
      {"+infinity", "+infinity", "-infinity"},
      {"-infinity", "-infinity", "+infinity"},
  };
  FIM::FileStore store(storePath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " " + c.scan + " " + c.total);
    FIM::ScanInfo written;
    written.starttime = FIM::scanTimeFromText(c.start);
    written.scantime = FIM::scanDurationFromText(c.scan);
    written.totaltime = FIM::scanDurationFromText(c.total);
    written.size = 42;
    EXPECT_EQ(FIM::scanTimeToText(written.starttime), c.start);
    EXPECT_EQ(FIM::scanDurationToText(written.scantime), c.scan);
    EXPECT_EQ(FIM::scanDurationToText(written.totaltime), c.total);

    auto connection = store.connect();
    ConnectionLock lock(connection->mutex());
    ASSERT_TRUE(store.writeScanInfo(*connection, written));
    FIM::ScanInfo read;
    store.readScanInfo(*connection, read);
    EXPECT_EQ(FIM::scanTimeToText(read.starttime), c.start);
    EXPECT_EQ(FIM::scanDurationToText(read.scantime), c.scan);
    EXPECT_EQ(FIM::scanDurationToText(read.totaltime), c.total);
    EXPECT_EQ(read.size, 42);
    connection->close();
  }
  RawDatabase db(storePath());
  // Five writes, one row: each write replaces the one before it.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM scaninfo;"), 1);
  ASSERT_EQ(db.exec("UPDATE scaninfo SET starttime = '20240101T000000', scantime = 'garbage', "
                    "size = 7;"),
            SQLITE_OK);
  auto connection = store.connect();
  ConnectionLock lock(connection->mutex());
  FIM::ScanInfo read;
  // A marker that differs from the stored 7. The start time is read and kept, then `garbage` ends
  // the reading, so the size keeps the caller's 1.
  read.size = 1;
  store.readScanInfo(*connection, read);
  EXPECT_EQ(FIM::scanTimeToText(read.starttime), "20240101T000000");
  EXPECT_EQ(read.size, 1);
}

}  // namespace
