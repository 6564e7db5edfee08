// VexloEventCollector/service/agent_service.h
//
// `AgentService` owns the agent's long-lived runtime: the queue registry and its four queue
// groups, the delivery thread, the monitoring modules and their latest-events buffers, the log
// sink that feeds the service's log hook, the web console and the timed debug log. The service
// host runs it in passes: `onStart` at the top of each pass brings everything up from freshly
// loaded settings, `onStop` at its end brings it down again, `onShutdown` once after the last pass
// saves the unsent events to the cache files. A configuration change ends the pass (the next one
// starts afresh); nothing is patched in place.
//
// While a pass runs it takes every source's events into the queues (`onEvent`), hears back from
// the delivery side (`onEventStatus`, `onDestinationsChanged`), sends heartbeats and the agent's
// own notices, and compares the stored settings with the running ones (`internalReset`).
//
// Parts another build supplies (the web site, the agent-manager client, the monitoring drivers)
// plug in through `MakeWebSite`, `makeManagerClient` and `registerModule`; what is absent is said
// in the log at start, and nothing absent is pretended to run.
//
// Thread: onStart, onStop, onShutdown, heartBeat and internalReset run on the service thread;
// onEvent on every event source's thread; onEventStatus and onDestinationsChanged on the delivery
// thread; queueAgentMessage on the service, delivery and log-sink threads; the debug-log operations
// on web-server threads too. Members say which lock guards them.
#pragma once

#include <boost/logic/tribool.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VexloEventCollector/service/service_log_hook.h"
#include "vexlo/delivery/destination_manager.h"
#include "vexlo/events/event_buffer.h"
#include "vexlo/events/queue.h"
#include "vexlo/foundation/module.h"
#include "vexlo/foundation/thread.h"
#include "vexlo/pages/agent_service_view.h"
#include "vexlo/settings/settings_layer.h"

namespace http::server {
class request_handler;
}  // namespace http::server

namespace Vexlo {

class AgentSettings;   // vexlo/settings/agent_settings.h
class AgentWebSite;    // vexlo/pages/agent_web_site.h
class Event;           // vexlo/events/event.h
class EventCache;      // vexlo/events/event_cache.h
class HeartBeatEvent;  // vexlo/events/heartbeat_event.h
class QueueGroup;      // vexlo/events/queue_group.h
class WebServer;       // vexlo/web/web_server.h
struct DestinationSettings;
namespace log {
class sink_backend;
template <class Backend>
class formatted_sink;
}  // namespace log

class AgentService : public ThreadSynchronization, public LogHookHost, public AgentServiceView {
public:
  // The answer an event source gets: false no queue took the event, true queued, indeterminate
  // queued and a queue is now full.
  using EventCallback = std::function<boost::logic::tribool(const std::shared_ptr<Event>&)>;
  // Seconds since the epoch; heartbeats, rate-limit notices, the reset check and the debug log
  // read it, so tests can move time by hand.
  using Clock = std::function<std::time_t()>;
  // Builds the console's site over this service.
  using WebSiteFactory = std::function<std::shared_ptr<AgentWebSite>(AgentService&)>;

  // The engine open result: 0 opened, 1 objectives failed to initialise, 2 subscription failed,
  // with one error code each for the Application, System and Security logs.
  struct EngineOpenResult {
    std::int32_t status = 0;
    std::uint32_t application = 0;
    std::uint32_t system = 0;
    std::uint32_t security = 0;
  };

  static constexpr std::size_t kLatestEventsCapacity = 20;

