#include "logaudit/driver.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs_test_support.h"
#include "logaudit/configuration.h"
#include "logaudit/filter.h"
#include "logaudit/log_event.h"
#include "logaudit/watch.h"
#include "logaudit/watch_directive.h"
#include "support/log_capture.h"
#include "support/polling.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/common.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

constexpr auto kDeadline = std::chrono::seconds(30);

void append(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// The service's side: keeps every event it takes, and answers from a script first.
class Capture {
 public:
  boost::logic::tribool take(const std::shared_ptr<Vexlo::Event>& event) {
    std::lock_guard lock(mutex_);
    auto* log_event = dynamic_cast<LogAudit::Event*>(event.get());
    offered_.push_back(log_event->getText());
    boost::logic::tribool answer = !refusing_;
    if (!refusing_ && !script_.empty()) {
      answer = script_.front();
      script_.erase(script_.begin());
    }
    if (answer || boost::logic::indeterminate(answer)) {
      if (hold) {
        held.push_back(event);  // still on its way to the collector
      } else {
        event->setSent();
      }
      texts_.push_back(log_event->getText());
      sources_.push_back(event->getSourceType() + " " + log_event->getFilePath());
    }
    changed_.notify_all();
    return answer;
  }
  // Waits until `count` events were taken (or the deadline passed); the texts taken.
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kDeadline, [&] { return texts_.size() >= count; });
    return texts_;
  }
  // Every event is refused until this is called with false (a queue that stays full).
  void refuseAll(bool refusing) {
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
  }
  void script(std::vector<boost::logic::tribool> answers) {
    std::lock_guard lock(mutex_);
    script_ = std::move(answers);
  }
  // Waits until `count` texts were offered (or the deadline passed).
  void waitForOffers(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kDeadline, [&] { return offered_.size() >= count; });
  }
  std::vector<std::string> offered() {
    std::lock_guard lock(mutex_);
    return offered_;
  }
  std::vector<std::string> sources() {
    std::lock_guard lock(mutex_);
    return sources_;
  }

  bool hold = false;  // set before the driver starts
  std::vector<std::shared_ptr<Vexlo::Event>> held;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<boost::logic::tribool> script_;
  bool refusing_ = false;
  std::vector<std::string> texts_;
  std::vector<std::string> offered_;
  std::vector<std::string> sources_;
};

class DriverTest : public testing::Test {
 protected:
  DriverTest() : configuration(std::make_shared<LogAudit::Configuration>()), driver(configuration) {
    auto filter = std::make_shared<LogAudit::Filter>();
    filter->setState(Vexlo::EntityState::Active);
    configuration->addFilter(filter);
    driver.setEventCallback(
        [this](const std::shared_ptr<Vexlo::Event>& event) { return capture.take(event); });
  }
  ~DriverTest() override { driver.stop(); }

  std::shared_ptr<LogAudit::WatchDirective> addDirective(const std::string& file_filter,
                                                         Vexlo::EntityState state,
                                                         std::int32_t log_type = 0) {
    auto directive = std::make_shared<LogAudit::WatchDirective>();
    directive->set(0, {log_type, ""}, {0, "1"}, {0, "1"}, dir.path().string(), file_filter);
    directive->setState(state);
    directive->setUuid("uuid-" + file_filter);
    configuration->addWatchDirective(directive);
    return directive;
  }

  void letGoWhileRead(bool renamed);

  vexlo_test::TempStateRoot root;
  vexlo_test::TempDir dir;
  std::shared_ptr<LogAudit::Configuration> configuration;
  Capture capture;
  LogAudit::Driver driver;
};

TEST_F(DriverTest, AppendedLinesBecomeEvents) {
  append(dir.path() / "app.log", "old line\n");
  addDirective("app.log", Vexlo::EntityState::Active);
  driver.start();
  append(dir.path() / "app.log", "first\nsecond\n");
  driver.resume();
  EXPECT_THAT(capture.waitFor(2), ElementsAre("first", "second"));
  EXPECT_THAT(capture.sources(), ElementsAre("GenericLog " + (dir.path() / "app.log").string(),
                                             "GenericLog " + (dir.path() / "app.log").string()));
}

TEST_F(DriverTest, RefusedEventIsOfferedFirstAgainAndNothingIsLost) {
  addDirective("app.log", Vexlo::EntityState::Active);
  append(dir.path() / "app.log", "");
  driver.start();
  capture.script({true, false});
  append(dir.path() / "app.log", "one\ntwo\nthree\n");
  driver.resume();
  EXPECT_THAT(capture.waitFor(3), ElementsAre("one", "two", "three"));
  EXPECT_THAT(capture.offered(), ElementsAre("one", "two", "two", "three"));
}

TEST_F(DriverTest, QueueFullAnswerEndsTheMatchOnlyAfterItsLastText) {
  auto directive = addDirective("app.log", Vexlo::EntityState::Active);
  append(dir.path() / "app.log", "");
  driver.start();
  capture.script({boost::logic::indeterminate, true, boost::logic::indeterminate});
  append(dir.path() / "app.log", "a\nb\nc\n");
  driver.resume();
  EXPECT_THAT(capture.waitFor(3), ElementsAre("a", "b", "c"));
  EXPECT_THAT(capture.offered(), ElementsAre("a", "b", "c"));
}

