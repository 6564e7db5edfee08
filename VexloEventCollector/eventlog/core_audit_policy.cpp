// The system audit policy the objectives need: the legacy categories through
// the Local Security Authority, the object-access category for the access
// policies, and the advanced subcategories the JSON objectives and the access
// policies name.
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/advanced_audit.h"
#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/eventlog/detail/core_logging.h"
#include "oslayer/common/status.h"
#include "oslayer/registry/registry.h"
#include "oslayer/security/audit_policy.h"
#include "vexlo/foundation/common.h"
#include "vexlo/platform/win_registry.h"
#include "vexlo/settings/path_validators.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/vocabulary/settings_names.h"

namespace sec = oslayer::security;

namespace {

// The category number that picks a name here also indexes required_audit_categories_ and
// event_auditing_options, so the order is fixed. The names serve the log only, and
// kAuditCategoryCount must not exceed the nine of them.
constexpr const char *kCategoryNames[] = {"System",
                                          "Logon",
                                          "ObjectAccess",
                                          "PrivilegeUse",
                                          "DetailedTracking",
                                          "PolicyChange",
                                          "AccountManagement",
                                          "DirectoryServiceAccess",
                                          "AccountLogon"};

std::string optionName(std::uint32_t option) {
  static constexpr const char *kNames[] = {"Not Defined", "SUCCESS", "FAILURE",
                                           "SUCCESS, FAILURE", "No auditing"};
  return option < std::size(kNames) ? kNames[option] : "Unknown";
}

// Translates the agent's event bits into the option bits of the audit policy: success is 1,
// failure 2, both 3. 0 means that nothing is required, which applyAuditPolicy has to turn into
// POLICY_AUDIT_EVENT_NONE before writing.
std::uint32_t wantedOption(std::int32_t flags) {
  return ((flags & event_type_bit::kSuccess) != 0 ? 1u : 0u) |
         ((flags & event_type_bit::kFailure) != 0 ? 2u : 0u);
}

// Writes `option` for the category at `index` and leaves every other category
// as it is. -1 for an index or option the policy cannot take.
std::int32_t setAuditCategoryOption(sec::LsaPolicy &policy, std::size_t index,
                                    std::uint32_t option) {
  sec::PolicyAuditEventsInfo info;
  const sec::NtStatus queried = policy.queryAuditEvents(info);
  if (queried != sec::STATUS_SUCCESS) {
    return static_cast<std::int32_t>(queried);
  }
  if (index >= info.maximum_audit_event_count) {
    VEXLO_LOG(core_log::main(), trace) << "Invalid eventtype.";
    return -1;
  }
  // An option of 0 is refused because it equals POLICY_AUDIT_EVENT_UNCHANGED and would write
  // nothing; switching a category off takes POLICY_AUDIT_EVENT_NONE.
  if ((option &
       (sec::POLICY_AUDIT_EVENT_SUCCESS | sec::POLICY_AUDIT_EVENT_FAILURE |
        sec::POLICY_AUDIT_EVENT_NONE)) == 0) {
    VEXLO_LOG(core_log::main(), trace) << "Invalid eventoption";
    return -1;
  }
  // setAuditEvents takes the options of all categories at once, so the queried ones are first
  // replaced by UNCHANGED and just the one at index carries a value. The auditing mode goes back
  // as it was queried.
  info.event_auditing_options.fill(sec::POLICY_AUDIT_EVENT_UNCHANGED);
  info.event_auditing_options[index] = option;
  return static_cast<std::int32_t>(policy.setAuditEvents(info));
}

// Switches auditing on, leaving every category as it is.
std::int32_t activateAuditPolicy(sec::LsaPolicy &policy) {
  sec::PolicyAuditEventsInfo info;
  const sec::NtStatus queried = policy.queryAuditEvents(info);
  if (queried != sec::STATUS_SUCCESS) {
    return static_cast<std::int32_t>(queried);
  }
  info.auditing_mode = true;
  info.event_auditing_options.fill(sec::POLICY_AUDIT_EVENT_UNCHANGED);
  return static_cast<std::int32_t>(policy.setAuditEvents(info));
}

// Steps shared by the category procedures: open the policy, query it, switch
// auditing on when it is off. Null when the policy cannot be opened (logged)
// or queried (`query_failed`, logged).
std::unique_ptr<sec::LsaPolicy> openAuditPolicy(bool &query_failed) {
  // Callers tell the two null results apart by this flag alone: a failed query makes
  // applyAuditPolicy give 0 and enableObjectAccessForPolicies false, while a policy that cannot be
  // opened gives 1 and true.
  query_failed = false;
  std::unique_ptr<sec::LsaPolicy> policy;
  const sec::NtStatus opened = sec::lsaOpenPolicy(
      sec::POLICY_VIEW_AUDIT_INFORMATION | sec::POLICY_SET_AUDIT_REQUIREMENTS,
      policy);
  if (opened != sec::STATUS_SUCCESS || !policy) {
    // Without this line nobody learns why the security events never come.
    VEXLO_LOG(core_log::policy(), error)
        << "ERROR: Cannot open the Local Security Policy, the audit policy "
           "is left unchanged: "
        << sec::lsaNtStatusToWinError(opened);
    return nullptr;
  }
  VEXLO_LOG(core_log::policy(), info)
      << "Local Security Policy opened for editing";
  sec::PolicyAuditEventsInfo info;
  if (policy->queryAuditEvents(info) != sec::STATUS_SUCCESS) {
    VEXLO_LOG(core_log::policy(), error)
        << "ERROR: Local Security Policy query failed";
    query_failed = true;
    return nullptr;
  }
  if (!info.auditing_mode) {
    VEXLO_LOG(core_log::policy(), info)
        << "LSA AuditingMode is disabled, updating policy to enable auditing";
    // info still holds the options just queried, so writing it back changes the mode alone. The
    // result is dropped: the callers get the policy and try their categories even if this write
    // fails.
    info.auditing_mode = true;
    (void)policy->setAuditEvents(info);
  }
  return policy;
}

void activateChanges(sec::LsaPolicy &policy) {
  VEXLO_LOG(core_log::policy(), info)
      << "Audit Policy updated, activating changes";
  (void)activateAuditPolicy(policy);
}

// A subcategory name as the objectives write it: everything but ".", word
// characters and blanks removed ("Other Logon/Logoff Events" becomes "Other
// LogonLogoff Events").
std::string cleanedName(const std::string &name) {
  static const boost::regex kRemovable("[^\\.[:word:][:blank:]]");
  return boost::regex_replace(name, kRemovable, "");
}

// Call this from a catch block only: the bare throw raises the exception being handled again to
// reach its text, and with none in flight it would end the process.
void logPolicyWalkFailure() {
  try {
    throw;
  } catch (const std::exception &e) {
    VEXLO_LOG(core_log::main(), error)
        << "Unable to fetch system audit policy information: " << e.what();
  } catch (...) {
    VEXLO_LOG(core_log::main(), error)
        << "Unable to fetch system audit policy information.";
  }
}

// Calls `visit` with every subcategory of the system and its name, category
// after category. Lookup failures throw.
template <class Visit> void forEachSubCategory(Visit visit) {
  // An exception leaves the walk at once, so the subcategories before it have been visited and the
  // rest have not; the callers catch it, log it and keep what was done.
  AuditCategoryList list;
  enumerateAuditCategories(list);
  for (AuditCategory &category : list.categories) {
    getAuditCategoryName(category);
    for (AuditSubCategory &subcategory :
         enumerateAuditSubCategories(category)) {
      visit(subcategory,
            Vexlo::toNarrowString(getAuditSubCategoryName(subcategory)));
    }
  }
}

} // namespace

