// oslayer/common/hex.h
//
// The value of one hexadecimal digit, for whatever reads hex texts: the stand-ins and tools (GUIDs,
// registry files) and the agent (enciphered values, percent-encoded bytes).
#pragma once

namespace oslayer {

// 0 to 15 for a digit of either case; -1 for anything else.
[[nodiscard]] constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace oslayer
