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
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "VexloEventCollector/service/event_buffer.h"
#include "VexloEventCollector/service/module.h"
#include "vexlo/pages/agent_web_site.h"

class AuditObjective;             // VexloEventCollector/eventlog/audit_objective.h
class Core;                       // VexloEventCollector/eventlog/core.h
class WindowsAgentConfiguration;  // VexloEventCollector/configuration/windows_agent_configuration.h
class WindowsVexloAgentWebSite;

namespace Vexlo {
class AgentService;  // VexloEventCollector/service/agent_service.h
class Event;         // vexlo/events/event.h
class Form;          // vexlo/web/form.h
}  // namespace Vexlo
namespace FIM {
class FileDriver;      // modules/fim/driver.h
class RegistryDriver;  // modules/fim/driver.h
}  // namespace FIM
namespace LogAudit {
class Driver;  // modules/logaudit/driver.h
}  // namespace LogAudit

// The pages of one monitoring module: it registers its routes on the site when it is built and
// gives the latest-events page its menu entry and its view.
class ModuleWebHandlers {
 public:
  virtual ~ModuleWebHandlers() = default;
  // The module's entry of the latest-events menu.
  virtual std::string menuItem(bool selected) = 0;
  // The HTML of the module's latest-events view.
  virtual std::string latestEventsTable() = 0;
};

// How the page handlers of each monitoring module are built (module, site, latest-events
// buffers). A module whose maker is empty, or whose maker builds nothing, gets no pages and no
// menu entries.
struct ModuleWebHandlerMakers {
  template <class Driver>
  using Maker = std::function<std::unique_ptr<ModuleWebHandlers>(
      std::shared_ptr<Vexlo::Module<Driver>>, WindowsVexloAgentWebSite&,
      Vexlo::EventBufferRegistry&)>;
  Maker<FIM::FileDriver> file;
  Maker<FIM::RegistryDriver> registry;
  Maker<LogAudit::Driver> log_audit;
};

class WindowsVexloAgentWebSite : public Vexlo::AgentWebSite {
 public:
  // `service` and `settings` outlive the site. Throws what the settings reads throw, and what a
  // module's handler maker throws.
  WindowsVexloAgentWebSite(Vexlo::AgentService& service, WindowsAgentConfiguration& settings,
                           const ModuleWebHandlerMakers& module_pages = {});
  ~WindowsVexloAgentWebSite() override;

  void statusPage(const http::server::request& req, http::server::reply& rep,
                  Vexlo::Session& session) override;
  // Saves, checks the console certificate, and ends the service's run.
  void commitSettings() override;

  // "/eventlog": the latest events of the chosen view; reloads itself every 15 seconds.
  void eventLogPage(const http::server::request& req, http::server::reply& rep,
                    Vexlo::Session& session);
  // "/eventlogAutoRefresh": back to "/eventlog" without renewing the session.
  void eventLogAutoRefreshPage(const http::server::request& req, http::server::reply& rep,
                               Vexlo::Session& session);
  // The view the query (else the view cookie) names when this site shows pages for it, else
  // "EventLog"; the reply gets the view cookie, expiring with the session.
  std::string getModuleView(const http::server::request& req, http::server::reply& rep,
                            Vexlo::Session& session);
  std::string eventLogMenuItem(bool selected);
  // The delivered event-log events, newest first; each is "is-new" on its first showing only.
  std::string eventLogTable();

  // The "Managed Configuration Status" cell, every stored text escaped.
  std::string renderVamcStatus();
  static std::string architectureText();

  // --- "/objective": the objectives of the audit mode in use and the file- and registry-access
  // policies, with their deletion, moves and the hand-over of additions and changes to the form
  // pages (objective_page.cpp).
  void objectivePage(const http::server::request& req, http::server::reply& rep,
                     Vexlo::Session& session);
  // The list page's form in basic and in advanced mode.
  Vexlo::Form buildObjectiveForm();
  Vexlo::Form buildAdvObjectiveForm();
  // The rows of the FAM (RAM) table: their buttons and the hidden counter go into `form`. The walk
  // stops at the first missing or malformed policy; a malformed one gets an error row.
  std::string renderFamPolicyRows(Vexlo::Form& form);
  std::string renderRamPolicyRows(Vexlo::Form& form);
  // Removes the entry a row button names (`kind` "Audit", "FAM", "RAM" or "Unknown") and closes
  // the gap in its numbered list, in memory. False with the reason in `error_text`, and nothing
  // changed, when the number is 0 or the policy's audit entries cannot be removed.
  bool deletePolicy(const std::string& button_name, const std::string& kind,
                    std::string& error_text);
  bool deleteAdvPolicy(const std::string& button_name, const std::string& kind,
                       std::string& error_text);
  // Whether the last rendering of the list showed at least one FAM (RAM) policy.
  bool hasFilePolicies() const { return has_file_policies_; }
  bool hasRegistryPolicies() const { return has_registry_policies_; }

  // --- "/setobjective": the form of one basic objective (objective_form.cpp).
  void setObjectivePage(const http::server::request& req, http::server::reply& rep,
                        Vexlo::Session& session);
  // The form showing `record`; `number` becomes the hidden objective_count (`second` is unused).
  Vexlo::Form buildObjectiveEditForm(const AuditObjective& record, const std::string& number,
                                     const std::string& second, bool is_new);
  // Stores the validated form as objective `number`. Throws Vexlo::ValidationException with the
  // text the page shows when the form cannot be stored (nothing is written then).
  bool saveObjectiveForm(Vexlo::Form& form, bool is_new, std::int32_t number);

 protected:
  // The service's event-log engine, whose readers and writers the objective pages use; null when
  // this build has none.
  virtual Core* eventLogCore();

 private:
  // Builds the page handlers of the modules the service runs, with their menu entries.
  void buildModuleHandlers(const ModuleWebHandlerMakers& makers);
  // eventLogCore(), or std::runtime_error when there is none.
  Core& core();
  std::string renderPolicyRows(Vexlo::Form& form, bool registry);
  Vexlo::Form buildListForm(bool advanced);
  bool deleteFromList(const std::string& objective_section, const std::string& button_name,
                      const std::string& kind, std::string& error_text);
  // The actions of a validated post of the list; false when the post asks for none.
  bool runListAction(bool advanced, Vexlo::Form& form, http::server::reply& rep,
                     Vexlo::Session& session);
  void moveObjective(bool advanced, bool up, const std::string& button_name, Vexlo::Form& form);

  Vexlo::AgentService& core_service_;
  WindowsAgentConfiguration& configuration_;
  // Built in the constructor, read only afterwards.
  std::unique_ptr<ModuleWebHandlers> file_web_handlers_;
  std::unique_ptr<ModuleWebHandlers> registry_web_handlers_;
  std::unique_ptr<ModuleWebHandlers> log_audit_web_handlers_;
  bool show_event_xml_ = false;
  std::atomic<bool> has_file_policies_{false};
  std::atomic<bool> has_registry_policies_{false};
};
