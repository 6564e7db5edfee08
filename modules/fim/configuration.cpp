/*
 * Keeps the scan directives of one settings section as a list in memory and writes them back as
 * numbered values, the section name serving as key prefix too. A load reads the merged values in
 * order, turns each usable one into a directive and records the others in unloaded_; a save
 * depends on that record and on the remembered first number to leave refused texts where they are.
 * Adding and removing change only the list until a save. The file and registry variants differ in
 * section, directive type, store directory and the directive class they create.
 */
#include "fim/configuration.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <string_view>

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_guard.hpp>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/named_once.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/settings/settings_layer.h"
#include "vexlo/vocabulary/integrity.h"
#include "vexlo/vocabulary/settings_names.h"

namespace FIM {
namespace {

Vexlo::log::Logger& logger() { return Vexlo::log::general(); }

// Layers below this version get no directive marked in upgradeSettings, and upgradeLayer reports
// it as the version reached.
constexpr std::int32_t kSettingsVersion = 5000;

std::filesystem::path appDataDirectory() { return Vexlo::System::instance()->getAppDataPath(); }

}  // namespace

Configuration::Configuration(std::string section, int directive_type,
                             std::filesystem::path store_directory)
    : section_(std::move(section)),
      directive_type_(directive_type),
      store_directory_(std::move(store_directory)) {}

Configuration::~Configuration() {
  boost::lock_guard<Configuration> guard(*this);
  clear();
}

// Needs at least one digit after the exact, case-sensitive prefix: with section "Dir", "Dir12"
// passes while "Dir" and "Dir1a" do not.
bool Configuration::isNumberedKey(const std::string& key) const {
  return key.size() > section_.size() && key.compare(0, section_.size(), section_) == 0 &&
         std::all_of(key.begin() + static_cast<std::ptrdiff_t>(section_.size()), key.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::vector<Vexlo::NumberedFamily> Configuration::numberedFamilies() const {
  return {{section_, section_, false, false}};
}

// Loading appends to the list, so a reload without this call would hold each directive twice. What
// the constructor set stays.
void Configuration::clear() {
  scan_directives_.clear();
  holds_every_directive_ = false;
  host_address_.clear();
  size_limit_ = 0;
  policy_directives_ = false;
  numbered_from_zero_ = false;
  unloaded_.clear();
}

void Configuration::load(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings) {
  // Host address and size limit exist only in agent settings; with another kind of settings both
  // keep the values clear() gave them.
  if (auto* agent = dynamic_cast<Vexlo::AgentSettings*>(&settings)) {
    host_address_ = agent->getHostAddressUnlocked(lock);
    size_limit_ = agent->getSizeLimit();
  }
  loadDirectives(lock, settings, scan_directives_);
  // Set last, so a load that throws does not claim a complete list.
  holds_every_directive_ = true;
}

void Configuration::save(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings) {
  // The state changes in the listed directives themselves, so they stay Active even when the write
  // below throws.
  for (const auto& directive : scan_directives_) {
    if (directive->getState() == Vexlo::EntityState::New) {
      directive->setState(Vexlo::EntityState::Active);
    }
  }
  saveDirectives(lock, settings, scan_directives_);
}

// Refuses nothing; it is used for its side effect. One entry of this section from a layer other
// than kLR sets the flag, which then holds until clear().
bool Configuration::acceptLayerEntry(const std::string& section, const std::string& /*key*/,
                                     const std::string& layer_name) {
  if (section == section_ && layer_name != Vexlo::layer_name::kLR) {
    policy_directives_ = true;
  }
  return true;
}

void Configuration::upgradeSettings(std::int32_t version, Vexlo::SettingsLayer& layer) {
  if (version < kSettingsVersion) {
    return;
  }
  // The NUL separator makes the section name a single key; with the default separator a dot in it
  // would be read as a nested path.
  const auto section = layer.tree().get_child_optional(
      boost::property_tree::ptree::path_type(section_, '\0'));
  if (!section) {
    return;
  }
  // Every numbered value of the layer, gaps included: a layer may hold only some numbers of the
  // merged list (a policy layer fills the others), and a value left unmarked here would never be
  // merged. A malformed one is merged too: the load names and skips it, and the directives
  // numbered after it are still read.
  for (const auto& [key, node] : *section) {
    if (isNumberedKey(key)) {
      layer.markKnown(section_, key);
    }
  }
}

std::int32_t Configuration::upgradeLayer(std::int32_t /*version*/,
                                         Vexlo::SettingsLayer& /*layer*/) {
  return kSettingsVersion;
}

void Configuration::loadDirectives(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings,
                                   DirectiveList& list) {
  if (!settings.hasSection(lock, section_)) {
    return;
  }
  Vexlo::Settings::IndexedValues values;
  try {
    values = settings.getIndexedValues(lock, section_, section_);
  } catch (const Vexlo::SettingsException&) {
    return;  // the section exists only as defaults: no directives
  }
  // Remembered for the save: a list read from number 0 is written from 0 again, an empty one
  // starts at 1.
  numbered_from_zero_ = !values.empty() && values.front().first == section_ + "0";
  unloaded_.clear();
  const std::string syslog_default = std::to_string(settings.getInt(
      lock, std::string(Vexlo::section::kNetwork), std::string(Vexlo::network_key::kSyslogPriority)));
  std::map<std::string, std::string> keys_by_uuid;
  for (const auto& [key, text] : values) {
    std::string reason;
    try {
      // A text without a valid type throws here; catching it per value refuses this entry alone
      // instead of ending the load.
      if (scanDirectiveType(text) != directive_type_) {
        reason = directive_type_ == ScanDirective::kRegistryType
                     ? "only registry scan directives belong in this section"
                     : "only file scan directives belong in this section";
      }
    } catch (const std::exception& e) {
      reason = std::string("no valid directive type: ") + e.what();
    }
    auto directive = newDirective();
    const std::string topic = "malformed:" + section_ + "/" + key;
    // The order matters: the uuid is known only once the text is assigned, and an entry refused
    // for its type or text must not claim a uuid that a later valid directive carries.
    if (!reason.empty() || !directive->assignMatch(text, syslog_default, &reason) ||
        !Vexlo::claimUuid(keys_by_uuid, directive->getUuid(), key, reason)) {
      // Skipped, and the directives after it still load; a save leaves its text in place. Named
      // once, not at every settings check.
      if (settings.namedOnce().first(topic, text + "\n" + reason)) {
        VEXLO_LOG(logger(), warning) << "Invalid scan directive " << key << ": "
                                     << Vexlo::escapeControlCharacters(text)
                                     << " - directive skipped: " << reason;
      }
      // The digits after the prefix become the reserved number: the entry with number 12 makes the
      // save pass over 12.
      unloaded_.add(static_cast<std::uint32_t>(std::stoul(key.substr(section_.size()))), key,
                    text, reason);
      continue;
    }
    // The entry is valid now, so its topic is dropped and a later malformed text under the same
    // key can be named again.
    settings.namedOnce().forget(topic);
    directive->setOrigin(settings.getSource(lock, section_, key));
    directive->setReadOnly(settings.isReadOnly(lock, section_, key));
    list.push_back(std::move(directive));
  }
  // The search starts one past the last value read: after values 1 to 4 it starts at 5, and with
  // no values at 1.
  unloaded_.addAfterGap(
      lock, settings, section_, section_,
      values.empty()
          ? 1
          : static_cast<std::uint32_t>(std::stoul(values.back().first.substr(section_.size()))) +
                1);
}

// Renumbers the list without gaps, except around refused entries. Say 1, 3 and 4 loaded, 2 was
// refused, and directive 3 is then removed: the first directive is written to 1, 2 is passed over,
// the former 4 goes to 3, and the leftover value 4 is removed.
void Configuration::saveDirectives(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings,
                                   DirectiveList& list) {
  std::uint32_t number = numbered_from_zero_ ? 0 : 1;
  std::set<std::uint32_t> written;
  for (const auto& directive : list) {
    while (unloaded_.holds(number)) {
      ++number;  // the user's malformed text stays at its number
    }
    // A read-only directive keeps its number without being written, so the merged numbering
    // stays as it was read.
    if (!directive->isReadOnly()) {
      settings.setString(lock, section_, section_ + std::to_string(number), directive->toString());
      written.insert(number);
    }
    ++number;
  }
  // Directives removed since loading disappear from the end; a value of a layer that cannot be
  // written stays.
  for (;; ++number) {
    const std::string key = section_ + std::to_string(number);
    // Ends at the first missing number. The counter advances whether or not a removal succeeds, so
    // a value that stays cannot stall the loop.
    if (!settings.hasKey(lock, section_, key)) {
      break;
    }
    if (!unloaded_.holds(number) && !settings.isReadOnly(lock, section_, key)) {
      settings.tryRemoveKey(lock, section_, key);
    }
  }
  unloaded_.removeDropped(lock, settings, section_, written);
}

std::vector<std::string> Configuration::getRefusedUuids() const {
  // Every directive form ends with ",uuid=" and the uuid, which holds no blank.
  constexpr std::string_view kUuidField = ",uuid=";
  std::vector<std::string> uuids;
  for (const auto& entry : unloaded_.entries()) {
    // The last occurrence counts, because an earlier field may contain the same characters. A text
    // ending in ",uuid=ab12" gives "ab12"; one with nothing or with a blank after the field gives
    // no uuid.
    const auto field = entry.text.rfind(kUuidField);
    if (field == std::string::npos) {
      continue;
    }
    std::string uuid = entry.text.substr(field + kUuidField.size());
    if (!uuid.empty() && std::none_of(uuid.begin(), uuid.end(),
                                      [](unsigned char c) { return std::isspace(c) != 0; })) {
      uuids.push_back(std::move(uuid));
    }
  }
  return uuids;
}

// Returns a clone, so edits do not touch the list until addScanDirective puts the copy in place of
// the original; null when no directive has the uuid.
ScanDirectivePtr Configuration::getScanDirectiveCopy(const std::string& uuid) const {
  for (const auto& directive : scan_directives_) {
    if (directive->getUuid() == uuid) {
      return directive->clone();
    }
  }
  return nullptr;
}

// A directive with a known uuid takes the old one's place and so its position in the numbering; an
// unknown one goes to the end.
void Configuration::addScanDirective(ScanDirectivePtr directive) {
  auto found = std::find_if(scan_directives_.begin(), scan_directives_.end(),
                            [&](const auto& d) { return d->getUuid() == directive->getUuid(); });
  if (found != scan_directives_.end()) {
    // An edited copy starts New; the directive keeps the state it had (one switched off stays off).
    directive->setState((*found)->getState());
    *found = std::move(directive);
  } else {
    scan_directives_.push_back(std::move(directive));
  }
}

// Returns the position the directive had, or the list size when the uuid is unknown. In a list of
// three, the last one gives 2 and an unknown uuid 3, so a caller must compare with the size from
// before the call.
std::size_t Configuration::removeScanDirective(const std::string& uuid) {
  auto found = std::find_if(scan_directives_.begin(), scan_directives_.end(),
                            [&](const auto& d) { return d->getUuid() == uuid; });
  // Computed before the erase, which invalidates the iterator.
  const auto position = static_cast<std::size_t>(found - scan_directives_.begin());
  if (found != scan_directives_.end()) {
    scan_directives_.erase(found);
  }
  return position;
}

FileConfiguration::FileConfiguration() : FileConfiguration(appDataDirectory()) {}

FileConfiguration::FileConfiguration(std::filesystem::path app_data_directory)
    : Configuration(std::string(Vexlo::integrity::kFileSection), ScanDirective::kFileType,
                    app_data_directory / std::string(Vexlo::integrity::kFileDataDirectory)) {}

// The new configuration starts without directives. parent_path() takes off the directory name the
// constructor appends, so both share one store directory; this holds only while that name is a
// single path component.
std::shared_ptr<Vexlo::AgentModule::Configuration> FileConfiguration::create() const {
  return std::make_shared<FileConfiguration>(store_directory_.parent_path());
}

// Must give a new object on each call, since the load fills it from one value and keeps the
// pointer in the list.
ScanDirectivePtr FileConfiguration::newDirective() const {
  return std::make_shared<FileScanDirective>();
}

RegistryConfiguration::RegistryConfiguration() : RegistryConfiguration(appDataDirectory()) {}

RegistryConfiguration::RegistryConfiguration(std::filesystem::path app_data_directory)
    : Configuration(std::string(Vexlo::integrity::kRegistrySection), ScanDirective::kRegistryType,
                    app_data_directory / std::string(Vexlo::integrity::kRegistryDataDirectory)) {}

// Relies on the same single-component directory name as the file variant.
std::shared_ptr<Vexlo::AgentModule::Configuration> RegistryConfiguration::create() const {
  return std::make_shared<RegistryConfiguration>(store_directory_.parent_path());
}

ScanDirectivePtr RegistryConfiguration::newDirective() const {
  return std::make_shared<RegistryScanDirective>();
}

}  // namespace FIM
