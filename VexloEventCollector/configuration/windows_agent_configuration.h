// VexloEventCollector/configuration/windows_agent_configuration.h
//
// WindowsAgentConfiguration is the configuration object of the event-collector agent: the one live
// instance is built by the program's entry over the six registry layers and shared by reference
// with every subsystem; short-lived copies serve the settings comparison, the command line and the
// application of a configuration pushed by the agent manager. On top of the agent-wide settings it
// supplies the product texts, its own schema, the older-layout upgrade of its values, the rule that
// bookmarks and objectives come from the local layer only, the derivations of every load, the
// one-way conversion of legacy file objectives into access policies, and a private registry key
// ("Status") where the event-log engine keeps its reading positions.
//
// Thread: as AgentSettings for everything that reads or writes settings. The Status operations
// take no settings lock and may run on any thread (the delivery thread writes bookmarks while the
// service thread reads them); they share the key handle under a small mutex of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vexlo/platform/win_registry.h"
#include "vexlo/settings/windows_agents_common_configuration.h"

class FAM_RAM_POLICY;  // VexloEventCollector/configuration/access_policy.h
class WindowsAgentConfigurationValidator;

class WindowsAgentConfiguration : public Vexlo::WindowsAgentsCommonConfiguration {
public:
  // Asks the machine's host facts.
  WindowsAgentConfiguration();
  explicit WindowsAgentConfiguration(Vexlo::System& system);
  ~WindowsAgentConfiguration() override;
  WindowsAgentConfiguration& operator=(const WindowsAgentConfiguration&) = delete;

  // --- Store operations (see settings.h and agent_settings.h for the contracts).
  // A copy that shares the schema and opens its own Status key; takes this object's lock.
  std::unique_ptr<Vexlo::Settings> clone() const override;
  void validateSchema(std::int32_t version, Vexlo::SettingsLayer& layer) override;
  // A 4000 layer: the old cache size and file export move to their new values first.
  std::int32_t upgradeSchema(std::int32_t version, Vexlo::SettingsLayer& layer) override;
  // Status values from the local layer only; no local objective once a policy layer gave one.
  bool acceptsValue(const std::string& section, const std::string& key,
                    const Vexlo::SettingsSourceEntry& entry) override;
  void onLoaded(const Lock& lock) override;

  // --- Product texts.
  std::string getProductCode() const override;
  std::string getProductName() const override;
  std::string getProductShortName() const override;
  std::string getVersion() const override;
  std::string getAgentFlavour() const override;
  std::string getPackagePrefix() const override;
  std::string getAgentCode() const override;
  std::int32_t getAgentKindNumber() const override;
  std::uint32_t getSizeLimit() const override;
  std::string getAgentType() const override;

  bool isEventXmlEnabledUnlocked(const Lock& lock) const override;
  bool isEventXmlEnabled() override;
  // Sets Config/EnableEventXML to 1; `enable` false does nothing.
  void enableEventXmlUnlocked(const Lock& lock, bool enable) override;
  void enableEventXml(bool enable) override;
  bool isLumbraImportComplete() override;

  // Events of the size limit that `megabytes` hold (megabytes * 64).
  std::uint64_t eventsForCacheMegabytes(std::uint32_t megabytes) const;

  // --- Status key (SOFTWARE\Quorvane\VexloWEC\Status). A failed open is retried by each call.
  // False when the key cannot be opened or the write fails.
  bool writeStatusString(const std::string& name, const std::string& value);
  // The REG_SZ text; empty when missing, of another type, or the key cannot be opened.
  std::string readStatusString(const std::string& name);
  bool writeStatusNumber(const std::string& name, std::uint32_t value);
  // The REG_DWORD; 0 when missing, of another type, or the key cannot be opened.
  std::uint32_t readStatusNumber(const std::string& name);
  // Whether the value is there, of any type; false when the key cannot be opened.
  bool hasStatusValue(const std::string& name);

  // --- Access policies.
  // Whether a value of `section` ("FAM" or "RAM") other than number `ownNumber` names `path`
  // (file paths compared exactly, as POSIX paths are; registry paths without case). Takes the
  // lock.
  bool findPolicyEntry(const std::string& section, const std::string& path, std::int32_t ownNumber);
  // The stored form: 13 TAB-separated fields, lists joined by ",". Call policy.checkTexts first:
  // a TAB or "," inside a text would shift the fields.
  static std::string serialisePolicy(const FAM_RAM_POLICY& policy);

protected:
  // The copy clone() makes; the caller holds `other`'s lock.
  WindowsAgentConfiguration(const WindowsAgentConfiguration& other);

private:
  void upgradeFileExport(Vexlo::SettingsLayer& layer);
  std::string legacyOutputFilePath(Vexlo::SettingsLayer& layer);
  bool usesEventXmlFormat(const Lock& lock);
  void convertFileObjectives(const Lock& lock);
  bool findPolicyEntryUnlocked(const Lock& lock, const std::string& section,
                               const std::string& path, std::int32_t ownNumber);
  // The open Status key handle, reopened first when it is null; null when it cannot be opened.
  Vexlo::WinRegistry::KeyHandle statusKey();

  std::shared_ptr<WindowsAgentConfigurationValidator> validator_;

  Vexlo::WinRegistry status_registry_;
  std::mutex status_mutex_;
  Vexlo::WinRegistry::KeyHandle status_key_;  // guarded by status_mutex_
};
