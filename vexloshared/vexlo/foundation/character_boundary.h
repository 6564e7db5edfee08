// vexlo/foundation/character_boundary.h
//
// Texts cut to a byte limit without leaving half a UTF-8 character (or half a list item) behind:
// what the fixed-size fields of records, pages, certificates and cache lines keep of a longer text.
// Header only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace Vexlo {

// The length of the longest start of `text` of at most `max_bytes` bytes that does not end inside
// a UTF-8 sequence.
inline std::size_t characterBoundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text.size();
  }
  std::size_t end = max_bytes;
  // text[end] is the first byte left out: step back while it continues the sequence before it.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return end;
}

// That start itself, so a stored or shown text never carries half a character.
inline std::string cutAtCharacterBoundary(std::string_view text, std::size_t max_bytes) {
  return std::string(text.substr(0, characterBoundary(text, max_bytes)));
}

// The length of the longest start of the `separator`-separated list `text` of at most `max_bytes`
// bytes that ends where an item ends: an item cut short would read as another one ("4702" as 47).
// A first item longer than the limit has no earlier end and is cut between characters.
inline std::size_t listItemBoundary(std::string_view text, std::size_t max_bytes, char separator) {
  if (text.size() <= max_bytes || text[max_bytes] == separator) {
    return std::min(text.size(), max_bytes);
  }
  const std::size_t last = max_bytes == 0 ? std::string_view::npos
                                          : text.rfind(separator, max_bytes - 1);
  return last == std::string_view::npos ? characterBoundary(text, max_bytes) : last;
}

}  // namespace Vexlo