TEST_F(DriverTest, RoomAgainEndsTheFullQueueWait) {
  // Only the notice can end this wait within the test's deadline.
  driver.setFullQueueWaitForTest(std::chrono::hours(1));
  addDirective("app.log", Vexlo::EntityState::Active);
  append(dir.path() / "app.log", "");
  driver.start();
  capture.script({false});
  append(dir.path() / "app.log", "one\n");
  driver.resume();
  capture.waitForOffers(1);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!driver.waitsForRoom() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(driver.waitsForRoom());
  driver.roomAgain();
  EXPECT_THAT(capture.waitFor(1), ElementsAre("one"));
  EXPECT_FALSE(driver.waitsForRoom());
}

// The process runs out of descriptors for two passes of the watch's observer (about 10 seconds)
// while it reads: once they are back, every line arrives, and none twice.
TEST_F(DriverTest, RunningOutOfDescriptorsForAWhileSendsNoLineTwice) {
  vexlo_test::LogCapture log;
  const auto passes = [&] {
    std::size_t count = 0;
    for (const auto& record : log.records()) {
      count += record.message.find("Scan Finished") != std::string::npos ? 1 : 0;
    }
    return count;
  };
  const auto waitForPasses = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (passes() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return passes() >= count;
  };
  addDirective("*.log", Vexlo::EntityState::Active);
  const auto a = dir.path() / "a.log";
  const auto b = dir.path() / "b.log";
  append(a, "");
  append(b, "");
  driver.start();
  driver.resume();
  append(a, "a 1\n");
  append(b, "b 1\n");
  ASSERT_EQ(capture.waitFor(2).size(), 2u);
  // A pass of the monitor after the set-up's: the observer knows both files.
  ASSERT_TRUE(waitForPasses(2));
  append(a, "a 2\n");  // written before the shortage: writing takes a descriptor too
  {
    logaudit_test::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.exhausted());
    ASSERT_TRUE(waitForPasses(passes() + 2)) << "no pass ran while descriptors were out";
  }
  ASSERT_TRUE(waitForPasses(passes() + 1)) << "no pass ran once descriptors were back";
  append(b, "b 2\n");
  append(a, "a 3\n");
  capture.waitFor(5);
  ASSERT_TRUE(waitForPasses(passes() + 1));
  append(a, "last\n");
  EXPECT_THAT(capture.waitFor(6),
              UnorderedElementsAre("a 1", "b 1", "a 2", "b 2", "a 3", "last"));
}

// A file the watch lets go while most of it is unread, held back by a full queue: deleted, or
// renamed to a name the watch does not read and followed by a new file under its name once the
// watch saw the name empty. Every line of it arrives, and then the new file's.
void DriverTest::letGoWhileRead(bool renamed) {
  auto directive = addDirective("*.log", Vexlo::EntityState::Active);
  const auto log = dir.path() / "app.log";
  driver.start();
  driver.resume();
  // Made after the start, so that the watch's passes know the file and see it go.
  append(log, "first\n");
  ASSERT_THAT(capture.waitFor(1), ElementsAre("first"));
  capture.refuseAll(true);
  std::vector<std::string> lines{"first"};
  std::string block;
  for (int n = 0; block.size() <= 3 * LogAudit::Watch::kReadCap; ++n) {
    lines.push_back("line " + std::to_string(n) + std::string(90, '.'));
    block += lines.back() + "\n";
  }
  append(log, block);
  capture.waitForOffers(2);
  if (renamed) {
    std::filesystem::rename(log, dir.path() / "app.log.1");
  } else {
    std::filesystem::remove(log);
  }
  const auto listed = [&](bool empty) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (driver.getMatchingFileList(*directive).empty() != empty &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return driver.getMatchingFileList(*directive).empty() == empty;
  };
  ASSERT_TRUE(listed(true)) << "the watch did not see the file go";
  if (renamed) {
    append(log, "new 0\nnew 1\n");
    lines.insert(lines.end(), {"new 0", "new 1"});
    ASSERT_TRUE(listed(false)) << "the watch did not see the new file";
  }
  capture.refuseAll(false);
  EXPECT_EQ(capture.waitFor(lines.size()), lines);
}

TEST_F(DriverTest, AFileDeletedWhileItIsReadIsReadToItsEnd) { letGoWhileRead(false); }

TEST_F(DriverTest, AFileRenamedAwayWhileItIsReadIsReadToItsEndBeforeTheNewOne) {
  letGoWhileRead(true);
}

