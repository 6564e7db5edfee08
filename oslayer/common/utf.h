// oslayer/common/utf.h
//
// UTF-8 <-> UTF-16 conversion for the stand-in layer, which keeps names in UTF-8 and string data
// in UTF-16LE as Windows does. It cannot use the agent's converters (the layer sits below the
// agent library). Ill-formed input becomes U+FFFD, one per maximal ill-formed subpart, as the
// Windows code-page conversion does without flags; `valid` (when given) says whether any was met.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace oslayer::text {

std::u16string utf8ToUtf16(std::string_view text, bool* valid = nullptr);
// The same into `out`, whose room is reused.
void utf8ToUtf16(std::string_view text, std::u16string& out, bool* valid = nullptr);
std::string utf16ToUtf8(std::u16string_view text, bool* valid = nullptr);

[[nodiscard]] bool isValidUtf8(std::string_view text);

// The number of UTF-16 code units `text` (UTF-8) converts to; `valid` as for utf8ToUtf16.
[[nodiscard]] std::size_t utf16Length(std::string_view text, bool* valid = nullptr);

// Little-endian byte forms of UTF-16 text, the way the registry stores string data. An odd last
// byte is dropped.
std::string toUtf16LeBytes(std::u16string_view text);
std::u16string fromUtf16LeBytes(std::string_view bytes);

// Calls `visit(code_point)` for each code point of UTF-8 `text`; ill-formed parts give U+FFFD.
// Returns false when any part was ill-formed.
template <typename Visit>
bool forEachCodePoint(std::string_view text, Visit&& visit);

namespace detail {
// Decodes one code point at `pos`, advancing it; U+FFFD and `ok` false for an ill-formed subpart.
char32_t decodeUtf8(std::string_view text, std::size_t& pos, bool& ok);
}  // namespace detail

template <typename Visit>
bool forEachCodePoint(std::string_view text, Visit&& visit) {
  bool all_ok = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool ok = true;
    visit(detail::decodeUtf8(text, pos, ok));
    all_ok = all_ok && ok;
  }
  return all_ok;
}

void appendUtf8(std::string& out, char32_t code_point);

}  // namespace oslayer::text
