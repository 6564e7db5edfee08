// tests/fuzz/fuzz_support.h
//
// What every fuzz target shares: the agent's log records are built as in the agent (the text of a
// log statement is outside input too) and then dropped, so a run is not slowed by printing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexlo_fuzz {

// Installs a sink that takes every record and prints nothing. Safe to call on every input.
void quietLogs();

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits an input at its first NUL byte, for targets that take two texts; the second is empty
// when there is none.
inline std::pair<std::string_view, std::string_view> splitAtNul(std::string_view input) {
  const auto nul = input.find('\0');
  if (nul == std::string_view::npos) {
    return {input, {}};
  }
  return {input.substr(0, nul), input.substr(nul + 1)};
}

}  // namespace vexlo_fuzz
