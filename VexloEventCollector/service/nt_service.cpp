/*
 * Runs the agent either under the service manager or in a console, turns process signals into
 * service controls, and carries out the command-line options. HandleCommandLine comes first: true
 * means the option was the whole job, false that the agent should now run. StartDispatcher and
 * RunConsole then both use runWithControls, which puts the agent's work on a second thread while
 * the calling thread waits for signals and passes them through Handler or HandlerEx to
 * handleControl. The two threads share the state, the exit code and the device watch. The control
 * signals have to be blocked in every thread, or one could act on a thread that does not wait for
 * it.
 */
#include "VexloEventCollector/service/nt_service.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "oslayer/devices/device_notification.h"
#include "oslayer/eventlog/classic_sources.h"
#include "oslayer/eventlog/event_store.h"
#include "oslayer/service/service_control.h"
#include "oslayer/state/state_dir.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/foundation/formatter.h"
#include "vexlo/foundation/log.h"
#include "vexlo/foundation/log_levels.h"
#include "vexlo/pages/build_id.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/settings_source.h"
#include "vexlo/vocabulary/settings_names.h"

namespace {

// Set by -c while the command line is read, and read again on the control thread when a hang-up
// arrives. It is never set back to false.
std::atomic<bool> console_mode{false};

Vexlo::log::Logger& serviceLog() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Service");
  return logger;
}

// SIGALRM only wakes the control thread when the service has ended.
constexpr int kWakeSignal = SIGALRM;

// One set serves both for blocking and for sigwait, and the two must agree: a signal waited for
// but not blocked could take its default action and end the process, and one blocked but not
// waited for would stay pending unseen.
sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, kWakeSignal}) {
    sigaddset(&set, signal);
  }
  return set;
}

bool equalsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Compares only as many characters as the prefix has, so "-Dtrace" matches "-d" and the rest is
// left for the caller to read.
bool startsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// The text sent along with a state report. Any state other than the three named here reads as
// "Stopped".
std::string statusText(std::uint32_t state) {
  switch (state) {
    case oslayer::service::kServiceStartPending:
      return "Starting";
    case oslayer::service::kServiceStopPending:
      return "Stopping";
    case oslayer::service::kServiceRunning:
      return "Running";
    default:
      return "Stopped";
  }
}

// The error_code overload does not throw: if the link cannot be read, the path comes back empty.
std::filesystem::path programPath() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

// After -i: where the unit is and the systemctl line that starts it.
void printInstalledUnit(const char* service_name) {
  const std::filesystem::path unit = oslayer::service::unitFile(service_name);
  std::printf("%s installed\nUnit file: %s\n", service_name, unit.c_str());
  if (oslayer::service::unitDirectory() != oslayer::service::kDefaultUnitDir) {
    // systemd reads its own unit folders only; a unit written elsewhere has to be linked there.
    std::printf("Link it into systemd first: systemctl link %s\n", unit.c_str());
  }
  std::printf("Start it now and at every boot: systemctl enable --now %s\n",
              unit.filename().c_str());
}

}  // namespace

CNTService::CNTService(Vexlo::AgentSettings& settings)
    : Vexlo::AgentService(settings), state_(oslayer::service::kServiceStopped) {}

// The device callback captures `this`, so the watch is ended here, while the members it uses still
// exist. After a stop that already ended it, the call finds no watch and does nothing.
CNTService::~CNTService() {
  VEXLO_LOG(serviceLog(), trace) << "CNTService::~CNTService()";
  unregisterDeviceNotifications();
}

// False tells handleControl that nobody took the code, and it then logs event 106.
bool CNTService::OnUserControl(std::uint32_t code) {
  VEXLO_LOG(serviceLog(), trace) << "CNTService::OnUserControl(" << code << ")";
  return false;
}

bool CNTService::isConsoleMode() { return console_mode.load(); }

// ---------------------------------------------------------------------------------------------
// Installation and the service's own log entries

bool CNTService::IsInstalled() { return oslayer::service::serviceExists(kServiceName); }

