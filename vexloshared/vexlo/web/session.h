// vexlo/web/session.h
//
// The console's sessions: a browser is known by the random id in its session
// cookie, and each session keeps the pages' named values and the time until
// which the browser stays known. A session that was never touched by a page
// counts as expired at once; touching it sets its lifetime (replacing the old
// one) counted from the moment of the touch.
//
// Thread: every web-server thread uses the tables at once. All session tables
// of the process share one lock, which also guards each session's last use and
// lifetime, so the clean-up of one request never reads them half written by
// another. A session's values have their own lock. Sessions are shared: a
// session removed from its table stays usable by the request that holds it.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vexlo {

class SessionManager;

class Session {
public:
  using Clock = std::chrono::system_clock;

  static constexpr std::uint16_t kDefaultLifetime = 300;

  // Empty values, never touched, a fresh random UUID as id (throws EntropyError
  // when the system cannot supply one), lifetime 300 seconds.
  Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // A new session added to `table`, as SessionManager::add at the current
  // time.
  static std::shared_ptr<Session> create(SessionManager &table);

  // Sets the lifetime to `lifetime` seconds and the last use to `now` (whole
  // seconds).
  void touch(std::uint16_t lifetime, Clock::time_point now);
  void touch(std::uint16_t lifetime) { touch(lifetime, Clock::now()); }

  // Never touched, or the expiry time lies strictly before `now`.
  bool isExpired(Clock::time_point now) const;
  // Last use plus lifetime; `now` when the session was never touched.
  Clock::time_point expiryTime(Clock::time_point now) const;
  Clock::time_point expiryTime() const { return expiryTime(Clock::now()); }
  // The expiry time in whole seconds since 1970-01-01 00:00:00 UTC, for the
  // cookie.
  std::int64_t expiryTimeT(Clock::time_point now) const;
  std::int64_t expiryTimeT() const { return expiryTimeT(Clock::now()); }

  std::string id() const { return id_; }
  std::uint16_t lifetime() const;

  // The pages' named values, of any type. `value` is empty when the name has
  // none; a page reads it back with std::any_cast, which throws
  // std::bad_any_cast for an absent name or another type.
  void setValue(const std::string &name, std::any value);
  std::any value(const std::string &name) const;
  void eraseValue(const std::string &name);

  // Whether a page stored anything: a session that holds nothing is not kept.
  bool hasValues() const;

private:
  friend class SessionManager;
  // Callers hold the session-table lock.
  bool isExpiredLocked(Clock::time_point now) const;
  Clock::time_point expiryTimeLocked(Clock::time_point now) const;

  mutable std::mutex values_mutex_;
  std::map<std::string, std::any> values_; // guarded by values_mutex_
  std::optional<Clock::time_point>
      last_use_; // guarded by the session-table lock
  const std::string id_;
  std::uint16_t lifetime_ =
      kDefaultLifetime; // guarded by the session-table lock
  // The session's place in its table's eviction order; set when it is added.
  std::pair<bool, std::uint64_t> age_{}; // guarded by the session-table lock
};

// One web site's sessions, found by id. The table is bounded: a session added
// to a full table first drops the expired ones, then the oldest session no one
// logged in to, and only when every session is logged in, the oldest of those.
class SessionManager {
public:
  // Far more browsers than one agent's console serves at once.
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit SessionManager(std::size_t capacity = kDefaultCapacity);
  SessionManager(const SessionManager &) = delete;
  SessionManager &operator=(const SessionManager &) = delete;

  // The session whose id equals `id` exactly; null when none does.
  std::shared_ptr<Session> find(const std::string &id) const;
  // Puts `session`, which no table holds yet, into this one as its newest, as
  // described above when the table is full.
  void add(std::shared_ptr<Session> session, Session::Clock::time_point now);
  // For a log-in: a new session (new id) holding a copy of `old`'s values,
  // logged in, touched at `now` with `old`'s lifetime, that takes `old`'s place
  // in the table; `old` leaves the table (its holders may go on using it).
  // Throws EntropyError as the Session constructor.
  std::shared_ptr<Session> renew(const Session &old,
                                 Session::Clock::time_point now);
  // Drops every session expired at `now`; at most one sweep per second of
  // `now`, so a busy console does not walk the table on every request.
  void removeExpired(Session::Clock::time_point now);
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

private:
  // Callers hold the session-table lock. Drops the entry of `id`, handing its
  // session to `dropped` so that it is released after the lock.
  void eraseLocked(const std::string &id,
                   std::vector<std::shared_ptr<Session>> &dropped);
  void insertLocked(std::shared_ptr<Session> session,
                    Session::Clock::time_point now,
                    std::vector<std::shared_ptr<Session>> &dropped);
  void removeExpiredLocked(Session::Clock::time_point now,
                           std::vector<std::shared_ptr<Session>> &dropped);

  // Eviction order: sessions no one logged in to before logged-in ones, each
  // oldest first.
  using Age = std::pair<bool, std::uint64_t>;

  const std::size_t capacity_;
  // All guarded by the session-table lock.
  std::unordered_map<std::string, std::shared_ptr<Session>> by_id_;
  std::map<Age, std::string> by_age_;
  std::uint64_t next_order_ = 0;
  std::optional<Session::Clock::time_point> last_sweep_;
};

} // namespace Vexlo
