/*
 * Writes numbered chunks into a binary file stream by seeking to each one's offset.
 */
#include "vexlo/remote/chunk_file.h"

namespace Vexlo {

void ChunkFile::open(const std::filesystem::path& path) {
  std::fstream::open(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (is_open()) {
    clear();
  }
}

void ChunkFile::writeChunk(std::uint32_t index, std::uint32_t chunk_size,
                           const std::string& bytes) {
  // A fail state left by an earlier chunk would make the seek and write do nothing.
  clear();
  const std::uint64_t offset = std::uint64_t{index} * chunk_size;
  seekp(static_cast<std::streamoff>(offset));
  if (good()) {
    write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

void ChunkFile::close() { std::fstream::close(); }

}  // namespace Vexlo
