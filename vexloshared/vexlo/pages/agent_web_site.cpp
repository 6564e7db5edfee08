// vexlo/pages/agent_web_site.cpp
#include "vexlo/pages/agent_web_site.h"

#include <array>
#include <cstdio>
#include <utility>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/pages/agent_service_view.h"
#include "vexlo/pages/build_id.h"
#include "vexlo/pages/page_forms.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/event_source_id.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "web/web_assets.h"

namespace Vexlo {
namespace {

using http::server::reply;
using http::server::request;

// The persistent value of SCRIPTS, set once by the constructor. It shows whenever renderPage is
// called without scripts.
constexpr char kNoScripts[] = "<!-- No scripts for this page -->";

// Shown on every page while the console serves this machine only (no password yet).
constexpr char kLoopbackNotice[] =
    "<div class=\"loopback-notice\"><i class='fa fa-info-circle'></i> This console answers this "
    "machine only until a password is set on <a href=\"/remote\">Access Configuration</a>.</div>";

// The legend to the origin codes in the policy columns. Its colour classes match those
// moduleStatusBadge gives the same codes, so a new or recoloured origin needs a change in both
// places.
constexpr char kPolicyDescription[] =
    "<div class=\"gpo-description-wrapper\">"
    "<h4>About Policies</h4>"
    "<ul>"
    "<li><span class='error'>Remote</span> - Remote Management</li>"
    "<li><span class='error'>SGP</span> - Super Group Policy</li>"
    "<li><span class='error'>AGP</span> - Agent Group Policy</li>"
    "<li><span class='success'>LR</span> - Local Registry</li>"
    "<li>D - Default Value</li>"
    "</ul>"
    "<p>Remote, SGP and AGP settings are read-only and can only be edited by group policy "
    "administrator</p>"
    "</div>";

// The served assets of the agent's console, in the two groups the routes are registered in.
constexpr std::array<const char*, 10> kPageAssets = {"/style.css",
                                                     "/auth_style.css",
                                                     "/vexlo_logo.png",
                                                     "/vexlo_logo.svg",
                                                     "/auth_vexlo_logo.svg",
                                                     "/select_arrow.png",
                                                     "/html5shiv.js",
                                                     "/libs.js",
                                                     "/libs_with_rickshaw.js",
                                                     "/auth_login.js"};
// Each path must equal the path of a built-in asset exactly, leading slash included. The array
// size is written out: if it were larger than the list, the rest would be null pointers, which
// addAsset cannot look up.
constexpr std::array<const char*, 7> kFontAssets = {"/favicon.ico",
                                                    "/FontAwesome.otf",
                                                    "/fontawesome_webfont.eot",
                                                    "/fontawesome_webfont.svg",
                                                    "/fontawesome_webfont.ttf",
                                                    "/fontawesome_webfont.woff",
                                                    "/fontawesome_webfont.woff2"};

// The settings calls take strings while the section and key names are string views, hence the
// copies here and in settingNumber.
std::string remoteText(AgentSettings& settings, std::string_view key) {
  return settings.getStringLocked(std::string(section::kRemote), std::string(key));
}

std::uint32_t settingNumber(AgentSettings& settings, std::string_view section_name,
                            std::string_view key) {
  return settings.getIntLocked(std::string(section_name), std::string(key));
}

}  // namespace

// `service` is used while the members are still being initialised, so it must not be null. The
// page frame and its mutex are declared before the banner, which is built on them; that order in
// the class has to stay.
AgentWebSite::AgentWebSite(AgentServiceView* service, AgentSettings* settings,
                           const std::string& cookie_name)
    : WebSite(cookie_name),
      page_template_(std::string(webTemplate("page_frame"))),
      service_(service),
      notifications_(page_template_, frame_mutex_, "NOTIFICATIONAREA_PERSIST",
                     "NOTIFICATIONAREA_NPERSIST"),
      settings_(settings),
      destination_manager_(&service->getDestinationManager()),
      login_template_(std::string(webTemplate("login_frame"))) {
  // A missing frame is logged but does not stop construction, so the site still registers its
  // routes.
  if (page_template_.text().empty() || login_template_.text().empty()) {
    VEXLO_LOG(log::general(), error)
        << "The console's page texts were not built into this program (run scripts/setup)";
  }
  debug_log_duration_ = 0;
  event_source_id_mode_ = settings_->getEventSourceIdMode();
  // The log-in state is cached here, before the request filter is installed, so no request can be
  // judged by the members' default values.
  login_required_ = settingNumber(*settings_, section::kRemote, remote_key::kAccessKey) != 0;
  agent_locked_ = settingNumber(*settings_, section::kState, state_key::kAgentLocked) != 0;
  login_attempts_ = static_cast<std::int32_t>(
      settingNumber(*settings_, section::kState, state_key::kLoginAttempts));
  const std::string auth = remoteText(*settings_, remote_key::kAccessKeyAuth);
  // With no stored record the password stays unset. passwordRequired() is then false even if the
  // access key is on, and the loopback notice below is shown.
  if (!auth.empty()) {
    password_auth_.SetFromString(auth);
  }

  setObjectiveMenu();
  // The optional menu items start hidden; a later call with true shows one on all pages, since the
  // frame is shared.
  setLogMenu(false);
  addLogFilterMenu(false);
  addFimMenu(false);
  addRimMenu(false);
  addUsersMenu(false);
  // These names have no menu method of their own, so they are blanked directly, which gives their
  // places in the frame a value from the first rendering.
  for (const char* name : {"display_users", "display_groups", "display_group_members"}) {
    setPageVariable(name, "");
  }
  addGeneralMenu(false);
  hideLookupEventIdMenu();
  clearMssqlMenu();
  for (const char* name : {"viewExEvents_MSSQL", "domain_info", "last_logins"}) {
    setPageVariable(name, "");
  }
  addAuditPolicyMenu(false);

  setPageVariable("SCRIPTS", kNoScripts);
  setPageVariable("config_status", "applied");
  // The server serves loopback clients only until a password is set; the pages say so.
  setPageVariable("LOOPBACK_NOTICE",
                  login_required_ && password_auth_.isSet() ? "" : kLoopbackNotice);
  setLoginFrameVariables();
  registerRoutes();
  // The filter holds a plain pointer to this site and runs on the web-server threads, so it must
  // not be called once the site is gone.
  setRequestFilter([this](const request& req, reply& rep, Session& session) {
    return requestFilter(req, rep, session);
  });

  // No lock is taken for the debug-log values here: they are guarded by their mutex only after
  // construction, when other threads can reach them.
  debug_log_path_ = settings_->getStringLocked(std::string(section::kState),
                                               std::string(state_key::kDebugLogPath));
  debug_log_duration_ = static_cast<std::int32_t>(
      settingNumber(*settings_, section::kState, state_key::kDebugLogDuration));
  // The certificate in use now is the one to fall back on when a commit names a missing one.
  web_cert_id_ = settings_->getStringLocked(std::string(section::kCertificate),
                                            std::string(certificate_key::kWebCertID));
}

AgentWebSite::~AgentWebSite() = default;

// Runs once, from the constructor. Assets are looked up by path in the built-in table, and page
// handlers are wrapped so that the base site can call them as plain functions.
void AgentWebSite::registerRoutes() {
  // The keys are views into the asset table's own paths, and the map is used only during this
  // call.
  std::map<std::string_view, const WebAsset*> assets;
  for (const WebAsset& asset : webAssets()) {
    assets[asset.path] = &asset;
  }
  const auto addAsset = [&](const char* path) {
    const auto found = assets.find(path);
    if (found == assets.end()) {
      // One missing asset costs only its own route; the rest are still registered.
      VEXLO_LOG(log::general(), error)
          << "The console asset " << path << " was not built into this program";
      return;
    }
    addStatic(path, found->second->bytes.data(), found->second->bytes.size(),
              std::string(found->second->content_type));
  };
  // Turns a member function into the callable addPage takes. The member pointer is resolved on
  // each request and not here, so a virtual handler reaches the derived site's override although
  // that part of the object does not exist yet during registration.
  const auto page = [this](void (AgentWebSite::*handler)(const request&, reply&, Session&)) {
    return [this, handler](const request& req, reply& rep, Session& session) {
      (this->*handler)(req, rep, session);
    };
  };

  addRedirect("/", "/status");
  for (const char* path : kPageAssets) {
    addAsset(path);
  }
  addPage("/network", page(&AgentWebSite::networkPage), "text/html");
  // The other page routes of this table arrive with their pages; until then they answer 404.
  addPage("/auth/login", page(&AgentWebSite::loginPage), "text/html");
  // The same handler as "/auth/login", so both addresses show the log-in page.
  addPage("/auth", page(&AgentWebSite::loginPage), "text/html");
  addPage("/auth/validate", page(&AgentWebSite::validateLogin), "text/html");
  for (const char* path : kFontAssets) {
    addAsset(path);
  }
  // Virtual: the agent's own site's pages are the ones that run.
  addPage("/status", page(&AgentWebSite::statusPage), "text/html");
  addPage("/restart", page(&AgentWebSite::restartPage), "text/html");
  addPage("/stats", page(&AgentWebSite::statsPage), "text/html");
  addPage("/vexlolog", page(&AgentWebSite::debugLogAction), "text/html");
  addPage("/remote", page(&AgentWebSite::remotePage), "text/html");
  addPage("/agentlog", page(&AgentWebSite::agentLogPage), "text/html");
  addPage("/certificate", page(&AgentWebSite::certificatePage), "text/html");
  // The one page route in this table that answers with JSON; the others are HTML.
  addPage("/api/v2/config", page(&AgentWebSite::configApi), "application/json");
}

// ---------------------------------------------------------------------------------------------
// The frame

std::string AgentWebSite::renderPage(Session& session, const std::string& content,
                                     const std::string& scripts) {
  // The token is fetched before the frame lock is taken, so making one does not hold up the
  // rendering of other pages.
  const std::string token = restartToken(session);
  // Setting the values and rendering must be one locked step. If the lock were released in
  // between, another thread could render this request's content and token into its own page.
  std::lock_guard<std::mutex> lock(frame_mutex_);
  page_template_.set("RESTART_TOKEN", token, Template::kOneRendering);
  page_template_.set("CONTENT", content, Template::kOneRendering);
  // Without scripts the variable is left alone, and the persistent text set by the constructor
  // shows.
  if (!scripts.empty()) {
    page_template_.set("SCRIPTS", scripts, Template::kOneRendering);
  }
  return page_template_.render();
}

// The value stays for all later pages of all sessions, so nothing that belongs to one request may
// be set this way. The mutex is not recursive: a caller already holding the frame lock would block
// for good.
void AgentWebSite::setPageVariable(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  page_template_.set(name, value, Template::kPersistent);
}

// Hiding an item stores an empty text, which also replaces a link set earlier. The path and text
// go into the markup unescaped; the callers here pass literals.
void AgentWebSite::setMenuItem(const char* variable, const char* path, const char* text,
                               bool show) {
  setPageVariable(variable, show ? std::string("<li><a href=\"") + path + "\">" + text + "</a></li>"
                                 : std::string());
}

// The one menu item that cannot be hidden, as it takes no flag.
void AgentWebSite::setObjectiveMenu() {
  setMenuItem("objective_page", "/objective", "Audit Policy Configuration", true);
}
void AgentWebSite::setLogMenu(bool show) {
  setMenuItem("log_page", "/log", "Log Configuration", show);
}
void AgentWebSite::addLogFilterMenu(bool show) {
  setMenuItem("filter_page", "/filter", "Log Filter Configuration", show);
}
void AgentWebSite::addFimMenu(bool show) {
  setMenuItem("fim_page", "/fim", "File Integrity Monitoring", show);
}
void AgentWebSite::addRimMenu(bool show) {
  setMenuItem("rim_page", "/rim", "Registry Integrity Monitoring", show);
}
void AgentWebSite::addUsersMenu(bool show) {
  setMenuItem("users_and_members", "/UsersAndMembers", "Users And Members", show);
}
void AgentWebSite::addGeneralMenu(bool show) {
  setMenuItem("general_configuration", "/general", "General Configuration", show);
}
void AgentWebSite::addAuditPolicyMenu(bool show) {
  setMenuItem("viewAdvAuditPolicy_page", "/ViewAdvAuditPolicy", "View System Audit Policies", show);
}
void AgentWebSite::hideLookupEventIdMenu() { setPageVariable("lookup_evenID", ""); }
void AgentWebSite::clearMssqlMenu() { setPageVariable("enumerate_MSSQL", ""); }
// The constructor blanks the same six names in two loops; a name added here belongs there as well.
void AgentWebSite::clearExtraMenus() {
  for (const char* name : {"viewExEvents_MSSQL", "display_users", "display_groups",
                           "display_group_members", "domain_info", "last_logins"}) {
    setPageVariable(name, "");
  }
}

// Takes the frame lock itself, so it must be called without it. The OS name stays in the frame,
// while the class is blanked for the next rendering only.
void AgentWebSite::setOsVariables() {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  page_template_.set("OS", settings_->getOSName(), Template::kPersistent);
  page_template_.set("OSCSSCLASS", "", Template::kOneRendering);
}

// Each value is set under its own short lock, so a page rendered meanwhile may show some of the
// new values and some of the old.
void AgentWebSite::setFrameVariables() {
  setPageVariable("FULL_VERSION", settings_->getVersion() + "-" + std::string(buildId()));
  setOsVariables();
  const std::time_t now = nowSeconds();
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900, so 124 gives 2024. The time comes from the site's clock and is read
  // as local time.
  setPageVariable("COPYRIGHT_YEAR", std::to_string(local.tm_year + 1900));
  setPageVariable("agent_product_name", settings_->getProductName());
  setPageVariable("AGENT_PRODUCT_STATIC_NAME", settings_->getPackagePrefix());
  setPageVariable("AGENT_DOCUMENTATION_ID", settings_->getAgentCode());
  setPageVariable("VENDOR", settings_->getVendorCode());
}

// ---------------------------------------------------------------------------------------------
// Shared helpers

void AgentWebSite::addWarning(const std::string& text) {
  if (!text.empty()) {
    notifications_.add(text, NotificationArea::kWarning, 1);
  }
}

// Clearing comes first and removes whatever the banner held, so a caller that wants a message of
// its own must set it afterwards.
void AgentWebSite::setConfigStatus(bool pending) {
  notifications_.clear();
  if (pending) {
    notifications_.add("Changes have been updated but not yet applied", NotificationArea::kNotice,
                       1);
  }
  setPageVariable("config_status", pending ? "pending" : "applied");
}

// Control returns in three ways: `save` stored the form, `save` answered by itself, or it threw
// one of the two exceptions caught here. Any other exception passes through to the caller.
bool AgentWebSite::postSettingsForm(const char* area, const std::string& page, reply& rep,
                                    const std::function<bool()>& save) {
  try {
    // The form shows what it stores: a default in force over a refused stored value is stored too.
    PostedValues posted;
    // `save` has already filled the reply, as agentLogPage does for an empty export path. Nothing
    // is marked as pending, and true tells the caller to add nothing.
    if (!save()) {
      return true;
    }
    setConfigStatus(true);
    VEXLO_LOG(log::general(), info) << area << kRestartRequired;
    // Has to follow setConfigStatus, which clears the banner and would take this message with it.
    notifications_.replace(kSettingsUpdated, NotificationArea::kSuccess);
    // The post is answered with a redirect, so reloading the page asks for it again instead of
    // repeating the post.
    rep.redirect(page);
    return true;
  } catch (const ValidationException& failure) {
    notifications_.replace(failure.what(), NotificationArea::kError);
  } catch (const SessionFormMissing&) {
    notifications_.replace(kSessionInvalid, NotificationArea::kWarning);
  }
  // Reached only after one of the two caught exceptions, so the banner already holds the reason
  // when the caller shows its page.
  return false;
}

void AgentWebSite::updateServiceStatus() { service_->subscribeCores(); }

void AgentWebSite::renderEventSourceIdRow(Template& page) {
  std::string id;
  std::string row;
  // The id is asked for only when the mode is on. The row is set either way, because an empty text
  // is what removes it from the page.
  if (event_source_id_mode_ != 0 && settings_->getEventSourceId(id)) {
    row = "<tr><td>Event Source ID</td><td>" + htmlEscapeWithApostrophe(id) + "</td></tr>";
  }
  page.set("EventSourceIdRow", row, Template::kOneRendering);
}

std::string AgentWebSite::renderPolicyDescription() {
  Template description(kPolicyDescription);
  return description.render();
}

// D and the plain form give the bare code, and LR gets the success colour. Everything else counts
// as a read-only layer and gets the warning icon, so a new editable origin would need a branch of
// its own.
std::string AgentWebSite::moduleStatusBadge(const std::string& origin, bool plain) {
  if (plain || origin == "D") {
    return origin;
  }
  if (origin == "LR") {
    return "<span class='success'>LR</span>";
  }
  return "<span class='error'><i class='fa fa-exclamation-triangle'></i>" + origin + "</span>";
}

// `field` must be the id of the input. For a field named Key the icon gets the id Key_EYE and
// points at #Key, which ties the click to that one input.
std::string AgentWebSite::passwordEyeToggle(const std::string& field) {
  return "<span id=\"" + field + "_EYE\" name=\"" + field + "_EYE\" toggle=\"#" + field +
         "\" class=\"fa fa-fw fa-eye eye-icon toggle-password\"></span>";
}

// 843 seconds give 14 whole minutes and 843 - 840 = 3 left over: "14 minutes and 3 seconds". 120
// gives "2 minutes" and 45 gives "45 seconds"; 0 takes the first branch and gives "0 seconds".
std::string AgentWebSite::remainingTimeText(std::int64_t seconds) {
  const std::int64_t minutes = seconds / 60;
  const std::int64_t rest = seconds - 60 * minutes;
  if (minutes == 0) {
    return std::to_string(seconds) + " seconds";
  }
  if (rest == 0) {
    return std::to_string(minutes) + " minutes";
  }
  return std::to_string(minutes) + " minutes and " + std::to_string(rest) + " seconds";
}

// Kind and text come from a single read of the record, so they belong together. A kind other than
// 1 or 2 gives an empty text, but its number is still passed on.
void AgentWebSite::getEventSourceIdText(std::int32_t& type, std::string& text) {
  const EventSourceIdRecord record = settings_->getEventSourceIdRecord();
  type = record.type;
  text = record.type == 1 ? record.idText : record.type == 2 ? record.registryPath : "";
}

// Test and change happen under one lock, so of two restart posts arriving together exactly one
// gets true.
bool AgentWebSite::beginRestart() {
  std::lock_guard<std::mutex> lock(restart_mutex_);
  if (restarting_) {
    return false;
  }
  restarting_ = true;
  return true;
}

bool AgentWebSite::isRestarting() {
  std::lock_guard<std::mutex> lock(restart_mutex_);
  return restarting_;
}

// Reads the text once, one character at a time, building up the current number. Blanks, stars and
// commas all end a number, so "4624,4625 *" passes and "12 34" is two numbers; a minus sign or a
// tab fails.
bool isNumberListString(const std::string& text) {
  // An event id is 16 bits wide: a longer number would match nothing, or the wrong id once cut.
  constexpr std::uint32_t kLargestEventId = 65535;
  std::uint32_t number = 0;
  bool in_number = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      // The first digit after a separator starts a new number, so nothing is carried over from the
      // one before.
      number = in_number ? number * 10 + static_cast<std::uint32_t>(c - '0')
                         : static_cast<std::uint32_t>(c - '0');
      in_number = true;
      // Tested after every digit, which also rules out overflow: the value is at most 65535 before
      // it is multiplied, so it never exceeds 655359. "70000" fails at its fifth digit, while
      // leading zeros do no harm.
      if (number > kLargestEventId) {
        return false;
      }
      continue;
    }
    in_number = false;
    if (c != ' ' && c != '*' && c != ',') {
      return false;
    }
  }
  return true;
}

}  // namespace Vexlo
