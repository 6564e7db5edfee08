// vexlo/platform/sid_text.h
//
// The text form of a security identifier, "S-1-<authority>-<sub-authority>...", for event users
// that cannot be named and for the accounts the web pages list.
#pragma once

#include <cstdint>

#include "oslayer/security/sid.h"

namespace Vexlo {

// Writes the text of `sid` into `buffer` of `length` characters. 1 on success (`length` left as
// it was); 0 for an invalid SID (the thread's last error untouched); 0 when the buffer is absent or
// shorter than the longest text such a SID can give (28 + 12 per sub-authority, terminator
// included), with `length` set to that and the last error ERROR_INSUFFICIENT_BUFFER.
int sidToText(const oslayer::security::Sid* sid, char* buffer, std::uint32_t& length);

}  // namespace Vexlo
