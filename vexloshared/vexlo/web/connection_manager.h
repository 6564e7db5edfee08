// vexlo/web/connection_manager.h
//
// The live connections of one server. A connection stays in the set from its accept until it is
// stopped; the set holds one reference to it and each outstanding operation another. The set is
// bounded in all and per peer address. Past either bound a new connection does not wait for room:
// the oldest connection that has not yet sent a whole request (of that address, when the address
// has its share) is closed to make room for it, so idle and slow sockets, however many and from
// however many addresses, never lock a real client out. Only when every connection in the way is
// busy with a request is the new one refused. When the last connection of a burst closes, the
// memory the burst took is handed back to the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vexlo/foundation/log.h"

namespace http::server {

class base_connection;
using connection_ptr = std::shared_ptr<base_connection>;

struct connection_limits {
  std::size_t total = 0;        // open connections at most
  std::size_t per_address = 0;  // open connections of one peer address at most
};

// Thread: any. The set is guarded by the process-wide connection-set lock, which is held while a
// connection is inserted and started and while one is erased and stopped.
class connection_manager {
public:
  // `logger` (the server's channel) outlives the manager.
  connection_manager(connection_limits limits, Vexlo::log::Logger& logger);
  connection_manager(const connection_manager&) = delete;
  connection_manager& operator=(const connection_manager&) = delete;

  // Adds the connection of peer `address` and starts it, closing the oldest connection still
  // waiting for its request when the set or the address is at its bound. False, leaving it out and
  // unstarted, when nothing could be closed for it: the caller closes the socket. The first time
  // the set is full a WARNING is logged; once it has fallen back to half, how many connections
  // were closed or refused meanwhile.
  [[nodiscard]] bool start(const connection_ptr& connection, const std::string& address);
  // The connection has read a whole request: from now on it is not closed to make room.
  void request_received(const connection_ptr& connection);
  // Removes the connection (nothing when it is not in the set) and stops it.
  void stop(const connection_ptr& connection);
  std::size_t size() const;
  const connection_limits& limits() const { return limits_; }

private:
  struct entry {
    std::string address;
    std::uint64_t order = 0;  // accept order, the key in waiting_
    bool waiting = true;      // no whole request read yet
  };
  using entries = std::map<connection_ptr, entry>;

  // The connection to close for a newcomer of `address`; end() when none may be.
  entries::iterator victimFor(const std::string& address, bool address_full);
  // Takes `found` out of the set and the counts (the lock is held).
  void erase(entries::iterator found);
  // Ends the table-full spell once the set is back to half: how many were closed or refused in it.
  // Empty while the spell lasts, or when there is none.
  std::optional<std::uint64_t> endFullSpellIfRoom();

  const connection_limits limits_;
  Vexlo::log::Logger& logger_;
  // All guarded by Vexlo::connectionSetMutex():
  entries connections_;
  std::map<std::uint64_t, connection_ptr> waiting_;  // without a whole request, oldest first
  std::map<std::string, std::size_t> per_address_;
  std::uint64_t next_order_ = 0;
  std::size_t burst_peak_ = 0;         // most connections open since the set was last empty
  bool full_spell_ = false;            // from the set's filling up until it is back to half
  std::uint64_t closed_in_spell_ = 0;  // closed to make room, or refused, during the spell
};

}  // namespace http::server
