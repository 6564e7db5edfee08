// VexloEventCollector/site/windows_agent_web_site.cpp
#include "VexloEventCollector/site/windows_agent_web_site.h"

#include <openssl/opensslv.h>

#include <chrono>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/service/agent_service.h"
#include "VexloEventCollector/site/audit_category_labels.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/pages/build_id.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/template.h"
#include "web/web_assets.h"

namespace {

using http::server::reply;
using http::server::request;

// This agent's own assets: the jQuery and jsTree its forms use.
constexpr const char* kFormAssets[] = {
    "/jstree_style.min.css", "/jquery3.5.1.min.js", "/jstree.min.js",
    "/throbber.gif",         "/32px.png",           "/40px.png"};

// The names between @@@ are filled in by statusPage. The build ID cell sets two of them side by
// side, and the second brings its own hyphen: version 1.2.3 with build abc reads 1.2.3-abc.
// EventSourceIdRow stands outside any row because it is replaced by a complete one or by nothing a
// row would need.
constexpr char kStatusPage[] =
    "<h1 class=\"main-header\">Agent Status</h1>\n"
    "<h3 class=\"center\">Welcome to @@@agent_product_name@@@</h3>\n"
    "<table class=\"center flex-width table-agent-status no-head\">\n"
    "<tr><td>Agent Name</td><td>@@@agent_name@@@</td></tr>\n"
    "<tr><td>Version</td><td>@@@agent_version@@@</td></tr>\n"
    "<tr><td>Build ID</td><td>@@@agent_version@@@@@@BUILD_ID@@@</td></tr>\n"
    "<tr><td>Architecture Type</td><td>@@@arch_type@@@</td></tr>\n"
    "<tr><td>Machine</td><td>@@@machine@@@</td></tr>\n"
    "<tr><td>Current User</td><td>@@@current_user@@@</td></tr>\n"
    "<tr><td>OS Version</td><td>@@@windows_version@@@</td></tr>\n"
    "<tr><td>Current Time</td><td>@@@current_time@@@</td></tr>\n"
    "<tr><td>Build Date</td><td>@@@build_date@@@</td></tr>\n"
    "<tr><td>OpenSSL Version</td><td>@@@openssl_version@@@</td></tr>\n"
    "<tr><td>Managed Configuration Status</td><td>@@@MASTER_CONFIG_INFO@@@</td></tr>\n"
    "@@@EventSourceIdRow@@@\n"
    "</table>\n";

// The agent-manager client stores its status line as HTML it builds itself; only those lines are
// shown as HTML. Any other stored text is shown as text, whoever wrote it.
std::string statusHtmlOrText(const std::string& stored) {
  // Must match the stored lines character by character, down to the number of dots. A line that
  // differs is escaped, and the page then shows its tags as text.
  static constexpr const char* kOwnLines[] = {"<p style=\"color:green;\">ACTIVE</p>",
                                              "<p style=\"color:red;\">Pending...</p>",
                                              "<p style=\"color:red;\">Retrying....</p>"};
  for (const char* line : kOwnLines) {
    if (stored == line) {
      return stored;
    }
  }
  return Vexlo::htmlEscapeWithApostrophe(stored);
}

}  // namespace

