// vexlo/settings/agent_settings.h
//
// AgentSettings is the agent-wide layer over the layered settings store. On top of the merged
// values it keeps what every agent of the family derives from them at each load and writes back
// before each save: the destination list, the agent-manager servers, the host address, the event
// source id and the key under which the authentication keys are stored enciphered. It decides
// which layer may supply which agent-wide value and which values a save writes, recognises and
// upgrades the older registry layout, supplies the agent's identity, and drives the registered
// module configurations through loads and saves.
//
// The concrete configuration object of the program derives from it (through
// WindowsAgentsCommonConfiguration), supplies the product texts and owns the schema.
//
// Thread: every public operation takes the store's mutex for its whole run unless it says it takes
// none; operations that take a `Lock` expect the caller to hold it. getAgentInfo takes the mutex
// per value, so it is called without it. Module configurations' mutexes are taken after the
// store's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "vexlo/events/destination_settings.h"
#include "vexlo/foundation/agent_configuration_view.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/network_adapter.h"
#include "vexlo/settings/event_source_id.h"
#include "vexlo/settings/module_configuration.h"
#include "vexlo/settings/settings.h"

namespace Vexlo {

class System;  // vexlo/platform/system.h

// The key texts a server or destination authenticates with while none is stored.
inline constexpr std::string_view kManagerKeyPlaceholder = "PLACEHOLDER_CODE_SET_BY_OPERATOR";
inline constexpr std::string_view kDestinationKeyPlaceholder =
    "PLACEHOLDER_PEER_CODE_SET_BY_MANAGER";

// The build date of this agent, YYYY-MM-DD.
std::string getBuildDate();

using ModuleConfigurations = std::map<std::string, AgentModule::ConfigurationPtr>;

class AgentSettings : public Settings, public AgentConfigurationView {
public:
  // `system` answers the host questions (addresses, adapters, names); it outlives the settings.
  explicit AgentSettings(System& system);
  ~AgentSettings() override;

  // --- Store operations this class specialises (see settings.h for the contracts).
  // The store's clear, then every derived member and each module configuration.
  void clear(const Lock& lock) override;
  // 4000 for the older flat layout, 5000 for the numbered one, else 0 (logged).
  std::int32_t identifySchema(SettingsLayer& layer) override;
  // Nothing here: the concrete configuration runs its schema.
  void validateSchema(std::int32_t version, SettingsLayer& layer) override;
  // Converts a 4000 layer to the 5000 layout in memory; always 5000.
  std::int32_t upgradeSchema(std::int32_t version, SettingsLayer& layer) override;
  bool acceptsValue(const std::string& section, const std::string& key,
                    const SettingsSourceEntry& entry) override;
  void onLoaded(const Lock& lock) override;
  void prepareSave(const Lock& lock) override;
  bool shouldSaveKey(const Lock& lock, const std::string& section, const std::string& key,
                     const std::string& value) override;

  // --- Host address.
  std::string getHostAddressUnlocked(const Lock& lock) const;
  std::string getHostAddress();
  // Chooses the host address again from the settings and the host.
  void refreshHostAddress();

  // --- Identity and product texts.
  virtual std::string getVendorCode() const;
  virtual std::string getOSName() const;
  virtual std::string getOSType() const;
  virtual std::string getProductCode() const = 0;
  virtual std::string getProductName() const = 0;
  virtual std::string getProductShortName() const = 0;
  virtual std::string getVersion() const = 0;
  virtual std::string getAgentFlavour() const = 0;
  virtual std::string getPackagePrefix() const = 0;
  virtual std::string getAgentCode() const = 0;
  virtual std::int32_t getAgentKindNumber() const = 0;
  virtual std::uint32_t getSizeLimit() const = 0;
  virtual std::string getAgentType() const = 0;

