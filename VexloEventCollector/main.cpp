// The agent program: builds the layered settings over the registry, the one configuration and the
// one service object, starts the diagnostic log, and then either runs one administrative command
// of the command line, or runs the agent in the console (-c) or under the service manager.
#include <malloc.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <memory>
#include <utility>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/eventlog/core03.h"
#include "VexloEventCollector/eventlog/core08.h"
#include "VexloEventCollector/service/vexlocore_service.h"
#include "VexloEventCollector/site/windows_agent_web_site.h"
#include "fim/web_handlers.h"
#include "logaudit/web_handlers.h"
#include "oslayer/eventlog/event_store.h"
#include "oslayer/registry/registry.h"
#include "oslayer/state/state_dir.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/system.h"
#include "vexlo/platform/windows_version.h"

namespace {

// The registry and the event logs stay open for the whole run; emptying their write-ahead logs
// when the agent stops leaves each store whole in its one file while the agent is down. A store
// that was never made has nothing to empty, and in a state directory the agent cannot write
// (already reported with the system's reason) nothing can be emptied.
void checkpointStores() {
  std::error_code ignored;
  oslayer::Status status = oslayer::ERROR_SUCCESS;
  if (!std::filesystem::exists(oslayer::state::registryFile(), ignored) ||
      oslayer::state::ensureUsableRoot()) {
    return;
  }
  if (const auto registry = oslayer::registry::processRegistry(status)) {
    status = registry->checkpoint();
  }
  if (status != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(Vexlo::log::general(), warning)
        << "Cannot checkpoint the registry store (" << status << ")";
  }
  if (!std::filesystem::exists(oslayer::state::eventLogFile(), ignored)) {
    return;
  }
  status = oslayer::ERROR_SUCCESS;
  if (const auto store = oslayer::eventlog::processEventStore(status)) {
    status = store->checkpoint();
  }
  if (status != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(Vexlo::log::general(), warning)
        << "Cannot checkpoint the event-log store (" << status << ")";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked control signals and only
  // the control thread takes them.
  CNTService::setUpProcessSignals();
  // Every thread that allocates would otherwise get an allocator arena of its own (up to eight per
  // core, and the console's pool alone has eight threads per core), each keeping what it freed.
  // The threads' own caches take most allocations, so a few shared arenas cost little time.
  mallopt(M_ARENA_MAX, 4);

  Vexlo::System& system = *Vexlo::System::instance();
  RegistryLayers layers;
  WindowsAgentConfiguration configuration;
  layers.registerWith(configuration);
  CVexlocoreService service(configuration);
  service.setEngineFactory([](WindowsAgentConfiguration& settings, bool event_xml,
                              Core::EventCallback callback) -> std::unique_ptr<Core> {
    if (Vexlo::isWindowsNT6OrLater()) {
      return std::make_unique<Core08>(settings, event_xml, std::move(callback));
    }
    return std::make_unique<Core03>(settings, std::move(callback));
  });

  // Each run with the console on gets a site of its own.
  service.setWebSiteFactory([&configuration](Vexlo::AgentService& runtime) {
    ModuleWebHandlerMakers module_pages;
    module_pages.file = FIM::makeFileWebHandlers;
    module_pages.registry = FIM::makeRegistryWebHandlers;
    module_pages.log_audit = LogAudit::makeWebHandlers;
    return std::make_shared<WindowsVexloAgentWebSite>(runtime, configuration, module_pages);
  });

  Vexlo::log::init(configuration.getProductShortName(), configuration.getVersion());
  VEXLO_LOG(Vexlo::log::general(), info) << configuration.getProductName();
  VEXLO_LOG(Vexlo::log::general(), info) << "Agent Running on " << system.getOsName();
  Vexlo::log::setLevel("", Vexlo::log::info);

  int exit_code = 0;
  if (service.HandleCommandLine(argc, argv, exit_code)) {
    return exit_code;
  }
  if (CNTService::isConsoleMode()) {
    // A console run shows the agent's detailed trace lines too.
    setTraceFlag(true);
    service.RunConsole();
    checkpointStores();
    return static_cast<int>(service.exitCode());
  }
  if (!service.StartDispatcher()) {
    return 1;
  }
  checkpointStores();
  return static_cast<int>(service.exitCode());
}
