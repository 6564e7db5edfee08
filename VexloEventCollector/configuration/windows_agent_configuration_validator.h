// VexloEventCollector/configuration/windows_agent_configuration_validator.h
//
// The schema of the values only the event-collector agent has: its constructor adds their defaults
// to the store (after the agent-wide ones) and keeps the Status section out of exports and
// comparisons; validateLayer checks them in each loaded layer after the agent-wide checks, marks
// the policy and objective list sections known whole, and derives the layer's event-XML switch.
//
// Thread: built while the configuration object is constructed and shared by its copies;
// validateLayer runs on the loading thread under the store's mutex.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "vexlo/settings/agent_settings_schema_validator.h"

class WindowsAgentConfigurationValidator : public Vexlo::AgentSettingsSchemaValidator {
public:
  // The arguments of AgentSettingsSchemaValidator, unchanged.
  WindowsAgentConfigurationValidator(
      const std::string& agent_key_default, const std::string& destination_key_default,
      const std::string& manager_key_default, Vexlo::ModuleConfigurations& modules,
      boost::property_tree::ptree& values, boost::property_tree::ptree& defaults,
      std::set<std::string>& ignoredSections, std::vector<std::string>& exportExcludedSections,
      std::vector<Vexlo::SettingsKey>& exportExcludedKeys, Vexlo::System& system);

  // May throw ValidationException from a strict layer, as the agent-wide checks do.
  void validateLayer(std::int32_t version, Vexlo::SettingsLayer& layer) override;
};
