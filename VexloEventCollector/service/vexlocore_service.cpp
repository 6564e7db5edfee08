#include "VexloEventCollector/service/vexlocore_service.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "VexloEventCollector/service/amc_handler.h"
#include "fim/configuration.h"
#include "fim/driver.h"
#include "fim/integrity_event.h"
#include "logaudit/configuration.h"
#include "logaudit/driver.h"
#include "logaudit/log_event.h"
#include "logaudit/sibling_agent_detector.h"
#include "oslayer/state/state_dir.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/system.h"
#include "vexlo/platform/windows_version.h"
#include "vexlo/settings/registry_source.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/settings/settings_source.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/vocabulary/integrity.h"
#include "vexlo/vocabulary/service_host.h"
#include "vexlo/vocabulary/settings_names.h"

namespace {

constexpr std::size_t kUsbBufferCapacity = 100;
constexpr std::chrono::milliseconds kUsbMutexWait{500};  // the device handlers wait as long
// Without an engine to pace it, the loop wakes this often for the heartbeat and the settings check.
constexpr std::chrono::seconds kIdleWait{1};

Vexlo::log::Logger& mainLog() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Main");
  return logger;
}

Vexlo::log::Logger& serviceLog() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Service");
  return logger;
}

std::uint32_t number(Vexlo::Settings& settings, std::string_view section, std::string_view key) {
  Vexlo::Settings::Lock lock(settings);
  return settings.getOptionalInt(lock, std::string(section), std::string(key)).value_or(0);
}

}  // namespace

CVexlocoreService::CVexlocoreService(WindowsAgentConfiguration& settings)
    : CNTService(settings), configuration_(settings) {
  Vexlo::usbEventBuffer() = std::make_shared<Vexlo::EventBuffer<_msgcache>>(kUsbBufferCapacity);
  registerIntegrityModules(settings);
  registerEventBuffer<WindowsAgentEvent>("EventLog");

  // The log-file module: its configuration takes part in every settings load and save from now
  // on, and its driver hands its events to this service.
  auto logs = std::make_shared<LogAudit::Configuration>(1);
  configuration_.addModuleConfiguration("LogAudit", logs);
  log_driver_ = std::make_shared<LogAudit::Driver>(logs);
  registerModule("LogAudit", log_driver_);
  registerEventBuffer<LogAudit::Event>("LogAudit");
}

void CVexlocoreService::registerIntegrityModules(WindowsAgentConfiguration& settings) {
  // Each configuration joins the settings before the first load, so that the module's directives
  // are read, merged and saved with the rest; the driver reads them at every start.
  const std::string file_name(Vexlo::integrity::kFileSection);
  auto files = std::make_shared<FIM::FileConfiguration>();
  settings.addModuleConfiguration(file_name, files);
  auto file_driver = std::make_shared<FIM::FileDriver>(files);
  integrity_drivers_.push_back(file_driver);
  registerModule(file_name, std::move(file_driver));
  registerEventBuffer<FIM::FileEvent>(file_name);

  const std::string registry_name(Vexlo::integrity::kRegistrySection);
  auto keys = std::make_shared<FIM::RegistryConfiguration>();
  settings.addModuleConfiguration(registry_name, keys);
  auto registry_driver = std::make_shared<FIM::RegistryDriver>(keys);
  integrity_drivers_.push_back(registry_driver);
  registerModule(registry_name, std::move(registry_driver));
  registerEventBuffer<FIM::RegistryEvent>(registry_name);
}

CVexlocoreService::~CVexlocoreService() {
  unregisterDeviceNotifications();  // the handlers reach usb_mutex_
  core_.reset();
  Vexlo::usbEventBuffer().reset();
}

namespace {

// The FATAL line of a state directory the agent cannot use: its path and the system's own reason.
void logUnusableStateDirectory(const std::filesystem::path& path, const std::error_code& error) {
  VEXLO_LOG(mainLog(), fatal) << "FATAL ERROR: the state directory '" << path.string()
                              << "' cannot be read or written: " << error.message();
}

}  // namespace

