/*
 * Folds names to upper case one code point at a time: foldName decodes the UTF-8, maps each code
 * point with upperCase and encodes the result again. upperCase tests ranges and shifts by a fixed
 * distance or by parity, always giving one code point for one. Changing a mapping would make
 * stored folded names miss in lookups.
 */
#include "oslayer/registry/linux/name_folding.h"

#include "oslayer/common/utf.h"

namespace oslayer::registry {
namespace {

bool in(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }
bool odd(char32_t c) { return (c & 1) != 0; }

}  // namespace

char32_t upperCase(char32_t c) {
  if (c < 0x80) {
    return in(c, U'a', U'z') ? c - 0x20 : c;
  }
  // Latin-1 Supplement
  if (c == 0xB5) {
    return 0x39C;  // micro sign, as Greek mu
  }
  if (in(c, 0xE0, 0xFE) && c != 0xF7) {
    return c - 0x20;
  }
  if (c == 0xFF) {
    return 0x178;
  }
  // Latin Extended-A: pairs of capital and small letters, shifted by one at 0x138 and 0x178
  if ((in(c, 0x100, 0x12F) || in(c, 0x132, 0x137) || in(c, 0x14A, 0x177)) && odd(c)) {
    return c - 1;
  }
  // Here the small letter is the even one, so 0x13A becomes 0x139.
  if ((in(c, 0x139, 0x148) || in(c, 0x179, 0x17E)) && !odd(c)) {
    return c - 1;
  }
  if (c == 0x131) {
    return U'I';
  }
  if (c == 0x17F) {
    return U'S';
  }
  // Greek
  if (in(c, 0x3B1, 0x3C1) || in(c, 0x3C3, 0x3CB)) {
    return c - 0x20;
  }
  if (c == 0x3C2) {
    return 0x3A3;  // final sigma
  }
  if (c == 0x3AC) {
    return 0x386;
  }
  if (in(c, 0x3AD, 0x3AF)) {
    return c - 0x25;
  }
  if (c == 0x3CC) {
    return 0x38C;
  }
  if (in(c, 0x3CD, 0x3CE)) {
    return c - 0x3F;
  }
  // Cyrillic
  if (in(c, 0x430, 0x44F)) {
    return c - 0x20;
  }
  if (in(c, 0x450, 0x45F)) {
    return c - 0x50;
  }
  if ((in(c, 0x460, 0x481) || in(c, 0x48A, 0x4BF) || in(c, 0x4D0, 0x52F)) && odd(c)) {
    return c - 1;
  }
  if (in(c, 0x4C1, 0x4CE) && !odd(c)) {
    return c - 1;
  }
  if (c == 0x4CF) {
    return 0x4C0;
  }
  return c;
}

std::string foldName(std::string_view name) {
  std::string folded;
  // Enough for well-formed input, as no mapping lengthens the UTF-8 form: 0x131 and 0x17F shrink
  // from two bytes to one, the others keep their length.
  folded.reserve(name.size());
  text::forEachCodePoint(name, [&](char32_t c) { text::appendUtf8(folded, upperCase(c)); });
  return folded;
}

}  // namespace oslayer::registry
