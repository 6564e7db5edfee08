// logaudit/web_handlers.h
//
// The log-file module's pages: the watch list "/log" with its form "/setlog",
// the filter list
// "/filter" with its form "/setfilter", the module's entry of the latest-events
// menu and its table of latest events. The site builds one object when the
// service runs the module and keeps it as long as it lives; the object
// registers its routes when it is built.
//
// Thread: the pages run on every web-server thread. Each request holds the
// module configuration's lock throughout; where a page asks the driver (matched
// files, reader errors, starting a saved watch, the driver's state) it takes
// the module's lock inside it, and the events table takes the buffer's lock
// inside that only while copying the events.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logaudit/configuration.h"
#include "logaudit/driver.h"
#include "vexlo/events/event_buffer.h"
#include "vexlo/foundation/module.h"
#include "vexlo/pages/module_web_handlers.h"

namespace http::server {
struct reply;
struct request;
}  // namespace http::server

namespace Vexlo {
class SiblingAgentDetector;  // logaudit/sibling_agent_detector.h
}  // namespace Vexlo

namespace LogAudit {

class Event;  // logaudit/log_event.h

class WebHandlers : public Vexlo::AgentModule::WebHandlers<Configuration>,
                    public ModuleWebHandlers {
 public:
  // Registers the four routes on `site`, which owns this object.
  WebHandlers(std::shared_ptr<Vexlo::Module<Driver>> module, Vexlo::AgentWebSite& site,
              Vexlo::EventBufferRegistry& event_buffers);
  ~WebHandlers() override;

  std::string menuItem(bool selected) override;
  std::string latestEventsTable() override;
  // The events of the "LogAudit" buffer, oldest first.
  std::vector<std::shared_ptr<Event>> copyLatestEvents();

  void logPage(const http::server::request& req, http::server::reply& rep, Vexlo::Session& session);
  void saveLog(const http::server::request& req, http::server::reply& rep, Vexlo::Session& session);
  void filterPage(const http::server::request& req, http::server::reply& rep,
                  Vexlo::Session& session);
  void saveFilter(const http::server::request& req, http::server::reply& rep,
                  Vexlo::Session& session);

  // Callers hold the configuration's lock.
  Vexlo::Form buildWatchList();
  Vexlo::Form buildWatchForm(const WatchDirective& directive);
  // Reads the posted form into `directive`; false with the messages to show
  // when it is refused.
  bool readWatchForm(Vexlo::Form& form, WatchDirective& directive,
                     Vexlo::AgentModule::Messages& messages);
  Vexlo::Form buildFilterList();
  Vexlo::Form buildFilterForm(const Filter& filter);
  bool readFilterForm(Vexlo::Form& form, Filter& filter, Vexlo::AgentModule::Messages& messages);

 private:
  void registerRoutes();
  // The duplicated-events warning while the sibling agent is installed and its
  // settings were imported.
  void siblingWarning();
  // The driver's reader of the saved directive, under the module's lock.
  void startWatch(const std::shared_ptr<WatchDirective>& directive);

  std::shared_ptr<Vexlo::Module<Driver>> module_;
  Vexlo::EventBufferRegistry* event_buffers_;  // the service's; outlives the site
  std::unique_ptr<Vexlo::SiblingAgentDetector> sibling_detector_;
};

// The maker the program hands the site: the pages of the log-file module.
std::unique_ptr<ModuleWebHandlers> makeWebHandlers(std::shared_ptr<Vexlo::Module<Driver>> module,
                                                   Vexlo::AgentWebSite& site,
                                                   Vexlo::EventBufferRegistry& event_buffers);

}  // namespace LogAudit