// Creates the unit, then registers the event source, then writes the first entry. `error` holds
// the code of the step that failed, and the later steps are not tried.
bool CNTService::Install(std::uint32_t& error) {
  const std::filesystem::path program = programPath();
  error = oslayer::service::createService(kServiceName, getSettings().getProductName(), program);
  if (error != oslayer::ERROR_SUCCESS) {
    return false;
  }
  oslayer::eventlog::EventSourceRegistration source;
  source.log = "Application";
  source.source = kServiceName;
  source.event_message_file = program.string();
  // Opening the store makes the Application log's key, under which the source is entered.
  oslayer::Status store_status = oslayer::ERROR_SUCCESS;
  (void)oslayer::eventlog::processEventStore(store_status);
  error = oslayer::eventlog::registerEventSource(source);
  if (error != oslayer::ERROR_SUCCESS) {
    return false;  // the unit stays in place, as a created service would
  }
  // Comes after the registration, since the entry names that source. LogEvent reports its own
  // trouble only as a warning, so a failed entry does not turn the installation into a failure.
  LogEvent(kInformationEvent, 100, std::string(kServiceName));
  return true;
}

// Both outcomes leave an entry with the service's name, 101 for a removal and 102 for a failure,
// while `error` carries the platform's code back for the printed message.
bool CNTService::Uninstall(std::uint32_t& error) {
  error = oslayer::service::deleteService(kServiceName);
  if (error != oslayer::ERROR_SUCCESS) {
    LogEvent(kErrorEvent, 102, std::string(kServiceName));
    return false;
  }
  LogEvent(kInformationEvent, 101, std::string(kServiceName));
  return true;
}

// Returns nothing to the caller: if the store cannot be opened or the entry not appended, a
// warning goes to the agent's log and the start or stop in progress carries on. `text` becomes the
// single, unnamed data item of the event.
void CNTService::LogEvent(EventType type, std::uint32_t id,
                          const std::optional<std::string>& text) {
  oslayer::Status status = oslayer::ERROR_SUCCESS;
  const auto store = oslayer::eventlog::processEventStore(status);
  if (!store) {
    VEXLO_LOG(serviceLog(), warning)
        << "Cannot write event " << id << " to the Application log (" << status << ")";
    return;
  }
  std::vector<oslayer::eventlog::EventRecord> records(1);
  auto& record = records.front();
  record.channel = "Application";
  record.provider_name = kServiceName;
  record.event_source_name = kServiceName;
  // The record holds 16 bits, so an ID has to stay below 65536; 65636 would be stored as 100. The
  // IDs passed in here lie between 100 and 108.
  record.event_id = static_cast<std::uint16_t>(id);
  record.qualifiers = 0;
  // Windows event levels: 2 is Error, 4 is Information. Every type except kErrorEvent is written
  // as Information.
  record.level = type == kErrorEvent ? 2 : 4;
  record.task = 0;
  record.time_created = oslayer::eventlog::fileTimeNow();
  record.computer = Vexlo::getFullHostName();
  record.has_event_data = true;
  if (text) {
    record.event_data.push_back({std::nullopt, *text});
  }
  status = store->append("Application", records, oslayer::eventlog::RecordIds::Assign);
  if (status != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(serviceLog(), warning)
        << "Cannot write event " << id << " to the Application log (" << status << ")";
  }
}

// ---------------------------------------------------------------------------------------------
// Running

void CNTService::setUpProcessSignals() {
  const sigset_t set = controlSignals();
  // A new thread inherits the mask of the one that creates it, so blocking here, before other
  // threads start, covers them all. A blocked signal stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // SIGXFSZ would end the agent in silence, a record cut in the middle, when an output or cache
  // file reaches the limit; ignored, the write fails with EFBIG and its writer's failure path
  // (logged, the events kept) takes over.
  signal(SIGXFSZ, SIG_IGN);
}