// Waits until the watch lists exactly `names` (of the test's folder), as its observer's passes
// see them.
testing::AssertionResult waitForListed(LogAudit::Driver& driver,
                                       const LogAudit::WatchDirective& directive,
                                       const std::filesystem::path& dir,
                                       std::vector<std::string> names) {
  std::vector<std::string> paths;
  for (const auto& name : names) {
    paths.push_back((dir / name).string());
  }
  std::sort(paths.begin(), paths.end());
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::vector<std::string> listed;
  while (std::chrono::steady_clock::now() < deadline) {
    listed = driver.getMatchingFileList(directive);
    std::sort(listed.begin(), listed.end());
    if (listed == paths) {
      return testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return testing::AssertionFailure() << "the watch lists " << testing::PrintToString(listed);
}

// Log rotation as a log rotator and a writer do it while the agent runs: the file renamed, a new
// one under its name, and the writer appending to the renamed file until it reopens the name.
// Every line arrives once, each file's lines in order.
TEST_F(DriverTest, RotationWhileTheWriterGoesOnWithTheRenamedFileLosesNothing) {
  namespace fs = std::filesystem;
  struct Row {
    const char* name;
    const char* file_filter;
    std::vector<const char*> renamed_to;  // one rotation per name, the older files shifted first
    bool name_empty_over_a_pass;          // the new file is made only after a pass saw none
  };
  const std::vector<Row> rows = {
      {"the writer goes on after the new file was read", "app.log", {"app.log.1"}, false},
      {"the new file made only after a pass saw the name empty",
       "app.log",
       {"app.log.1"},
       true},
      {"renamed to a name the watch reads too", "*.log", {"app.1.log"}, false},
      {"three rotations in a row", "app.log", {"app.log.1", "app.log.2", "app.log.3"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root.path() / "logpositions");
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      fs::remove(entry.path());
    }
    Capture capture;
    driver.setEventCallback(
        [&capture](const std::shared_ptr<Vexlo::Event>& event) { return capture.take(event); });
    auto directive = addDirective(row.file_filter, Vexlo::EntityState::Active);
    // The renamed files stay followed however slowly this test goes on.
    driver.setRenamedGraceForTest(std::chrono::hours(1));
    driver.start();
    driver.resume();
    const auto log = dir.path() / "app.log";
    append(log, "");
    ASSERT_TRUE(waitForListed(driver, *directive, dir.path(), {"app.log"}));
    std::vector<std::string> expected;
    // Appends `text` to `file` and waits until it came.
    const auto write = [&](const fs::path& file, const std::string& text) {
      append(file, text + "\n");
      expected.push_back(text);
      return capture.waitFor(expected.size()).size() == expected.size();
    };
    ASSERT_TRUE(write(log, "gen 0 line 0"));
    for (std::size_t gen = 0; gen < row.renamed_to.size(); ++gen) {
      // The older rotated files move up first, as a rotator keeps its numbered copies.
      for (std::size_t older = gen; older > 0; --older) {
        fs::rename(dir.path() / row.renamed_to[older - 1], dir.path() / row.renamed_to[older]);
      }
      const auto renamed = dir.path() / row.renamed_to[0];
      const std::string old_gen = "gen " + std::to_string(gen);
      const std::string new_gen = "gen " + std::to_string(gen + 1);
      fs::rename(log, renamed);
      ASSERT_TRUE(write(renamed, old_gen + " line 1"));
      if (row.name_empty_over_a_pass) {
        ASSERT_TRUE(waitForListed(driver, *directive, dir.path(), {}));
        ASSERT_TRUE(write(renamed, old_gen + " line 2"));
      }
      ASSERT_TRUE(write(log, new_gen + " line 0"));
      // The writer has not reopened yet.
      ASSERT_TRUE(write(renamed, old_gen + " line 3"));
      ASSERT_TRUE(write(renamed, old_gen + " line 4"));
      ASSERT_TRUE(write(log, new_gen + " line 1"));
    }
    // Whatever would come twice comes before a last line.
    ASSERT_TRUE(write(log, "last"));
    EXPECT_EQ(capture.waitFor(expected.size()), expected);
    driver.stop();
    configuration->removeWatchDirective(directive->getUuid());
  }
}

// Whether this process holds `path` open (the driver's descriptors are the test's).
bool holdsOpen(const std::filesystem::path& path) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable) == path) {
      return true;
    }
  }
  return false;
}

// Nothing is read while no destination takes events (the agent's start, an outage), but the
// rotator goes on: the file that came under the name is rotated in turn and deleted ("rotate 1",
// or compressed) before the reading resumes. Its lines are read all the same, in order.
TEST_F(DriverTest, AFileRotatedAndDeletedWhileNothingIsReadIsReadWhenReadingResumes) {
  namespace fs = std::filesystem;
  auto directive = addDirective("app.log", Vexlo::EntityState::Active);
  driver.setRenamedGraceForTest(std::chrono::hours(1));
  driver.start();
  driver.resume();
  const auto log = dir.path() / "app.log";
  const auto rotated = dir.path() / "app.log.1";
  append(log, "");
  ASSERT_TRUE(waitForListed(driver, *directive, dir.path(), {"app.log"}));
  append(log, "gen 0 line 0\n");
  ASSERT_EQ(capture.waitFor(1).size(), 1u);
  driver.pause();
  fs::rename(log, rotated);
  append(rotated, "gen 0 line 1\n");
  append(log, "gen 1 line 0\n");
  // The rotator's next run comes after the agent could see the new file under the name.
  EXPECT_TRUE(vexlo_test::pollUntil([&] { return holdsOpen(log); }, std::chrono::seconds(10)))
      << "the new file is not held open";
  fs::rename(log, rotated);
  append(log, "gen 2 line 0\n");
  fs::remove(rotated);
  driver.resume();
  EXPECT_THAT(capture.waitFor(4),
              ElementsAre("gen 0 line 0", "gen 0 line 1", "gen 1 line 0", "gen 2 line 0"));
}

