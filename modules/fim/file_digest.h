// fim/file_digest.h
//
// The content digest of a monitored file: SHA-512 over the file's bytes exactly as they lie on
// disk, so every changed byte changes the digest.
//
// Re-entrant; reads the file once, in large blocks, and keeps nothing.
#pragma once

#include <string>

namespace Vexlo {

// What a file's checksum reads when its content could not be read.
inline constexpr const char* kUnknownDigest = "Unknown";

// 128 lower-case hex digits of the SHA-512 of the file at `path`. A file that cannot be opened
// or read to its end gives kUnknownDigest (the reason is logged), never the digest of the part
// that was read.
std::string fileDigest(const std::string& path);

}  // namespace Vexlo