  // --- Agent-manager servers and state values.
  virtual std::vector<VAMServer> getVAMServers();
  // Replaces the list; the values follow at the next save.
  virtual void setVAMServers(const std::vector<VAMServer>& servers);
  virtual std::string getVAMCToken();
  virtual void setVAMCToken(const std::string& token);
  virtual std::string getAgentID();
  virtual std::string getMasterConfigID();
  virtual std::string getConfigGroupID();
  virtual std::string getConfigGroupName();
  virtual std::string getMasterConfigName();
  virtual std::string getMasterConfigVersion();
  // The host's adapters with their IPv4 addresses.
  virtual std::vector<NetworkAdapter> getIPAddresses();

  virtual bool isEventXmlEnabledUnlocked(const Lock& lock) const;
  virtual bool isEventXmlEnabled();
  virtual void enableEventXmlUnlocked(const Lock& lock, bool enable);
  virtual void enableEventXml(bool enable);

  // Whether an event source id is in use; when it is, `id` receives it. Takes no lock: the record
  // changes only under the store's mutex, held by whoever may run beside a load.
  virtual bool getEventSourceId(std::string& id) const;

  // AgentConfigurationView
  void getAgentInfo(boost::property_tree::ptree& tree) override;
  // Empty while it cannot be generated (the failure is logged); fixed once generated.
  std::string generateAgentToken() override;
  std::vector<std::string> getConfigurationList() const override;
  std::vector<ConfigurationRecord> getConfigurationRecords() const override;

  virtual bool isLumbraImportComplete();
  // Config/AgentKey and VAM/VAM1AuthKey form a linked group for the settings comparison.
  virtual void registerLinkedKeys();
  virtual void clearLinkedKeys();
  virtual std::uint8_t getEventSourceIdMode() const;

  // --- Steps of the older-layout upgrade and of every load.
  virtual void upgradeObjectives(SettingsLayer& layer);
  virtual void upgradeDestinations(SettingsLayer& layer);
  virtual void normaliseObjectives(const Lock& lock);
  // The objective line with its criticality list rewritten; throws std::out_of_range (logged)
  // when the line has no TAB.
  virtual std::string parseCriticalities(const Lock& lock, const std::string& text);
  virtual std::string selectHostIP(const Lock& lock);
  virtual void fromObjects(const Lock& lock, EventSourceIdRecord& record);
  virtual void toObjects(const Lock& lock, EventSourceIdRecord& record);

  // --- Destinations.
  std::vector<DestinationSettings> getDestinations();
  // The destinations for heartbeat events: none while Config/HeartBeat is 0 unless `always`.
  std::vector<DestinationSettings> getHeartBeatDestinations(bool always);
  // Stamps each record with the product name and version, keeps the list and writes its values.
  void setDestinations(const std::vector<DestinationSettings>& destinations);
  // Network/CacheSize shared among the network destinations.
  std::uint32_t getCacheSizePerDestination();
  // The first server's key in plain; empty when it cannot be deciphered (logged).
  std::string getVAMAuthKey();
  std::string getVAMAuthKeyUnlocked(const Lock& lock);
  // Remote/RestrictIP as a list of trimmed, non-empty addresses.
  std::vector<std::string> getRestrictIPs();

  // --- Event source id.
  void setEventSourceId(const std::string& path);
  void setEventSourceIdType(std::int32_t type);
  void setEventSourceIdText(const std::string& text);
  // Takes no lock (see getEventSourceId).
  EventSourceIdRecord getEventSourceIdRecord() const;

  // --- Policy flags of the last load, for the destination page.
  bool localNetworkDestinationsIgnored() const;
  bool localFileDestinationsIgnored() const;
  bool hasPolicyObjectives() const;
  bool hasPreV5PolicyNetworkDestinations() const;
  bool hasPreV5PolicyFileDestinations() const;

  std::string getUpgradePath();
  // The 64-digit key of the enciphered values. Takes no lock.
  std::string getAgentKey() const;
  // Filled by the concrete configuration. Takes no lock.
  std::vector<std::string>& getFeatures();

