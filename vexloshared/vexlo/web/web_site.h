// vexlo/web/web_site.h
//
// The request handler of the web console: the client allow-list, the exact-path
// route table (static content, pages, redirects), the caller's session found by
// its cookie or created, the per-page session lifetimes, and one optional
// request filter that runs before routing. Sites of the agent derive from it
// and fill its tables while they are built.
//
// Per request: a client outside the allow-list gets 403 and nothing else
// happens; a path that does not decode, is empty, relative or holds ".." gets
// 400; then expired sessions are dropped, the caller's session is found (or a
// new one made for this request), a page request touches it (300 seconds, or
// its page's lifetime rule), the session cookie of a known session is added,
// the filter may answer, and the route answers (404 when there is none). A new
// session is kept, and its cookie sent, only when a page stored something in it
// or a log-in renewed it; the table is bounded (SessionManager). A 404 or 500
// answer is a stock reply and so carries no cookie.
//
// Thread: the tables, the filter and the allow-list are written only while the
// site is built, before the web server starts; afterwards handle_request runs
// on every server thread at once and only reads them. The session table has its
// own lock; the last page path and the lifetime step that reads it run under
// the site's lock. No exception leaves handle_request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexlo/web/request_handler.h"
#include "vexlo/web/session.h"

namespace Vexlo {

class WebSite : public http::server::request_handler {
public:
  // A page: reads the request, fills the reply; a reply whose status it leaves
  // unset answers 200 with its route's content type. A std::exception it throws
  // answers 500.
  using Handler = std::function<void(const http::server::request &,
                                     http::server::reply &, Session &)>;
  // Runs before routing; true means it has answered the request.
  using RequestFilter = std::function<bool(const http::server::request &,
                                           http::server::reply &, Session &)>;
  // A route's guard: false makes the path answer 404.
  using Guard = std::function<bool()>;

  enum RouteKind : std::int32_t {
    kStaticRoute = 0,
    kHandlerRoute = 1,
    kRedirectRoute = 2
  };

  struct Route {
    std::int32_t kind = kStaticRoute;
    // A static route's bytes, not copied: they live as long as the program (embedded assets), so
    // an asset costs memory only while a reply carries it.
    std::string_view body;
    std::string content_type;
    Handler handler;
    std::string redirect_target;
    std::int32_t method_mask =
        -1; // -1 every method, else an OR of http::server::kMethod*
    Guard isEnabled;
  };

  struct SessionLifetimeRule {
    std::uint16_t lifetime = Session::kDefaultLifetime; // seconds
    std::string
        companion_path; // a page whose requests leave the session untouched
  };

  explicit WebSite(std::string cookie_name);
  ~WebSite() override;

  void handle_request(const http::server::request &req,
                      http::server::reply &rep) override;
  // Runs first for every request; the base site does nothing.
  void onRequest(const http::server::request &req) override;

  // Each adder replaces whatever route the path had. addStatic keeps `bytes` without copying
  // them: they must outlive the site.
  void addStatic(const std::string &path, const char *bytes, std::size_t length,
                 const std::string &content_type, Guard is_enabled = {});
  void addPage(const std::string &path, Handler handler,
               const std::string &content_type, Guard is_enabled = {});
  void addRedirect(const std::string &path, const std::string &target,
                   Guard is_enabled = {});
  void setRequestFilter(RequestFilter filter);
  void addSessionLifetimeRule(const std::string &path,
                              SessionLifetimeRule rule);
  // The companion path of the path's rule; empty when the path has no rule.
  std::string companionPathOf(const std::string &path) const;

  // Restricts the console to the addresses the names resolve to (a literal
  // address resolves to itself). A name that does not resolve is skipped with a
  // warning. Once called the site stays restricted: when no name resolved,
  // every client is refused rather than every client served.
  void resolveAllowedHosts(const std::vector<std::string> &names);
  const std::vector<std::string> &allowedIps() const { return allowed_ips_; }

  // The request's routing at `now` (UTC, whole seconds); handle_request passes
  // the current time. Throws what the request filter throws.
  void dispatch(const http::server::request &req, http::server::reply &rep,
                Session::Clock::time_point now);

  SessionManager &sessions() { return sessions_; }

  // Where handle_request takes the current time (the system clock by default);
  // set before the web server starts. Lets a test move sessions past their
  // lifetime without waiting.
  void setClock(std::function<Session::Clock::time_point()> clock) {
    clock_ = std::move(clock);
  }

protected:
  // The current time of the site's clock.
  Session::Clock::time_point now() const { return clock_(); }
  // Gives the caller a new session (new id, the old one's values) in place of
  // `old`, and points the reply's session cookie at it: a session id that was
  // known before a log-in is worth nothing after it.
  std::shared_ptr<Session> renewSession(const Session &old,
                                        http::server::reply &rep);
  bool isAllowedClient(const http::server::request &req) const;
  bool isHandlerRoute(const std::string &path) const;
  bool isCompanionPath(const http::server::request &req) const;

private:
  // Step of dispatch that applies the lifetime rules to a page request's
  // session.
  void applySessionLifetime(const http::server::request &req,
                            const std::string &decoded, Session &session,
                            Session::Clock::time_point now);
  // Filter and route: the part of dispatch after the session is known.
  void routeRequest(const http::server::request &req, http::server::reply &rep,
             Session &session);
  // Keeps a session made for this request when the page stored something in
  // it (and answered without failing), with its cookie.
  void keepIfUsed(const std::shared_ptr<Session> &session,
                  http::server::reply &rep, Session::Clock::time_point now);

  const std::string cookie_name_;
  std::function<Session::Clock::time_point()> clock_;
  RequestFilter filter_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> allowed_ips_;
  bool restricted_ =
      false; // resolveAllowedHosts was called: an empty list refuses everyone
  SessionManager sessions_;
  std::map<std::string, SessionLifetimeRule> lifetime_rules_;
  std::mutex last_handler_mutex_;
  std::string last_handler_path_; // guarded by last_handler_mutex_
};

} // namespace Vexlo
