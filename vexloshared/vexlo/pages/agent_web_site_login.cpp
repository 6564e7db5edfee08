// vexlo/pages/agent_web_site_login.cpp
//
// The request filter, the login frame and the login check of AgentWebSite.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>

#include "vexlo/foundation/log.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/field.h"
#include "vexlo/web/form.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"

namespace Vexlo {
namespace {

using http::server::reply;
using http::server::request;

// Guards the console with one user name and password, and locks it for a time after repeated
// failures. requestFilter decides first whether a request is redirected or goes on to its page,
// leaving lock questions to filterLock; loginPage draws the form and validateLogin judges what is
// posted. login_mutex_ guards agent_locked_ and login_attempts_, whose changes are also written to
// the State section of the settings and saved. The lock's end is kept there as local-time text,
// written by lockEndText and read back by parseLockEndTime. login_template_ has its own
// frame_mutex_, and the two mutexes are never held together here.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Searching backwards from position 0 can match only at the start, so this is a prefix test that
// does not scan the rest of the path.
bool isUnderAuth(const std::string& path) { return path.rfind("/auth", 0) == 0; }

// The size test has to come first: with a text shorter than the tail the subtraction would wrap
// round and compare would throw.
bool endsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string upper(std::string text) {
  // The lambda takes unsigned char because toupper is undefined for negative values, which a plain
  // char holds for bytes above 127 where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string stateText(AgentSettings& settings, std::string_view key) {
  return settings.getStringLocked(std::string(section::kState), std::string(key));
}

void setStateNumber(AgentSettings& settings, std::string_view key, std::uint64_t value) {
  settings.setIntLocked(std::string(section::kState), std::string(key), value);
}

// A failed save is logged and nothing more: the caller carries on with the state it holds in
// memory, so a log-in or a lock still takes effect in the running process.
void saveSettings(AgentSettings& settings) {
  if (!settings.save()) {
    VEXLO_LOG(log::general(), error) << "The console's log-in state could not be saved";
  }
}

// The lock's end; a text that does not read as one counts as a lock that has run out, so a
// console whose State values were changed by hand is not locked for good. An end further from
// `now` than the lock time can only come from a clock set back since the lock began: the lock
// then ends its lock time from now (stored, so that it does end), not days later.
std::time_t lockEnd(AgentSettings& settings, bool locked, std::time_t now) {
  const std::string text = stateText(settings, state_key::kAgentLockEndTime);
  std::time_t end = 0;
  if (!AgentWebSite::parseLockEndTime(text, end)) {
    if (locked) {
      VEXLO_LOG(log::general(), warning)
          << "The console is locked but its lock end time \"" << escapeControlCharacters(text)
          << "\" is not a time: the lock is taken as run out";
    }
    // Zero lies before any present time, so filterLock and validateLogin both see a lock that has
    // run out and open the console.
    return 0;
  }
  // The latest end a lock could have if it began this second. With a lock time of 15 minutes and a
  // clock now at 10:00, that is 10:15; a stored end of 12:05, left from before the clock was set
  // back, is cut to 10:15.
  const std::time_t latest =
      now + static_cast<std::time_t>(settings.getIntLocked(std::string(section::kRemote),
                                                           std::string(remote_key::kLockTime))) *
                60;
  // The cut applies only to a lock in force. filterLock also asks while the console is open, for
  // an address ending in "locked", and then gets the stored end as it stands.
  if (locked && end > latest) {
    VEXLO_LOG(log::general(), warning)
        << "The console's lock end " << AgentWebSite::lockEndText(end)
        << " lies further ahead than its lock time: the clock went back, and the lock ends at "
        << AgentWebSite::lockEndText(latest);
    // Without storing the new end, each later call would work out a fresh one from its own `now`,
    // and the lock would keep moving ahead of the clock.
    settings.setStringLocked(std::string(section::kState),
                             std::string(state_key::kAgentLockEndTime),
                             AgentWebSite::lockEndText(latest));
    saveSettings(settings);
    return latest;
  }
  return end;
}

}  // namespace

// Writes the 20-character form that parseLockEndTime accepts, in local time. The month comes from
// kMonths rather than from the C library, so the text does not change with the locale and can be
// read back under another one.
std::string AgentWebSite::lockEndText(std::time_t end) {
  std::tm local{};
  localtime_r(&end, &local);
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%s-%02d %02d:%02d:%02d", local.tm_year + 1900,
                kMonths[static_cast<std::size_t>(local.tm_mon) % 12], local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec);
  return text;
}

