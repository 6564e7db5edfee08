/*
 * Reads a path's size and modification time with one stat and reports whether they differ from the
 * values held, and classifies a file's text encoding by its first four bytes. The constructor and
 * both refresh calls build the same facts; a refresh then compares them with the entry before
 * overwriting it. The encoding check opens the file itself and leaves the decision to a function
 * that needs only the bytes.
 */
#include "logaudit/file_system_entry.h"

#include <cerrno>
#include <fstream>
#include <utility>

#include <sys/stat.h>

namespace Vexlo {

namespace {

// What one stat told; a failed stat leaves both unknown with its error, a folder or another kind
// of file has a time and no size.
struct Facts {
  std::uint64_t size = FileSystemEntry::kUnknownSize;
  std::int64_t last_write = FileSystemEntry::kUnknownTime;
  std::error_code size_error;
};

// One stat gives both facts, with the size's errors of std::filesystem::file_size: a pass and a
// poll look at every file, and a second stat of each doubled their cost.
Facts factsOf(const struct stat& status) {
  Facts facts;
  if (S_ISREG(status.st_mode)) {
    facts.size = static_cast<std::uint64_t>(status.st_size);
  } else {
    facts.size_error = std::make_error_code(S_ISDIR(status.st_mode) ? std::errc::is_a_directory
                                                                    : std::errc::not_supported);
  }
  // Whole seconds only: two writes within one second differ here only by their size.
  facts.last_write = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  return facts;
}

Facts readFacts(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    Facts facts;
    facts.size_error = std::error_code(errno, std::generic_category());
    return facts;
  }
  return factsOf(status);
}

bool applyFacts(FileSystemEntry& entry, const Facts& facts) {
  // On failure, or for a folder, only the error is recorded: the earlier size and time stay and no
  // change is reported.
  if (facts.size_error) {
    entry.error = facts.size_error;
    return false;
  }
  const bool changed = facts.size != entry.size || facts.last_write != entry.lastWriteTime;
  entry.size = facts.size;
  entry.lastWriteTime = facts.last_write;
  return changed;
}

}  // namespace

FileSystemEntry::FileSystemEntry(std::filesystem::path entry_path) : path(std::move(entry_path)) {
  const Facts facts = readFacts(path);
  size = facts.size;
  lastWriteTime = facts.last_write;
  error = facts.size_error;
}

bool FileSystemEntry::refresh() { return applyFacts(*this, readFacts(path)); }

bool FileSystemEntry::refresh(const struct stat& status) {
  return applyFacts(*this, factsOf(status));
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
  char head[4] = {};
  // The file may have shrunk since its size was taken, so a short read also gives 0.
  if (!file.read(head, sizeof head)) {
    return 0;
  }
  return encodingOf(std::string_view(head, sizeof head));
}

int FileSystemEntry::encodingOf(std::string_view head_text) {
  if (head_text.size() < 4) {
    return 0;
  }
  const auto* head = reinterpret_cast<const unsigned char*>(head_text.data());
  if (head[0] == 0x00 && head[1] == 0x00 && head[2] == 0xFE && head[3] == 0xFF) {
    return 6;
  }
  // The UTF-32 little-endian mark begins with the UTF-16 one, so the next two bytes decide: FF FE
  // 00 00 gives 5, FF FE 41 00 gives 3.
  if (head[0] == 0xFF && head[1] == 0xFE) {
    return head[2] == 0x00 && head[3] == 0x00 ? 5 : 3;
  }
  if (head[0] == 0xFE && head[1] == 0xFF) {
    return 4;
  }
  if (head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
    return 2;
  }
  // Without a mark, four bytes below 0x80 give 1, whatever follows them.
  for (std::size_t i = 0; i < 4; ++i) {
    if (head[i] >= 0x80) {
      return 0;
    }
  }
  return 1;
}

}  // namespace Vexlo
