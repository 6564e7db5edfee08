// vexlo/web/connection_manager.cpp
#include "vexlo/web/connection_manager.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "vexlo/vocabulary/web_console.h"
#include "vexlo/web/connection.h"

namespace http::server {
namespace {

// A burst of at least this many connections is worth handing memory back for; below it the
// allocator's free lists are better kept for the next pages.
constexpr std::size_t kTrimAfterBurst = 64;

// The allocator keeps what many pool threads freed in its arenas for reuse; after a burst of
// connections that is most of the process's resident size, so it goes back to the system.
void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

connection_manager::connection_manager(connection_limits limits) : limits_(limits) {}

bool connection_manager::start(const connection_ptr& connection, const std::string& address) {
  std::lock_guard lock(Vexlo::connectionSetMutex());
  std::size_t& of_address = per_address_[address];
  if (connections_.size() >= limits_.total || of_address >= limits_.per_address) {
    if (of_address == 0) {
      per_address_.erase(address);
    }
    return false;
  }
  ++of_address;
  connections_.emplace(connection, address);
  if (connections_.size() > burst_peak_) {
    burst_peak_ = connections_.size();
  }
  connection->start();
  return true;
}

void connection_manager::stop(const connection_ptr& connection) {
  bool trim = false;
  {
    std::lock_guard lock(Vexlo::connectionSetMutex());
    const auto found = connections_.find(connection);
    if (found != connections_.end()) {
      const auto share = per_address_.find(found->second);
      if (share != per_address_.end() && --share->second == 0) {
        per_address_.erase(share);
      }
      connections_.erase(found);
      if (connections_.empty()) {
        trim = burst_peak_ >= kTrimAfterBurst;
        burst_peak_ = 0;
      }
    }
    connection->stop();
  }
  // Outside the lock: trimming walks every arena and may take a few milliseconds.
  if (trim) {
    releaseFreedMemory();
  }
}

std::size_t connection_manager::size() const {
  std::lock_guard lock(Vexlo::connectionSetMutex());
  return connections_.size();
}

}  // namespace http::server
