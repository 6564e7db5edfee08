/*
 * Adds the event collector's own settings to the common agent configuration: it upgrades old
 * schemas, decides which layers may supply a value, adjusts values after a load, and turns legacy
 * file-audit objectives into FAM and RAM policies. A policy is stored as one text of 13
 * TAB-separated fields, which serialisePolicy writes and findPolicyEntryUnlocked reads by
 * position. Methods that take a Lock work under the settings lock their caller holds. The status
 * values live in a separate registry key that is opened on demand and guarded by its own mutex.
 */
#include "VexloEventCollector/configuration/windows_agent_configuration.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cstdio>
#include <ctime>
#include <set>
#include <string_view>
#include <vector>

#include "VexloEventCollector/configuration/access_policy.h"
#include "VexloEventCollector/configuration/windows_agent_configuration_validator.h"
#include "oslayer/registry/registry.h"
#include "oslayer/state/state_dir.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/path_validators.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/vocabulary/settings_names.h"

namespace {

namespace config_key = Vexlo::config_key;
namespace event_log_key = Vexlo::event_log_key;
namespace network_key = Vexlo::network_key;
using Vexlo::SettingsLayer;

const std::string kConfig(Vexlo::section::kConfig);
const std::string kNetwork(Vexlo::section::kNetwork);
const std::string kObjective(Vexlo::section::kObjective);
// This section name and the next also serve as the prefix of their entries, as in FAM10, both when
// policies are numbered and when one is skipped by name.
const std::string kFAM(Vexlo::section::kFAM);
const std::string kRAM(Vexlo::section::kRAM);
const std::string kStatusSection(event_log_key::kStatusSection);
const std::string kLocalLayer(Vexlo::layer_name::kLR);

// The objective category a legacy file-audit objective names in its fourth field.
constexpr std::string_view kFileEventsCategory = "File_Events";
// Event-type flags of an objective.
constexpr std::uint32_t kFailureFlag = 8;
constexpr std::uint32_t kSuccessFlag = 16;

std::string text(std::string_view name) { return std::string(name); }

// Every piece between separators, empty ones included.
std::vector<std::string> splitAll(const std::string& value, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = value.find(separator, start);
    // Without a further separator, end is npos and the count becomes very large; substr cuts it
    // down to the end of the text.
    pieces.push_back(value.substr(start, end - start));
    // Tested after the push, so the last piece is never lost: "a,,b" gives "a", "" and "b", and an
    // empty value gives one empty piece.
    if (end == std::string::npos) {
      return pieces;
    }
    start = end + 1;
  }
}

// The items joined by ",".
std::string joined(const std::vector<std::string>& items) {
  std::string result;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      result += ',';
    }
    result += items[i];
  }
  return result;
}

// An output in one of these formats makes onLoaded switch event XML on.
bool isXmlFormat(std::uint32_t format) { return format == 6 || format == 7; }

// The event-type text of a policy made from an objective's event-type mask.
std::string eventTypeOf(const std::string& mask_text) {
  const auto mask = Vexlo::readUnsigned32(mask_text);
  if (!mask) {
    return "Both";
  }
  // Only these two bits count: a mask of 16 gives "Success", 8 gives "Fail", and 24 gives "Both".
  // A mask with neither bit, or one that cannot be read as a number, also ends as "Both".
  const bool success = (*mask & kSuccessFlag) != 0;
  const bool failure = (*mask & kFailureFlag) != 0;
  if (success && !failure) {
    return "Success";
  }
  if (failure && !success) {
    return "Fail";
  }
  return "Both";
}

// A policy for the path of a legacy file-audit objective: a registry policy for a path under a
// short registry root, otherwise a folder policy when the folder exists and a file policy when not.
std::shared_ptr<FAM_RAM_POLICY> policyForPath(const std::string& path) {
  // Without a backslash the whole path is taken as the root, so "MACHINE" alone still counts as a
  // registry path, while "/var/log" goes on to the file rules.
  const std::string root = path.substr(0, path.find('\\'));
  if (isShortRegistryRoot(root)) {
    auto policy = std::make_shared<RAM_POLICY>();
    policy->objectType = "Registry";
    policy->scope = "RAM_CONTAINER_INHERIT_ACE";
    policy->permissions["RAM_GENERIC_ALL"] = 1;
    return policy;
  }
  auto policy = std::make_shared<FAM_POLICY>();
  Vexlo::PathValidator folder(path, Vexlo::PathValidator::kDirectory, true, true);
  try {
    // Unlike FAM_POLICY::validatePath, this leaves the existence check on, so a folder that is
    // missing at the time of the conversion becomes a "File" policy.
    folder.validate();
    policy->objectType = "Folder";
    policy->scope = "FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE";
  } catch (const Vexlo::ValidationException&) {
    policy->objectType = "File";
    policy->scope = "FAM_NO_PROPAGATE_INHERIT_ACE";
  }
  policy->permissions["FAM_GENERIC_ALL"] = 1;
  return policy;
}

