// logaudit/file_system_monitor.h
//
// FileSystemMonitor runs a notifying pass of every registered observer every few seconds (5 by
// default), one after the other, on a thread of its own. Cycles are due at fixed times counted
// from the first one: a cycle that overruns makes the next start at once.
//
// Thread: start, stop and the observer set may be used from any thread except the monitor's own
// (stop from there raises instead of waiting for itself). The observer set and each cycle are
// guarded by one mutex, so addObserver waits for a running cycle to end.
#pragma once

#include <chrono>
#include <memory>

namespace Vexlo {

class FileSystemObserver;

class FileSystemMonitor {
public:
  static constexpr std::chrono::milliseconds kInterval{5000};

  FileSystemMonitor();
  // Stops the thread and forgets every observer.
  virtual ~FileSystemMonitor();
  FileSystemMonitor(const FileSystemMonitor&) = delete;
  FileSystemMonitor& operator=(const FileSystemMonitor&) = delete;

  // The first cycle is due one interval from now. Throws std::system_error when the thread cannot
  // be created. Starting a running monitor does nothing.
  void start(std::chrono::milliseconds interval = kInterval);
  // Cancels the wait, ends the thread and makes a later start possible. Called on the monitor's
  // own thread it throws std::system_error (resource_deadlock_would_occur).
  void stop();

  void addObserver(const std::shared_ptr<FileSystemObserver>& observer);
  void removeObserver(const std::shared_ptr<FileSystemObserver>& observer);

private:
  struct Impl;  // I/O loop, timer, thread, the observer set and its mutex
  std::unique_ptr<Impl> impl_;
};

}  // namespace Vexlo
