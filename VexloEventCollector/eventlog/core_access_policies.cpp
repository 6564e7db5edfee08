// File and registry access policies ("FAM<n>" and "RAM<n>", 13 TAB-separated
// fields): their reader and the match-list entries each valid policy adds for
// the Security events of its object.
#include <boost/regex.hpp>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "VexloEventCollector/configuration/access_policy.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/advanced_audit.h"
#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/eventlog/detail/core_logging.h"
#include "oslayer/security/access_list.h"
#include "oslayer/security/account_lookup.h"
#include "oslayer/security/named_security.h"
#include "oslayer/security/privilege.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/event_log.h"

namespace sec = oslayer::security;

namespace {

// objectTypeOf reads this index as a registry key and any other as a file object; setAuditAce
// picks the wording of its log line by the same test.
constexpr std::int32_t kRegistryObjectIndex = 2;

// A text naming a file or key (from a stored policy or objective) as its log line quotes it: every
// piece between the "\" separators through the one log escape, the separators themselves kept,
// so a key path stays readable and a line feed in it still starts no line of its own.
std::string loggedText(std::string_view text) {
  std::string shown;
  for (std::size_t start = 0;;) {
    const std::size_t separator = text.find('\\', start);
    // For the last piece separator is npos, and substr cuts the huge count down to the rest of the
    // text. "HKLM\Soft" passes as "HKLM", a kept "\" and "Soft"; a text ending in "\" gives an
    // empty last piece, since start may equal the length.
    shown += Vexlo::escapeControlCharacters(text.substr(start, separator - start));
    if (separator == std::string_view::npos) {
      return shown;
    }
    shown += '\\';
    start = separator + 1;
  }
}

// A work record of the policy kind: files and folders, or registry keys.
class PolicyOfKind {
public:
  explicit PolicyOfKind(bool registry) : registry_(registry) {}
  // The reference points into this object and must not outlive it. Handing out the matching
  // concrete record matters beyond the base type: parseAccessPolicy tells registry from file
  // policies by a dynamic_cast on it.
  FAM_RAM_POLICY &record() {
    return registry_ ? static_cast<FAM_RAM_POLICY &>(registry_policy_)
                     : static_cast<FAM_RAM_POLICY &>(file_policy_);
  }

private:
  bool registry_;
  FAM_POLICY file_policy_;
  RAM_POLICY registry_policy_;
};

sec::SeObjectType objectTypeOf(std::int32_t index) {
  return index == kRegistryObjectIndex ? sec::SeObjectType::SE_REGISTRY_KEY
                                       : sec::SeObjectType::SE_FILE_OBJECT;
}

// Goes by the account name the lookup returns, leaving the domain aside. A failed lookup counts as
// no match, so removeEveryoneAces keeps an entry whose account cannot be resolved.
bool namesEveryone(const sec::Sid &sid) {
  std::string name;
  std::string domain;
  std::size_t name_chars = 256;
  std::size_t domain_chars = 256;
  sec::SidNameUse use = sec::SidNameUse::Unknown;
  return sec::lookupAccountSid(sid, name, name_chars, domain, domain_chars,
                               use) == oslayer::ERROR_SUCCESS &&
         name == "Everyone";
}

// Deletes every Everyone audit entry of the object's list, writing the list
// back after each deletion. True when at least one was deleted.
bool removeEveryoneAces(const std::string &path, sec::SeObjectType type,
                        std::string &error_out) {
  const auto refuse = [&](const std::string &reason) {
    error_out = path + " : " + reason;
    return false;
  };
  // Windows gives access to an object's audit list only with this privilege enabled, so it comes
  // before the read and the write-back below.
  if (sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, true) !=
      oslayer::ERROR_SUCCESS) {
    return refuse("Cannot enable SE_SECURITY_NAME privilege");
  }
  std::optional<sec::Acl> sacl;
  const oslayer::Status read = sec::getNamedSecurityInfo(
      path, type, sec::SACL_SECURITY_INFORMATION, sacl);
  if (read != oslayer::ERROR_SUCCESS) {
    return refuse(Vexlo::systemErrorText(read));
  }
  if (!sacl || sacl->aces.empty()) {
    return refuse("no audit entry");
  }
  bool deleted = false;
  std::uint32_t index = 0;
  // The count is read anew on each pass because deleteAce shortens the list. After a deletion
  // index stays, as the next entry has moved into its place: with Everyone, Admin, Everyone, index
  // 0 is deleted, Admin at 0 is passed, and the second Everyone is deleted at 1.
  while (index < sec::aclSizeInformation(*sacl).ace_count) {
    sec::Ace ace;
    if (sec::getAce(*sacl, index, ace) != oslayer::ERROR_SUCCESS) {
      break;
    }
    if (ace.type != sec::SYSTEM_AUDIT_ACE_TYPE || !namesEveryone(ace.sid)) {
      ++index;
      continue;
    }
    if (sec::deleteAce(*sacl, index) != oslayer::ERROR_SUCCESS) {
      break;
    }
    const oslayer::Status written = sec::setNamedSecurityInfo(
        path, type, sec::SACL_SECURITY_INFORMATION, &*sacl);
    if (written != oslayer::ERROR_SUCCESS) {
      return refuse(Vexlo::systemErrorText(written));
    }
    deleted = true;
  }
  if (!deleted) {
    return refuse("no audit entry for Everyone");
  }
  return true;
}