  // `settings` is the process's configuration, with its sources registered; it outlives the
  // service.
  explicit AgentService(AgentSettings& settings);
  ~AgentService() override;
  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  // --- The host's part.
  // Ends the current pass (the service host's run loop starts the next).
  virtual void StopCore() = 0;
  // Writes a configuration received from the agent manager into the remote settings layer; true
  // only when it was imported and saved. The caller then ends the pass (StopCore).
  virtual bool ApplyRemoteConfiguration(const boost::property_tree::ptree& configuration) = 0;
  // The same, handing back the validation messages that importing this configuration recorded
  // (a value refused and left at its default, a failed save), so the manager learns of them.
  virtual bool ApplyRemoteConfiguration(const boost::property_tree::ptree& configuration,
                                        std::vector<ValidationMessage>& messages) {
    messages.clear();
    return ApplyRemoteConfiguration(configuration);
  }
  // Ends the current pass like StopCore, but never waits: the agent-manager thread calls it, and
  // the service's stop joins that thread.
  virtual void requestPassEnd() { StopCore(); }
  // True while an event-log engine exists.
  virtual bool HasCore() = 0;
  virtual bool HasEventLogCore() { return HasCore(); }
  // The console's site over this service and its settings, made by the program's factory; none
  // while no factory is set (the console then stays off, which the log says).
  virtual std::shared_ptr<AgentWebSite> MakeWebSite() {
    return web_site_factory_ ? web_site_factory_(*this) : nullptr;
  }
  void setWebSiteFactory(WebSiteFactory factory) { web_site_factory_ = std::move(factory); }
  // The agent-manager thread; none while this build has no agent-manager client.
  virtual std::unique_ptr<Thread> makeManagerClient() { return nullptr; }

  // --- Lifecycle (service thread).
  virtual void onStart();
  virtual void onStop();
  virtual void onShutdown();

  // --- Modules and latest-events buffers (construction time, before the first onStart).
  // Builds a module over `driver` under `name` (replacing one of that name) and gives the driver
  // this service's event callback. The configuration is the caller's to register with the
  // settings before the first load.
  template <class Driver>
  void registerModule(const std::string& name, std::shared_ptr<Driver> driver) {
    driver->setEventCallback(eventCallback());
    modules_[name] = std::make_shared<Module<Driver>>(std::move(driver));
  }
  template <class Record>
  void registerEventBuffer(const std::string& name) {
    buffers_[name] = std::make_unique<EventBuffer<Record>>(kLatestEventsCapacity);
  }
  Loadable::Registry& getModules() { return modules_; }
  EventBufferRegistry& getEventBuffers() { return buffers_; }

  // --- Event intake (every source's thread).
  EventCallback eventCallback();
  virtual boost::logic::tribool onEvent(const std::shared_ptr<Event>& event);
  boost::logic::tribool queueEvent(const std::shared_ptr<Event>& event);
  // True while a destination that delivers holds the sources of events back (its queue holds its
  // window): a refusal then means "wait a moment", not "the cache is full".
  bool sourcesHeldBack() const;

  // --- Delivery side (delivery thread).
  virtual void onEventStatus(const std::shared_ptr<Queue>& queue,
                             const std::shared_ptr<Event>& event, EventStatus status);
  virtual void onDestinationsChanged(DestinationManager::State state);

  // --- Heartbeats and the agent's own notices.
  virtual std::shared_ptr<HeartBeatEvent> makeHeartBeatEvent(const std::string& level,
                                                             const std::string& text);
  // LogHookHost: also the service's own notices. False when no queue took the message.
  bool queueAgentMessage(const std::string& text, const std::string& level) override;
  std::string getProductShortName() override;
  std::string getVersion() override;
  // The periodic heartbeat and the bookkeeping of repeat summaries (service thread).
  void heartBeat(std::uint32_t minutes, bool stopping);
  // The message queued last, for the status page; empty before the first.
  std::shared_ptr<HeartBeatEvent> lastAgentMessage();
  std::shared_ptr<Event> lastHeartBeat() override;

  // --- Settings comparison (service thread). True when the pass must end: the stored settings
  // differ from the running ones. Compares at most once per `seconds`. Before it ends the pass it
  // stores what the console changed and did not apply, then loads the settings again.
  virtual bool internalReset(std::uint32_t seconds);
  bool settingsChanged();

  // --- Engine open result (written by the host after each open, read by page builds).
  void setEngineOpenResult(const EngineOpenResult& result);
  // Logs the stored result (a failed subscription or objective load at FATAL) and shows it on the
  // console's banner; a good result takes the errors off the banner.
  void subscribeCores() override;

  // --- Timed debug log (any thread).
  bool startDebugLog(const std::filesystem::path& path, std::uint32_t minutes,
                     std::string& error) override;
  void stopDebugLog() override;
  bool debugLogRemaining(std::int64_t& seconds) override;
  void debugLogState(std::list<LogEntry>& messages, std::list<LogEntry>& errors);
  void debugLogState(std::vector<DebugLogMessage>& messages,
                     std::vector<DebugLogMessage>& errors) override;