// The policy a legacy objective of at least 12 fields stands for.
std::shared_ptr<FAM_RAM_POLICY> policyFromObjective(const std::vector<std::string>& fields) {
  const std::string& match = fields[4];
  const std::string path = match.substr(1, match.size() - 2);
  auto policy = policyForPath(path);
  policy->path = path;

  // A single character fills the first slot only; anything else, an empty field included, is left
  // to the parser.
  if (fields[0].size() == 1) {
    policy->criticalities[0] = fields[0];
  } else {
    policy->criticalities.parse(fields[0], "");
  }
  policy->eventType = eventTypeOf(fields[1]);
  policy->generalMatch = "*";
  policy->userMatchType = fields[5] == "0" ? "Include" : "Exclude";
  // An empty user field yields a list with one empty entry, not an empty list.
  const auto users = splitAll(fields[6], ',');
  policy->userList.insert(policy->userList.end(), users.begin(), users.end());
  policy->userMatchText = fields[6];
  policy->generalMatchType = "Include";
  policy->generalMatchRegex = fields[11];
  return policy;
}

bool isLegacyFileObjective(const std::vector<std::string>& fields) {
  // The count is tested first because the category, the match text and policyFromObjective's last
  // field, number 11 from zero, are read by position.
  if (fields.size() < 12 || fields[3] != kFileEventsCategory) {
    return false;
  }
  const std::string& match = fields[4];
  return match.size() >= 3 && match.front() == '*' && match.back() == '*';
}

}  // namespace

WindowsAgentConfiguration::WindowsAgentConfiguration()
    : WindowsAgentConfiguration(*Vexlo::System::instance()) {}

WindowsAgentConfiguration::WindowsAgentConfiguration(Vexlo::System& system)
    : WindowsAgentsCommonConfiguration(system),
      validator_(std::make_shared<WindowsAgentConfigurationValidator>(
          instanceKeyText(), defaultDestinationKeyText(), defaultManagerKeyText(),
          moduleConfigurations(), values, defaults, ignoredSections, exportExcludedSections,
          exportExcludedKeys, system)),
      status_registry_(oslayer::registry::HKEY_LOCAL_MACHINE, text(Vexlo::registry_key::kStatus)),
      status_key_(oslayer::registry::kNullKey) {
  // The event-log lists: nothing but their values stands for them, so after a save the values
  // show each list as stored, another writer's entries in it.
  for (std::string_view section : {Vexlo::section::kObjective, Vexlo::section::kAdvObjective,
                                   Vexlo::section::kFAM, Vexlo::section::kRAM}) {
    addNumberedFamily({text(section), text(section), false, true});
  }
  // Held until the constructor ends, as clear() works on the values and asks for the lock. The
  // status key takes its own mutex.
  Lock lock(*this);
  clear(lock);
  clearStrict();
  statusKey();
}

// The copy opens a status key handle of its own instead of taking over the other's. Each
// destructor closes its handle, so a shared one would be closed twice.
WindowsAgentConfiguration::WindowsAgentConfiguration(const WindowsAgentConfiguration& other)
    : WindowsAgentsCommonConfiguration(other),
      validator_(other.validator_),
      status_registry_(oslayer::registry::HKEY_LOCAL_MACHINE, text(Vexlo::registry_key::kStatus)),
      status_key_(oslayer::registry::kNullKey) {
  statusKey();
}

WindowsAgentConfiguration::~WindowsAgentConfiguration() {
  if (status_key_ != oslayer::registry::kNullKey) {
    oslayer::registry::closeKey(status_key_);
  }
}

std::unique_ptr<Vexlo::Settings> WindowsAgentConfiguration::clone() const {
  // Taking the lock needs a non-const object. It is held while the copy is made, so that no change
  // to the settings under that lock falls in the middle of it.
  auto& self = const_cast<WindowsAgentConfiguration&>(*this);
  Lock lock(self);
  return std::unique_ptr<Vexlo::Settings>(new WindowsAgentConfiguration(*this));
}

