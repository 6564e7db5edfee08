// vexlo/foundation/thread.h
//
// Two bases for the agent's long-running activities: `Thread` owns one worker thread that runs
// the subclass's `run`, and `ThreadSynchronization` is the pause gate between a controlling
// thread and the threads that do the work.
#pragma once

#include <memory>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

namespace boost {
class thread;
}  // namespace boost

namespace Vexlo {

// One worker thread. `start` and `stop` are called by the owning (controlling) thread and never
// concurrently with each other; `isRunning` may be called from any thread, the worker included.
//
// A subclass supplies `run`, which loops while `isRunning` is true (or blocks in something that
// `onStop` ends) and handles its own errors: an exception that escapes `run` ends the process.
// A subclass calls `stop` in its own destructor, so that `run` and `onStop` still find its
// members; the destructor here can only clear the flag and join.
class Thread {
public:
  Thread();
  // Clears the running flag and joins the worker whenever one exists, also after a stop from
  // inside `run`. Run on the worker itself (the object destroyed from its own `run`), it never
  // joins: the worker is detached instead.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the worker unless one exists already (also when `run` has returned but `stop` has not
  // been called). Throws boost::thread_resource_error when no thread can be created; nothing
  // is started then.
  virtual void start();
  // Clears the running flag, calls `onStop` (without the lock), then joins and drops the worker.
  // Called on the worker itself it throws boost::thread_resource_error ("boost thread: trying
  // joining itself", resource deadlock would occur) after `onStop`, keeping the worker in place.
  virtual void stop();
  virtual bool isRunning() const;

protected:
  // The worker's body.
  virtual void run() = 0;
  // Makes `run` return soon (stops an I/O service, cancels timers). Called by every `stop`.
  virtual void onStop() {}

private:
  std::unique_ptr<boost::thread> thread;  // written only by start and stop
  mutable boost::mutex mutex;
  bool running = false;  // guarded by mutex
};

// The pause gate. The controller calls `signalPause`, which blocks until a worker acknowledges
// at its checkpoint, and later `signalResume`; workers call `waitWhilePaused` at a safe point of
// every pass and consult `isRunning` between checkpoints. Every call is thread-safe. A pause has
// no time limit: when no worker ever reaches its checkpoint, `signalPause` never returns.
class ThreadSynchronization {
public:
  ThreadSynchronization() = default;
  virtual ~ThreadSynchronization() = default;
  ThreadSynchronization(const ThreadSynchronization&) = delete;
  ThreadSynchronization& operator=(const ThreadSynchronization&) = delete;

  // Controller: asks for a pause and returns once a worker has acknowledged it; at once when
  // the gate is already paused and acknowledged.
  virtual void signalPause();
  // Controller: ends the pause and wakes every waiting worker.
  virtual void signalResume();
  virtual bool canPause() const { return true; }

  // Controller, with `lock` holding `mutex`: the body of `signalPause`, for a subclass that
  // takes the lock itself. Returns at once when `canPause` is false.
  void waitUntilPaused(boost::unique_lock<boost::mutex>& lock);
  // Worker checkpoint: while a pause is asked for or in force, acknowledges it and waits for
  // `signalResume`; otherwise returns at once.
  void waitWhilePaused();
  bool isRunning() const;
  // Marks the gate paused without waiting for an acknowledgement; workers park at their next
  // checkpoint until `signalResume`.
  void clearRunning();

protected:
  mutable boost::mutex mutex;
  boost::condition_variable resumed;                     // paused workers wait here
  boost::condition_variable pauseAcknowledgedCondition;  // the pausing controller waits here
  bool running = true;                                   // guarded by mutex
  bool pauseAcknowledged = false;                        // guarded by mutex
};

}  // namespace Vexlo
