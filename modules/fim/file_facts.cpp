#include "fim/file_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "fim/file_digest.h"
#include "oslayer/host/host.h"
#include "oslayer/security/sid.h"
#include "vexlo/foundation/common.h"

namespace FIM {
namespace {

namespace host = oslayer::host;

constexpr std::size_t kAccountNameChars = 260;

// Closes the descriptor on every path.
class Descriptor {
public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return descriptor_; }

private:
  int descriptor_;
};

std::error_code lastError() { return {errno, std::generic_category()}; }

// The attribute bits a file maps to: read-only when nobody may write to it.
std::int64_t attributesOf(std::uint16_t mode) {
  return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? host::kFileAttributeReadOnly
                                                     : host::kFileAttributeNormal;
}

}  // namespace

FileFactsReader::Result FileFactsReader::read(const std::string& path, ScanEntry& entry,
                                              std::error_code& error) {
  error.clear();
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) {
    error = lastError();
    return Result::Failed;
  }
  struct statx facts {};
  if (::statx(file.get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_BTIME, &facts) != 0) {
    error = lastError();
    return Result::Failed;
  }
  if (!S_ISREG(facts.stx_mode)) {
    return Result::NotRegular;
  }
  entry.checksum = Vexlo::descriptorDigest(file.get(), error);
  if (error) {
    return Result::Failed;
  }
  entry.filename = path;
  entry.nameId = Vexlo::sha1Hex(path);
  entry.digest = "SHA-512";
  entry.inode = static_cast<std::int64_t>(facts.stx_ino);
  // The low 32 bits of the device number, as every stored baseline has it.
  entry.device = static_cast<std::uint32_t>(makedev(facts.stx_dev_major, facts.stx_dev_minor));
  entry.attributes = attributesOf(facts.stx_mode);
  entry.size = static_cast<std::int64_t>(facts.stx_size);
  entry.mtime = facts.stx_mtime.tv_sec;
  entry.atime = facts.stx_atime.tv_sec;
  entry.ctime =
      (facts.stx_mask & STATX_BTIME) != 0 ? facts.stx_btime.tv_sec : facts.stx_ctime.tv_sec;
  entry.owner = ownerName(facts.stx_uid);
  return Result::Read;
}

const std::string& FileFactsReader::ownerName(std::uint32_t uid) {
  const auto known = owners_.find(uid);
  if (known != owners_.end()) {
    return known->second;
  }
  std::string name;
  std::string domain;
  // "System" only when the user database could not answer: the views never compare it.
  std::string owner = "System";
  const oslayer::Status found =
      host::lookupAccount(uid, name, kAccountNameChars, domain, kAccountNameChars);
  if (found == oslayer::ERROR_SUCCESS) {
    owner = domain + "\\" + name;
  } else if (found == oslayer::ERROR_NONE_MAPPED) {
    // An id without a name is still an owner: its SID text, as an account that cannot be looked
    // up reads on the platform, so that a change to or from it is reported.
    owner = oslayer::security::sidToString(oslayer::security::userSid(static_cast<uid_t>(uid)));
  }
  return owners_.emplace(uid, std::move(owner)).first->second;
}

}  // namespace FIM