TEST_F(DriverTest, StopAndStartKeepPositionsOfRemainingDirectives) {
  addDirective("kept.log", Vexlo::EntityState::Active);
  append(dir.path() / "kept.log", "");
  append(dir.path() / "added.log", "before the directive existed\n");
  driver.start();
  driver.resume();
  driver.stop();
  append(dir.path() / "kept.log", "written while stopped\n");
  append(dir.path() / "added.log", "also while stopped\n");
  addDirective("added.log", Vexlo::EntityState::Active);
  driver.start();
  append(dir.path() / "added.log", "after the start\n");
  EXPECT_THAT(capture.waitFor(2), UnorderedElementsAre("written while stopped", "after the start"));
}

TEST_F(DriverTest, DirectiveBeingEditedIsShownButNotRead) {
  auto shown = addDirective("shown.log", Vexlo::EntityState::New);
  auto off = addDirective("off.log", Vexlo::EntityState::Off);
  addDirective("active.log", Vexlo::EntityState::Active);
  for (const char* name : {"shown.log", "off.log", "active.log"}) {
    append(dir.path() / name, "");
  }
  driver.start();
  driver.resume();
  append(dir.path() / "shown.log", "not read\n");
  append(dir.path() / "off.log", "not read\n");
  append(dir.path() / "active.log", "read\n");
  // The pass that read the active file would have read the others too.
  EXPECT_THAT(capture.waitFor(1), ElementsAre("read"));
  EXPECT_THAT(capture.offered(), ElementsAre("read"));
  EXPECT_EQ(driver.getMatchingFiles(*shown), (dir.path() / "shown.log").string() + ",");
  EXPECT_EQ(driver.getMatchingFiles(*off), "");
}

TEST_F(DriverTest, ReplacingAnActiveWatchKeepsItsPositions) {
  auto directive = addDirective("app.log", Vexlo::EntityState::Active);
  append(dir.path() / "app.log", "");
  driver.start();
  append(dir.path() / "app.log", "before the replacement\n");
  driver.createWatch(directive);
  driver.resume();
  EXPECT_THAT(capture.waitFor(1), ElementsAre("before the replacement"));
}

TEST_F(DriverTest, JournalRecordsBecomeJournalEvents) {
  addDirective("*.xml", Vexlo::EntityState::Active, 14);
  append(dir.path() / "ej.xml", "");
  driver.start();
  driver.resume();
  append(dir.path() / "ej.xml", "<JournalRec>cash 20</JournalRec>\n");
  EXPECT_THAT(capture.waitFor(1), ElementsAre("<JournalRec>cash 20</JournalRec>"));
  EXPECT_THAT(capture.sources(), ElementsAre("NCRATMLog " + (dir.path() / "ej.xml").string()));
}

// One run of the agent: its own driver and collector over the same settings and state directory.
struct AgentRun {
  explicit AgentRun(const std::shared_ptr<LogAudit::Configuration>& configuration,
                    bool hold = false)
      : driver(configuration) {
    capture.hold = hold;
    // A renamed file stays followed however slowly the test goes on.
    driver.setRenamedGraceForTest(std::chrono::hours(1));
    driver.setEventCallback(
        [this](const std::shared_ptr<Vexlo::Event>& event) { return capture.take(event); });
    driver.start();
    driver.resume();
  }
  ~AgentRun() { driver.stop(); }
  Capture capture;
  LogAudit::Driver driver;
};

class PositionsTest : public testing::Test {
 protected:
  PositionsTest() : configuration(std::make_shared<LogAudit::Configuration>()) {
    auto filter = std::make_shared<LogAudit::Filter>();
    filter->setState(Vexlo::EntityState::Active);
    configuration->addFilter(filter);
    auto directive = std::make_shared<LogAudit::WatchDirective>();
    directive->set(0, {0, ""}, {0, "1"}, {0, "1"}, dir.path().string(), "*.log");
    directive->setState(Vexlo::EntityState::Active);
    directive->setUuid("7d0c1b9e-1111-4a2b-9c3d-123456789abc");
    configuration->addWatchDirective(directive);
  }
  std::filesystem::path log() const { return dir.path() / "app.log"; }

  vexlo_test::TempStateRoot root;
  vexlo_test::TempDir dir;
  std::shared_ptr<LogAudit::Configuration> configuration;
};

