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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "vexlo/events/event_buffer.h"
#include "vexlo/foundation/module.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/pages/module_web_handlers.h"

class AuditObjective;             // VexloEventCollector/eventlog/audit_objective.h
class Core;                       // VexloEventCollector/eventlog/core.h
class FAM_RAM_POLICY;             // VexloEventCollector/configuration/access_policy.h
class WindowsAgentConfiguration;  // VexloEventCollector/configuration/windows_agent_configuration.h
class WindowsVexloAgentWebSite;

namespace Vexlo {
class AgentService;  // VexloEventCollector/service/agent_service.h
class Event;         // vexlo/events/event.h
class Form;          // vexlo/web/form.h
}  // namespace Vexlo
namespace form_page {
struct FormTarget;         // VexloEventCollector/site/form_page_support.h
struct ObjectiveFormKind;  // VexloEventCollector/site/form_page_support.h
}  // namespace form_page
namespace FIM {
class FileDriver;      // modules/fim/driver.h
class RegistryDriver;  // modules/fim/driver.h
}  // namespace FIM
namespace LogAudit {
class Driver;  // modules/logaudit/driver.h
}  // namespace LogAudit

// How the page handlers of each monitoring module are built (module, site, latest-events
// buffers). A module whose maker is empty, or whose maker builds nothing, gets no pages and no
// menu entries.
struct ModuleWebHandlerMakers {
  template <class Driver>
  using Maker = std::function<std::unique_ptr<ModuleWebHandlers>(
      std::shared_ptr<Vexlo::Module<Driver>>, Vexlo::AgentWebSite&,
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
  // The rows of the FAM (RAM) table: their buttons and the hidden counter go into `form`. Every
  // stored policy is listed; one the engine does not load (malformed, or after a gap) gets an
  // error row with its reason and a Delete control.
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
  // Stores the validated form: a new objective at the first free number, a change over the
  // objective the form was built from (refused when that changed meanwhile). Throws
  // Vexlo::ValidationException with the text the page shows when the form cannot be stored or
  // the save did not store it (nothing is stored then).
  bool saveObjectiveForm(Vexlo::Form& form, const form_page::FormTarget& target);

  // --- "/UsersAndMembers" and the account pages it links to, which answer with text
  // (users_and_members_page.cpp). None reads the request or the session.
  void ShowUsersAndMembers(const http::server::request& req, http::server::reply& rep,
                           Vexlo::Session& session);
  void ShowLocalUsers(const http::server::request& req, http::server::reply& rep,
                      Vexlo::Session& session);
  void ShowDomainUsers(const http::server::request& req, http::server::reply& rep,
                       Vexlo::Session& session);
  void ShowLocalGroupMembers(const http::server::request& req, http::server::reply& rep,
                             Vexlo::Session& session);
  void ShowDomainGroupMembers(const http::server::request& req, http::server::reply& rep,
                              Vexlo::Session& session);

  // --- "/ViewAdvAuditPolicy": the system's advanced audit policy as a read-only tree
  // (audit_policy_view_page.cpp). A post only has to verify; it changes nothing.
  void viewAdvAuditPolicyPage(const http::server::request& req, http::server::reply& rep,
                              Vexlo::Session& session);
  // `form` with the tree of the current policy, the entry named `selection` (no case) selected;
  // a policy that cannot be read shows as a red paragraph instead.
  Vexlo::Form buildAdvAuditPolicyForm(Vexlo::Form form, const std::string& selection);

  // --- "/general": the agent-wide options of the event-log module (general_page.cpp).
  void generalPage(const http::server::request& req, http::server::reply& rep,
                   Vexlo::Session& session);
  // The form from the current settings; `scripts` receives the page's script.
  Vexlo::Form buildGeneralForm(std::string& scripts);
  // Writes the form's values to the settings in memory; values a policy imposes stay.
  void saveGeneralSettings(Vexlo::Form& form);
  // --- "/setAdvObjective": the form of one advanced objective, its events picked from the
  // system's audit categories (adv_objective_form.cpp).
  void setAdvObjectivePage(const http::server::request& req, http::server::reply& rep,
                           Vexlo::Session& session);
  // The form showing the objective `tree` (empty for a new one); `number` becomes the hidden
  // objective_count (`second` is unused). A system audit policy that cannot be read shows as a
  // red paragraph in place of the tree.
  Vexlo::Form buildAdvObjectiveEditForm(const boost::property_tree::ptree& tree,
                                        const std::string& number, const std::string& second,
                                        bool is_new);
  // Stores the validated form as saveObjectiveForm does. Throws Vexlo::ValidationException with
  // the text the page shows when the form cannot be stored.
  bool saveAdvObjectiveForm(Vexlo::Form& form, const form_page::FormTarget& target);

  // --- "/setfam" and "/setram": the form of one file- or registry-access policy
  // (policy_form.cpp). `family` is "FAM" or "RAM".
  void setFamPage(const http::server::request& req, http::server::reply& rep,
                  Vexlo::Session& session);
  void setRamPage(const http::server::request& req, http::server::reply& rep,
                  Vexlo::Session& session);
  void accessPolicyPage(const http::server::request& req, http::server::reply& rep,
                        Vexlo::Session& session, const std::string& family);
  // The form showing `record` (ignored when adding: a new policy shows the defaults); `number`
  // becomes the hidden count. The registry form throws Vexlo::ValidationException for a stored
  // path without a backslash or with an unknown root.
  Vexlo::Form buildFamPolicyForm(const FAM_RAM_POLICY& record, const std::string& number,
                                 bool adding);
  Vexlo::Form buildRamPolicyForm(const FAM_RAM_POLICY& record, const std::string& number,
                                 bool adding);
  // Adds the search-term fields, the buttons and addFAM, set from `record` unless adding.
  static void addPolicyMatchFields(Vexlo::Form& form, const FAM_RAM_POLICY& record, bool adding);
  // Checks the posted form and copies it into the empty `record` of its family. Throws
  // Vexlo::ValidationException with the message to show at the first check that fails.
  static bool readPolicyForm(const Vexlo::Form& form, FAM_RAM_POLICY& record);
  // Stores the validated form as a policy of the family: a new one at the first free number, a
  // change over the policy the form was built from (refused when that changed meanwhile). Throws
  // Vexlo::ValidationException; nothing is stored then.
  bool saveFamPolicy(Vexlo::Form& form, const form_page::FormTarget& target);
  bool saveRamPolicy(Vexlo::Form& form, const form_page::FormTarget& target);

 protected:
  // The service's event-log engine, whose readers and writers the objective pages use; null when
  // this build has none.
  virtual Core* eventLogCore();

 private:
  // Builds the page handlers of the modules the service runs, with their menu entries.
  void buildModuleHandlers(const ModuleWebHandlerMakers& makers);
  // eventLogCore(), or std::runtime_error when there is none.
  Core& core();
  // The stored text of each entry a list showed, by key: a delete or a move acts only on an
  // entry that still holds it.
  using ShownEntries = std::map<std::string, std::string>;
  std::string renderPolicyRows(Vexlo::Form& form, bool registry, ShownEntries* shown);
  Vexlo::Form buildListForm(bool advanced, ShownEntries* shown);
  // The numbers n of the values <section><n> the settings hold, in order.
  std::vector<std::int32_t> storedNumbers(const std::string& section);
  bool deleteFromList(const std::string& objective_section, const std::string& button_name,
                      const std::string& kind, std::string& error_text);
  // The actions of a validated post of the list; false when the post asks for none.
  bool runListAction(bool advanced, Vexlo::Form& form, const ShownEntries& shown,
                     http::server::reply& rep, Vexlo::Session& session);
  void moveObjective(bool advanced, bool up, const std::string& button_name, Vexlo::Form& form);
  // The request flow both objective forms share.
  void objectiveFormPage(const http::server::request& req, http::server::reply& rep,
                         Vexlo::Session& session, const form_page::ObjectiveFormKind& kind);
  Vexlo::Form buildPolicyForm(const FAM_RAM_POLICY& record, const std::string& number,
                              bool adding, bool registry);
  bool savePolicy(Vexlo::Form& form, const form_page::FormTarget& target, bool registry);

  Vexlo::AgentService& core_service_;
  WindowsAgentConfiguration& configuration_;
  // Built in the constructor, read only afterwards.
  std::unique_ptr<ModuleWebHandlers> file_web_handlers_;
  std::unique_ptr<ModuleWebHandlers> registry_web_handlers_;
  std::unique_ptr<ModuleWebHandlers> log_audit_web_handlers_;
  bool show_event_xml_ = false;
  std::atomic<bool> has_file_policies_{false};
  std::atomic<bool> has_registry_policies_{false};
  // The console serves requests on several threads. A delete moves every entry after it up a
  // number, one value at a time, and a check of what a list showed must still hold when its
  // change is made: the list page and the objective and policy forms run one at a time.
  std::mutex lists_mutex_;
};
