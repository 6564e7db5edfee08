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
#include <functional>
#include <optional>
#include <string>

#include "VexloEventCollector/service/agent_service.h"

class CNTService : public Vexlo::AgentService {
public:
  // Controls, as the service manager numbers them.
  enum Control : std::uint32_t {
    kStop = 1,
    kPause = 2,
    kContinue = 3,
    kInterrogate = 4,
    kShutdown = 5,
    kFirstUserControl = 128,
  };
  enum EventType : std::uint16_t { kErrorEvent = 1, kInformationEvent = 4 };

  static constexpr const char* kServiceName = "VEXLOWEC";
  static constexpr const char* kFullVersion = "5.8.1-93f2264a7";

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
  // False: the code is not one of ours (logged as an unhandled control).
  virtual bool OnUserControl(std::uint32_t code);
  virtual void SetUsbMonitoring(bool on) = 0;

  // --- Installation.
  bool IsInstalled();
  // False with `error` set when the service or its event source could not be created.
  bool Install(std::uint32_t& error);
  bool Uninstall(std::uint32_t& error);
  // One entry of the Application log from source "VEXLOWEC"; failures are logged.
  void LogEvent(EventType type, std::uint32_t id, const std::optional<std::string>& text = {});

  // --- Running.
  // Blocks the control signals in the calling thread; call first in main, before any thread.
  static void blockControlSignals();
  // Runs the service under the service manager and returns when it has stopped. False at once
  // (with the "Failed to start service:" record) when the process was not started by one.
  bool StartDispatcher();
  // Runs OnInit and Run in the console, with the control signals as requests.
  void RunConsole();
  void ServiceMain();
  bool Initialize();
  void SetStatus(std::uint32_t state);
  void Handler(std::uint32_t control);

  // --- Command line. True when an option was handled and the program must end; `exit_code`
  // is then 0 for success and 1 for a failed option.
  bool HandleCommandLine(int argc, char** argv, int& exit_code);
  static bool isConsoleMode();

  std::uint32_t exitCode() const { return exit_code_; }

protected:
  // The code the process ends with when the start fails (the instance lock's status, say).
  void setExitCode(std::uint32_t code) { exit_code_ = code; }

private:
  // Runs `body` on a service thread while this thread takes the control signals; returns when
  // `body` has ended.
  void runWithControls(const std::function<void()>& body);
  bool handleDebugOption(int argc, char** argv, int& index, int& exit_code);
  void deleteCacheFiles();
  int exportSettings(int argc, char** argv);

  std::atomic<std::uint32_t> state_;
  std::atomic<std::uint32_t> exit_code_{0};
  std::atomic<bool> status_registered_{false};  // the control handler exists (service mode)
};