TEST_F(PositionsTest, RestartContinuesEveryFileAsItChangedWhileStopped) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& dir)> while_stopped;
    std::vector<std::string> expected;  // read after the restart before anything else is written
    // The renamed file its writer still appends "later" to after the restart; none when empty.
    const char* renamed = "";
  };
  const Case cases[] = {
      {"Appended", [](const auto& d) { append(d / "app.log", "a\nb\n"); }, {"a", "b"}},
      {"Rotated",
       [](const auto& d) {
         append(d / "app.log", "tail\n");
         std::filesystem::rename(d / "app.log", d / "app.1.log");
         append(d / "app.log", "new\n");
       },
       {"tail", "new"}},
      {"RotatedToANameTheWatchDoesNotRead",
       [](const auto& d) {
         append(d / "app.log", "tail\n");
         std::filesystem::rename(d / "app.log", d / "app.log.3");
         append(d / "app.log", "new\n");
       },
       {"tail", "new"}},
      {"RotatedAndTheNewFileNotMadeYet",
       [](const auto& d) {
         append(d / "app.log", "tail\n");
         std::filesystem::rename(d / "app.log", d / "app.log.1");
       },
       {"tail"},
       "app.log.1"},
      {"RotatedWhileTheWriterGoesOnWithTheRenamedFile",
       [](const auto& d) {
         append(d / "app.log", "tail\n");
         std::filesystem::rename(d / "app.log", d / "app.log.1");
         append(d / "app.log", "new\n");
         append(d / "app.log.1", "late\n");
       },
       {"tail", "late", "new"},
       "app.log.1"},
      {"RotatedIntoAnOlddir",
       [](const auto& d) {
         append(d / "app.log", "tail\n");
         std::filesystem::create_directories(d / "old");
         std::filesystem::rename(d / "app.log", d / "old" / "app.log.1");
         append(d / "app.log", "new\n");
       },
       {"tail", "new"}},
      {"RotatedIntoAnOlddirAndTheNewFileNotMadeYet",
       [](const auto& d) {
         append(d / "app.log", "tail\n");
         std::filesystem::create_directories(d / "old");
         std::filesystem::rename(d / "app.log", d / "old" / "app.log.1");
       },
       {"tail"},
       "old/app.log.1"},
      {"RotatedTwice",
       [](const auto& d) {
         append(d / "app.log", "tail\n");
         std::filesystem::rename(d / "app.log", d / "app.log.1");
         append(d / "app.log", "middle 1\nmiddle 2\n");
         std::filesystem::rename(d / "app.log.1", d / "app.log.2");
         std::filesystem::rename(d / "app.log", d / "app.log.1");
         append(d / "app.log", "new\n");
       },
       {"tail", "middle 1", "middle 2", "new"}},
      {"Truncated",
       [](const auto& d) {
         std::ofstream(d / "app.log", std::ios::binary | std::ios::trunc) << "short\n";
       },
       {"short"}},
      // A rotator's copytruncate: the lines written since the stop are in the copy.
      {"CopiedAndTruncated",
       [](const auto& d) {
         append(d / "app.log", "tail 1\ntail 2\n");
         std::filesystem::copy_file(d / "app.log", d / "app.log.1");
         std::filesystem::resize_file(d / "app.log", 0);
         append(d / "app.log", "new\n");
       },
       {"tail 1", "tail 2", "new"}},
      // Copied and truncated twice: the second copy holds what came after the first.
      {"CopiedAndTruncatedTwice",
       [](const auto& d) {
         append(d / "app.log", "tail\n");
         std::filesystem::copy_file(d / "app.log", d / "app.log.1");
         std::filesystem::resize_file(d / "app.log", 0);
         append(d / "app.log", "middle 1\nmiddle 2\n");
         std::filesystem::rename(d / "app.log.1", d / "app.log.2");
         std::filesystem::copy_file(d / "app.log", d / "app.log.1");
         std::filesystem::resize_file(d / "app.log", 0);
         append(d / "app.log", "new\n");
       },
       {"tail", "middle 1", "middle 2", "new"}},
      // Two rotations with compress and delaycompress: the stored file is compressed and gone,
      // the file renamed after it is all unread.
      {"RotatedTwiceAndTheFirstCompressed",
       [](const auto& d) {
         append(d / "app.log", "tail\n");
         std::filesystem::rename(d / "app.log", d / "app.log.1");
         append(d / "app.log", "middle 1\nmiddle 2\n");
         std::ofstream(d / "app.log.2.gz", std::ios::binary) << "\x1f\x8b\x08compressed";
         std::filesystem::remove(d / "app.log.1");
         std::filesystem::rename(d / "app.log", d / "app.log.1");
         append(d / "app.log", "new\n");
       },
       {"middle 1", "middle 2", "new"}},
      {"RotatedTwiceIntoAnOlddirAndTheFirstCompressed",
       [](const auto& d) {
         append(d / "app.log", "tail\n");
         std::filesystem::create_directories(d / "old");
         std::filesystem::rename(d / "app.log", d / "old" / "app.log.1");
         append(d / "app.log", "middle 1\nmiddle 2\n");
         std::ofstream(d / "old" / "app.log.2.gz", std::ios::binary) << "\x1f\x8b\x08compressed";
         std::filesystem::remove(d / "old" / "app.log.1");
         std::filesystem::rename(d / "app.log", d / "old" / "app.log.1");
         append(d / "app.log", "new\n");
       },
       {"middle 1", "middle 2", "new"}},
      {"ReplacedUnderTheSameName",
       [](const auto& d) {
         std::filesystem::remove(d / "app.log");
         append(d / "app.log", "a replacement that is longer than the first\nsecond\n");
       },
       {"a replacement that is longer than the first", "second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root.path() / "logpositions");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::filesystem::remove_all(entry.path());
    }
    append(log(), "");
    {
      AgentRun first(configuration);
      append(log(), "first line of the first run\n");
      EXPECT_THAT(first.capture.waitFor(1), ElementsAre("first line of the first run"));
    }
    c.while_stopped(dir.path());
    AgentRun second(configuration);
    auto expected = c.expected;
    // What was written while the agent was down comes first, whether or not a new file exists.
    EXPECT_EQ(second.capture.waitFor(expected.size()), expected);
    if (*c.renamed != '\0') {
      append(dir.path() / c.renamed, "later\n");
      expected.push_back("later");
      EXPECT_EQ(second.capture.waitFor(expected.size()), expected);
    }
    expected.push_back("after");
    append(log(), "after\n");
    EXPECT_EQ(second.capture.waitFor(expected.size()), expected);
  }
}