// Sets up the menus, then the static assets, the pages and last the module handlers. The service
// and the settings are used again by later requests, so both must outlive the site.
WindowsVexloAgentWebSite::WindowsVexloAgentWebSite(Vexlo::AgentService& service,
                                                   WindowsAgentConfiguration& settings,
                                                   const ModuleWebHandlerMakers& module_pages)
    : AgentWebSite(&service, &settings, settings.getProductShortName()),
      core_service_(service),
      configuration_(settings) {
  addGeneralMenu(false);
  hideLookupEventIdMenu();
  clearMssqlMenu();
  addAuditPolicyMenu(false);
  addUsersMenu(false);
  show_event_xml_ = configuration_.isEventXmlEnabled();
  updateServiceStatus();

  // An index by path for the lookups below. It holds views and pointers into the program's asset
  // table, not copies, and is needed only while the constructor runs.
  std::map<std::string_view, const Vexlo::WebAsset*> assets;
  for (const Vexlo::WebAsset& asset : Vexlo::webAssets()) {
    assets[asset.path] = &asset;
  }
  for (const char* path : kFormAssets) {
    const auto found = assets.find(path);
    // A missing asset is logged and left out, and the site still starts without it.
    if (found == assets.end()) {
      VEXLO_LOG(Vexlo::log::general(), error)
          << "The console asset " << path << " was not built into this program";
      continue;
    }
    addStatic(path, found->second->bytes.data(), found->second->bytes.size(),
              std::string(found->second->content_type));
  }

  // The status page answers at "/" too; the other routes of this site arrive with their pages
  // and answer 404 until then. The latest-events page reloads itself through its companion.
  const auto status = [this](const request& req, reply& rep, Vexlo::Session& session) {
    statusPage(req, rep, session);
  };
  addPage("/", status, "text/html");
  addPage("/status", status, "text/html");
  addPage(
      "/eventlog",
      [this](const request& req, reply& rep, Vexlo::Session& session) {
        eventLogPage(req, rep, session);
      },
      "text/html");
  addPage(
      "/eventlogAutoRefresh",
      [this](const request& req, reply& rep, Vexlo::Session& session) {
        eventLogAutoRefreshPage(req, rep, session);
      },
      "text/html");
  addPage(
      "/objective",
      [this](const request& req, reply& rep, Vexlo::Session& session) {
        objectivePage(req, rep, session);
      },
      "text/html");
  addPage(
      "/setobjective",
      [this](const request& req, reply& rep, Vexlo::Session& session) {
        setObjectivePage(req, rep, session);
      },
      "text/html");
  addPage(
      "/UsersAndMembers",
      [this](const request& req, reply& rep, Vexlo::Session& session) {
        ShowUsersAndMembers(req, rep, session);
      },
      "text/html");
  addPage(
      "/general",
      [this](const request& req, reply& rep, Vexlo::Session& session) {
        generalPage(req, rep, session);
      },
      "text/html");
  addPage(
      "/ViewAdvAuditPolicy",
      [this](const request& req, reply& rep, Vexlo::Session& session) {
        viewAdvAuditPolicyPage(req, rep, session);
      },
      "text/html");
  // The four account pages share one signature, so a table of member pointers replaces four
  // separate lambdas.
  const std::pair<const char*, void (WindowsVexloAgentWebSite::*)(const request&, reply&,
                                                                   Vexlo::Session&)>
      account_texts[] = {{"/LocalUsers", &WindowsVexloAgentWebSite::ShowLocalUsers},
                         {"/DomainUsers", &WindowsVexloAgentWebSite::ShowDomainUsers},
                         {"/LocalGroupMembers", &WindowsVexloAgentWebSite::ShowLocalGroupMembers},
                         {"/DomainGroupMembers", &WindowsVexloAgentWebSite::ShowDomainGroupMembers}};
  // Account names are UTF-8; plain text carries no charset of its own, and without one a browser
  // reads it as windows-1252.
  for (const auto& [route, handler] : account_texts) {
    // The handler is captured by value: the lambda is called long after this table has gone out of
    // scope.
    addPage(
        route,
        [this, handler](const request& req, reply& rep, Vexlo::Session& session) {
          (this->*handler)(req, rep, session);
        },
        "text/plain; charset=utf-8");
  }
  addPage(
      "/setAdvObjective",
      [this](const request& req, reply& rep, Vexlo::Session& session) {
        setAdvObjectivePage(req, rep, session);
      },
      "text/html");
  addPage(
      "/setfam",
      [this](const request& req, reply& rep, Vexlo::Session& session) {
        setFamPage(req, rep, session);
      },
      "text/html");
  addPage(
      "/setram",
      [this](const request& req, reply& rep, Vexlo::Session& session) {
        setRamPage(req, rep, session);
      },
      "text/html");
  // An open latest-events page reloads itself through its companion, which keeps no session
  // alive: the session ends 900 seconds after the last page the user asked for.
  addSessionLifetimeRule("/eventlog", {900, "/eventlogAutoRefresh"});
  // Comes last because the makers are handed this site and should find its own menus and pages in
  // place.
  buildModuleHandlers(module_pages);
}

