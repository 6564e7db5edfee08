// vexlo/foundation/hex_digit.h
//
// The value of one hexadecimal digit, for the agent's readers of hex texts (enciphered values,
// percent-encoded bytes). Header only.
#pragma once

namespace Vexlo {

// 0 to 15 for a digit of either case; -1 for anything else.
constexpr int hexDigitValue(char c) {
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

}  // namespace Vexlo
