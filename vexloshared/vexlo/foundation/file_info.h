// vexlo/foundation/file_info.h
//
// The facts of one file that host facts fill for the integrity scans. The caller zeroes the
// record (default construction does) before asking for it.
#pragma once

#include <cstdint>
#include <string>

namespace Vexlo {

struct FileInfo {
  std::uint64_t fileIndex = 0;     // inode number
  std::uint32_t volumeSerial = 0;  // device number of the file system holding the file
  std::uint32_t attributes = 0;    // the Windows attribute bits the file maps to
  std::uint64_t size = 0;
  std::int64_t lastAccessTime = 0;  // seconds since 1970-01-01 UTC
  std::int64_t lastWriteTime = 0;
  std::int64_t creationTime = 0;
  std::string owner;  // "DOMAIN\\account"; left as it was when the owner cannot be named
};

}  // namespace Vexlo