void WindowsAgentConfiguration::validateSchema(std::int32_t version, SettingsLayer& layer) {
  validator_->validateLayer(version, layer);
}

std::int32_t WindowsAgentConfiguration::upgradeSchema(std::int32_t version, SettingsLayer& layer) {
  // The order within this block matters: old values are read and carried over before they are
  // overwritten or removed. The common upgrade runs afterwards, for this version as for any other.
  if (version == 4000) {
    const std::string cache_size_m = text(network_key::kCacheSizeM);
    // The event-log cache takes over the old cache size in megabytes.
    Vexlo::NumberValidator<> event_log_cache(1, 1024);
    layer.validateKeyWithDefault(kNetwork, text(event_log_key::kCacheSizeEventLog), event_log_cache,
                                 std::to_string(layer.getInt(kNetwork, cache_size_m)));
    // Must follow the call above, which hands the old size to the event-log cache; done first,
    // that cache would be offered 10 instead of the configured size.
    layer.setInt(kNetwork, cache_size_m, 10);
    upgradeFileExport(layer);
    upgradeObjectives(layer);
    layer.removeKey(kConfig, text(Vexlo::retired_key::kFileExport));
    layer.removeKey(kConfig, text(Vexlo::retired_key::kOutputFilePath));
  }
  return WindowsAgentsCommonConfiguration::upgradeSchema(version, layer);
}

void WindowsAgentConfiguration::upgradeFileExport(SettingsLayer& layer) {
  const std::string delimiter = layer.getString(kConfig, text(config_key::kDelimiter));
  // With the old file export switched off there is nothing to carry over, and no file output is
  // created.
  if (layer.getInt(kConfig, text(Vexlo::retired_key::kFileExport)) == 0) {
    return;
  }
  // The single old export becomes file output number 1, described by three keys: file name,
  // delimiter and format.
  const std::string file_name = Vexlo::Settings::makeIndexedName(
      text(network_key::kFileOutputPrefix), 1, text(network_key::kFileNameSuffix));
  const std::string file_delimiter = Vexlo::Settings::makeIndexedName(
      text(network_key::kFileOutputPrefix), 1, text(config_key::kDelimiter));
  const std::string file_format = Vexlo::Settings::makeIndexedName(
      text(network_key::kFileOutputPrefix), 1, text(network_key::kFormatSuffix));
  layer.setValue(kNetwork, file_name, legacyOutputFilePath(layer));
  layer.setValue(kNetwork, file_delimiter, delimiter);
  layer.setInt(kNetwork, file_format, 0);
  for (const auto& key : {file_name, file_delimiter, file_format}) {
    layer.markKnown(kNetwork, key);
  }
}

std::string WindowsAgentConfiguration::legacyOutputFilePath(SettingsLayer& layer) {
  const std::string configured =
      layer.getString(kConfig, text(Vexlo::retired_key::kOutputFilePath));
  if (!configured.empty()) {
    return configured;
  }
  // The older layout exported into the system's log folder; here that is the agent's own.
  const std::string folder = (oslayer::state::logDir() / "Vexlo").string();
  // The date is that of the upgrade and goes into the stored path, so the name does not change
  // from day to day afterwards.
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  const auto use_utc = layer.getOptionalInt(kConfig, text(config_key::kUseUTC));
  // Uses UTC only when the setting is present and not 0, otherwise local time. The _r forms fill
  // the local structure instead of a buffer shared between threads.
  const bool converted = use_utc && *use_utc != 0 ? gmtime_r(&now, &parts) != nullptr
                                                  : localtime_r(&now, &parts) != nullptr;
  if (!converted) {
    return {};
  }
  char name[32];
  // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 2 is written as "03". A four-digit
  // year gives 13 characters, well within the buffer.
  std::snprintf(name, sizeof(name), "/%04d%02d%02d.log", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday);
  return folder + name;
}

bool WindowsAgentConfiguration::acceptsValue(const std::string& section, const std::string& key,
                                             const Vexlo::SettingsSourceEntry& entry) {
  // Status values are taken from the local layer alone, whatever a remote or policy layer holds.
  if (section == kStatusSection && entry.name != kLocalLayer) {
    return false;
  }
  // A remote or policy layer's objectives replace the local ones whole.
  if (section == kObjective && entry.name == kLocalLayer && hasPolicyObjectives()) {
    return false;
  }
  return WindowsAgentsCommonConfiguration::acceptsValue(section, key, entry);
}