// Returns only when `body` has ended. A stop control does not leave the loop by itself: it asks
// the service to stop, and signals are still handled until the service thread is done.
void CNTService::runWithControls(const std::function<void()>& body) {
  const sigset_t set = controlSignals();
  // Blocked before the service thread is created, so that it inherits the mask even if
  // setUpProcessSignals was not called. Blocking twice changes nothing.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::atomic<bool> done{false};
  // Taken outside the lambda, where pthread_self would name the service thread instead.
  const pthread_t control_thread = pthread_self();
  std::thread service_thread([&] {
    // An exception leaving a thread's function would terminate the process, so it is logged here
    // and becomes exit code 1, and the wake-up below still happens.
    try {
      body();
    } catch (const std::exception& error) {
      VEXLO_LOG(serviceLog(), fatal) << "The service ended on an error: " << error.what();
      exit_code_ = 1;
    }
    // The flag must be set before the signal is sent. In the other order the control thread could
    // wake, still read false, and wait again for a signal that never comes. If it is busy with a
    // control at this moment, the blocked signal stays pending and the loop condition sees the
    // flag.
    done = true;
    pthread_kill(control_thread, kWakeSignal);
  });
  while (!done) {
    int signal = 0;
    // `done` is tested again after the wait, so a control that arrives as the service ends is
    // dropped rather than handed to a service that has finished.
    if (sigwait(&set, &signal) != 0 || done) {
      continue;
    }
    std::uint32_t control = 0;
    switch (signal) {
      case SIGTERM:
      // SIGTERM is what systemd sends by default to stop a unit, and SIGINT is Ctrl-C in a
      // terminal; both become the same orderly stop.
      case SIGINT:
        control = kStop;
        break;
      case SIGHUP:
        // Left to its default, a hang-up would end the agent at once, its queues neither sent
        // nor cached. A console run lost its terminal: it stops as on Ctrl-C. The service has
        // none, and a hang-up sent to it (the reload request of many daemons) only asks its state.
        control = isConsoleMode() ? kStop : kInterrogate;
        break;
      case SIGUSR1:
        control = kPause;
        break;
      case SIGUSR2:
        control = kContinue;
        break;
      // A wake signal that comes while the service still runs, for instance sent from outside,
      // carries no control and is ignored.
      default:
        continue;
    }
    // With USB monitoring on, controls take the path that also ends the device watch on stop and
    // shutdown.
    if (device_handler_) {
      HandlerEx(control, 0, nullptr);
    } else {
      Handler(control);
    }
  }
  // The service thread uses `done` and `body` by reference, so it has to be finished before this
  // function returns.
  service_thread.join();
}

// True means only that ServiceMain ran and returned; whether the run went well is in exit_code_.
// False means that nothing was started.
bool CNTService::StartDispatcher() {
  VEXLO_LOG(serviceLog(), trace) << "Calling StartServiceCtrlDispatcher()";
  if (!oslayer::service::startedByServiceManager()) {
    VEXLO_LOG(serviceLog(), fatal)
        << "Failed to start service:"
        << " not started by the service manager (NOTIFY_SOCKET is not set); use -c to run in the"
           " console";
    VEXLO_LOG(serviceLog(), trace) << "Returned from StartServiceCtrlDispatcher()";
    return false;
  }
  runWithControls([this] { ServiceMain(); });
  VEXLO_LOG(serviceLog(), trace) << "Returned from StartServiceCtrlDispatcher()";
  return true;
}

// Skips Initialize, so no status goes to a manager, no start entry is logged and no device watch
// is set up here. A failed OnInit ends with 1 unless it set a code itself, so 3 stays 3, or the
// start was stopped on request, which leaves 0.
void CNTService::RunConsole() {
  runWithControls([this] {
    if (OnInit()) {
      Run();
    } else if (exit_code_ == 0 && !StartStopped()) {
      exit_code_ = 1;
    }
  });
}

void CNTService::ServiceMain() {
  VEXLO_LOG(serviceLog(), trace) << "Entering CNTService::ServiceMain()";
  state_ = oslayer::service::kServiceStartPending;
  if (Initialize()) {
    // Cleared before Run, so that a later value tells of the run itself and not of the start.
    exit_code_ = 0;
    VEXLO_LOG(serviceLog(), info) << "Vexlo for Windows is starting";
    Run();
  }
  // Reached after a run as well as after a failed start. In the second case Initialize has already
  // reported Stopped, and the repeat changes nothing.
  SetStatus(oslayer::service::kServiceStopped);
  VEXLO_LOG(serviceLog(), trace) << "Leaving CNTService::ServiceMain()";
}

