#include "fim/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/lock_guard.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fim/integrity_event.h"
#include "fim_test_support.h"
#include "support/log_capture.h"
#include "support/scoped_time_zone.h"
#include "support/temp_state_root.h"
#include "vexlo/platform/win_registry.h"
#include "vexloshared/vexlo/settings/registry_fixture.h"
#include "vexloshared/vexlo/settings/test_agent_configuration.h"

namespace {

namespace fs = std::filesystem;
namespace pt = boost::posix_time;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using Strings = std::vector<std::string>;

constexpr std::chrono::microseconds kQuickPass{10000};

// Polls `condition` under a generous deadline.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The event callback: writes down every event it is offered and what it answered.
class Collector {
public:
  // Refuses every offer made when `count` events have been accepted; -1 refuses nothing.
  void refuseAfter(int count) {
    std::lock_guard lock(mutex_);
    refuse_after_ = count;
  }
  FIM::Driver::EventCallback callback() {
    return [this](const std::shared_ptr<Vexlo::Event>& event) -> boost::logic::tribool {
      const auto file_event = std::dynamic_pointer_cast<FIM::FileEvent>(event);
      std::lock_guard lock(mutex_);
      const std::string name = fs::path(file_event->getFileName()).filename().string();
      if (static_cast<int>(accepted_.size()) == refuse_after_) {
        ++refusals_;
        return false;
      }
      accepted_.push_back(name);
      paths_.push_back(fs::path(file_event->getFileName()).lexically_relative(root_).string());
      texts_.push_back(file_event->description());
      if (keep_) {
        queued_.push_back(event);
      }
      if (static_cast<int>(accepted_.size()) == hook_at_ && hook_) {
        hook_();
      }
      return accepted_.size() % 2 == 0 ? boost::logic::tribool(boost::logic::indeterminate)
                                       : boost::logic::tribool(true);
    };
  }
  Strings accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  Strings texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // The accepted events' files below the folder set by relativeTo.
  Strings paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  void relativeTo(const fs::path& root) {
    std::lock_guard lock(mutex_);
    root_ = root;
  }
  int refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  // Holds every accepted event, as a queue does until it is delivered.
  void keep() {
    std::lock_guard lock(mutex_);
    keep_ = true;
  }
  // Runs `hook` on the driver's thread as the event numbered `count` (from 1) is accepted.
  void onAccept(int count, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_at_ = count;
    hook_ = std::move(hook);
  }
  // Takes the oldest held event out: sent, or let go unsent (into a cache file).
  void release(bool sent) {
    std::lock_guard lock(mutex_);
    if (sent) {
      queued_.front()->setSent();
    }
    queued_.erase(queued_.begin());
  }

private:
  bool keep_ = false;
  std::vector<std::shared_ptr<Vexlo::Event>> queued_;
  std::mutex mutex_;
  int refuse_after_ = -1;
  int hook_at_ = -1;
  std::function<void()> hook_;
  int refusals_ = 0;
  Strings accepted_;
  Strings paths_;
  Strings texts_;
  fs::path root_ = "/";
};

std::string uuidOf(int n) { return "00000000-0000-4000-8000-00000000000" + std::to_string(n); }

class FileDriverTest : public ::testing::Test {
protected:
  FileDriverTest() : configuration_(std::make_shared<FIM::FileConfiguration>(app_data_)) {}