// Brings the legacy categories to the values in required_audit_categories_ and writes just those
// that differ. 0 tells of a failed query; 1 covers the rest, including a policy that cannot be
// opened or a category write that fails.
std::int32_t Core::applyAuditPolicy() {
  bool query_failed = false;
  const std::unique_ptr<sec::LsaPolicy> policy = openAuditPolicy(query_failed);
  if (!policy) {
    return query_failed ? 0 : 1;
  }
  sec::PolicyAuditEventsInfo info;
  if (policy->queryAuditEvents(info) != sec::STATUS_SUCCESS) {
    VEXLO_LOG(core_log::policy(), error)
        << "ERROR: Local Security Policy query failed";
    return 0;
  }
  bool changed = false;
  std::int32_t last_status = 0;
  for (std::size_t index = 0;
       index < static_cast<std::size_t>(kAuditCategoryCount); ++index) {
    const std::uint32_t wanted =
        wantedOption(required_audit_categories_[index]);
    const std::uint32_t option = info.event_auditing_options[index];
    // Masking with 3 drops POLICY_AUDIT_EVENT_NONE (4), so a category that is off compares equal
    // to 0 wanted and is left alone. The match is exact, not a minimum: wanted 1 against a current
    // 3 writes 1 and ends failure auditing; wanted 0 against 3 writes 4.
    const std::uint32_t current = option & 3u;
    if ((wanted != 0 || current != 0) && wanted != current) {
      const std::uint32_t next =
          wanted != 0 ? wanted : sec::POLICY_AUDIT_EVENT_NONE;
      VEXLO_LOG(core_log::policy(), info)
          << "Audit Category '" << kCategoryNames[index]
          << "': Updated, new value is " << optionName(next) << "[" << next
          << "]";
      last_status = setAuditCategoryOption(*policy, index, next);
      changed = true;
    } else {
      VEXLO_LOG(core_log::policy(), info)
          << "Audit Category '" << kCategoryNames[index]
          << "': unchanged, current value is " << optionName(option) << "["
          << option << "]";
    }
  }
  if (changed && last_status == 0) {
    activateChanges(*policy);
  }
  return 1;
}

