// oslayer/common/process_instance.h
//
// One open store per process: the stand-in stores (registry, event logs) are opened once on the
// file the state directory names and shared by every caller. A changed state directory (tests
// switch VEXLO_ROOT) opens the new file; a forked child opens its own connection, since a SQLite
// connection must be neither used nor closed across fork.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "oslayer/common/status.h"

namespace oslayer {

// `open(file, status)` returns a pointer convertible to std::shared_ptr<T>, null on failure with
// `status` set. Each call site (each `Open` type) keeps its own instance.
//
// The open runs without this function's lock: opening a store takes the store's own locks and may
// reach other stores (the event logs write their registry keys), while a thread that holds a
// store's lock may ask for the process instance. Threads that open at the same time each open a
// store; the first to finish is kept and every caller gets it, the others' stores are closed
// again, outside the lock as well.
template <typename T, typename Open>
std::shared_ptr<T> processInstance(const std::filesystem::path& file, Open open, Status& status) {
  struct Current {
    std::mutex mutex;
    std::shared_ptr<T> instance;  // guarded by mutex
    std::filesystem::path file;   // guarded by mutex
    pid_t pid = 0;                // guarded by mutex
  };
  // Never destroyed: threads still running at exit may use it.
  static auto* current = new Current;
  {
    std::lock_guard lock(current->mutex);
    if (current->instance && current->file == file && current->pid == ::getpid()) {
      status = ERROR_SUCCESS;
      return current->instance;
    }
  }
  std::shared_ptr<T> opened = open(file, status);
  if (!opened) {
    return nullptr;
  }
  // Declared before the lock, so that the store this call gives up (another thread's open won, or
  // the one of an earlier state directory) is closed after the lock is released.
  std::shared_ptr<T> released;
  std::lock_guard lock(current->mutex);
  if (current->instance && current->file == file && current->pid == ::getpid()) {
    released = std::move(opened);
    status = ERROR_SUCCESS;
    return current->instance;
  }
  if (current->instance && current->pid != ::getpid()) {
    // Leaked on purpose: the parent's connection must not be closed in the child.
    new std::shared_ptr<T>(std::move(current->instance));
  }
  released = std::move(current->instance);
  current->instance = std::move(opened);
  current->file = file;
  current->pid = ::getpid();
  return current->instance;
}

}  // namespace oslayer