// The common step comes first, and the adjustments below then work on its result. Everything runs
// under the one lock passed in, so the helpers called here must be those that take it rather than
// those that lock for themselves.
void WindowsAgentConfiguration::onLoaded(const Lock& lock) {
  WindowsAgentsCommonConfiguration::onLoaded(lock);
  normaliseObjectives(lock);
  // The event count is derived again at each load from the size in megabytes, so the megabytes are
  // the setting to change; a count stored by hand is overwritten.
  setInt(lock, kNetwork, text(network_key::kCacheSize),
         eventsForCacheMegabytes(getInt(lock, kNetwork, text(network_key::kCacheSizeM))));
  // With auditing switched off, the two finer audit switches are forced to 0 whatever was loaded
  // for them.
  if (getInt(lock, kConfig, text(config_key::kAudit)) == 0) {
    setInt(lock, kConfig, text(config_key::kAuditAll), 0);
    setInt(lock, kConfig, text(event_log_key::kAdvancedAudit), 0);
  }
  setInt(lock, kNetwork, text(network_key::kSyslogPriority), 8);
  const auto enable_xml = getOptionalInt(lock, kConfig, text(event_log_key::kEnableEventXML));
  // A missing switch and a stored 0 are treated alike: one output in an XML format is enough to
  // turn event XML on.
  if ((!enable_xml || *enable_xml == 0) && usesEventXmlFormat(lock)) {
    setInt(lock, kConfig, text(event_log_key::kEnableEventXML), 1);
  }
  convertFileObjectives(lock);
}

bool WindowsAgentConfiguration::usesEventXmlFormat(const Lock& lock) {
  for (std::string_view prefix :
       {network_key::kDestinationPrefix, network_key::kFileOutputPrefix}) {
    // Outputs are numbered from 1, and the first number without a format key ends the search for
    // that prefix. An output after a gap is therefore not looked at.
    for (std::uint16_t n = 1;; ++n) {
      const auto format = getOptionalInt(
          lock, kNetwork, makeIndexedName(text(prefix), n, text(network_key::kFormatSuffix)));
      if (!format) {
        break;
      }
      if (isXmlFormat(*format)) {
        return true;
      }
    }
  }
  return false;
}

void WindowsAgentConfiguration::convertFileObjectives(const Lock& lock) {
  // Only objectives of the local layer are converted: a policy layer's objectives cannot be
  // removed, so converting them would append the same policy again at every load.
  std::vector<std::string> objectives;
  try {
    if (isSectionReadOnly(lock, kObjective)) {
      return;
    }
    objectives = getValuesWithPrefix(lock, kObjective, "");
  } catch (const Vexlo::SettingsSectionNotFoundException&) {
    return;
  }

  // Each objective ends either here, unchanged, or as a policy in one of the two lists below.
  // Nothing is written until all of them have been sorted.
  std::vector<std::string> kept;
  std::vector<std::shared_ptr<FAM_RAM_POLICY>> file_policies;
  std::vector<std::shared_ptr<FAM_RAM_POLICY>> registry_policies;
  for (const auto& objective : objectives) {
    const auto fields = splitAll(objective, '\t');
    if (!isLegacyFileObjective(fields)) {
      kept.push_back(objective);
      continue;
    }
    auto policy = policyFromObjective(fields);
    const bool registry = policy->objectType == "Registry";
    // A policy layer holding the policies would silently refuse the new one: the objective
    // stays an objective rather than being lost.
    const std::string& target = registry ? kRAM : kFAM;
    // A section that does not exist yet counts as writable, so the first policy of its kind can be
    // created.
    if (hasSection(lock, target) && isSectionReadOnly(lock, target)) {
      kept.push_back(objective);
      continue;
    }
    (registry ? registry_policies : file_policies).push_back(std::move(policy));
  }
  // Equal counts mean that nothing was converted; the stored objectives then keep their names and
  // no setting is touched.
  if (kept.size() == objectives.size()) {
    return;
  }

  // The whole section goes before the kept objectives are written back from number 1. If the
  // second of three is converted, the others become 1 and 2; without the removal, the old number 3
  // would stay behind as a duplicate.
  removeSection(lock, kObjective);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    setString(lock, kObjective,
              makeIndexedName(text(Vexlo::log_audit_prefix::kObjective),
                              static_cast<std::uint16_t>(i + 1), ""),
              kept[i]);
  }

  const auto append = [&](const std::string& section,
                          const std::vector<std::shared_ptr<FAM_RAM_POLICY>>& policies) {
    if (policies.empty()) {
      return;
    }
    // Stays 0 when the section does not exist, so the first policy then gets number 1.
    std::size_t count = 0;
    try {
      count = getValuesWithPrefix(lock, section, "").size();
    } catch (const Vexlo::SettingsSectionNotFoundException&) {
    }
    for (const auto& policy : policies) {
      // A path that already has a policy keeps that one.
      if (findPolicyEntryUnlocked(lock, section, policy->path, 0)) {
        continue;
      }
      // Numbered after the policies already there; a gap left by a deleted policy must not
      // make the new one overwrite a later policy.
      std::string name;
      // With FAM1 and FAM3 present the count starts at 2, so FAM3 is tried first, found taken, and
      // FAM4 is used.
      do {
        name = makeIndexedName(section, static_cast<std::uint16_t>(++count), "");
      } while (hasKey(lock, section, name));
      setString(lock, section, name, serialisePolicy(*policy));
    }
  };
  append(kFAM, file_policies);
  append(kRAM, registry_policies);
}

