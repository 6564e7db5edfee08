// VexloEventCollector/site/latest_events_page.cpp
//
// "/eventlog": the events delivered last, one module's view at a time, under the destinations'
// state. The page reloads itself through "/eventlogAutoRefresh", which renews no session.
#include <cstdint>
#include <exception>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "VexloEventCollector/service/agent_service.h"
#include "VexloEventCollector/site/audit_category_labels.h"
#include "VexloEventCollector/site/windows_agent_web_site.h"
#include "vexlo/foundation/common.h"
#include "vexlo/pages/module_web_handlers.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/criticality_set.h"
#include "vexlo/settings/validators.h"
#include "vexlo/web/notification_area.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/session.h"
#include "vexlo/web/template.h"

namespace {

using http::server::reply;
using http::server::request;

// Renders the latest events of one module and keeps the page reloading. getModuleView picks the
// view from the query string or a cookie and writes the choice back to the cookie; eventLogPage
// then takes the table from that module's web handler, or from eventLogTable for the event-log
// view. The timed reload goes through a companion path that redirects here without a query, so it
// is the cookie that preserves the chosen view. Rendering has a side effect: each event-log event
// shown is marked as displayed, which ends its highlighting as new.
constexpr char kEventLogView[] = "EventLog";

constexpr char kLatestEventsPage[] =
    "<h1 class=\"main-header\">Latest Events</h1>\n"
    "@@@DESTINATIONS_AND_HEARTBEATS@@@\n"
    "<style>.goto-bar .btn.selected { color: #FFF; background: #D81F0F; "
    "border-color: #b51b0d; }</style>\n"
    "<div class=\"goto-bar\"><ul class=\"inline-list\">@@@EVENT_MODULE_ITEMS@@@</ul></div>\n"
    "@@@EVENTS_VIEW@@@\n";

// Ten fixed columns, with an optional XML column after them. kEventRow has to keep the same cells
// in the same order, and the row for an empty list spans them as 1 + 9.
constexpr char kEventTable[] =
    "<h3>Audit Events</h3>\n"
    "<table class=\"latest-events\">\n"
    "<thead><tr><th>&nbsp;</th><th>Date / Time</th><th>System</th><th>Event Count</th>"
    "<th>Event ID</th><th>Source</th><th>Username</th><th>User Type</th><th>Return Code</th>"
    "<th>Strings</th>@@@XML_COLUMN@@@</tr></thead>\n"
    "<tbody>\n@@@EVENTS@@@</tbody>\n"
    "</table>\n";

constexpr char kEventRow[] =
    "<tr class=\"@@@CLASS_IS_NEW@@@ row-@@@CRITICALITY@@@\">"
    "<td><i class=\"fa fa-bell-o\"></i></td>"
    "<td>@@@WHEN@@@</td>"
    "<td>@@@HOSTNAME@@@</td>"
    "<td>@@@EVENT_COUNT@@@</td>"
    "<td><b>@@@ID@@@</b><br><span class=\"supporting\" title=\"Category\">@@@CATEGORY@@@</span>"
    "</td>"
    "<td><b>@@@EVENTSOURCENAME@@@</b><br>"
    "<span class=\"supporting\" title=\"Souce Name\">@@@SOURCENAME@@@</span></td>"
    "<td>@@@USER_NAME@@@</td>"
    "<td>@@@USER_TYPE@@@</td>"
    "<td class=\"cell-@@@RETURN_CODE_CLASS@@@\">@@@RETURN_CODE@@@</td>"
    "<td>@@@DETAILS@@@</td>"
    "@@@EVENT_XML@@@</tr>";

// Templates insert values as they are, which is how whole tables are passed to them, so texts
// taken from an event have to be escaped here first.
std::string text(const std::string& value) { return Vexlo::htmlEscapeWithApostrophe(value); }

// The result completes the "cell-" class name in kEventRow. The comparison is case-sensitive, and
// a type not listed, the empty one included, gives CLEAR.
std::string returnCodeClass(const std::string& event_type) {
  // Whole texts only: "Error" is critical, "Warning" is not a warning here.
  if (event_type == "Fail" || event_type == "Error" || event_type == "Critical") {
    return "CRITICAL";
  }
  if (event_type == "Warn" || event_type == "Info") {
    return "PRIORITY";
  }
  return "CLEAR";
}

}  // namespace

