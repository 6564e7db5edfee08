// tests/vexloshared/vexlo/pages/console_forms.h
//
// One browser session on a settings page of the console: it opens the page (and so gets the
// form's token) and posts fields as the browser would.
#pragma once

#include <string>
#include <string_view>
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

// The text inputs of the form in `page` a browser posts (the enabled ones) with the values it
// sends: the page's escapes read, a value's line breaks dropped.
inline Fields sentTextInputs(const std::string& page) {
  const auto attribute = [](const std::string& tag, const std::string& name) {
    const std::string marker = " " + name + "=\"";
    const auto at = tag.find(marker);
    if (at == std::string::npos) {
      return std::string();
    }
    const auto begin = at + marker.size();
    return tag.substr(begin, tag.find('"', begin) - begin);
  };
  static constexpr std::pair<std::string_view, char> kEscapes[] = {
      {"&quot;", '"'}, {"&#37;", '%'}, {"&amp;", '&'},
      {"&lt;", '<'},   {"&gt;", '>'},  {"&#39;", '\''}};
  Fields inputs;
  const std::string opening = "<input type=\"text\"";
  for (auto at = page.find(opening); at != std::string::npos; at = page.find(opening, at + 1)) {
    const std::string tag = page.substr(at, page.find('>', at) - at);
    const std::string value = attribute(tag, "value");
    // The value holds no quote of its own: what follows its quote are the page's attributes.
    if (tag.find(" disabled", tag.find(" value=\"") + value.size()) != std::string::npos) {
      continue;
    }
    std::string sent;
    for (std::size_t i = 0; i < value.size(); ++i) {
      bool read = false;
      for (const auto& [escape, character] : kEscapes) {
        if (value.compare(i, escape.size(), escape) == 0) {
          sent += character;
          i += escape.size() - 1;
          read = true;
          break;
        }
      }
      if (!read && value[i] != '\r' && value[i] != '\n') {
        sent += value[i];
      }
    }
    inputs.emplace_back(attribute(tag, "name"), sent);
  }
  return inputs;
}

// The value of the field `name` in `fields`; empty when there is none.
inline std::string valueOf(const Fields& fields, const std::string& name) {
  for (const auto& [field, value] : fields) {
    if (field == name) {
      return value;
    }
  }
  return {};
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
