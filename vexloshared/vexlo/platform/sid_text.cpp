#include "vexlo/platform/sid_text.h"

#include <cstdio>

#include "oslayer/common/status.h"

namespace Vexlo {

int sidToText(const oslayer::security::Sid* sid, char* buffer, std::uint32_t& length) {
  if (!oslayer::security::isValidSid(sid)) {
    return 0;
  }
  const std::uint32_t needed = 28 + 12 * static_cast<std::uint32_t>(sid->sub_authorities.size());
  if (buffer == nullptr || length < needed) {
    length = needed;
    oslayer::setLastError(oslayer::ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // `needed` is the longest text this SID can give, so nothing below is cut.
  const auto& a = sid->authority;
  int written = std::snprintf(buffer, length, "S-%lu-", 1UL);
  if (a[0] != 0 || a[1] != 0) {
    written += std::snprintf(buffer + written, length - written, "0x%02hx%02hx%02hx%02hx%02hx%02hx",
                             static_cast<unsigned short>(a[0]), static_cast<unsigned short>(a[1]),
                             static_cast<unsigned short>(a[2]), static_cast<unsigned short>(a[3]),
                             static_cast<unsigned short>(a[4]), static_cast<unsigned short>(a[5]));
  } else {
    const unsigned long value = (static_cast<unsigned long>(a[2]) << 24) |
                                (static_cast<unsigned long>(a[3]) << 16) |
                                (static_cast<unsigned long>(a[4]) << 8) | a[5];
    written += std::snprintf(buffer + written, length - written, "%lu", value);
  }
  for (const std::uint32_t sub_authority : sid->sub_authorities) {
    written += std::snprintf(buffer + written, length - written, "-%lu",
                             static_cast<unsigned long>(sub_authority));
  }
  return 1;
}

}  // namespace Vexlo
