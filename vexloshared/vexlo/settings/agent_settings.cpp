// The members, load and save hooks and layer rules of the agent-wide settings. The destinations,
// the schema upgrade and the identity are in agent_settings_*.cpp.
#include "vexlo/settings/agent_settings.h"

#include <boost/thread/lock_guard.hpp>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/detail/agent_settings_keys.h"
#include "vexlo/vocabulary/agent_manager.h"
#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {

using namespace agent_settings_keys;

namespace {

std::string derivedKeyOf(const std::string& agent_key_text) {
  return deriveKeyHex(agent_key_text, kCipherKeyBytes, std::string(kDefaultAgentKey));
}

}  // namespace

template <typename Call>
void AgentSettings::forEachModuleLocked(Call call) {
  for (auto& [name, configuration] : modules_) {
    boost::lock_guard<AgentModule::Configuration> guard(*configuration);
    call(*configuration);
  }
}

AgentSettings::AgentSettings(System& system)
    : system_(&system),
      instance_key_(genRandHexString(kCipherKeyBytes)),
      default_manager_key_(std::string(kManagerKeyPlaceholder), derivedKeyOf(instance_key_), false),
      default_destination_key_(std::string(kDestinationKeyPlaceholder), derivedKeyOf(instance_key_),
                               false),
      agent_key_(derivedKeyOf(instance_key_)) {
  registerEncryptedKeys();
  // Each destination is the values of one number; readers stop at the first missing one.
  for (std::string_view prefix : {network_key::kDestinationPrefix, network_key::kFileOutputPrefix}) {
    addNumberedFamily({name(section::kNetwork), name(prefix), true, false});
  }
}

AgentSettings::AgentSettings(const AgentSettings& other)
    : Settings(other),
      AgentConfigurationView(other),
      system_(other.system_),
      instance_key_(other.instance_key_),
      default_manager_key_(other.default_manager_key_),
      default_destination_key_(other.default_destination_key_),
      features_(other.features_),
      policy_network_destinations_(other.policy_network_destinations_),
      policy_file_outputs_(other.policy_file_outputs_),
      policy_objectives_(other.policy_objectives_),
      event_source_id_record_(other.event_source_id_record_),
      event_source_id_mode_(other.event_source_id_mode_),
      vam_servers_(other.vam_servers_),
      destinations_(other.destinations_),
      pre_v5_policy_network_destinations_(other.pre_v5_policy_network_destinations_),
      pre_v5_policy_file_outputs_(other.pre_v5_policy_file_outputs_),
      sgp_destinations_(other.sgp_destinations_),
      sgp_file_outputs_(other.sgp_file_outputs_),
      agent_key_(other.agent_key_) {
  // The store's copy leaves out what the constructors register; the copy is compared and saved
  // like the original, so it needs the same registrations and export lists.
  exportExcludedSections = other.exportExcludedSections;
  exportExcludedKeys = other.exportExcludedKeys;
  registerEncryptedKeys();
  for (const auto& [name, configuration] : other.modules_) {
    modules_.emplace(name, configuration->create());
  }
}

AgentSettings::~AgentSettings() = default;

void AgentSettings::registerEncryptedKeys() {
  setPrivateKey();
  addToEncryptedKeys(std::string(section::kVAM), std::string(vam_key::kAuthKeySuffix),
                     std::string(vam_key::kPrefix));
  addToEncryptedKeys(std::string(section::kNetwork), std::string(network_key::kTLSAuthKeySuffix),
                     std::string(network_key::kDestinationPrefix));
}

// ---------------------------------------------------------------------------------------------
// Load and save hooks

void AgentSettings::clear(const Lock& lock) {
  Settings::clear(lock);
  forEachModuleLocked([](AgentModule::Configuration& configuration) { configuration.clear(); });
  policy_network_destinations_ = false;
  policy_file_outputs_ = false;
  policy_objectives_ = false;
  pre_v5_policy_network_destinations_ = false;
  pre_v5_policy_file_outputs_ = false;
  sgp_destinations_ = false;
  sgp_file_outputs_ = false;
  vam_servers_.clear();
  destinations_.clear();
  event_source_id_record_.clear();
  readVAMServers(lock, vam_servers_);
}