bool CVexlocoreService::OnInit() {
  VEXLO_LOG(mainLog(), debug) << "CVexlocoreService::OnInit()";
  // Every store lives there: checked first, so that the reason is the system's and no store's
  // failure to open comes before it.
  if (const std::error_code error = oslayer::state::ensureUsableRoot()) {
    logUnusableStateDirectory(oslayer::state::root(), error);
    setExitCode(1);
    return false;
  }
  try {
    if (!configuration_.load(0)) {
      if (configuration_.loadsAbandoned()) {
        VEXLO_LOG(mainLog(), info) << "Stopped during the start: the agent ends before it runs";
        return false;
      }
      // The layers after the unreadable one, the local one among them, were not read: running on
      // the defaults would drop the destinations, move the console and leave events uncollected.
      VEXLO_LOG(serviceLog(), fatal)
          << "Failed to load configuration from registry:" << configuration_.loadFailure();
      return false;
    }
  } catch (const Vexlo::SettingsException& error) {
    VEXLO_LOG(serviceLog(), fatal) << "Failed to load configuration from registry:" << error.what();
    return false;
  }

  const oslayer::Status lock_status = agent_mutex_.create(kAgentLockName);
  if (lock_status != oslayer::ERROR_SUCCESS && lock_status != oslayer::ERROR_ALREADY_EXISTS) {
    // Not another instance: the lock file's folder in the state directory cannot be used. The
    // folder's own error gives the system's reason.
    if (const std::error_code error =
            oslayer::state::ensureDirectory(oslayer::state::runtimeDir())) {
      logUnusableStateDirectory(oslayer::state::runtimeDir(), error);
    } else {
      std::string reason = Vexlo::systemErrorText(lock_status);
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
        reason.pop_back();
      }
      VEXLO_LOG(mainLog(), fatal) << "FATAL ERROR: the lock file in '"
                                  << oslayer::state::runtimeDir().string()
                                  << "' cannot be made: "
                                  << (reason.empty() ? std::to_string(lock_status) : reason);
    }
    setExitCode(1);  // a state directory the agent cannot use, as above
    return false;
  }
  if (lock_status != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(mainLog(), fatal)
        << "FATAL ERROR: I cannot create the Vexlo Agent 'Mutex' lock. This probably means that "
           "you already have another instance of the Vexlo Agent running. "
           "Please stop the other incarnation of the Vexlo Agent (eg: systemctl stop vexlowec) before "
           "continuing.";
    setExitCode(lock_status);
    return false;
  }

  try {
    const bool xml =
        number(configuration_, Vexlo::section::kConfig, Vexlo::event_log_key::kEnableEventXML) != 0;
    Core::EventCallback sink = [this](const std::shared_ptr<WindowsAgentEvent>& event) {
      return onEvent(event);
    };
    if (engine_factory_) {
      // The factory builds the engine of the system's version: the channel engine from major
      // version 6, the classic one before.
      VEXLO_LOG(serviceLog(), info)
          << (Vexlo::isWindowsNT6OrLater() ? "Vexlo 08 EventLog Processing core selected"
                                           : "Vexlo 03 EventLog Processing core selected");
      core_ = engine_factory_(configuration_, xml, std::move(sink));
      if (core_) {
        core_->setHeldBackQuery([this] { return sourcesHeldBack(); });
      }
    } else {
      VEXLO_LOG(serviceLog(), info)
          << "No event-log engine is part of this build: Windows event logs are not collected";
    }
  } catch (const std::runtime_error&) {
    VEXLO_LOG(serviceLog(), fatal) << "Vexlo Agent was unable to start";
    return false;
  }
  // A stop taken while the start ran stays taken: the main loop ends before its first pass.
  VEXLO_LOG(mainLog(), info) << "VEXLO Initialisation complete";
  return true;
}

void CVexlocoreService::trimWorkingSet() {
  // Linux has no working-set bounds; the resident size is reported for comparison.
  long pages = 0;
  long resident = 0;
  std::ifstream statm("/proc/self/statm");
  if (statm >> pages >> resident) {
    VEXLO_LOG(mainLog(), debug) << "Working Set: Min-0-" << resident * ::sysconf(_SC_PAGESIZE);
  } else {
    VEXLO_LOG(mainLog(), error) << "GetProcessWorkingSetSize failed (" << errno << ")";
  }
}