// Gives the stored entry of `name` the device and inode of `other`, as a file system that hands the
// number freed by a deleted file to the next new one does (ext4 and tmpfs often do, but when is
// theirs to choose).
void giveStoredNumberTo(const std::filesystem::path& positions, const std::filesystem::path& name,
                        const std::filesystem::path& other) {
  struct stat status {};
  ASSERT_EQ(::stat(other.c_str(), &status), 0);
  std::ifstream in(positions, std::ios::binary);
  const std::string key = Vexlo::base64Encode(name.string()) + '\t';
  std::string text;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size(), key) == 0) {
      // path, device, inode, then the rest of the entry as stored
      const std::size_t rest = line.find('\t', line.find('\t', key.size()) + 1);
      line = key + std::to_string(status.st_dev) + '\t' + std::to_string(status.st_ino) +
             line.substr(rest);
      found = true;
    }
    text += line + '\n';
  }
  ASSERT_TRUE(found) << "no stored entry of " << name;
  std::ofstream(positions, std::ios::binary | std::ios::trunc) << text;
}

// A log empty at the stop (a nightly rotation just made it), rotated while the agent is stopped:
// renamed, a new file made under its name and the renamed one compressed, which frees its inode
// for the next new file. Nothing was read of the stored file, so only a name tells that file from
// the log renamed: a file given its number is not read, while the log itself renamed is.
TEST(StoredNumberTest, AFileGivenTheNumberOfAnEmptyRotatedLogIsNotRead) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* other;  // the file with the stored number at the start, in the test folder
    bool is_the_log;    // the log itself, written and renamed without being compressed
  };
  const Case cases[] = {
      {"TheLogItselfRenamed", "logs/app.log.1", true},
      {"AFileInTheFolderAbove", "unrelated-secret.txt", false},
      {"AFileBesideThatTheWatchDoesNotRead", "logs/notes.txt", false},
      {"AFileInASubfolder", "logs/private/secret.txt", false},
      {"AnotherLogTheWatchReads", "logs/other.log", false},
      {"ALaterRotationCompressed", "logs/app.log.2.gz", false},
  };
  vexlo_test::TempStateRoot root;
  vexlo_test::TempDir dir;
  const fs::path logs = dir.path() / "logs";
  const fs::path log = logs / "app.log";
  auto configuration = std::make_shared<LogAudit::Configuration>();
  auto filter = std::make_shared<LogAudit::Filter>();
  filter->setState(Vexlo::EntityState::Active);
  configuration->addFilter(filter);
  auto directive = std::make_shared<LogAudit::WatchDirective>();
  directive->set(0, {0, ""}, {0, "1"}, {0, "1"}, logs.string(), "*.log");
  directive->setState(Vexlo::EntityState::Active);
  directive->setUuid("7d0c1b9e-2222-4a2b-9c3d-123456789abc");
  configuration->addWatchDirective(directive);
  const fs::path positions = root.path() / "logpositions" / directive->getUuid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root.path() / "logpositions");
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      fs::remove_all(entry.path());
    }
    fs::create_directories(logs);
    append(log, "");
    {
      AgentRun first(configuration);
      ASSERT_TRUE(waitForListed(first.driver, *directive, logs, {"app.log"}));
    }
    std::vector<std::string> expected;
    if (c.is_the_log) {
      append(log, "written before the rotation\n");
      expected.push_back("written before the rotation");
    }
    fs::rename(log, logs / "app.log.1");
    append(log, "");
    if (!c.is_the_log) {
      append(logs / "app.log.1.gz", std::string("\x1f\x8b\x08\x00", 4));
      fs::remove(logs / "app.log.1");
      const fs::path other = dir.path() / c.other;
      fs::create_directories(other.parent_path());
      const std::string secret = "SECRET unrelated file\nSECRET password=hunter2\n";
      append(other,
             other.extension() == ".gz" ? std::string("\x1f\x8b\x08\x00", 4) + secret : secret);
      ASSERT_NO_FATAL_FAILURE(giveStoredNumberTo(positions, log, other));
    }
    append(log, "app line after rotation\n");
    expected.push_back("app line after rotation");

    AgentRun second(configuration);
    EXPECT_EQ(second.capture.waitFor(expected.size()), expected);
    // Whatever else the start read came before this line.
    append(log, "after\n");
    expected.push_back("after");
    EXPECT_EQ(second.capture.waitFor(expected.size()), expected);
  }
}

