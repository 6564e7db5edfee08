// logaudit/configuration.h
//
// The configuration of the log-file module: the ordered log directives (section "Log", values
// Log<n>), the ordered log filters (section "Filter", values Filter<n>), the agent's host address
// and event size limit, and the module's Config switches. It takes part in loading the layered
// settings (checks each layer's entries, converts older layouts, lets policy filters replace the
// local ones), turns the merged values into the two lists, and writes them back on save.
//
// Thread: every operation but the constructor runs under the configuration's own mutex (the
// settings take it around their calls; the pages and the driver around theirs). Entries are
// shared by pointer: one a page replaced stays alive while a watch still holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "logaudit/filter.h"
#include "logaudit/watch_directive.h"
#include "vexlo/settings/module_configuration.h"
#include "vexlo/settings/unloaded_entries.h"

namespace LogAudit {

class Configuration : public Vexlo::AgentModule::Configuration {
 public:
  using FilterList = std::vector<std::shared_ptr<Filter>>;
  using DirectiveList = std::vector<std::shared_ptr<WatchDirective>>;

  // `kind` picks the older layouts upgradeLayer converts; the agent uses 1.
  explicit Configuration(std::int32_t kind = 1);
  ~Configuration() override;

  void clear() override;
  // Fills both lists from the merged settings; bad entries are logged and skipped. Without any
  // filter the default include-everything filter is added.
  void load(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings) override;
  // New entries (state 2) are written as active; read-only directives keep their number unwritten;
  // no filter is written while a policy filter is in force.
  void save(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings) override;
  std::int32_t getSettingsVersion() const override { return 0; }
  bool acceptLayerEntry(const std::string& section, const std::string& key,
                        const std::string& layer_name) override;
  void upgradeSettings(std::int32_t version, Vexlo::SettingsLayer& layer) override;
  std::int32_t upgradeLayer(std::int32_t version, Vexlo::SettingsLayer& layer) override;
  std::shared_ptr<Vexlo::AgentModule::Configuration> create() const override;
  // Log<n> and Filter<n>.
  std::vector<Vexlo::NumberedFamily> numberedFamilies() const override;

  FilterList& getFilters() { return filters_; }
  DirectiveList& getWatchDirectives() { return directives_; }
  // Replace the entry with the same uuid in its place, or append.
  void addFilter(std::shared_ptr<Filter> filter);
  void addWatchDirective(std::shared_ptr<WatchDirective> directive);
  // The position the entry had; the list size when there was none.
  std::size_t removeFilter(const std::string& uuid);
  std::size_t removeWatchDirective(const std::string& uuid);
  void moveFilterUp(const std::string& uuid);
  void moveFilterDown(const std::string& uuid);
  // A copy (state 2) of the first entry with that uuid; null when there is none.
  std::shared_ptr<Filter> getFilterCopy(const std::string& uuid) const;
  std::shared_ptr<WatchDirective> getWatchDirectiveCopy(const std::string& uuid) const;

  // The stored watches (filters) the load did not take, with the reason; the list pages show
  // them. drop... deletes one by its key at the next save; false when there is none.
  const std::vector<Vexlo::UnloadedEntry>& getUnloadedWatches() const {
    return unloaded_logs_.entries();
  }
  const std::vector<Vexlo::UnloadedEntry>& getUnloadedFilters() const {
    return unloaded_filters_.entries();
  }
  bool dropUnloadedWatch(const std::string& key) { return unloaded_logs_.drop(key); }
  bool dropUnloadedFilter(const std::string& key) { return unloaded_filters_.drop(key); }

  std::string getHostAddress() const { return host_address_; }
  std::int32_t getSizeLimit() const { return size_limit_; }
  bool isFileCheckPast() const { return file_check_past_; }
  bool isIisLogFlush() const { return iis_log_flush_; }
  bool isSiblingImportComplete() const { return sibling_import_done_; }
  bool hasLocalAndGpoLogs() const { return policy_logs_; }
  bool hasLocalAndGpoFilters() const { return policy_filters_; }
  bool hasPreV5GpoLogs() const { return pre5_policy_logs_; }
  bool hasPreV5GpoFilters() const { return pre5_policy_filters_; }

 private:
  void loadWatchDirectives(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings);
  void loadFilters(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings);
  void saveWatchDirectives(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings);
  void saveFilters(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings);
  void upgradeFilterSection(Vexlo::SettingsLayer& layer, const std::string& section);
  void moveObjectiveFilters(Vexlo::SettingsLayer& layer);
  void convertOldWatchDirectives(Vexlo::SettingsLayer& layer);

  std::int32_t kind_;
  std::string host_address_;
  std::int32_t size_limit_ = 0;
  bool file_check_past_ = true;
  FilterList filters_;
  DirectiveList directives_;
  bool iis_log_flush_ = false;
  bool policy_logs_ = false;
  bool policy_filters_ = false;
  bool pre5_policy_logs_ = false;
  bool pre5_policy_filters_ = false;
  bool sibling_import_done_ = false;
  // A list read from a value numbered 0 is written back from 0, so that the next load neither
  // reads an entry twice nor shifts the numbers.
  bool logs_from_zero_ = false;
  bool filters_from_zero_ = false;
  // The stored watches (filters) the load did not take, malformed or after a gap: a save writes
  // around them, so that the user's text stays where it is until it is mended or deleted.
  Vexlo::UnloadedEntries unloaded_logs_;
  Vexlo::UnloadedEntries unloaded_filters_;
};

}  // namespace LogAudit