void CVexlocoreService::Run() {
  trimWorkingSet();
  VEXLO_LOG(mainLog(), debug) << "Entering main loop.";
  while (true) {
    clearRunning();
    if (stop_requested_) {
      break;
    }
    // The manager client of the last pass is stopped by now; what it asked for is done.
    pass_end_requested_ = false;
    last_import_check_ = now();
    checkLumbraImport(0);
    onStart();

    EngineOpenResult result;
    if (core_) {
      result.status = core_->open(result.application, result.system, result.security);
    }
    setEngineOpenResult(result);
    subscribeCores();
    {
      std::lock_guard lock(pass_mutex_);
      pass_running_ = !stop_requested_ && !pass_end_requested_;
    }
    if (core_) {
      core_->setRunning(true);
      core_->setHostAddress(configuration_.getHostAddress());
      core_->setUseUtc(
          number(configuration_, Vexlo::section::kConfig, Vexlo::config_key::kUseUTC) != 0);
      core_->setCritAudit(
          number(configuration_, Vexlo::section::kConfig, Vexlo::event_log_key::kCritAudit) != 0);
    }
    signalResume();

    const std::uint32_t check_time =
        number(configuration_, Vexlo::section::kNetwork, Vexlo::network_key::kCheckTime);
    const std::uint32_t heartbeat =
        number(configuration_, Vexlo::section::kConfig, Vexlo::config_key::kHeartBeat);
    while (true) {
      {
        std::unique_lock lock(pass_mutex_);
        if (!pass_running_) {
          break;
        }
        if (!core_) {
          pass_ended_.wait_for(lock, kIdleWait, [this] { return !pass_running_; });
          if (!pass_running_) {
            break;
          }
        }
      }
      heartBeat(heartbeat, false);
      checkLumbraImport(check_time);
      if (internalReset(check_time)) {
        break;
      }
      if (core_) {
        if (usb_mutex_.try_lock_for(kUsbMutexWait)) {
          auto* usb =
              usb_monitoring_
                  ? dynamic_cast<Vexlo::EventBuffer<_msgcache>*>(Vexlo::usbEventBuffer().get())
                  : nullptr;
          core_->processEvents(usb);
          usb_mutex_.unlock();
        }
      }
    }
    if (core_) {
      core_->setRunning(false);
      core_->close();
    }
    onStop();
  }
  signalResume();
  clearRunning();
  onShutdown();
  signalResume();
}

void CVexlocoreService::endPass() {
  {
    std::lock_guard lock(pass_mutex_);
    pass_running_ = false;
  }
  pass_ended_.notify_all();
  if (core_) {
    // The engine ends its batch and a wait for room at once, not after its
    // channel's next yield.
    core_->stopRunning();
  }
}

void CVexlocoreService::OnStop() {
  // Taken and acted on before the wait below: a pass's start that reads a large settings key
  // holds the gate until it is done, and the read ends now rather than after it.
  stop_requested_ = true;
  configuration_.abandonLoads();
  waitWhilePaused();
  VEXLO_LOG(serviceLog(), info) << "VEXLO Stop request received";
  endPass();
}

void CVexlocoreService::OnShutdown() {
  stop_requested_ = true;
  configuration_.abandonLoads();
  waitWhilePaused();
  VEXLO_LOG(serviceLog(), info) << "VEXLO Shutdown request received";
  // The machine goes down: ending the pass now lets the unsent events reach the cache files.
  endPass();
}

void CVexlocoreService::StopCore() {
  waitWhilePaused();
  endPass();
}

void CVexlocoreService::OnSignal() {
  VEXLO_LOG(serviceLog(), info) << "VEXLO Signal request received";
}

bool CVexlocoreService::OnUserControl(std::uint32_t code) {
  VEXLO_LOG(serviceLog(), debug) << "CVexlocoreService::OnUserControl";
  if (code == kFirstUserControl && core_) {
    core_->reserved4();
    return true;
  }
  return false;
}

void CVexlocoreService::onShutdown() {
  AgentService::onShutdown();
  core_.reset();
  agent_mutex_.close();
}

void CVexlocoreService::onEventsCached(const Vexlo::CacheSaveReport& report) {
  if (core_) {
    core_->storeCachedBookmarks(report);
  }
  log_driver_->storePositions();
  for (const auto& driver : integrity_drivers_) {
    driver->commitCachedScans();
  }
}

