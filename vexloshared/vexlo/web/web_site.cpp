// vexlo/web/web_site.cpp
#include "vexlo/web/web_site.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vexlo/foundation/log.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"

namespace Vexlo {
namespace {

using http::server::reply;
using http::server::request;

// A mask of -1 admits every method, even one whose value is 0. Otherwise one shared bit is enough:
// mask 6 admits methods 2 and 4 but not 1.
bool admitsMethod(std::int32_t mask, const request &req) {
  return mask == -1 || (static_cast<std::uint32_t>(mask) & req.method) != 0;
}

void answerInternalError(reply &rep, const char *what) {
  // The exception text goes to the log only. The assignment after it discards whatever the page
  // had put into the reply, queued cookies included.
  VEXLO_LOG(log::general(), error) << "Internal Website Error: " << escapeControlCharacters(what);
  rep = reply::stock_reply(500);
}

} // namespace

WebSite::WebSite(std::string cookie_name)
    : cookie_name_(std::move(cookie_name)),
      clock_([] { return Session::Clock::now(); }) {}

WebSite::~WebSite() = default;

void WebSite::onRequest(const request &) {}

void WebSite::handle_request(const request &req, reply &rep) {
  // Neither the connection nor the server catches for us: whatever a hook or a
  // filter throws ends here as a 500, so one broken page cannot take a server
  // thread down.
  try {
    onRequest(req);
    if (!isAllowedClient(req)) {
      rep = reply::stock_reply(403);
      VEXLO_LOG(log::general(), info)
          << "Connection refused from forbidden ip: " << req.client_address;
      return;
    }
    // One time in whole seconds serves the sweep, the touch and the cookie that dispatch queues,
    // so they agree with each other.
    dispatch(req, rep, std::chrono::floor<std::chrono::seconds>(clock_()));
  } catch (const std::exception &failure) {
    answerInternalError(rep, failure.what());
  } catch (...) {
    answerInternalError(rep, "unknown exception");
  }
}

void WebSite::addStatic(const std::string &path, const char *bytes,
                        std::size_t length, const std::string &content_type,
                        Guard is_enabled) {
  Route route;
  route.kind = kStaticRoute;
  route.body = std::string_view(bytes, length);
  route.content_type = content_type;
  route.isEnabled = std::move(is_enabled);
  // Routes are keyed by path, so registering a path again replaces the earlier route, whatever its
  // kind. routeRequest reads the map without a lock, so routes have to be in place before requests
  // arrive.
  routes_[path] = std::move(route);
}

void WebSite::addPage(const std::string &path, Handler handler,
                      const std::string &content_type, Guard is_enabled) {
  Route route;
  route.kind = kHandlerRoute;
  route.content_type = content_type;
  route.handler = std::move(handler);
  route.isEnabled = std::move(is_enabled);
  routes_[path] = std::move(route);
}

void WebSite::addRedirect(const std::string &path, const std::string &target,
                          Guard is_enabled) {
  Route route;
  route.kind = kRedirectRoute;
  route.redirect_target = target;
  route.method_mask =
      0; // a redirect answers every method; the mask is not consulted
  route.isEnabled = std::move(is_enabled);
  routes_[path] = std::move(route);
}

void WebSite::setRequestFilter(RequestFilter filter) {
  filter_ = std::move(filter);
}

void WebSite::addSessionLifetimeRule(const std::string &path,
                                     SessionLifetimeRule rule) {
  lifetime_rules_[path] = std::move(rule);
}

std::string WebSite::companionPathOf(const std::string &path) const {
  const auto rule = lifetime_rules_.find(path);
  return rule == lifetime_rules_.end() ? std::string()
                                       : rule->second.companion_path;
}

void WebSite::resolveAllowedHosts(const std::vector<std::string> &names) {
  // Set before a name is tried: if none resolves, isAllowedClient finds an empty list and refuses
  // everyone instead of admitting everyone.
  restricted_ = true;
  for (const std::string &name : names) {
    VEXLO_LOG(log::general(), debug)
        << "Resolving ip(s) for hostname: " << escapeControlCharacters(name);
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::resolver resolver(io);
      for (const auto &entry : resolver.resolve(name, "")) {
        const std::string address = entry.endpoint().address().to_string();
        VEXLO_LOG(log::general(), debug) << "Found ip: " << address;
        allowed_ips_.push_back(address);
      }
    } catch (const std::exception &) {
      VEXLO_LOG(log::general(), warning)
          << "Unable to resolve ip(s) for hostname: " << escapeControlCharacters(name)
          << " - Ignoring address";
    }
  }
  if (allowed_ips_.empty()) {
    VEXLO_LOG(log::general(), warning)
        << "No address of the console's allowed hosts could be resolved: every "
           "client is refused";
  }
}

std::shared_ptr<Session> WebSite::renewSession(const Session &old,
                                               reply &rep) {
  const auto at = std::chrono::floor<std::chrono::seconds>(clock_());
  auto session = sessions_.renew(old, at);
  // dispatch may already have queued a cookie with the old id. It has to go, or the browser would
  // get two cookies of the same name.
  std::erase_if(rep.cookies, [&](const http::server::cookie &entry) {
    return entry.name == cookie_name_;
  });
  rep.cookies.push_back(
      {cookie_name_, session->id(), "/", session->expiryTimeT(at)});
  return session;
}