// Reads by fixed positions, so each field must have its full width, and month names must match
// kMonths in case too. `end` is written only on success; on false the caller's value is untouched.
bool AgentWebSite::parseLockEndTime(const std::string& text, std::time_t& end) {
  // "2024-Mar-05 14:07:33", optionally followed by "." and six digits.
  if (text.size() != 20 && text.size() != 27) {
    return false;
  }
  // Reads exactly `count` decimal digits from `at`, refusing signs and blanks that a library
  // conversion might accept. It does no bounds check of its own: the size test above ensures that
  // positions up to 19, or up to 26 in the long form, exist.
  const auto digits = [&](std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        return false;
      }
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  int year = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int fraction = 0;
  if (!digits(0, 4, year) || text[4] != '-' || text[8] != '-' || !digits(9, 2, day) ||
      text[11] != ' ' || !digits(12, 2, hour) || text[14] != ':' || !digits(15, 2, minute) ||
      text[17] != ':' || !digits(18, 2, second)) {
    return false;
  }
  // The fraction is checked for its form and then dropped, so "14:07:33.999999" gives the same end
  // as "14:07:33".
  if (text.size() == 27 && (text[20] != '.' || !digits(21, 6, fraction))) {
    return false;
  }
  const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(5, 3));
  if (month == kMonths.end() || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = static_cast<int>(month - kMonths.begin());
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value lets mktime work out whether summer time applies on that date. A fixed 0
  // would shift ends that fall in summer time by the difference, usually an hour.
  local.tm_isdst = -1;
  const std::time_t value = std::mktime(&local);
  if (value == static_cast<std::time_t>(-1)) {
    return false;
  }
  end = value;
  return true;
}

std::time_t AgentWebSite::nowSeconds() const { return std::chrono::system_clock::to_time_t(now()); }

// Fills in what stays the same from one rendering to the next. LOCK_TIME is left out because
// loginPage sets it anew before each rendering.
void AgentWebSite::setLoginFrameVariables() {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  login_template_.set("agent_product_name", settings_->getProductName(), Template::kPersistent);
  login_template_.set("VENDOR", settings_->getVendorCode(), Template::kPersistent);
  login_template_.set("SCRIPTS", "<!-- No scripts for this page -->", Template::kPersistent);
  login_template_.setNumber("USERNAME_MAX_LENGTH", kUserNameMaxLength, Template::kPersistent);
  // The one user name the console takes; no document a user starts from gives it.
  login_template_.set("LOGIN_USER_NAME", kUserName, Template::kPersistent);
  login_template_.setNumber("PASSWORD_MAX_LENGTH", kPasswordMaxLength, Template::kPersistent);
}

// The caller must hold login_mutex_, as filterLock and validateLogin do. The stored end time stays
// behind; that does no harm, since it has passed and filterLock then sends an old "?locked"
// address to the plain log-in page.
void AgentWebSite::unlockLocked() {
  // The count is the number of the attempt about to be made, so a fresh start is 1 and not 0.
  login_attempts_ = 1;
  agent_locked_ = false;
  setStateNumber(*settings_, state_key::kLoginAttempts, 1);
  setStateNumber(*settings_, state_key::kAgentLocked, 0);
  saveSettings(*settings_);
}

