// oslayer/security/linux/audit_catalogue.h
//
// The catalogue behind the advanced audit calls, for the store that keeps the settings.
// Internal to oslayer/security.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "oslayer/security/audit_policy.h"

namespace oslayer::security {

struct SubcategoryEntry {
  Guid guid;
  const char* name;
  std::uint32_t category;  // legacy index
};

// Every subcategory, category after category, in Windows' order.
std::span<const SubcategoryEntry> subcategoryCatalogue();
const SubcategoryEntry* findSubcategory(const Guid& guid);  // null when unknown
std::optional<std::uint32_t> categoryIndex(const Guid& guid);
Guid categoryGuidOf(std::uint32_t index);  // index below kAuditCategoryCount

}  // namespace oslayer::security
