// vexlo/web/connection_manager.h
//
// The live connections of one server. A connection stays in the set from its accept until it is
// stopped; the set holds one reference to it and each outstanding operation another. The set is
// bounded. Past the bound a new connection does not wait for room: a connection that is not
// running a handler is closed to make room for it, so idle, slow, half-posted or answered sockets,
// however many and from however many addresses, never lock a real client out. The victim is, in
// this order: the oldest connection already closing (its reply is out); the oldest connection still
// waiting for its whole request, of the address that holds the most such connections (so that
// everything behind one NAT, proxy or tunnel is not evicted for another address's flood); the
// oldest connection writing its reply. Only when every connection is running a handler is the new
// one refused. When the last connection of a burst closes, the memory the burst took is handed
// back to the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vexlo/foundation/log.h"

namespace http::server {

class base_connection;
using connection_ptr = std::shared_ptr<base_connection>;

// Where a connection is in its one exchange; only a running handler protects it from eviction.
enum class connection_stage {
  waiting,   // handshake, request header or body still to come
  handling,  // the request handler runs
  replying,  // the reply is being written
  closing,   // the reply is out: TLS close notification, then close
};

struct connection_limits {
  std::size_t total = 0;  // open connections at most
};

// Thread: any. The set is guarded by the process-wide connection-set lock, which is held while a
// connection is inserted and started, while one is erased and stopped, and while a shortage's
// beginning or end is logged, so that the two reach the log in the order they happened.
class connection_manager {
public:
  // `logger` (the server's channel) outlives the manager.
  connection_manager(connection_limits limits, Vexlo::log::Logger& logger);
  connection_manager(const connection_manager&) = delete;
  connection_manager& operator=(const connection_manager&) = delete;

  // Adds the connection of peer `address` and starts it, closing a connection not running a
  // handler when the set is full. False, leaving it out and unstarted, when nothing could be closed
  // for it: the caller closes the socket. The first time the set is full a WARNING is logged; once
  // it has fallen back to half, how many connections were closed or refused meanwhile.
  [[nodiscard]] bool start(const connection_ptr& connection, const std::string& address);
  // The connection moved on to `stage` (never back to waiting).
  void advance(const connection_ptr& connection, connection_stage stage);
  // Closes one connection not running a handler, to free its descriptor for a new accept;
  // `then` runs once its socket is closed. False, running nothing, when every connection is
  // running a handler.
  [[nodiscard]] bool evict_one(std::function<void()> then);
  // Removes the connection (nothing when it is not in the set) and stops it.
  void stop(const connection_ptr& connection);
  std::size_t size() const;
  const connection_limits& limits() const { return limits_; }

private:
  struct entry {
    std::string address;
    std::uint64_t order = 0;  // accept order: the key in the stage's index
    connection_stage stage = connection_stage::waiting;
  };
  using entries = std::map<connection_ptr, entry>;
  using by_order = std::map<std::uint64_t, connection_ptr>;  // oldest first

  // The connection to close for a newcomer; end() when every one runs a handler.
  entries::iterator victim();
  // Takes `found` out of the index of its stage (the lock is held).
  void unindex(entries::iterator found);
  void index(entries::iterator found);
  // Takes `found` out of the set and the indexes (the lock is held).
  void erase(entries::iterator found);
  // Ends the table-full spell once the set is back to half: how many were closed or refused in it.
  // Empty while the spell lasts, or when there is none.
  std::optional<std::uint64_t> endFullSpellIfRoom();

  const connection_limits limits_;
  Vexlo::log::Logger& logger_;
  // All guarded by Vexlo::connectionSetMutex():
  entries connections_;
  std::map<std::string, by_order> waiting_;  // by peer address; an address leaves with its last
  by_order replying_;
  by_order closing_;
  std::uint64_t next_order_ = 0;
  std::size_t burst_peak_ = 0;         // most connections open since the set was last empty
  bool full_spell_ = false;            // from the set's filling up until it is back to half
  std::uint64_t closed_in_spell_ = 0;  // closed to make room, or refused, during the spell
};

}  // namespace http::server
