// vexlo/web/connection_manager.h
//
// The live connections of one server. A connection stays in the set from its accept until it is
// stopped; the set holds one reference to it and each outstanding operation another. The set is
// bounded: past its total or one peer address's share, a new connection is refused, so a flood of
// idle sockets from one address neither exhausts the descriptors nor locks the others out. When
// the last connection of a burst closes, the memory the burst took is handed back to the system.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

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
  explicit connection_manager(connection_limits limits);
  connection_manager(const connection_manager&) = delete;
  connection_manager& operator=(const connection_manager&) = delete;

  // Adds the connection of peer `address` and starts it. False, leaving it out and unstarted,
  // when the set is full or the address has its share: the caller closes the socket.
  [[nodiscard]] bool start(const connection_ptr& connection, const std::string& address);
  // Removes the connection (nothing when it is not in the set) and stops it.
  void stop(const connection_ptr& connection);
  std::size_t size() const;
  const connection_limits& limits() const { return limits_; }

private:
  const connection_limits limits_;
  std::map<connection_ptr, std::string> connections_;  // guarded by Vexlo::connectionSetMutex()
  std::map<std::string, std::size_t> per_address_;     // guarded by Vexlo::connectionSetMutex()
  std::size_t burst_peak_ = 0;  // most connections open since the set was last empty; same lock
};

}  // namespace http::server
