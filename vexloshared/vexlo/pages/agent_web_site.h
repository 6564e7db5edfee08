// vexlo/pages/agent_web_site.h
//
// AgentWebSite is the agent's web console: it owns the page frame every page renders into, the
// login frame and the message banner, caches the few settings the login and debug-log pages need,
// registers the console's assets and page routes, and gates every request (log-in, lock-out,
// restart in progress) before its route runs. The agent's own site derives from it and supplies
// the status page and the commit of the settings.
//
// Log-in: while Remote/AccessKey is on, one fixed user name and the console password (a
// PasswordAuth record in Remote/AccessKeyAuth) open a session. Failed attempts are counted for the
// whole agent; after Remote/MaxFailAttempt consecutive failures the console is locked for
// Remote/LockTime minutes. The count, the lock and its end (local time, "2024-Mar-05 14:07:33")
// live in the State section and are saved with every change, so a lock outlasts the run.
//
// Thread: one site serves every web-server thread. The page and login frames and the banner share
// one lock: a page fills its one-rendering values and renders under it, so no request's values
// reach another's page. The lock-out count and flag are checked and changed in one step under
// their own lock; the restart flag has its own. Time comes from the base site's clock, so a test
// moves sessions and locks alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "vexlo/delivery/destination_statistics.h"
#include "vexlo/foundation/character_boundary.h"
#include "vexlo/web/form.h"
#include "vexlo/web/notification_area.h"
#include "vexlo/web/password_auth.h"
#include "vexlo/web/template.h"
#include "vexlo/web/web_site.h"

namespace Vexlo {

class AgentServiceView;    // vexlo/pages/agent_service_view.h
class AgentSettings;       // vexlo/settings/agent_settings.h
class DestinationManager;  // vexlo/delivery/destination_manager.h
struct DestinationSettings;  // vexlo/events/destination_settings.h
class Field;               // vexlo/web/field.h
class Form;                // vexlo/web/form.h
struct ShownValues;        // vexlo/pages/page_forms.h
struct VAMServer;          // vexlo/events/destination_settings.h

class AgentWebSite : public WebSite {
 public:
  // The one user name of the console.
  static constexpr char kUserName[] = "qorth";
  static constexpr std::uint32_t kUserNameMaxLength = 256;
  static constexpr std::uint32_t kPasswordMaxLength = 128;

  // Reads the cached settings (Remote and State values, the console password) and registers the
  // routes. `service` and `settings` outlive the site. Throws the settings' exceptions when a
  // value cannot be read.
  AgentWebSite(AgentServiceView* service, AgentSettings* settings, const std::string& cookie_name);
  ~AgentWebSite() override;
  AgentWebSite(const AgentWebSite&) = delete;
  AgentWebSite& operator=(const AgentWebSite&) = delete;

  // --- What the agent's own site supplies.
  virtual void statusPage(const http::server::request& req, http::server::reply& rep,
                          Session& session) = 0;
  // A GET asks for a confirmation; a post carrying the session's token commits the settings and
  // answers with the page that waits for the next run. A commit that throws (it does so only
  // before it asks the service to end the run) leaves the console in service and says why.
  virtual void restartPage(const http::server::request& req, http::server::reply& rep,
                           Session& session);
  // Saves the settings and makes the service apply them. Throws only before it asks the service
  // to end the run. Changes the save could not store are handed to noteUnappliedChanges.
  virtual void commitSettings() = 0;
  // The status page's "Event Source ID" row (empty without an id in use), for one rendering.
  virtual void renderEventSourceIdRow(Template& page);
  // A non-empty text becomes a persistent warning on the banner.
  virtual void addWarning(const std::string& text);
  // The frame's OS variables.
  virtual void setOsVariables();

  // --- The frame. Pages render through renderPage, which holds the frame's lock; the banner
  // takes the same lock itself.
  NotificationArea& notifications() { return notifications_; }
  // The page frame with `content` (and `scripts`, when not empty) for this rendering only, its
  // restart forms carrying `session`'s token.
  std::string renderPage(Session& session, const std::string& content,
                         const std::string& scripts = {});
  // A persistent value of the page frame.
  void setPageVariable(const std::string& name, const std::string& value);

