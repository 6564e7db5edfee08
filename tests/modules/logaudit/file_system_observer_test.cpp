/*
 * Checks what an observer tells its listener as files in a temporary directory appear, change and
 * vanish between passes. The observer keeps the files it knows from one pass to the next and
 * reports the differences, so tests alternate between changing the directory and running a pass.
 * Other tests cover walks that fail, are skipped or go to a recorder instead of the listener, and
 * the entry type that holds a file's size and time.
 */
#include "logaudit/file_system_observer.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs_test_support.h"
#include "logaudit/file_system_filter.h"
#include "logaudit/log_path_recorder.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace {

namespace fs = std::filesystem;
using logaudit_test::RecordingListener;
using logaudit_test::setWriteTime;
using logaudit_test::writeFile;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

std::string glob(const std::string& text) { return Vexlo::globToRegex(text, false); }

// Ties a filter, an observer and a listener to one root. An empty dir_glob stands for the root
// itself, so a default instance looks at *.log files directly in it.
struct Watched {
  explicit Watched(const fs::path& root, bool past_changes = false,
                   int mode = Vexlo::FileSystemFilter::LINEAR, const std::string& dir_glob = "")
      : filter(std::make_shared<Vexlo::RegularFileSystemFilter>(
            root, glob(dir_glob.empty() ? root.string() : dir_glob), glob("*.log"), mode, 0)),
        observer(std::make_shared<Vexlo::FileSystemObserver>(root, filter, past_changes)),
        listener(std::make_shared<RecordingListener>()) {
    observer->addListener(listener);
  }
  // The calls of one notifying pass without its begin and end.
  std::vector<std::string> pass() {
    observer->rescan();
    auto calls = listener->take();
    // The bracketing calls are dropped so that tests compare just the events between them; calls
    // such as an error stay in the list.
    std::erase(calls, "begin");
    std::erase(calls, "end");
    return calls;
  }

  // Members are initialised in the order they are declared. The observer's initialiser uses
  // filter, so filter has to stay ahead of it.
  std::shared_ptr<Vexlo::RegularFileSystemFilter> filter;
  std::shared_ptr<Vexlo::FileSystemObserver> observer;
  std::shared_ptr<RecordingListener> listener;
};

TEST(FileSystemObserver, ReportsNewFilesOnceAndThenNothing) {
  vexlo_test::TempDir dir;
  Watched watched(dir.path());
  EXPECT_THAT(watched.pass(), IsEmpty());
  for (const char* name : {"a.log", "b.log", "c.log", "skip.txt"}) {
    writeFile(dir.path() / name, "x\n");
  }
  // Directory iteration has no defined order, so the names are compared as a set. skip.txt does
  // not fit the *.log glob and is left out.
  EXPECT_THAT(watched.pass(), UnorderedElementsAre("added a.log", "added b.log", "added c.log"));
  EXPECT_THAT(watched.pass(), IsEmpty());

  fs::remove(dir.path() / "b.log");
  EXPECT_THAT(watched.pass(), ElementsAre("removed b.log"));
}

