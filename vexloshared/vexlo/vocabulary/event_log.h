// vexlo/vocabulary/event_log.h
//
// The words of the Windows event-log collection and of the access-monitoring (audit) policies:
// policy word lists, registry root names, the event-log module's settings names, the action words
// of the audit-policy pages, the source type of event-log records and the patterns that pull
// account and process names out of event texts.
//
// Texts and lists are compile-time constants; the root-name map and the compiled patterns are
// built on first use. All are read-only afterwards and safe to read from any thread.
#pragma once

#include <array>
#include <string_view>
#include <unordered_map>

#include <boost/regex_fwd.hpp>

namespace Vexlo {

// A policy field must equal one entry exactly (case-sensitive).
// "Registry" (the third entry) makes a registry policy (RAM); the others make a file policy (FAM).
inline constexpr std::array<std::string_view, 3> policyObjectTypes{"File", "Folder", "Registry"};
inline constexpr std::array<std::string_view, 3> policyAuditResults{"Success", "Failure", "Both"};
inline constexpr std::array<std::string_view, 2> policySearchModes{"Include", "Exclude"};

// Short registry root name to full root name, five entries (MACHINE -> HKEY_LOCAL_MACHINE, ...).
const std::unordered_map<std::string_view, std::string_view>& registryRootNames();

// The event-log module's own settings names. Their defaults (numbers) belong to the Windows agent
// configuration validator, except the empty text of `TruncateList`, which is named here.
namespace event_log_key {
// Section of the event-log bookmarks; accepted from the local registry layer only.
inline constexpr std::string_view kStatusSection = "Status";
inline constexpr std::string_view kClearTabs = "ClearTabs";            // Config
inline constexpr std::string_view kCritAudit = "CritAudit";            // Config
inline constexpr std::string_view kEnableUSB = "EnableUSB";            // Config
inline constexpr std::string_view kFileAudit = "FileAudit";            // Config
inline constexpr std::string_view kLeaveRetention = "LeaveRetention";  // Config
inline constexpr std::string_view kTruncateList = "TruncateList";      // Network, TAB-separated
inline constexpr std::string_view kTruncateListDefault = "";
inline constexpr std::string_view kCacheSizeEventLog = "CacheSizeEventLog";        // Network, MB
inline constexpr std::string_view kCacheSizeSet = "CacheSizeSet";                  // Network
inline constexpr std::string_view kEnableEventXML = "EnableEventXML";              // Config
inline constexpr std::string_view kLumbraImport = "LumbraImport";                  // Config
inline constexpr std::string_view kLumbraImportComplete = "LumbraImportComplete";  // Config
inline constexpr std::string_view kAdvancedAudit = "AdvancedAudit";                // Config
inline constexpr std::string_view kOrgAuditOption = "OrgAuditOption";              // State
inline constexpr std::string_view kAuditOptChangedByAgent = "AuditOptChangedByAgent";  // State
}  // namespace event_log_key

// Texts of the objective and access-policy pages. A button's caption is also the value the browser
// submits for it, so the handler recognises the action by comparing with the same constant.
namespace audit_page {
inline constexpr std::string_view kAddFamPolicy = "Add FAM Policy";
inline constexpr std::string_view kAddRamPolicy = "Add RAM Policy";
inline constexpr std::string_view kModifyFam = "Modify FAM";
inline constexpr std::string_view kModifyRam = "Modify RAM";
inline constexpr std::string_view kDeleteFam = "Delete FAM";
inline constexpr std::string_view kDeleteRam = "Delete RAM";
inline constexpr std::string_view kEditPlaceholder = "EditFRAM";      // row template: modify button
inline constexpr std::string_view kRemovePlaceholder = "RemoveFRAM";  // row template: delete button
inline constexpr std::string_view kAddAdvancedPolicy = "Add Advanced Policy";
inline constexpr std::string_view kAddAuditPolicy = "Add Audit Policy";
}  // namespace audit_page

// The source type of every Windows event-log record.
inline constexpr std::string_view kEventLogSourceType = "MSWinEventLog";

// Patterns searched anywhere in an event's message text (Perl syntax, no flags); the first match
// supplies the groups.
// subject: 1 SubjectUserSid, 2 SubjectUserName, 3 SubjectDomainName. It also matches inside a
// "Target Subject:" block, whose text contains "Subject:".
inline constexpr std::string_view kSubjectPatternText =
    R"(\s*Subject:\s*Security ID:\s*(\S*)\s*Account Name:\s*(\S*)\s*Account Domain:\s*(\S*))";
// target subject: 1 TargetUserName, 2 TargetDomainName (no SID group).
inline constexpr std::string_view kTargetSubjectPatternText =
    R"(\s*Target Subject:\s*Security ID:\s*\S*\s*Account Name:\s*(\S*)\s*Account Domain:\s*(\S*))";
// new process: 1 NewProcessName.
inline constexpr std::string_view kNewProcessPatternText = R"(\s*New Process Name:\s*(\S*))";

const boost::regex& subjectPattern();
const boost::regex& targetSubjectPattern();
const boost::regex& newProcessPattern();

}  // namespace Vexlo