constexpr std::size_t kPolicyFields = 13;

bool isIncludeOrExclude(const std::string &text) {
  return text == "Include" || text == "Exclude";
}

// One digit anywhere is enough: "4656-4663" and "id7" pass, "abc" and an empty item do not.
bool hasDigit(const std::string &text) {
  return text.find_first_of("0123456789") != std::string::npos;
}

} // namespace

// Gives 0 when no policy with this number is stored, otherwise the parser's 1 for an accepted or 2
// for a refused one. loadAccessPolicies takes the 0 as the end of the numbered policies.
std::int32_t Core::readFamPolicy(std::int32_t n, FAM_RAM_POLICY &record,
                                 std::string &error_out) {
  record.reset();
  error_out.clear();
  const auto value = readNumberedValue("FAM", "FAM" + std::to_string(n));
  if (!value) {
    error_out = "FAM: policy not found FAM" + std::to_string(n);
    return 0;
  }
  return parseAccessPolicy(*value, record, error_out);
}

std::int32_t Core::readRamPolicy(std::int32_t n, FAM_RAM_POLICY &record,
                                 std::string &error_out) {
  record.reset();
  error_out.clear();
  const auto value = readNumberedValue("RAM", "RAM" + std::to_string(n));
  if (!value) {
    error_out = "RAM: policy not found RAM" + std::to_string(n);
    return 0;
  }
  return parseAccessPolicy(*value, record, error_out);
}

