// VexloEventCollector/service/nt_service.h
//
// `CNTService` binds the agent service to the service manager (the stand-in of
// oslayer/service): it holds the service's name and status, installs and removes the service and
// its event source, runs the service entry under the manager or in the console, reports status
// changes, writes the service's own entries to the Application log, turns control requests into
// calls of its virtual operations, and reads the administrative command line.
//
// Control requests arrive as signals: SIGTERM and SIGINT stop the service (a system shutdown
// stops it the same way, so the unsent events reach the cache files), SIGUSR1 and SIGUSR2 are the
// pause and continue requests. One control thread takes them with sigwait, one at a time, while
// the service thread runs the service; every other thread keeps them blocked.
//
// Thread: the command line, `StartDispatcher` and `RunConsole` on the main thread; `ServiceMain`,
// `Initialize`, `Run` on the service thread; `Handler` and the On* requests on the control thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "VexloEventCollector/service/agent_service.h"

namespace oslayer::devices {
struct DeviceNotification;
class DeviceWatch;
class UeventSource;
}  // namespace oslayer::devices

class CNTService : public Vexlo::AgentService {
public:
  // Controls, as the service manager numbers them.
  enum Control : std::uint32_t {
    kStop = 1,
    kPause = 2,
    kContinue = 3,
    kInterrogate = 4,
    kShutdown = 5,
    kDeviceEvent = 11,
    kFirstUserControl = 128,
  };
  enum EventType : std::uint16_t { kErrorEvent = 1, kInformationEvent = 4 };

  static constexpr const char* kServiceName = "VEXLOWEC";
  // Held by the running agent: one instance per state directory.
  static constexpr const char* kAgentLockName = "Global\\VexloWECAgentLock";

  explicit CNTService(Vexlo::AgentSettings& settings);
  ~CNTService() override;

  // --- The concrete service's part.
  virtual void Run() = 0;
  virtual bool OnInit() = 0;
  virtual void OnShutdown() = 0;
  virtual void OnStop() {}
  virtual void OnInterrogate() {}
  virtual void OnPause() {}
  virtual void OnContinue() {}
  virtual void OnSignal() {}
  // Whether a failed OnInit was a stop taken during the start (a clean end, not a failure).
  virtual bool StartStopped() const { return false; }
  // False: the code is not one of ours (logged as an unhandled control).
  virtual bool OnUserControl(std::uint32_t code);
  virtual void SetUsbMonitoring(bool on) = 0;
  // The mutex that orders a USB message against a whole engine pass; null drops every message.
  virtual std::timed_mutex* usbMutex() { return nullptr; }

  // --- Installation.
  bool IsInstalled();
  // False with `error` set when the service or its event source could not be created.
  bool Install(std::uint32_t& error);
  bool Uninstall(std::uint32_t& error);
  // One entry of the Application log from source "VEXLOWEC"; failures are logged.
  void LogEvent(EventType type, std::uint32_t id, const std::optional<std::string>& text = {});

  // --- Running.
  // Blocks the control signals in the calling thread, and has a write past the process's
  // file-size limit (ulimit -f, LimitFSIZE=) fail instead of killing the process; call first in
  // main, before any thread.
  static void setUpProcessSignals();
  // Runs the service under the service manager and returns when it has stopped. False at once
  // (with the "Failed to start service:" record) when the process was not started by one.
  bool StartDispatcher();
  // Runs OnInit and Run in the console, with the control signals as requests.
  void RunConsole();
  void ServiceMain();
  bool Initialize();
  void SetStatus(std::uint32_t state);
  void Handler(std::uint32_t control);
  // The handler used while USB monitoring is on: the controls, and the device events, whose data
  // is `device` (null for every other control).
  void HandlerEx(std::uint32_t control, std::uint32_t event_type,
                 const oslayer::devices::DeviceNotification* device);

  // --- USB device notifications.
  // Where the device events come from: the kernel's uevents and /sys unless a test gives its own
  // source (made at each start) and sysfs folder.
  using UeventSourceFactory = std::function<std::unique_ptr<oslayer::devices::UeventSource>()>;
  void setDeviceSource(UeventSourceFactory factory, std::filesystem::path sysfs_root);
  // The description of the device of a device-interface notification (at most 511 bytes).
  std::string describeDevice(const oslayer::devices::DeviceNotification& device,
                             std::uint32_t event_type);
  void OnDeviceArrive(const std::string& description, bool utc);
  void OnDeviceRemove(const std::string& description, bool utc);

  // --- Command line. True when an option was handled and the program must end; `exit_code`
  // is then 0 for success and 1 for a failed option.
  bool HandleCommandLine(int argc, char** argv, int& exit_code);
  static bool isConsoleMode();

  // Writes the silent-install setup file (-x at argv[index]); the exit code: 1 when the passwords
  // the service account needs could not be read from a terminal.
  int writeSilentInstall(int argc, char** argv, int index);

  // Replaces, in the audit lists of every file below `directory`, each audit entry of "Everyone"
  // (`direction` true) or of "ANONYMOUS LOGON" (false) by one for the other account, printing
  // each file fixed. Links to folders are not followed. False when the walk stopped on an error.
  static bool repairAuditEntries(const std::string& directory, bool direction);

  std::uint32_t exitCode() const { return exit_code_; }

protected:
  // The code the process ends with when the start fails (the instance lock's status, say).
  void setExitCode(std::uint32_t code) { exit_code_ = code; }
  // Ends the device notifications (waiting for a handler call under way); the concrete service
  // calls it before it goes, since the handlers reach its USB mutex.
  void unregisterDeviceNotifications();

private:
  // Runs `body` on a service thread while this thread takes the control signals; returns when
  // `body` has ended.
  void runWithControls(const std::function<void()>& body);
  bool handleDebugOption(int argc, char** argv, int& index, int& exit_code);
  // The exit code: 1 while an agent runs on this state directory.
  int deleteCacheFiles();
  int exportSettings(int argc, char** argv);
  void registerDeviceNotifications();
  // The controls both handlers take; `devices`: HandlerEx's texts and device notifications.
  void handleControl(std::uint32_t control, bool devices);
  void handleDeviceEvent(const oslayer::devices::DeviceNotification& device,
                         std::uint32_t event_type);
  void onDeviceMessage(bool arrival, const std::string& description, bool utc);

  std::atomic<std::uint32_t> state_;
  std::atomic<std::uint32_t> exit_code_{0};
  std::atomic<bool> status_registered_{false};  // the control handler exists (service mode)
  std::atomic<bool> device_handler_{false};     // HandlerEx takes the controls (USB monitoring)

  UeventSourceFactory uevent_source_;
  std::filesystem::path sysfs_root_ = "/sys";
  // Service thread registers, control thread unregisters; the watch's own thread delivers.
  std::mutex device_watch_mutex_;
  std::unique_ptr<oslayer::devices::DeviceWatch> device_watch_;
};
