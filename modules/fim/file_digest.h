// fim/file_digest.h
//
// The content digest of a monitored file: SHA-512 over the file's bytes exactly as they lie on
// disk, so every changed byte changes the digest.
//
// Re-entrant; reads the file once, in large blocks, and keeps nothing.
#pragma once

#include <string>
#include <system_error>

namespace Vexlo {

// What a file's checksum reads when its content could not be read.
inline constexpr const char* kUnknownDigest = "Unknown";

// 128 lower-case hex digits of the SHA-512 of what is left to read from the open `descriptor`.
// Empty, with the reason in `error`, when a read fails: never the digest of a part.
std::string descriptorDigest(int descriptor, std::error_code& error);

// The digest of the regular file at `path`. It is opened without blocking, so a pipe or a device
// put in a file's place is refused rather than waited on. A file that cannot be opened or read to
// its end, or is no regular file, gives kUnknownDigest (the reason is logged).
std::string fileDigest(const std::string& path);

}  // namespace Vexlo
