/*
 * Keeps the rules and vocabulary of file and registry audit policies: which scopes and permissions
 * each kind knows, which paths it accepts, and which texts can be stored. The base class holds the
 * values and the checks both kinds share, while FAM_POLICY and RAM_POLICY bring their own tables
 * and path rules. Setters validate first and store only what passes, reporting a refusal through
 * errorOut. For file policies objectType steers the path and scope rules, so it has to be set
 * before either of them.
 */
#include "VexloEventCollector/configuration/access_policy.h"

#include <algorithm>
#include <boost/regex.hpp>
#include <filesystem>
#include <system_error>
#include <utility>

#include "vexlo/settings/path_validators.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/event_log.h"

namespace {

constexpr char kTab = '\t';

// Returns a pointer into the table, so it holds only as long as the table is not changed. A
// combined name is compared as one string: "FAM_OBJECT_INHERIT_ACE|FAM_CONTAINER_INHERIT_ACE" is
// not found, because the table spells that pair the other way round.
const PolicyTableEntry* findEntry(const PolicyTable& table, const std::string& name) {
  auto found = std::find_if(table.begin(), table.end(),
                            [&](const PolicyTableEntry& entry) { return entry.name == name; });
  return found == table.end() ? nullptr : &*found;
}

std::string permissionText(const PolicyTable& table, const std::string& name) {
  const PolicyTableEntry* entry = findEntry(table, name);
  return entry == nullptr ? std::string() : entry->text;
}

bool hasTab(const std::string& text) { return text.find(kTab) != std::string::npos; }

// Splits a registry policy path at its first backslash into the short root and the rest (the rest
// keeps its backslash). False when there is no backslash.
bool splitRoot(const std::string& path, std::string& root, std::string& rest) {
  const std::size_t backslash = path.find('\\');
  if (backslash == std::string::npos) {
    return false;
  }
  // "MACHINE\SOFTWARE\X" gives the root "MACHINE" and the rest "\SOFTWARE\X", so a long root name
  // can be put in front of the rest without adding a separator.
  root = path.substr(0, backslash);
  rest = path.substr(backslash);
  return true;
}

// An unknown root gives an empty string, which would leave a path starting with a backslash;
// callers therefore check isShortRegistryRoot first.
std::string longRootName(const std::string& short_root) {
  const auto& roots = Vexlo::registryRootNames();
  auto found = roots.find(short_root);
  return found == roots.end() ? std::string() : std::string(found->second);
}

}  // namespace

bool isShortRegistryRoot(const std::string& root) {
  return Vexlo::registryRootNames().contains(root);
}

FAM_RAM_POLICY::FAM_RAM_POLICY() : eventIds{4656, 4663, 4670, 4670, 4690, 4691} { reset(); }

FAM_RAM_POLICY::~FAM_RAM_POLICY() = default;

// Runs from the base constructor, when the derived part does not exist yet, so it must not call
// kindName() or any other pure virtual method.
void FAM_RAM_POLICY::reset() {
  objectType.clear();
  path.clear();
  eventType.clear();
  scope.clear();
  permissions.clear();
  // A policy made from a legacy objective keeps these event ID defaults, because
  // policyFromObjective sets none of its own.
  eventIdMatchType = "Include";
  eventIdMatchText = "*";
  eventIdList = {"*"};
  generalMatchType.clear();
  generalMatchRegex.clear();
  generalMatch.clear();
  userMatchType.clear();
  userList.clear();
  userMatchText.clear();
  criticalities.clear();
}