TEST(FileSystemObserver, ChangeRuleDependsOnThePastChangesFlag) {
  struct Case {
    const char* name;
    std::string new_content;
    long time_shift;  // seconds added to the first last write time
    bool past_changes;
    bool modified;
  };
  // Without the flag a file has to be both larger and later: going from 5 to 10 bytes 60 seconds
  // later counts, but 5 bytes rewritten later or 10 bytes with an earlier time do not. With the
  // flag a differing time is enough, in either direction. The last case rewrites identical content
  // and restores the time, so nothing is reported.
  const std::vector<Case> cases = {
      {"grown, later", "0123456789", 60, false, true},
      {"grown, later, past", "0123456789", 60, true, true},
      {"same size, later", "abcde", 60, false, false},
      {"same size, later, past", "abcde", 60, true, true},
      {"grown, earlier", "0123456789", -60, false, false},
      {"grown, earlier, past", "0123456789", -60, true, true},
      {"untouched", "01234", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::TempDir dir;
    const auto file = dir.path() / "app.log";
    writeFile(file, "01234");
    setWriteTime(file, 1'700'000'000);
    Watched watched(dir.path(), c.past_changes);
    EXPECT_THAT(watched.pass(), ElementsAre("added app.log"));
    writeFile(file, c.new_content);
    // Set after the write, because writing the file updates its time.
    setWriteTime(file, 1'700'000'000 + c.time_shift);
    if (c.modified) {
      EXPECT_THAT(watched.pass(), ElementsAre("modified app.log"));
    } else {
      EXPECT_THAT(watched.pass(), IsEmpty());
    }
  }
}

TEST(FileSystemObserver, RemovedRootIsAnErrorAndEveryKnownFileIsRemoved) {
  vexlo_test::TempDir dir;
  const auto root = dir.path() / "logs";
  fs::create_directory(root);
  writeFile(root / "a.log", "x");
  writeFile(root / "b.log", "y");
  Watched watched(root);
  EXPECT_EQ(watched.pass().size(), 2u);
  fs::remove_all(root);
  EXPECT_THAT(watched.pass(), UnorderedElementsAre("error logs", "removed a.log", "removed b.log"));
  // The removals were announced in the pass before and the files are forgotten, while the error
  // comes back as long as the root is missing.
  EXPECT_THAT(watched.pass(), ElementsAre("error logs"));
}

TEST(FileSystemObserver, WalkEndedByAnErrorReportsNoRemovals) {
  vexlo_test::LogCapture capture;
  Vexlo::log::setLevels("9");
  vexlo_test::TempDir dir;
  writeFile(dir.path() / "a.log", "x");
  writeFile(dir.path() / "b.log", "y");
  Watched watched(dir.path());
  EXPECT_EQ(watched.pass().size(), 2u);
  EXPECT_FALSE(watched.observer->lastPassIncomplete());

  // A link to itself cannot be examined: the walk ends there, wherever that is in its order.
  fs::create_symlink("loop.log", dir.path() / "loop.log");
  // a.log and b.log may lie behind the point where the walk ended. Not having been seen is no
  // proof of removal here, so they stay known.
  EXPECT_THAT(watched.pass(), IsEmpty());
  EXPECT_TRUE(watched.observer->lastPassIncomplete());
  EXPECT_TRUE(capture.contains("Failed to monitor the directory: "));

  fs::remove(dir.path() / "loop.log");
  // Both files are still known from the first pass, so the first complete walk does not announce
  // them again.
  EXPECT_THAT(watched.pass(), IsEmpty());
  EXPECT_FALSE(watched.observer->lastPassIncomplete());
  Vexlo::log::resetLevelsForTest();
}

TEST(FileSystemObserver, InactiveObserverSkipsThePassAndKeepsWhatItKnew) {
  vexlo_test::TempDir dir;
  writeFile(dir.path() / "a.log", "x");
  Watched watched(dir.path());
  EXPECT_THAT(watched.pass(), ElementsAre("added a.log"));
  writeFile(dir.path() / "b.log", "y");

  watched.observer->setActive(false);
  // An inactive observer returns false, and its listener gets "skipped" in place of "end". The
  // files known before are kept, so the next active pass reports b.log alone and not a.log again.
  EXPECT_FALSE(watched.observer->scan(true, nullptr));
  EXPECT_THAT(watched.listener->take(), ElementsAre("begin", "skipped"));

  watched.observer->setActive(true);
  EXPECT_THAT(watched.pass(), ElementsAre("added b.log"));
}

TEST(FileSystemObserver, DescendsOnlyWhereModeExpressionAndWildcardAllow) {
  struct Case {
    const char* name;
    int mode;
    std::string dir_glob;  // relative to the root; empty for the root itself
    bool wildcard;
    std::vector<std::string> added;
  };
  // Without the wildcard flag, files directly in the root are reported even if the root does not
  // fit the expression, as top.log shows for "/web". With the flag, the file's own directory has
  // to fit: for "/w*" the root does not, which drops top.log, and neither does db, which drops
  // b.log. Directories themselves are announced in RECURSIVE mode, not in LINEAR.
  const std::vector<Case> cases = {
      {"linear", Vexlo::FileSystemFilter::LINEAR, "", false, {"top.log"}},
      // The wildcard flag enters every directory and checks each file's directory instead.
      {"linear, wildcard", Vexlo::FileSystemFilter::LINEAR, "/*", true, {"a.log", "b.log"}},
      {"recursive, wildcard", Vexlo::FileSystemFilter::RECURSIVE, "/w*", true, {"web", "a.log"}},
      {"recursive, matching dirs", Vexlo::FileSystemFilter::RECURSIVE, "/*", false,
       {"top.log", "web", "a.log", "db", "b.log"}},
      {"recursive, only web", Vexlo::FileSystemFilter::RECURSIVE, "/web", false,
       {"top.log", "web", "a.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::TempDir dir;
    fs::create_directories(dir.path() / "web");
    fs::create_directories(dir.path() / "db");
    writeFile(dir.path() / "top.log", "x");
    writeFile(dir.path() / "web" / "a.log", "x");
    writeFile(dir.path() / "db" / "b.log", "x");
    Watched watched(dir.path(), false, c.mode, dir.path().string() + c.dir_glob);
    if (c.wildcard) {
      watched.filter->setWildcard();
    }
    std::vector<std::string> expected;
    for (const auto& name : c.added) {
      expected.push_back("added " + name);
    }
    EXPECT_THAT(watched.pass(), testing::UnorderedElementsAreArray(expected));
  }
}

TEST(FileSystemObserver, RecorderPassCollectsFilesAndLeavesNothingKnown) {
  vexlo_test::TempDir dir;
  fs::create_directory(dir.path() / "sub");
  writeFile(dir.path() / "a.log", "x");
  writeFile(dir.path() / "b.log", "y");
  Watched watched(dir.path(), false, Vexlo::FileSystemFilter::RECURSIVE,
                  dir.path().string() + "/*");

  LogAudit::PathRecorder recorder;
  // The files go to the recorder and the listener sees just the start and end of the pass. The
  // directory sub is walked but not recorded, although a notifying pass does announce it.
  EXPECT_TRUE(watched.observer->scanInto(recorder));
  std::vector<std::string> names;
  for (const auto& entry : recorder.entries()) {
    names.push_back(entry.path.filename().string());
    EXPECT_EQ(entry.size, 1u);
  }
  EXPECT_THAT(names, UnorderedElementsAre("a.log", "b.log"));
  EXPECT_THAT(watched.listener->take(), ElementsAre("begin", "end"));
  // Nothing became known: the next notifying pass announces everything.
  EXPECT_THAT(watched.pass(), UnorderedElementsAre("added a.log", "added b.log", "added sub"));

  // A recorder that returns false makes the whole scan return false, and the listener gets no
  // "end" for it.
  struct Refusing : Vexlo::PathRecorder {
    bool record(const Vexlo::FileSystemEntry&) override { return false; }
  } refusing;
  EXPECT_FALSE(watched.observer->scanInto(refusing));
  EXPECT_THAT(watched.listener->take(), ElementsAre("begin"));
}

TEST(FileSystemEntry, RefreshTellsWhetherSizeOrTimeChanged) {
  vexlo_test::TempDir dir;
  const auto file = dir.path() / "a.log";
  writeFile(file, "abc");
  setWriteTime(file, 1'600'000'000);
  Vexlo::FileSystemEntry entry(file);
  EXPECT_EQ(entry.size, 3u);
  EXPECT_EQ(entry.lastWriteTime, 1'600'000'000);
  EXPECT_FALSE(entry.refresh());
  writeFile(file, "abcd");
  EXPECT_TRUE(entry.refresh());
  EXPECT_EQ(entry.size, 4u);
  fs::remove(file);
  // False also comes back when the file can no longer be read, so a caller has to look at error
  // before taking false to mean unchanged.
  EXPECT_FALSE(entry.refresh());
  EXPECT_TRUE(entry.error);

  // A directory has no usable size: the entry is marked with an error and holds kUnknownSize
  // instead of a number.
  const Vexlo::FileSystemEntry directory(dir.path());
  EXPECT_EQ(directory.size, Vexlo::FileSystemEntry::kUnknownSize);
  EXPECT_TRUE(directory.error);
}

}  // namespace