// Checks the fields from left to right and stores them as they pass, so after a refusal the record
// holds only what was accepted before the bad field. Gives 1 or 2 but never 0, which the readers
// keep for a missing policy.
std::int32_t Core::parseAccessPolicy(const std::string &value,
                                     FAM_RAM_POLICY &record,
                                     std::string &error_out) {
  record.reset();
  error_out.clear();
  const std::vector<std::string> fields = splitList(value, '\t');
  // A wrong field count gives 2 with error_out left empty, unlike the refusals below, which put a
  // text in it.
  if (fields.size() != kPolicyFields) {
    return 2;
  }
  const std::string head =
      dynamic_cast<RAM_POLICY *>(&record) != nullptr ? "RAM: " : "FAM: ";
  const auto refuse = [&](const std::string &message) {
    error_out = head + message;
    return 2;
  };

  if (policyObjectTypeIndex(fields[0]) < 0) {
    return refuse("Invalid policy type : " + fields[0]);
  }
  record.objectType = fields[0];
  // setPath and setScope report through error_out alone, so their checks rely on it having been
  // cleared above and on no earlier step leaving text in it.
  record.setPath(fields[1], error_out);
  if (!error_out.empty()) {
    return 2;
  }
  if (fields[2] != "Success" && fields[2] != "Fail" && fields[2] != "Both") {
    return refuse("Invalid event type : " + fields[2]);
  }
  record.eventType = fields[2];
  record.setScope(fields[3], error_out);
  if (!error_out.empty()) {
    return 2;
  }
  if (!fields[4].empty()) {
    const PolicyTable &table = record.getPermissionTable();
    for (const std::string &item : splitList(fields[4], ',')) {
      // Splits at the first "=". For "Name=1" the parts are "Name" and "1"; without an "=" the
      // whole item is the name and the empty flag is refused below. A name given twice keeps its
      // last flag.
      const std::size_t equals = item.find('=');
      const std::string name = item.substr(0, equals);
      const std::string flag =
          equals == std::string::npos ? "" : item.substr(equals + 1);
      const bool known = std::any_of(
          table.begin(), table.end(),
          [&](const PolicyTableEntry &e) { return e.name == name; });
      if (!known || (flag != "0" && flag != "1")) {
        return refuse("Invalid policy permission value : " + fields[4]);
      }
      record.permissions[name] = flag == "1" ? 1 : 0;
    }
  }
  if (!isIncludeOrExclude(fields[5])) {
    return refuse("Invalid event ID search type : " + fields[5]);
  }
  record.eventIdMatchType = fields[5];
  if (fields[6] == "*") {
    record.eventIdList = {"*"};
  } else {
    std::vector<std::string> items = splitList(fields[6], ',');
    if (!std::all_of(items.begin(), items.end(), hasDigit)) {
      return refuse("Invalid event ID search value : " + fields[6]);
    }
    record.eventIdList = std::move(items);
  }
  record.eventIdMatchText = fields[6];
  if (!isIncludeOrExclude(fields[7])) {
    return refuse("Invalid general search type : " + fields[7]);
  }
  record.generalMatchType = fields[7];
  record.generalMatch = fields[8];
  if (fields[9] != "0" && fields[9] != "1") {
    return refuse("Invalid general search regex flag : " + fields[9]);
  }
  record.generalMatchRegex = fields[9];
  if (fields[9] == "1") {
    try {
      // Two gates in turn: the validator's own rules, then the Boost constructor, which throws on
      // a pattern it cannot compile. Either failure refuses the policy, so an accepted policy with
      // flag 1 has a compiled expression.
      Vexlo::RegexValidator validator;
      validator.setText(fields[8]);
      validator.validate();
    } catch (const Vexlo::ValidationException &e) {
      return refuse(std::string("Invalid general search regex : ") + e.what());
    }
    try {
      record.generalMatchExpression =
          std::make_shared<const boost::regex>(fields[8]);
    } catch (const std::exception &e) {
      return refuse(std::string("Cannot create regex object : ") + e.what());
    }
  }
  if (!isIncludeOrExclude(fields[10])) {
    return refuse("Invalid user search type : " + fields[10]);
  }
  record.userMatchType = fields[10];
  record.userMatchText = fields[11];
  record.userList = fields[11] == "*" ? std::vector<std::string>{"*"}
                                      : splitList(fields[11], ',');
  record.criticalities.parse(fields[12], "");
  return 1;
}

// Turns the policy's texts into numbers, gathers the problems in error_out and adds nothing unless
// there are none, so a policy reported as ignored leaves no match entries behind. The caller
// learns of a refusal from error_out alone.
void Core::addPolicyObjective(FAM_RAM_POLICY &record, std::int32_t n,
                              std::string &error_out) {
  const std::int32_t type_index = policyObjectTypeIndex(record.objectType);
  std::string mask_error;
  const std::uint32_t access_mask = parsePermissionFlags(record, mask_error);
  // Zero stands for a scope not found in the table, so a table entry whose value is 0 would be
  // refused as well.
  std::uint32_t inheritance = 0;
  for (const PolicyTableEntry &entry : record.getScopeTable()) {
    if (entry.name == record.scope) {
      inheritance = entry.value;
      break;
    }
  }
  const bool known_event_type = record.eventType == "Success" ||
                                record.eventType == "Fail" ||
                                record.eventType == "Both";
  const bool success =
      record.eventType == "Success" || record.eventType == "Both";
  const bool failure = record.eventType == "Fail" || record.eventType == "Both";

  error_out.clear();
  if (type_index < 0) {
    error_out += "invalid object type : " + record.objectType + "\n";
  }
  if (!mask_error.empty()) {
    error_out += mask_error + "\n";
  }
  if (inheritance == 0) {
    error_out += " invalid iherit flag value : " + record.scope + "\n";
  }
  if (!known_event_type) {
    error_out += " invalid success flag value : " + record.eventType + "\n";
    error_out += " invalid fail flag value : " + record.eventType + "\n";
  }
  if (!error_out.empty()) {
    return;
  }

  Criticalities criticalities = {0, 4, 4, 4, 0, 1};
  CriticalitySet::toNumbers(criticalities, record.criticalities);
  const std::string general = "*" + record.path + "*";
  // eventIds holds ranges as pairs, so 4 numbers give two calls, at i = 0 and 2. Writing i + 1 <
  // size, not i < size - 1, keeps an empty list from wrapping round below zero, and an unpaired
  // last number is passed over.
  for (std::size_t i = 0; i + 1 < record.eventIds.size(); i += 2) {
    AddToList(record.eventIds[i], record.eventIds[i + 1],
              record.userMatchText.c_str(), general.c_str(), criticalities,
              record.generalMatchType == "Exclude" ? 1 : 0,
              record.eventIdMatchType == "Exclude" ? 1 : 0,
              record.userMatchType == "Exclude" ? 1 : 0,
              record.userMatchText != "*" ? 1 : 0,
              successFailureMask(success, failure), log_type_bit::kSecurity,
              "*", 0, record.generalMatchRegex == "1" ? 1 : 0,
              record.generalMatchExpression, n, record.generalMatch);
  }
  // One write gives the object the same list as one after each range would.
  if (configFlag(Vexlo::event_log_key::kFileAudit)) {
    setAuditAce(Vexlo::toWideString(record.path), access_mask, inheritance,
                success, failure, type_index);
  }
}