  // --- Access.
  DestinationManager& getDestinationManager() override { return *delivery_; }
  EventCache& getAgentContext() { return *cache_; }
  AgentSettings& getSettings() { return settings_; }
  // The "-d" option's level text; wins over Config/AgentLog at every start.
  void setLogLevelOverride(const std::string& levels) { log_level_override_ = levels; }
  void setClock(Clock clock) { clock_ = std::move(clock); }

protected:
  // Rebuilds the groups from the settings (onStart).
  void createEventQueues();
  void createHeartBeatQueues(std::uint32_t minutes);
  void fillQueueGroups(const std::vector<DestinationSettings>& list, QueueGroup& network,
                       QueueGroup& file);
  void startLogSink();
  void stopLogSink();
  void startWebServer();
  void stopWebServer();
  // Writes every queue's unsent events to the cache files and empties the groups.
  void saveCaches();
  // Called by saveCaches once the cache files are written, with what went into them: a reader
  // of the sources may move its stored positions past the events now on disk, so the next start
  // does not read them again. Nothing by default.
  virtual void onEventsCached(const CacheSaveReport& report);

  std::time_t now() const { return clock_(); }
  // Config/UseUTC as read at the last start of the run.
  bool useUtc() { return stamps().useUtc; }

private:
  struct Stamps {
    bool useUtc = false;
    bool hasEventSourceId = false;
    std::string eventSourceId;
  };
  Stamps stamps();
  void stamp(Event& event);
  void flushRepeatSummaries();
  void debugLogTimer();
  // Stores the running settings at an internal reset, where another writer's change to the same
  // value wins; names in a WARNING each change the next run starts without.
  void saveConsoleChanges();

  AgentSettings& settings_;
  std::unique_ptr<EventCache> cache_;
  std::unique_ptr<DestinationManager> delivery_;
  std::unique_ptr<Thread> manager_;  // service thread only; none without a manager client
  Loadable::Registry modules_;
  EventBufferRegistry buffers_;
  std::string log_level_override_;
  bool save_pending_ = true;  // service thread only

  std::mutex stamps_mutex_;
  Stamps stamps_;  // guarded by stamps_mutex_

  std::time_t last_reset_check_ = 0;  // service thread only; 0 before the first check

  std::mutex engine_mutex_;
  EngineOpenResult engine_result_;  // guarded by engine_mutex_

  ServiceLogHook hook_;
  std::unique_ptr<log::formatted_sink<log::sink_backend>> sink_;  // service thread only

  std::mutex message_mutex_;
  std::shared_ptr<HeartBeatEvent> last_message_;  // guarded by message_mutex_

  WebSiteFactory web_site_factory_;
  // Written on the service thread while no server runs; read by the pages of the running server.
  std::shared_ptr<AgentWebSite> site_;
  std::unique_ptr<WebServer> web_server_;                // service thread only

  std::unique_ptr<QueueGroup> network_events_;
  std::unique_ptr<QueueGroup> file_events_;
  std::unique_ptr<QueueGroup> network_heartbeats_;
  std::unique_ptr<QueueGroup> file_heartbeats_;

  // Heartbeats: service thread only.
  std::uint32_t heartbeat_interval_ = 0;  // seconds
  std::time_t last_heartbeat_ = 0;        // 0 before the first heartBeat call
  // Rate-limit notices: the delivery thread, and onStart while it is stopped.
  std::time_t last_rate_notice_ = 0;
  std::uint32_t rate_notice_count_ = 0;

  std::mutex debug_mutex_;
  bool debug_running_ = false;             // guarded by debug_mutex_
  std::time_t debug_start_ = 0;            // guarded by debug_mutex_
  std::time_t debug_end_ = 0;              // guarded by debug_mutex_
  std::uint32_t debug_minutes_ = 0;        // guarded by debug_mutex_
  std::condition_variable debug_stopped_;  // wakes the timer when the log stops early
  // Serialises starting the debug log and joining its timer; the timer never takes it.
  std::mutex debug_thread_mutex_;
  std::thread debug_timer_;  // guarded by debug_thread_mutex_

  Clock clock_;
};

}  // namespace Vexlo
