// logaudit/web_handlers.cpp
//
// The log-file module's handler object: its routes, its menu entry and its
// latest-events table. The pages themselves are in log_pages.cpp and
// filter_pages.cpp.
#include "logaudit/web_handlers.h"

#include <mutex>
#include <utility>

#include "logaudit/log_event.h"
#include "logaudit/page_texts.h"
#include "logaudit/sibling_agent_detector.h"
#include "vexlo/foundation/common.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/web/notification_area.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/template.h"

namespace LogAudit {

namespace {

using http::server::reply;
using http::server::request;

// One name serves both uses: menuItem passes it for the menu entry and copyLatestEvents looks the
// event buffer up by it.
constexpr char kBufferName[] = "LogAudit";

std::string text(const std::string& value) { return Vexlo::htmlEscapeWithApostrophe(value); }

}  // namespace

// The base class is initialised before the members, so module->driver() still reads a filled
// pointer; only afterwards is `module` moved into module_. The driver is dereferenced here without
// a check, so it must exist when the object is built, although later calls allow for a null one.
WebHandlers::WebHandlers(std::shared_ptr<Vexlo::Module<Driver>> module,
                         Vexlo::AgentWebSite& site, Vexlo::EventBufferRegistry& event_buffers)
    : Vexlo::AgentModule::WebHandlers<Configuration>(module->driver()->getConfiguration(), &site),
      module_(std::move(module)),
      event_buffers_(&event_buffers),
      sibling_detector_(std::make_unique<Vexlo::SiblingAgentDetector>()) {
  registerRoutes();
}

// Defined here rather than in the header, where SiblingAgentDetector is only forward-declared:
// destroying the unique_ptr needs the complete type.
WebHandlers::~WebHandlers() = default;

void WebHandlers::registerRoutes() {
  // `page` is a pointer to a member function and is captured by value, because the stored handler
  // runs long after this call has returned. The handler also keeps `this`, so the object must live
  // as long as its routes can be called.
  const auto route = [this](const char* path, auto page) {
    site_->addPage(
        path,
        [this, page](const request& req, reply& rep, Vexlo::Session& session) {
          (this->*page)(req, rep, session);
        },
        "text/html");
  };
  route("/log", &WebHandlers::logPage);
  route("/setlog", &WebHandlers::saveLog);
  route("/filter", &WebHandlers::filterPage);
  route("/setfilter", &WebHandlers::saveFilter);
}

std::string WebHandlers::menuItem(bool selected) {
  return Vexlo::AgentModule::menuItem(kBufferName, "Log Audit",
                                      "View the latest log auditing events", selected);
}

void WebHandlers::siblingWarning() {
  // The detector is asked only once the import is complete; until then the first test ends the
  // condition.
  if (configuration_->isSiblingImportComplete() && sibling_detector_->isInstalled()) {
    site_->notifications().replace(
        "An Lumbra installation currently exists. As a result, there may be a "
        "duplication of log "
        "events. You will need to uninstall Lumbra to remove this warning.",
        Vexlo::NotificationArea::kWarning);
  }
}

void WebHandlers::startWatch(const std::shared_ptr<WatchDirective>& directive) {
  module_->withDriver([&](Driver* driver) {
    // Without a driver nothing is started here, and the caller is not told.
    if (driver != nullptr) {
      driver->createWatch(directive);
    }
  });
}

std::vector<std::shared_ptr<Event>> WebHandlers::copyLatestEvents() {
  const auto found = event_buffers_->find(kBufferName);
  if (found == event_buffers_->end()) {
    return {};
  }
  // The registry holds buffers through a common base type. A buffer of another event type gives
  // null here and is treated like a missing one: an empty list.
  auto* buffer = dynamic_cast<Vexlo::EventBuffer<Event>*>(found->second.get());
  if (buffer == nullptr) {
    return {};
  }
  // The returned vector is built before the guard is released, so the list cannot change during
  // the copy. Its shared pointers keep the events alive after the lock is gone.
  std::lock_guard lock(buffer->mutex());
  return buffer->events();
}

std::string WebHandlers::latestEventsTable() {
  using Vexlo::AgentModule::latestEventsMessageRow;
  // The module's lock for the whole table: the driver's state and the rows
  // belong together.
  const std::string rows = module_->withDriver([&](Driver* driver) -> std::string {
    // The order matters: the null test must precede the two state calls, and the first condition
    // that applies supplies the single message row shown in place of events.
    if (driver == nullptr) {
      return latestEventsMessageRow("Log Auditing driver is not running");
    }
    if (!driver->isStarted()) {
      return latestEventsMessageRow("Log Auditing driver has failed to load");
    }
    if (!driver->isActive()) {
      return latestEventsMessageRow(
          "No events will be generated. Please check network destinations.");
    }
    const auto events = copyLatestEvents();
    if (events.empty()) {
      return latestEventsMessageRow("No events are currently available");
    }
    return Vexlo::AgentModule::latestEventRows(
        events, page_text::kLogEventRow, [this](Event& event, Vexlo::Template& row) {
          constexpr auto once = Vexlo::Template::kOneRendering;
          // Values are escaped here, field by field, because they are placed into HTML markup.
          row.set("WHEN", text(site_->formatTime(event.getTimeString(" "))), once);
          row.set("HOSTNAME", text(event.getHost()), once);
          row.set("TYPE", text(event.getSourceType()), once);
          row.set("DETAILS", text(event.serialize()), once);
        });
  });
  Vexlo::Template table(page_text::kLogEventsTable);
  // `rows` is already markup, from event rows or a message row, so it is not passed through
  // text(), which would display its tags as characters.
  table.set("EVENTS", rows, Vexlo::Template::kOneRendering);
  return table.render();
}

std::unique_ptr<ModuleWebHandlers> makeWebHandlers(std::shared_ptr<Vexlo::Module<Driver>> module,
                                                   Vexlo::AgentWebSite& site,
                                                   Vexlo::EventBufferRegistry& event_buffers) {
  return std::make_unique<WebHandlers>(std::move(module), site, event_buffers);
}

}  // namespace LogAudit
