// Access lists of files and registry keys, kept in the security store under the
// name of the object as it resolves now: a file's canonical path, a key's full
// path as the registry stores it.
#include "oslayer/security/named_security.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "oslayer/common/errno_status.h"
#include "oslayer/registry/registry.h"
#include "oslayer/security/linux/security_store.h"
#include "oslayer/security/privilege.h"

namespace oslayer::security {
namespace {

namespace fs = std::filesystem;

struct ShortRoot {
  std::string_view name;
  registry::KeyHandle handle;
};
constexpr ShortRoot kShortRoots[] = {
    {"CLASSES_ROOT", registry::HKEY_CLASSES_ROOT}, {"CURRENT_USER", registry::HKEY_CURRENT_USER},
    {"MACHINE", registry::HKEY_LOCAL_MACHINE},     {"USERS", registry::HKEY_USERS},
    {"CONFIG", registry::HKEY_CURRENT_CONFIG},
};

// The sizes must match before strncasecmp runs: the views need not end in a null, and the shared
// size bounds the read. It also keeps a prefix such as "USER" from matching "USERS".
bool sameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Sets `key` only on success. A relative path is refused up front, as its meaning would depend on
// the working directory.
Status resolveFile(std::string_view name, std::string& key) {
  if (name.empty() || name.front() != '/') {
    return ERROR_INVALID_NAME;
  }
  const fs::path path(name);
  std::error_code error;
  // canonical needs the object to exist and follows every link, so two paths to one file give the
  // same key and share one stored list.
  const fs::path resolved = fs::canonical(path, error);
  if (error) {
    if (error.value() == ENOENT) {
      // Windows tells a missing file from a missing folder on the way.
      std::error_code parent_error;
      // With "/a/b/c" missing, the answer is ERROR_FILE_NOT_FOUND if "/a/b" is a directory and
      // ERROR_PATH_NOT_FOUND if it is not. The second error code only keeps is_directory from
      // throwing; its value is not used.
      return fs::is_directory(path.parent_path(), parent_error) ? ERROR_FILE_NOT_FOUND
                                                                : ERROR_PATH_NOT_FOUND;
    }
    return statusFromErrno(error.value());
  }
  key = resolved.string();
  return ERROR_SUCCESS;
}

Status resolveKey(std::string_view name, std::string& key) {
  // "MACHINE\SOFTWARE\Name" splits into root "MACHINE" and rest "SOFTWARE\Name". Without a
  // backslash the whole name is the root and the rest is empty.
  const std::size_t split = name.find('\\');
  const std::string_view root_name = name.substr(0, split);
  const std::string_view rest = split == std::string_view::npos ? "" : name.substr(split + 1);
  const ShortRoot* root = nullptr;
  for (const auto& candidate : kShortRoots) {
    if (sameWord(candidate.name, root_name)) {
      root = &candidate;
    }
  }
  if (root == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  Status status = ERROR_SUCCESS;
  const auto reg = registry::processRegistry(status);
  if (!reg) {
    return status;
  }
  registry::KeyHandle handle = registry::kNullKey;
  status = reg->openKey(root->handle, rest, registry::KEY_READ, handle);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  // The key is the path reported for the open handle, not the caller's text. The store compares
  // names by exact case, so two spellings of one registry key must end up as one string here. The
  // status is held until the handle is closed, on failure too.
  status = reg->queryKeyPath(handle, key);
  (void)reg->closeKey(handle);
  return status;
}

Status resolveObject(std::string_view name, SeObjectType type, SecurityInformation info,
                     std::string& key) {
  // An exact comparison, not a bit test: SACL and DACL together (0x8 | 0x4 = 0xC) are refused.
  if (info != SACL_SECURITY_INFORMATION) {
    return ERROR_INVALID_PARAMETER;
  }
  // File calls take null-terminated strings, so "/a" followed by a null and more text would
  // otherwise be resolved as "/a".
  if (name.find('\0') != std::string_view::npos) {
    return ERROR_INVALID_NAME;
  }
  // Checked before the name is resolved, so a caller without the privilege gets the same status
  // whether or not the object exists.
  if (!isPrivilegeEnabled(kSecurityPrivilegeName)) {
    return ERROR_PRIVILEGE_NOT_HELD;
  }
  switch (type) {
    case SeObjectType::SE_FILE_OBJECT:
      return resolveFile(name, key);
    case SeObjectType::SE_REGISTRY_KEY:
      return resolveKey(name, key);
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace

Status getNamedSecurityInfo(std::string_view name, SeObjectType type, SecurityInformation info,
                            std::optional<Acl>& sacl) {
  std::string key;
  Status status = resolveObject(name, type, info, key);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  const auto store = processSecurityStore(status);
  if (!store) {
    return status;
  }
  // Read into a local first, so the caller's `sacl` keeps its old value on every failure.
  std::optional<Acl> read;
  status = store->readSacl(static_cast<std::uint32_t>(type), key, read);
  if (status == ERROR_SUCCESS) {
    sacl = std::move(read);
  }
  return status;
}

Status setNamedSecurityInfo(std::string_view name, SeObjectType type, SecurityInformation info,
                            const Acl* sacl) {
  if (sacl != nullptr) {
    // The list must be one that aclToBytes can lay out in its own size.
    const auto size = aclSizeInformation(*sacl);
    // The trial round trip makes sure that readSacl, which decodes with aclFromBytes, can read
    // back what is about to be stored. It runs before the privilege check, so a bad list is
    // reported first.
    if (size.bytes_in_use > sacl->size || !aclFromBytes(aclToBytes(*sacl))) {
      return ERROR_INVALID_ACL;
    }
  }
  std::string key;
  Status status = resolveObject(name, type, info, key);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  const auto store = processSecurityStore(status);
  if (!store) {
    return status;
  }
  return store->writeSacl(static_cast<std::uint32_t>(type), key, sacl);
}

// Asks for the privilege holder through administratorStore, not for an enabled privilege as the
// get and set calls do.
Status listStoredSacls(std::vector<StoredSacl>& sacls) {
  Status status = ERROR_SUCCESS;
  const auto store = administratorStore(status);
  if (!store) {
    return status;
  }
  std::vector<SecurityStore::Row> rows;
  status = store->listSacls(rows);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  sacls.clear();
  for (auto& row : rows) {
    // listSacls passes a damaged list on as nullopt; here it ends the call, since StoredSacl has
    // no way to show one.
    if (!row.sacl) {
      return ERROR_INVALID_ACL;
    }
    sacls.push_back(
        StoredSacl{static_cast<SeObjectType>(row.type), std::move(row.name), std::move(*row.sacl)});
  }
  return ERROR_SUCCESS;
}

}  // namespace oslayer::security
