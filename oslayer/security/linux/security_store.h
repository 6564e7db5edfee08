// oslayer/security/linux/security_store.h
//
// The one SQLite store behind the access lists and the audit policy
// (state::securityFile()). Internal to oslayer/security: the public calls are
// in named_security.h and audit_policy.h.
//
// Layout (user_version 1):
//   audit_mode(id = 1, enabled)           the legacy auditing mode; no row: off
//   audit_subcategories(guid, bits)       success (1) and failure (2) bits; no
//   row: 0 sacls(object_type, name, acl)         an object's list in the binary
//   ACL form; no row: no list
//
// One connection per process, shared by its threads under a mutex; SQLite's
// locks and busy timeout keep processes apart. Each call is one transaction.
#pragma once

#include <cstdint>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oslayer/common/status.h"
#include "oslayer/security/access_list.h"

namespace oslayer::security {

class SecurityStore {
public:
  virtual ~SecurityStore() = default;

  // Reads and writes take `bits` by subcategory GUID text (guidToString).
  [[nodiscard]] virtual Status readAudit(
      bool& auditing_mode, std::vector<std::pair<std::string, std::uint32_t>>& bits) = 0;
  // Writes `bits` for the subcategories listed and, when given, the auditing
  // mode; all or nothing.
  [[nodiscard]] virtual Status writeAudit(
      std::optional<bool> auditing_mode,
      const std::vector<std::pair<std::string, std::uint32_t>>& bits) = 0;

  // nullopt: no list. A stored list that is damaged reads as ERROR_INVALID_ACL.
  [[nodiscard]] virtual Status readSacl(std::uint32_t type, const std::string& name,
                                        std::optional<Acl>& sacl) = 0;
  // Null removes the list.
  [[nodiscard]] virtual Status writeSacl(std::uint32_t type, const std::string& name,
                                         const Acl* sacl) = 0;
  struct Row {
    std::uint32_t type;
    std::string name;
    std::optional<Acl> sacl;  // nullopt when damaged
  };
  [[nodiscard]] virtual Status listSacls(std::vector<Row>& rows) = 0;
};

// The store of this process at state::securityFile(); null with `status` set
// when it cannot be opened (tried again on the next call).
std::shared_ptr<SecurityStore> processSecurityStore(Status& status);

// The same for a call that needs administrator rights: null with ERROR_PRIVILEGE_NOT_HELD for a
// process that is not the privilege holder (privilege.h).
std::shared_ptr<SecurityStore> administratorStore(Status& status);

}  // namespace oslayer::security
