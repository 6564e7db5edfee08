// vexlo/web/connection_manager.cpp
#include "vexlo/web/connection_manager.h"

#include <mutex>

#include "vexlo/vocabulary/web_console.h"
#include "vexlo/web/connection.h"

namespace http::server {

void connection_manager::start(const connection_ptr& connection) {
  std::lock_guard lock(Vexlo::connectionSetMutex());
  connections_.insert(connection);
  connection->start();
}

void connection_manager::stop(const connection_ptr& connection) {
  std::lock_guard lock(Vexlo::connectionSetMutex());
  connections_.erase(connection);
  connection->stop();
}

std::size_t connection_manager::size() const {
  std::lock_guard lock(Vexlo::connectionSetMutex());
  return connections_.size();
}

}  // namespace http::server
