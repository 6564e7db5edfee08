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

  // A new session appended to `table`.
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
};

// One web site's sessions in creation order.
class SessionManager {
public:
  SessionManager() = default;
  SessionManager(const SessionManager &) = delete;
  SessionManager &operator=(const SessionManager &) = delete;

  // The first session whose id equals `id` exactly; null when none does.
  std::shared_ptr<Session> find(const std::string &id) const;
  // A new session (new id) holding a copy of `old`'s values, touched at `now`
  // with `old`'s lifetime, that takes `old`'s place in the table; `old` leaves
  // the table (its holders may go on using it). Throws EntropyError as the
  // Session constructor.
  std::shared_ptr<Session> renew(const Session &old,
                                 Session::Clock::time_point now);
  // Drops every session expired at `now`; the others keep their order.
  void removeExpired(Session::Clock::time_point now);
  std::size_t size() const;

private:
  friend class Session;
  std::vector<std::shared_ptr<Session>>
      sessions_; // guarded by the session-table lock
};

} // namespace Vexlo
