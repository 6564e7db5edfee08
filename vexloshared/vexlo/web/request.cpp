// vexlo/web/request.cpp
#include "vexlo/web/request.h"

#include <sstream>
#include <string_view>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace http::server {
namespace {

// Answers questions about a received request from its stored fields: the kind of body, the body as
// JSON, a cookie's value and the decoded path. Every method is const and parses anew on each call,
// so callers that need a result twice should keep it.
bool startsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool request::isFormUrlEncoded() const {
  // A prefix is enough because parameters may follow the type, as in
  // "application/x-www-form-urlencoded; charset=utf-8".
  return startsWith(content_type, "application/x-www-form-urlencoded");
}

bool request::isJson() const { return startsWith(content_type, "application/json"); }

bool request::isMultipartFormData() const {
  return startsWith(content_type, "multipart/form-data");
}

boost::property_tree::ptree request::readJsonBody() const {
  std::istringstream stream(body);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(stream, tree);
  return tree;
}

bool request::getCookie(const std::string& name, std::string& value) const {
  auto found = cookies.find(name);
  if (found == cookies.end()) {
    // `value` keeps what the caller had in it.
    return false;
  }
  value = found->second;
  return true;
}

bool request::decodedPath(std::string& decoded) const {
  decoded.clear();
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%') {
      if (path.size() - i < 3) {  // two characters must follow
        return false;
      }
      // Read as a formatted stream read does: blanks skipped, a sign accepted, digits until the
      // first character that is not hexadecimal.
      std::istringstream escape(path.substr(i + 1, 2));
      int value = 0;
      if (!(escape >> std::hex >> value)) {
        return false;
      }
      // The mask keeps one byte even for a signed escape: "%-1" reads as -1 and gives the byte FF.
      decoded += static_cast<char>(value & 0xFF);
      // Skips both characters even if only one was read, so "%4G" gives the byte 04 and drops the
      // G. A "+" from "%2B" is not looked at again and stays a plus.
      i += 2;
    } else if (c == '+') {
      decoded += ' ';
    } else {
      decoded += c;
    }
  }
  return true;
}

}  // namespace http::server
