// tests/oslayer/registry/writer_pattern.h
//
// What the test writer stores in group `i`: a value "blob<i>" of kBlobSize bytes that can be told
// complete from its name, and a REG_DWORD "seq<i>" of i, written in one transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace registry_test {

inline constexpr const char* kWriterKey = "SOFTWARE\\Writer";
inline constexpr std::size_t kBlobSize = 64 * 1024;

inline std::string writerBlob(std::uint32_t group) {
  std::string blob(kBlobSize, '\0');
  for (std::size_t j = 0; j < blob.size(); ++j) {
    blob[j] = static_cast<char>((group * 31 + j * 7) & 0xFF);
  }
  return blob;
}

}  // namespace registry_test