// The order carries meaning: Starting is reported before OnInit, which may take time, and Running
// only once the device watch has been attempted, so the manager does not take the agent for ready
// too early.
bool CNTService::Initialize() {
  VEXLO_LOG(serviceLog(), trace) << "Entering CNTService::Initialize()";
  // The status channel exists from the start: the manager hears "Starting" as well.
  status_registered_ = true;
  SetStatus(oslayer::service::kServiceStartPending);
  if (!OnInit()) {
    // A stop asked for during the start is no error: the exit code stays as it is and event 104 is
    // not logged.
    if (StartStopped()) {
      SetStatus(oslayer::service::kServiceStopped);
      return false;
    }
    // Keeps a more exact code that OnInit may have set and fills in 1 only where there is none.
    if (exit_code_ == 0) {
      exit_code_ = 1;
    }
    LogEvent(kErrorEvent, 104);
    SetStatus(oslayer::service::kServiceStopped);
    return false;
  }
  bool usb = false;
  {
    // The lock covers only the read and is released before the device registration below. A
    // missing EnableUSB counts as 0, which is off; any other number than 0 turns monitoring on.
    Vexlo::Settings::Lock lock(getSettings());
    usb = getSettings().getOptionalInt(lock, "Config", "EnableUSB").value_or(0) != 0;
  }
  SetUsbMonitoring(usb);
  // Set from the setting, not from the outcome of the registration. If that fails, controls still
  // go through HandlerEx, where unregistering finds no watch and returns.
  device_handler_ = usb;
  if (usb) {
    registerDeviceNotifications();
  }
  LogEvent(kInformationEvent, 105);
  SetStatus(oslayer::service::kServiceRunning);
  VEXLO_LOG(serviceLog(), trace) << "Leaving CNTService::Initialize()";
  return true;
}

// Has to be called before Initialize, which is where both values are used. An empty factory leaves
// the kernel's own device messages as the source.
void CNTService::setDeviceSource(UeventSourceFactory factory, std::filesystem::path sysfs_root) {
  uevent_source_ = std::move(factory);
  sysfs_root_ = std::move(sysfs_root);
}

// A failure here costs only the device events: it is logged as a warning, the watch is dropped and
// the agent starts without it.
void CNTService::registerDeviceNotifications() {
  std::unique_ptr<oslayer::devices::UeventSource> source;
  oslayer::Status status = oslayer::ERROR_SUCCESS;
  if (uevent_source_) {
    source = uevent_source_();
    // A factory that returns no source is treated like a failed open, so the registration below is
    // skipped.
    status = source ? oslayer::ERROR_SUCCESS : oslayer::ERROR_INVALID_HANDLE;
  } else {
    source = oslayer::devices::openKernelUevents(status);
  }
  auto watch = std::make_unique<oslayer::devices::DeviceWatch>(std::move(source), sysfs_root_);
  if (status == oslayer::ERROR_SUCCESS) {
    status = watch->registerNotifications(
        [this](const oslayer::devices::DeviceNotification& device) {
          HandlerEx(kDeviceEvent, device.event_type, &device);
        },
        [](std::string_view reason) {
          static Vexlo::log::Logger usb_log = Vexlo::log::makeLogger("USB");
          VEXLO_LOG(usb_log, warning) << "Device message skipped: " << reason;
        });
  }
  if (status != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(serviceLog(), warning) << "Can't register all device notifications: " << status;
    return;
  }
  // The watch is kept only after it has registered. The mutex guards the pointer because the
  // service thread stores it here while the control thread may take it out on a stop.
  std::lock_guard lock(device_watch_mutex_);
  device_watch_ = std::move(watch);
}

void CNTService::unregisterDeviceNotifications() {
  std::unique_ptr<oslayer::devices::DeviceWatch> watch;
  {
    // Moves the watch out under the lock and unregisters it after releasing the lock, so other
    // users of the mutex do not wait for that. Only one caller can get the watch; a second, such
    // as the destructor after a stop, gets null and returns.
    std::lock_guard lock(device_watch_mutex_);
    watch = std::move(device_watch_);
  }
  if (!watch) {
    return;
  }
  const oslayer::Status status = watch->unregisterNotifications();
  if (status != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(serviceLog(), warning) << "UnregisterDeviceNotification failed: " << status;
  }
}

