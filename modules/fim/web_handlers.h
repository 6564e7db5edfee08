// fim/web_handlers.h
//
// The integrity modules' pages: for the file module the directive list "/fim" with its form
// "/setfim", for the registry module "/rim" with "/setrim", and for each its entry of the
// latest-events menu and its table of latest events. The site builds one object per module the
// service runs and keeps it as long as it lives; the object registers its routes when it is built.
//
// Thread: the pages run on every web-server thread. Each request holds the module
// configuration's lock throughout; while a list asks the driver for scan status, and while the
// events table reads the driver's state, it holds the module's lock inside that, and the events
// table takes the buffer's lock inside that only while copying the events.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <functional>
#include <memory>
#include <string>

#include "fim/configuration.h"
#include "fim/directive_status.h"
#include "fim/driver.h"
#include "vexlo/events/event_buffer.h"
#include "vexlo/foundation/module.h"
#include "vexlo/pages/module_web_handlers.h"

namespace http::server {
struct reply;
struct request;
}  // namespace http::server

namespace FIM {

// What the two modules' handler objects share; `Kind` names the module's types and texts.
template <class Kind>
class ScanWebHandlers : public Vexlo::AgentModule::WebHandlers<typename Kind::Configuration>,
                        public ModuleWebHandlers {
 public:
  using Configuration = typename Kind::Configuration;
  using Driver = typename Kind::Driver;
  using Directive = typename Kind::Directive;

  // Registers the list and form routes on `site`, which owns this object.
  ScanWebHandlers(std::shared_ptr<Vexlo::Module<Driver>> module, Vexlo::AgentWebSite& site,
                  Vexlo::EventBufferRegistry& event_buffers);
  ~ScanWebHandlers() override;

  std::string menuItem(bool selected) override;
  std::string latestEventsTable() override;

  // The list page ("/fim", "/rim") and the form page ("/setfim", "/setrim").
  void listPage(const http::server::request& req, http::server::reply& rep,
                Vexlo::Session& session);
  void formPage(const http::server::request& req, http::server::reply& rep,
                Vexlo::Session& session);

  // The list form of the configured directives. The caller holds the configuration's lock.
  Vexlo::Form buildDirectiveList();

  // From now on the list asks `source` instead of the driver for scan status, still only while
  // the module is loaded.
  void setScanStatusForTest(ScanStatusSource source);
  // The UTC time a running scan's age is measured to (the system clock until then).
  void setClockForTest(std::function<boost::posix_time::ptime()> clock);

 private:
  std::shared_ptr<Vexlo::Module<Driver>> module_;
  Vexlo::EventBufferRegistry* event_buffers_;        // the service's; outlives the site
  ScanStatusSource scan_status_for_test_;            // set before the first request
  std::function<boost::posix_time::ptime()> clock_;  // likewise
};

struct FileKind {
  using Configuration = FileConfiguration;
  using Driver = FileDriver;
  using Directive = FileScanDirective;
};
struct RegistryKind {
  using Configuration = RegistryConfiguration;
  using Driver = RegistryDriver;
  using Directive = RegistryScanDirective;
};

using FileWebHandlers = ScanWebHandlers<FileKind>;
using RegistryWebHandlers = ScanWebHandlers<RegistryKind>;

extern template class ScanWebHandlers<FileKind>;
extern template class ScanWebHandlers<RegistryKind>;

// The makers the program hands the site: the pages of the file and of the registry module.
std::unique_ptr<ModuleWebHandlers> makeFileWebHandlers(
    std::shared_ptr<Vexlo::Module<FileDriver>> module, Vexlo::AgentWebSite& site,
    Vexlo::EventBufferRegistry& event_buffers);
std::unique_ptr<ModuleWebHandlers> makeRegistryWebHandlers(
    std::shared_ptr<Vexlo::Module<RegistryDriver>> module, Vexlo::AgentWebSite& site,
    Vexlo::EventBufferRegistry& event_buffers);

}  // namespace FIM