void WindowsVexloAgentWebSite::eventLogPage(const request& req, reply& rep,
                                            Vexlo::Session& session) {
  try {
    updateServiceStatus();
    // Besides choosing the view, this call adds the cookie to `rep`, which is why the handlers
    // below start again from an empty reply.
    const std::string view = getModuleView(req, rep, session);
    Vexlo::Template page(kLatestEventsPage);
    constexpr auto once = Vexlo::Template::kOneRendering;
    page.set("DESTINATIONS_AND_HEARTBEATS", renderDestinationStatus(), once);
    std::string events_view;
    if (view == "FIM" && file_web_handlers_) {
      events_view = file_web_handlers_->latestEventsTable();
    } else if (view == "RIM" && registry_web_handlers_) {
      events_view = registry_web_handlers_->latestEventsTable();
    } else if (view == "LogAudit" && log_audit_web_handlers_) {
      events_view = log_audit_web_handlers_->latestEventsTable();
    } else {
      // Reached for the event-log view: getModuleView returns another name only when that module
      // has its handler.
      events_view = eventLogTable();
    }
    page.set("EVENTS_VIEW", events_view, once);
    // The event-log item is always there; the others appear only for modules that have a web
    // handler, in this fixed order.
    std::string items = eventLogMenuItem(view == kEventLogView);
    if (log_audit_web_handlers_) {
      items += log_audit_web_handlers_->menuItem(view == "LogAudit");
    }
    if (file_web_handlers_) {
      items += file_web_handlers_->menuItem(view == "FIM");
    }
    if (registry_web_handlers_) {
      items += registry_web_handlers_->menuItem(view == "RIM");
    }
    page.set("EVENT_MODULE_ITEMS", items, once);
    const std::string content = renderPage(session, page.render());
    // Set after rendering has succeeded, so the page is told to reload itself only when there is a
    // page to show.
    rep.setRefresh(companionPathOf("/eventlog"));
    rep.content = content;
  } catch (const Vexlo::ValidationException& e) {
    notifications().replace(e.what(), Vexlo::NotificationArea::kError);
    // Drops the cookie and anything else already put into the reply, so the redirect goes out
    // alone.
    rep = reply{};
    rep.redirect("/");
  } catch (const std::exception&) {
    notifications().replace("Your session has become invalid, please try again",
                            Vexlo::NotificationArea::kWarning);
    rep = reply{};
    rep.redirect("/");
  }
}

void WindowsVexloAgentWebSite::eventLogAutoRefreshPage(const request&, reply& rep,
                                                       Vexlo::Session&) {
  // Carries no query string, so getModuleView falls back to the cookie and the user stays on the
  // same module.
  rep.redirect("/eventlog");
}

std::string WindowsVexloAgentWebSite::getModuleView(const request& req, reply& rep,
                                                    Vexlo::Session& session) {
  const std::string cookie_name = configuration_.getProductShortName() + "_ModuleView";
  // The whole query string is the view's name: "/eventlog?FIM" selects FIM, whereas "?view=FIM"
  // matches no module and gives the event-log view.
  std::string view = req.query_string;
  if (view.empty()) {
    req.getCookie(cookie_name, view);
  }
  // A module's view needs its pages: a module this build shows no pages for, or any other name,
  // gives the event-log view (and the cookie then names that).
  const bool has_pages = (view == "FIM" && file_web_handlers_) ||
                         (view == "RIM" && registry_web_handlers_) ||
                         (view == "LogAudit" && log_audit_web_handlers_);
  // Both are required: a handler to draw the view and the module's presence in the core service.
  // As anything else is replaced before the cookie is written, only the four known view names can
  // get into it.
  if (!has_pages || core_service_.getModules().count(view) == 0) {
    view = kEventLogView;
  }
  // Written on every call with the session's current expiry, so the remembered view does not
  // outlast the session.
  rep.cookies.push_back({cookie_name, view, "/", session.expiryTimeT(now())});
  return view;
}

