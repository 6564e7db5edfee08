// vexlo/web/header.h
//
// One HTTP header line as a name and a value, shared by requests and replies.
#pragma once

#include <string>

namespace http::server {

struct header {
  std::string name;
  std::string value;
};

}  // namespace http::server
