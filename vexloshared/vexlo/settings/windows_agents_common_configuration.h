// vexlo/settings/windows_agents_common_configuration.h
//
// WindowsAgentsCommonConfiguration is the agent settings as the Windows agents share them: the
// event source id may also be read from a registry value that the settings name (type 2).
//
// Thread: as AgentSettings.
#pragma once

#include <string>

#include "vexlo/settings/agent_settings.h"

namespace Vexlo {

class WindowsAgentsCommonConfiguration : public AgentSettings {
public:
  // Asks the machine's host facts.
  WindowsAgentsCommonConfiguration();
  explicit WindowsAgentsCommonConfiguration(System& system);
  ~WindowsAgentsCommonConfiguration() override;

  // True for a free-text or a registry id. Takes no lock (as in AgentSettings).
  bool getEventSourceId(std::string& id) const override;
  void fromObjects(const Lock& lock, EventSourceIdRecord& record) override;
  void toObjects(const Lock& lock, EventSourceIdRecord& record) override;

protected:
  WindowsAgentsCommonConfiguration(const WindowsAgentsCommonConfiguration& other);

private:
  // Type 2: the id is the sanitised text of the registry value Config/EventSourceId names.
  void readRegistryEventSourceId(const Lock& lock, EventSourceIdRecord& record);
};

}  // namespace Vexlo
