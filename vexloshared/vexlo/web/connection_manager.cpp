// vexlo/web/connection_manager.cpp
#include "vexlo/web/connection_manager.h"

#include <mutex>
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

connection_manager::entries::iterator connection_manager::victimFor(const std::string& address,
                                                                    bool address_full) {
  for (const auto& [order, waiting] : waiting_) {
    const auto found = connections_.find(waiting);
    if (!address_full || found->second.address == address) {
      return found;
    }
  }
  return connections_.end();
}

void connection_manager::erase(entries::iterator found) {
  const auto share = per_address_.find(found->second.address);
  if (share != per_address_.end() && --share->second == 0) {
    per_address_.erase(share);
  }
  if (found->second.waiting) {
    waiting_.erase(found->second.order);
  }
  connections_.erase(found);
}

bool connection_manager::start(const connection_ptr& connection, const std::string& address) {
  bool spell_began = false;
  bool admitted = false;
  std::optional<std::string> closed_address;
  {
    std::lock_guard lock(Vexlo::connectionSetMutex());
    const auto share = per_address_.find(address);
    const bool address_full = share != per_address_.end() && share->second >= limits_.per_address;
    const bool table_full = connections_.size() >= limits_.total;
    if (table_full && !full_spell_) {
      full_spell_ = true;
      closed_in_spell_ = 0;
      spell_began = true;
    }
    admitted = !address_full && !table_full;
    if (!admitted) {
      const auto victim = victimFor(address, address_full);
      if (victim != connections_.end()) {
        // Closed on its own strand; out of the set and the counts at once, so the newcomer takes
        // its place now.
        closed_address = victim->second.address;
        victim->first->evict();
        erase(victim);
        admitted = true;
      }
      closed_in_spell_ += full_spell_ ? 1 : 0;
    }
    if (admitted) {
      ++per_address_[address];
      const std::uint64_t order = next_order_++;
      connections_.emplace(connection, entry{address, order, true});
      waiting_.emplace(order, connection);
      if (connections_.size() > burst_peak_) {
        burst_peak_ = connections_.size();
      }
      connection->start();
    }
  }
  if (spell_began) {
    VEXLO_LOG(logger_, warning)
        << "The console's connections are at their limit of " << limits_.total
        << ": the oldest connections that have not sent a whole request are closed to make room";
  }
  if (closed_address) {
    VEXLO_LOG(logger_, debug) << "Closed a connection from " << *closed_address
                              << " that had not sent a whole request, to make room for one from "
                              << address;
  }
  return admitted;
}

void connection_manager::request_received(const connection_ptr& connection) {
  std::lock_guard lock(Vexlo::connectionSetMutex());
  const auto found = connections_.find(connection);
  if (found != connections_.end() && found->second.waiting) {
    waiting_.erase(found->second.order);
    found->second.waiting = false;
  }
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
  std::optional<std::uint64_t> spell_end;
  {
    std::lock_guard lock(Vexlo::connectionSetMutex());
    const auto found = connections_.find(connection);
    if (found != connections_.end()) {
      erase(found);
      spell_end = endFullSpellIfRoom();
      if (connections_.empty()) {
        trim = burst_peak_ >= kTrimAfterBurst;
        burst_peak_ = 0;
      }
    }
    connection->stop();
  }
  if (spell_end) {
    VEXLO_LOG(logger_, info) << "The console's connections are below their limit again; "
                             << *spell_end
                             << " connections were closed or refused to make room meanwhile";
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
