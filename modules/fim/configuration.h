// fim/configuration.h
//
// The configuration of the two integrity modules: the file module ("FIM", values FIM<n>, stores
// in <appdata>/fim) and the registry module ("RIM", values RIM<n>, stores in <appdata>/rim). It
// takes part in loading the layered settings (checks each layer's directives, notes when a
// policy layer supplies some), turns the merged values into the list of scan directives, and
// writes the list back when the settings are saved, keeping the numbering the values were read
// with.
//
// Thread: every operation but the constructor runs under the configuration's own mutex (the
// settings take it around load, save and acceptLayerEntry; the web console around the list
// operations). Directives handed to the driver are not changed afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fim/scan_directive.h"
#include "vexlo/settings/module_configuration.h"
#include "vexlo/settings/unloaded_entries.h"

namespace FIM {

class Configuration : public Vexlo::AgentModule::Configuration {
public:
  using DirectiveList = std::vector<ScanDirectivePtr>;

  ~Configuration() override;

  void clear() override;
  void load(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings) override;
  // New directives (state 2) are written as active.
  void save(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings) override;
  std::int32_t getSettingsVersion() const override { return 5000; }
  // Notes a policy layer's entry of the module's section; accepts every entry.
  bool acceptLayerEntry(const std::string& section, const std::string& key,
                        const std::string& layer_name) override;
  // Marks the layer's valid directives of this module known, so the merge may take them.
  void upgradeSettings(std::int32_t version, Vexlo::SettingsLayer& layer) override;
  std::int32_t upgradeLayer(std::int32_t version, Vexlo::SettingsLayer& layer) override;
  // The module's directives, <section><n>.
  std::vector<Vexlo::NumberedFamily> numberedFamilies() const override;

  DirectiveList& getScanDirectives() { return scan_directives_; }
  // A copy of the directive with exactly this uuid; empty when there is none.
  ScanDirectivePtr getScanDirectiveCopy(const std::string& uuid) const;
  // Replaces the directive with the same uuid in its place, or appends.
  void addScanDirective(ScanDirectivePtr directive);
  // The position the directive had; the list size when there was none.
  std::size_t removeScanDirective(const std::string& uuid);
  bool hasLocalAndGpoDirectives() const { return policy_directives_; }
  // The stored directives the load did not take, with the reason; the list pages show them.
  const std::vector<Vexlo::UnloadedEntry>& getUnloadedDirectives() const {
    return unloaded_.entries();
  }
  // Deletes one by its key at the next save; false when there is none.
  bool dropUnloadedDirective(const std::string& key) { return unloaded_.drop(key); }
  // The uuids the refused directives' texts end with, for those that end with one: such a
  // directive is still in the settings, waiting for its text to be put right.
  std::vector<std::string> getRefusedUuids() const;

  // False from a clear, which starts every settings load, until that load builds the list again:
  // a load that failed never gets there, and the list then lacks directives that are stored.
  bool holdsEveryDirective() const { return holds_every_directive_; }

  std::string getHostAddress() const { return host_address_; }
  std::filesystem::path getStoreDirectory() const { return store_directory_; }
  std::uint64_t getSizeLimit() const { return size_limit_; }

protected:
  Configuration(std::string section, int directive_type, std::filesystem::path store_directory);

  virtual ScanDirectivePtr newDirective() const = 0;
  virtual void loadDirectives(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings,
                              DirectiveList& list);
  virtual void saveDirectives(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings,
                              DirectiveList& list);

  // "FIM" or "RIM" followed by decimal digits.
  bool isNumberedKey(const std::string& key) const;

  const std::string section_;
  const int directive_type_;
  const std::filesystem::path store_directory_;

private:
  std::string host_address_;
  std::uint64_t size_limit_ = 0;
  DirectiveList scan_directives_;
  bool holds_every_directive_ = true;  // a list built without settings holds what it was given
  bool policy_directives_ = false;
  // The list was read from a value numbered 0: it is written back from 0, so that no directive
  // is read twice and none changes its number.
  bool numbered_from_zero_ = false;
  // The stored directives the load did not take, malformed or after a gap: a save writes around
  // them, so the user's text stays at its number until it is mended or deleted.
  Vexlo::UnloadedEntries unloaded_;
};

class FileConfiguration : public Configuration {
public:
  // Stores below the application-data directory of the system.
  FileConfiguration();
  explicit FileConfiguration(std::filesystem::path app_data_directory);
  std::shared_ptr<Vexlo::AgentModule::Configuration> create() const override;

protected:
  ScanDirectivePtr newDirective() const override;
};

class RegistryConfiguration : public Configuration {
public:
  RegistryConfiguration();
  explicit RegistryConfiguration(std::filesystem::path app_data_directory);
  std::shared_ptr<Vexlo::AgentModule::Configuration> create() const override;

protected:
  ScanDirectivePtr newDirective() const override;
};

}  // namespace FIM
