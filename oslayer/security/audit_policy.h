// oslayer/security/audit_policy.h
//
// The system audit policy: which security events the system would write. Two views of one policy,
// as on Windows:
//   - the advanced view (AuditEnumerateCategories, AuditEnumerateSubCategories,
//     AuditLookupCategoryName, AuditLookupSubCategoryName, AuditLookupCategoryGuidFromCategoryId,
//     AuditQuerySystemPolicy, AuditSetSystemPolicy): nine categories and their subcategories,
//     with Windows' GUIDs, English names and order, each subcategory auditing success, failure,
//     both or neither;
//   - the legacy view of the Local Security Authority (LsaOpenPolicy, LsaQueryInformationPolicy and
//     LsaSetInformationPolicy with the audit events information): the auditing mode and one option
//     per category. A category reads as the OR of its subcategories; writing a category writes all
//     of its subcategories.
// Linux has no such policy; it is kept in the security store (state::securityFile(), SQLite, mode
// 0600) that the auditpol stand-in (tools/auditpol) edits too. Every policy starts with no
// auditing and the auditing mode off; what is written stays after the writer ends.
//
// Reading and writing the policy needs administrator rights (privilege.h: the privilege holder):
// ERROR_PRIVILEGE_NOT_HELD, or STATUS_ACCESS_DENIED from the LSA calls, otherwise. The catalogue
// (enumeration and names) needs none.
//
// Every call is atomic and safe from any thread and across processes. Nothing here throws or logs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/security/security_status.h"

namespace oslayer::security {

// A GUID in its Windows layout.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend bool operator==(const Guid&, const Guid&) = default;
};

// "{0CCE921D-69AE-11D9-BED3-505054503030}": upper case with braces, as auditpol shows them; the
// reading takes either case, with or without the braces, and nullopt for anything else.
[[nodiscard]] std::string guidToString(const Guid& guid);
[[nodiscard]] std::optional<Guid> guidFromString(std::string_view text);

// The categories by their legacy index (POLICY_AUDIT_EVENT_TYPE), which is also the order of the
// LSA options and of AuditEnumerateCategories.
enum class AuditCategory : std::uint32_t {
  System = 0,
  Logon = 1,
  ObjectAccess = 2,
  PrivilegeUse = 3,
  DetailedTracking = 4,
  PolicyChange = 5,
  AccountManagement = 6,
  DirectoryServiceAccess = 7,
  AccountLogon = 8,
};
inline constexpr std::uint32_t kAuditCategoryCount = 9;

// Auditing options: what a legacy category option and a subcategory's auditing information hold.
// Writing: 0 leaves the setting as it is; otherwise the setting becomes exactly the success and
// failure bits given (POLICY_AUDIT_EVENT_NONE alone clears both). Other bits are refused.
inline constexpr std::uint32_t POLICY_AUDIT_EVENT_UNCHANGED = 0;
inline constexpr std::uint32_t POLICY_AUDIT_EVENT_SUCCESS = 1;
inline constexpr std::uint32_t POLICY_AUDIT_EVENT_FAILURE = 2;
inline constexpr std::uint32_t POLICY_AUDIT_EVENT_NONE = 4;

// ---- Advanced view ------------------------------------------------------------------------------

// The nine category GUIDs in legacy-index order.
[[nodiscard]] Status auditEnumerateCategories(std::vector<Guid>& categories);

// The subcategories of `category` in Windows' order; with a null category and `retrieve_all`,
// every subcategory, category after category. ERROR_INVALID_PARAMETER for an unknown category
// or a null one without `retrieve_all`.
[[nodiscard]] Status auditEnumerateSubCategories(const Guid* category, bool retrieve_all,
                                                 std::vector<Guid>& subcategories);

// The English names ("Object Access", "File System"); ERROR_INVALID_PARAMETER for an unknown GUID.
[[nodiscard]] Status auditLookupCategoryName(const Guid& category, std::string& name);
[[nodiscard]] Status auditLookupSubCategoryName(const Guid& subcategory, std::string& name);

// The GUID of a legacy category index; ERROR_INVALID_PARAMETER for an index of 9 or more.
[[nodiscard]] Status auditLookupCategoryGuidFromCategoryId(std::uint32_t category_id, Guid& category);

