/*
 * Runs a monitor with one observer on a real thread and checks through a recording listener that
 * files written meanwhile are announced. Passes happen on the thread's own schedule, so expected
 * calls are polled for with waitFor() instead of being checked at once. The test then goes through
 * a stop, a change of observers, a second start and a removal while running.
 */
#include "logaudit/file_system_monitor.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "fs_test_support.h"
#include "logaudit/file_system_filter.h"
#include "logaudit/file_system_observer.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/common.h"

namespace {

using logaudit_test::RecordingListener;

// Polls `done` until it holds or a generous deadline passes.
template <typename Condition>
bool waitFor(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(FileSystemMonitor, RunsPassesOnItsThreadUntilStoppedAndStartsAgain) {
  vexlo_test::TempDir dir;
  const auto filter = std::make_shared<Vexlo::RegularFileSystemFilter>(
      dir.path(), Vexlo::globToRegex(dir.path().string(), false), "^.*$",
      Vexlo::FileSystemFilter::LINEAR, 0);
  const auto observer = std::make_shared<Vexlo::FileSystemObserver>(dir.path(), filter, false);
  const auto listener = std::make_shared<RecordingListener>();
  observer->addListener(listener);

  Vexlo::FileSystemMonitor monitor;
  monitor.addObserver(observer);
  monitor.start(std::chrono::milliseconds(10));
  logaudit_test::writeFile(dir.path() / "a.log", "x");
  EXPECT_TRUE(waitFor([&] { return listener->count("added a.log") == 1; }));
  // Several finished passes show that the thread repeats its work instead of running just once.
  EXPECT_TRUE(waitFor([&] { return listener->count("end") >= 3; }));
  monitor.stop();

  // Stopped: no pass runs, and observers can still be changed.
  listener->take();
  monitor.removeObserver(observer);
  monitor.addObserver(observer);
  logaudit_test::writeFile(dir.path() / "b.log", "x");
  EXPECT_EQ(listener->count("added b.log"), 0u);

  // b.log was written while the monitor was stopped, so a pass after the restart has to find it.
  monitor.start(std::chrono::milliseconds(10));
  EXPECT_TRUE(waitFor([&] { return listener->count("added b.log") == 1; }));
  monitor.removeObserver(observer);
  listener->take();
  // The monitor is still running here. An equal count after stop() means that no pass of the
  // removed observer finished after this count was taken.
  const auto ends = listener->count("end");
  monitor.stop();
  EXPECT_EQ(listener->count("end"), ends);
}

}  // namespace
