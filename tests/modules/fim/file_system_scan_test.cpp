/*
 * Runs the file scanner against real folders and a real SQLite store, and checks which changes
 * each scan reports. A test usually changes the tree, runs one scan to its end with runOnce, and
 * reads the result with takeChanges, which also commits that scan as the baseline for the next
 * comparison. Scans not yet taken wait in the store and are delivered oldest first, so some tests
 * run twice before they read. Other tests hide files by dropping the process's right to ignore
 * modes, stop a run half way through the pause callback, or read the store file directly to check
 * what the scanner left in it.
 */
#include "fim/file_system_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fim_test_support.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;
using Strings = std::vector<std::string>;

// The scanner calls its pause on the run thread as it goes through the entries. This one returns
// at once, so a scan takes no longer than its work; two tests pass their own callable to get
// control in the middle of a run.
const FIM::Scan::Pause kNoPause = [](std::chrono::microseconds) {};

// Writes down the batches the run hands to the store: "begin N", "append N".
class CountingFileStore : public FIM::FileStore {
public:
  using FIM::FileStore::FileStore;
  // The size is noted before the call goes on to the real store, so a batch is listed even when
  // the store then fails to write it.
  bool beginScan(const FIM::ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                 const FIM::ScanBatch& batch, std::int64_t& scan_id) override {
    batches.push_back("begin " + std::to_string(batch.size()));
    return FileStore::beginScan(lock, connection, batch, scan_id);
  }
  bool appendToScan(const FIM::ConnectionLock& lock, Vexlo::VexloSQLite& connection,
                    const FIM::ScanBatch& batch, std::int64_t scan_id) override {
    batches.push_back("append " + std::to_string(batch.size()));
    return FileStore::appendToScan(lock, connection, batch, scan_id);
  }
  Strings batches;  // written by the run thread, read after join
};

// Root may read every folder whatever its mode: the calling thread, and every
// thread it starts meanwhile, gives that right up while the object lives.
class WithoutReadOverride {
public:
  // Version 3 of the capability call passes 64 bits as two 32-bit structures, hence the arrays of
  // two. Both capabilities cleared here have numbers below 32 and so sit in the first structure.
  // Only the effective set is reduced: the permitted set keeps them, which is what lets the
  // destructor raise them again.
  WithoutReadOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &header_, reduced);
  }
  // Capabilities belong to a thread, and a pid of 0 means the calling one, so the object must be
  // destroyed on the thread that made it. A scan thread started meanwhile keeps the reduced set it
  // inherited.
  ~WithoutReadOverride() { ::syscall(SYS_capset, &header_, saved_); }

private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

// Makes the missing parent folders and replaces old content. The stream is closed before the
// function returns, so a scan started next sees the whole file.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Gives each test a fresh store folder and a fresh tree to watch. The store is a file, so the
// baseline and the waiting scans last from one run to the next until the test removes that file.
class FileScannerTest : public ::testing::Test {
protected:
  // The scanner watches all names below the temporary tree, less the exclusions. The directive
  // needs a schedule, but the tests do not wait for it: they start each run themselves through
  // runOnce.
  std::shared_ptr<FIM::FileScanner> makeScanner(const std::shared_ptr<FIM::Store>& store,
                                                const std::string& exclusions = "",
                                                FIM::Scan::Pause pause = kNoPause) {
    auto directive = std::make_shared<FIM::FileScanDirective>();
    directive->setFilters(0x10, (tree_.path() / "*").string(), "*", exclusions);
    directive->setSchedule(FIM::makeSchedule("@hourly"));
    return std::make_shared<FIM::FileScanner>(directive, store, std::move(pause));
  }
  // Removing this file between the rounds of a test drops the baseline and all stored scans, so
  // the next scan reports each file as NEW again.
  std::string storePath() const { return (root_.path() / "store.db").string(); }

  // canStartScan is more than a question, as it also deletes abandoned incomplete scans, so it
  // comes before start. After join the scan is in the store and can be read. A failed ASSERT here
  // leaves only this helper: the calling test records the failure and goes on.
  static void runOnce(FIM::Scanner& scanner) {
    ASSERT_TRUE(scanner.canStartScan());
    scanner.start();
    scanner.join();
  }
  // The oldest complete scan's changes by file, read page after page as the driver reads them
  // (each change once), committed as the baseline; `pages` counts the pages.
  static std::map<std::string, FIM::Change> takeChanges(FIM::Scanner& scanner,
                                                        std::size_t* pages = nullptr) {
    // The key is the action, a space and the full path, as in "NEW /tree/f1". A change delivered
    // on two pages meets its own key again, and emplace then fails the test.
    std::map<std::string, FIM::Change> result;
    auto changes = scanner.getChanges();
    // A scan that found no changes still gives a set, just an empty one. A null pointer means that
    // no complete scan was there to read, which is a failure here even for tests that expect no
    // changes.
    EXPECT_NE(changes, nullptr);
    if (changes == nullptr) {
      return result;
    }
    // The id is kept because `changes` is replaced by each further page and may end up null, while
    // the commit after the loop still needs it.
    const std::int64_t scan_id = changes->scanId;
    for (std::size_t page = 1; changes != nullptr; ++page) {
      EXPECT_LE(changes->changes.size(), FIM::ChangeSet::kPageSize);
      for (const auto& change : changes->changes) {
        EXPECT_TRUE(result.emplace(change.action + " " + change.filename, change).second)
            << change.action << " " << change.filename << " twice";
      }
      if (pages != nullptr) {
        *pages = page;
      }
      if (changes->isLast()) {
        break;
      }
      // The cursor of the page just read says where the next one starts. A null page before the
      // last one fails the test and also ends the loop.
      changes = scanner.getNextChanges(changes->cursor);
      EXPECT_NE(changes, nullptr);
    }
    // The commit comes after the last page, because it changes what the scan is compared with.
    // Once it is done, the next call of takeChanges delivers the scan that was waiting behind this
    // one.
    scanner.commitBaseline(scan_id);
    return result;
  }
  // Shortens the paths to the part below the tree, so expectations can be written as "NEW
  // sub/kept.txt". The order is that of the map keys: CHANGE, then DELETE, then NEW, and by path
  // within each.
  Strings names(const std::map<std::string, FIM::Change>& changes) const {
    Strings result;
    for (const auto& [key, change] : changes) {
      result.push_back(change.action + " " +
                       fs::path(change.filename).lexically_relative(tree_.path()).string());
    }
    return result;
  }

  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir tree_;
};