// Stops at the first text that cannot be stored and names it in errorOut. It changes nothing in
// the policy, and an empty text passes.
bool FAM_RAM_POLICY::checkTexts(std::string& errorOut) const {
  errorOut.clear();
  const std::string head = std::string(kindName()) + ": ";
  // Pairs a display name for the message with a pointer to the member, so the texts are inspected
  // in place rather than copied.
  const std::pair<const char*, const std::string*> texts[] = {
      {"object type", &objectType},
      {"path", &path},
      {"event type", &eventType},
      {"scope", &scope},
      {"event ID match type", &eventIdMatchType},
      {"general match type", &generalMatchType},
      {"general match", &generalMatch},
      {"general match regular expression flag", &generalMatchRegex},
      {"user match type", &userMatchType},
  };
  for (const auto& [name, text] : texts) {
    if (hasTab(*text)) {
      errorOut = head + "The " + std::string(name) + " cannot contain a TAB character";
      return false;
    }
  }
  for (const auto& [name, value] : permissions) {
    // Permissions are stored as "name=value" pairs joined by commas, as in
    // "FAM_DELETE=1,FAM_WRITE_DAC=0", so a name holding "=" or "," would break the pairs apart.
    if (hasTab(name) || name.find(',') != std::string::npos ||
        name.find('=') != std::string::npos) {
      errorOut = head + "Invalid permission name : " + name;
      return false;
    }
  }
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"event ID", &eventIdList}, {"user", &userList}};
  for (const auto& [name, items] : lists) {
    for (const auto& item : *items) {
      // Lists are joined by commas when stored, so an entry "a,b" could not be told from the two
      // entries "a" and "b".
      if (hasTab(item) || item.find(',') != std::string::npos) {
        errorOut = head + "The " + std::string(name) +
                   " list cannot hold an entry with a TAB character or a ',' : " + item;
        return false;
      }
    }
  }
  for (std::size_t i = 0; i < CriticalitySet::kCount; ++i) {
    if (hasTab(criticalities[i]) || criticalities[i].find(',') != std::string::npos) {
      errorOut = head + "Invalid criticality value : " + criticalities[i];
      return false;
    }
  }
  return true;
}

// Success leaves errorOut as it was, so both setScope methods clear it before they call this. The
// parameter hides the member of the same name, hence this->scope below.
void FAM_RAM_POLICY::setScopeOfTable(const std::string& scope, std::string& errorOut) {
  if (scope.empty()) {
    errorOut = std::string(kindName()) + ": Select scope value.";
    return;
  }
  if (findEntry(getScopeTable(), scope) == nullptr) {
    errorOut = std::string(kindName()) + ": Invalid scope value : " + scope;
    return;
  }
  this->scope = scope;
}

// Each scope value is the sum of its ACE flags: 1 for object inherit, 2 for container inherit, 4
// for no propagate and 8 for inherit only. "Subfolders and files only" is thus 1 + 2 + 8 = 11. The
// permission values are access mask bits; 0x000F0000, for example, already covers the bits of
// FAM_DELETE, FAM_WRITE_DAC and FAM_WRITE_OWNER.
FAM_POLICY::FAM_POLICY()
    : scopeTable{
          {"FAM_NO_PROPAGATE_INHERIT_ACE", "This folder only", 4},
          {"FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE", "This folder, subfolders and files",
           3},
          {"FAM_CONTAINER_INHERIT_ACE", "This folder and subfolders", 2},
          {"FAM_OBJECT_INHERIT_ACE", "This folder and files", 1},
          {"FAM_OBJECT_INHERIT_ACE|FAM_CONTAINER_INHERIT_ACE|FAM_INHERIT_ONLY_ACE",
           "Subfolders and files only", 11},
          {"FAM_CONTAINER_INHERIT_ACE|FAM_INHERIT_ONLY_ACE", "Subfolders only", 10},
          {"FAM_OBJECT_INHERIT_ACE|FAM_INHERIT_ONLY_ACE", "Files only", 9},
      },
      permissionTable{
          {"FAM_GENERIC_ALL", "All permissions", 0x10000000},
          {"FAM_SPECIFIC_RIGHTS_ALL", "All permissions except take ownership / change permissions",
           0x0000FFFF},
          {"FAM_STANDARD_RIGHTS_REQUIRED",
           "Delete file / folder. Read / Change permissions. Take ownership", 0x000F0000},
          {"FAM_GENERIC_EXECUTE", "Traverse folder. Execute file. Read attributes", 0x20000000},
          {"FAM_GENERIC_WRITE",
           "Create files / folders. Write data / attributes. Read attributes / permissions",
           0x40000000},
          {"FAM_DELETE", "Delete file / folder", 0x00010000},
          {"FAM_WRITE_DAC", "Change file / folder permissions", 0x00040000},
          {"FAM_WRITE_OWNER", "Take ownership of file / folder", 0x00080000},
          {"FAM_GENERIC_READ", "Read / List folder. Read attributes / permissions", 0x80000000},
      },
      objectTypes{"File", "Folder"} {}

