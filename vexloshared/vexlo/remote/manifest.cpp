/*
 * Turns the files of the upgrade directory into a list of checked releases. `refresh` rebuilds the
 * digest table first, because both the metadata file's own digests and the installer check are
 * looked up in it. Each accepted metadata file becomes a release whose payload verdict is stored
 * in the record, so a release with a missing or wrong installer is still listed and callers must
 * look at `payloadValid`.
 */
#include "vexlo/remote/manifest.h"

#include <stdexcept>

#include "vexlo/foundation/log.h"
#include "vexlo/remote/release.h"

namespace Vexlo {
namespace {

log::Logger& manifestLog() {
  static log::Logger logger = log::makeLogger("Manifest");
  return logger;
}

// The extension from the last dot of the final component, as written.
std::string extensionOf(const std::filesystem::path& name) {
  // Taking the final component first keeps a dot in a directory name from counting. "notes.v2.txt"
  // gives ".txt", and so does a file named just ".txt", for which std::filesystem's own
  // extension() is empty.
  const std::string last = name.filename().string();
  const auto dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : last.substr(dot);
}

}  // namespace

void Manifest::refresh() {
  VEXLO_LOG(manifestLog(), trace) << "Refreshing manifest";
  std::vector<std::shared_ptr<Release>> found;
  try {
    update();
    for (const std::filesystem::path& name : list()) {
      if (extensionOf(name) != ".txt") {
        continue;
      }
      VEXLO_LOG(manifestLog(), trace) << "Metafile: " << quotedPath(name);
      // Read outside the inner try: a read failure ends the scan, while a bad metadata file is
      // merely skipped. Releases found before the failure are still published below.
      const std::string text = read(name);
      try {
        std::shared_ptr<Release> release = Release::fromMetaFile(text);
        release->metaPath = name;
        release->metaHashes = getHashes(name);
        verifyPayload(release);
        VEXLO_LOG(manifestLog(), trace) << release->toString();
        found.push_back(std::move(release));
      } catch (const std::runtime_error&) {
        VEXLO_LOG(manifestLog(), warning)
            << "Error/invalid metafile, ignoring: " << quotedPath(name);
      }
    }
  } catch (const std::runtime_error& error) {
    VEXLO_LOG(manifestLog(), warning) << "Failed to update manifest: " << error.what();
  }
  // The lock covers only the swap, so look-ups never wait for hashing. It is released before
  // `found`, now holding the old list, is destroyed.
  std::lock_guard lock(mutex_);
  releases_.swap(found);
}

std::shared_ptr<Release> Manifest::findRelease(const std::string& static_name,
                                               const Version& version) const {
  std::lock_guard lock(mutex_);
  for (const std::shared_ptr<Release>& release : releases_) {
    if (release->staticName == static_name && release->version == version) {
      return release;
    }
  }
  throw std::runtime_error("Release Not Found");
}

void Manifest::verifyPayload(const std::shared_ptr<Release>& release) const {
  // Must come first: with no digests, `accepted` and the size would both be 0 and the final
  // comparison would call the payload valid.
  if (release->payloadHashes.empty()) {
    release->payloadValid = false;
    release->statusMsg = "No hash found for payload verification";
    return;
  }
  std::size_t accepted = 0;
  std::filesystem::path candidate;
  for (const auto& [algorithm, digest] : release->payloadHashes) {
    if (!hasHash(digest)) {
      continue;
    }
    // Cannot throw here, since `hasHash` has just found the digest in the same table.
    const std::filesystem::path path = getPath(digest);
    if (candidate.empty()) {
      candidate = path;
    } else if (path != candidate) {
      release->payloadValid = false;
      release->statusMsg = "Hash inconsistency for binary for release";
      return;
    }
    ++accepted;
  }
  // With two digests listed, 2 found in one file is valid, 1 is a failed verification and 0 means
  // no installer is present.
  if (accepted == release->payloadHashes.size()) {
    release->payloadValid = true;
    release->payloadPath = candidate;
  } else if (accepted > 0) {
    release->payloadValid = false;
    release->statusMsg = "Hash verification of payLoad failed";
  } else {
    release->payloadValid = false;
    release->statusMsg = "Executable not found for release";
  }
}

}  // namespace Vexlo
