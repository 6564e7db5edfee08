// vexlo/web/request.h
//
// A request of the web console as the request parser built it from one connection's bytes. The
// texts are the bytes received (normally UTF-8); only form parameters are decoded, and the path is
// decoded on demand for routing. Once a connection hands the request to the request handler nothing
// writes to it any more, so handlers on several threads may read their own requests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "vexlo/web/header.h"

namespace http::server {

// Method bits; a route's mask combines them.
inline constexpr std::uint32_t kMethodGet = 1;
inline constexpr std::uint32_t kMethodPost = 2;
inline constexpr std::uint32_t kMethodPut = 4;
inline constexpr std::uint32_t kMethodDelete = 8;

// One part of a multipart/form-data body.
struct multipart_part {
  std::string content_type;               // the part's Content-Type line, empty when absent
  std::string content_disposition;        // the part's Content-Disposition line
  std::string content_transfer_encoding;  // the part's Content-Transfer-Encoding line
  std::string data;                       // the part's body
  std::string name;                       // from the Content-Disposition value
  std::string filename;                   // from the Content-Disposition value; may be empty
};

struct request {
  std::uint32_t method = 0;  // one of the kMethod bits; 0 for any other method
  std::string path;          // the target up to the first "?", not decoded
  std::string uri;           // the whole target as received
  std::string query_string;  // the target after the first "?"
  std::map<std::string, std::string> query_parameters;  // raw: not percent-decoded
  int http_version_major = 0;
  int http_version_minor = 0;
  std::vector<header> headers;  // in arrival order, names as received
  std::string content_type;     // the last Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> form_parameters;  // decoded, in order
  std::map<std::string, std::string> cookies;
  std::vector<multipart_part> multipart_parts;
  std::string client_address;  // the peer's address as text, set by the connection
  std::string authorization;   // the last Authorization header

  // Whether the content type begins with the type's name (case-sensitive).
  bool isFormUrlEncoded() const;
  bool isJson() const;
  bool isMultipartFormData() const;

  // The body read as JSON. Throws boost::property_tree::json_parser_error when it is not JSON.
  boost::property_tree::ptree readJsonBody() const;

  // True, with `value` set, when the request carries the cookie `name`.
  bool getCookie(const std::string& name, std::string& value) const;

  // The path with its %XX escapes decoded and "+" read as a blank. False, `decoded` then
  // unspecified, when an escape is malformed.
  bool decodedPath(std::string& decoded) const;
};

}  // namespace http::server