// Sets success and failure together, whatever event types the access policies ask for, and without
// comparing first. applyAuditPolicy writes the category back to its required value when they
// differ, so this call has to follow it.
bool Core::enableObjectAccessForPolicies() {
  bool query_failed = false;
  const std::unique_ptr<sec::LsaPolicy> policy = openAuditPolicy(query_failed);
  if (!policy) {
    return !query_failed;
  }
  VEXLO_LOG(core_log::policy(), info)
      << "Audit Category '" << kCategoryNames[kAuditObjectAccess]
      << "': Enabled for FAM/RAM policy " << optionName(3);
  if (setAuditCategoryOption(*policy, kAuditObjectAccess, 3) == 0) {
    activateChanges(*policy);
  }
  return true;
}

// First step of an advanced audit round: it forgets the selections and switches the subcategories
// off on the system at once. applyAdvancedObjectiveEvents and enableFileAndRegistrySubcategories
// then only collect bits per GUID, and setAdvancedAuditSelections writes them; called after that,
// this would undo it.
void Core::resetAdvancedAuditPolicy() {
  advanced_audit_selections_.clear();
  try {
    forEachSubCategory([](AuditSubCategory &subcategory, const std::string &) {
      queryAuditSubCategoryPolicy(subcategory).disableAuditSubCategory();
    });
  } catch (...) {
    logPolicyWalkFailure();
  }
}

void Core::applyAdvancedObjectiveEvents(
    const boost::property_tree::ptree &tree) {
  // A set, so an event named twice counts once, and empty entries are dropped. With nothing
  // selected the method returns before the walk over the system's subcategories.
  std::set<std::string> selections;
  if (const auto events = tree.get_child_optional("events")) {
    for (const auto &child : *events) {
      if (!child.second.data().empty()) {
        selections.insert(child.second.data());
      }
    }
  }
  if (selections.empty()) {
    return;
  }
  try {
    forEachSubCategory(
        [&](AuditSubCategory &subcategory, const std::string &name) {
          std::uint32_t bits = 0;
          // The cleaning is applied to the system's name, not to the selection: "Other
          // Logon/Logoff Events" is looked up as "Other LogonLogoff Events.Success". A selection
          // written with the slash finds no match.
          if (selections.count(cleanedName(name + ".Success")) != 0) {
            bits |= sec::POLICY_AUDIT_EVENT_SUCCESS;
          }
          if (selections.count(cleanedName(name + ".Failure")) != 0) {
            bits |= sec::POLICY_AUDIT_EVENT_FAILURE;
          }
          if (bits != 0) {
            // The bits are merged, not assigned, so objectives add up: one asking for success (1)
            // and another for failure (2) leave 3.
            advanced_audit_selections_[sec::guidToString(*subcategory.guid)] |=
                bits;
          }
        });
  } catch (...) {
    logPolicyWalkFailure();
  }
}

