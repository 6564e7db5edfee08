// VexloEventCollector/service/vexlocore_service.h
//
// `CVexlocoreService` is the process's one service object, the event-collector edition of the
// service shell: it loads the settings and takes the instance lock at start (OnInit), runs the
// main loop that starts a pass, drives the event-log engine and the heartbeat, compares the
// settings and ends the pass when they changed (Run), and routes delivery confirmations back to
// the engine (bookmarks) and into the latest-events buffers.
//
// The event-log engine plugs in through an engine factory; while none is given the loop runs
// without one (heartbeats, agent notices, modules and delivery still run) and says so at start.
//
// Thread: OnInit and Run on the service thread; OnStop, OnShutdown, OnSignal and OnUserControl on
// the control thread; StopCore and ApplyRemoteConfiguration on web-server and agent-manager
// threads; onEventStatus on the delivery thread.
#pragma once

#include <atomic>
#include <boost/property_tree/ptree_fwd.hpp>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/service/nt_service.h"
#include "oslayer/service/service_control.h"

class WindowsAgentConfiguration;  // VexloEventCollector/configuration/windows_agent_configuration.h
namespace LogAudit {
class Driver;  // modules/logaudit/driver.h
}
namespace FIM {
class Driver;  // modules/fim/driver.h
}

class CVexlocoreService : public CNTService {
public:
  // Builds the engine over the settings, the event-XML flag and the event callback; may throw
  // std::runtime_error.
  using EngineFactory =
      std::function<std::unique_ptr<Core>(WindowsAgentConfiguration&, bool, Core::EventCallback)>;

  explicit CVexlocoreService(WindowsAgentConfiguration& settings);
  ~CVexlocoreService() override;

  void setEngineFactory(EngineFactory factory) { engine_factory_ = std::move(factory); }

  // CNTService
  bool OnInit() override;
  void Run() override;
  void OnStop() override;
  void OnShutdown() override;
  void OnSignal() override;
  bool StartStopped() const override { return stop_requested_; }
  bool OnUserControl(std::uint32_t code) override;
  void SetUsbMonitoring(bool on) override { usb_monitoring_ = on; }
  std::timed_mutex* usbMutex() override { return &usb_mutex_; }

  // AgentService
  void StopCore() override;
  bool HasCore() override { return core_ != nullptr; }
  void onShutdown() override;
  // The sources store their positions past what the cache files now hold: each channel's
  // bookmark (the engine decides), the log-file positions, the integrity scans whose waiting
  // changes all went to the cache files.
  void onEventsCached(const Vexlo::CacheSaveReport& report) override;
  void onEventStatus(const std::shared_ptr<Vexlo::Queue>& queue,
                     const std::shared_ptr<Vexlo::Event>& event,
                     Vexlo::EventStatus status) override;

  // Writes a configuration received from the agent manager into the remote settings layer. True
  // only when it was imported and saved: a configuration that did not reach the store is never
  // reported applied.
  bool ApplyRemoteConfiguration(const boost::property_tree::ptree& configuration) override;
  bool ApplyRemoteConfiguration(const boost::property_tree::ptree& configuration,
                                std::vector<Vexlo::ValidationMessage>& messages) override;
  // Never waits for the start latch: a request that comes before the pass runs ends it at once.
  void requestPassEnd() override;
  std::unique_ptr<Vexlo::Thread> makeManagerClient() override;

  Core* GetCore() { return core_.get(); }

  // At most once every `seconds`: while Config/LumbraImport is set and the import is not complete,
  // and the sibling log agent is installed, imports its "Log", "Filter" and "Objective" sections
  // into the local layer's "Log" and "Filter" and its IIS flush setting, then marks the import
  // complete. The next settings comparison takes the imported entries up.
  void checkLumbraImport(std::uint32_t seconds);

protected:
  // Writes the remote layer that ApplyRemoteConfiguration built; tests make it fail.
  virtual bool saveRemoteLayer(WindowsAgentConfiguration& layer);

private:
  // The file ("FIM") and registry ("RIM") integrity modules with their latest-events buffers.
  void registerIntegrityModules(WindowsAgentConfiguration& settings);
  void endPass();
  void trimWorkingSet();

  WindowsAgentConfiguration& configuration_;
  EngineFactory engine_factory_;
  std::shared_ptr<LogAudit::Driver> log_driver_;  // made at construction; told of room again
  // The file and registry integrity drivers, made at construction; told of room again.
  std::vector<std::shared_ptr<FIM::Driver>> integrity_drivers_;
  std::unique_ptr<Core> core_;  // service thread; the delivery thread writes bookmarks through it
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> usb_monitoring_{false};
  std::atomic<bool> pass_end_requested_{false};  // set by requestPassEnd, cleared at each pass

  // The pass runs while set; a stop, StopCore or shutdown clears it and wakes the loop.
  std::mutex pass_mutex_;
  std::condition_variable pass_ended_;
  bool pass_running_ = false;  // guarded by pass_mutex_
  std::time_t last_import_check_ = 0;  // service thread

  oslayer::service::NamedMutex agent_mutex_;
  std::timed_mutex usb_mutex_;  // the USB message buffer between the device thread and the engine
};
