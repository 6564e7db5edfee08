/*
 * Walks the Windows audit policy from categories to subcategories to one subcategory's setting,
 * and writes a changed setting back. Each step fills the object it is given: enumeration creates
 * entries holding only a GUID, and later calls use that GUID to look up the name or query the
 * policy. A queried policy carries both GUIDs, which is what setAuditing needs to write it.
 * Enumerations, lookups and queries report failure through one helper that logs and throws, while
 * a write returns false when rights are missing.
 */
#include "VexloEventCollector/eventlog/advanced_audit.h"

#include <span>
#include <stdexcept>

#include "oslayer/security/privilege.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace sec = oslayer::security;

namespace {

Vexlo::log::Logger &wrapperLog() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("---");
  return logger;
}

// Logs before throwing, so the failure is on record even when a caller swallows the exception. The
// code is appended directly, so each prefix brings its own separator.
[[noreturn]] void fail(const std::string &prefix, oslayer::Status status) {
  const std::string message = prefix + std::to_string(status);
  VEXLO_LOG(wrapperLog(), error) << message;
  throw std::runtime_error(message);
}

// The name the system gives `guid`; without a GUID the lookup fails with the
// code alone.
std::u16string lookedUpName(const std::optional<sec::Guid> &guid,
                            oslayer::Status (*lookup)(const sec::Guid &,
                                                      std::string &),
                            const std::string &prefix) {
  if (!guid) {
    fail("", oslayer::ERROR_INVALID_PARAMETER);
  }
  std::string name;
  const oslayer::Status status = lookup(*guid, name);
  if (status != oslayer::ERROR_SUCCESS) {
    fail(prefix, status);
  }
  return Vexlo::toWideString(name);
}

// A membership check that itself fails counts as not being an administrator.
bool isAdministrator() {
  bool member = false;
  return sec::checkTokenMembership(sec::administratorsSid(), member) ==
             oslayer::ERROR_SUCCESS &&
         member;
}

} // namespace

bool enableSecurityPrivilege(bool on) {
  return sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, on) ==
         oslayer::ERROR_SUCCESS;
}

bool AuditSubCategoryPolicy::disableAuditSubCategory() {
  return setAuditing(sec::POLICY_AUDIT_EVENT_NONE);
}

bool AuditSubCategoryPolicy::setAuditSubCategory(bool success) {
  return setAuditing(success ? sec::POLICY_AUDIT_EVENT_SUCCESS
                             : sec::POLICY_AUDIT_EVENT_FAILURE);
}

bool AuditSubCategoryPolicy::setAuditing(std::uint32_t auditing) {
  if (!isAdministrator() || !enableSecurityPrivilege(true)) {
    return false;
  }
  // In the Windows audit API a 0 means "leave unchanged", so a request for no auditing has to be
  // sent as the explicit NONE value.
  const std::uint32_t value =
      auditing == 0 ? sec::POLICY_AUDIT_EVENT_NONE : auditing;
  const sec::AuditPolicyInformation item{subCategoryGuid, value, categoryGuid};
  const oslayer::Status status = sec::auditSetSystemPolicy(std::span(&item, 1));
  // The privilege is dropped before the status is examined, so a refused write does not leave it
  // enabled when the exception is thrown.
  enableSecurityPrivilege(false);
  if (status != oslayer::ERROR_SUCCESS) {
    throw std::runtime_error("Failed with error code:  " +
                             std::to_string(status));
  }
  // Updated only after a successful write, and masked to the two audit bits: NONE is remembered as
  // 0, success plus failure as 3.
  auditingInformation = value & (sec::POLICY_AUDIT_EVENT_SUCCESS |
                                 sec::POLICY_AUDIT_EVENT_FAILURE);
  return true;
}

void enumerateAuditCategories(AuditCategoryList &list) {
  list.categories.clear();
  std::vector<sec::Guid> guids;
  const oslayer::Status status = sec::auditEnumerateCategories(guids);
  if (status != oslayer::ERROR_SUCCESS) {
    fail("Failed to retrieve category list: ", status);
  }
  for (const sec::Guid &guid : guids) {
    list.categories.push_back(AuditCategory{guid, {}, {}});
  }
}

std::u16string getAuditCategoryName(AuditCategory &category) {
  category.name = lookedUpName(category.guid, sec::auditLookupCategoryName,
                               "Failed to retrieve category name:");
  return category.name;
}

std::vector<AuditSubCategory> &
enumerateAuditSubCategories(AuditCategory &category) {
  // Cleared before the system is asked, so a failure leaves an empty list, not a stale one. This
  // also invalidates references to entries from an earlier call.
  category.subCategories.clear();
  std::vector<sec::Guid> guids;
  const oslayer::Status status = sec::auditEnumerateSubCategories(
      category.guid ? &*category.guid : nullptr, false, guids);
  if (status != oslayer::ERROR_SUCCESS) {
    fail("Failed to retrieve sub-category list:", status);
  }
  for (const sec::Guid &guid : guids) {
    category.subCategories.push_back(AuditSubCategory{guid, {}, {}});
  }
  return category.subCategories;
}

std::u16string getAuditSubCategoryName(AuditSubCategory &subcategory) {
  subcategory.name =
      lookedUpName(subcategory.guid, sec::auditLookupSubCategoryName,
                   "Failed to retrieve sub-category name: ");
  return subcategory.name;
}

AuditSubCategoryPolicy &
queryAuditSubCategoryPolicy(AuditSubCategory &subcategory) {
  // Dropped first so that a failed query cannot leave the previous setting looking current.
  subcategory.policy.reset();
  std::vector<sec::AuditPolicyInformation> answer;
  const sec::Guid guid = subcategory.guid.value_or(sec::Guid{});
  oslayer::Status status =
      sec::auditQuerySystemPolicy(std::span(&guid, 1), answer);
  // One GUID was asked for, so exactly one answer is expected; any other count becomes an error
  // here, which keeps answer[0] below within bounds.
  if (status == oslayer::ERROR_SUCCESS && answer.size() != 1) {
    status = oslayer::ERROR_INVALID_PARAMETER;
  }
  if (status != oslayer::ERROR_SUCCESS) {
    fail("Failed to retrieve audit policy information: ", status);
  }
  subcategory.policy = AuditSubCategoryPolicy{answer[0].subcategory,
                                              answer[0].auditing_information,
                                              answer[0].category};
  return *subcategory.policy;
}