  // --- Menu items of the sidebar (persistent page-frame values).
  void setObjectiveMenu();
  void setLogMenu(bool show);
  void addLogFilterMenu(bool show);
  void addFimMenu(bool show);
  void addRimMenu(bool show);
  void addUsersMenu(bool show);
  void addGeneralMenu(bool show);
  void addAuditPolicyMenu(bool show);
  void hideLookupEventIdMenu();
  void clearMssqlMenu();
  void clearExtraMenus();

  // --- Helpers the pages share.
  // Clears the banner; pending adds the notice that changes wait for a restart.
  void setConfigStatus(bool pending);
  // The post of a settings page. `save` reads, checks and stores the session's copy of the page's
  // form and returns true, or answers the post itself and returns false. Once stored, the banner
  // says a restart is pending, `area` is logged, the success notice is set and the browser is
  // sent back to `page`. A field's refusal or a session without the form becomes the page's
  // notice. True when the reply is complete; false when the caller shows its page again.
  bool postSettingsForm(const char* area, const std::string& page, http::server::reply& rep,
                        const std::function<bool()>& save);
  // The outcome of the last event-log open on the banner (through the service).
  void updateServiceStatus();
  // The "About Policies" block.
  std::string renderPolicyDescription();
  // Where a value came from ("LR", "AGP", ...) as the pages show it.
  static std::string moduleStatusBadge(const std::string& origin, bool plain);
  // The eye icon that shows or hides the password input `field`.
  static std::string passwordEyeToggle(const std::string& field);
  // "14 minutes and 3 seconds" and its shorter forms.
  static std::string remainingTimeText(std::int64_t seconds);
  // The event-source-id kind (0 none, 1 free text, 2 registry path) and the text the destination
  // page shows for it.
  void getEventSourceIdText(std::int32_t& type, std::string& text);
  // True for the one caller that starts the restart of this run; false once one is under way.
  bool beginRestart();
  bool isRestarting();
  // Puts back the console certificate in use when the site was built when Certificate/WebCertID
  // names none of the store (and saves).
  void verifyWebCertificate();
  // Whether a console password guards the console; until then only this machine is served.
  bool passwordRequired() const { return login_required_ && password_auth_.isSet(); }

  // --- The destinations page ("/network"): network and file destinations, the host-name and
  // delivery options, and the event options. A post is checked as a whole and stored in the
  // in-memory settings only when every check passed; the restart page applies it.
  virtual void networkPage(const http::server::request& req, http::server::reply& rep,
                           Session& session);
  // Builds the page's form, its fields and its body template from the current settings.
  void buildNetworkForm(Form& form);
  // The page's script, preset with the event source id of kind `type`, `text` and the check
  // `message` shown under its input.
  std::string renderNetworkScript(std::int32_t type, const std::string& text,
                                  const std::string& message);
  // One row of the network (or file) destination table, numbered `n` from 1, for `destination`
  // or, when null, the empty row a new entry is typed in. Appends the row's fields to `form`; the
  // returned markup names them by placeholder, so the form's rendering shows their values.
  std::string renderDestinationRow(Form& form, std::uint32_t n,
                                   const DestinationSettings* destination);
  std::string renderFileOutputRow(Form& form, std::uint32_t n,
                                  const DestinationSettings* destination);
  // Checks the posted form as a whole (the general options, the event source id and every row of
  // the new destination list) and only then writes it to the settings. A row's key left empty
  // keeps the stored key of the destination that row showed, as `shown` (what the page showed
  // when built) keeps it. Throws ValidationException with the text to show; nothing is written
  // then.
  void saveNetworkSettings(Form& form, const ShownValues& shown);
  // One-shot warnings where a configured destination's port, protocol, format or delimiter does
  // not fit the collector's usual pairing.
  void addDestinationPortWarnings();
  void addVexloDelimiterWarnings();
  // The Event Options section: sets its variables in `page` (the body template, whose text gains
  // the section) and returns its three fields in form order.
  std::vector<std::shared_ptr<Field>> buildEventOptions(Template& page);
  // The script's event-source-id data (the mode on) or its empty defaults (the mode off).
  void setEventSourceIdScriptInfo(Template& script, std::int32_t type, const std::string& text,
                                  const std::string& message);
  static void setEventSourceIdScriptDefaults(Template& script);
  // --- Form pieces the editing pages share.
  // Appends the selectors VexloAlertLevel, SyslogAlertLevel, CefAlertLevel and LeefAlertLevel
  // (options, the given values, a validator of each scale) to `form`, in that order, and returns
  // the "Select the Alert Level" table row showing them. A value no option has selects none.
  static std::string renderAlertLevels(Form& form, const std::string& native,
                                       const std::string& syslog, const std::string& cef,
                                       const std::string& leef);
  // The items of a comma list trimmed, empty ones dropped, each cut to 256 characters, joined by
  // "," alone. No quoting: '"' and the backslash are ordinary characters.
  static std::string reformatCommaList(const std::string& text);