bool FAM_POLICY::validatePath(const std::string& path, std::string& errorOut) {
  errorOut.clear();
  if (hasTab(path)) {
    errorOut = "FAM : Invalid path : The path cannot contain a TAB character";
    return false;
  }
  // Only the exact text "File" asks for the file rules; any other object type, an empty one
  // included, is checked as a directory.
  Vexlo::PathValidator validator(
      path, objectType == "File" ? Vexlo::PathValidator::kFile : Vexlo::PathValidator::kDirectory,
      true, true);
  // Leaves the question of existence to checkPath, so a policy can be set for a path that is not
  // there yet.
  validator.skipExistenceCheck();
  try {
    validator.validate();
  } catch (const Vexlo::ValidationException& e) {
    errorOut = std::string("FAM : Invalid path : ") + e.what();
    return false;
  }
  return true;
}

bool FAM_POLICY::checkPath(const std::string& path, std::string& errorOut) {
  errorOut.clear();
  namespace fs = std::filesystem;
  std::error_code error;
  // Follows symbolic links, so a link to a directory counts as a folder. The overload with an
  // error code reports file system failures without throwing.
  const fs::file_status status = fs::status(fs::path(path), error);
  // A missing path may come with an error code too. It is let through here so that it gets the
  // plain "Path does not exist" below instead of the system's message.
  if (error && status.type() != fs::file_type::not_found &&
      status.type() != fs::file_type::unknown) {
    errorOut = error.message();
    return false;
  }
  if (status.type() == fs::file_type::none || status.type() == fs::file_type::not_found) {
    errorOut = "Path does not exist";
  } else if (objectType == "File" && status.type() != fs::file_type::regular) {
    errorOut = "Path is not a file";
  } else if (objectType == "Folder" && status.type() != fs::file_type::directory) {
    errorOut = "Path is not a folder";
  }
  // The verdict is read from errorOut, which is why it has to be cleared at the start: a message
  // left over from an earlier call would count as a failure.
  return errorOut.empty();
}

void FAM_POLICY::setPath(const std::string& path, std::string& errorOut) {
  if (validatePath(path, errorOut)) {
    this->path = path;
  }
}

void FAM_POLICY::setScope(const std::string& scope, std::string& errorOut) {
  errorOut.clear();
  // A file has nothing below it to inherit, so the requested scope is ignored without an error:
  // asking for "FAM_CONTAINER_INHERIT_ACE" on a "File" still stores
  // "FAM_NO_PROPAGATE_INHERIT_ACE". Changing objectType later does not adjust a scope already
  // stored.
  if (objectType == "File") {
    this->scope = "FAM_NO_PROPAGATE_INHERIT_ACE";
    return;
  }
  setScopeOfTable(scope, errorOut);
}

std::string FAM_POLICY::getPermissionText(const std::string& name) const {
  return permissionText(permissionTable, name);
}

