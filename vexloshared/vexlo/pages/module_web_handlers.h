// vexlo/pages/module_web_handlers.h
//
// The frame the monitoring modules' pages share. Each module present in the
// service gets one handler object (derived from WebHandlers<T> over its
// configuration type) that registers its pages on the site. The pages come in
// pairs: a list page showing the module's entries with per-entry "Modify" and
// "Delete" buttons and an "Add" button, and a form page editing one entry. The
// list hands the choice to the form page through the caller's session
// ("Action", "uuid", "AddRetry"); the form page edits a copy of the entry and
// puts it into the configuration by uuid. Changes stay in the in-memory
// configuration, marked pending, until the site's apply step.
//
// Failures become banner notifications and redirects, never an error status.
// Entries from a read-only settings layer are refused by every action, whatever
// the browser posted: the disabled buttons only help the user.
//
// Thread: pages run on every web-server thread at once. A page holds its module
// configuration's lock for the whole request (WebHandlers::lockConfiguration);
// where it reaches the module's driver it takes the module's lock inside that.
// The site's frame, banner and status are shared by every session; the site
// guards them, so pages use only its operations (renderPage, notifications,
// setConfigStatus) and never write them otherwise.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vexlo/web/form.h"

namespace http::server {
struct reply;
struct request;
}  // namespace http::server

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

namespace Vexlo {

class AgentEntity;    // vexlo/settings/agent_entity.h
struct UnloadedEntry;  // vexlo/settings/unloaded_entries.h
class AgentWebSite;  // vexlo/pages/agent_web_site.h
class Session;       // vexlo/web/session.h

namespace AgentModule {

// The session values of the module pages. One set per session, whichever module
// wrote it last.
inline constexpr char kSessionForm[] = "Form";
inline constexpr char kSessionAction[] = "Action";
inline constexpr char kSessionUuid[] = "uuid";
inline constexpr char kSessionAddRetry[] = "AddRetry";
inline constexpr char kSessionDirective[] = "directive";
inline constexpr char kSessionFilter[] = "filter";

inline constexpr char kActionAdd[] = "Add";
inline constexpr char kActionModify[] = "Modify";
inline constexpr char kActionDelete[] = "Delete";

inline constexpr char kSessionInvalidText[] = "Your session has become invalid, please try again";
inline constexpr char kPendingText[] = "Changes have been updated but not yet applied";
// A change posted on an entry that another session deleted or changed since the form was opened.
inline constexpr char kChangedElsewhereText[] = "changed elsewhere, reload the page";
// A hand-made post may name a button the page rendered disabled.
inline constexpr char kReadOnlyText[] =
    "This entry comes from a policy settings layer and cannot be changed on "
    "this page";

// The base of a module's page handlers: the module configuration the pages edit
// (the object the module's driver works from) and the site that owns the
// handler object.
template <class T>
class WebHandlers {
 public:
  WebHandlers(std::shared_ptr<T> configuration, AgentWebSite* site)
      : configuration_(std::move(configuration)), site_(site) {}
  virtual ~WebHandlers() = default;
  WebHandlers(const WebHandlers&) = delete;
  WebHandlers& operator=(const WebHandlers&) = delete;

 protected:
  // Held for a whole request, so no other page of the module and none of the
  // module's own readers sees a list half-edited.
  std::unique_lock<T> lockConfiguration() { return std::unique_lock<T>(*configuration_); }