  // --- Time texts (Config/UseUTC on: UTC with the host's offset appended).
  std::string formatTime(const std::string& text);
  // `text` read with `input_format` and written with `output_format`; "not-a-date-time" when it
  // does not match.
  std::string formatTimeWithZone(const std::string& input_format,
                                 const std::string& output_format, const std::string& text);
  // "Mon, 2024-Jan-15 13:45:02 " and the offset when UseUTC is on. Throws std::runtime_error when
  // the time cannot be converted.
  std::string currentTimeText(std::chrono::system_clock::time_point utc_time);
  // The "Destinations" table (name, status, smoothed rates) and the "Last Heartbeat Sent" line.
  // Throws the settings' exception when Config/HeartBeat cannot be read.
  std::string renderDestinationStatus();

  // --- Debug log.
  // "/vexlolog": starts or stops the timed debug log and lists the recent messages and errors.
  void debugLogAction(const http::server::request& req, http::server::reply& rep,
                      Session& session);
  // The page's form with its body, filled from the capture's state and the message lists.
  Form debugLogPage();
  // The level name in its colour (markup of this page's own).
  static std::string debugLogLevelHtml(const std::string& level);

  // --- Statistics.
  // "/stats": per destination what was sent since it started and over the last day, with the
  // chart of the day's bytes.
  void statsPage(const http::server::request& req, http::server::reply& rep, Session& session);
  // The section of destination `number` (from 1); counts beyond 32 bits are logged and shown as 0.
  // `dropped`: the events its full queue lost while the other destinations took them.
  std::string renderStatsSection(std::size_t number, const std::string& endpoint,
                                 const std::string& status_html,
                                 const DestinationStatistics::Snapshot& figures,
                                 std::uint64_t dropped);

  // --- Log-in.
  // Gates every request before its route; true when it answered.
  bool requestFilter(const http::server::request& req, http::server::reply& rep, Session& session);
  void loginPage(const http::server::request& req, http::server::reply& rep, Session& session);
  void validateLogin(const http::server::request& req, http::server::reply& rep, Session& session);
  // The user name (case ignored) and the console password. Runs the whole key derivation.
  bool isUserAuthorized(const std::string& user, const std::string& password) const;

  // The lock end's text and its reading (local time); false when `text` is not such a time.
  static std::string lockEndText(std::time_t end);
  static bool parseLockEndTime(const std::string& text, std::time_t& end);

  // --- Access configuration ("/remote"): how the console is reached and the agent manager.
  // Neither the console password nor the manager's key is ever sent to the browser.
  void remotePage(const http::server::request& req, http::server::reply& rep, Session& session);
  void buildRemoteForm(Form& form);
  // The manager's row `n` with placeholders of its three fields (filled when the form renders,
  // so a refused post shows what was posted); adds the fields to `form`.
  std::string renderAgentManagerRow(Form& form, int n, const VAMServer* server);
  // The port and default-key advisories of the manager's row.
  void checkAgentManagerDefaults(const Form& form);
  // Throws ValidationException before anything is written when the post cannot be stored.
  void saveRemoteForm(Form& form);