// The scope values add up as in FAM_POLICY, so "SubKeys only" is 2 + 8 = 10. No scope uses the
// object inherit flag, since keys contain only other keys as securable objects.
RAM_POLICY::RAM_POLICY()
    : scopeTable{
          {"RAM_NO_PROPAGATE_INHERIT_ACE", "This key only", 4},
          {"RAM_CONTAINER_INHERIT_ACE", "This key and subkeys", 2},
          {"RAM_CONTAINER_INHERIT_ACE|RAM_INHERIT_ONLY_ACE", "SubKeys only", 10},
      },
      permissionTable{
          {"RAM_GENERIC_ALL", "All permissions", 0x10000000},
          {"RAM_SPECIFIC_RIGHTS_ALL", "All permissions except Read, Delete, Write DAC / Owner",
           0x0000FFFF},
          {"RAM_STANDARD_RIGHTS_REQUIRED", "Delete. Write DAC / Owner. Read control", 0x000F0000},
          {"RAM_GENERIC_EXECUTE", "Read / Query / Enumerate key and subkeys", 0x20000000},
          {"RAM_GENERIC_WRITE", "Create / Set / Read key and subkeys", 0x40000000},
          {"RAM_DELETE", "Delete registry key / subkey", 0x00010000},
          {"RAM_WRITE_DAC", "Write DAC", 0x00040000},
          {"RAM_WRITE_OWNER", "Write Owner", 0x00080000},
          {"RAM_GENERIC_READ", "Read registry key / subkey, Create link", 0x80000000},
      } {}

bool RAM_POLICY::validatePath(const std::string& path, std::string& errorOut) {
  errorOut.clear();
  std::string root;
  std::string rest;
  if (!splitRoot(path, root, rest)) {
    errorOut = "RAM: Invalid registry path: " + path;
    return false;
  }
  // Has to come before longRootName is used below, which has no name to give for an unknown root.
  if (!isShortRegistryRoot(root)) {
    errorOut = "RAM: Invalid registry root value: " + root;
    return false;
  }
  if (hasTab(path)) {
    errorOut = "RAM: Invalid path: The path cannot contain a TAB character";
    return false;
  }
  Vexlo::RegistryPathValidator validator(longRootName(root) + rest);
  try {
    validator.validate();
  } catch (const Vexlo::ValidationException& e) {
    errorOut = std::string("RAM: Invalid path: ") + e.what();
    return false;
  }
  return true;
}

// Success leaves errorOut untouched, so the return value is what tells the outcome.
bool RAM_POLICY::checkPath(const std::string& path, std::string& errorOut) {
  std::string root;
  std::string rest;
  if (!splitRoot(path, root, rest)) {
    errorOut = path + " : registry root not found";
    return false;
  }
  if (!isShortRegistryRoot(root)) {
    errorOut = path + " : registry GUI root not found";
    return false;
  }
  Vexlo::RegistryPathValidator validator(longRootName(root) + rest);
  // This is what sets the check apart from validatePath: the key itself must be there. A malformed
  // path ends in the same message, because the validator's own text is dropped.
  validator.requireExistingKey();
  try {
    validator.validate();
  } catch (const Vexlo::ValidationException&) {
    errorOut = "Registry Key does not exist";
    return false;
  }
  return true;
}

void RAM_POLICY::setPath(const std::string& path, std::string& errorOut) {
  if (validatePath(path, errorOut)) {
    this->path = path;
    return;
  }
  // The form checks keep their messages; a refusal of the validator is worded for the value.
  static const std::string kValidatorRefusal = "RAM: Invalid path: ";
  // Recognises the refusal by its opening text, so this prefix and the one written in validatePath
  // have to change together. "RAM: Invalid registry path: ..." does not start with it and passes
  // through unchanged.
  if (errorOut.starts_with(kValidatorRefusal)) {
    errorOut = "RAM: Invalid policy value: " + errorOut.substr(kValidatorRefusal.size());
  }
}

void RAM_POLICY::setScope(const std::string& scope, std::string& errorOut) {
  errorOut.clear();
  setScopeOfTable(scope, errorOut);
}

std::string RAM_POLICY::getPermissionText(const std::string& name) const {
  return permissionText(permissionTable, name);
}