void CNTService::SetStatus(std::uint32_t state) {
  VEXLO_LOG(serviceLog(), trace) << "CNTService::SetStatus(" << status_registered_.load() << ","
                                 << state << ")";
  // The state is kept even when there is no manager to tell, as in a console run; only the report
  // depends on the registered channel.
  state_ = state;
  if (status_registered_) {
    (void)oslayer::service::reportStatus(state, statusText(state));
  }
}

// Reports once more after the control has been carried out, reading the state anew, because the
// service thread may have moved it on in the meantime, for example to Stopped.
void CNTService::Handler(std::uint32_t control) {
  VEXLO_LOG(serviceLog(), trace) << "CNTService::Handler(" << control << ")";
  handleControl(control, false);
  VEXLO_LOG(serviceLog(), info) << "Updating status ( " << status_registered_.load() << ","
                                << state_.load();
  if (status_registered_) {
    (void)oslayer::service::reportStatus(state_, statusText(state_));
  }
}

void CNTService::HandlerEx(std::uint32_t control, std::uint32_t event_type,
                           const oslayer::devices::DeviceNotification* device) {
  VEXLO_LOG(serviceLog(), trace) << "CNTService::HandlerEx(" << control << "," << event_type
                                 << ", -, -)";
  // Device events do not go through handleControl, so they neither call OnSignal nor count as
  // unknown controls. `event_type` and `device` matter only here; for signals they are 0 and null.
  if (control == kDeviceEvent) {
    VEXLO_LOG(serviceLog(), trace) << "CNTService::HandlerEx - DEVICEEVENT";
    if (status_registered_) {
      (void)oslayer::service::reportStatus(state_, statusText(state_));
    }
    if (device != nullptr) {
      handleDeviceEvent(*device, event_type);
    }
  } else {
    handleControl(control, true);
  }
  VEXLO_LOG(serviceLog(), info) << "Updating status (" << status_registered_.load() << ","
                                << state_.load();
  if (status_registered_) {
    (void)oslayer::service::reportStatus(state_, statusText(state_));
  }
}