WindowsVexloAgentWebSite::~WindowsVexloAgentWebSite() {
  // The handlers point into this site; they go first, in the reverse order of their making.
  log_audit_web_handlers_.reset();
  registry_web_handlers_.reset();
  file_web_handlers_.reset();
}

// Makes the handlers of the file, registry and log audit modules, in that order, and the
// destructor releases them in reverse; a further handler needs its place in both. A module that is
// not found, or for which no maker was passed, is passed over and its pages and menu entries stay
// away.
void WindowsVexloAgentWebSite::buildModuleHandlers(const ModuleWebHandlerMakers& makers) {
  Vexlo::Loadable::Registry& modules = core_service_.getModules();
  Vexlo::EventBufferRegistry& buffers = core_service_.getEventBuffers();
  // A module's menu entries show only once its pages exist, so no entry leads to a 404.
  if (const auto module = findFileModule(modules); module && makers.file) {
    // The assignment inside the condition is meant: it keeps the handler and tests it at once. A
    // maker that returns null leaves the menu as the constructor set it.
    if ((file_web_handlers_ = makers.file(module, *this, buffers))) {
      addFimMenu(true);
    }
  }
  if (const auto module = findRegistryModule(modules); module && makers.registry) {
    if ((registry_web_handlers_ = makers.registry(module, *this, buffers))) {
      addRimMenu(true);
    }
  }
  if (const auto module = findLogAuditModule(modules); module && makers.log_audit) {
    if ((log_audit_web_handlers_ = makers.log_audit(module, *this, buffers))) {
      setLogMenu(true);
      addLogFilterMenu(true);
    }
  }
}

// The text is fixed as "AMD64 binary on 64 bit arch"; nothing is asked of the host. statusPage can
// therefore put it into the page without escaping.
std::string WindowsVexloAgentWebSite::architectureText() {
  return "AMD64 binary on " + std::to_string(64) + " bit arch";
}

// Fills kStatusPage anew for each request, so the time, the user and the configuration state are
// those of the moment, and hands the result to renderPage for the frame around it.
void WindowsVexloAgentWebSite::statusPage(const request&, reply& rep, Vexlo::Session& session) {
  updateServiceStatus();
  Vexlo::System& system = *Vexlo::System::instance();
  // Every value is shown as text: host facts and the agent manager's texts (which come from
  // server replies) may hold markup.
  const auto text = [](const std::string& value) { return Vexlo::htmlEscapeWithApostrophe(value); };
  Vexlo::Template page(kStatusPage);
  constexpr auto once = Vexlo::Template::kOneRendering;
  page.set("agent_product_name", text(configuration_.getProductName()), once);
  page.set("agent_name", text(configuration_.getProductShortName()), once);
  page.set("agent_version", text(configuration_.getVersion()), once);
  page.set("build_date", text(Vexlo::getBuildDate()), once);
  page.set("machine", text(Vexlo::getFullHostName()), once);
  page.set("arch_type", architectureText(), once);
  page.set("current_user", text(system.getProcessUser()), once);
  page.set("windows_version", text(system.getOsName()), once);
  // The release this build was compiled against, fixed when it was built.
  page.set("openssl_version", text(OPENSSL_VERSION_TEXT), once);
  // The leading hyphen joins the build to the version that stands just before it in the same cell.
  page.set("BUILD_ID", "-" + std::string(Vexlo::buildId()), once);
  // Not passed through text(): this is finished HTML whose values renderVamcStatus has already
  // escaped, and escaping it again would show the table's tags.
  page.set("MASTER_CONFIG_INFO", renderVamcStatus(), once);
  renderEventSourceIdRow(page);
  page.set("current_time", text(currentTimeText(std::chrono::system_clock::now())), once);
  rep.content = renderPage(session, page.render());
}

