// vexlo/settings/module_configuration.h
//
// The configuration of a monitoring module (log files, file and registry integrity), as the agent
// settings drive it: registered by name with the settings, it checks and upgrades its own values
// of every loaded layer, says which layer may supply which of its values, builds its objects from
// the merged values at each load and writes them back before each save.
//
// Thread: each configuration has its own mutex (the lockable adapter). The settings take it around
// clear, load, save and acceptLayerEntry, always while already holding the store's mutex (order:
// store, then configuration); the layer checks and upgrades run without it, under the store's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/lockable_adapter.hpp>
#include <boost/thread/mutex.hpp>

#include "vexlo/settings/settings.h"

namespace Vexlo {

class SettingsLayer;  // vexlo/settings/settings_layer.h

// The holder of a configuration's mutex.
class Configuration : public boost::basic_lockable_adapter<boost::mutex> {
public:
  virtual ~Configuration() = default;
  // Forgets everything the last load built.
  virtual void clear() = 0;
};

namespace AgentModule {

class Configuration : public Vexlo::Configuration {
public:
  // Builds the module's objects from the merged settings; `lock` holds the store's mutex.
  virtual void load(const Settings::Lock& lock, Settings& settings) = 0;
  // Writes the module's objects into the settings before they are saved.
  virtual void save(const Settings::Lock& lock, Settings& settings) = 0;
  virtual std::int32_t getSettingsVersion() const = 0;
  // Whether the layer named `layer_name` may supply section/key.
  virtual bool acceptLayerEntry(const std::string& section, const std::string& key,
                                const std::string& layer_name) = 0;
  // Checks the module's values of one loaded layer and marks the valid ones known.
  virtual void upgradeSettings(std::int32_t version, SettingsLayer& layer) = 0;
  // Converts older forms of the module's values in one loaded layer; the version reached.
  virtual std::int32_t upgradeLayer(std::int32_t version, SettingsLayer& layer) = 0;
  // A fresh, empty configuration of the same kind (for a copy of the settings).
  virtual std::shared_ptr<Configuration> create() const = 0;
  // The numbered lists the module keeps in the settings, merged as lists when saved.
  virtual std::vector<NumberedFamily> numberedFamilies() const { return {}; }
};

using ConfigurationPtr = std::shared_ptr<Configuration>;

}  // namespace AgentModule
}  // namespace Vexlo
