// tests/support/console/curl_console.h
//
// A console (the real agent's or one in the test's process) asked with curl on loopback, with a
// cookie jar of its own: pages, forms posted with the token of the form the page gave, the
// restart through the restart page's token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/polling.h"

namespace vexlo_test {

class CurlConsole {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  struct Answer {
    std::string status;  // "200", "302", ...; empty when curl failed
    std::string body;
  };

  CurlConsole(std::filesystem::path jar, std::uint16_t port) : jar_(std::move(jar)), port_(port) {}

  void setPort(std::uint16_t port) { port_ = port; }
  std::string url(const std::string& path = "") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Any request: `extra` are curl's own arguments (method, headers, body).
  Answer request(const std::string& path, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {"curl", "-sk",         "-c", jar_.string(),
                                     "-b",   jar_.string(), "-w", "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url(path));
    const auto result = runCommand(argv);
    if (!result || result->exitCode != 0) {
      return {};
    }
    const auto end = result->output.rfind('\n');
    return {result->output.substr(end + 1), result->output.substr(0, end)};
  }
  std::string get(const std::string& path) const { return request(path).body; }
  std::string status(const std::string& path) const { return request(path).status; }

  // Opens `path` and posts `fields` URL-encoded with the token of the form it was given.
  Answer post(const std::string& path, const Fields& fields) const {
    std::vector<std::string> extra;
    for (const auto& [name, value] : fields) {
      extra.insert(extra.end(), {"--data-urlencode", name + "=" + value});
    }
    extra.insert(extra.end(),
                 {"--data-urlencode", "nonce=" + valueAfter(get(path), nonceMarker())});
    return request(path, extra);
  }

  // Asks for the restart as the sidebar's item does; the answer of the post.
  Answer restart() const {
    const std::string token = valueAfter(get("/restart"), "name=\"token\" value=\"");
    return request("/restart", {"--data-urlencode", "token=" + token});
  }

  // The text between `marker` and the next double quote in `text`; empty without the marker.
  static std::string valueAfter(const std::string& text, const std::string& marker) {
    const auto at = text.find(marker);
    if (at == std::string::npos) {
      return {};
    }
    const auto begin = at + marker.size();
    return text.substr(begin, text.find('"', begin) - begin);
  }
  static std::string nonceMarker() { return "name=\"nonce\"  id=\"nonce\"  value=\""; }

 private:
  std::filesystem::path jar_;
  std::uint16_t port_;
};

}  // namespace vexlo_test