// Asks for the agent's ID, then its group, then its master configuration, and answers with a plain
// sentence at the first one missing. Only when all are there does it build the table. The result
// is HTML, ready to be placed in the status page.
std::string WindowsVexloAgentWebSite::renderVamcStatus() {
  const auto state = [this](const char* key) {
    return configuration_.getStringLocked("State", key);
  };
  if (state("AgentID").empty()) {
    return "Off";
  }
  const std::string group = state("ConfigGroupName");
  // The ID and the name are both required, so a half-filled assignment is reported as none.
  if (state("ConfigGroupID").empty() || group.empty()) {
    return "Vexlo is not assigned a configuration group";
  }
  const std::string master = state("MasterConfigName");
  const std::string version = state("MasterConfigVersion");
  // Version "0.0.0" counts as no master configuration even when an ID and a name are stored.
  if (state("MasterConfigID").empty() || master.empty() || version == "0.0.0") {
    return "Vexlo is not assigned a master configuration";
  }
  Vexlo::Template rows(
      "<table class=\"vamc-status\">"
      "<tr><td>VAMC Configuration Group</td><td>@@@VAMC_CONFIG_GROUP_NAME@@@</td></tr>"
      "<tr><td>Master Configuration Info.</td>"
      "<td>@@@VAMC_MASTER_NAME@@@ : @@@VAMC_MASTER_VERSION@@@</td></tr>"
      "<tr><td>Last Configuration Check Time</td><td>@@@VAMC_MASTER_GROUP_CHECK_TIME@@@</td></tr>"
      "<tr><td>Last Configuration Apply Time</td><td>@@@VAMC_MASTER_GROUP_APPLY_TIME@@@</td></tr>"
      "<tr><td>VAMC Status</td><td>@@@VAMC_MASTER_GROUP_STATUS@@@</td></tr>"
      "</table>");
  constexpr auto once = Vexlo::Template::kOneRendering;
  const auto text = [](const std::string& value) { return Vexlo::htmlEscapeWithApostrophe(value); };
  rows.set("VAMC_CONFIG_GROUP_NAME", text(group), once);
  rows.set("VAMC_MASTER_NAME", text(master), once);
  rows.set("VAMC_MASTER_VERSION", text(version), once);
  rows.set("VAMC_MASTER_GROUP_CHECK_TIME", text(state("LastMasterConfigCheckTime")), once);
  rows.set("VAMC_MASTER_GROUP_APPLY_TIME", text(state("LastMasterConfigApplyTime")), once);
  // The one value that may be HTML. It goes through statusHtmlOrText, which lets the known status
  // lines keep their colour and escapes any other text.
  rows.set("VAMC_MASTER_GROUP_STATUS", statusHtmlOrText(state("MasterConfigError")), once);
  return rows.render();
}

// Saves the settings, reports what could not be saved, checks the web certificate and stops the
// core. The stop comes last, so the earlier steps still run with the service up. Unsaved changes
// do not hold back the restart; they are logged and named to the user.
void WindowsVexloAgentWebSite::commitSettings() {
  configuration_.save();
  // The save stored what it could and logged each change it could not, as did the saves of
  // other pages before it; the restart page names them all, as the next run starts without them.
  const std::vector<Vexlo::UnsavedChange> unsaved = configuration_.unsavedSinceLoad();
  if (!unsaved.empty()) {
    std::vector<std::string> named;
    // Turns each change into its display text here, as the restart page gets the finished list and
    // not the change records.
    for (const auto& change : unsaved) {
      named.push_back(Vexlo::unsavedChangeText(change));
    }
    VEXLO_LOG(Vexlo::log::general(), error)
        << "The settings were not all saved before the restart: " << named.size()
        << " change(s) are not applied";
    // The list is moved away, so the count in the log message has to be taken before this line.
    noteUnappliedChanges(std::move(named));
  }
  verifyWebCertificate();
  core_service_.StopCore();
}