// Copied and truncated twice while the agent runs: the first copy is still followed at the stop,
// the second was made after the agent had read past what it holds (the lines came from the file
// itself) and was never opened. The second start reads neither again.
TEST_F(PositionsTest, ACopyReadBeforeTheStopIsNotReadAgainAtTheStart) {
  namespace fs = std::filesystem;
  append(log(), "");
  std::vector<std::string> expected;
  {
    AgentRun first(configuration);
    const auto write = [&](const std::string& text) {
      append(log(), text + "\n");
      expected.push_back(text);
      return first.capture.waitFor(expected.size()).size() == expected.size();
    };
    ASSERT_TRUE(write("a line longer than the next ones"));
    fs::copy_file(log(), dir.path() / "app.log.1");
    fs::resize_file(log(), 0);
    ASSERT_TRUE(write("b"));
    ASSERT_TRUE(write("c"));
    fs::rename(dir.path() / "app.log.1", dir.path() / "app.log.2");
    fs::copy_file(log(), dir.path() / "app.log.1");
    // Written between the copy and the truncation: in neither file, but read all the same.
    ASSERT_TRUE(write("d"));
    fs::resize_file(log(), 0);
    ASSERT_TRUE(write("e"));
  }
  AgentRun second(configuration);
  append(log(), "after\n");
  EXPECT_THAT(second.capture.waitFor(1), ElementsAre("after"));
}

TEST_F(PositionsTest, UndeliveredLinesAreReadAgainAfterAnAbruptEnd) {
  append(log(), "");
  {
    AgentRun first(configuration, true);
    append(log(), "one\ntwo\n");
    EXPECT_THAT(first.capture.waitFor(2), ElementsAre("one", "two"));
    // The agent ends while both events are still on their way.
  }
  AgentRun second(configuration);
  append(log(), "three\n");
  EXPECT_THAT(second.capture.waitFor(3), ElementsAre("one", "two", "three"));
}

// An abrupt end while lines of both the renamed and the new file are on their way: the restart
// reads the renamed file's undelivered lines again, then the new file whole.
TEST_F(PositionsTest, ARotationWhileLinesOfTheOldFileAreUndeliveredKeepsTheNewFileWhole) {
  append(log(), "");
  const std::string new_line = "the first line of the new file, longer than all of the old one";
  {
    AgentRun first(configuration, true);
    append(log(), "old one\n");
    ASSERT_THAT(first.capture.waitFor(1), ElementsAre("old one"));
    append(log(), "old two\n");
    ASSERT_THAT(first.capture.waitFor(2), ElementsAre("old one", "old two"));
    first.capture.held[0]->setSent();  // "old two" is still on its way
    std::filesystem::rename(log(), dir.path() / "app.log.old");
    append(log(), new_line + "\n");
    ASSERT_THAT(first.capture.waitFor(3), ElementsAre("old one", "old two", new_line));
  }
  AgentRun second(configuration);
  EXPECT_THAT(second.capture.waitFor(2), ElementsAre("old two", new_line));
  append(log(), "after\n");
  EXPECT_THAT(second.capture.waitFor(3), ElementsAre("old two", new_line, "after"));
}

// A stop while a queue that filled up in the middle of one read holds the read's first lines: the
// stop writes them to a cache file, and the next start reads on after them instead of reading the
// whole read again (a busy log and a slow destination: hundreds of lines twice).
TEST_F(PositionsTest, AStopWhileAReadWasHandedOverInPartReadsOnAfterWhatWasHanded) {
  append(log(), "");
  std::vector<std::string> lines;
  std::string text;
  for (int n = 1; n <= 400; ++n) {
    lines.push_back("2026-12-17T05:20:00Z web[880]: request " + std::to_string(n) + " served");
    text += lines.back() + "\n";
  }
  {
    AgentRun first(configuration);
    // The queue takes 150 and is then full until the stop.
    std::vector<boost::logic::tribool> answers(150, true);
    answers.resize(100000, false);
    first.capture.script(answers);
    append(log(), text);
    first.capture.waitForOffers(151);
    ASSERT_EQ(first.capture.waitFor(150).size(), 150u);
    first.driver.stop();
    // The service's stop wrote the 150 to a cache file, which lets them go.
    first.driver.storePositions();
  }
  AgentRun second(configuration);
  append(log(), "after\n");
  std::vector<std::string> expected(lines.begin() + 150, lines.end());
  expected.push_back("after");
  EXPECT_EQ(second.capture.waitFor(expected.size()), expected);
}

