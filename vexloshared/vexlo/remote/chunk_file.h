// vexlo/remote/chunk_file.h
//
// ChunkFile is the partial download of an installer: a file stream into which
// chunks are written at the place their index and size give, in any order. It
// stays open from the first chunk to the last. Failures leave the stream in the
// fail state, as streams report them.
//
// Thread: the agent-manager client's only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace Vexlo {

class ChunkFile : public std::fstream {
public:
  // Opens `path` for binary output, emptying an existing file; the fail state
  // when it cannot.
  void open(const std::filesystem::path& path);
  // Writes `bytes` at index x chunk size, computed in 64 bits.
  void writeChunk(std::uint32_t index, std::uint32_t chunk_size, const std::string& bytes);
  // Flushes and closes; the fail state when that fails.
  void close();
};

}  // namespace Vexlo