TEST_F(FileScannerTest, EntriesReachTheStoreInBatchesOfAThousand) {
  struct Case {
    int files;
    Strings batches;
  };
  // 2,500 files make two full batches and a rest of 500. Exactly 1,000 files must not be followed
  // by an empty append, and an empty tree must still begin a scan, since a scan without entries is
  // what would report deletions.
  const std::vector<Case> cases = {
      {0, {"begin 0"}},
      {1000, {"begin 1000"}},
      {2500, {"begin 1000", "append 1000", "append 500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    fs::remove_all(tree_.path());
    fs::create_directories(tree_.path());
    // The files are spread over five folders, so with 2,500 files each folder holds 500 and a
    // batch has to run on from one folder into the next.
    for (int i = 0; i < c.files; ++i) {
      writeFile(tree_.path() / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i)),
                std::to_string(i));
    }
    fs::remove(storePath());
    const auto store = std::make_shared<CountingFileStore>(storePath());
    const auto scanner = makeScanner(store);
    runOnce(*scanner);
    EXPECT_THAT(store->batches, ElementsAreArray(c.batches));

    FIM::ScanInfo info;
    scanner->getScanStatus(info);
    EXPECT_EQ(info.size, c.files);
    // The tests here meet three values: 0 when no run is active, 1 during a run, and 2 when too
    // many complete scans are stored.
    EXPECT_EQ(info.status, 0);
    EXPECT_FALSE(info.starttime.is_not_a_date_time());
    const auto changes = takeChanges(*scanner);
    EXPECT_EQ(changes.size(), static_cast<std::size_t>(c.files));
    EXPECT_TRUE(std::all_of(changes.begin(), changes.end(),
                            [](const auto& change) { return change.second.action == "NEW"; }));
  }
}