  void addDirective(int n, Vexlo::EntityState state, const fs::path& tree = {}) {
    addFilteredDirective(n, state, ((tree.empty() ? tree_.path() : tree) / "*").string(), "",
                         0x10);
  }
  // A directive with its own directory filter (below the tree), exclusions and feature bits.
  void addFilteredDirective(int n, Vexlo::EntityState state, const std::string& dir_filter,
                            const std::string& exclusions, std::uint32_t features) {
    auto directive = std::make_shared<FIM::FileScanDirective>();
    directive->setFilters(features, dir_filter, "*", exclusions);
    directive->setSchedule(FIM::makeSchedule("@midnight"));
    directive->setUuid(uuidOf(n));
    directive->setState(state);
    boost::lock_guard<FIM::Configuration> lock(*configuration_);
    configuration_->addScanDirective(directive);
  }
  // One run of a new driver: start, a scan of directive 1, its changes delivered to
  // `collector`, stop.
  void scanAndDeliver(Collector& collector);
  // Directive 1 over the tree with a new store, its first scan delivered: the names it reported.
  Strings deliverNewBaseline();
  // A driver giving its events to `collector` (the fixture's by default).
  std::shared_ptr<FIM::FileDriver> makeDriver(Collector* collector = nullptr) {
    return std::make_shared<FIM::FileDriver>(
        configuration_, (collector != nullptr ? *collector : collector_).callback(), kQuickPass);
  }
  // A driver started and resumed, giving its events to `collector`.
  std::shared_ptr<FIM::FileDriver> resumedDriver(Collector& collector) {
    const auto driver = makeDriver(&collector);
    EXPECT_TRUE(driver->start());
    driver->resume();
    return driver;
  }
  // The hook of these tests: one scan of the directive, now.
  static void scanNow(FIM::Driver& driver, const std::string& uuid) {
    const auto scanner = driver.getScanner(uuid);
    ASSERT_NE(scanner, nullptr);
    ASSERT_TRUE(scanner->canStartScan());
    scanner->start();
    scanner->join();
  }
  std::int64_t storedScans(int n) {
    fim_test::RawDatabase db(app_data_ / "fim" / uuidOf(n));
    return db.integer("SELECT count(*) FROM scan");
  }
  // A fresh store over a tree of three files, a driver handing its changes to `collector`, which
  // keeps them as queues do, and the first scan's three changes handed over (the driver resumed).
  std::shared_ptr<FIM::FileDriver> threeChangesHandedTo(Collector& collector) {
    fs::remove_all(app_data_);
    fs::remove_all(tree_.path());
    fs::create_directories(tree_.path());
    for (const char* name : {"1", "2", "3"}) {
      write(name, name);
    }
    collector.keep();
    addDirective(1, Vexlo::EntityState::Active);
    auto driver = makeDriver(&collector);
    EXPECT_TRUE(driver->start());
    scanNow(*driver, uuidOf(1));
    driver->resume();
    EXPECT_TRUE(eventually([&] { return collector.accepted().size() == 3; }));
    return driver;
  }
  // The next start of the process: a new driver giving its events to `collector`, until directive
  // 1 has no scan left.
  void startUntilCommitted(Collector& collector) {
    const auto driver = makeDriver(&collector);
    ASSERT_TRUE(driver->start());
    driver->resume();
    ASSERT_TRUE(eventually([&] { return storedScans(1) == 0; }));
    driver->pause();
    driver->stop();
  }
  void write(const std::string& name, const std::string& content, bool append = false) {
    std::ofstream(tree_.path() / name, append ? std::ios::app : std::ios::trunc) << content;
  }

  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir tree_;
  fs::path app_data_ = root_.path() / "appdata";
  std::shared_ptr<FIM::FileConfiguration> configuration_;
  Collector collector_;
};

TEST_F(FileDriverTest, CreatedChangedAndDeletedFilesBecomeEvents) {
  vexlo_test::ScopedTimeZone zone("<+02>-2");
  addDirective(1, Vexlo::EntityState::Active);
  const auto driver = makeDriver();
  ASSERT_TRUE(driver->start());
  EXPECT_TRUE(driver->isStarted());
  driver->resume();

  write("a.txt", "12345");
  scanNow(*driver, uuidOf(1));
  ASSERT_TRUE(eventually([&] { return storedScans(1) == 0; }));
  ASSERT_THAT(collector_.texts(), ElementsAre(StartsWith("NEW FILE, Created: ")));
  EXPECT_THAT(collector_.texts()[0], ::testing::HasSubstr(", Size 5 bytes, Owner: "));

  write("a.txt", std::string(20, 'x'), true);
  struct stat facts {};
  ASSERT_EQ(::stat((tree_.path() / "a.txt").c_str(), &facts), 0);
  const std::string modified = pt::to_simple_string(pt::from_time_t(facts.st_mtime) + pt::hours(2));
  scanNow(*driver, uuidOf(1));
  ASSERT_TRUE(eventually([&] { return storedScans(1) == 0; }));
  fs::remove(tree_.path() / "a.txt");
  scanNow(*driver, uuidOf(1));
  ASSERT_TRUE(eventually([&] { return collector_.texts().size() == 3; }));
  EXPECT_EQ(collector_.texts()[1], "CHANGE FILE, Modified: " + modified + ", Size 25 (+20) bytes");
  EXPECT_EQ(collector_.texts()[2], "DELETE FILE, Modified: " + modified);

  FIM::ScanInfo info;
  driver->getScanStatus(uuidOf(1), info);
  EXPECT_EQ(info.size, 0);
  EXPECT_FALSE(info.next_scan.is_special());
  driver->pause();
  driver->stop();
  EXPECT_FALSE(driver->isStarted());
}

TEST_F(FileDriverTest, ARefusedChangeHoldsTheScanAndAPauseOffersEachChangeOnce) {
  addDirective(1, Vexlo::EntityState::Active);
  for (const char* name : {"1", "2", "3", "4", "5"}) {
    write(name, name);
  }
  const auto driver = makeDriver();
  ASSERT_TRUE(driver->start());
  scanNow(*driver, uuidOf(1));

  collector_.refuseAfter(2);
  driver->resume();
  ASSERT_TRUE(eventually([&] { return collector_.refusals() >= 2; }));
  driver->pause();
  EXPECT_EQ(collector_.accepted().size(), 2u);
  EXPECT_EQ(storedScans(1), 1);

  // The two handed over are in the queues: the rest follows them.
  collector_.refuseAfter(-1);
  driver->resume();
  ASSERT_TRUE(eventually([&] { return storedScans(1) == 0; }));
  driver->pause();
  EXPECT_THAT(collector_.accepted(), UnorderedElementsAre("1", "2", "3", "4", "5"));
  fim_test::RawDatabase db(app_data_ / "fim" / uuidOf(1));
  EXPECT_EQ(db.integer("SELECT count(*) FROM master"), 5);
  driver->stop();
}

// A destination that is down holds the first scan's events: the next scan is compared with that
// one and handed over all the same, and the scans are committed in their order once let go.
TEST_F(FileDriverTest, ALaterScanIsHandedWhileAnEarlierOneWaitsAndTheyCommitInOrder) {
  Collector collector;
  const auto driver = threeChangesHandedTo(collector);
  write("4", "4");
  fs::remove(tree_.path() / "1");
  scanNow(*driver, uuidOf(1));
  ASSERT_TRUE(eventually([&] { return collector.accepted().size() == 5; }));
  const Strings texts = collector.texts();
  EXPECT_THAT(texts[3] + " / " + texts[4], ::testing::AllOf(::testing::HasSubstr("NEW FILE"),
                                                            ::testing::HasSubstr("DELETE FILE")));
  const Strings accepted = collector.accepted();
  EXPECT_THAT(Strings(accepted.begin() + 3, accepted.end()), UnorderedElementsAre("1", "4"));
  EXPECT_EQ(storedScans(1), 2);

  // The first scan's events leave the queue: it alone is committed.
  for (int i = 0; i < 3; ++i) {
    collector.release(true);
  }
  ASSERT_TRUE(eventually([&] { return storedScans(1) == 1; }));
  collector.release(true);
  collector.release(true);
  ASSERT_TRUE(eventually([&] { return storedScans(1) == 0; }));
  driver->pause();
  driver->stop();
  fim_test::RawDatabase db(app_data_ / "fim" / uuidOf(1));
  EXPECT_EQ(db.integer("SELECT count(*) FROM master"), 3);
  EXPECT_EQ(collector.accepted().size(), 5u);
}

// A stop, or a crash, while a scan is handed over part-way: the next start offers the changes
// from the first one the queues had not let go (a stop's cache files take them all), and none of
// those before it again; also where that change lies on a later page of the scan's changes.
TEST_F(FileDriverTest, AScanStoppedPartWayIsOfferedFromItsFirstChangeNotLetGo) {
  struct Case {
    bool crash;
    int files;
    int handed;  // before the stop
  };
  const int past_a_page = static_cast<int>(FIM::ChangeSet::kPageSize) + 200;
  for (const Case c : {Case{false, 5, 2}, Case{true, 5, 2}, Case{false, 1200, past_a_page},
                       Case{true, 1200, past_a_page}}) {
    SCOPED_TRACE(std::string(c.crash ? "crash" : "stop") + " after " + std::to_string(c.handed));
    fs::remove_all(app_data_);
    fs::remove_all(tree_.path());
    fs::create_directories(tree_.path());
    Strings names;
    for (int n = 1; n <= c.files; ++n) {
      write(std::to_string(n), std::to_string(n));
      names.push_back(std::to_string(n));
    }
    addDirective(1, Vexlo::EntityState::Active);
    Collector collector;
    collector.keep();
    collector.refuseAfter(c.handed);
    const auto driver = makeDriver(&collector);
    ASSERT_TRUE(driver->start());
    scanNow(*driver, uuidOf(1));
    driver->resume();
    ASSERT_TRUE(eventually([&] { return collector.refusals() >= 1; }));
    for (int n = 0; n < c.handed; ++n) {
      collector.release(true);
    }
    if (c.crash) {
      // What a crash finds is what the driver kept while it waited for room.
      const fs::path progress = app_data_ / "fim" / (uuidOf(1) + ".handed");
      ASSERT_TRUE(eventually([&] {
        std::ifstream file(progress);
        std::int64_t scan_id = 0;
        int let_go = 0;
        return static_cast<bool>(file >> scan_id >> let_go) && let_go == c.handed;
      }));
    }
    driver->pause();
    driver->stop();
    if (!c.crash) {
      driver->commitCachedScans();
    }
    EXPECT_EQ(storedScans(1), 1);

    Collector next;
    ASSERT_NO_FATAL_FAILURE(startUntilCommitted(next));
    Strings both = collector.accepted();
    for (const std::string& name : next.accepted()) {
      both.push_back(name);
    }
    EXPECT_THAT(both, UnorderedElementsAreArray(names));
    EXPECT_FALSE(fs::exists(app_data_ / "fim" / (uuidOf(1) + ".handed")));
  }
}

// A large scan handed over to a destination that sends each change as it comes (no queue ever
// fills): how far it went is kept as it goes, so a crash in the middle reports again at most the
// last kProgressStep changes, not the whole hand-over so far.
TEST_F(FileDriverTest, AHandOverThatNeverWaitsKeepsItsProgressAsItGoes) {
  constexpr int kFiles = 3000;
  constexpr int kCrashAt = 2500;  // accepted when the process would die
  for (int n = 1; n <= kFiles; ++n) {
    write(std::to_string(n), std::to_string(n));
  }
  addDirective(1, Vexlo::EntityState::Active);
  Collector collector;  // keeps nothing: each event is let go once accepted
  int kept = -1;        // what the progress file said then
  collector.onAccept(kCrashAt, [&] {
    std::ifstream text(app_data_ / "fim" / (uuidOf(1) + ".handed"));
    std::int64_t scan_id = 0;
    int let_go = 0;  // none kept yet when the file is not there
    text >> scan_id >> let_go;
    kept = let_go;
  });
  const auto driver = makeDriver(&collector);
  ASSERT_TRUE(driver->start());
  scanNow(*driver, uuidOf(1));
  driver->resume();
  ASSERT_TRUE(eventually([&] { return storedScans(1) == 0; }));
  driver->pause();
  driver->stop();
  EXPECT_EQ(collector.accepted().size(), static_cast<std::size_t>(kFiles));
  EXPECT_GE(kept, kCrashAt - static_cast<int>(FIM::Driver::kProgressStep));
}

TEST_F(FileDriverTest, AScanIsCommittedOnlyOnceEveryEventLeftTheQueue) {
  for (const bool sent : {true, false}) {
    SCOPED_TRACE(sent ? "sent" : "let go");
    Collector collector;
    const auto driver = threeChangesHandedTo(collector);
    ASSERT_EQ(collector.accepted().size(), 3u);
    collector.release(true);
    collector.release(sent);
    driver->pause();
    // One event still waits in the queue: a crash now must find the scan again.
    EXPECT_EQ(storedScans(1), 1);

    driver->resume();
    collector.release(sent);
    ASSERT_TRUE(eventually([&] { return storedScans(1) == 0; }));
    driver->pause();
    driver->stop();
    EXPECT_EQ(collector.accepted().size(), 3u);
  }
}

// A stop while a scan's events wait for delivery: once the service's stop wrote them to the cache
// files, the scan is committed, so the next start does not report them again beside the cache;
// a scan with an event that did not get into a cache file stays, and is reported again.
TEST_F(FileDriverTest, AWaitingScanIsCommittedAtTheStopOnlyWhenTheCacheFilesTookItsEvents) {
  for (const bool all_cached : {true, false}) {
    SCOPED_TRACE(all_cached ? "every event cached" : "one event not cached");
    Collector collector;
    const auto driver = threeChangesHandedTo(collector);
    ASSERT_EQ(collector.accepted().size(), 3u);
    collector.release(true);  // delivered before the stop
    driver->pause();
    driver->stop();
    EXPECT_EQ(storedScans(1), 1);

    // The stop writes the queues to the cache files: the events leave them.
    collector.release(true);
    if (all_cached) {
      collector.release(true);
    }
    driver->commitCachedScans();
    EXPECT_EQ(storedScans(1), all_cached ? 0 : 1);

    // The next start of the process offers what is still uncommitted, from the first change
    // not let go on: the one event that did not get into a cache file.
    Collector next;
    ASSERT_NO_FATAL_FAILURE(startUntilCommitted(next));
    EXPECT_EQ(next.accepted().size(), all_cached ? 0u : 1u);
  }
}

Strings FileDriverTest::deliverNewBaseline() {
  fs::remove_all(app_data_);
  addDirective(1, Vexlo::EntityState::Active);
  Collector first;
  scanAndDeliver(first);
  return first.accepted();
}

void FileDriverTest::scanAndDeliver(Collector& collector) {
  const auto driver = makeDriver(&collector);
  ASSERT_TRUE(driver->start());
  const auto scanner = driver->getScanner(uuidOf(1));
  ASSERT_NE(scanner, nullptr);
  ASSERT_TRUE(eventually([&] { return scanner->canStartScan(); }));
  scanner->start();
  scanner->join();
  driver->resume();
  ASSERT_TRUE(eventually([&] { return storedScans(1) == 0; }));
  driver->pause();
  driver->stop();
}

TEST_F(FileDriverTest, ADirectiveThatCoversAnotherTreeStartsANewBaseline) {
  vexlo_test::TempDir other;
  std::ofstream(other.path() / "b.txt") << "b";
  write("a.txt", "a");
  struct Case {
    std::string name;
    fs::path tree;
    Strings events;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"Unchanged", tree_.path(), {}, false},
      {"OtherTree", other.path(), {"b.txt"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(deliverNewBaseline(), Strings{"a.txt"});

    addDirective(1, Vexlo::EntityState::Active, c.tree);
    vexlo_test::LogCapture capture;
    Collector second;
    scanAndDeliver(second);
    EXPECT_EQ(second.accepted(), c.events);
    for (const auto& text : second.texts()) {
      EXPECT_THAT(text, ::testing::Not(StartsWith("DELETE")));
    }
    EXPECT_EQ(capture.contains("a new baseline starts"), c.logged);
  }
}

// A coverage record a power loss left empty (a new file renamed into place before its text
// reached the disk) says nothing of what the baseline covered: the baseline stays, and the next
// scan reports the one file changed, not every file as new.
TEST_F(FileDriverTest, AnEmptiedCoverageRecordKeepsTheBaseline) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    write(name, name);
  }
  ASSERT_EQ(deliverNewBaseline().size(), 3u);
  const fs::path record = app_data_ / "fim" / (uuidOf(1) + ".covers");
  ASSERT_TRUE(fs::exists(record));
  std::ofstream(record, std::ios::trunc).close();

