// The system audit policy over the security store: per subcategory its success
// and failure bits, the legacy categories read as the OR of theirs and written
// to all of theirs.
#include "oslayer/security/audit_policy.h"

#include <cstdlib>
#include <map>

#include "oslayer/security/linux/audit_catalogue.h"
#include "oslayer/security/linux/auditpol_location.h"
#include "oslayer/security/linux/security_store.h"
#include "oslayer/security/privilege.h"

namespace oslayer::security {
namespace {

// Reads and changes the audit policy through the security store, in two forms: per subcategory,
// and per legacy category through an LSA policy object. Both forms check their arguments against
// the catalogue before writing and use GUID text as the store's key. Reads load all rows into a
// map and look up catalogue entries in it, while writes are gathered into one list and handed over
// in one call. The LSA form speaks NT statuses and the other Win32 errors, with conversions
// between them.
constexpr std::uint32_t kOptionBits =
    POLICY_AUDIT_EVENT_SUCCESS | POLICY_AUDIT_EVENT_FAILURE | POLICY_AUDIT_EVENT_NONE;
// The bits that are kept. POLICY_AUDIT_EVENT_NONE is a request to clear, so masking it with these
// writes 0.
constexpr std::uint32_t kOutcomeBits = POLICY_AUDIT_EVENT_SUCCESS | POLICY_AUDIT_EVENT_FAILURE;

// The settings of every subcategory by GUID text, with the auditing mode.
Status readPolicy(SecurityStore& store, bool& auditing_mode,
                  std::map<std::string, std::uint32_t>& bits) {
  std::vector<std::pair<std::string, std::uint32_t>> rows;
  const Status status = store.readAudit(auditing_mode, rows);
  if (status == ERROR_SUCCESS) {
    // Should a GUID occur twice in the rows, the map keeps the first. On failure the caller's map
    // is not touched.
    bits = std::map<std::string, std::uint32_t>(rows.begin(), rows.end());
  }
  return status;
}

// Store errors without a case of their own become STATUS_INTERNAL_DB_ERROR, so the finer reason is
// lost to LSA callers.
NtStatus ntStatusOf(Status status) {
  switch (status) {
    case ERROR_SUCCESS:
      return STATUS_SUCCESS;
    case ERROR_NOT_ENOUGH_MEMORY:
      return STATUS_NO_MEMORY;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    default:
      return STATUS_INTERNAL_DB_ERROR;
  }
}

// An open policy handle: it shares ownership of the store and remembers the access granted at
// opening, which each call tests again for its own right.
class StoreLsaPolicy final : public LsaPolicy {
public:
  StoreLsaPolicy(std::shared_ptr<SecurityStore> store, LsaAccessMask access)
      : store_(std::move(store)), access_(access) {}

  NtStatus queryAuditEvents(PolicyAuditEventsInfo& info) override {
    if ((access_ & POLICY_VIEW_AUDIT_INFORMATION) == 0) {
      return STATUS_ACCESS_DENIED;
    }
    bool mode = false;
    std::map<std::string, std::uint32_t> bits;
    const Status status = readPolicy(*store_, mode, bits);
    if (status != ERROR_SUCCESS) {
      return ntStatusOf(status);
    }
    // Cleared first because the loop below ORs into it; old bits would otherwise survive.
    info = PolicyAuditEventsInfo{};
    info.auditing_mode = mode;
    for (const auto& entry : subcategoryCatalogue()) {
      const auto found = bits.find(guidToString(entry.guid));
      // A subcategory with no stored row adds nothing, which reads as not audited.
      if (found != bits.end()) {
        // If one subcategory of "System" has success and another failure, the category shows both,
        // though neither subcategory has both.
        info.event_auditing_options[entry.category] |= found->second & kOutcomeBits;
      }
    }
    return STATUS_SUCCESS;
  }

