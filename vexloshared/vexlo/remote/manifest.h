// vexlo/remote/manifest.h
//
// Manifest is a hash store that also knows the releases of the upgrade
// directory: `refresh` hashes every file, reads and verifies every metadata
// file (".txt", case as written) and checks each release's installer against
// the digest table. Bad metadata files are logged and skipped. Built for one
// look-up when a download completes and discarded afterwards.
//
// Thread: `findRelease` and the swap of the release list in `refresh` take the
// manifest's lock; the rest runs on the owner's thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexlo/foundation/version.h"
#include "vexlo/remote/hash_store.h"

namespace Vexlo {

struct Release;

class Manifest : public HashStore {
public:
  // A copy of `store` (its inner store, digests and table) with no releases.
  explicit Manifest(const HashStore& store) : HashStore(store) {}

  // Rebuilds the digest table and the release list. Runtime errors are logged
  // and end or skip as far as they reach; other errors (a version number beyond
  // 64 bits) are thrown and leave the previous list.
  void refresh();
  // The first release (in directory order) with exactly this static name and an
  // equal version; std::runtime_error "Release Not Found" when none.
  std::shared_ptr<Release> findRelease(const std::string& static_name,
                                       const Version& version) const;
  // Sets payloadValid, statusMsg and payloadPath: valid when every payload
  // digest names one and the same file of the table.
  void verifyPayload(const std::shared_ptr<Release>& release) const;

private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Release>> releases_;  // guarded by mutex_
};

}  // namespace Vexlo