// Reads policies from number 1 up to the first number not stored. With 1, 2 and 4 stored it stops
// at 3 and gives 2, and 4 is not read. Refused policies count in the result too.
std::int32_t Core::loadAccessPolicies(bool registry) {
  const std::string kind = registry ? "RAM" : "FAM";
  PolicyOfKind work(registry);
  FAM_RAM_POLICY &record = work.record();
  std::int32_t n = 1;
  for (;; ++n) {
    std::string error;
    const std::int32_t result = registry ? readRamPolicy(n, record, error)
                                         : readFamPolicy(n, record, error);
    // This test comes before the error test because a missing policy sets a text too; in the other
    // order the loop would log it, continue and never end.
    if (result == 0) {
      break;
    }
    // A refused policy is skipped; the policies after it stay in force.
    if (!error.empty()) {
      VEXLO_LOG(core_log::main(), error)
          << kind << ": ignoring policy : " << n << " : "
          << loggedText(error);
      continue;
    }
    bool exists = false;
    if (registry) {
      std::string reason;
      exists = !record.path.empty() && record.checkPath(record.path, reason);
    } else {
      // The error_code overload reports a failed query as false, where the plain one would throw
      // and end the loading of the remaining policies.
      std::error_code ignored;
      exists =
          !record.path.empty() && std::filesystem::exists(record.path, ignored);
    }
    if (!exists) {
      VEXLO_LOG(core_log::main(), error)
          << kind << ": ignoring policy : " << n << " : "
          << (registry ? "Registry Key does not exist" : "Path does not exist");
      continue;
    }
    // Writing an audit list needs this privilege. The test does not depend on kFileAudit, so
    // without the privilege a policy gets no match entries either.
    if (!enableAuditPrivilege()) {
      VEXLO_LOG(core_log::main(), error)
          << kind
          << ": Cannot enable SE_SECURITY_NAME privilege for the audit policy "
          << n;
      continue;
    }
    addPolicyObjective(record, n, error);
    if (!error.empty()) {
      VEXLO_LOG(core_log::main(), error)
          << kind << ": ignoring policy : " << n
          << " : one or more parameters are invalid : "
          << loggedText(error);
    }
  }
  return n - 1;
}

// Takes the Everyone audit entries off the object that stored policy n names, unless new_path is
// that same path. An empty new_path asks for removal in any case. True also means that there was
// nothing to do.
bool Core::removeAuditPolicySacl(std::int32_t n, const std::string &new_path,
                                 bool registry) {
  if (!configFlag(Vexlo::event_log_key::kFileAudit)) {
    return true;
  }
  const std::string kind = registry ? "RAM" : "FAM";
  PolicyOfKind work(registry);
  FAM_RAM_POLICY &record = work.record();
  std::string error;
  const std::int32_t result = registry ? readRamPolicy(n, record, error)
                                       : readFamPolicy(n, record, error);
  // Only a missing policy stops here. After a refusal (2) the method goes on with what the record
  // took in, and RemoveEveryoneAceToFileSacl turns away an unknown object type.
  if (result == 0) {
    VEXLO_LOG(core_log::main(), error)
        << kind << ": cannot find existing " << kind << " policy : " << n
        << " during update: " << loggedText(error);
    return false;
  }
  if (new_path.empty() || new_path != record.path) {
    if (!RemoveEveryoneAceToFileSacl(record, error)) {
      VEXLO_LOG(core_log::main(), error)
          << "Cannot remove audit policy from : "
          << loggedText(error)
          << " : manually remove the audit policy";
      return false;
    }
  }
  return true;
}

