// vexlo/web/session.cpp
#include "vexlo/web/session.h"

#include <algorithm>
#include <utility>

#include "vexlo/foundation/common.h"

namespace Vexlo {
namespace {

// One lock for every session table of the process and for the sessions' expiry
// members.
std::mutex &sessionLock() {
  static std::mutex lock;
  return lock;
}

} // namespace

Session::Session() : id_(generateUuid()) {}

std::shared_ptr<Session> Session::create(SessionManager &table) {
  auto session = std::make_shared<Session>();
  std::lock_guard<std::mutex> lock(sessionLock());
  table.sessions_.push_back(session);
  return session;
}

void Session::touch(std::uint16_t lifetime, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(sessionLock());
  lifetime_ = lifetime;
  last_use_ = std::chrono::floor<std::chrono::seconds>(now);
}

bool Session::isExpired(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(sessionLock());
  return isExpiredLocked(now);
}

bool Session::isExpiredLocked(Clock::time_point now) const {
  return !last_use_ || expiryTimeLocked(now) < now;
}

Session::Clock::time_point Session::expiryTime(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(sessionLock());
  return expiryTimeLocked(now);
}

Session::Clock::time_point
Session::expiryTimeLocked(Clock::time_point now) const {
  if (!last_use_) {
    return now;
  }
  return *last_use_ + std::chrono::seconds(lifetime_);
}

std::int64_t Session::expiryTimeT(Clock::time_point now) const {
  return std::chrono::floor<std::chrono::seconds>(
             expiryTime(now).time_since_epoch())
      .count();
}

std::uint16_t Session::lifetime() const {
  std::lock_guard<std::mutex> lock(sessionLock());
  return lifetime_;
}

void Session::setValue(const std::string &name, std::any value) {
  std::lock_guard<std::mutex> lock(values_mutex_);
  values_[name] = std::move(value);
}

std::any Session::value(const std::string &name) const {
  std::lock_guard<std::mutex> lock(values_mutex_);
  const auto found = values_.find(name);
  return found == values_.end() ? std::any() : found->second;
}

void Session::eraseValue(const std::string &name) {
  std::lock_guard<std::mutex> lock(values_mutex_);
  values_.erase(name);
}

std::shared_ptr<Session> SessionManager::find(const std::string &id) const {
  std::lock_guard<std::mutex> lock(sessionLock());
  for (const auto &session : sessions_) {
    if (session->id_ == id) {
      return session;
    }
  }
  return nullptr;
}

void SessionManager::removeExpired(Session::Clock::time_point now) {
  std::vector<std::shared_ptr<Session>> dropped;
  {
    std::lock_guard<std::mutex> lock(sessionLock());
    auto keep = std::stable_partition(
        sessions_.begin(), sessions_.end(),
        [&](const auto &s) { return !s->isExpiredLocked(now); });
    dropped.assign(std::make_move_iterator(keep),
                   std::make_move_iterator(sessions_.end()));
    sessions_.erase(keep, sessions_.end());
  }
  // The dropped sessions' values are released here, outside the lock: their
  // destructors are the pages' types and may take time.
}

std::shared_ptr<Session> SessionManager::renew(const Session &old,
                                               Session::Clock::time_point now) {
  auto session = std::make_shared<Session>();
  {
    std::lock_guard<std::mutex> lock(old.values_mutex_);
    session->values_ = old.values_;
  }
  std::shared_ptr<Session> dropped;
  std::lock_guard<std::mutex> lock(sessionLock());
  session->lifetime_ = old.lifetime_;
  session->last_use_ = std::chrono::floor<std::chrono::seconds>(now);
  for (auto &entry : sessions_) {
    if (entry.get() == &old) {
      // Released after the lock, with `session` already in its place.
      dropped = std::move(entry);
      entry = session;
      return session;
    }
  }
  sessions_.push_back(session);
  return session;
}

std::size_t SessionManager::size() const {
  std::lock_guard<std::mutex> lock(sessionLock());
  return sessions_.size();
}

} // namespace Vexlo