// For callers that do not hold the settings lock; convertFileObjectives already does and uses the
// other form. Passing the number of the policy being edited keeps its own path from being reported
// as taken.
bool WindowsAgentConfiguration::findPolicyEntry(const std::string& section, const std::string& path,
                                                std::int32_t ownNumber) {
  Lock lock(*this);
  return findPolicyEntryUnlocked(lock, section, path, ownNumber);
}

bool WindowsAgentConfiguration::findPolicyEntryUnlocked(const Lock& lock,
                                                        const std::string& section,
                                                        const std::string& path,
                                                        std::int32_t ownNumber) {
  std::set<std::string> keys;
  try {
    keys = getKeys(lock, section, "");
  } catch (const Vexlo::SettingsSectionNotFoundException&) {
    return false;
  }
  // The entry is skipped by its name: the values come in the order of their names (FAM10 before
  // FAM2), so a place in that order is no number.
  const std::string own = section + std::to_string(ownNumber);
  // Registry paths name keys without regard to case; file paths are exact.
  const bool ignore_case = section == kRAM;
  for (const std::string& key : keys) {
    if (key == own) {
      continue;
    }
    const auto fields = splitAll(getString(lock, section, key), '\t');
    // Matches the 13 fields serialisePolicy writes, so a field added there must be counted here
    // too, or no policy would be found any more. Empty fields still count, because splitAll keeps
    // empty pieces.
    if (fields.size() != 13) {
      continue;
    }
    if (ignore_case ? boost::algorithm::iequals(fields[1], path) : fields[1] == path) {
      return true;
    }
  }
  return false;
}

// The order of the fields is the storage format: readers go by position, with the path at index 1.
// eventIdMatchText and userMatchText are not part of the text; only the lists are.
std::string WindowsAgentConfiguration::serialisePolicy(const FAM_RAM_POLICY& policy) {
  std::vector<std::string> permissions;
  // Permissions set to 0 are written as well, so the text can read
  // "FAM_DELETE=0,FAM_GENERIC_ALL=1".
  for (const auto& [name, value] : policy.permissions) {
    permissions.push_back(name + "=" + std::to_string(value));
  }
  const std::string fields[] = {policy.objectType,
                                policy.path,
                                policy.eventType,
                                policy.scope,
                                joined(permissions),
                                policy.eventIdMatchType,
                                joined(policy.eventIdList),
                                policy.generalMatchType,
                                policy.generalMatch,
                                policy.generalMatchRegex,
                                policy.userMatchType,
                                joined(policy.userList),
                                policy.criticalities.toString()};
  std::string result = fields[0];
  for (std::size_t i = 1; i < std::size(fields); ++i) {
    result += '\t';
    result += fields[i];
  }
  return result;
}

std::uint64_t WindowsAgentConfiguration::eventsForCacheMegabytes(std::uint32_t megabytes) const {
  // With a size limit of 16384 bytes, 10 megabytes give 10 * 1048576 / 16384 = 640 events.
  // Computing in double avoids the overflow a 32-bit product would reach at 4096 megabytes; a
  // fraction is cut off.
  return static_cast<std::uint64_t>(static_cast<double>(megabytes) * 1048576.0 /
                                    static_cast<double>(getSizeLimit()));
}

