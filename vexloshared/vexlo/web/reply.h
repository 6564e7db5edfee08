// vexlo/web/reply.h
//
// The answer a page handler fills in and a connection writes. `to_buffers` turns it into an
// HTTP/1.0 response: the status line, the fixed security and no-cache headers in their fixed order,
// the cookies, the extra headers and the content type, an empty line and the body. The stock
// replies are the server's own short pages.
//
// Thread: a reply belongs to one connection and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "vexlo/web/header.h"

namespace http::server {

struct cookie {
  std::string name;
  std::string value;
  std::string path;
  std::int64_t expires = 0;  // seconds since 1970-01-01 00:00:00 UTC
};

struct reply {
  std::int32_t status = -1;     // -1 until set; an unknown status is written as 500
  std::vector<header> headers;  // extra headers, written after the fixed ones
  std::vector<cookie> cookies;  // one Set-Cookie line each
  std::string content;
  std::string www_authenticate;  // empty: no WWW-Authenticate header
  std::string refresh;           // empty: no Refresh header
  std::string location;          // empty: no Location header
  bool secure = false;           // sent over TLS: cookies carry "; secure"
  bool hsts = true;              // send Strict-Transport-Security
  std::string content_type;      // empty: "text/html; charset=utf-8"

  void reset();
  static reply stock_reply(std::int32_t status);
  // The short HTML page of a status (empty for 200; the 500 page for an unknown status).
  static std::string stockBody(std::int32_t status);
  static std::string_view statusLine(std::int32_t status);

  // A 302 to `target` with the stock 302 page.
  void redirect(const std::string& target);
  // Reloads `target` after 15 seconds.
  void setRefresh(const std::string& target);
  // Status 200 with this content type.
  void setContentType(const std::string& type);
  // The tree as indented JSON, status 200. Throws what the JSON writer throws.
  void setJson(const boost::property_tree::ptree& tree);
  void setSecure() { secure = true; }
  void enableHsts() { hsts = true; }

  // The response as byte ranges for one gather write. The ranges point into this reply and into
  // constant texts: keep the reply unchanged and alive until the write completes. A non-empty
  // `location` replaces the content with the stock 302 page.
  std::vector<boost::asio::const_buffer> to_buffers();

private:
  std::vector<header> header_lines_;  // rebuilt by to_buffers; the buffers point into it
};

}  // namespace http::server
