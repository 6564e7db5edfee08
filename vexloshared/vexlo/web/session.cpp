// vexlo/web/session.cpp
#include "vexlo/web/session.h"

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
  table.add(session, Clock::now());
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
  // The first test is needed: without a last use, expiryTimeLocked returns `now`, which is not
  // before `now`. Touched at 100.7 with lifetime 300, a session expires at 400: it still holds at
  // 400.0 and is expired at 400.5.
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
  // A replaced value is destroyed while the lock is held, so its destructor must not call back
  // into this session's values.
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

bool Session::hasValues() const {
  std::lock_guard<std::mutex> lock(values_mutex_);
  return !values_.empty();
}

// A capacity of 0 becomes 1, because with 0 the eviction loop in insertLocked would go on to an
// empty by_age_ and read its end.
SessionManager::SessionManager(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity) {}

std::shared_ptr<Session> SessionManager::find(const std::string &id) const {
  std::lock_guard<std::mutex> lock(sessionLock());
  const auto found = by_id_.find(id);
  // Expiry is not checked here; WebSite::dispatch calls removeExpired before it looks up an id.
  return found == by_id_.end() ? nullptr : found->second;
}

void SessionManager::add(std::shared_ptr<Session> session,
                         Session::Clock::time_point now) {
  // The dropped sessions' values are released after the lock: their
  // destructors are the pages' types and may take time.
  std::vector<std::shared_ptr<Session>> dropped;
  std::lock_guard<std::mutex> lock(sessionLock());
  insertLocked(std::move(session), now, dropped);
}

void SessionManager::removeExpired(Session::Clock::time_point now) {
  std::vector<std::shared_ptr<Session>> dropped;
  std::lock_guard<std::mutex> lock(sessionLock());
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  // Calls at 10.2 and 10.9 both round to 10, so the second returns at once. The lock covers the
  // test and the store, so two threads cannot both sweep for one second.
  if (last_sweep_ == second) {
    return;
  }
  last_sweep_ = second;
  removeExpiredLocked(now, dropped);
}

std::shared_ptr<Session> SessionManager::renew(const Session &old,
                                               Session::Clock::time_point now) {
  auto session = std::make_shared<Session>();
  {
    // This lock and the table lock are held one after the other, not nested. The new session is
    // not shared yet, so its own values need no lock.
    std::lock_guard<std::mutex> lock(old.values_mutex_);
    session->values_ = old.values_;
  }
  std::vector<std::shared_ptr<Session>> dropped;
  std::lock_guard<std::mutex> lock(sessionLock());
  session->lifetime_ = old.lifetime_;
  session->last_use_ = std::chrono::floor<std::chrono::seconds>(now);
  session->age_.first = true;
  // Erasing before inserting frees the place of `old`, so a full table does not evict a third
  // session. `dropped` keeps `old` alive until the return, even when the table held the last
  // reference to it.
  eraseLocked(old.id_, dropped);
  insertLocked(session, now, dropped);
  return session;
}

std::size_t SessionManager::size() const {
  std::lock_guard<std::mutex> lock(sessionLock());
  return by_id_.size();
}

void SessionManager::eraseLocked(
    const std::string &id, std::vector<std::shared_ptr<Session>> &dropped) {
  const auto found = by_id_.find(id);
  if (found == by_id_.end()) {
    return;
  }
  // The age is read before the next line moves the pointer out, which leaves it null. Both maps
  // must lose their entry together.
  by_age_.erase(found->second->age_);
  dropped.push_back(std::move(found->second));
  by_id_.erase(found);
}

void SessionManager::insertLocked(
    std::shared_ptr<Session> session, Session::Clock::time_point now,
    std::vector<std::shared_ptr<Session>> &dropped) {
  // An id already in the table changes nothing; a second by_age_ entry for it would put the two
  // maps out of step.
  if (by_id_.contains(session->id_)) {
    return;
  }
  if (by_id_.size() >= capacity_) {
    removeExpiredLocked(now, dropped);
  }
  while (by_id_.size() >= capacity_) {
    // False sorts before true, so with ages (true, 3) and (false, 7) the session with order 7 goes
    // first, although it is the newer one.
    const std::string oldest = by_age_.begin()->second;
    eraseLocked(oldest, dropped);
  }
  session->age_.second = next_order_++;
  by_age_.emplace(session->age_, session->id_);
  by_id_.emplace(session->id_, std::move(session));
}

void SessionManager::removeExpiredLocked(
    Session::Clock::time_point now,
    std::vector<std::shared_ptr<Session>> &dropped) {
  for (auto entry = by_id_.begin(); entry != by_id_.end();) {
    if (entry->second->isExpiredLocked(now)) {
      by_age_.erase(entry->second->age_);
      dropped.push_back(std::move(entry->second));
      entry = by_id_.erase(entry);
    } else {
      ++entry;
    }
  }
}

} // namespace Vexlo