// Returns true when the reply is already a redirect, false when the request may go on. It is
// entered when the console is locked or when the address ends in "locked", so the console may well
// be open here. The order of the tests matters, because each redirect leads back into this
// function.
bool AgentWebSite::filterLock(const request& req, reply& rep, bool locked_uri) {
  std::lock_guard<std::mutex> lock(login_mutex_);
  const std::time_t now = nowSeconds();
  const std::time_t end = lockEnd(*settings_, agent_locked_, now);
  // Even when the lock has run out, a page outside /auth goes to the locked address first; the
  // request that follows then reaches the test below, which opens the console.
  if (!locked_uri && !isUnderAuth(req.path)) {
    rep.redirect("/auth/login?locked");
    return true;
  }
  if (end < now) {
    unlockLocked();
    rep.redirect("/auth/login");
    return true;
  }
  // This must come before the path test below: "/auth/login?locked" also has the path
  // "/auth/login" and would otherwise be redirected to itself without end.
  if (locked_uri) {
    return false;
  }
  if (req.path == "/auth/login" || req.path == "/auth") {
    rep.redirect("/auth/login?locked");
    return true;
  }
  // What remains under /auth, such as a post to /auth/validate, passes through, because
  // validateLogin checks the lock itself.
  return false;
}

// Returns true when the reply is complete and no page should run. The lock is looked at before the
// session, so it applies whether or not the session is logged in.
bool AgentWebSite::requestFilter(const request& req, reply& rep, Session& session) {
  rep.enableHsts();
  rep.setSecure();
  const bool under_auth = isUnderAuth(req.path);
  if (!login_required_) {
    if (under_auth) {
      rep.redirect("/");
      return true;
    }
  } else {
    const bool locked_uri = endsWith(req.uri, "locked");
    bool locked = false;
    {
      // Only a copy is taken here. filterLock locks the same mutex, which is not recursive, so
      // holding it across that call would deadlock; filterLock reads the state again for itself.
      std::lock_guard<std::mutex> lock(login_mutex_);
      locked = agent_locked_;
    }
    if ((locked || locked_uri) && filterLock(req, rep, locked_uri)) {
      return true;
    }
    const bool logged_in = session.value("User").has_value();
    if (!logged_in && !under_auth) {
      rep.redirect("/auth/login");
      return true;
    }
    if (logged_in && under_auth) {
      rep.redirect("/");
      return true;
    }
  }
  setFrameVariables();
  rep.headers.push_back({"X-UA-Compatible", "IE=edge"});
  if (isRestarting()) {
    rep = reply::stock_reply(503);
    return true;
  }
  return false;
}

// lock_time stays empty while the console is open. login_mutex_ is released before frame_mutex_ is
// taken, so a slow rendering does not hold up log-in checks.
void AgentWebSite::loginPage(const request&, reply& rep, Session&) {
  std::string lock_time;
  {
    std::lock_guard<std::mutex> lock(login_mutex_);
    if (agent_locked_) {
      const std::time_t now = nowSeconds();
      const std::time_t end = lockEnd(*settings_, true, now);
      // The lock may run out between the filter and this page, which would make the difference
      // negative; it is shown as 0 instead.
      lock_time = remainingTimeText(std::max<std::int64_t>(0, end - now));
    }
  }
  // Setting LOCK_TIME and rendering share one hold of the mutex, so that two requests at once
  // cannot show each other's remaining time.
  std::lock_guard<std::mutex> lock(frame_mutex_);
  login_template_.set("LOCK_TIME", lock_time, Template::kOneRendering);
  rep.content = login_template_.render();
}

// The user name is compared without regard to case, the password by password_auth_. No lock state
// is read or changed, which is what lets validateLogin call this with login_mutex_ released. A
// refusal is logged only if a password has been set.
bool AgentWebSite::isUserAuthorized(const std::string& user, const std::string& password) const {
  const bool authorized = upper(user) == upper(kUserName) && password_auth_.matches(password);
  if (!authorized && password_auth_.isSet()) {
    VEXLO_LOG(log::general(), info) << "AgentWebSite::isUserAuthorized: Authentication failed";
  }
  return authorized;
}