  NtStatus setAuditEvents(const PolicyAuditEventsInfo& info) override {
    if ((access_ & POLICY_SET_AUDIT_REQUIREMENTS) == 0) {
      return STATUS_ACCESS_DENIED;
    }
    // This count bounds the reads of the options array below, so it must be checked first.
    if (info.maximum_audit_event_count > kAuditCategoryCount) {
      return STATUS_INVALID_PARAMETER;
    }
    // All options are checked before any write is prepared, so one bad option changes nothing.
    for (std::uint32_t i = 0; i < info.maximum_audit_event_count; ++i) {
      if ((info.event_auditing_options[i] & ~kOptionBits) != 0) {
        return STATUS_INVALID_PARAMETER;
      }
    }
    std::vector<std::pair<std::string, std::uint32_t>> writes;
    for (const auto& entry : subcategoryCatalogue()) {
      // A caller may pass fewer categories: with a count of 2, only indexes 0 and 1 are written.
      if (entry.category >= info.maximum_audit_event_count) {
        continue;
      }
      const std::uint32_t option = info.event_auditing_options[entry.category];
      if (option != POLICY_AUDIT_EVENT_UNCHANGED) {
        // The category's option replaces each subcategory's own setting, so differences within the
        // category are lost.
        writes.emplace_back(guidToString(entry.guid), option & kOutcomeBits);
      }
    }
    return ntStatusOf(store_->writeAudit(info.auditing_mode, writes));
  }

private:
  std::shared_ptr<SecurityStore> store_;
  LsaAccessMask access_;
};

}  // namespace

// Answers come in the order asked, repeats included. The caller's vector is replaced only once
// every GUID is known and the store has been read.
Status auditQuerySystemPolicy(std::span<const Guid> subcategories,
                              std::vector<AuditPolicyInformation>& policy) {
  if (subcategories.empty()) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<const SubcategoryEntry*> entries;
  for (const Guid& guid : subcategories) {
    const SubcategoryEntry* entry = findSubcategory(guid);
    if (entry == nullptr) {
      return ERROR_INVALID_PARAMETER;
    }
    entries.push_back(entry);
  }
  Status status = ERROR_SUCCESS;
  const auto store = administratorStore(status);
  if (!store) {
    return status;
  }
  bool mode = false;
  std::map<std::string, std::uint32_t> bits;
  status = readPolicy(*store, mode, bits);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  policy.clear();
  for (const SubcategoryEntry* entry : entries) {
    const auto found = bits.find(guidToString(entry->guid));
    // A missing row is reported as 0, not as an error.
    policy.push_back(AuditPolicyInformation{entry->guid, found == bits.end() ? 0 : found->second,
                                            categoryGuidOf(entry->category)});
  }
  return ERROR_SUCCESS;
}

// The whole list is validated before the store is opened. Items marked unchanged are checked but
// not written.
Status auditSetSystemPolicy(std::span<const AuditPolicyInformation> policy) {
  if (policy.empty()) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<std::pair<std::string, std::uint32_t>> writes;
  for (const auto& item : policy) {
    if (findSubcategory(item.subcategory) == nullptr ||
        (item.auditing_information & ~kOptionBits) != 0) {
      return ERROR_INVALID_PARAMETER;
    }
    if (item.auditing_information != POLICY_AUDIT_EVENT_UNCHANGED) {
      writes.emplace_back(guidToString(item.subcategory), item.auditing_information & kOutcomeBits);
    }
  }
  Status status = ERROR_SUCCESS;
  const auto store = administratorStore(status);
  if (!store) {
    return status;
  }
  // No auditing mode is passed, since this call deals only with subcategories; setAuditEvents does
  // pass one.
  return store->writeAudit(std::nullopt, writes);
}

// Covers the statuses produced in this code; others become ERROR_MR_MID_NOT_FOUND.
Status lsaNtStatusToWinError(NtStatus status) {
  switch (status) {
    case STATUS_SUCCESS:
      return ERROR_SUCCESS;
    case STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    case STATUS_ACCESS_DENIED:
      return ERROR_ACCESS_DENIED;
    case STATUS_NO_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_INTERNAL_DB_ERROR:
      return ERROR_INTERNAL_DB_ERROR;
    default:
      return ERROR_MR_MID_NOT_FOUND;
  }
}

NtStatus lsaOpenPolicy(LsaAccessMask access, std::unique_ptr<LsaPolicy>& policy) {
  // Any right beyond POLICY_VIEW_LOCAL_INFORMATION needs a privilege holder. The test is made once
  // here, and the object then relies on the stored mask.
  if ((access & ~POLICY_VIEW_LOCAL_INFORMATION) != 0 && !isPrivilegeHolder()) {
    return STATUS_ACCESS_DENIED;
  }
  Status status = ERROR_SUCCESS;
  auto store = processSecurityStore(status);
  if (!store) {
    return status == ERROR_NOT_ENOUGH_MEMORY ? STATUS_NO_MEMORY : STATUS_INTERNAL_DB_ERROR;
  }
  policy = std::make_unique<StoreLsaPolicy>(std::move(store), access);
  return STATUS_SUCCESS;
}

std::filesystem::path auditpolProgramPath() {
  const char* chosen = std::getenv(kAuditpolVariable);
  // A variable that is set but empty counts as unset.
  if (chosen != nullptr && *chosen != '\0') {
    return chosen;
  }
  return kInstalledAuditpol;
}

}  // namespace oslayer::security
