// fim/web_handlers.cpp
//
// The integrity modules' handler objects: routes, menu entries, the list and form pages over the
// module page frame, and the latest-events tables.
#include "fim/web_handlers.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "fim/directive_forms.h"
#include "fim/directive_lists.h"
#include "fim/integrity_event.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/settings/criticality_set.h"
#include "vexlo/web/notification_area.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/template.h"

namespace FIM {
namespace {

using http::server::reply;
using http::server::request;
using Vexlo::NotificationArea;

constexpr auto kOnce = Vexlo::Template::kOneRendering;

// The texts and pieces that differ between the two modules.
template <class Kind>
struct Texts;

// ScanWebHandlers reads these members by name through Texts<Kind>, so the two specialisations must
// offer the same set.
template <>
struct Texts<FileKind> {
  using Event = FileEvent;
  // Also the key under which latestEventsTable looks up the event buffer, and the name of the
  // forms on both pages, so a change here must match the place that registers the buffer.
  static constexpr char kModule[] = "FIM";  // module, buffer and view name
  static constexpr char kList[] = "/fim";
  static constexpr char kForm[] = "/setfim";
  static constexpr char kTitle[] = "File Integrity";
  static constexpr char kTooltip[] = "View the latest file integrity events";
  static constexpr char kSaved[] = "FIM directive updated successfully";
  static constexpr char kNotRunning[] = "FIM driver is not running";
  static constexpr char kNotLoaded[] = "FIM driver has failed to load";
  // latestEventsTable puts its rows at the EVENTS mark; a row has to keep the six columns of this
  // head, as kEventRow does.
  static constexpr char kEventsTable[] =
      "<h3>File Integrity Monitoring Events</h3>\n"
      "<table class=\"latest-events\">\n"
      "<thead><tr><th>&nbsp;</th><th>Date/Time</th><th>System</th><th>Severity</th>"
      "<th>File Name</th><th>Modifications</th></tr></thead>\n"
      "<tbody>\n@@@EVENTS@@@</tbody>\n"
      "</table>\n";
  static Vexlo::Form list(const Configuration::DirectiveList& directives,
                          const DirectiveListContext& context) {
    return buildFileDirectiveList(directives, context);
  }
  static Vexlo::Form form(const FileScanDirective& directive, const std::string& about) {
    return buildFileDirectiveForm(directive, about);
  }
  static bool read(const Vexlo::Form& form, FileScanDirective& directive, std::string& error) {
    return readFileDirectiveForm(form, directive, error);
  }
  static std::string entity(const FileEvent& event) { return event.getFileName(); }
  // The file table shows the event's own time text, as the log-file table does.
  static std::string when(Vexlo::AgentWebSite& site, FileEvent& event) {
    return site.formatTime(event.getTimeString(" "));
  }
};

template <>
struct Texts<RegistryKind> {
  using Event = RegistryEvent;
  static constexpr char kModule[] = "RIM";
  static constexpr char kList[] = "/rim";
  static constexpr char kForm[] = "/setrim";
  static constexpr char kTitle[] = "Registry Integrity";
  static constexpr char kTooltip[] = "View the latest registry integrity events";
  static constexpr char kSaved[] = "RIM directive updated successfully";
  static constexpr char kNotRunning[] = "RIM driver is not running";
  static constexpr char kNotLoaded[] = "RIM driver has failed to load";
  static constexpr char kEventsTable[] =
      "<h3>Registry Integrity Monitoring Events</h3>\n"
      "<table class=\"latest-events\">\n"
      "<thead><tr><th>&nbsp;</th><th>Date/Time</th><th>System</th><th>Severity</th>"
      "<th>Registry Path</th><th>Modifications</th></tr></thead>\n"
      "<tbody>\n@@@EVENTS@@@</tbody>\n"
      "</table>\n";
  static Vexlo::Form list(const Configuration::DirectiveList& directives,
                          const DirectiveListContext& context) {
    return buildRegistryDirectiveList(directives, context);
  }
  static Vexlo::Form form(const RegistryScanDirective& directive, const std::string& about) {
    return buildRegistryDirectiveForm(directive, about);
  }
  static bool read(const Vexlo::Form& form, RegistryScanDirective& directive, std::string& error) {
    return readRegistryDirectiveForm(form, directive, error);
  }
  static std::string entity(const RegistryEvent& event) { return event.getKeyName(); }
  // The registry table shows the event's time value as the site writes times.
  static std::string when(Vexlo::AgentWebSite& site, RegistryEvent& event) {
    // Turns the event time into a duration since 1970-01-01, the epoch of system_clock, and so
    // reads it as UTC. For 1970-01-02 00:00:01 that is 86,401 seconds, passed on as 86,401,000,000
    // microseconds.
    const boost::posix_time::time_duration since_epoch =
        event.getEventTime() - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
    return site.currentTimeText(std::chrono::system_clock::time_point(
        std::chrono::microseconds(since_epoch.total_microseconds())));
  }
};

constexpr char kEventRow[] =
    "<tr class=\"@@@CLASS_IS_NEW@@@ row-@@@CLASS_CRITICALITY@@@\">"
    "<td><i class=\"fa fa-bell-o\"></i></td><td>@@@WHEN@@@</td><td>@@@HOSTNAME@@@</td>"
    "<td>@@@SEVERITY@@@</td><td>@@@ENTITY@@@</td><td>@@@MODIFICATIONS@@@</td></tr>";

// For values placed in a row's HTML: host names, file paths and key names can hold characters that
// a browser would read as markup.
std::string text(const std::string& value) { return Vexlo::htmlEscapeWithApostrophe(value); }

Vexlo::log::Logger& pageLog() { return Vexlo::log::general(); }

// The configured directive with `uuid`, or null.
const Vexlo::AgentEntity* findDirective(Configuration& configuration, const std::string& uuid) {
  // The pointer returned owns nothing and is good only while the directive lives elsewhere;
  // listPage and formPage use it under the configuration lock.
  for (const ScanDirectivePtr& directive : configuration.getScanDirectives()) {
    if (directive->getUuid() == uuid) {
      return directive.get();
    }
  }
  return nullptr;
}

}  // namespace

// The base class is built first and reads module->driver() before `module` is moved into module_.
// The handler keeps the addresses of `site` and `event_buffers`, so both must outlive it.
template <class Kind>
ScanWebHandlers<Kind>::ScanWebHandlers(std::shared_ptr<Vexlo::Module<Driver>> module,
                                       Vexlo::AgentWebSite& site,
                                       Vexlo::EventBufferRegistry& event_buffers)
    : Vexlo::AgentModule::WebHandlers<Configuration>(
          std::dynamic_pointer_cast<Configuration>(module->driver()->getConfiguration()), &site),
      module_(std::move(module)),
      event_buffers_(&event_buffers) {
  // A configuration of another type makes the cast give null. Throwing here, before the routes are
  // added, keeps the pages from being registered with no configuration to work on.
  if (!this->configuration_) {
    throw std::logic_error("an integrity driver works from another module's configuration");
  }
  using T = Texts<Kind>;
  // Binds a path to a member function. The stored callback holds `this`, so the handler has to
  // live as long as the site can serve the page.
  const auto route = [this](const char* path, auto page) {
    this->site_->addPage(
        path,
        [this, page](const request& req, reply& rep, Vexlo::Session& session) {
          (this->*page)(req, rep, session);
        },
        "text/html");
  };
  route(T::kList, &ScanWebHandlers::listPage);
  route(T::kForm, &ScanWebHandlers::formPage);
}

template <class Kind>
ScanWebHandlers<Kind>::~ScanWebHandlers() = default;

template <class Kind>
std::string ScanWebHandlers<Kind>::menuItem(bool selected) {
  using T = Texts<Kind>;
  return Vexlo::AgentModule::menuItem(T::kModule, T::kTitle, T::kTooltip, selected);
}

// Takes the place of the driver's getScanStatus; an empty source restores it. buildDirectiveList
// still needs a non-null driver before it offers the source to the list.
template <class Kind>
void ScanWebHandlers<Kind>::setScanStatusForTest(ScanStatusSource source) {
  scan_status_for_test_ = std::move(source);
}

template <class Kind>
void ScanWebHandlers<Kind>::setClockForTest(std::function<boost::posix_time::ptime()> clock) {
  // An empty function brings back the system's UTC time in buildDirectiveList.
  clock_ = std::move(clock);
}

// Gathers the time, the policy text and the directives first, then builds the form inside
// withDriver, where the driver can be asked for a scan's status. listPage calls this with the
// configuration lock held.
template <class Kind>
Vexlo::Form ScanWebHandlers<Kind>::buildDirectiveList() {
  DirectiveListContext context;
  context.utc_now = clock_ ? clock_() : boost::posix_time::microsec_clock::universal_time();
  context.policy_description = this->site_->renderPolicyDescription();
  context.unloaded = this->configuration_->getUnloadedDirectives();
  const FIM::Configuration::DirectiveList directives = this->configuration_->getScanDirectives();
  return module_->withDriver([&](Driver* driver) {
    ScanStatusSource status;
    if (driver != nullptr) {
      status = scan_status_for_test_
                   ? scan_status_for_test_
                   : ScanStatusSource([driver](const std::string& uuid, ScanInfo& info) {
                       driver->getScanStatus(uuid, info);
                     });
    }
    // `status` is a local of this callback and the context only points to it, so the form must be
    // built before the callback returns. Without a driver the pointer is null and the list gets no
    // status source.
    context.status = driver != nullptr ? &status : nullptr;
    return Texts<Kind>::list(directives, context);
  });
}

template <class Kind>
void ScanWebHandlers<Kind>::listPage(const request& req, reply& rep, Vexlo::Session& session) {
  using T = Texts<Kind>;
  // Taken before the module's lock, which the build and notices callbacks take through withDriver;
  // code that needs both must keep this order, or two threads could block each other.
  const auto lock = this->lockConfiguration();
  Vexlo::AgentModule::ListPage page;
  page.path = T::kList;
  page.form_name = T::kModule;
  page.form_page = T::kForm;
  page.removed_text = "The monitor has been removed";
  page.build = [this] {
    try {
      return buildDirectiveList();
    } catch (const std::exception& failure) {
      // Shown in place of the list: answering with a redirect to this same page would make the
      // browser ask again and again while the failure lasts.
      VEXLO_LOG(pageLog(), error) << "Failed to build the list of " << T::kModule
                                  << " directives: "
                                  << Vexlo::escapeControlCharacters(failure.what());
      this->site_->notifications().replace(
          std::string("The monitors could not be listed: ") + failure.what(),
          NotificationArea::kError);
      // The callback has to return a form, so this one carries the usual name and path with an
      // empty template.
      Vexlo::Form form(T::kModule, T::kList);
      form.setTemplate(Vexlo::Template(""));
      return form;
    }
  };
  page.find = [this](const std::string& uuid) {
    return findDirective(*this->configuration_, uuid);
  };
  page.remove = [this](const std::string& uuid) {
    // The id of an unloaded directive's entry yields a key here; an empty key means an ordinary
    // uuid. The two sorts are removed by different calls, so this test comes first.
    if (const std::string key = Vexlo::AgentModule::unloadedEntryKey(uuid); !key.empty()) {
      this->configuration_->dropUnloadedDirective(key);
    } else {
      this->configuration_->removeScanDirective(uuid);
    }
  };
  page.notices = [this] {
    if (this->configuration_->hasLocalAndGpoDirectives()) {
      this->site_->notifications().replace(
          "Displaying both local registry and GPO FIM configurations", NotificationArea::kNotice);
    }
    // A damaged store set aside, for instance: what the log says, the page says too.
    module_->withDriver([this](Driver* driver) {
      if (driver != nullptr) {
        for (const auto& error : driver->getErrors()) {
          this->site_->notifications().add(error, NotificationArea::kError, 0);
        }
      }
    });
  };
  Vexlo::AgentModule::serveListPage(*this->site_, page, req, rep, session);
}

// Serves new and existing directives alike: make_new or copy_of supplies the object, read_and_save
// fills it from the form and put hands it to the configuration. serveFormPage decides which
// callbacks run, and the configuration lock is held until it returns.
template <class Kind>
void ScanWebHandlers<Kind>::formPage(const request& req, reply& rep, Vexlo::Session& session) {
  using T = Texts<Kind>;
  const auto lock = this->lockConfiguration();
  Vexlo::AgentModule::FormPage<Directive> page;
  page.path = T::kForm;
  page.list_path = T::kList;
  page.form_name = T::kModule;
  page.entry_value = Vexlo::AgentModule::kSessionDirective;
  page.saved_text = T::kSaved;
  page.refresh_status = true;
  page.make_new = [] { return std::make_shared<Directive>(); };
  page.copy_of = [this](const std::string& uuid) {
    // A directive of the other kind under this uuid is none of this page's.
    return std::dynamic_pointer_cast<Directive>(this->configuration_->getScanDirectiveCopy(uuid));
  };
  page.find = [this](const std::string& uuid) {
    return findDirective(*this->configuration_, uuid);
  };
  page.build = [this](const Directive& directive) {
    return T::form(directive, this->site_->renderPolicyDescription());
  };
  page.script = [] { return directiveFormScript(); };
  page.enable_dependents = [](Vexlo::Form& form) { enableCustomSchedule(form); };
  // Despite its name this callback stores nothing in the configuration: it fills `directive` and
  // reports success, and put does the adding. On failure it leaves one message and returns false.
  page.read_and_save = [](Vexlo::Form& form, Directive& directive,
                          Vexlo::AgentModule::Messages& messages) {
    std::string error;
    if (!T::read(form, directive, error)) {
      messages.emplace_back(error, NotificationArea::kError);
      return false;
    }
    return true;
  };
  page.put = [this](const std::shared_ptr<Directive>& directive) {
    this->configuration_->addScanDirective(directive);
  };
  Vexlo::AgentModule::serveFormPage(*this->site_, page, req, rep, session);
}

// Tests the conditions from the broadest to the narrowest: no driver, not started, not active, no
// events. The first that holds gives one message row in place of the event rows, so the table
// keeps its head in every case.
template <class Kind>
std::string ScanWebHandlers<Kind>::latestEventsTable() {
  using T = Texts<Kind>;
  using Event = typename T::Event;
  using Vexlo::AgentModule::latestEventsMessageRow;
  // The module's lock for the whole table: the driver's state and the rows belong together.
  const std::string rows = module_->withDriver([&](Driver* driver) -> std::string {
    if (driver == nullptr) {
      return latestEventsMessageRow(T::kNotRunning);
    }
    if (!driver->isStarted()) {
      return latestEventsMessageRow(T::kNotLoaded);
    }
    if (!driver->isActive()) {
      return latestEventsMessageRow(
          "No events will be generated. Please check network destinations.");
    }
    std::vector<std::shared_ptr<Event>> events;
    const auto found = event_buffers_->find(T::kModule);
    if (found != event_buffers_->end()) {
      // A missing buffer, or one for another event type, leaves `events` empty and ends in the
      // same message as an empty buffer.
      if (auto* buffer = dynamic_cast<Vexlo::EventBuffer<Event>*>(found->second.get())) {
        // Covers just the fetching of the shared pointers; the rows are built after it is
        // released, so formatting them does not hold up other users of the buffer.
        std::lock_guard buffer_lock(buffer->mutex());
        events = buffer->events();
      }
    }
    if (events.empty()) {
      return latestEventsMessageRow("No events are currently available");
    }
    return Vexlo::AgentModule::latestEventRows(
        events, kEventRow, [this](Event& event, Vexlo::Template& row) {
          row.set("WHEN", text(T::when(*this->site_, event)), kOnce);
          row.set("HOSTNAME", text(event.getHost()), kOnce);
          // Shows the first of the event's criticalities, so an event must have at least one.
          row.set("SEVERITY", criticalityToText(event.getCriticalities()[0]), kOnce);
          row.set("ENTITY", text(T::entity(event)), kOnce);
          row.set("MODIFICATIONS", text(event.serialize()), kOnce);
        });
  });
  Vexlo::Template table(T::kEventsTable);
  // `rows` is finished HTML, so it is set without text(), which would turn its tags into visible
  // words.
  table.set("EVENTS", rows, kOnce);
  return table.render();
}

// The member functions are defined in this file, so other files can link only to the two kinds
// instantiated here. A further kind needs its own Texts specialisation and a line here.
template class ScanWebHandlers<FileKind>;
template class ScanWebHandlers<RegistryKind>;

// Returns the handler behind its base class, so callers need not know the template. A
// std::logic_error from the constructor passes through.
std::unique_ptr<ModuleWebHandlers> makeFileWebHandlers(
    std::shared_ptr<Vexlo::Module<FileDriver>> module, Vexlo::AgentWebSite& site,
    Vexlo::EventBufferRegistry& event_buffers) {
  return std::make_unique<FileWebHandlers>(std::move(module), site, event_buffers);
}

std::unique_ptr<ModuleWebHandlers> makeRegistryWebHandlers(
    std::shared_ptr<Vexlo::Module<RegistryDriver>> module, Vexlo::AgentWebSite& site,
    Vexlo::EventBufferRegistry& event_buffers) {
  return std::make_unique<RegistryWebHandlers>(std::move(module), site, event_buffers);
}

}  // namespace FIM
