// vexlo/web/mime_types.cpp
#include "vexlo/web/mime_types.h"

#include <string_view>

namespace http::server {
namespace mime_types {

// Looks an extension up by a linear, case-sensitive scan of a small constant table and returns the
// content type as a new string, so "png" gives "image/png" while "PNG" and ".png" miss and fall
// through to "text/plain".
std::string extension_to_type(const std::string& extension) {
  static constexpr struct {
    std::string_view extension;
    std::string_view type;
  } kTypes[] = {
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"jpg", "image/jpeg"},
      {"png", "image/png"},
      {"json", "application/json"},
      {"css", "text/css"},
      {"ico", "image/x-icon"},
      {"ttf", "application/x-font-ttf"},
      {"js", "application/javascript"},
      {"svg", "image/svg+xml"},
  };
  for (const auto& entry : kTypes) {
    if (entry.extension == extension) {
      return std::string(entry.type);
    }
  }
  return "text/plain";
}

}  // namespace mime_types
}  // namespace http::server
