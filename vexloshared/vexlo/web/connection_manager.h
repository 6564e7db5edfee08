// vexlo/web/connection_manager.h
//
// The live connections of one server. A connection stays in the set from its accept until it is
// stopped; the set holds one reference to it and each outstanding operation another.
#pragma once

#include <cstddef>
#include <memory>
#include <set>

namespace http::server {

class base_connection;
using connection_ptr = std::shared_ptr<base_connection>;

// Thread: any. The set is guarded by the process-wide connection-set lock, which is held while a
// connection is inserted and started and while one is erased and stopped.
class connection_manager {
public:
  connection_manager() = default;
  connection_manager(const connection_manager&) = delete;
  connection_manager& operator=(const connection_manager&) = delete;

  // Adds the connection and starts it.
  void start(const connection_ptr& connection);
  // Removes the connection (nothing when it is not in the set) and stops it.
  void stop(const connection_ptr& connection);
  std::size_t size() const;

private:
  std::set<connection_ptr> connections_;  // guarded by Vexlo::connectionSetMutex()
};

}  // namespace http::server