std::string WindowsVexloAgentWebSite::eventLogMenuItem(bool selected) {
  // Uses the same name that getModuleView falls back to, so the item leads back to this view.
  return Vexlo::AgentModule::menuItem(kEventLogView, "Event Logs",
                                      "View the latest event log auditing events", selected);
}

std::string WindowsVexloAgentWebSite::eventLogTable() {
  // A copy of the shared events: rendering and marking them run without the buffer's lock, and
  // an event the delivery thread drops meanwhile lives until the page is done.
  std::vector<std::shared_ptr<WindowsAgentEvent>> events;
  copyEventLogEvents(core_service_.getEventBuffers(), events);
  std::string rows;
  if (events.empty()) {
    rows = "<tr><td>&nbsp;</td><td colspan='9'>No events logs are currently available</td></tr>";
  }
  // One template serves all the rows, and each value lasts for a single rendering. Every
  // placeholder is therefore set again for each event, with an empty text where there is nothing
  // to show.
  Vexlo::Template row(kEventRow);
  constexpr auto once = Vexlo::Template::kOneRendering;
  // Goes from the back of the copied list, so the event copied last is at the top of the table.
  for (auto at = events.rbegin(); at != events.rend(); ++at) {
    const WindowsAgentEvent& event = **at;
    // An event not yet sent is passed over before it is marked as displayed, so it still appears
    // as new on the first page after its delivery.
    if (!event.isSent()) {
      continue;
    }
    // The flag belongs to the shared event: of pages rendered at once, one shows it as new.
    row.set("CLASS_IS_NEW", (*at)->markDisplayed() ? "is-new" : "", once);
    // Only the first criticality determines the row's class.
    row.set("CRITICALITY", criticalityToText(event.getCriticalities()[0]), once);
    row.set("WHEN",
            text(formatTimeWithZone("%a %b %d %H:%M:%S %Y", "%a, %Y-%b-%d %H:%M:%S",
                                    event.getDateText())),
            once);
    row.set("HOSTNAME", text(event.getHost()), once);
    // The cast prints the counter as unsigned: a 32-bit -1 would appear as 4294967295, not as a
    // negative number.
    row.set("EVENT_COUNT", std::to_string(static_cast<std::uint32_t>(event.getEventCounter())),
            once);
    row.set("ID", std::to_string(static_cast<std::uint32_t>(event.getEventId())), once);
    row.set("CATEGORY", text(event.getCategory()), once);
    row.set("EVENTSOURCENAME", text(event.getLogName()), once);
    row.set("SOURCENAME", text(event.getSourceName()), once);
    row.set("USER_NAME", text(event.getUserName()), once);
    row.set("USER_TYPE", text(event.getSidType()), once);
    // Gets the raw type, since the comparison is with whole texts; only the visible cell below
    // needs the escaped one.
    row.set("RETURN_CODE_CLASS", returnCodeClass(event.getEventType()), once);
    row.set("RETURN_CODE", text(event.getEventType()), once);
    row.set("DETAILS", text(event.getExpandedString()), once);
    // The cell brings its own td tags, so without XML the row has no eleventh cell at all. The
    // heading below depends on the same flag, and the two have to agree or the columns shift.
    row.set("EVENT_XML", show_event_xml_ ? "<td>" + text(event.getXml()) + "</td>" : "", once);
    rows += row.render() + "\n";
  }
  Vexlo::Template table(kEventTable);
  table.set("XML_COLUMN", show_event_xml_ ? "<th>XML</th>" : "", once);
  table.set("EVENTS", rows, once);
  return table.render();
}