bool AgentSettings::acceptsValue(const std::string& section_name, const std::string& key,
                                 const SettingsSourceEntry& entry) {
  bool accepted = true;
  forEachModuleLocked([&](AgentModule::Configuration& configuration) {
    accepted = accepted && configuration.acceptLayerEntry(section_name, key, entry.name);
  });
  if (!accepted) {
    return false;
  }
  const bool local = entry.name == layer_name::kLR;
  // The agent key enciphers what this agent stores in its own layer; a key from another layer
  // would make those values unreadable. Other layers' values are deciphered under their own key
  // (cipherKeyFor).
  if (section_name == section::kConfig &&
      (key == config_key::kAgentKey || key == config_key::kClientname ||
       key == config_key::kHostIP || key == config_key::kHostGUID ||
       key == config_key::kEventSourceId)) {
    return local;
  }
  if (section_name == section::kState) {
    return local;
  }
  if (section_name == section::kNetwork) {
    if (key == network_key::kCacheSize) {
      return local;
    }
    const auto numbered = [&](bool& policy_flag, bool& sgp_flag) {
      if (!local) {
        policy_flag = true;
      }
      if (entry.name == layer_name::kSGP) {
        sgp_flag = true;
        return true;
      }
      return !sgp_flag;
    };
    if (key.starts_with(network_key::kDestinationPrefix)) {
      return numbered(policy_network_destinations_, sgp_destinations_);
    }
    if (key.starts_with(network_key::kFileOutputPrefix)) {
      return numbered(policy_file_outputs_, sgp_file_outputs_);
    }
    return true;
  }
  if (section_name == section::kObjective && !local) {
    policy_objectives_ = true;
  }
  return true;
}

void AgentSettings::onLoaded(const Lock& lock) {
  const std::string config(section::kConfig);
  const std::string agent_key_name(config_key::kAgentKey);
  const std::string installed_name(config_key::kInstalled);
  bool key_stored = true;
  bool config_writable = false;
  try {
    key_stored = getSource(lock, config, agent_key_name) != kDefaultLayerName;
    config_writable = !isSectionReadOnly(lock, config);
  } catch (const SettingsException&) {
    // No schema: no agent key and no Config section to install.
  }
  if (!key_stored && writableLayer != nullptr) {
    // No layer holds an agent key: keep this process's key in the local layer, so that what it
    // enciphers stays readable for the next process.
    setString(lock, config, agent_key_name, instance_key_);
  }
  if (config_writable && getOptionalInt(lock, config, installed_name).value_or(0) == 0) {
    if (key_stored && getString(lock, config, agent_key_name) != instance_key_) {
      changePrivateKey(lock);
    }
    setInt(lock, config, installed_name, 1);
  }
  deriveAgentKey(lock);
  normaliseStoredAuthKeys(lock);
  host_address_ = selectHostIP(lock);
  readDestinations(lock, destinations_);
  readVAMServers(lock, vam_servers_);
  toObjects(lock, event_source_id_record_);
  forEachModuleLocked(
      [&](AgentModule::Configuration& configuration) { configuration.load(lock, *this); });
}

std::string AgentSettings::cipherKeyFor(const Lock&, const std::string& section_name,
                                        const std::string& key) const {
  const auto found = origins.find(makePath(section_name, key));
  if (found != origins.end() && found->second != nullptr && found->second != writableLayer &&
      found->second->privateKeyText) {
    return derivedKeyOf(*found->second->privateKeyText);
  }
  return agent_key_;
}

void AgentSettings::deriveAgentKey(const Lock& lock) {
  const auto text =
      getOptionalString(lock, std::string(section::kConfig), std::string(config_key::kAgentKey));
  agent_key_ = derivedKeyOf(text.value_or(std::string()));
}

void AgentSettings::prepareSave(const Lock& lock) {
  writeDestinations(lock, destinations_);
  writeVAMServers(lock, vam_servers_);
  fromObjects(lock, event_source_id_record_);
  forEachModuleLocked(
      [&](AgentModule::Configuration& configuration) { configuration.save(lock, *this); });
}

bool AgentSettings::shouldSaveKey(const Lock& lock, const std::string& section_name,
                                  const std::string& key, const std::string& value) {
  if (isImported()) {
    for (const auto& excluded : exportExcludedSections) {
      if (excluded == section_name) {
        return true;
      }
    }
    for (const auto& [excluded_section, excluded_key] : exportExcludedKeys) {
      if (excluded_section == section_name && excluded_key == key) {
        return true;
      }
    }
  }
  if (section_name == section::kNetwork) {
    if (key.starts_with(network_key::kDestinationPrefix) && policy_network_destinations_) {
      return false;
    }
    if (key.starts_with(network_key::kFileOutputPrefix) && policy_file_outputs_) {
      return false;
    }
  }
  if (section_name == section::kObjective && policy_objectives_) {
    return false;
  }
  return Settings::shouldSaveKey(lock, section_name, key, value);
}

