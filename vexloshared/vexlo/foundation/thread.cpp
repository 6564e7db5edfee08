#include "vexlo/foundation/thread.h"

#include <boost/system/errc.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

namespace Vexlo {

Thread::Thread() = default;

Thread::~Thread() {
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    running = false;
  }
  if (!thread) {
    return;
  }
  if (thread->get_id() == boost::this_thread::get_id()) {
    // The worker is destroying its own object: joining would deadlock; let it finish alone.
    thread->detach();
  } else {
    thread->join();
  }
}

void Thread::start() {
  boost::lock_guard<boost::mutex> lock(mutex);
  if (thread) {
    return;
  }
  // The worker's first isRunning waits for this lock, so it sees running already set.
  thread = std::make_unique<boost::thread>([this] { run(); });
  running = true;
}

void Thread::stop() {
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    running = false;
  }
  onStop();
  if (!thread) {
    return;
  }
  if (thread->get_id() == boost::this_thread::get_id()) {
    throw boost::thread_resource_error(
        static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
        "boost thread: trying joining itself");
  }
  thread->join();
  thread.reset();
}

bool Thread::isRunning() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return running;
}

void ThreadSynchronization::signalPause() {
  boost::unique_lock<boost::mutex> lock(mutex);
  waitUntilPaused(lock);
}

void ThreadSynchronization::waitUntilPaused(boost::unique_lock<boost::mutex>& lock) {
  if (!canPause()) {
    return;
  }
  // A second pause while the workers are already parked has nothing to wait for: no worker
  // passes a checkpoint again before the resume. Only a gate that was running starts a new
  // round of acknowledgement.
  if (running) {
    running = false;
    pauseAcknowledged = false;
  }
  while (!pauseAcknowledged) {
    pauseAcknowledgedCondition.wait(lock);
  }
}

void ThreadSynchronization::waitWhilePaused() {
  boost::unique_lock<boost::mutex> lock(mutex);
  if (!canPause() || running) {
    return;
  }
  pauseAcknowledged = true;
  pauseAcknowledgedCondition.notify_all();
  while (!running) {
    resumed.wait(lock);
  }
}

void ThreadSynchronization::signalResume() {
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    running = true;
  }
  resumed.notify_all();
}

bool ThreadSynchronization::isRunning() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return running;
}

void ThreadSynchronization::clearRunning() {
  boost::lock_guard<boost::mutex> lock(mutex);
  running = false;
}

}  // namespace Vexlo
