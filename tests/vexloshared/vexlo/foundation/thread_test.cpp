#include "vexlo/foundation/thread.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/system/errc.hpp>
#include <boost/thread/exceptions.hpp>

namespace {

// Polls `condition` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A one-way signal between threads.
class Latch {
public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  bool isOpen() {
    std::lock_guard lock(mutex_);
    return open_;
  }

private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;  // guarded by mutex_
};

// A worker that counts its runs and ends when told to, or at once when `wait_for_stop` is false.
class CountingThread : public Vexlo::Thread {
public:
  explicit CountingThread(bool wait_for_stop) : wait_for_stop_(wait_for_stop) {}
  ~CountingThread() override { stop(); }

  std::atomic<int> runs{0};
  std::atomic<int> stops{0};

protected:
  void run() override {
    ++runs;
    if (wait_for_stop_) {
      stop_latch_.wait();
    }
  }
  void onStop() override {
    ++stops;
    stop_latch_.open();
  }

private:
  const bool wait_for_stop_;
  Latch stop_latch_;
};

TEST(ThreadTest, SecondStartDoesNothingWhileAThreadExists) {
  for (bool wait_for_stop : {true, false}) {
    SCOPED_TRACE(wait_for_stop ? "run still going" : "run already returned");
    CountingThread thread(wait_for_stop);
    thread.start();
    ASSERT_TRUE(eventually([&] { return thread.runs == 1; }));
    thread.start();
    EXPECT_TRUE(thread.isRunning());
    thread.stop();
    EXPECT_EQ(thread.runs, 1);
    EXPECT_FALSE(thread.isRunning());
  }
}

TEST(ThreadTest, StartAfterStopStartsANewThread) {
  CountingThread thread(false);
  thread.start();
  thread.stop();
  thread.start();
  thread.stop();
  EXPECT_EQ(thread.runs, 2);
}

TEST(ThreadTest, StopWithoutStartOnlyCallsTheHook) {
  CountingThread thread(true);
  thread.stop();
  EXPECT_EQ(thread.stops, 1);
  EXPECT_EQ(thread.runs, 0);
  EXPECT_FALSE(thread.isRunning());
}

// What a worker that stops itself saw, kept outside the object so that it outlives it.
struct SelfStopReport {
  Latch stopped;  // the worker's own stop has thrown
  Latch release;  // lets the worker's run return
  std::string what;
  int code = 0;
  bool running_after = true;
  std::atomic<bool> run_returned{false};
};

class SelfStoppingThread : public Vexlo::Thread {
public:
  explicit SelfStoppingThread(SelfStopReport& report) : report_(report) {}
  ~SelfStoppingThread() override { destroying(); }

  std::function<void()> destroying = [] {};

protected:
  void run() override {
    SelfStopReport& report = report_;  // the object may be gone once released
    try {
      stop();
    } catch (const boost::thread_resource_error& e) {
      report.what = e.what();
      report.code = e.code().value();
    }
    report.running_after = isRunning();
    report.stopped.open();
    report.release.wait();
    report.run_returned = true;
  }

private:
  SelfStopReport& report_;
};

TEST(ThreadTest, StopFromRunRaisesTheSelfJoinError) {
  SelfStopReport report;
  SelfStoppingThread thread(report);
  thread.start();
  report.stopped.wait();
  EXPECT_NE(report.what.find("boost thread: trying joining itself"), std::string::npos)
      << report.what;
  EXPECT_EQ(report.code, static_cast<int>(boost::system::errc::resource_deadlock_would_occur));
  EXPECT_FALSE(report.running_after);
  report.release.open();
  thread.stop();  // from the owner: joins
  EXPECT_TRUE(report.run_returned);
}

TEST(ThreadTest, DestructorJoinsAWorkerThatStoppedItself) {
  SelfStopReport report;
  auto* thread = new SelfStoppingThread(report);
  thread->start();
  report.stopped.wait();
  // The worker is released only once destruction has begun; the destructor must wait for it.
  thread->destroying = [&report] { report.release.open(); };
  delete thread;
  EXPECT_TRUE(report.run_returned);
}

// Destroys its own object from inside run, while the running flag is still set.
class SelfDeletingThread : public Vexlo::Thread {
public:
  explicit SelfDeletingThread(Latch& done) : done_(done) {}

protected:
  void run() override {
    Latch& done = done_;
    delete this;
    done.open();
  }

private:
  Latch& done_;
};

TEST(ThreadTest, DestructorOnTheWorkerItselfDoesNotJoin) {
  Latch done;
  (new SelfDeletingThread(done))->start();
  EXPECT_TRUE(eventually([&] { return done.isOpen(); }));
}

// A gate that counts the checkpoints at which a worker parked. The gate asks canPause under its
// lock at the moment a checkpoint decides to park, so the count never runs ahead of the parking.
class CountingGate : public Vexlo::ThreadSynchronization {
public:
  bool canPause() const override {
    if (!running) {
      ++parked_;
    }
    return true;
  }
  int parked() const {
    boost::lock_guard<boost::mutex> lock(mutex);
    return parked_;
  }
  bool acknowledged() const {
    boost::lock_guard<boost::mutex> lock(mutex);
    return pauseAcknowledged;
  }

private:
  mutable int parked_ = 0;  // guarded by mutex
};

// Worker threads that loop through the gate's checkpoint, counting their passes. Released and
// joined on destruction, also when an assertion has left the test early.
class Workers {
public:
  Workers(Vexlo::ThreadSynchronization& gate, std::size_t count) : gate_(gate), passes_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        while (!quit_) {
          gate_.waitWhilePaused();
          ++passes_[i];
          std::this_thread::yield();
        }
      });
    }
  }
  ~Workers() {
    quit_ = true;
    gate_.signalResume();
    for (auto& thread : threads_) {
      thread.join();
    }
  }

  long passes(std::size_t i) const { return passes_[i]; }

