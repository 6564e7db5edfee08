// tests/vexloshared/vexlo/pages/console_forms.h
//
// One browser session on a settings page of the console: it opens the page (and so gets the
// form's token) and posts fields as the browser would.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "console_requests.h"
#include "vexlo/settings/settings.h"

namespace vexlo_test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The value of the hidden token field of the form in `page`; empty without one.
inline std::string nonceOf(const std::string& page) {
  const std::string marker = "name=\"nonce\"  id=\"nonce\"  value=\"";
  const auto at = page.find(marker);
  if (at == std::string::npos) {
    return {};
  }
  const auto begin = at + marker.size();
  return page.substr(begin, page.find('"', begin) - begin);
}

// `fields` with each of `changes` in place of the field of its name (or added).
inline Fields withChanges(Fields fields, const Fields& changes) {
  for (const auto& [name, value] : changes) {
    std::erase_if(fields, [&](const auto& field) { return field.first == name; });
    fields.emplace_back(name, value);
  }
  return fields;
}

// Every value `settings` holds, as one text (secrets masked): equal texts, nothing written.
inline std::string allValues(Vexlo::Settings& settings) {
  Vexlo::Settings::Lock lock(settings);
  return settings.toString(lock);
}

class PageSession {
 public:
  explicit PageSession(Vexlo::WebSite& site) : site_(site) {}

  http::server::reply get(const std::string& path) {
    http::server::reply rep = answer(site_, consoleRequest(path, session_));
    if (session_.empty()) {
      session_ = sessionOf(rep);
    }
    return rep;
  }
  // Opens `path`, then posts `fields` with the token of the form it was given.
  http::server::reply post(const std::string& path, Fields fields) {
    fields.emplace_back("nonce", nonceOf(get(path).content));
    return postAsIs(path, fields);
  }
  // Posts without opening the page first (the form the session holds may be another's).
  http::server::reply postAsIs(const std::string& path, const Fields& fields) {
    return answer(site_, consoleRequest(path, session_, http::server::kMethodPost, fields));
  }
  // Posts `fields` with a token kept from an earlier page (a stale or another page's token).
  http::server::reply postWithToken(const std::string& path, const std::string& nonce,
                                    Fields fields) {
    fields.emplace_back("nonce", nonce);
    return postAsIs(path, fields);
  }
  // The page the browser lands on after a post.
  std::string follow(const http::server::reply& rep, const std::string& path) {
    return rep.status == 302 ? get(path).content : rep.content;
  }

 private:
  Vexlo::WebSite& site_;
  std::string session_;
};

}  // namespace vexlo_test
