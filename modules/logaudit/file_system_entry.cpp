#include "logaudit/file_system_entry.h"

#include <cerrno>
#include <fstream>
#include <utility>

#include <sys/stat.h>

namespace Vexlo {

namespace {

struct Facts {
  std::uint64_t size = FileSystemEntry::kUnknownSize;
  std::int64_t last_write = FileSystemEntry::kUnknownTime;
  std::error_code size_error;
  bool time_read = false;
  int time_errno = 0;
};

Facts readFacts(const std::filesystem::path& path) {
  Facts facts;
  const auto size = std::filesystem::file_size(path, facts.size_error);
  if (!facts.size_error) {
    facts.size = size;
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    facts.last_write = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    facts.time_read = true;
  } else {
    facts.time_errno = errno;
  }
  return facts;
}

}  // namespace

FileSystemEntry::FileSystemEntry(std::filesystem::path entry_path) : path(std::move(entry_path)) {
  const Facts facts = readFacts(path);
  size = facts.size;
  lastWriteTime = facts.last_write;
  error = facts.size_error;
}

bool FileSystemEntry::refresh() {
  const Facts facts = readFacts(path);
  if (facts.size_error) {
    error = facts.size_error;
    return false;
  }
  if (!facts.time_read) {
    error = std::error_code(facts.time_errno, std::generic_category());
    return false;
  }
  const bool changed = facts.size != size || facts.last_write != lastWriteTime;
  size = facts.size;
  lastWriteTime = facts.last_write;
  return changed;
}

bool FileSystemEntry::operator==(const FileSystemEntry& other) const {
  return path == other.path && size == other.size && lastWriteTime == other.lastWriteTime;
}

int FileSystemEntry::detectEncoding() const {
  std::error_code status_error;
  if (error || !std::filesystem::is_regular_file(path, status_error) || size == kUnknownSize ||
      size <= 3) {
    return 0;
  }
  std::ifstream file(path, std::ios::binary);
  unsigned char head[4] = {};
  if (!file.read(reinterpret_cast<char*>(head), sizeof head)) {
    return 0;
  }
  if (head[0] == 0x00 && head[1] == 0x00 && head[2] == 0xFE && head[3] == 0xFF) {
    return 6;
  }
  if (head[0] == 0xFF && head[1] == 0xFE) {
    return head[2] == 0x00 && head[3] == 0x00 ? 5 : 3;
  }
  if (head[0] == 0xFE && head[1] == 0xFF) {
    return 4;
  }
  if (head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
    return 2;
  }
  for (const unsigned char byte : head) {
    if (byte >= 0x80) {
      return 0;
    }
  }
  return 1;
}

}  // namespace Vexlo
