// VexloEventCollector/service/amc_handler.h
//
// AMCHandler is the agent's agent-manager client: the manager exchanges of RemoteHandler over the
// agent's settings (endpoints, State values, identity document, agent token) and its service
// (which writes a received configuration into the remote settings layer and restarts the run),
// and the start of a verified upgrade installer: run as a service, the installer becomes a
// transient unit of its own, so that stopping the agent's unit does not end it; in console mode
// it starts directly.
//
// Thread: built and started by the service thread; every operation below runs on the client's
// own thread and reaches the settings through their locked accessors.
#pragma once

#include <string>
#include <vector>

#include "vexlo/remote/remote_handler.h"

namespace Vexlo {

class AgentService;   // VexloEventCollector/service/agent_service.h
class AgentSettings;  // vexlo/settings/agent_settings.h

class AMCHandler : public RemoteHandler {
public:
  // Both outlive the client.
  AMCHandler(AgentService& service, AgentSettings& settings,
             RemoteClock& clock = systemRemoteClock());
  ~AMCHandler() override;

  std::string getIpAddressesJson() override;
  std::vector<VAMServer> getManagerEndpoints() override;
  std::string getConfigurationJson() override;
  std::string getAgentToken() override;
  std::string getRemoteToken() override;
  // True only for the exact text "STRICT".
  bool isStrictCertificateCheck() override;
  void setRemoteToken(const std::string& token) override;
  std::string getUpgradePath() override;
  std::string getPackagePrefix() override;
  std::uint32_t startInstaller(const InstallerStart& start) override;
  std::optional<SettingErrors> applyConfiguration(const boost::property_tree::ptree& configuration,
                                                  const Version& api_version) override;
  void restartAfterApply() override;
  bool verifyChain(X509_STORE_CTX* store, const std::string& host) override;
  std::string getAgentId() override;
  std::string getMasterConfigId() override;
  std::string getMasterConfigVersion() override;
  std::string getMasterConfigName() override;
  void setAgentId(const std::string& id) override;
  void setMasterConfigId(const std::string& id) override;
  void setConfigGroupId(const std::string& id) override;
  void setConfigGroupName(const std::string& name) override;
  bool saveSettings() override;
  void setMasterConfigName(const std::string& name) override;
  void setMasterConfigVersion(const std::string& version) override;
  void setLastMasterConfigCheckTime(const std::string& time) override;
  void setLastMasterConfigApplyTime(const std::string& time) override;
  void setMasterConfigStatus(const std::string& status) override;

private:
  std::string state(std::string_view key);
  void setState(std::string_view key, const std::string& value);

  AgentService& service_;
  AgentSettings& settings_;
};

}  // namespace Vexlo
