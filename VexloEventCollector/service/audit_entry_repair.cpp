// The audit-entry repair of the command line (-s, -r): every audit entry of one
// well-known trustee on the files below a folder is replaced by an entry with
// the same access mask for the other trustee. A console tool: every result is
// printed, nothing is logged.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VexloEventCollector/service/nt_service.h"
#include "oslayer/common/errno_status.h"
#include "oslayer/security/access_list.h"
#include "oslayer/security/account_lookup.h"
#include "oslayer/security/named_security.h"
#include "oslayer/security/privilege.h"

namespace {

namespace sec = oslayer::security;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// What the walk does with one entry of a listing. A symbolic link is neither
// descended into nor repaired, whatever it points at: following it could
// change the audit list of a file outside the tree, or loop back to an
// ancestor for ever.
enum class EntryKind { Skip, Folder, File };

EntryKind kindOf(const std::string& path) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) {
    return EntryKind::File;  // reading its audit list reports the failure
  }
  if (S_ISDIR(facts.st_mode)) {
    return EntryKind::Folder;
  }
  if (S_ISLNK(facts.st_mode)) {
    return EntryKind::Skip;
  }
  return EntryKind::File;
}

// The names in `directory` but "." and "..", read whole and the listing closed
// again, so that a walk down a deep tree keeps no listing open per level (and
// so no level runs out of file descriptors). The errno of a failed listing, or 0.
int listNames(const std::string& directory, std::vector<std::string>& names) {
  const std::unique_ptr<DIR, DirCloser> listing(::opendir(directory.c_str()));
  if (!listing) {
    return errno;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
    errno = 0;
  }
  return errno;
}

// The account part of the name `sid` stands for; nullopt with `error` when it
// has none.
std::optional<std::string> accountName(const sec::Sid& sid, oslayer::Status& error) {
  std::string name;
  std::string domain;
  std::size_t name_chars = 256;
  std::size_t domain_chars = 256;
  sec::SidNameUse use = sec::SidNameUse::Unknown;
  error = sec::lookupAccountSid(sid, name, name_chars, domain, domain_chars, use);
  if (error == oslayer::ERROR_INSUFFICIENT_BUFFER) {
    error = sec::lookupAccountSid(sid, name, name_chars, domain, domain_chars, use);
  }
  if (error != oslayer::ERROR_SUCCESS) {
    return std::nullopt;
  }
  return name;
}

// Rewrites the audit list of one file. False when building the new list failed,
// which stops the whole walk.
bool repairFile(const std::string& path, const char* find, const char* replacement) {
  std::optional<sec::Acl> sacl;
  const oslayer::Status read = sec::getNamedSecurityInfo(path, sec::SeObjectType::SE_FILE_OBJECT,
                                                         sec::SACL_SECURITY_INFORMATION, sacl);
  if (read != oslayer::ERROR_SUCCESS) {
    std::printf("fail %d %s\n", static_cast<int>(read), path.c_str());
    return true;
  }
  if (!sacl || sacl->aces.empty()) {
    return true;
  }
  const sec::AclSizeInformation info = sec::aclSizeInformation(*sacl);
  sec::Acl rewritten;
  if (sec::initializeAcl(rewritten, sacl->size, sec::ACL_REVISION) != oslayer::ERROR_SUCCESS) {
    std::printf("Can't allocate new ACL, exiting\n");
    return false;
  }
  bool changed = false;
  for (std::uint32_t index = 0; index < info.ace_count; ++index) {
    sec::Ace ace;
    const oslayer::Status got = sec::getAce(*sacl, index, ace);
    if (got != oslayer::ERROR_SUCCESS) {
      std::printf("ACE error %u:%u[%d]\n", info.ace_count, index, static_cast<int>(got));
      return false;
    }
    bool replace = false;
    if (ace.type != sec::SYSTEM_AUDIT_ACE_TYPE) {
      // Kept as it is: the list written back must not lose it.
      std::printf("ACE ERROR: not SYSTEM_AUDIT_ACE_TYPE\n");
    } else {
      oslayer::Status error = oslayer::ERROR_SUCCESS;
      const auto name = accountName(ace.sid, error);
      if (!name && error != oslayer::ERROR_NONE_MAPPED) {
        std::printf("Failed to grab SID [%d]", static_cast<int>(error));
        return false;
      }
      // An entry of an account deleted since (or of a domain this host cannot
      // ask) names neither trustee: it is kept as it is, and the walk goes on.
      replace = name && *name == find;
    }
    if (replace) {
      sec::Sid sid;
      sec::SidNameUse use = sec::SidNameUse::Unknown;
      const oslayer::Status found = sec::lookupAccountName(replacement, sid, use);
      if (found == oslayer::ERROR_NONE_MAPPED) {
        std::printf("FAILED to find %s\n", replacement);
        replace = false;  // the old entry stays, so the file keeps being audited
      } else if (found != oslayer::ERROR_SUCCESS) {
        std::printf("FAILED: %d\n", static_cast<int>(found));
        replace = false;
      }
      if (replace) {
        const oslayer::Status added =
            sec::addAuditAccessAceEx(rewritten, sec::ACL_REVISION, 0, ace.mask, sid, true, true);
        if (added != oslayer::ERROR_SUCCESS) {
          std::printf("Failed to updated ACL[%d]\n", static_cast<int>(added));
          return false;
        }
        changed = true;
        continue;
      }
    }
    const oslayer::Status copied = sec::addAce(rewritten, ace);
    if (copied != oslayer::ERROR_SUCCESS) {
      std::printf("Couldn't add ACE to acl [%d]\n", static_cast<int>(copied));
      return false;
    }
  }
  if (changed) {
    const oslayer::Status written = sec::setNamedSecurityInfo(
        path, sec::SeObjectType::SE_FILE_OBJECT, sec::SACL_SECURITY_INFORMATION, &rewritten);
    if (written == oslayer::ERROR_SUCCESS) {
      std::printf("Fixed: %s\n", path.c_str());
    } else {
      std::printf("Failed to fix: %s\n", path.c_str());
    }
  }
  return true;
}

}  // namespace

bool CNTService::repairAuditEntries(const std::string& directory, bool direction) {
  // Asked again at every level, as the privilege belongs to the process and may
  // be taken away.
  const oslayer::Status privilege = sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, true);
  if (privilege == oslayer::ERROR_NO_SUCH_PRIVILEGE) {
    std::printf("LookupPrivilegeValue error: %u\n", static_cast<unsigned>(privilege));
    return false;
  }
  if (privilege == oslayer::ERROR_NOT_ALL_ASSIGNED) {
    std::printf("The token does not have the specified privilege. \n");
    return false;
  }
  if (privilege != oslayer::ERROR_SUCCESS) {
    std::printf("AdjustTokenPrivileges error: %u\n", static_cast<unsigned>(privilege));
    return false;
  }
  const char* find = direction ? "Everyone" : "ANONYMOUS LOGON";
  const char* replacement = direction ? "ANONYMOUS LOGON" : "Everyone";

  std::vector<std::string> names;
  if (const int error = listNames(directory, names); error != 0) {
    // Reported like a file that cannot be read; the walk goes on.
    std::printf("fail %d %s\n", static_cast<int>(oslayer::statusFromErrno(error)),
                directory.c_str());
    return true;
  }
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    switch (kindOf(path)) {
      case EntryKind::Skip:
        break;
      case EntryKind::Folder:
        if (!repairAuditEntries(path, direction)) {
          return false;
        }
        break;
      case EntryKind::File:
        if (!repairFile(path, find, replacement)) {
          return false;
        }
        break;
    }
  }
  return true;
}
