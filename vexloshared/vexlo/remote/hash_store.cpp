/*
 * Builds an index from file content to file name over the wrapped store. A pass of `update` lists
 * the files, hashes each one's content and swaps the finished table in; the look-ups then read
 * that table alone and never touch the files. They therefore answer for the moment of the last
 * `update`, and find nothing before the first.
 */
#include "vexlo/remote/hash_store.h"

#include <stdexcept>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/remote/release.h"

namespace Vexlo {
namespace {

log::Logger& hashStoreLog() {
  static log::Logger logger = log::makeLogger("HashStore");
  return logger;
}

}  // namespace

void HashStore::update() {
  VEXLO_LOG(hashStoreLog(), debug) << "Updating...";
  std::map<std::string, HashRecord> table;
  for (const std::filesystem::path& name : list()) {
    const std::string content = read(name);
    VEXLO_LOG(hashStoreLog(), trace) << "Path: " << quotedPath(name);
    if ((algorithms_ & kSha256) != 0) {
      const std::string digest = sha256Hex(content);
      // SHA-256 and SHA-512 texts share one map without clashing, being 64 and 128 hex digits
      // long.
      table.emplace(digest, HashRecord{digest, 1, name});
      VEXLO_LOG(hashStoreLog(), trace) << "\tSHA256: " << digest;
    }
    if ((algorithms_ & kSha512) != 0) {
      const std::string digest = sha512Hex(content);
      table.emplace(digest, HashRecord{digest, 2, name});
      VEXLO_LOG(hashStoreLog(), trace) << "\tSHA512: " << digest;
    }
  }
  // Swapping only after the loop keeps the old table when a read throws.
  table_.swap(table);
}

bool HashStore::hasHash(const std::string& digest) const { return table_.count(digest) != 0; }

std::filesystem::path HashStore::getPath(const std::string& digest) const {
  const auto found = table_.find(digest);
  if (found == table_.end()) {
    throw std::runtime_error("Hash Not Found");
  }
  return found->second.path;
}

// Scans the whole table, which is keyed by digest. A file whose content equals an earlier one's
// has no entries.
std::map<int, std::string> HashStore::getHashes(const std::filesystem::path& path) const {
  std::map<int, std::string> hashes;
  for (const auto& [digest, record] : table_) {
    if (record.path == path) {
      hashes.emplace(record.algorithm, digest);
    }
  }
  return hashes;
}

}  // namespace Vexlo