  write("b.txt", "more", true);
  vexlo_test::LogCapture capture;
  Collector second;
  scanAndDeliver(second);
  EXPECT_EQ(second.accepted(), Strings{"b.txt"});
  EXPECT_THAT(second.texts(), ElementsAre(StartsWith("CHANGE")));
  EXPECT_FALSE(capture.contains("a new baseline starts"));
  EXPECT_TRUE(capture.contains("its baseline is kept"));
  EXPECT_FALSE(fim_test::readFileText(record.string()).empty());
}

TEST_F(FileDriverTest, AChangedFilterKeepsWhatTheDirectiveStillCovers) {
  const std::string all = (tree_.path() / "*").string();
  struct Filters {
    std::string dir_filter;
    std::string exclusions;
    std::uint32_t features;
  };
  struct Case {
    std::string name;
    Filters before;
    Filters after;
    bool scan_waits;  // the change's scan waits for delivery over the edit
    Strings events;   // after the edit, as "<action> <name>"
  };
  const std::vector<Case> cases = {
      {"Exclusions",
       {all, "", 0x10},
       {all, "*.log", 0x10},
       false,
       {"CHANGE a.txt", "CHANGE s/d.txt", "NEW s/e.txt"}},
      {"ExclusionsDropped",
       {all, "*.log", 0x10},
       {all, "", 0x10},
       false,
       {"CHANGE a.txt", "CHANGE s/d.txt", "NEW b.log", "NEW n.log", "NEW s/e.txt"}},
      {"NoLongerRecursive",
       {all, "", 0x10},
       {tree_.path().string(), "", 0},
       false,
       {"CHANGE a.txt", "NEW n.log"}},
      {"OtherFolders",
       {all, "", 0x10},
       {(tree_.path() / "s*").string(), "", 0x10},
       false,
       {"CHANGE a.txt", "NEW n.log", "CHANGE s/d.txt", "NEW s/e.txt"}},
      {"ScanWaitsOverTheEdit",
       {all, "", 0x10},
       {all, "*.log", 0x10},
       true,
       {"CHANGE a.txt", "CHANGE s/d.txt", "NEW s/e.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_data_);
    fs::remove_all(tree_.path());
    fs::create_directories(tree_.path() / "o");
    fs::create_directories(tree_.path() / "s");
    write("a.txt", "a");
    write("b.log", "b");
    write("o/c.txt", "c");
    write("s/d.txt", "d");
    addFilteredDirective(1, Vexlo::EntityState::Active, c.before.dir_filter, c.before.exclusions,
                         c.before.features);
    Collector first;
    scanAndDeliver(first);
    ASSERT_FALSE(first.accepted().empty());

    // Changes made before the edit: one file appended to in each folder, one file added.
    write("a.txt", "more", true);
    write("s/d.txt", "more", true);
    write("n.log", "n");
    write("s/e.txt", "e");
    if (c.scan_waits) {
      const auto driver = makeDriver();
      ASSERT_TRUE(driver->start());
      scanNow(*driver, uuidOf(1));
      driver->stop();
      ASSERT_EQ(storedScans(1), 1);
    }
    addFilteredDirective(1, Vexlo::EntityState::Active, c.after.dir_filter, c.after.exclusions,
                         c.after.features);
    vexlo_test::LogCapture capture;
    Collector second;
    second.relativeTo(tree_.path());
    const auto driver = resumedDriver(second);
    if (!c.scan_waits) {
      scanNow(*driver, uuidOf(1));
    }
    ASSERT_TRUE(eventually([&] { return storedScans(1) == 0; }));
    // The next scan finds the tree as the first one after the edit left it.
    scanNow(*driver, uuidOf(1));
    ASSERT_TRUE(eventually([&] { return storedScans(1) == 0; }));
    driver->pause();
    driver->stop();
    Strings events;
    for (const auto& text : second.texts()) {
      events.push_back(text.substr(0, text.find(' ')));
    }
    Strings named;
    for (std::size_t i = 0; i < events.size(); ++i) {
      named.push_back(events[i] + " " + second.paths()[i]);
    }
    EXPECT_THAT(named, UnorderedElementsAreArray(c.events));
    EXPECT_FALSE(capture.contains("a new baseline starts"));
  }
}

// A stop in the middle of a large hand-over, then an exclusion added before the next start (the
// console's edit restarts the module so): the next start goes on after the changes already handed
// that the directive still covers, and hands none of them again.
TEST_F(FileDriverTest, AStopMidHandOverThenAnExclusionRepeatsNoHandedChange) {
  constexpr int kPairs = 700;  // a .txt and a .log each: more than two pages of changes
  constexpr int kHanded = 900;
  const std::string all = (tree_.path() / "*").string();
  Strings texts;
  for (int n = 0; n < kPairs; ++n) {
    const std::string stem = "f" + std::to_string(n);
    write(stem + ".txt", "t");
    write(stem + ".log", "l");
    texts.push_back(stem + ".txt");
  }
  addFilteredDirective(1, Vexlo::EntityState::Active, all, "", 0x10);
  Collector baseline;
  scanAndDeliver(baseline);
  ASSERT_EQ(baseline.accepted().size(), 2u * kPairs);

  for (int n = 0; n < kPairs; ++n) {
    write("f" + std::to_string(n) + ".txt", "more", true);
    write("f" + std::to_string(n) + ".log", "more", true);
  }
  Collector first;
  first.keep();
  first.refuseAfter(kHanded);
  const auto driver = makeDriver(&first);
  ASSERT_TRUE(driver->start());
  scanNow(*driver, uuidOf(1));
  driver->resume();
  ASSERT_TRUE(eventually([&] { return first.refusals() >= 1; }));
  for (int n = 0; n < kHanded; ++n) {
    first.release(true);
  }
  driver->pause();
  driver->stop();
  ASSERT_EQ(storedScans(1), 1);

  addFilteredDirective(1, Vexlo::EntityState::Active, all, "*.log", 0x10);
  Collector next;
  ASSERT_NO_FATAL_FAILURE(startUntilCommitted(next));
  Strings both;
  for (const std::string& name : first.accepted()) {
    if (name.ends_with(".txt")) {
      both.push_back(name);
    }
  }
  for (const std::string& name : next.accepted()) {
    EXPECT_TRUE(name.ends_with(".txt")) << name;
    both.push_back(name);
  }
  EXPECT_THAT(both, UnorderedElementsAreArray(texts));
}

TEST_F(FileDriverTest, ARefusedChangeWaitsForRoomAndNotForAPass) {
  // A queue of 100 events whose delivery side sends one event at a time and, after each refused
  // offer, tells the waiting driver that there is room, as the service does. The queue is shared:
  // at first other sources keep it full, so the offer after each of the first kTaken notices is
  // refused again. The pass is an hour, and the driver's own bound on a wait doubles after every
  // wait that ended without a notice and found no room (10 ms, 20 ms, ... 10 ms x 2^20 in all):
  // only the notices, each ending the wait at once, can bring every change through in time.
  constexpr int kFiles = 1000;
  constexpr std::size_t kQueued = 100;
  constexpr int kTaken = 20;
  for (int i = 0; i < kFiles; ++i) {
    write("f" + std::to_string(i), std::to_string(i));
  }
  addDirective(1, Vexlo::EntityState::Active);
  std::mutex mutex;
  std::vector<std::shared_ptr<Vexlo::Event>> queue;  // null: another source's event
  int accepted = 0;
  int refused = 0;
  const auto driver = std::make_shared<FIM::FileDriver>(
      configuration_,
      [&](const std::shared_ptr<Vexlo::Event>& event) -> boost::logic::tribool {
        std::lock_guard lock(mutex);
        if (queue.size() >= kQueued) {
          ++refused;
          return false;
        }
        queue.push_back(event);
        ++accepted;
        return queue.size() == kQueued ? boost::logic::tribool(boost::logic::indeterminate)
                                       : boost::logic::tribool(true);
      },
      std::chrono::hours(1));
  ASSERT_TRUE(driver->start());
  scanNow(*driver, uuidOf(1));
  std::atomic<bool> delivering{true};
  int taken = 0;
  std::thread delivery([&] {
    int refused_when_told = 0;
    while (delivering) {
      bool tell = false;
      {
        std::lock_guard lock(mutex);
        if (!queue.empty()) {
          if (queue.front()) {
            queue.front()->setSent();
          }
          queue.erase(queue.begin());
        }
        if (taken < kTaken) {
          queue.resize(kQueued);  // the other sources take the room at once
        }
        // Once for each refused offer: a notice answers the wait that the refusal began.
        tell = refused > refused_when_told && driver->waitsForRoom();
        if (tell) {
          refused_when_told = refused;
          taken += taken < kTaken ? 1 : 0;
        }
      }
      if (tell) {
        driver->roomAgain();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  driver->resume();
  const bool all = eventually([&] {
    std::lock_guard lock(mutex);
    return accepted == kFiles;
  });
  delivering = false;
  delivery.join();
  driver->pause();
  driver->stop();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(all) << accepted << " of " << kFiles << " offered changes taken";
  EXPECT_EQ(taken, kTaken);  // the other sources did take the room
}

TEST_F(FileDriverTest, AnEmptiedOrRemovedStoreIsSaidSoAndStaysOnThePages) {
  write("a.txt", "a");
  write("b.txt", "b");
  const fs::path store = app_data_ / "fim" / uuidOf(1);
  const fs::path aside = store.string() + ".damaged";
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"Emptied", [&] { fs::resize_file(store, 0); }, " is empty"},
      {"Removed", [&] { fs::remove(store); }, " is missing"},
      // Without its coverage record the store is still known as made once.
      {"RemovedWithItsRecord",
       [&] {
         fs::remove(store);
         fs::remove(store.string() + ".covers");
       },
       " is missing"},
  };
  // One start of a new driver: its start notices, the ERROR lines naming the store, the changes
  // its first scan delivered.
  struct Run {
    Strings notices;
    int errors = 0;
    Strings accepted;
  };
  const auto run = [&](bool scan) {
    Run result;
    vexlo_test::LogCapture capture;
    Collector collector;
    const auto driver = makeDriver(&collector);
    EXPECT_TRUE(driver->start());
    result.notices = driver->getErrors();
    if (scan) {
      driver->resume();
      scanNow(*driver, uuidOf(1));
      EXPECT_TRUE(eventually([&] { return storedScans(1) == 0; }));
      driver->pause();
    }
    driver->stop();
    for (const auto& record : capture.records()) {
      if (record.severity == Vexlo::log::severity_level::error &&
          record.message.find(store.string()) != std::string::npos) {
        ++result.errors;
      }
    }
    result.accepted = collector.accepted();
    return result;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(deliverNewBaseline().size(), 2u);

    c.damage();
    const Run damaged = run(true);
    ASSERT_EQ(damaged.notices.size(), 1u);
    EXPECT_THAT(damaged.notices[0], ::testing::HasSubstr(store.string() + c.said));
    EXPECT_EQ(damaged.errors, 1);
    EXPECT_THAT(damaged.accepted, UnorderedElementsAre("a.txt", "b.txt"));
    ASSERT_TRUE(fs::exists(aside));
    const std::string first_aside = fim_test::readFileText(aside);

    // After a restart the pages still say it while the set-aside file is there; nothing is
    // logged as an error again and the new baseline holds.
    const Run restarted = run(true);
    ASSERT_EQ(restarted.notices.size(), 1u);
    EXPECT_THAT(restarted.notices[0], ::testing::HasSubstr(uuidOf(1) + ".damaged"));
    EXPECT_EQ(restarted.errors, 0);
    EXPECT_TRUE(restarted.accepted.empty());

    // A second damage keeps the first set-aside file as it was.
    c.damage();
    const Run again = run(false);
    EXPECT_EQ(again.errors, 1);
    EXPECT_EQ(again.notices.size(), 2u);
    EXPECT_EQ(fim_test::readFileText(aside), first_aside);

    // Once the set-aside files are gone, so is the notice.
    for (const auto& entry : fs::directory_iterator(store.parent_path())) {
      if (entry.path().filename().string().find(".damaged") != std::string::npos) {
        fs::remove(entry.path());
      }
    }
    EXPECT_TRUE(run(false).notices.empty());

    // While the module runs, the pass that finds it says so, once no scan runs on the store.
    vexlo_test::LogCapture capture;
    Collector collector;
    const auto driver = resumedDriver(collector);
    c.damage();
    ASSERT_TRUE(eventually([&] { return !driver->getErrors().empty(); }));
    EXPECT_THAT(driver->getErrors(),
                ElementsAre(::testing::HasSubstr(store.string() + c.said)));
    EXPECT_TRUE(fs::exists(aside));
    scanNow(*driver, uuidOf(1));
    EXPECT_TRUE(eventually([&] { return storedScans(1) == 0; }));
    driver->pause();
    driver->stop();
    EXPECT_THAT(collector.accepted(), UnorderedElementsAre("a.txt", "b.txt"));
  }
}

TEST_F(FileDriverTest, ADamagedStoreIsSetAsideOnceAndANewBaselineStarts) {
  write("a.txt", "a");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"NoDatabase",
       [](const fs::path& store) { std::ofstream(store) << std::string(4096, 'x'); }},
      {"DamagedPages",
       [](const fs::path& store) {
         // Every page after the first: the schema reads, the baseline does not.
         const auto size = fs::file_size(store);
         std::fstream file(store, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(8192);
         file << std::string(size - 8192, '\xa5');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_data_);
    addDirective(1, Vexlo::EntityState::Active);
    const fs::path store = app_data_ / "fim" / uuidOf(1);
    if (c.name == "DamagedPages") {
      for (int i = 0; i < 300; ++i) {
        write("f" + std::to_string(i), std::string(100, 'f'));
      }
      Collector first;
      scanAndDeliver(first);
    } else {
      fs::create_directories(store.parent_path());
    }
    c.damage(store);

    vexlo_test::LogCapture capture;
    Collector collector;
    const auto driver = resumedDriver(collector);
    const auto scanner = driver->getScanner(uuidOf(1));
    ASSERT_TRUE(eventually([&] { return fs::exists(store.string() + ".damaged"); }));
    ASSERT_TRUE(eventually([&] { return scanner->canStartScan(); }));
    scanner->start();
    scanner->join();
    ASSERT_TRUE(eventually([&] { return storedScans(1) == 0; }));
    const auto errors = driver->getErrors();
    driver->pause();
    driver->stop();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::HasSubstr(store.string() + " is damaged"));
    int damaged_lines = 0;
    for (const auto& record : capture.records()) {
      damaged_lines += record.message.find(" is damaged") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(damaged_lines, 1);
    EXPECT_THAT(collector.accepted(), ::testing::Contains("a.txt"));
  }
}

TEST_F(FileDriverTest, StartKeepsWhatBelongsToADirectiveAndRemovesTheRest) {
  addDirective(1, Vexlo::EntityState::Active);
  addDirective(2, Vexlo::EntityState::Off);
  const fs::path stores = app_data_ / "fim";
  fs::create_directories(stores);
  for (const std::string& name :
       {uuidOf(2), uuidOf(2) + "-journal", uuidOf(2) + ".damaged", uuidOf(3),
        uuidOf(3) + ".covers", std::string("stray.txt")}) {
    std::ofstream(stores / name) << "x";
  }
  const auto driver = makeDriver();
  ASSERT_TRUE(driver->start());
  Strings left;
  for (const auto& entry : fs::directory_iterator(stores)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, UnorderedElementsAre(uuidOf(1), uuidOf(1) + ".covers", uuidOf(2),
                                         uuidOf(2) + "-journal", uuidOf(2) + ".damaged"));
  // Beside the folder, so that it outlives the folder.
  EXPECT_EQ(fim_test::readFileText(app_data_ / "fim.baselines"),
            uuidOf(1) + "\n" + uuidOf(2) + "\n");
  EXPECT_EQ(driver->getScanner(uuidOf(2)), nullptr);
  driver->pause();
  driver->stop();
}

// The manager's layer, read first, on a state file system that is full at boot: it cannot be
// read until space comes back.
class ManagerLayerOnAFullDisk : public Vexlo::SettingsSource {
public:
  ManagerLayerOnAFullDisk() : SettingsSource(false) {}
  bool isAvailable() const override { return true; }
  bool read(boost::property_tree::ptree&, std::int32_t) override { return !disk_full; }
  std::string describe() const override { return "Registry:SOFTWARE\\Quorvane\\VexloWEC-Remote"; }
  bool disk_full = true;
};

// A start whose settings load failed has none of the stored directives in its list: it removes
// no store, not even one set aside as damaged, and keeps the note of the baselines made. Once the
// settings are read whole, a store no directive claims goes as before (directive 1 is switched
// off, so that its hand-made store is only kept, never opened).
TEST_F(FileDriverTest, AStartAfterAFailedSettingsLoadRemovesNoStore) {
  vexlo_test::importLocalText(vexlo_test::kLocalKey + "\\FIM]\n\"FIM1\"=\"type=0,alg=1," +
                              "criticality=1,2,2,2,3,3,0,0,0,0,schedule=@midnight,dirfilter=\\\"" +
                              tree_.path().string() + "/*\\\",filefilter=\\\"*\\\"," +
                              "exclusions=\\\"\\\",features=16,state=0,uuid=" + uuidOf(1) +
                              "\"\n");
  ManagerLayerOnAFullDisk manager;
  vexlo_test::FakeSystem system;
  vexlo_test::TestAgentConfiguration settings{system};
  settings.addSource(1, &manager, "Remote", 5000);
  settings.addModuleConfiguration("FIM", configuration_);
  const vexlo_test::ProgramLayers layers(settings);
  const fs::path stores = app_data_ / "fim";
  fs::create_directories(stores);
  const Strings made = {uuidOf(1),  uuidOf(1) + ".covers", uuidOf(1) + "-journal",
                        uuidOf(2),  uuidOf(2) + ".covers", uuidOf(3) + ".damaged"};
  for (const std::string& name : made) {
    std::ofstream(stores / name) << "x";
  }
  const std::string baselines = uuidOf(1) + "\n" + uuidOf(2) + "\n" + uuidOf(3) + "\n";
  std::ofstream(app_data_ / "fim.baselines") << baselines;
  const auto left = [&] {
    Strings names;
    for (const auto& entry : fs::directory_iterator(stores)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };

  ASSERT_FALSE(settings.load(0));
  auto driver = makeDriver();
  ASSERT_TRUE(driver->start());
  EXPECT_THAT(left(), UnorderedElementsAreArray(made));
  EXPECT_EQ(fim_test::readFileText(app_data_ / "fim.baselines"), baselines);
  driver->stop();

  manager.disk_full = false;
  ASSERT_TRUE(settings.load(0));
  driver = makeDriver();
  ASSERT_TRUE(driver->start());
  EXPECT_THAT(left(), UnorderedElementsAre(uuidOf(1), uuidOf(1) + ".covers",
                                           uuidOf(1) + "-journal"));
  EXPECT_EQ(fim_test::readFileText(app_data_ / "fim.baselines"), uuidOf(1) + "\n");
  driver->stop();
}

TEST_F(FileDriverTest, AStoreFolderThatCannotBeMadeFailsTheStart) {
  addDirective(1, Vexlo::EntityState::Active);
  fs::create_directories(app_data_.parent_path());
  std::ofstream(app_data_) << "a file where the folder should be";
  const auto driver = makeDriver();
  EXPECT_FALSE(driver->start());
  EXPECT_FALSE(driver->isStarted());
  ASSERT_EQ(driver->getErrors().size(), 1u);
  EXPECT_THAT(driver->getErrors()[0], StartsWith("Failed to create store directory: "));
  EXPECT_EQ(driver->getScanner(uuidOf(1)), nullptr);
  driver->pause();
  driver->stop();
  EXPECT_TRUE(driver->getErrors().empty());

  // Once the folder can be made, the next start runs the directive's scans.
  fs::remove(app_data_);
  ASSERT_TRUE(driver->start());
  driver->resume();
  write("a.txt", "x");
  scanNow(*driver, uuidOf(1));
  EXPECT_TRUE(eventually([&] { return collector_.accepted().size() == 1; }));
  FIM::ScanInfo info;
  driver->getScanStatus(uuidOf(1), info);
  EXPECT_FALSE(info.next_scan.is_special());
  driver->pause();
  driver->stop();
}

// The events of one registry driver run as "<value path>: <description>": start, one scan of
// directive 1, its events taken until the scan is committed, stop. `started` looks at the
// driver once it started.
Strings registryRun(const std::shared_ptr<FIM::RegistryConfiguration>& configuration,
                    const std::function<void(FIM::RegistryDriver&)>& started = {}) {
  std::mutex mutex;
  Strings events;
  const auto driver = std::make_shared<FIM::RegistryDriver>(
      configuration,
      [&](const std::shared_ptr<Vexlo::Event>& event) -> boost::logic::tribool {
        const auto value = std::dynamic_pointer_cast<FIM::RegistryEvent>(event);
        std::lock_guard lock(mutex);
        events.push_back(value->getKeyName() + ": " + value->description());
        return true;
      },
      kQuickPass);
  EXPECT_TRUE(driver->start());
  if (started) {
    started(*driver);
  }
  const auto scanner = driver->getScanner(uuidOf(1));
  EXPECT_NE(scanner, nullptr);
  if (scanner != nullptr && scanner->canStartScan()) {
    scanner->start();
    scanner->join();
    driver->resume();
    fim_test::RawDatabase db(configuration->getStoreDirectory() / uuidOf(1));
    EXPECT_TRUE(eventually([&] { return db.integer("SELECT count(*) FROM scan") == 0; }));
    driver->pause();
  }
  driver->stop();
  std::lock_guard lock(mutex);
  return events;
}

// Directive 1 of the registry module over SOFTWARE\Demo and what is below it.
void putRegistryDirective(FIM::Configuration& configuration, const std::string& inclusions,
                          const std::string& exclusions = "") {
  auto directive = std::make_shared<FIM::RegistryScanDirective>();
  directive->setFilters(oslayer::registry::HKEY_LOCAL_MACHINE, 0, "SOFTWARE\\Demo\\*", inclusions,
                        exclusions);
  directive->setSchedule(FIM::makeSchedule("@midnight"));
  directive->setUuid(uuidOf(1));
  directive->setState(Vexlo::EntityState::Active);
  boost::lock_guard<FIM::Configuration> lock(configuration);
  configuration.addScanDirective(directive);
}

// Writes the text value `name` of the key `key_path` below HKEY_LOCAL_MACHINE, making the key.
void writeRegistryText(const std::string& key_path, const std::string& name,
                       const std::string& value) {
  const Vexlo::WinRegistry key(oslayer::registry::HKEY_LOCAL_MACHINE, key_path);
  ASSERT_TRUE(key.createKey(""));
  const auto handle = key.openKey(false);
  ASSERT_TRUE(key.setStringValue(handle, name, value));
  oslayer::registry::closeKey(handle);
}

TEST(RegistryDriver, ValuesOfItsDirectivesBecomeRegistryEvents) {
  vexlo_test::TempStateRoot root;
  writeRegistryText("SOFTWARE\\Demo", "Version", "1.0");
  const auto configuration = std::make_shared<FIM::RegistryConfiguration>(root.path() / "appdata");
  putRegistryDirective(*configuration, "*");
  // A file directive in the registry module's list is none of its business.
  auto file_directive = std::make_shared<FIM::FileScanDirective>();
  file_directive->setFilters(0x10, "/tmp/*", "*", "");
  file_directive->setSchedule(FIM::makeSchedule("@midnight"));
  file_directive->setUuid(uuidOf(2));
  file_directive->setState(Vexlo::EntityState::Active);
  {
    boost::lock_guard<FIM::Configuration> lock(*configuration);
    configuration->addScanDirective(file_directive);
  }
  const Strings events = registryRun(configuration, [](FIM::RegistryDriver& driver) {
    EXPECT_EQ(driver.getScanner(uuidOf(2)), nullptr);
  });
  EXPECT_THAT(events,
              ElementsAre("HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo\\Version: NEW REGISTRY VALUE, "
                          "Type: REG_SZ, Size 3"));
}

TEST(RegistryDriver, AChangedFilterKeepsTheValuesTheDirectiveStillCovers) {
  vexlo_test::TempStateRoot root;
  writeRegistryText("SOFTWARE\\Demo", "Version", "1.0");
  writeRegistryText("SOFTWARE\\Demo", "Other", "x");
  writeRegistryText("SOFTWARE\\Demo\\Sub", "Level", "1");
  const auto configuration = std::make_shared<FIM::RegistryConfiguration>(root.path() / "appdata");
  putRegistryDirective(*configuration, "*");
  EXPECT_EQ(registryRun(configuration).size(), 3u);

  // Both values changed before the edit; the new filter covers only the first.
  writeRegistryText("SOFTWARE\\Demo", "Version", "2.0");
  writeRegistryText("SOFTWARE\\Demo\\Sub", "Level", "2");
  putRegistryDirective(*configuration, "Vers*");
  EXPECT_THAT(registryRun(configuration),
              ElementsAre("HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo\\Version: CHANGE REGISTRY VALUE"));
}

// A directive over 50 subkeys whose exclusions change from "tmp*" to "b": the values named "b"
// leave the baseline without a report, instead of one DELETE each at the next scan, and those
// named "tmpx" come as new.
TEST(RegistryDriver, AnAddedValueExclusionDropsTheValuesItNamesInSilence) {
  vexlo_test::TempStateRoot root;
  for (int n = 0; n < 50; ++n) {
    const std::string key = "SOFTWARE\\Demo\\K" + std::to_string(n);
    writeRegistryText(key, "a", "x");
    writeRegistryText(key, "b", "1");
    writeRegistryText(key, "tmpx", "skip");
  }
  const auto configuration = std::make_shared<FIM::RegistryConfiguration>(root.path() / "appdata");
  putRegistryDirective(*configuration, "*", "tmp*");
  EXPECT_EQ(registryRun(configuration).size(), 100u);

  putRegistryDirective(*configuration, "*", "b");
  const Strings events = registryRun(configuration);
  EXPECT_EQ(events.size(), 50u);
  EXPECT_THAT(events, ::testing::Each(::testing::HasSubstr("\\tmpx: NEW REGISTRY VALUE")));
}

// The registry module's configuration as the agent loads it, from the stored text of RIM1.
std::shared_ptr<FIM::RegistryConfiguration> loadRegistryDirective(const fs::path& app_data,
                                                                  const std::string& text) {
  vexlo_test::importLocalText(
      vexlo_test::kLocalKey + "\\RIM]\n\"RIM1\"=\"" +
      boost::replace_all_copy(boost::replace_all_copy(text, "\\", "\\\\"), "\"", "\\\"") + "\"\n");
  auto configuration = std::make_shared<FIM::RegistryConfiguration>(app_data);
  vexlo_test::FakeSystem system;
  vexlo_test::TestAgentConfiguration settings{system};
  settings.addModuleConfiguration("RIM", configuration);
  const vexlo_test::ProgramLayers layers(settings);
  EXPECT_TRUE(settings.load(0));
  return configuration;
}

// A baselined directive whose edited text is refused (a "\\" in its exclusions) keeps its store,
// its coverage record and its place in the baselines note while the text stays refused; once the
// text is put right, the next scan reports what changed meanwhile, not every value as new.
TEST(RegistryDriver, ARefusedDirectiveKeepsItsBaselineUntilItsTextIsPutRight) {
  vexlo_test::TempStateRoot root;
  for (int n = 0; n < 20; ++n) {
    writeRegistryText("SOFTWARE\\Demo\\K" + std::to_string(n), "Name",
                      "value-" + std::to_string(n));
  }
  const fs::path app_data = root.path() / "appdata";
  const auto text = [](const std::string& exclusions) {
    return "type=1,alg=1,criticality=2,5,5,5,5,5,0,0,0,0,schedule=@midnight,"
           "regrootkey=\"HKEY_LOCAL_MACHINE\",pathfilter=\"SOFTWARE\\Demo\\*\",inclusions=\"*\","
           "exclusions=\"" +
           exclusions + "\",features=16,state=1,uuid=" + uuidOf(1);
  };
  EXPECT_EQ(registryRun(loadRegistryDirective(app_data, text(""))).size(), 20u);
  const fs::path store = app_data / "rim" / uuidOf(1);
  const std::string coverage = fim_test::readFileText(store.string() + ".covers");
  ASSERT_FALSE(coverage.empty());

  writeRegistryText("SOFTWARE\\Demo\\K7", "Name", "tampered");
  const auto refused = loadRegistryDirective(app_data, text("*\\Num"));
  {
    boost::lock_guard<FIM::Configuration> lock(*refused);
    ASSERT_EQ(refused->getUnloadedDirectives().size(), 1u);
  }
  const auto driver = std::make_shared<FIM::RegistryDriver>(refused);
  ASSERT_TRUE(driver->start());
  EXPECT_EQ(driver->getScanner(uuidOf(1)), nullptr);
  driver->stop();
  EXPECT_TRUE(fs::exists(store));
  EXPECT_EQ(fim_test::readFileText(store.string() + ".covers"), coverage);
  EXPECT_EQ(fim_test::readFileText(app_data / "rim.baselines"), uuidOf(1) + "\n");

  EXPECT_THAT(registryRun(loadRegistryDirective(app_data, text(""))),
              ElementsAre("HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo\\K7\\Name: CHANGE REGISTRY VALUE, "
                          "Size 8 (+1)"));
}

}  // namespace
