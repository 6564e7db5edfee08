/*
 * Replaces %NAME% references with environment values in one pass from left to right; inserted
 * values are not scanned again. The result is built aside and moved to the caller only if it fits
 * max_chars with a terminating null, so a failure leaves text unchanged.
 */
#include <cstdlib>
#include <string>

#include "oslayer/host/host.h"

namespace oslayer::host {

Status expandEnvironmentStrings(std::string_view source, std::string& text, std::size_t max_chars) {
  std::string expanded;
  std::size_t at = 0;
  while (at < source.size()) {
    const std::size_t open = source.find('%', at);
    if (open == std::string_view::npos) {
      expanded.append(source.substr(at));
      break;
    }
    expanded.append(source.substr(at, open - at));
    const std::size_t close = source.find('%', open + 1);
    if (close == std::string_view::npos) {
      expanded.append(source.substr(open));
      break;
    }
    const std::string name(source.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    // Unknown names stay as written, percent signs included, and so does "%%".
    if (value == nullptr) {
      expanded.append(source.substr(open, close - open + 1));
    } else {
      expanded.append(value);
    }
    at = close + 1;
  }
  if (expanded.size() + 1 > max_chars) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  text = std::move(expanded);
  return ERROR_SUCCESS;
}

}  // namespace oslayer::host