bool WebSite::isAllowedClient(const request &req) const {
  if (allowed_ips_.empty()) {
    return !restricted_;
  }
  for (const std::string &address : allowed_ips_) {
    if (address == req.client_address) {
      return true;
    }
  }
  return false;
}

bool WebSite::isHandlerRoute(const std::string &path) const {
  const auto route = routes_.find(path);
  return route != routes_.end() && route->second.kind == kHandlerRoute;
}

bool WebSite::isCompanionPath(const request &req) const {
  for (const auto &[path, rule] : lifetime_rules_) {
    if (rule.companion_path == req.path) {
      return true;
    }
  }
  return false;
}

// Take handler routes /a and its companion /b, which has no rule of its own: a request for /a
// touches the session, /b does not, and /a straight after /b does not either. A handler route that
// has no rule and is no companion touches it for 300 seconds.
void WebSite::applySessionLifetime(const request &req,
                                   const std::string &decoded, Session &session,
                                   Session::Clock::time_point now) {
  // The lock spans the comparison and the update of last_handler_path_, so another request cannot
  // change it in between.
  std::lock_guard<std::mutex> lock(last_handler_mutex_);
  const auto rule = lifetime_rules_.find(decoded);
  if (rule != lifetime_rules_.end()) {
    // A page that refreshes itself through its companion must not keep the
    // session alive.
    if (rule->second.companion_path != last_handler_path_) {
      session.touch(rule->second.lifetime, now);
    }
  } else if (!isCompanionPath(req)) {
    session.touch(Session::kDefaultLifetime, now);
  }
  last_handler_path_ = req.path;
}

void WebSite::dispatch(const request &req, reply &rep,
                       Session::Clock::time_point now) {
  std::string decoded;
  // The checks run on the decoded path. The empty test must come before front(), which is
  // undefined on an empty string. Two dots in a row are refused anywhere, even in "/a..b".
  if (!req.decodedPath(decoded) || decoded.empty() || decoded.front() != '/' ||
      decoded.find("..") != std::string::npos) {
    rep = reply::stock_reply(400);
    return;
  }

  // The sweep comes before the lookup because find would hand back an expired session.
  sessions_.removeExpired(now);
  std::shared_ptr<Session> session;
  std::string id;
  if (req.getCookie(cookie_name_, id)) {
    // An id the table does not hold leaves `session` null, so the caller gets a new random id and
    // the one it sent is not taken over.
    session = sessions_.find(id);
  }
  // A caller without a session gets one for this request only; it is kept, and
  // its cookie sent, once a page stores something in it. Requests that store
  // nothing (static files, pages before a log-in, scans) fill no table.
  const bool known = session != nullptr;
  if (!known) {
    session = std::make_shared<Session>();
  }

  if (isHandlerRoute(decoded)) {
    // The touch comes before the cookie is queued because the cookie carries the expiry time:
    // touched at 1000 for 300 seconds, it says 1300.
    applySessionLifetime(req, decoded, *session, now);
  }
  if (known) {
    rep.cookies.push_back(
        {cookie_name_, session->id(), "/", session->expiryTimeT(now)});
  }
  routeRequest(req, rep, *session);
  if (!known) {
    keepIfUsed(session, rep, now);
  }
}

void WebSite::keepIfUsed(const std::shared_ptr<Session> &session, reply &rep,
                         Session::Clock::time_point now) {
  // A log-in has already put its renewed session and its cookie in place.
  const bool renewed =
      std::any_of(rep.cookies.begin(), rep.cookies.end(),
                  [&](const http::server::cookie &entry) {
                    return entry.name == cookie_name_;
                  });
  // An error reply keeps no session, even when the page stored values first. A status still at -1
  // is below 400 and does not prevent keeping it.
  if (renewed || !session->hasValues() || rep.status >= 400) {
    return;
  }
  sessions_.add(session, now);
  rep.cookies.push_back(
      {cookie_name_, session->id(), "/", session->expiryTimeT(now)});
}

void WebSite::routeRequest(const request &req, reply &rep, Session &session) {
  // A filter that returns true has dealt with the request itself. It runs before the route lookup,
  // so it also sees paths that have no route.
  if (filter_ && filter_(req, rep, session)) {
    return;
  }

  const auto found = routes_.find(req.path);
  // The guard is asked again on each request, so a route can be switched on and off while serving.
  // A route without a guard is enabled.
  if (found == routes_.end() ||
      (found->second.isEnabled && !found->second.isEnabled())) {
    rep = reply::stock_reply(404);
    return;
  }
  const Route &route = found->second;
  switch (route.kind) {
  case kStaticRoute:
    if (!admitsMethod(route.method_mask, req)) {
      // Leaves the switch for the 404 at the end, so a refused method is answered like an unknown
      // path.
      break;
    }
    rep.content.assign(route.body);
    rep.setContentType(route.content_type);
    return;
  case kHandlerRoute:
    if (!admitsMethod(route.method_mask, req)) {
      break;
    }
    try {
      route.handler(req, rep, session);
    } catch (const std::exception &failure) {
      answerInternalError(rep, failure.what());
      return;
    }
    // The route's content type is applied only while the status is still -1; a page that set its
    // own status keeps the content type it chose.
    if (rep.status == -1) {
      rep.setContentType(route.content_type);
    }
    return;
  case kRedirectRoute:
    rep.redirect(route.redirect_target);
    return;
  default:
    break;
  }
  rep = reply::stock_reply(404);
}

} // namespace Vexlo
