// vexlo/vocabulary/detail/joined_text.h
//
// Joins named text constants at compile time, so a constant built from others (a registry path
// from the maker's root) is as constant as a literal: it exists before any code runs and cannot be
// read half built, whatever order translation units start in.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace Vexlo::detail {

template <const std::string_view&... Parts>
struct JoinedText {
  static constexpr auto kStorage = [] {
    std::array<char, (Parts.size() + ... + 0) + 1> text{};
    std::size_t at = 0;
    for (std::string_view part : {Parts...}) {
      for (char c : part) {
        text[at++] = c;
      }
    }
    return text;
  }();
  static constexpr std::string_view kValue{kStorage.data(), kStorage.size() - 1};
};

// The concatenation of `Parts`; each part must be a constant with linkage.
template <const std::string_view&... Parts>
inline constexpr std::string_view joinedText = JoinedText<Parts...>::kValue;

}  // namespace Vexlo::detail