  std::shared_ptr<T> configuration_;
  AgentWebSite* site_;  // owns this object
};

// One entry of the latest-events page's module menu ("view" is the module
// name).
std::string menuItem(const std::string& view, const std::string& title, const std::string& tooltip,
                     bool selected);

// The origin cell of a list row: "LR" for an entry made on a page and not yet
// committed, else the badge of the layer it came from.
std::string originBadge(const AgentEntity& entry);

// --- List pages.

// Adds the "modify-<uuid>" and "delete-<uuid>" buttons of `entry` (disabled
// when it is read-only) and returns them rendered, modify first.
std::string addRowButtons(Form& form, const AgentEntity& entry);
// Adds a submit button `prefix`+uuid with `value`, disabled when `disabled`;
// returns it rendered.
std::string addEntryButton(Form& form, const std::string& prefix, const std::string& uuid,
                           const std::string& value, bool disabled);
// What a list's Delete control of a stored entry the module does not load (malformed, or after
// a gap) names: this prefix and the entry's key ("stored:Log3").
inline constexpr char kUnloadedEntryPrefix[] = "stored:";
// The row of such an entry, `columns` cells wide: its Delete control (added to `form`; disabled
// when `read_only`), why it is not loaded, and its stored text.
std::string addUnloadedEntryRow(Form& form, const UnloadedEntry& entry, int columns,
                                bool read_only);
// The key a Delete control names when it names such an entry; empty otherwise.
std::string unloadedEntryKey(const std::string& uuid);

// Adds "ui_add" ("Add"); returns its placeholder.
std::string addAddButton(Form& form, bool disabled);
// Adds the hidden field holding the number of entries; returns its placeholder.
std::string addCountField(Form& form, const std::string& name, std::size_t count);

// An action a list page offers besides "Add", "Modify" and "Delete": a button
// named prefix+uuid with `value`.
struct ListAction {
  std::string prefix;  // "moveup-"
  std::string value;   // "Up"
  // Runs the action on the entry (not read-only; it may be gone meanwhile);
  // true when the configuration is to be marked pending.
  std::function<bool(const std::string& uuid)> run;
};

struct ListPage {
  std::string path;       // "/log"
  std::string form_name;  // the list form's name, so another page's form in the
                          // session is none
  std::string form_page;  // "/setlog"
  std::string removed_text;
  // The list form; called under the configuration's lock.
  std::function<Form()> build;
  // The configured entry with `uuid`, or null.
  std::function<const AgentEntity*(const std::string& uuid)> find;
  std::function<void(const std::string& uuid)> remove;
  std::vector<ListAction> actions;
  // The page's notices, given on every request before anything else; may be
  // empty.
  std::function<void()> notices;
  // The page's script for this rendering; may be empty.
  std::function<std::string()> script;
};

// A list page's request, after the caller took the configuration's lock: the
// service status is refreshed, a GET shows the list, a POST runs the pressed
// button's action and redirects back.
void serveListPage(AgentWebSite& site, const ListPage& page, const http::server::request& req,
                   http::server::reply& rep, Session& session);

// --- Form pages.

// Messages of a read-and-save step (text, level), added after the status is
// marked so the status change does not remove them.
using Messages = std::vector<std::pair<std::string, int>>;

template <class Entry>
struct FormPage {
  std::string path;                             // "/setlog"
  std::string list_path;                        // "/log"
  std::string form_name;                        // the form's name, so another page's form in the
                                                // session is none
  const char* entry_value = kSessionDirective;  // the session name of the edited entry
  std::string saved_text;
  bool refresh_status = false;
  // A new entry with the page's defaults.
  std::function<std::shared_ptr<Entry>()> make_new;
  // A copy of the configured entry (state new); null when there is none.
  std::function<std::shared_ptr<Entry>(const std::string& uuid)> copy_of;
  // The configured entry with `uuid`, or null (read-only check of a save).
  std::function<const AgentEntity*(const std::string& uuid)> find;
  std::function<Form(const Entry& entry)> build;
  // The page's script for this rendering; may be empty.
  std::function<std::string()> script;
  // Enables or disables the fields that depend on others after a post; may be
  // empty.
  std::function<void(Form& form)> enable_dependents;
  // Reads the validated form into `entry`; false (with the messages to show)
  // refuses the save.
  std::function<bool(Form& form, Entry& entry, Messages& messages)> read_and_save;
  // Puts the saved entry into the configuration by uuid (replacing it in place,
  // or appending).
  std::function<void(const std::shared_ptr<Entry>& entry)> put;
  // Run after `put` (for example to start the entry's watch at once); may be
  // empty.
  std::function<void(const std::shared_ptr<Entry>& entry)> after_save;
};

// --- Latest-events tables.

// A row of one cell saying `text` (a fixed text of the page: not escaped), in
// place of the events.
std::string latestEventsMessageRow(const std::string& text);

// The rows of a module's latest events, given oldest first as its buffer holds
// them: newest first, events not yet sent skipped. Each row is `row_template`
// with "CLASS_IS_NEW" ("is-new" on the event's first showing in any page only),
// "CLASS_CRITICALITY" (of the native criticality) and what `fill` sets; each
// ends with a line break. `fill` must escape the event's texts.
template <class Event, class Fill>
std::string latestEventRows(const std::vector<std::shared_ptr<Event>>& events,
                            const std::string& row_template, Fill&& fill);

namespace detail {
// The row class of a native criticality.
std::string criticalityClass(int criticality);
// The session's "Action", or empty (after the warning and the redirect to the
// list) when it has none.
std::string formAction(AgentWebSite& site, const std::string& list_path, http::server::reply& rep,
                       Session& session);
std::string sessionText(const Session& session, const char* name);
// The session's form named `form_name`; throws std::bad_any_cast when it holds
// none (or another page's).
Form storedForm(const Session& session, const std::string& form_name);
void renderForm(AgentWebSite& site, Form& form, const std::string& script, http::server::reply& rep,
                Session& session);
void redirectWithWarning(AgentWebSite& site, const std::string& target, const std::string& text,
                         http::server::reply& rep);
void redirectWithError(AgentWebSite& site, const std::string& target, const std::string& text,
                       http::server::reply& rep);
bool isPost(const http::server::request& req);
// Validates the posted form as Form::validate does, but for each text field posted as `shown` (the
// form built from the edited entry) shows it: that field takes the shown text back byte for byte
// and only its own validators check it. It is the entry's stored text, which may be longer than
// the field takes, or hold a TAB or line breaks a browser drops: refusing it, or storing what
// came back, would change what the user did not.
void validateChangedFields(Form& posted, const Form& shown);
// `form` with each text field counting its maximum in characters, as the browser does: the
// entries' stores take texts of any length in bytes.
Form withLengthsInCharacters(Form form);
void refreshStatus(AgentWebSite& site);
// Marks the status, then adds the messages of this request.
void markStatus(AgentWebSite& site, bool pending, const Messages& messages);
}  // namespace detail

// A form page's request, after the caller took the configuration's lock.
template <class Entry>
void serveFormPage(AgentWebSite& site, const FormPage<Entry>& page,
                   const http::server::request& req, http::server::reply& rep, Session& session);

}  // namespace AgentModule
}  // namespace Vexlo

#include "vexlo/pages/module_web_handlers_impl.h"
