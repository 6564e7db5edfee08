// tests/support/tab_fields.h
//
// The fields of a TAB-separated line (a stored objective or policy, a row of a page's table) as
// tests read and build them.
#pragma once

#include <cstddef>
#include <string>

namespace vexlo_test {

// Field `field` of `line`; empty when it has fewer.
inline std::string tabField(const std::string& line, std::size_t field) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < field; ++i) {
    start = line.find('\t', start);
    if (start == std::string::npos) {
      return {};
    }
    ++start;
  }
  return line.substr(start, line.find('\t', start) - start);
}

// `line` with its field `field` holding `text`; `line` has that field.
inline std::string withTabField(const std::string& line, std::size_t field,
                                const std::string& text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < field; ++i) {
    start = line.find('\t', start) + 1;
  }
  const std::size_t end = line.find('\t', start);
  return line.substr(0, start) + text + (end == std::string::npos ? "" : line.substr(end));
}

}  // namespace vexlo_test