void Core::enableFileAndRegistrySubcategories() {
  try {
    forEachSubCategory([&](AuditSubCategory &subcategory,
                           const std::string &name) {
      const std::string cleaned = cleanedName(name);
      // The bits join those of the objectives in the same map; the system itself changes only with
      // setAdvancedAuditSelections.
      if (cleaned == "File System" || cleaned == "Registry") {
        advanced_audit_selections_[sec::guidToString(*subcategory.guid)] |=
            sec::POLICY_AUDIT_EVENT_SUCCESS | sec::POLICY_AUDIT_EVENT_FAILURE;
      }
    });
  } catch (...) {
    logPolicyWalkFailure();
  }
}

void Core::setAdvancedAuditSelections() {
  if (advanced_audit_selections_.empty()) {
    return;
  }
  try {
    forEachSubCategory([&](AuditSubCategory &subcategory, const std::string &) {
      const auto selected =
          advanced_audit_selections_.find(sec::guidToString(*subcategory.guid));
      // Subcategories without a selection are left as they are; their being off rests on an
      // earlier resetAdvancedAuditPolicy.
      if (selected != advanced_audit_selections_.end()) {
        queryAuditSubCategoryPolicy(subcategory).setAuditing(selected->second);
      }
    });
  } catch (...) {
    logPolicyWalkFailure();
  }
}

// Copies the configured number into the system's switch, so despite the name a 0 turns it off. A
// setting whose read throws a SettingsException counts as 0, and that is written too.
bool Core::enableAdvancedAuditOption() {
  std::uint32_t advanced = 0;
  try {
    advanced = static_cast<std::uint32_t>(settings_.getIntLocked(
        std::string(Vexlo::section::kConfig),
        std::string(Vexlo::event_log_key::kAdvancedAudit)));
  } catch (const Vexlo::SettingsException &) {
    advanced = 0;
  }
  std::string root;
  std::string key_path;
  std::string value_name;
  Vexlo::RegistryPathValidator::splitRootKey(
      "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Lsa\\"
      "scenoapplylegacyauditpolicy",
      root, key_path, value_name);
  const Vexlo::WinRegistry registry(Vexlo::WinRegistry::rootKeyFromName(root),
                                    key_path);
  const Vexlo::WinRegistry::KeyHandle key = registry.openKey(false);
  // The option is the system's: when it is not there, this system has no
  // such switch and nothing is created.
  if (key == oslayer::registry::kNullKey ||
      !registry.hasValue(key, value_name)) {
    // Reached with no key at all or with an open key that lacks the value; just the second has a
    // handle to close.
    if (key != oslayer::registry::kNullKey) {
      oslayer::registry::closeKey(key);
    }
    VEXLO_LOG(core_log::main(), error)
        << "The registry key for enabling advanced auditing does not exits: "
        << value_name;
    return false;
  }
  const bool written = registry.setDwordValue(key, value_name, advanced);
  // Taken before closeKey, which could replace the last error with its own.
  const oslayer::Status status = oslayer::lastError();
  oslayer::registry::closeKey(key);
  if (!written) {
    VEXLO_LOG(core_log::main(), error)
        << "Failed to write registry value for enabling advanced auditing: "
        << status;
    return false;
  }
  // The mark is set after a successful write only, so the state does not claim a change that
  // failed, and save follows at once to store it.
  settings_.setIntLocked(
      std::string(Vexlo::section::kState),
      std::string(Vexlo::event_log_key::kAuditOptChangedByAgent), 1);
  settings_.save();
  VEXLO_LOG(core_log::main(), trace) << "Updated Advanced Auditing option.";
  return true;
}