  // Registers (or replaces) the configuration of a module. Register before the first load.
  void addModuleConfiguration(const std::string& name, AgentModule::ConfigurationPtr configuration);

protected:
  // The copy the settings comparison loads: every member but the host address, with a fresh
  // empty configuration per module. The caller holds `other`'s mutex.
  AgentSettings(const AgentSettings& other);

  const EventSourceIdRecord& eventSourceIdRecord() const { return event_source_id_record_; }

  // For the schema's constructor.
  const std::string& instanceKeyText() const { return instance_key_; }
  std::string defaultManagerKeyText() const { return default_manager_key_.serialize(); }
  std::string defaultDestinationKeyText() const { return default_destination_key_.serialize(); }
  ModuleConfigurations& moduleConfigurations() { return modules_; }
  System& system() const { return *system_; }

  // Writes one value of the record's type and rebuilds the record, under the mutex.
  void setEventSourceIdValue(const std::string& key, const std::string& value);

  // Reads the values the store keeps about event source ids into `record` (type 1 and 0).
  void readFreeTextEventSourceId(const Lock& lock, EventSourceIdRecord& record);

private:
  void deriveAgentKey(const Lock& lock);
  void registerEncryptedKeys();
  void readDestinations(const Lock& lock, std::vector<DestinationSettings>& list);
  void writeDestinations(const Lock& lock, const std::vector<DestinationSettings>& list);
  void readVAMServers(const Lock& lock, std::vector<VAMServer>& list);
  void writeVAMServers(const Lock& lock, const std::vector<VAMServer>& list);
  void normaliseStoredAuthKeys(const Lock& lock);
  // The stored key under the derived key; nullopt when it must stay as it is.
  std::optional<AES256CipherAuth> reencipherAuthKey(const std::string& stored,
                                                    std::string_view placeholder,
                                                    const std::string& legacy_key,
                                                    const std::string& legacy_iv,
                                                    const AES256CipherAuth& default_record) const;
  // The plain key that `section`/`key` holds as `stored`, deciphered under the agent key of the
  // layer that supplied the value; a value of a read-only layer may also be a legacy policy
  // cipher or a key typed in plain. Nullopt (logged) when it cannot be deciphered; a text
  // shaped like an enciphered value is never taken as a plain key.
  std::optional<std::string> decipherAuthKey(const Lock& lock, const std::string& section,
                                             const std::string& key, const std::string& stored,
                                             const std::string& legacy_key,
                                             const std::string& legacy_iv);
  // The derived key that enciphers `section`/`key`: the agent key, or for a value of another
  // layer the key that layer holds itself.
  std::string cipherKeyFor(const Lock& lock, const std::string& section,
                           const std::string& key) const;
  std::optional<std::string> getDestinationAuthKey(const Lock& lock, std::uint32_t n);
  std::optional<std::string> vamAuthKey(const Lock& lock);
  void verifyStaticHostAddress(const Lock& lock);
  // Calls `call` on each module configuration, in name order, under its mutex.
  template <typename Call>
  void forEachModuleLocked(Call call);

  System* system_;
  std::string instance_key_;
  AES256CipherAuth default_manager_key_;
  AES256CipherAuth default_destination_key_;
  std::vector<std::string> features_;
  bool policy_network_destinations_ = false;
  bool policy_file_outputs_ = false;
  bool policy_objectives_ = false;
  ModuleConfigurations modules_;
  EventSourceIdRecord event_source_id_record_;
  std::uint8_t event_source_id_mode_ = 1;
  std::vector<VAMServer> vam_servers_;
  std::vector<DestinationSettings> destinations_;
  std::string host_address_;
  bool pre_v5_policy_network_destinations_ = false;
  bool pre_v5_policy_file_outputs_ = false;
  bool sgp_destinations_ = false;
  bool sgp_file_outputs_ = false;
  std::string agent_key_;  // derived from Config/AgentKey
};

}  // namespace Vexlo
