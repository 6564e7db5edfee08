// VexloEventCollector/eventlog/advanced_audit.h
//
// The advanced view of the system audit policy as the engine and the event-log
// pages walk it: the categories, their subcategories and each subcategory's
// current setting, looked up on demand and kept in plain objects owned by
// whoever enumerates. A failed lookup is logged at ERROR on channel "---" and
// thrown as std::runtime_error with the same message (the fixed text and the
// system's decimal code), so the pages can show it and the engine can end its
// walk.
//
// The objects keep no shared state: each thread walks its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oslayer/security/audit_policy.h"

// AUDIT_POLICY_INFORMATION of one subcategory as the system last answered it.
struct AuditSubCategoryPolicy {
  oslayer::security::Guid subCategoryGuid;
  std::uint32_t auditingInformation = 0; // success 1, failure 2
  oslayer::security::Guid categoryGuid;

  // The subcategory audits nothing. False, changing nothing, unless the
  // process is an administrator and can enable SeSecurityPrivilege; throws
  // std::runtime_error when the system refuses the write.
  bool disableAuditSubCategory();
  // The subcategory audits success only (true) or failure only (false); as
  // disableAuditSubCategory otherwise.
  bool setAuditSubCategory(bool success);
  // The subcategory audits exactly `auditing` (success 1 and failure 2, 0 for
  // neither), in one write: a subcategory several selections ask for gets
  // their union rather than the last of them.
  bool setAuditing(std::uint32_t auditing);
};

struct AuditSubCategory {
  std::optional<oslayer::security::Guid> guid;
  std::u16string name;                          // once looked up
  std::optional<AuditSubCategoryPolicy> policy; // once queried
};

struct AuditCategory {
  std::optional<oslayer::security::Guid> guid;
  std::u16string name;                         // once looked up
  std::vector<AuditSubCategory> subCategories; // once enumerated
};

struct AuditCategoryList {
  std::vector<AuditCategory> categories;
};

// Fills `list` with the system's categories, in the system's order; what it
// held before is dropped first.
void enumerateAuditCategories(AuditCategoryList &list);
// Looks the name up, keeps it in the category and returns it. A category
// without a GUID fails with the code alone as message.
std::u16string getAuditCategoryName(AuditCategory &category);
// Fills the category's subcategories (its own only); returns them.
std::vector<AuditSubCategory> &
enumerateAuditSubCategories(AuditCategory &category);
std::u16string getAuditSubCategoryName(AuditSubCategory &subcategory);
// Queries the subcategory's current setting, replacing the one held before.
AuditSubCategoryPolicy &
queryAuditSubCategoryPolicy(AuditSubCategory &subcategory);

// Enables (on) or stops enabling SeSecurityPrivilege for the process; true only
// when the process holds it and the change took effect.
bool enableSecurityPrivilege(bool on);