  // --- Heartbeat and agent log ("/agentlog"). The log level applies at once.
  void agentLogPage(const http::server::request& req, http::server::reply& rep, Session& session);
  void buildHeartbeatForm(Form& form);
  void saveHeartbeatForm(Form& form);

  // --- Security certificates ("/certificate").
  void certificatePage(const http::server::request& req, http::server::reply& rep,
                       Session& session);
  void buildCertificateForm(Form& form);
  // Throws ValidationException before anything is written for a choice the page did not offer.
  void saveCertificateSettings(Form& form);

  // --- The whole configuration as one JSON document ("/api/v2/config").
  void configApi(const http::server::request& req, http::server::reply& rep, Session& session);
  static void makeStatusJson(boost::property_tree::ptree& tree, bool status,
                             const std::string& message);

 protected:
  // The changes the commit's save did not store, each "Section/Key: reason": the restart page
  // names them instead of saying the settings are applied.
  void noteUnappliedChanges(std::vector<std::string> changes);
  AgentServiceView* service() { return service_; }
  AgentSettings& settings() { return *settings_; }
  // The badge of the value's origin; empty when the value is unknown.
  std::string originBadge(std::string_view section_name, std::string_view key);
  // Whether a read-only layer supplies the value.
  bool isPolicyValue(std::string_view section_name, std::string_view key);

 private:
  void setMenuItem(const char* variable, const char* path, const char* text, bool show);
  void setLoginFrameVariables();
  void registerRoutes();
  void setFrameVariables();
  // The lock branch of the filter; true when it answered.
  bool filterLock(const http::server::request& req, http::server::reply& rep, bool locked_uri);
  // Ends a lock: count 1, unlocked, saved. Caller holds login_mutex_.
  void unlockLocked();
  std::time_t nowSeconds() const;
  // Config/UseUTC; a value that cannot be read counts as on.
  bool useUtc();
  // The session's restart token, made on first use.
  std::string restartToken(Session& session);
  // Clears the restart flag after a commit that failed before the run was asked to end.
  void endRestart();

  std::mutex frame_mutex_;
  Template page_template_;  // guarded by frame_mutex_
  AgentServiceView* service_;
  NotificationArea notifications_;  // writes page_template_ under frame_mutex_
  AgentSettings* settings_;
  DestinationManager* destination_manager_;
  std::mutex restart_mutex_;
  bool restarting_ = false;  // guarded by restart_mutex_
  std::vector<std::string> unapplied_changes_;  // guarded by restart_mutex_
  Template login_template_;  // guarded by frame_mutex_
  std::uint8_t event_source_id_mode_ = 0;
  bool login_required_ = false;
  PasswordAuth password_auth_;  // read only after construction
  std::mutex login_mutex_;
  std::int32_t login_attempts_ = 1;  // guarded by login_mutex_
  bool agent_locked_ = false;        // guarded by login_mutex_
  std::mutex debug_settings_mutex_;
  std::string debug_log_path_;           // guarded by debug_settings_mutex_ after construction
  std::int32_t debug_log_duration_ = 0;  // guarded by debug_settings_mutex_ after construction
  std::string web_cert_id_;  // Certificate/WebCertID when the site was built
  std::mutex token_mutex_;   // makes a session's restart token once
};

// The host's current offset from UTC: "UTC+05:30", "UTC-05:00". Throws std::runtime_error when
// the time cannot be converted.
std::string utcOffsetText();

// The chart points of a day's history: each finished period at its end (`first_x` plus `step`
// per period, in seconds since 1970), the running period (the last value) at `now`.
std::string dailyPlotPoints(const std::vector<double>& values, std::int64_t first_x,
                            std::int64_t step, std::int64_t now);

// Whether every character is a decimal digit, a blank, "*" or ",", and every number is an event
// id (0..65535); true for the empty text.
bool isNumberListString(const std::string& text);

}  // namespace Vexlo
