// vexlo/web/request_parser.h
//
// The automaton that builds a request from the bytes of one connection, one character at a time, so
// the result never depends on how the bytes were split over reads. It enforces the console's
// limits: a request holds at most kMaxRequestChars characters in all (request line, headers and
// body) and declares at most kMaxContentLength body bytes (a settings document posted to
// kDocumentPath: kMaxDocumentLength, one at a time); past either, and on any byte the grammar
// does not allow, the result is `bad` and the connection answers 400. After the last body byte the
// body is read by its content type (URL-encoded form or multipart/form-data).
//
// Thread: one parser belongs to one connection and is used by one thread at a time. Nothing here
// logs or throws on outside input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

namespace http::server {

struct request;

inline constexpr std::uint64_t kMaxContentLength = 131072;
inline constexpr std::uint64_t kMaxRequestChars = kMaxContentLength + 1;

// The one request that may carry more: a settings document posted to kDocumentPath, which the
// same route's GET hands out several times larger than the limit above at real sizes (a
// thousand objectives, hundreds of log watches). One connection at a time may read such a body,
// so the console can be made to hold at most this much more.
inline constexpr std::uint64_t kMaxDocumentLength = 4 * 1024 * 1024;
inline constexpr std::string_view kDocumentPath = "/api/v2/config";

class request_parser {
public:
  enum result_type { good, bad, indeterminate };

  request_parser() = default;
  ~request_parser();
  request_parser(const request_parser&) = delete;
  request_parser& operator=(const request_parser&) = delete;

  // Feeds [begin, end) into `req` and stops after the first character that makes the request
  // complete (`good`) or `bad`; `indeterminate` when the bytes ran out first. The second value is
  // where parsing stopped; bytes after a complete request are left to the caller (who ignores
  // them).
  template <typename InputIterator>
  std::tuple<result_type, InputIterator> parse(request& req, InputIterator begin,
                                               InputIterator end) {
    while (begin != end) {
      result_type result = consume(req, *begin++);
      if (result == good || result == bad) {
        return std::make_tuple(result, begin);
      }
    }
    return std::make_tuple(indeterminate, begin);
  }

  // One character.
  result_type consume(request& req, char input);

  // True once the request line and every header are in and only body bytes are still to come.
  bool header_complete() const { return state_ == body; }

private:
  enum state {
    method_start,
    method,
    uri,
    query_name,
    query_value,
    http_version_h,
    http_version_t_1,
    http_version_t_2,
    http_version_p,
    http_version_slash,
    http_version_major_start,
    http_version_major,
    http_version_minor_start,
    http_version_minor,
    expecting_newline_1,
    header_line_start,
    header_lws,
    header_name,
    space_before_header_value,
    header_value,
    expecting_newline_2,
    expecting_newline_3,
    body
  };

  // Acts on the last header of `req`; false when its Content-Length is malformed.
  bool handleHeader(request& req);
  // Whether the body declared may be read: within kMaxContentLength, or a settings document
  // within kMaxDocumentLength while no other connection reads one.
  bool acceptsContentLength(const request& req);
  void setMethod(request& req) const;
  // Reads the complete body by its content type; false when it does not fit that type.
  static bool parseBody(request& req);
  static void parseFormUrlEncoded(request& req);
  static bool parseMultipart(request& req);
  static void parseCookies(request& req, const std::string& value);

  std::string method_text_;
  std::string query_name_;
  std::string query_value_;
  std::uint64_t body_count_ = 1;  // counts the body byte being taken
  std::uint64_t content_length_ = 0;
  std::uint64_t forced_body_count_ = 0;  // characters still to come in a multipart part text
  std::uint64_t total_count_ = 0;
  state state_ = method_start;
  bool reading_part_ = false;  // reading one part of a multipart body
  bool reading_document_ = false;  // holds the one place for a settings document
};

}  // namespace http::server