// An abrupt end while a line of a file truncated in place is still on its way: the restart reads
// it again from the copy a rotator made, if there is one, and the file's new text whole.
TEST_F(PositionsTest, ATruncationWhileALineOfTheOldTextIsUndeliveredKeepsTheNewTextWhole) {
  // Shorter than the old text (so the truncation is seen), longer than its first line.
  const std::string new_line = "new first";
  for (const bool copied : {true, false}) {
    SCOPED_TRACE(copied ? "copied, then truncated" : "truncated");
    std::filesystem::remove_all(root.path() / "logpositions");
    std::ofstream(log(), std::ios::binary | std::ios::trunc);
    std::filesystem::remove(dir.path() / "app.log.1");
    {
      AgentRun first(configuration, true);
      append(log(), "old one\n");
      ASSERT_THAT(first.capture.waitFor(1), ElementsAre("old one"));
      append(log(), "old two\n");
      ASSERT_THAT(first.capture.waitFor(2), ElementsAre("old one", "old two"));
      first.capture.held[0]->setSent();  // "old two" is still on its way
      if (copied) {
        std::filesystem::copy_file(log(), dir.path() / "app.log.1");
      }
      std::ofstream(log(), std::ios::binary | std::ios::trunc) << new_line << "\n";
      ASSERT_THAT(first.capture.waitFor(3), ElementsAre("old one", "old two", new_line));
    }
    AgentRun second(configuration);
    std::vector<std::string> expected = {new_line};
    if (copied) {
      expected.insert(expected.begin(), "old two");
    }
    EXPECT_EQ(second.capture.waitFor(expected.size()), expected);
    append(log(), "after\n");
    expected.push_back("after");
    EXPECT_EQ(second.capture.waitFor(expected.size()), expected);
  }
}

// An abrupt end while the renamed file's writer goes on and no new file exists yet: the restart
// reads the renamed file's undelivered and later lines before a new file is made.
TEST_F(PositionsTest, AnAbruptEndWhileARenamedFileIsFollowedLosesNothing) {
  append(log(), "");
  const auto renamed = dir.path() / "app.log.1";
  {
    AgentRun first(configuration, true);
    append(log(), "old one\n");
    ASSERT_THAT(first.capture.waitFor(1), ElementsAre("old one"));
    first.capture.held[0]->setSent();
    std::filesystem::rename(log(), renamed);
    append(renamed, "old two\n");
    ASSERT_THAT(first.capture.waitFor(2), ElementsAre("old one", "old two"));
    // "old two" is still on its way.
  }
  append(renamed, "old three\n");
  AgentRun second(configuration);
  EXPECT_THAT(second.capture.waitFor(2), ElementsAre("old two", "old three"));
  append(renamed, "old four\n");
  append(log(), "new one\n");
  // A poll may look at the renamed file just before its line comes and at the new file after.
  EXPECT_THAT(second.capture.waitFor(4),
              UnorderedElementsAre("old two", "old three", "old four", "new one"));
}

// Lines still on their way at an abrupt end, and the file deleted before the restart: the lines
// that can no longer be read are named in a WARNING.
TEST_F(PositionsTest, AStoredFileGoneWithAnUnreadRestIsLoggedAsAWarning) {
  append(log(), "");
  {
    AgentRun first(configuration, true);
    append(log(), "one\ntwo\n");
    ASSERT_THAT(first.capture.waitFor(2), ElementsAre("one", "two"));
  }
  std::filesystem::remove(log());
  vexlo_test::LogCapture captured;
  AgentRun second(configuration);
  append(log(), "new\n");
  EXPECT_THAT(second.capture.waitFor(1), ElementsAre("new"));
  bool warned = false;
  for (const auto& record : captured.records()) {
    warned = warned || (record.severity == Vexlo::log::warning &&
                        record.message.find(log().string()) != std::string::npos &&
                        record.message.find("8 bytes") != std::string::npos);
  }
  EXPECT_TRUE(warned) << "no WARNING names the 8 bytes lost";
}

TEST_F(PositionsTest, DirectiveNeverSeenStartsAtTheEndAndDamagedPositionsAreSetAside) {
  append(log(), "existing before the agent\n");
  std::filesystem::create_directories(root.path() / "logpositions");
  append(root.path() / "logpositions" / "7d0c1b9e-1111-4a2b-9c3d-123456789abc",
         "not a positions file\x01\x02");
  AgentRun run(configuration);
  append(log(), "new\n");
  EXPECT_THAT(run.capture.waitFor(1), ElementsAre("new"));
  EXPECT_TRUE(std::filesystem::exists(root.path() / "logpositions" /
                                      "7d0c1b9e-1111-4a2b-9c3d-123456789abc.damaged"));
}

}  // namespace