// `devices` is true when the call comes from HandlerEx, and it decides whether stop and shutdown
// end the device watch first.
void CNTService::handleControl(std::uint32_t control, bool devices) {
  const std::string prefix = devices ? "CNTService::HandlerEx - " : "CNTService::Handler - ";
  switch (control) {
    case kStop:
      if (devices) {
        VEXLO_LOG(serviceLog(), trace) << prefix << "Calling Stop";
        // No device event arrives while the service stops.
        unregisterDeviceNotifications();
      }
      // Reported before OnStop, so the manager knows of the stop while the work is still winding
      // down; event 108 follows once OnStop has returned.
      SetStatus(oslayer::service::kServiceStopPending);
      OnStop();
      LogEvent(kInformationEvent, 108);
      break;
    // Neither this case nor the next one sets a status, so the report that follows repeats the
    // state as it was unless a hook changed it.
    case kPause:
      VEXLO_LOG(serviceLog(), debug) << prefix << "Calling ::OnSignal with Pause signal";
      OnSignal();
      OnPause();
      break;
    case kContinue:
      VEXLO_LOG(serviceLog(), debug) << prefix << "Calling ::OnSignal with Continue signal";
      OnSignal();
      OnContinue();
      break;
    case kInterrogate:
      VEXLO_LOG(serviceLog(), debug) << prefix << "Calling ::OnSignal with Interrogate signal";
      OnInterrogate();
      OnSignal();
      break;
    case kShutdown:
      VEXLO_LOG(serviceLog(), trace) << prefix << "Calling Shutdown";
      if (devices) {
        unregisterDeviceNotifications();
      }
      SetStatus(oslayer::service::kServiceStopPending);
      OnShutdown();
      LogEvent(kInformationEvent, 108);
      break;
    default:
      VEXLO_LOG(serviceLog(), debug)
          << prefix << "Calling ::OnSignal with a signal code(" << control << ")";
      OnSignal();
      // Codes below kFirstUserControl are never offered to OnUserControl. They are logged as event
      // 106 directly, as is a user code that it declines.
      if (control < kFirstUserControl || !OnUserControl(control)) {
        LogEvent(kErrorEvent, 106);
      }
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Command line

bool CNTService::handleDebugOption(int argc, char** argv, int& index, int& exit_code) {
  // True ends the command line with `exit_code`; false means the level was taken and the next
  // option can be read.
  const std::string argument = argv[index];
  std::string level;
  // "-dtrace" carries its level with it. "-d trace" takes the next argument and moves `index` on,
  // so the caller does not read "trace" as an option. In "-d -c" the next argument begins with a
  // dash, so the level counts as missing.
  if (argument.size() > 2) {
    level = argument.substr(2);
  } else if (index + 1 < argc && argv[index + 1][0] != '-') {
    level = argv[++index];
  } else {
    std::printf("ERROR: The debug option (-d) requires and argument\n");
    exit_code = 1;
    return true;
  }
  if (!Vexlo::log::isValidLevels(level)) {
    std::printf(
        "ERROR: Invalid log level '%s'\n"
        "A level is a number (0 fatal to 9 trace), a name (fatal, error, warning, info, debug, "
        "trace) or channel:level pairs separated by commas (Main:debug,Web:info)\n",
        level.c_str());
    exit_code = 1;
    return true;
  }
  setLogLevelOverride(level);
  Vexlo::log::setLevels(level);
  return false;
}

int CNTService::deleteCacheFiles() {
  Vexlo::AgentSettings& settings = getSettings();
  // The version printed next and the cache path both come from the settings, so they are loaded
  // first.
  settings.load(0);
  std::printf("Welcome to disk cache file deletion for %s\n", settings.getVersion().c_str());
  // A running agent keeps the cache file of a destination that is down open and writes on into
  // it: deleted under it, everything it caches until its stop would be lost too. Held until the
  // end, the lock also keeps an agent from starting on files half deleted.
  oslayer::service::NamedMutex agent_lock;
  if (agent_lock.create(kAgentLockName) == oslayer::ERROR_ALREADY_EXISTS) {
    std::printf("The agent is running on this state directory: stop it first (eg: systemctl stop "
                "vexlowec), then delete its cache files\n");
    return 1;
  }
  std::string path;
  {
    Vexlo::Settings::Lock lock(settings);
    path = settings.getOptionalString(lock, "Config", "CachePath").value_or("");
  }
  // Without a configured cache path there is nothing to delete, which counts as success.
  if (path.empty()) {
    return 0;
  }
  try {
    Vexlo::EventCache registry(Vexlo::kRefuseWhenFull);
    registry.deleteCacheFiles(path, settings.getProductShortName() + "_");
  } catch (const std::exception&) {
    std::printf("Cannot delete .cache file(s) on Config\\CachePath\n");
  }
  return 0;
}

int CNTService::exportSettings(int argc, char** argv) {
  // Exactly the program, the option and the file, so the export cannot be combined with other
  // options: "-c -j out.json" makes four arguments and is refused.
  if (argc != 3) {
    VEXLO_LOG(Vexlo::log::general(), error) << "Invalid number of arguments.\n";
    return 1;
  }
  // The caller matches "-j" as a prefix, so "-jout.json" gets this far and is refused here; the
  // file must be an argument of its own.
  if (std::strlen(argv[1]) > 2) {
    VEXLO_LOG(Vexlo::log::general(), error) << "Unrecognised option.\n";
    return 1;
  }
  Vexlo::AgentSettings& settings = getSettings();
  settings.load(0);
  Vexlo::AgentJSONConfigFormatter formatter(settings);
  Vexlo::BufferSource buffer(formatter);
  if (!settings.exportTo(buffer)) {
    VEXLO_LOG(Vexlo::log::general(), error) << "Agent settings configuration export failed.";
    return 1;
  }
  const std::string document = buffer.str();
  // The export holds enciphered keys: readable by its owner only.
  const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = false;
  if (fd >= 0) {
    std::size_t done = 0;
    // One write may take only part of the document, so the loop goes on from `done`. An
    // interrupted write is tried again; any other error, or a write of nothing, ends the loop and
    // leaves the count short.
    while (done < document.size()) {
      const ssize_t n = ::write(fd, document.data() + done, document.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    written = done == document.size();
    ::close(fd);
  }
  // Covers a file that could not be opened as well as one written only in part. The whole document
  // then goes to standard output, and the export still ends with 0.
  if (!written) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "Failed to open output file, results will be printed to screen instead.\n";
    std::cout << document << std::flush;
  }
  VEXLO_LOG(Vexlo::log::general(), info) << "Agent settings configuration export complete.";
  return 0;
}

// Options are read from left to right. -c and a valid -d only change how the agent will run, and
// reading goes on; every other option is a job of its own that returns true, so anything after it
// is not read. "-d debug -v" sets the level and then prints the version. With no arguments the
// loop is not entered and the result is false.
bool CNTService::HandleCommandLine(int argc, char** argv, int& exit_code) {
  exit_code = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (equalsNoCase(argument, "-v")) {
      std::printf("%s Version %s-%s\n", kServiceName, getSettings().getVersion().c_str(),
                  std::string(Vexlo::buildId()).c_str());
      std::printf("The service is %s installed\n", IsInstalled() ? "currently" : "not");
      return true;
    }
    // Compared exactly, unlike -v or -i, so "-C" ends up as an unrecognised option.
    if (argument == "-c") {
      console_mode = true;
      continue;
    }
    if (equalsNoCase(argument, "-i")) {
      std::uint32_t error = 0;
      // Being installed already is not a failure: the exit code stays 0, so a script may repeat
      // -i. The same holds for -u when there is no service.
      if (IsInstalled()) {
        std::printf("%s is already installed\n", kServiceName);
      } else if (Install(error)) {
        printInstalledUnit(kServiceName);
      } else {
        std::printf("%s failed to install. Error %u\n", kServiceName, error);
        exit_code = 1;
      }
      return true;
    }
    if (equalsNoCase(argument, "-u")) {
      std::uint32_t error = 0;
      if (!IsInstalled()) {
        std::printf("%s is not installed\n", kServiceName);
      } else if (Uninstall(error)) {
        std::printf("%s removed.\n", kServiceName);
      } else {
        std::printf("Could not remove %s. Error %u\n", kServiceName, error);
        exit_code = 1;
      }
      return true;
    }
    if (startsWithNoCase(argument, "-d")) {
      if (handleDebugOption(argc, argv, i, exit_code)) {
        return true;
      }
      continue;
    }
    if (argument.rfind("-e", 0) == 0) {
      exit_code = deleteCacheFiles();
      return true;
    }
    if (equalsNoCase(argument, "-s") || equalsNoCase(argument, "-r")) {
      // -s turns the entries of "Everyone" into ones for "ANONYMOUS LOGON", and -r turns them
      // back.
      const bool direction = equalsNoCase(argument, "-s");
      // The audit lists name files by their absolute paths: a state directory given
      // relative to the working folder would have every file refused.
      std::error_code error;
      const std::filesystem::path folder =
          std::filesystem::absolute(oslayer::state::systemRootDir(), error);
      exit_code = repairAuditEntries(
                      (error ? oslayer::state::systemRootDir() : folder).string(), direction)
                      ? 0
                      : 1;
      return true;
    }
    if (argument.rfind("-x", 0) == 0) {
      exit_code = writeSilentInstall(argc, argv, i);
      return true;
    }
    if (argument.rfind("-j", 0) == 0) {
      exit_code = exportSettings(argc, argv);
      return true;
    }
    std::printf("ERROR: Unrecognised option '%s'\n", argument.c_str());
    std::printf(
        "Valid options:\n"
        "  -c                run in the console (stop with Ctrl-C or SIGTERM)\n"
        "  -v                show the version and whether the service is installed\n"
        "  -i                install the service\n"
        "  -u                remove the service\n"
        "  -d <level>        set the log level (also -d<level>)\n"
        "  -e                delete the cache files\n"
        "  -s, -r            set or remove the audit entries\n"
        "  -x [<file>]       write the silent-install settings (also -x<file>)\n"
        "  -j <file>         export the settings as JSON\n");
    exit_code = 1;
    return true;
  }
  // Only options that change the run were given, or none at all, so the caller goes on to start
  // the agent.
  return false;
}