void AgentSettings::registerLinkedKeys() {
  addLinkedKeys({std::string(section::kConfig), std::string(config_key::kAgentKey)},
                {{std::string(section::kVAM), std::string(kVAM1AuthKey)}});
}

void AgentSettings::clearLinkedKeys() { Settings::clearLinkedKeys(); }

void AgentSettings::addModuleConfiguration(const std::string& name,
                                           AgentModule::ConfigurationPtr configuration) {
  if (!configuration) {
    return;
  }
  Lock lock(*this);
  for (auto& family : configuration->numberedFamilies()) {
    addNumberedFamily(std::move(family));
  }
  modules_[name] = std::move(configuration);
}

// ---------------------------------------------------------------------------------------------
// Plain accessors

std::string AgentSettings::getHostAddressUnlocked(const Lock&) const { return host_address_; }

std::string AgentSettings::getHostAddress() {
  Lock lock(*this);
  return getHostAddressUnlocked(lock);
}

std::string AgentSettings::getVendorCode() const { return "QV"; }

std::string AgentSettings::getOSName() const { return "WINDOWS"; }

std::string AgentSettings::getOSType() const { return "AGENT_OS_WINDOWS"; }

std::vector<VAMServer> AgentSettings::getVAMServers() {
  Lock lock(*this);
  return vam_servers_;
}

void AgentSettings::setVAMServers(const std::vector<VAMServer>& servers) {
  Lock lock(*this);
  vam_servers_ = servers;
}

namespace {

std::string stateValue(Settings& settings, std::string_view key) {
  return settings.getStringLocked(std::string(section::kState), std::string(key));
}

}  // namespace

std::string AgentSettings::getVAMCToken() { return stateValue(*this, state_key::kVAMCToken); }

void AgentSettings::setVAMCToken(const std::string& token) {
  setStringLocked(std::string(section::kState), std::string(state_key::kVAMCToken), token);
}

std::string AgentSettings::getAgentID() { return stateValue(*this, state_key::kAgentID); }

std::string AgentSettings::getMasterConfigID() {
  return stateValue(*this, state_key::kMasterConfigID);
}

std::string AgentSettings::getConfigGroupID() {
  return stateValue(*this, state_key::kConfigGroupID);
}

std::string AgentSettings::getConfigGroupName() {
  return stateValue(*this, state_key::kConfigGroupName);
}

std::string AgentSettings::getMasterConfigName() {
  return stateValue(*this, state_key::kMasterConfigName);
}

std::string AgentSettings::getMasterConfigVersion() {
  return stateValue(*this, state_key::kMasterConfigVersion);
}

std::vector<NetworkAdapter> AgentSettings::getIPAddresses() {
  return system_->getNetworkAdapters(true);
}

bool AgentSettings::isEventXmlEnabledUnlocked(const Lock&) const { return false; }

bool AgentSettings::isEventXmlEnabled() { return false; }

void AgentSettings::enableEventXmlUnlocked(const Lock&, bool) {}

void AgentSettings::enableEventXml(bool) {}

bool AgentSettings::isLumbraImportComplete() { return false; }

std::uint8_t AgentSettings::getEventSourceIdMode() const { return event_source_id_mode_; }

std::vector<std::string> AgentSettings::getConfigurationList() const {
  return Settings::getConfigurationList();
}

std::vector<ConfigurationRecord> AgentSettings::getConfigurationRecords() const {
  return Settings::getConfigurationRecords();
}

bool AgentSettings::localNetworkDestinationsIgnored() const { return policy_network_destinations_; }

bool AgentSettings::localFileDestinationsIgnored() const { return policy_file_outputs_; }

bool AgentSettings::hasPolicyObjectives() const { return policy_objectives_; }

bool AgentSettings::hasPreV5PolicyNetworkDestinations() const {
  return pre_v5_policy_network_destinations_;
}

bool AgentSettings::hasPreV5PolicyFileDestinations() const { return pre_v5_policy_file_outputs_; }

std::string AgentSettings::getUpgradePath() {
  return getStringLocked(std::string(section::kConfig), std::string(config_key::kUpgradePath));
}

std::string AgentSettings::getAgentKey() const { return agent_key_; }

std::vector<std::string>& AgentSettings::getFeatures() { return features_; }

}  // namespace Vexlo