void CVexlocoreService::onEventStatus(const std::shared_ptr<Vexlo::Queue>& queue,
                                      const std::shared_ptr<Vexlo::Event>& event,
                                      Vexlo::EventStatus status) {
  if (status == Vexlo::EventStatus::Delivered) {
    // The log-file module, the integrity modules and the event-log engine hold their events
    // back while a queue holds them back. Half its window of room lets them hand over a batch
    // per wake-up rather than one event per delivered one.
    const auto integrity_waits = [this] {
      return std::any_of(integrity_drivers_.begin(), integrity_drivers_.end(),
                         [](const auto& driver) { return driver->waitsForRoom(); });
    };
    if (queue &&
        (log_driver_->waitsForRoom() || integrity_waits() || (core_ && core_->waitsForRoom())) &&
        queue->hasRoomForSources()) {
      log_driver_->roomAgain();
      for (const auto& driver : integrity_drivers_) {
        driver->roomAgain();
      }
      if (core_) {
        core_->roomAgain();
      }
    }
    // While another destination still holds the event its position is not passed, and the
    // pages show it once every destination has it.
    if (event && event->isSent()) {
      if (auto record = std::dynamic_pointer_cast<WindowsAgentEvent>(event)) {
        if (core_) {
          core_->writeBookmark(*record);
        }
        Vexlo::recordLatestEvent(getEventBuffers(), "EventLog", record);
      } else if (auto file_event = std::dynamic_pointer_cast<FIM::FileEvent>(event)) {
        Vexlo::recordLatestEvent(getEventBuffers(), std::string(Vexlo::integrity::kFileSection),
                                 file_event);
      } else if (auto key_event = std::dynamic_pointer_cast<FIM::RegistryEvent>(event)) {
        Vexlo::recordLatestEvent(getEventBuffers(),
                                 std::string(Vexlo::integrity::kRegistrySection), key_event);
      } else if (auto line_event = std::dynamic_pointer_cast<LogAudit::Event>(event)) {
        Vexlo::recordLatestEvent(getEventBuffers(), "LogAudit", line_event);
      }
    }
  }
  AgentService::onEventStatus(queue, event, status);
}

void CVexlocoreService::checkLumbraImport(std::uint32_t seconds) {
  const std::time_t current = now();
  if (current < last_import_check_ + static_cast<std::time_t>(seconds)) {
    return;
  }
  last_import_check_ = current;
  if (number(configuration_, Vexlo::section::kConfig, Vexlo::event_log_key::kLumbraImport) == 0 ||
      configuration_.isLumbraImportComplete()) {
    return;
  }
  const Vexlo::SiblingAgentDetector sibling;
  if (!sibling.isInstalled()) {
    return;
  }
  Vexlo::RegistrySource local(std::string(Vexlo::registry_key::kLocalLayer), true);
  const std::string source(Vexlo::registry_key::kLumbra);
  for (const auto& [from, into] : {std::pair{"Log", "Log"}, std::pair{"Filter", "Filter"},
                                   std::pair{"Objective", "Filter"}}) {
    if (!local.importSection(source, from, into)) {
      VEXLO_LOG(serviceLog(), info) << "Nothing imported from the sibling agent's section " << from;
    }
  }
  local.importIISLogFlush(source);
  if (local.markLumbraImportComplete()) {
    VEXLO_LOG(serviceLog(), info) << "The sibling agent's log settings were imported";
  } else {
    VEXLO_LOG(serviceLog(), error)
        << "The import of the sibling agent's log settings cannot be marked complete";
  }
}

bool CVexlocoreService::ApplyRemoteConfiguration(const boost::property_tree::ptree& configuration) {
  std::vector<Vexlo::ValidationMessage> messages;
  return ApplyRemoteConfiguration(configuration, messages);
}

bool CVexlocoreService::ApplyRemoteConfiguration(const boost::property_tree::ptree& configuration,
                                                 std::vector<Vexlo::ValidationMessage>& messages) {
  messages.clear();
  Vexlo::RegistrySource remote(std::string(Vexlo::registry_key::kRemoteLayer), true);
  WindowsAgentConfiguration target;
  target.addSource(1, &remote, std::string(Vexlo::layer_name::kRemote), 5000);
  Vexlo::PTreeSource source(configuration, "Remote");
  // The layer wins over the local one value by value: it holds what the manager sent, and no
  // default for what it did not.
  if (!target.importFrom(source, false, true, Vexlo::Settings::ImportedLayer::kSourceValuesOnly)) {
    return false;
  }
  const bool saved = saveRemoteLayer(target);
  messages = target.getValidationMessages();
  if (!saved) {
    VEXLO_LOG(serviceLog(), error)
        << "The configuration received from the agent manager could not be saved";
    return false;
  }
  return true;
}

bool CVexlocoreService::saveRemoteLayer(WindowsAgentConfiguration& layer) { return layer.save(); }

void CVexlocoreService::requestPassEnd() {
  pass_end_requested_ = true;
  endPass();
}

std::unique_ptr<Vexlo::Thread> CVexlocoreService::makeManagerClient() {
  return std::make_unique<Vexlo::AMCHandler>(*this, configuration_);
}