// --- Product texts

std::string WindowsAgentConfiguration::getProductCode() const { return getProductShortName(); }
std::string WindowsAgentConfiguration::getProductName() const {
  return "Vexlo Enterprise Agent with Windows Event Collection";
}
std::string WindowsAgentConfiguration::getProductShortName() const { return "VexloWEC"; }
std::string WindowsAgentConfiguration::getVersion() const { return "5.8.1"; }
std::string WindowsAgentConfiguration::getAgentFlavour() const { return "wec"; }
std::string WindowsAgentConfiguration::getPackagePrefix() const { return "qv-wec-Windows-"; }
std::string WindowsAgentConfiguration::getAgentCode() const { return "AQCfC"; }
std::int32_t WindowsAgentConfiguration::getAgentKindNumber() const { return 4; }
// Divides the cache size in eventsForCacheMegabytes, so it must not be 0. Doubling it would halve
// the number of events for the same megabytes, from 64 to 32 for each one.
std::uint32_t WindowsAgentConfiguration::getSizeLimit() const { return 16384; }
std::string WindowsAgentConfiguration::getAgentType() const { return "AGENT_TYPE_WEC"; }

bool WindowsAgentConfiguration::isEventXmlEnabledUnlocked(const Lock& lock) const {
  return getInt(lock, kConfig, text(event_log_key::kEnableEventXML)) != 0;
}

// Takes the lock itself; code that already holds it calls the Unlocked form.
bool WindowsAgentConfiguration::isEventXmlEnabled() {
  Lock lock(*this);
  return isEventXmlEnabledUnlocked(lock);
}

void WindowsAgentConfiguration::enableEventXmlUnlocked(const Lock& lock, bool enable) {
  if (enable) {
    setInt(lock, kConfig, text(event_log_key::kEnableEventXML), 1);
  }
}

void WindowsAgentConfiguration::enableEventXml(bool enable) {
  Lock lock(*this);
  enableEventXmlUnlocked(lock, enable);
}

bool WindowsAgentConfiguration::isLumbraImportComplete() {
  Lock lock(*this);
  return getInt(lock, kConfig, text(event_log_key::kLumbraImportComplete)) != 0;
}

// --- Status key

Vexlo::WinRegistry::KeyHandle WindowsAgentConfiguration::statusKey() {
  std::lock_guard lock(status_mutex_);
  // As long as the handle is null, each call tries again to open the key, so a failed attempt is
  // not final. Once open, the same handle is handed out until the destructor closes it.
  if (status_key_ == oslayer::registry::kNullKey) {
    status_key_ = status_registry_.openKey(true);
  }
  return status_key_;
}

bool WindowsAgentConfiguration::writeStatusString(const std::string& name,
                                                  const std::string& value) {
  const auto key = statusKey();
  // The null test comes first, so no write is attempted without an open key; the caller just gets
  // false.
  return key != oslayer::registry::kNullKey && status_registry_.setStringValue(key, name, value);
}

std::string WindowsAgentConfiguration::readStatusString(const std::string& name) {
  const auto key = statusKey();
  std::string value;
  // A key that cannot be opened, a missing value and a stored empty text all come back as an empty
  // string.
  if (key == oslayer::registry::kNullKey || !status_registry_.getStringValue(key, name, value)) {
    return {};
  }
  return value;
}

bool WindowsAgentConfiguration::writeStatusNumber(const std::string& name, std::uint32_t value) {
  const auto key = statusKey();
  return key != oslayer::registry::kNullKey && status_registry_.setDwordValue(key, name, value);
}

// Tells a stored 0 or empty text from a missing value, which the two read methods cannot. False
// also covers a key that could not be opened.
bool WindowsAgentConfiguration::hasStatusValue(const std::string& name) {
  const auto key = statusKey();
  return key != oslayer::registry::kNullKey && status_registry_.hasValue(key, name);
}

std::uint32_t WindowsAgentConfiguration::readStatusNumber(const std::string& name) {
  const auto key = statusKey();
  std::uint32_t value = 0;
  // A failed read returns 0 outright, so nothing the call may have left in value gets through.
  if (key == oslayer::registry::kNullKey || !status_registry_.getDwordValue(key, name, value)) {
    return 0;
  }
  return value;
}
