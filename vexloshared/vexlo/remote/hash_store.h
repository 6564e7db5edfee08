// vexlo/remote/hash_store.h
//
// HashStore wraps another store (not owned), passes every store operation
// through to it, and keeps a table of the SHA-256 and SHA-512 digests of every
// file in it, so that a file is found by its content, never by its name. The
// table is empty until `update` and replaced whole by each `update`; removing a
// file through the store leaves the table as it is.
//
// Thread: no locks; the owner's thread only.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vexlo/remote/store.h"

namespace Vexlo {

struct HashRecord {
  std::string digest;  // lower-case hex
  int algorithm = 0;   // 1 SHA-256, 2 SHA-512
  std::filesystem::path path;
};

class HashStore : public Store {
public:
  // Bit values of `algorithms`.
  static constexpr int kSha256 = 1;
  static constexpr int kSha512 = 2;

  // `inner` outlives this store.
  explicit HashStore(Store* inner) : inner_(inner) {}
  HashStore(const HashStore&) = default;
  HashStore& operator=(const HashStore&) = delete;

  bool exists(const std::filesystem::path& name) const override { return inner_->exists(name); }
  std::string read(const std::filesystem::path& name) const override { return inner_->read(name); }
  std::vector<std::filesystem::path> list() const override { return inner_->list(); }
  void remove(const std::filesystem::path& name) override { inner_->remove(name); }
  std::filesystem::path resolve(const std::filesystem::path& name) const override {
    return inner_->resolve(name);
  }

  // Hashes every file of the inner store. When two files have one digest the
  // first in list order keeps it. A failure to list or read is thrown unchanged
  // and leaves the previous table.
  void update();
  bool hasHash(const std::string& digest) const;
  // std::runtime_error "Hash Not Found" when no file has that digest.
  std::filesystem::path getPath(const std::string& digest) const;
  // Algorithm number -> digest of that file; empty when the file is not in the
  // table.
  std::map<int, std::string> getHashes(const std::filesystem::path& path) const;

private:
  Store* inner_;
  // Both digests, so that every digest signed metadata lists can be checked.
  int algorithms_ = kSha256 | kSha512;
  std::map<std::string, HashRecord> table_;  // by digest text
};

}  // namespace Vexlo
