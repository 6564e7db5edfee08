// vexlo/web/connection_manager.cpp
#include "vexlo/web/connection_manager.h"

#include <mutex>
#include <utility>
#include <optional>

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

connection_manager::connection_manager(connection_limits limits, Vexlo::log::Logger& logger)
    : limits_(limits), logger_(logger) {}

connection_manager::entries::iterator connection_manager::victim() {
  if (!closing_.empty()) {
    return connections_.find(closing_.begin()->second);
  }
  // The address holding the most waiting connections gives up its oldest; of two holding as
  // many, the one whose oldest came first.
  const by_order* chosen = nullptr;
  for (const auto& [address, waiting] : waiting_) {
    if (chosen == nullptr || waiting.size() > chosen->size() ||
        (waiting.size() == chosen->size() && waiting.begin()->first < chosen->begin()->first)) {
      chosen = &waiting;
    }
  }
  if (chosen != nullptr) {
    return connections_.find(chosen->begin()->second);
  }
  if (!replying_.empty()) {
    return connections_.find(replying_.begin()->second);
  }
  return connections_.end();
}

void connection_manager::index(entries::iterator found) {
  const auto& [connection, item] = *found;
  switch (item.stage) {
    case connection_stage::waiting:
      waiting_[item.address].emplace(item.order, connection);
      break;
    case connection_stage::replying:
      replying_.emplace(item.order, connection);
      break;
    case connection_stage::closing:
      closing_.emplace(item.order, connection);
      break;
    case connection_stage::handling:
      break;
  }
}

void connection_manager::unindex(entries::iterator found) {
  const entry& item = found->second;
  switch (item.stage) {
    case connection_stage::waiting: {
      const auto address = waiting_.find(item.address);
      if (address != waiting_.end()) {
        address->second.erase(item.order);
        if (address->second.empty()) {
          waiting_.erase(address);
        }
      }
      break;
    }
    case connection_stage::replying:
      replying_.erase(item.order);
      break;
    case connection_stage::closing:
      closing_.erase(item.order);
      break;
    case connection_stage::handling:
      break;
  }
}

void connection_manager::erase(entries::iterator found) {
  unindex(found);
  connections_.erase(found);
}

bool connection_manager::start(const connection_ptr& connection, const std::string& address) {
  bool admitted = false;
  std::optional<std::string> closed_address;
  {
    std::lock_guard lock(Vexlo::connectionSetMutex());
    const bool table_full = connections_.size() >= limits_.total;
    if (table_full && !full_spell_) {
      full_spell_ = true;
      closed_in_spell_ = 0;
      // Under the lock, as the shortage's end is: logged after it, a thread held up here let
      // the end's INFO, or the next shortage's WARNING, reach the log first.
      VEXLO_LOG(logger_, warning)
          << "The console's connections are at their limit of " << limits_.total
          << ": connections not running a request are closed to make room, those still waiting "
             "for their request from the address holding the most of them first";
    }
    admitted = !table_full;
    if (!admitted) {
      const auto found = victim();
      if (found != connections_.end()) {
        // Closed on its own strand; out of the set and the indexes at once, so the newcomer takes
        // its place now.
        closed_address = found->second.address;
        found->first->evict({});
        erase(found);
        admitted = true;
      }
      ++closed_in_spell_;
    }
    if (admitted) {
      const auto added =
          connections_.emplace(connection, entry{address, next_order_++, connection_stage::waiting})
              .first;
      index(added);
      if (connections_.size() > burst_peak_) {
        burst_peak_ = connections_.size();
      }
      connection->start();
    }
  }
  if (closed_address) {
    VEXLO_LOG(logger_, debug) << "Closed a connection from " << *closed_address
                              << " to make room for one from " << address;
  }
  return admitted;
}

void connection_manager::advance(const connection_ptr& connection, connection_stage stage) {
  std::lock_guard lock(Vexlo::connectionSetMutex());
  const auto found = connections_.find(connection);
  if (found == connections_.end() || found->second.stage == stage) {
    return;
  }
  unindex(found);
  found->second.stage = stage;
  index(found);
}

bool connection_manager::evict_one(std::function<void()> then) {
  std::optional<std::string> closed_address;
  {
    std::lock_guard lock(Vexlo::connectionSetMutex());
    const auto found = victim();
    if (found == connections_.end()) {
      return false;
    }
    closed_address = found->second.address;
    found->first->evict(std::move(then));
    erase(found);
  }
  VEXLO_LOG(logger_, debug) << "Closed a connection from " << *closed_address
                            << " to free a descriptor for a new connection";
  return true;
}
std::optional<std::uint64_t> connection_manager::endFullSpellIfRoom() {
  if (!full_spell_ || connections_.size() > limits_.total / 2) {
    return std::nullopt;
  }
  full_spell_ = false;
  return closed_in_spell_;
}

void connection_manager::stop(const connection_ptr& connection) {
  bool trim = false;
  {
    std::lock_guard lock(Vexlo::connectionSetMutex());
    const auto found = connections_.find(connection);
    if (found != connections_.end()) {
      erase(found);
      if (const std::optional<std::uint64_t> spell_end = endFullSpellIfRoom()) {
        // Under the lock: the next shortage's WARNING cannot come before it.
        VEXLO_LOG(logger_, info) << "The console's connections are below their limit again; "
                                 << *spell_end
                                 << " connections were closed or refused to make room meanwhile";
      }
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
