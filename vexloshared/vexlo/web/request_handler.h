// vexlo/web/request_handler.h
//
// What a connection hands each complete request to: the web site implements it.
#pragma once

namespace http::server {

struct reply;
struct request;

// Thread: called from every pool thread of the server at once, for different connections, so an
// implementation guards whatever it shares. It must not let an exception escape: the connection
// does not catch one.
class request_handler {
public:
  request_handler() = default;
  request_handler(const request_handler&) = delete;
  request_handler& operator=(const request_handler&) = delete;

  // Fills `rep` for `req`. An implementation calls onRequest first.
  virtual void handle_request(const request& req, reply& rep) = 0;
  virtual void onRequest(const request& req) = 0;
  virtual ~request_handler() = default;
};

}  // namespace http::server