private:
  Vexlo::ThreadSynchronization& gate_;
  std::atomic<bool> quit_{false};
  std::vector<std::atomic<long>> passes_;
  std::vector<std::thread> threads_;
};

TEST(ThreadSynchronizationTest, PauseHoldsBothWorkersAndOneResumeReleasesThem) {
  CountingGate gate;
  Workers workers(gate, 2);
  ASSERT_TRUE(eventually([&] { return workers.passes(0) > 0 && workers.passes(1) > 0; }));

  gate.signalPause();
  EXPECT_TRUE(gate.acknowledged());
  EXPECT_FALSE(gate.isRunning());
  ASSERT_TRUE(eventually([&] { return gate.parked() == 2; }));
  const long held[2] = {workers.passes(0), workers.passes(1)};

  gate.signalResume();
  EXPECT_TRUE(gate.isRunning());
  EXPECT_TRUE(
      eventually([&] { return workers.passes(0) > held[0] && workers.passes(1) > held[1]; }));
  EXPECT_EQ(gate.parked(), 2);
}

TEST(ThreadSynchronizationTest, SecondPauseWhileParkedReturnsAtOnce) {
  CountingGate gate;
  Workers workers(gate, 2);
  ASSERT_TRUE(eventually([&] { return workers.passes(0) > 0 && workers.passes(1) > 0; }));
  gate.signalPause();
  ASSERT_TRUE(eventually([&] { return gate.parked() == 2; }));

  std::atomic<bool> returned{false};
  std::thread second([&] {
    gate.signalPause();
    returned = true;
  });
  const bool at_once = eventually([&] { return returned.load(); });
  if (!at_once) {
    // Let the workers acknowledge again so that the stuck controller can be joined.
    gate.signalResume();
    gate.clearRunning();
  }
  second.join();
  EXPECT_TRUE(at_once);
  EXPECT_FALSE(gate.isRunning());
  gate.signalResume();
  const long held = workers.passes(0);
  EXPECT_TRUE(eventually([&] { return workers.passes(0) > held; }));
}

TEST(ThreadSynchronizationTest, ClearRunningParksAWorkerUntilResume) {
  CountingGate gate;
  gate.clearRunning();
  EXPECT_FALSE(gate.isRunning());
  EXPECT_FALSE(gate.acknowledged());
  Workers worker(gate, 1);
  ASSERT_TRUE(eventually([&] { return gate.acknowledged(); }));
  EXPECT_EQ(gate.parked(), 1);
  EXPECT_EQ(worker.passes(0), 0);
  gate.signalResume();
  EXPECT_TRUE(eventually([&] { return worker.passes(0) > 0; }));
}

TEST(ThreadSynchronizationTest, ResumeWithoutPauseLeavesTheGateOpen) {
  CountingGate gate;
  gate.signalResume();
  EXPECT_TRUE(gate.isRunning());
  gate.waitWhilePaused();  // would block forever if the gate were closed
  EXPECT_FALSE(gate.acknowledged());
  EXPECT_EQ(gate.parked(), 0);
}

}  // namespace