TEST_F(FileScannerTest, RecordsRegularFilesTheExclusionsDoNotName) {
  vexlo_test::TempDir outside;
  writeFile(outside.path() / "elsewhere.txt", "x");
  writeFile(tree_.path() / "app.log", "log");
  writeFile(tree_.path() / "app.log.1", "old log");
  writeFile(tree_.path() / "sub" / "APP.LOG", "LOG");
  writeFile(tree_.path() / "sub" / "same.txt", "same");
  writeFile(tree_.path() / "other" / "same.txt", "same");
  fs::create_directory(tree_.path() / "empty");
  // The link leads to a folder outside the tree. The walk must not follow it, so "elsewhere.txt"
  // is missing from all the expected lists below.
  fs::create_directory_symlink(outside.path(), tree_.path() / "link");

  struct Case {
    std::string exclusions;
    Strings recorded;
  };
  const std::vector<Case> cases = {
      {"", {"app.log", "app.log.1", "sub/APP.LOG", "sub/same.txt", "other/same.txt"}},
      {"*.log", {"app.log.1", "sub/same.txt", "other/same.txt"}},
      // Only names are matched: a pattern with a folder in it leaves nothing
      // out.
      {"sub/*", {"app.log", "app.log.1", "sub/APP.LOG", "sub/same.txt", "other/same.txt"}},
      {"same.???", {"app.log", "app.log.1", "sub/APP.LOG"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exclusions);
    fs::remove(storePath());
    // The store was removed just before, so all recorded files come back as NEW and the list shows
    // exactly what the exclusions let through.
    const auto scanner = makeScanner(std::make_shared<FIM::FileStore>(storePath()), c.exclusions);
    runOnce(*scanner);
    Strings expected;
    for (const auto& name : c.recorded) {
      expected.push_back("NEW " + name);
    }
    EXPECT_THAT(names(takeChanges(*scanner)), UnorderedElementsAreArray(expected));
  }
}

TEST_F(FileScannerTest, AnEntryHoldsTheFileFactsAndDigests) {
  // The line end and the 0x1a byte must count towards size and digest as they are. The space after
  // "\x1a" also ends the hex escape.
  const std::string content = "line one\r\nline two\x1a tail";
  writeFile(tree_.path() / "a" / "same.txt", content);
  writeFile(tree_.path() / "b" / "same.txt", content);
  const auto scanner = makeScanner(std::make_shared<FIM::FileStore>(storePath()));
  runOnce(*scanner);
  const auto changes = takeChanges(*scanner);
  const auto a = changes.at("NEW " + (tree_.path() / "a" / "same.txt").string());
  const auto b = changes.at("NEW " + (tree_.path() / "b" / "same.txt").string());

  struct stat facts {};
  ASSERT_EQ(::stat(a.filename.c_str(), &facts), 0);
  EXPECT_EQ(a.inode, static_cast<std::int64_t>(facts.st_ino));
  EXPECT_EQ(a.size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(a.mtime, facts.st_mtime);
  EXPECT_EQ(a.checksum, Vexlo::sha512Hex(content));
  // The name id is the SHA-1 of the full path and the checksum is the SHA-512 of the bytes. Two
  // files with the same content therefore share a checksum but not a name id, as the last two
  // checks require.
  EXPECT_EQ(a.nameId, Vexlo::sha1Hex(a.filename));
  EXPECT_EQ(a.digest, "SHA-512");
  EXPECT_NE(a.owner, "System");
  EXPECT_EQ(a.checksum, b.checksum);
  EXPECT_NE(a.nameId, b.nameId);
}

TEST_F(FileScannerTest, StoredScansLimitTheNextRun) {
  struct Case {
    int complete;
    int incomplete;
    bool may_start;
    int status;
    bool cleans_up;
  };
  // The limit is 50 complete scans: 49 leave room for one more, while 50 refuse the run with
  // status 2. The last case stores 51 scans in all, yet may start, because its 3 incomplete ones
  // are deleted and do not count.
  const std::vector<Case> cases = {
      {49, 0, true, 0, false},
      {50, 0, false, 2, false},
      {48, 3, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.complete) + " complete, " + std::to_string(c.incomplete) +
                 " incomplete");
    fs::remove(storePath());
    const auto store = std::make_shared<FIM::FileStore>(storePath());
    {
      auto connection = store->connect();
      FIM::ConnectionLock lock(connection->mutex());
      for (int i = 0; i < c.complete + c.incomplete; ++i) {
        std::int64_t scan_id = 0;
        // An empty batch makes a scan row without files, which is enough for the limit. A scan
        // stays incomplete until markScanComplete is called for it, so the last rounds of the loop
        // leave abandoned ones behind.
        ASSERT_TRUE(store->beginScan(lock, *connection, {}, scan_id));
        if (i < c.complete) {
          ASSERT_TRUE(store->markScanComplete(*connection, scan_id));
        }
      }
      connection->close();
    }
    vexlo_test::LogCapture capture;
    // The levels are set for the whole process, so they are put back at the end of each round.
    // They are set before the scanner is made, so that its clean-up message can be captured.
    Vexlo::log::setLevels("9");
    const auto scanner = makeScanner(store);
    FIM::ScanInfo before;
    scanner->getScanStatus(before);
    EXPECT_EQ(scanner->canStartScan(), c.may_start);
    EXPECT_EQ(capture.contains("Deleted 3 incomplete abandoned scans."), c.cleans_up);
    FIM::ScanInfo after;
    scanner->getScanStatus(after);
    EXPECT_EQ(after.status, c.status);
    fim_test::RawDatabase db(storePath());
    // canStartScan adds no scan row of its own, so after the clean-up only the complete ones
    // remain: 48 in the last case.
    EXPECT_EQ(db.integer("SELECT count(*) FROM scan"), c.complete);
    Vexlo::log::resetLevelsForTest();
  }
}

TEST_F(FileScannerTest, ACancelInTheMiddleOfAWalkLeavesNoScan) {
  for (int i = 0; i < 2500; ++i) {
    writeFile(tree_.path() / ("f" + std::to_string(i)), std::to_string(i));
  }
  // The run waits after its 1,500th entry (the first batch is written) until
  // the test has cancelled it.
  std::mutex mutex;
  std::condition_variable changed;
  int recorded = 0;
  bool cancelled = false;
  // Runs on the scan thread, once for each entry. The wait gives up the mutex, which lets the test
  // thread take it and look at the running scan. The lambda holds references to locals of the
  // test, so the run has to be joined before they go out of scope.
  FIM::Scan::Pause pause = [&](std::chrono::microseconds) {
    std::unique_lock lock(mutex);
    if (++recorded == 1500) {
      changed.notify_all();
      changed.wait(lock, [&] { return cancelled; });
    }
  };
  const auto scanner = makeScanner(std::make_shared<FIM::FileStore>(storePath()), "", pause);
  ASSERT_TRUE(scanner->canStartScan());
  scanner->start();
  {
    std::unique_lock lock(mutex);
    // The time limit turns a run that never reaches entry 1,500 into a failed test rather than one
    // that hangs.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(2), [&] { return recorded >= 1500; }));
    FIM::ScanInfo info;
    scanner->getScanStatus(info);
    EXPECT_EQ(info.status, 1);
    EXPECT_FALSE(info.running_scan_start.is_not_a_date_time());
    // The mutex is held here, so the run cannot wake until this block ends. By then the cancel is
    // already in place, and the run meets it before it takes another entry.
    scanner->cancel();
    cancelled = true;
    changed.notify_all();
  }
  scanner->join();
  // The count can be read without the mutex, since the run thread has ended. It must be exactly
  // 1,500: a higher number would mean that the walk went on after the cancel.
  EXPECT_EQ(recorded, 1500);
  fim_test::RawDatabase db(storePath());
  EXPECT_EQ(db.integer("SELECT count(*) FROM scan"), 0);
  // The first 1,000 entries were already in the store when the cancel came. They have to go along
  // with the scan row, or the next scan would find rows that belong to no scan.
  EXPECT_EQ(db.integer("SELECT count(*) FROM files"), 0);
}

// The ERROR lines of the scanner, each with the entry it names.
Strings entryErrors(const vexlo_test::LogCapture& capture) {
  Strings lines;
  for (const auto& record : capture.records()) {
    if (record.severity == Vexlo::log::severity_level::error && record.channel == "Scanner") {
      lines.push_back(record.message);
    }
  }
  return lines;
}

TEST_F(FileScannerTest, BadEntriesAreNamedAndSkippedAndTheRestIsWatched) {
  const fs::path tree = tree_.path();
  writeFile(tree / "good.txt", "good");
  writeFile(tree / "sub" / "kept.txt", "kept");
  writeFile(tree / "secret.txt", "secret");
  writeFile(tree / "closed" / "inside.txt", "inside");
  // This link points to itself, so resolving it fails with an error, unlike "dangling", whose
  // target is simply missing. "alias.txt" does resolve and is recorded under its own name beside
  // "good.txt".
  fs::create_symlink("loop", tree / "loop");
  fs::create_symlink("nowhere", tree / "dangling");
  fs::create_symlink("good.txt", tree / "alias.txt");
  fs::permissions(tree / "secret.txt", fs::perms::none);
  fs::permissions(tree / "closed", fs::perms::none);

  vexlo_test::LogCapture capture;
  const auto scanner = makeScanner(std::make_shared<FIM::FileStore>(storePath()));
  {
    // The scan thread is started inside this scope and inherits the reduced rights. Without it, a
    // test run as root would read "secret.txt" and list "closed" in spite of their modes.
    WithoutReadOverride unprivileged;
    runOnce(*scanner);
  }
  EXPECT_THAT(names(takeChanges(*scanner)),
              UnorderedElementsAreArray({"NEW alias.txt", "NEW good.txt", "NEW sub/kept.txt"}));
  const Strings errors = entryErrors(capture);
  ASSERT_EQ(errors.size(), 3u) << ::testing::PrintToString(errors);
  const auto naming = [&](const char* entry) {
    return std::count_if(errors.begin(), errors.end(), [&](const std::string& line) {
      // The colon after the path keeps the match exact: a line about "closed/inside.txt" does not
      // count as one about "closed".
      return line.find((tree / entry).string() + ":") != std::string::npos;
    });
  };
  for (const char* bad : {"loop", "secret.txt", "closed"}) {
    EXPECT_EQ(naming(bad), 1) << bad;
  }
  // A link that names no file is no file: nothing to say while nothing was recorded of it.
  EXPECT_EQ(naming("dangling"), 0);

  // Nothing changed: the next scan, with the same bad entries, reports nothing.
  {
    WithoutReadOverride unprivileged;
    runOnce(*scanner);
  }
  EXPECT_TRUE(takeChanges(*scanner).empty());
  fs::permissions(tree / "secret.txt", fs::perms::owner_read);
  fs::permissions(tree / "closed", fs::perms::owner_all);
}

TEST_F(FileScannerTest, WhatCannotBeSeenKeepsItsBaselineRow) {
  const fs::path tree = tree_.path();
  for (const char* folder : {"a", "b", "c"}) {
    for (int i = 0; i < 3; ++i) {
      writeFile(tree / folder / ("f" + std::to_string(i)), folder);
    }
  }
  const auto scanner = makeScanner(std::make_shared<FIM::FileStore>(storePath()));
  runOnce(*scanner);
  EXPECT_EQ(takeChanges(*scanner).size(), 9u);

  struct Case {
    std::string name;
    fs::path closed;
  };
  // One folder of three files, one single file, and the root of the whole tree. For the root the
  // scan sees no entry at all, and still must not report nine deletions.
  const std::vector<Case> cases = {
      {"UnlistableFolder", tree / "b"},
      {"UnreadableFile", tree / "c" / "f1"},
      {"UnlistableRoot", tree},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is saved and given back before the changes are read, so the next run and the next
    // case start from a tree that can be read in full.
    const auto before = fs::status(c.closed).permissions();
    fs::permissions(c.closed, fs::perms::none);
    {
      WithoutReadOverride unprivileged;
      runOnce(*scanner);
    }
    fs::permissions(c.closed, before);
    EXPECT_TRUE(takeChanges(*scanner).empty());
    // Seen again, the tree is as it was.
    runOnce(*scanner);
    // Shows that the rows really were kept. Had the scan before it lost a file's row without
    // saying so, this scan would report that file as NEW.
    EXPECT_TRUE(takeChanges(*scanner).empty());
  }
}

TEST_F(FileScannerTest, WhatCannotBeSeenWhileAScanWaitsKeepsTheWaitingScansRow) {
  const fs::path tree = tree_.path();
  struct Case {
    std::string name;
    std::function<void()> change;  // made before the waiting scan
    fs::path closed;               // unreadable during the scan after it
    Strings waiting;               // what the waiting scan reports
  };
  // Each case runs three scans after the baseline: one that sees the change and is left waiting,
  // one that cannot see the entry, and one that sees it again. Only the first may report
  // something. If the second took its rows from the old baseline, it would report the change
  // undone, such as "f1" being back after its DELETE.
  const std::vector<Case> cases = {
      {"ChangedThenUnreadable",
       [&] { writeFile(tree / "d" / "f0", std::string(20, 'x')); },
       tree / "d" / "f0",
       {"CHANGE d/f0"}},
      {"AddedThenUnlistable",
       [&] { writeFile(tree / "d" / "added", "added"); },
       tree / "d",
       {"NEW d/added"}},
      {"DeletedThenUnlistable",
       [&] { fs::remove(tree / "d" / "f1"); },
       tree / "d",
       {"DELETE d/f1"}},
  };
  // Tree and store are built anew for each case, because a case leaves its change behind in both.
  // Two folders of three files give the 6 changes of the first scan.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree);
    for (int i = 0; i < 3; ++i) {
      writeFile(tree / "d" / ("f" + std::to_string(i)), "d");
      writeFile(tree / "e" / ("f" + std::to_string(i)), "e");
    }
    fs::remove(storePath());
    const auto scanner = makeScanner(std::make_shared<FIM::FileStore>(storePath()));
    runOnce(*scanner);
    EXPECT_EQ(takeChanges(*scanner).size(), 6u);

    // The first scan waits for its delivery while the next one cannot see the entry.
    c.change();
    // The result is left in the store on purpose: a call of takeChanges here would commit it and
    // turn the case into one of a plain baseline.
    runOnce(*scanner);
    const auto before = fs::status(c.closed).permissions();
    fs::permissions(c.closed, fs::perms::none);
    {
      WithoutReadOverride unprivileged;
      runOnce(*scanner);
    }
    fs::permissions(c.closed, before);
    // Scans are delivered oldest first, so this call returns the waiting scan and makes it the
    // baseline. The next call returns the scan that could not see the entry, compared with that
    // new baseline.
    EXPECT_THAT(names(takeChanges(*scanner)), ElementsAreArray(c.waiting));
    // The unseen entry is as the waiting scan saw it: no revert, no deletion, no addition.
    EXPECT_THAT(names(takeChanges(*scanner)), ElementsAreArray(Strings{}));
    // Seen again, the tree is as the waiting scan saw it.
    runOnce(*scanner);
    EXPECT_THAT(names(takeChanges(*scanner)), ElementsAreArray(Strings{}));
  }
}