// The removal has to come before storePolicy, because it finds the old path by reading policy n
// back from the settings. Its result does not stop the update: a failure is logged and storePolicy
// is called all the same.
bool Core::setFamPolicy(std::int32_t n, FAM_RAM_POLICY &policy,
                        bool remove_old, std::string *error) {
  if (remove_old) {
    removeAuditPolicySacl(n, policy.path, false);
  }
  return storePolicy("FAM", n, policy, error);
}

// The true makes the removal read the old value from the RAM policies; with false it would work on
// the object of the FAM policy with the same number.
bool Core::setRamPolicy(std::int32_t n, FAM_RAM_POLICY &policy,
                        bool remove_old, std::string *error) {
  if (remove_old) {
    removeAuditPolicySacl(n, policy.path, true);
  }
  return storePolicy("RAM", n, policy, error);
}

bool enableAuditPrivilege() { return enableSecurityPrivilege(true); }

// Writes a new audit list with a single Everyone entry in place of the object's list, without
// reading or merging what was there. Repeating the call with the same arguments therefore piles up
// no duplicates.
bool setAuditAce(const std::u16string &object_name, std::uint32_t mask,
                 std::uint32_t flags, bool success, bool failure,
                 std::int32_t object_type_index) {
  const std::string name = Vexlo::toNarrowString(object_name);
  const sec::Sid everyone = sec::everyoneSid();
  sec::Acl acl;
  oslayer::Status status =
      sec::initializeAcl(acl, sec::lengthSid(everyone) + 16, sec::ACL_REVISION);
  // Each step runs only after the one before succeeded, so status keeps the first failure for the
  // log. SYNCHRONIZE is audited on top of the policy's mask, and only the low 8 bits of the flags
  // are used.
  if (status == oslayer::ERROR_SUCCESS) {
    status = sec::addAuditAccessAceEx(
        acl, sec::ACL_REVISION, static_cast<std::uint8_t>(flags),
        mask | sec::SYNCHRONIZE, everyone, success, failure);
  }
  if (status == oslayer::ERROR_SUCCESS) {
    status = sec::setNamedSecurityInfo(name, objectTypeOf(object_type_index),
                                       sec::SACL_SECURITY_INFORMATION, &acl);
  }
  if (status != oslayer::ERROR_SUCCESS) {
    // The match-list entries stay, but no event will come for this object
    // until the audit entry is in place: say so.
    VEXLO_LOG(core_log::main(), error)
        << "Cannot set the audit entry of "
        << (object_type_index == kRegistryObjectIndex ? "registry key "
                                                      : "file ")
        << loggedText(name) << " : "
        << Vexlo::systemErrorText(status);
    return false;
  }
  return true;
}

bool RemoveEveryoneAceToFileSacl(FAM_RAM_POLICY &record,
                                 std::string &error_out) {
  const std::int32_t type_index = policyObjectTypeIndex(record.objectType);
  if (type_index < 0) {
    error_out = record.path + " : INVALID_OBJECT_TYPE";
    VEXLO_LOG(core_log::main(), error)
        << "RemoveEveryoneAceToFileSacl : "
        << loggedText(error_out);
    return false;
  }
  std::string reason;
  // Unlike a missing audit entry, an object that no longer exists counts as success: its audit
  // list went with it, so nothing is left to remove.
  if (record.checkPath(record.path, reason)) {
    return removeEveryoneAces(record.path, objectTypeOf(type_index), error_out);
  }
  VEXLO_LOG(core_log::main(), debug)
      << "RemoveEveryoneAceToFileSacl : no need to remove audit policy from "
         "path as it does not exist anymore: "
      << loggedText(record.path) << " : "
      << loggedText(reason);
  return true;
}
