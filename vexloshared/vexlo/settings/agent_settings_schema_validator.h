// vexlo/settings/agent_settings_schema_validator.h
//
// AgentSettingsSchemaValidator is the schema of the agent-wide settings: its constructor fills the
// store's defaults, the sections and values the configuration document leaves out and the sections
// the settings comparison ignores; validateLayer checks every agent-wide value of one loaded layer,
// replaces an invalid one by its default (logged on "Settings" at TRACE) and marks what it knows,
// so that only checked values take part in the merge. The concrete configuration's schema derives
// from it and checks its own values after these.
//
// Thread: built while the configuration object is constructed; validateLayer runs on the loading
// thread under the store's mutex.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/settings_schema_validator.h"

namespace Vexlo {

class System;  // vexlo/platform/system.h

class AgentSettingsSchemaValidator : public SettingsSchemaValidator {
public:
  // The default texts and the module map belong to the agent settings and outlive the validator,
  // as do the store's members. `system` names the host's addresses for the HostIP default.
  AgentSettingsSchemaValidator(const std::string& agent_key_default,
                               const std::string& destination_key_default,
                               const std::string& manager_key_default,
                               ModuleConfigurations& modules, boost::property_tree::ptree& values,
                               boost::property_tree::ptree& defaults,
                               std::set<std::string>& ignoredSections,
                               std::vector<std::string>& exportExcludedSections,
                               std::vector<SettingsKey>& exportExcludedKeys, System& system);
  ~AgentSettingsSchemaValidator() override;

  // Version 0 empties the layer; 4000 and 5000 check the values of their layout. May throw
  // ValidationException from a strict layer.
  void validateLayer(std::int32_t version, SettingsLayer& layer) override;

private:
  void putDefaults(const std::string& agent_key_default, System& system);
  void validateCommon(SettingsLayer& layer);
  void validateCurrentLayout(SettingsLayer& layer);
  void validateDestinations(SettingsLayer& layer, const std::string& layer_key);
  void validateOlderLayout(SettingsLayer& layer);

  std::string destination_key_default_;
  std::string manager_key_default_;
  ModuleConfigurations& modules_;
};

}  // namespace Vexlo
