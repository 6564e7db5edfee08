#include "oslayer/common/utf.h"

#include <cstdint>
#include <cstring>

namespace oslayer::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

}  // namespace

namespace detail {

char32_t decodeUtf8(std::string_view text, std::size_t& pos, bool& ok) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  ++pos;
  if (lead < 0x80) {
    return lead;
  }
  std::size_t count = 0;  // continuation bytes wanted
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // range of the first continuation byte
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) {
      low = 0xA0;  // no overlong forms
    } else if (lead == 0xED) {
      high = 0x9F;  // no surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3;
    value = lead & 0x07;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;  // nothing above U+10FFFF
    }
  } else {
    ok = false;
    return kReplacement;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (pos >= text.size() || byte(pos) < low || byte(pos) > high) {
      ok = false;  // the bytes taken so far are one ill-formed subpart
      return kReplacement;
    }
    value = (value << 6) | (byte(pos) & 0x3F);
    ++pos;
    low = 0x80;
    high = 0xBF;
  }
  return value;
}

}  // namespace detail

void appendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Both conversions size their result once and write it in one pass: no text is ever longer in
// code units than its source (one UTF-16 unit per UTF-8 byte at most, three UTF-8 bytes per
// UTF-16 unit at most), and runs of ASCII are copied without decoding.

std::u16string utf8ToUtf16(std::string_view text, bool* valid) {
  std::u16string out;
  utf8ToUtf16(text, out, valid);
  return out;
}

void utf8ToUtf16(std::string_view text, std::u16string& out, bool* valid) {
  out.resize(text.size());
  char16_t* next = out.data();
  bool ok = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      *next++ = byte;
      ++pos;
      continue;
    }
    bool this_ok = true;
    char32_t c = detail::decodeUtf8(text, pos, this_ok);
    ok = ok && this_ok;
    if (c >= 0x10000) {
      c -= 0x10000;
      *next++ = static_cast<char16_t>(0xD800 + (c >> 10));
      *next++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *next++ = static_cast<char16_t>(c);
    }
  }
  out.resize(static_cast<std::size_t>(next - out.data()));
  if (valid != nullptr) {
    *valid = ok;
  }
}

namespace {

// Writes `code_point` as UTF-8 at `out`; returns the position after it.
char* putUtf8(char* out, char32_t code_point) {
  if (code_point < 0x80) {
    *out++ = static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code_point >> 6));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code_point >> 12));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code_point >> 18));
    *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

}  // namespace

std::string utf16ToUtf8(std::u16string_view text, bool* valid) {
  // The exact length first: the result is usually kept (a record's texts), so it should not
  // carry three times the room it needs.
  std::size_t length = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit < 0x80) {
      length += 1;
    } else if (unit < 0x800) {
      length += 2;
    } else if (unit <= 0xDBFF && unit >= 0xD800 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      length += 4;
      ++i;
    } else {
      length += 3;  // the rest of the plane, or U+FFFD for a lone surrogate
    }
  }
  std::string out(length, '\0');
  char* next = out.data();
  bool ok = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit < 0x80) {
      *next++ = static_cast<char>(unit);
    } else if (!isSurrogate(unit)) {
      next = putUtf8(next, unit);
    } else if (unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      next = putUtf8(next, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                               (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else {
      ok = false;
      next = putUtf8(next, kReplacement);
    }
  }
  if (valid != nullptr) {
    *valid = ok;
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  return forEachCodePoint(text, [](char32_t) {});
}

std::size_t utf16Length(std::string_view text, bool* valid) {
  std::size_t length = 0;
  bool ok = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Messages are mostly ASCII: eight such bytes are eight units, checked at once.
    std::uint64_t word = 0;
    if (pos + sizeof word <= text.size() &&
        (std::memcpy(&word, text.data() + pos, sizeof word), (word & 0x8080808080808080ULL) == 0)) {
      length += sizeof word;
      pos += sizeof word;
      continue;
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++length;
      ++pos;
      continue;
    }
    bool this_ok = true;
    length += detail::decodeUtf8(text, pos, this_ok) >= 0x10000 ? 2 : 1;
    ok = ok && this_ok;
  }
  if (valid != nullptr) {
    *valid = ok;
  }
  return length;
}

std::string toUtf16LeBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

std::u16string fromUtf16LeBytes(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return text;
}

}  // namespace oslayer::text