// AUDIT_POLICY_INFORMATION.
struct AuditPolicyInformation {
  Guid subcategory;
  std::uint32_t auditing_information = 0;  // success and failure bits (1, 2); 0 when neither
  Guid category;
};

// The current setting of each subcategory asked for, in the order asked. ERROR_INVALID_PARAMETER
// for an empty list or an unknown GUID; ERROR_PRIVILEGE_NOT_HELD for a process without
// administrator rights.
[[nodiscard]] Status auditQuerySystemPolicy(std::span<const Guid> subcategories,
                                            std::vector<AuditPolicyInformation>& policy);

// Sets each subcategory listed (its `category` is not read) as the options above say, all or
// nothing. ERROR_INVALID_PARAMETER for an empty list, an unknown GUID or other bits;
// ERROR_PRIVILEGE_NOT_HELD for a process without administrator rights.
[[nodiscard]] Status auditSetSystemPolicy(std::span<const AuditPolicyInformation> policy);

// ---- Legacy view (Local Security Authority) -----------------------------------------------------

using NtStatus = std::uint32_t;
inline constexpr NtStatus STATUS_SUCCESS = 0;
inline constexpr NtStatus STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr NtStatus STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr NtStatus STATUS_NO_MEMORY = 0xC0000017;
inline constexpr NtStatus STATUS_INTERNAL_DB_ERROR = 0xC0000158;

// LsaNtStatusToWinError for the codes above.
[[nodiscard]] Status lsaNtStatusToWinError(NtStatus status);

// Access rights asked for at LsaOpenPolicy.
using LsaAccessMask = std::uint32_t;
inline constexpr LsaAccessMask POLICY_VIEW_LOCAL_INFORMATION = 0x0001;
inline constexpr LsaAccessMask POLICY_VIEW_AUDIT_INFORMATION = 0x0002;
inline constexpr LsaAccessMask POLICY_SET_AUDIT_REQUIREMENTS = 0x0100;
inline constexpr LsaAccessMask POLICY_AUDIT_LOG_ADMIN = 0x0200;
inline constexpr LsaAccessMask POLICY_ALL_ACCESS = 0x000F0FFF;

// POLICY_AUDIT_EVENTS_INFO. A query fills all nine options (each the OR of its category's
// subcategories: 0 to 3) and a count of 9. A write applies the first `maximum_audit_event_count`
// options (at most 9) as the options above say, and sets the auditing mode.
struct PolicyAuditEventsInfo {
  bool auditing_mode = false;
  std::array<std::uint32_t, kAuditCategoryCount> event_auditing_options{};
  std::uint32_t maximum_audit_event_count = kAuditCategoryCount;
};

// An open policy handle (LSA_HANDLE); closed (LsaClose) when destroyed.
class LsaPolicy {
public:
  virtual ~LsaPolicy() = default;

  // LsaQueryInformationPolicy(PolicyAuditEventsInformation): needs POLICY_VIEW_AUDIT_INFORMATION,
  // STATUS_ACCESS_DENIED otherwise.
  [[nodiscard]] virtual NtStatus queryAuditEvents(PolicyAuditEventsInfo& info) = 0;

  // LsaSetInformationPolicy(PolicyAuditEventsInformation): needs POLICY_SET_AUDIT_REQUIREMENTS;
  // STATUS_INVALID_PARAMETER, changing nothing, for a count above 9 or an option with other bits.
  [[nodiscard]] virtual NtStatus setAuditEvents(const PolicyAuditEventsInfo& info) = 0;
};

// LsaOpenPolicy on the local system. STATUS_ACCESS_DENIED when `access` asks for more than
// POLICY_VIEW_LOCAL_INFORMATION and the process lacks administrator rights;
// STATUS_INTERNAL_DB_ERROR when the store cannot be opened.
[[nodiscard]] NtStatus lsaOpenPolicy(LsaAccessMask access, std::unique_ptr<LsaPolicy>& policy);

// ---- The auditpol program ------------------------------------------------------------------------

// Where "%SystemRoot%\system32\auditpol.exe" is on this system: the program named by
// $VEXLO_AUDITPOL when that is set and not empty (tests point it at the one they built),
// otherwise the installed stand-in, <prefix>/libexec/vexlowec/auditpol.
inline constexpr const char* kAuditpolVariable = "VEXLO_AUDITPOL";
[[nodiscard]] std::filesystem::path auditpolProgramPath();

}  // namespace oslayer::security