// A file the scan cannot read is looked up by its node, through the indexes: a scan that could
// not read tens of thousands of files (a share that refuses root) once read every stored row for
// each of them, and took hours.
TEST_F(FileScannerTest, AFileThatCannotBeReadIsLookedUpByIndex) {
  const fs::path tree = tree_.path();
  for (int i = 0; i < 3; ++i) {
    writeFile(tree / ("f" + std::to_string(i)), "content");
  }
  const auto scanner = makeScanner(std::make_shared<FIM::FileStore>(storePath()));
  runOnce(*scanner);
  takeChanges(*scanner);
  struct Case {
    std::string name;
    bool waiting_scan;  // the rows come from a scan waiting for delivery, else the baseline
  };
  // An unreadable file takes its facts from the newest stored state. That is the baseline when all
  // scans are delivered, and the waiting scan otherwise, so the lookup has to be quick for both.
  const std::vector<Case> cases = {{"Baseline", false}, {"WaitingScan", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.waiting_scan) {
      runOnce(*scanner);
    }
    fs::permissions(tree / "f1", fs::perms::none);
    // The capture starts after the waiting scan, so the statements found below come from the run
    // that could not read "f1".
    vexlo_test::LogCapture capture;
    {
      WithoutReadOverride unprivileged;
      runOnce(*scanner);
    }
    fs::permissions(tree / "f1", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(takeChanges(*scanner).empty());
    // The extra run left a second scan in the store. It is taken here too, so that the store holds
    // no waiting scan when the case ends.
    if (c.waiting_scan) {
      EXPECT_TRUE(takeChanges(*scanner).empty());
    }
    // The statement the scan ran for the file, as the store logged it, and how it reads the rows.
    const std::string kCompiled = "compileStatement: ";
    std::string lookup;
    for (const auto& record : capture.records()) {
      const auto at = record.message.find(kCompiled);
      // The condition on the file name picks out the lookup among the logged statements. If
      // several match, the last one is kept.
      if (at != std::string::npos && record.message.find("r.filename = ?1") != std::string::npos) {
        lookup = record.message.substr(at + kCompiled.size());
      }
    }
    ASSERT_FALSE(lookup.empty());
    fim_test::RawDatabase db(storePath());
    // SQLite explains how it would run the statement without running it, with one line for each
    // table it reads. A line with "nodeId=?" is an index search for one node, while a full scan of
    // the table has no such condition.
    const Strings plan = db.rows("EXPLAIN QUERY PLAN " + lookup);
    int reads = 0;
    for (const auto& step : plan) {
      if (step.find(" files") != std::string::npos || step.find(" master") != std::string::npos) {
        ++reads;
        EXPECT_THAT(step, ::testing::HasSubstr("nodeId=?")) << ::testing::PrintToString(plan);
      }
    }
    // The count guards the check inside the loop: if the plan named the tables differently, no
    // line would match and the loop alone would pass.
    EXPECT_EQ(reads, 2) << ::testing::PrintToString(plan);
  }
}

// The records of the scanner's channel at `level` that name `path`.
int recordsNaming(const vexlo_test::LogCapture& capture, Vexlo::log::severity_level level,
                  const fs::path& path) {
  // The path may stand anywhere in the message, so a record about a longer path that begins with
  // this one counts as well.
  int count = 0;
  for (const auto& record : capture.records()) {
    if (record.severity == level && record.message.find(path.string()) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

TEST_F(FileScannerTest, ALinkWhoseFileIsDeletedIsDeletedOnce) {
  const fs::path tree = tree_.path();
  writeFile(tree / "target.txt", "target");
  writeFile(tree / "kept.txt", "kept");
  fs::create_symlink("target.txt", tree / "link.txt");
  const auto scanner = makeScanner(std::make_shared<FIM::FileStore>(storePath()));
  runOnce(*scanner);
  EXPECT_THAT(names(takeChanges(*scanner)),
              UnorderedElementsAreArray({"NEW kept.txt", "NEW link.txt", "NEW target.txt"}));

  // The link itself stays in the folder, but it no longer leads to a file. Both names were
  // recorded, so both must be reported as deleted.
  fs::remove(tree / "target.txt");
  vexlo_test::LogCapture capture;
  runOnce(*scanner);
  EXPECT_THAT(names(takeChanges(*scanner)),
              UnorderedElementsAreArray({"DELETE link.txt", "DELETE target.txt"}));
  // Losing a link that was recorded is worth one warning. It is no error, as those are kept for
  // entries that exist but cannot be read.
  EXPECT_EQ(recordsNaming(capture, Vexlo::log::severity_level::warning, tree / "link.txt"), 1);
  EXPECT_EQ(recordsNaming(capture, Vexlo::log::severity_level::error, tree / "link.txt"), 0);

  // Still dangling, the link is a file that is not there: nothing to report, nothing to say.
  capture.clear();
  runOnce(*scanner);
  EXPECT_TRUE(takeChanges(*scanner).empty());
  EXPECT_EQ(recordsNaming(capture, Vexlo::log::severity_level::warning, tree / "link.txt"), 0);
  EXPECT_EQ(recordsNaming(capture, Vexlo::log::severity_level::error, tree / "link.txt"), 0);

  // The file back, the link is new again.
  writeFile(tree / "target.txt", "target");
  runOnce(*scanner);
  EXPECT_THAT(names(takeChanges(*scanner)),
              UnorderedElementsAreArray({"NEW link.txt", "NEW target.txt"}));
}

TEST_F(FileScannerTest, AnOwnerWithoutAnAccountNameIsReported) {
  // An id the user database does not name.
  uid_t unnamed = 4242;
  // Starts at 4242 and goes up until the system has no account for the id, so the test does not
  // depend on the accounts of the machine.
  while (::getpwuid(unnamed) != nullptr) {
    ++unnamed;
  }
  const fs::path file = tree_.path() / "owned.txt";
  writeFile(file, "owned");
  const auto scanner = makeScanner(std::make_shared<FIM::FileStore>(storePath()));
  runOnce(*scanner);
  const std::string named_owner = takeChanges(*scanner).at("NEW " + file.string()).owner;
  ASSERT_NE(named_owner, "System");

  // A group of -1 leaves the group as it is. Giving a file to another user takes root rights, so
  // the test stops here without them.
  ASSERT_EQ(::chown(file.c_str(), unnamed, static_cast<gid_t>(-1)), 0);
  runOnce(*scanner);
  auto changes = takeChanges(*scanner);
  // Name, bytes and size are the same as before: the new owner alone is enough for a CHANGE.
  ASSERT_EQ(changes.count("CHANGE " + file.string()), 1u)
      << ::testing::PrintToString(names(changes));
  // Without an account name the owner is written as this prefix and the number, for example
  // "S-1-22-1-4242".
  const std::string unnamed_owner = "S-1-22-1-" + std::to_string(unnamed);
  EXPECT_EQ(changes.at("CHANGE " + file.string()).owner, unnamed_owner);
  EXPECT_EQ(changes.at("CHANGE " + file.string()).baseline_owner, named_owner);

  // The same unnamed owner at the next scan is no change; the named one back is.
  runOnce(*scanner);
  EXPECT_TRUE(takeChanges(*scanner).empty());
  ASSERT_EQ(::chown(file.c_str(), ::getuid(), static_cast<gid_t>(-1)), 0);
  runOnce(*scanner);
  changes = takeChanges(*scanner);
  ASSERT_EQ(changes.count("CHANGE " + file.string()), 1u);
  EXPECT_EQ(changes.at("CHANGE " + file.string()).owner, named_owner);
  EXPECT_EQ(changes.at("CHANGE " + file.string()).baseline_owner, unnamed_owner);
}

TEST_F(FileScannerTest, ANameThatIsNotUtf8KeepsItsFacts) {
  // Neither byte 0xe9 before "-" nor byte 0xff is valid UTF-8. The path must come back from the
  // store byte for byte, or the lookup by name below finds no change.
  const std::string name = "caf\xe9-\xff.txt";
  writeFile(tree_.path() / name, "bytes");
  const std::string path = (tree_.path() / name).string();
  const auto scanner = makeScanner(std::make_shared<FIM::FileStore>(storePath()));
  runOnce(*scanner);
  auto changes = takeChanges(*scanner);
  ASSERT_EQ(changes.count("NEW " + path), 1u);
  struct stat facts {};
  ASSERT_EQ(::stat(path.c_str(), &facts), 0);
  EXPECT_EQ(changes.at("NEW " + path).inode, static_cast<std::int64_t>(facts.st_ino));
  EXPECT_NE(changes.at("NEW " + path).owner, "System");

  // The second scan has to find the stored row under the same odd name. If it did not, the result
  // would be a NEW, perhaps with a DELETE, and not one CHANGE.
  ASSERT_EQ(::chown(path.c_str(), 1, 1), 0);
  runOnce(*scanner);
  changes = takeChanges(*scanner);
  ASSERT_EQ(changes.count("CHANGE " + path), 1u);
  EXPECT_NE(changes.at("CHANGE " + path).owner, changes.at("CHANGE " + path).baseline_owner);
}

TEST_F(FileScannerTest, AFileReplacedByARenameIsAChangeOrNothing) {
  struct Case {
    std::string name;
    std::string content;  // written to a new file renamed over "conf"
    Strings changes;
  };
  // A rename over "conf" gives the name a new inode. With the same bytes that must not be reported
  // at all, and with new bytes it must be one CHANGE, not a DELETE and a NEW.
  const std::vector<Case> cases = {
      {"SameBytes", "setting=1\n", {}},
      {"NewBytes", "setting=2\n", {"CHANGE conf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(storePath());
    writeFile(tree_.path() / "conf", "setting=1\n");
    const auto scanner = makeScanner(std::make_shared<FIM::FileStore>(storePath()));
    runOnce(*scanner);
    takeChanges(*scanner);

    vexlo_test::TempDir beside;
    writeFile(beside.path() / "conf.new", c.content);
    // A rename works only within one file system, so the new file is first copied into the tree.
    // It has taken the place of "conf" before the scan starts, so "conf.tmp" is not seen.
    fs::copy_file(beside.path() / "conf.new", tree_.path() / "conf.tmp");
    fs::rename(tree_.path() / "conf.tmp", tree_.path() / "conf");
    runOnce(*scanner);
    const auto changes = takeChanges(*scanner);
    EXPECT_THAT(names(changes), ElementsAreArray(c.changes));
    if (!changes.empty()) {
      const auto& change = changes.begin()->second;
      EXPECT_EQ(change.baseline_checksum, Vexlo::sha512Hex(std::string_view("setting=1\n")));
      EXPECT_EQ(change.checksum, Vexlo::sha512Hex(std::string_view(c.content)));
    }
  }
}

// A baseline of every file, and a check that finds most files changed, are read a page at a
// time: each change once, and a file replaced by a rename still one change (or none) although
// its old node and its new one fall on different pages.
TEST_F(FileScannerTest, ChangesAreReadAPageAtATimeAndAReplacedFileStaysOneChange) {
  constexpr int kFiles = 1500;
  const auto path = [&](int n) {
    return tree_.path() / ("d" + std::to_string(n % 3)) / ("f" + std::to_string(n));
  };
  for (int n = 0; n < kFiles; ++n) {
    writeFile(path(n), "content " + std::to_string(n) + "\n");
  }
  const auto scanner = makeScanner(std::make_shared<FIM::FileStore>(storePath()));
  runOnce(*scanner);
  std::size_t pages = 0;
  EXPECT_EQ(takeChanges(*scanner, &pages).size(), static_cast<std::size_t>(kFiles));
  // This is the number of changes divided by the page size, rounded up. With a page size of 500 it
  // would be (1500 + 499) / 500 = 3, and 1,501 changes would need a fourth page.
  EXPECT_EQ(pages, (kFiles + FIM::ChangeSet::kPageSize - 1) / FIM::ChangeSet::kPageSize);

  Strings expected;
  const auto relative = [&](int n) { return path(n).lexically_relative(tree_.path()).string(); };
  vexlo_test::TempDir beside;
  // Of the 1,500 files, 750 are appended to, 15 are replaced with new bytes, 15 are replaced with
  // the same ones and 15 are removed. With the added file, that makes 750 + 15 + 15 + 1 = 781
  // expected changes; the 15 same-byte replacements must not show up.
  for (int n = 0; n < kFiles; ++n) {
    if (n % 2 == 0) {
      std::ofstream(path(n), std::ios::app) << "more\n";
      expected.push_back("CHANGE " + relative(n));
    } else if (n % 100 == 7 || n % 100 == 9) {
      // Replaced by a rename, with new bytes or with the same ones.
      const bool same = n % 100 == 9;
      // Ending in a plain line end repeats the bytes written at the start, while the "!" makes
      // them differ.
      writeFile(beside.path() / "new", "content " + std::to_string(n) + (same ? "\n" : "!\n"));
      fs::copy_file(beside.path() / "new", path(n).string() + ".tmp");
      fs::remove(beside.path() / "new");
      fs::rename(path(n).string() + ".tmp", path(n));
      if (!same) {
        expected.push_back("CHANGE " + relative(n));
      }
    } else if (n % 100 == 11) {
      fs::remove(path(n));
      expected.push_back("DELETE " + relative(n));
    }
  }
  writeFile(tree_.path() / "d0" / "added", "added\n");
  expected.push_back("NEW d0/added");
  runOnce(*scanner);
  // The page count is written anew by each call, so it holds only the pages of this second scan.
  const auto changes = takeChanges(*scanner, &pages);
  EXPECT_THAT(names(changes), UnorderedElementsAreArray(expected));
  EXPECT_GT(pages, 1u);
}

// Every field of a change, to compare two readings of one scan.
std::string describe(const FIM::Change& c) {
  // One string per change lets two readings be compared as plain lists, order included, and a
  // mismatch print the differing fields.
  return c.action + "|" + c.filename + "|" + c.baseline_filename + "|" + c.nameId + "|" +
         std::to_string(c.inode) + "|" + std::to_string(c.device) + "|" +
         std::to_string(c.attributes) + "|" + std::to_string(c.baseline_attributes) + "|" +
         std::to_string(c.size) + "|" + std::to_string(c.baseline_size) + "|" +
         std::to_string(c.mtime) + "|" + std::to_string(c.baseline_mtime) + "|" +
         std::to_string(c.atime) + "|" + std::to_string(c.ctime) + "|" + c.checksum + "|" +
         c.baseline_checksum + "|" + c.owner + "|" + c.baseline_owner + "|" + c.digest;
}

// The oldest scan's changes as the comparison views of the store file give them: how every
// earlier version read them, column by column, with the rename rule.
Strings viewChanges(const std::string& path) {
  // Opens the store file itself, read-only and without FileStore, so the result does not pass
  // through the code it is compared with. The columns are read by their position in the view, so a
  // column added or moved there shifts all the numbers below.
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* rows = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM updates_ext;", -1, &rows, nullptr);
  const auto text = [&](int column) {
    const auto* value = sqlite3_column_text(rows, column);
    // A NULL column, such as the baseline name of a new file, becomes an empty string; building a
    // string from a null pointer is undefined.
    return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
  };
  Strings result;
  // If the statement could not be prepared, `rows` is null and the list stays empty. Finalizing a
  // null statement does nothing.
  while (rows != nullptr && sqlite3_step(rows) == SQLITE_ROW) {
    FIM::Change c;
    c.inode = sqlite3_column_int64(rows, 1);
    c.device = sqlite3_column_int64(rows, 2);
    c.nameId = text(3);
    c.attributes = sqlite3_column_int64(rows, 5);
    c.mtime = sqlite3_column_int64(rows, 6);
    c.atime = sqlite3_column_int64(rows, 7);
    c.ctime = sqlite3_column_int64(rows, 8);
    c.size = sqlite3_column_int64(rows, 9);
    c.checksum = text(10);
    c.filename = text(11);
    c.digest = text(12);
    c.owner = text(13);
    c.action = text(14);
    c.baseline_attributes = sqlite3_column_int64(rows, 16);
    c.baseline_mtime = sqlite3_column_int64(rows, 17);
    c.baseline_size = sqlite3_column_int64(rows, 20);
    c.baseline_checksum = text(21);
    c.baseline_filename = text(22);
    c.baseline_owner = text(24);
    // The view calls a renamed file a CHANGE with two different names. The action is tested first
    // because a NEW file's name differs from its baseline name too.
    if (c.action == "CHANGE" && c.filename != c.baseline_filename) {
      c.action = "RENAME";
    }
    result.push_back(describe(c));
  }
  sqlite3_finalize(rows);
  sqlite3_close(db);
  return result;
}

TEST_F(FileScannerTest, TheOnePassComparisonGivesWhatTheComparisonViewsGave) {
  // Copies of two system folders (a time-zone database with its links, kernel headers), a
  // baseline, then the changes users make: removed, rewritten, read-only, replaced by a rename,
  // renamed, added, and a folder that cannot be listed. Each scan's changes, field by field and
  // in order, are those the store's views give.
  const fs::path tree = tree_.path();
  // Links are copied as links. Were they followed, the copy would hold plain files and the scan
  // would meet no links at all.
  const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  for (const char* source : {"/usr/share/zoneinfo", "/usr/include/linux"}) {
    if (!fs::is_directory(source)) {
      GTEST_SKIP() << source << " is not there";
    }
    fs::copy(source, tree / fs::path(source).filename(), options);
  }
  const auto store = std::make_shared<FIM::FileStore>(storePath());
  const auto scanner = makeScanner(store);
  std::size_t compared = 0;  // changes in the last comparison
  // Reads the oldest scan twice, through the store and through the views, and then commits it. An
  // ASSERT that fails leaves only this lambda, with `compared` still 0, so the size checks after
  // the first two calls fail as well.
  const auto compare = [&] {
    compared = 0;
    auto connection = store->connect();
    FIM::ConnectionLock lock(connection->mutex());
    FIM::ChangeList changes;
    std::int64_t scan_id = 0;
    ASSERT_TRUE(store->readCompletedScan(lock, *connection, changes, scan_id));
    // readCompletedScan is called for the scan id. What it put in the list is dropped, so that the
    // list holds only what readChanges gives.
    changes.clear();
    ASSERT_TRUE(store->readChanges(lock, *connection, scan_id, changes));
    Strings streamed;
    for (const auto& change : changes) {
      streamed.push_back(describe(change));
    }
    // The views compare with the current baseline, so they have to be read before the commit moves
    // it.
    EXPECT_EQ(streamed, viewChanges(storePath()));
    EXPECT_TRUE(store->commitBaseline(lock, *connection, scan_id));
    connection->close();
    compared = streamed.size();
  };
  runOnce(*scanner);
  compare();
  EXPECT_GT(compared, 1500u);

  Strings files;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    // is_regular_file follows links, so links are ruled out first. The changes below then touch
    // each real file under one name only.
    if (!entry.is_symlink() && entry.is_regular_file()) {
      files.push_back(entry.path().string());
    }
  }
  // A folder is listed in no fixed order. Sorting makes the same files get the same changes on
  // each run over the same folders.
  std::sort(files.begin(), files.end());
  // Six of every 37 files are changed, each in another way, and the other 31 stay as they were, so
  // changed and unchanged rows lie mixed in the comparison.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path file = files[i];
    if (i % 37 == 1) {
      fs::remove(file);
    } else if (i % 37 == 2) {
      std::ofstream(file, std::ios::app) << "changed";
    } else if (i % 37 == 3) {
      fs::permissions(file, fs::perms::owner_write, fs::perm_options::remove);
    } else if (i % 37 == 4) {
      writeFile(file.string() + ".new", "replaced");
      fs::rename(file.string() + ".new", file);
    } else if (i % 37 == 5) {
      // The file keeps its inode under a new name, which is the case the rename rule in
      // viewChanges is for.
      fs::rename(file, file.string() + ".moved");
    } else if (i % 37 == 6) {
      writeFile(file.string() + ".added", "added");
    }
  }
  const fs::path closed = tree / "linux" / "netfilter";
  ASSERT_TRUE(fs::is_directory(closed));
  fs::permissions(closed, fs::perms::none);
  {
    WithoutReadOverride unprivileged;
    // Files below the closed folder are not seen here, so changes made to them above are left for
    // the next scan to find.
    runOnce(*scanner);
  }
  fs::permissions(closed, fs::perms::owner_all);
  compare();
  EXPECT_GT(compared, 200u);
  // With the folder open again, this scan is compared with a baseline that holds rows carried over
  // for files the last scan did not see.
  runOnce(*scanner);
  compare();
}

TEST_F(FileScannerTest, JoinWithoutARunReturnsAndOnTheRunThreadIsRefused) {
  writeFile(tree_.path() / "f", "x");
  std::shared_ptr<FIM::FileScanner> scanner;
  std::string refusal;  // written by the run thread before join returns
  // The callback runs on the scan thread, where a join would wait for its own end. It captures
  // `scanner` by reference because the pointer is still empty here and is set before the run
  // starts.
  const FIM::Scan::Pause join_itself = [&](std::chrono::microseconds) {
    try {
      scanner->join();
      // Tells a join that wrongly returned from a callback that was never called, which would
      // leave the string empty.
      refusal = "none";
    } catch (const std::system_error& e) {
      refusal = e.code() == std::errc::resource_deadlock_would_occur ? "deadlock" : e.what();
    }
  };
  scanner = makeScanner(std::make_shared<FIM::FileStore>(storePath()), "", join_itself);
  // No run has been started yet, so there is no thread to wait for and the call has to return at
  // once.
  scanner->join();
  runOnce(*scanner);
  EXPECT_EQ(refusal, "deadlock");
}

}  // namespace
