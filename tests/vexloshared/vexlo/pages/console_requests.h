// tests/vexloshared/vexlo/pages/console_requests.h
//
// Requests handed to the console's site as the server would hand them, and the site's answers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/web_site.h"

namespace vexlo_test {

inline constexpr char kCookieName[] = "VexloWEC";

// A request of `uri` ("/path?query") from loopback, with the session cookie when `session` is not
// empty, and `form` posted URL-encoded when the method is POST.
inline http::server::request consoleRequest(
    const std::string& uri, const std::string& session = {},
    std::uint32_t method = http::server::kMethodGet,
    const std::vector<std::pair<std::string, std::string>>& form = {}) {
  http::server::request req;
  req.method = method;
  req.uri = uri;
  const auto query = uri.find('?');
  req.path = uri.substr(0, query);
  req.query_string = query == std::string::npos ? "" : uri.substr(query + 1);
  req.client_address = "127.0.0.1";
  if (!session.empty()) {
    req.cookies[kCookieName] = session;
  }
  if (method == http::server::kMethodPost) {
    req.content_type = "application/x-www-form-urlencoded";
    req.form_parameters = form;
  }
  return req;
}

inline http::server::reply answer(Vexlo::WebSite& site, const http::server::request& req) {
  http::server::reply rep;
  site.handle_request(req, rep);
  return rep;
}

// The session id the reply's cookie names; empty when it sets none.
inline std::string sessionOf(const http::server::reply& rep) {
  for (const auto& cookie : rep.cookies) {
    if (cookie.name == kCookieName) {
      return cookie.value;
    }
  }
  return {};
}

}  // namespace vexlo_test
