#include "vexlo/platform/sid_text.h"

#include <cstring>
#include <string>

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
  // One spelling of the text for the whole system: the stand-in's. `needed` is the longest
  // text this SID can give, so it always fits.
  const std::string text = oslayer::security::sidToString(*sid);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

}  // namespace Vexlo
