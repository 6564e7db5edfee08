// tests/support/console/in_process_console.h
//
// The console of the agent inside the test's process: the real site classes over a fake service
// and over the agent's real settings, seeded in the emulated registry of the test's state root,
// served by the real web server on a free loopback port. The site's clock is the test's, so lock
// times and session lifetimes pass without waiting.
//
// Order: the test makes its TempStateRoot, seeds the settings (seedConsoleSettings and friends),
// then builds the console. Pages of later parts are added on the test site.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexlo/pages/agent_service_view.h"
#include "vexlo/pages/agent_web_site.h"

class RegistryLayers;             // VexloEventCollector/configuration/registry_layers.h
class WindowsAgentConfiguration;  // VexloEventCollector/configuration/windows_agent_configuration.h

namespace Vexlo {
class Event;
class EventCache;
class QueueGroup;
class System;
class WebServer;
struct DestinationSettings;
}  // namespace Vexlo

namespace vexlo_test {

// The local settings layer the agent reads first.
inline constexpr char kLocalSettingsKey[] = "SOFTWARE\\Quorvane\\VexloWEC";

// A local layer the agent takes for its current layout (one destination), plus `remote` values of
// the Remote section. Call before the console is built.
void seedConsoleSettings(const std::vector<std::pair<std::string, std::uint32_t>>& remote = {});
// The console password on (Remote/AccessKey 1) with a record of `password`.
void seedConsolePassword(const std::string& password);
// Values of the State section.
void seedStateValues(const std::vector<std::pair<std::string, std::string>>& values);

// The service side the pages call, with nothing running behind it.
class FakeAgentService : public Vexlo::AgentServiceView {
 public:
  FakeAgentService();
  ~FakeAgentService() override;
  Vexlo::DestinationManager& getDestinationManager() override;
  void subscribeCores() override { ++subscribe_calls; }
  std::shared_ptr<Vexlo::Event> lastHeartBeat() override;
  // A capture that only records what it was asked: it runs `minutes` minutes of the test's
  // `debug_remaining`, and refuses with `debug_error` when that is set.
  bool startDebugLog(const std::filesystem::path& file, std::uint32_t minutes,
                     std::string& error) override;
  void stopDebugLog() override;
  bool debugLogRemaining(std::int64_t& seconds) override;
  void debugLogState(std::vector<Vexlo::DebugLogMessage>& messages,
                     std::vector<Vexlo::DebugLogMessage>& errors) override;

  // Runs the delivery side with one queue per destination and waits until the manager lists
  // them all (false when it does not within the deadline).
  bool startDestinations(const std::vector<Vexlo::DestinationSettings>& destinations);
  void setLastHeartBeat(std::shared_ptr<Vexlo::Event> event);

  std::atomic<int> subscribe_calls{0};
  // The debug log's side: set by the test, read and written by the pages.
  std::mutex debug_mutex;
  std::filesystem::path debug_file;  // the file of the last start
  std::uint32_t debug_minutes = 0;
  bool debug_running = false;
  std::string debug_error;
  std::vector<Vexlo::DebugLogMessage> debug_messages;
  std::vector<Vexlo::DebugLogMessage> debug_errors;

 private:
  std::unique_ptr<Vexlo::EventCache> cache_;
  std::unique_ptr<Vexlo::QueueGroup> queues_;
  std::unique_ptr<Vexlo::DestinationManager> manager_;
  std::mutex heartbeat_mutex_;
  std::shared_ptr<Vexlo::Event> heartbeat_;  // guarded by heartbeat_mutex_
};

// The agent site with a plain status page and a commit that only counts, until the agent's own
// site exists. Tests add pages of their own through addTestPage.
class TestConsoleSite : public Vexlo::AgentWebSite {
 public:
  TestConsoleSite(FakeAgentService& service, Vexlo::AgentSettings& settings);

  void statusPage(const http::server::request& req, http::server::reply& rep,
                  Vexlo::Session& session) override;
  // Counts; throws, as a failed save would, while `fail_commit` is set; hands `unapplied` on as
  // the changes its save could not store.
  void commitSettings() override;

  // A frame page at `path` whose body is `content`.
  void addTestPage(const std::string& path, const std::string& content);

  std::atomic<int> commits{0};
  std::atomic<bool> fail_commit{false};
  std::vector<std::string> unapplied;  // set before the restart is posted
};

class InProcessConsole {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Loads the seeded settings and builds the site; `serve` also starts the server on loopback.
  // `system`, when given, answers the settings' host questions (adapters) in place of the host.
  explicit InProcessConsole(bool serve = true, Vexlo::System* system = nullptr);
  ~InProcessConsole();
  InProcessConsole(const InProcessConsole&) = delete;
  InProcessConsole& operator=(const InProcessConsole&) = delete;

  // "https://127.0.0.1:PORT"
  std::string url() const;
  TestConsoleSite& site() { return *site_; }
  WindowsAgentConfiguration& settings() { return *settings_; }
  FakeAgentService& service() { return service_; }
  // A State value as stored (read through a fresh load of the settings).
  std::string storedState(const std::string& key);

  // The site's time: starts at the real time, moves only when the test says.
  TimePoint now() const;
  void advance(std::chrono::seconds by);
  // From now on every reading of the site's clock moves it one second on, so that time passes
  // between the requests of a browser run (a lock's time left shrinks) without anyone waiting.
  void tickOnEveryReading() { ticking_ = true; }

 private:
  mutable std::mutex clock_mutex_;
  mutable TimePoint now_;  // guarded by clock_mutex_
  std::atomic<bool> ticking_{false};
  std::unique_ptr<RegistryLayers> layers_;
  std::unique_ptr<WindowsAgentConfiguration> settings_;
  FakeAgentService service_;
  std::unique_ptr<TestConsoleSite> site_;
  std::unique_ptr<Vexlo::WebServer> server_;
};

}  // namespace vexlo_test
