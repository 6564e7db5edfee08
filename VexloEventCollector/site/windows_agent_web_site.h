// VexloEventCollector/site/windows_agent_web_site.h
//
// WindowsVexloAgentWebSite is the web console of the event-collector agent: the agent site with
// this agent's own assets and routes, its status page, and the commit that saves the settings and
// makes the service start a new run. The service builds one for every run with the console on.
//
// Thread: built on the service thread before the server starts; afterwards its pages run on every
// web-server thread at once (see AgentWebSite). The commit runs on the thread of the restart
// request and only signals the service thread.
#pragma once

#include <atomic>
#include <string>

#include "vexlo/pages/agent_web_site.h"

class WindowsAgentConfiguration;  // VexloEventCollector/configuration/windows_agent_configuration.h

namespace Vexlo {
class AgentService;  // VexloEventCollector/service/agent_service.h
}  // namespace Vexlo

class WindowsVexloAgentWebSite : public Vexlo::AgentWebSite {
 public:
  // `service` and `settings` outlive the site. Throws what the settings reads throw.
  WindowsVexloAgentWebSite(Vexlo::AgentService& service, WindowsAgentConfiguration& settings);
  ~WindowsVexloAgentWebSite() override;

  void statusPage(const http::server::request& req, http::server::reply& rep,
                  Vexlo::Session& session) override;
  // Saves, checks the console certificate, and ends the service's run.
  void commitSettings() override;

  // The "Managed Configuration Status" cell, every stored text escaped.
  std::string renderVamcStatus();
  static std::string architectureText();

 private:
  Vexlo::AgentService& core_service_;
  WindowsAgentConfiguration& configuration_;
  bool show_event_xml_ = false;
  std::atomic<bool> has_file_policies_{false};
  std::atomic<bool> has_registry_policies_{false};
};