void AgentWebSite::validateLogin(const request& req, reply& rep, Session& session) {
  if (req.method != http::server::kMethodPost) {
    rep.redirect("/");
    return;
  }
  Form form("login-form", "/auth/validate");
  auto user = std::make_shared<TextField>("username", 0, static_cast<int>(kUserNameMaxLength));
  auto password = std::make_shared<PasswordField>("password");
  form.fields.push_back(user);
  form.fields.push_back(password);
  form.readPostedValues(req);
  const std::uint32_t max_fail = settings_->getIntLocked(std::string(section::kRemote),
                                                         std::string(remote_key::kMaxFailAttempt));
  const std::uint32_t lock_minutes =
      settings_->getIntLocked(std::string(section::kRemote), std::string(remote_key::kLockTime));

  // The key derivation takes long, so it runs outside the lock; the decision and the count's
  // update then run in one step under it. Credentials are looked at only while the console is
  // open: when the lock state changed meanwhile, the step is taken again.
  bool checked = false;
  bool authorized = false;
  std::unique_lock<std::mutex> lock(login_mutex_);
  // The body runs at most once, since `checked` ends the loop. If another request locks the
  // console during the check, agent_locked_ is true afterwards and the result is ignored, even for
  // the right password.
  while (!agent_locked_ && !checked) {
    lock.unlock();
    authorized = isUserAuthorized(user->getValue(), password->getValue());
    checked = true;
    lock.lock();
  }
  // Read after the slow check, so that a lock beginning now gets its full length.
  const std::time_t now = nowSeconds();
  if (!agent_locked_) {
    if (authorized) {
      login_attempts_ = 1;
      setStateNumber(*settings_, state_key::kLoginAttempts, 1);
      saveSettings(*settings_);
      lock.unlock();
      // A new session: an id known before the log-in (planted, or seen) is not logged in.
      renewSession(session, rep)->setValue("User", std::string(kUserName));
      rep.redirect("/");
      return;
    }
    // With a limit of 3, the first failure raises the count from 1 to 2 and the second from 2 to
    // 3; the third finds 3 < 3 false and locks. A limit of 0 or 1 locks on the first failure.
    if (static_cast<std::uint32_t>(login_attempts_) < max_fail) {
      ++login_attempts_;
      setStateNumber(*settings_, state_key::kLoginAttempts,
                     static_cast<std::uint32_t>(login_attempts_));
      saveSettings(*settings_);
      rep.redirect("/auth/login?failed");
      return;
    }
    const std::uint32_t lock_seconds = lock_minutes * 60U;
    // With a lock time of 15 minutes, a failure at 14:07:33 adds 900 seconds and stores an end of
    // 14:22:33.
    const std::time_t end = now + static_cast<std::time_t>(lock_seconds);
    agent_locked_ = true;
    setStateNumber(*settings_, state_key::kAgentLocked, 1);
    settings_->setStringLocked(std::string(section::kState),
                               std::string(state_key::kAgentLockEndTime), lockEndText(end));
    saveSettings(*settings_);
    VEXLO_LOG(log::general(), warning) << "The console is locked until " << lockEndText(end)
                                       << " after " << login_attempts_ << " failed log-ins";
    rep.redirect("/auth/login?locked");
    return;
  }
  // Reached when the console was locked on arrival or became so during the check. At the exact
  // second of the end this opens the console, while filterLock waits until that second has passed.
  if (now < lockEnd(*settings_, true, now)) {
    rep.redirect("/auth/login?locked");
    return;
  }
  // The posted credentials are not judged after a lock has run out: the user is sent to log in
  // again, with the count back at 1.
  unlockLocked();
  rep.redirect("/auth/login");
}

}  // namespace Vexlo
