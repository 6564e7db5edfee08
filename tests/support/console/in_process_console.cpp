// tests/support/console/in_process_console.cpp
#include "support/console/in_process_console.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "support/registry_seed.h"
#include "vexlo/delivery/destination_manager.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/queue_group.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/platform/win_certificate_store.h"
#include "vexlo/web/password_auth.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/web_server.h"

namespace vexlo_test {

// An empty `remote` writes only the Network section, so the Remote section is left as it stands.
void seedConsoleSettings(const std::vector<std::pair<std::string, std::uint32_t>>& remote) {
  seedRegistry(kLocalSettingsKey, "Network", {{"Destination1Host", "127.0.0.1"}});
  if (!remote.empty()) {
    seedRegistryNumbers(kLocalSettingsKey, "Remote", remote);
  }
}

// The switch is a number and the record a string, so the Remote section is written in two calls.
// What is stored is the PasswordAuth record made from `password`.
void seedConsolePassword(const std::string& password) {
  seedRegistryNumbers(kLocalSettingsKey, "Remote", {{"AccessKey", 1}});
  seedRegistry(kLocalSettingsKey, "Remote",
               {{"AccessKeyAuth", Vexlo::PasswordAuth::fromPassword(password).toString()}});
}

void seedStateValues(const std::vector<std::pair<std::string, std::string>>& values) {
  seedRegistry(kLocalSettingsKey, "State", values);
}

// The manager is built on *cache_, so the header must keep cache_ declared before manager_:
// members are initialised in declaration order. Destruction runs the other way, so the manager
// goes first, then the queues, then the cache.
FakeAgentService::FakeAgentService()
    : cache_(std::make_unique<Vexlo::EventCache>(0)),
      manager_(std::make_unique<Vexlo::DestinationManager>(*cache_)) {}

// Stops the manager while the queues and the cache still exist. This also runs when
// startDestinations was never called.
FakeAgentService::~FakeAgentService() { manager_->stop(); }

Vexlo::DestinationManager& FakeAgentService::getDestinationManager() { return *manager_; }

// Hands out a shared pointer copied under the lock, so the caller's event stays alive when
// setLastHeartBeat replaces it meanwhile.
std::shared_ptr<Vexlo::Event> FakeAgentService::lastHeartBeat() {
  std::lock_guard lock(heartbeat_mutex_);
  return heartbeat_;
}

void FakeAgentService::setLastHeartBeat(std::shared_ptr<Vexlo::Event> event) {
  std::lock_guard lock(heartbeat_mutex_);
  heartbeat_ = std::move(event);
}

// The file and minutes are recorded before the refusal check, so a test can see what was asked
// even when the start fails. A refusal leaves debug_running as it was, and `error` is written only
// then.
bool FakeAgentService::startDebugLog(const std::filesystem::path& file, std::uint32_t minutes,
                                     std::string& error) {
  std::lock_guard lock(debug_mutex);
  debug_file = file;
  debug_minutes = minutes;
  if (!debug_error.empty()) {
    error = debug_error;
    return false;
  }
  debug_running = true;
  return true;
}

void FakeAgentService::stopDebugLog() {
  std::lock_guard lock(debug_mutex);
  debug_running = false;
}

bool FakeAgentService::debugLogRemaining(std::int64_t& seconds) {
  std::lock_guard lock(debug_mutex);
  // Widened to 64 bits before the multiplication, so large minute counts do not wrap. The value
  // does not count down: a start with 5 minutes reports 300 seconds until stopDebugLog, then 0.
  seconds = debug_running ? std::int64_t{debug_minutes} * 60 : 0;
  return debug_running;
}

void FakeAgentService::debugLogState(std::vector<Vexlo::DebugLogMessage>& messages,
                                     std::vector<Vexlo::DebugLogMessage>& errors) {
  std::lock_guard lock(debug_mutex);
  messages = debug_messages;
  errors = debug_errors;
}

// The queues are made and filled from `destinations` before the manager starts. An empty list
// returns true at once, since no size is below 0. After a timeout the manager keeps running until
// the destructor stops it.
bool FakeAgentService::startDestinations(
    const std::vector<Vexlo::DestinationSettings>& destinations) {
  queues_ = std::make_unique<Vexlo::QueueGroup>();
  cache_->updateQueues(*queues_, 100, destinations);
  manager_->start();
  // The deadline uses the steady clock, so neither a change of the system time nor the test's own
  // clock affects it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (manager_->getDestinations().size() < destinations.size()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TestConsoleSite::TestConsoleSite(FakeAgentService& service, Vexlo::AgentSettings& settings)
    : AgentWebSite(&service, &settings, settings.getProductShortName()) {}

void TestConsoleSite::statusPage(const http::server::request&, http::server::reply& rep,
                                 Vexlo::Session& session) {
  updateServiceStatus();
  rep.content = renderPage(session, "<h2>Agent Status</h2>");
}

// A refused save throws before the counter moves, so `commits` counts only saves that went
// through. A save with unapplied changes still counts.
void TestConsoleSite::commitSettings() {
  if (fail_commit) {
    throw std::runtime_error("the store refused the save");
  }
  if (!unapplied.empty()) {
    noteUnappliedChanges(unapplied);
  }
  ++commits;
}

void TestConsoleSite::addTestPage(const std::string& path, const std::string& content) {
  // The handler runs on later requests, after addTestPage has returned, so it holds its own copy
  // of `content`.
  addPage(
      path,
      [this, content](const http::server::request&, http::server::reply& rep,
                      Vexlo::Session& session) {
        rep.content = renderPage(session, content);
      },
      "text/html");
}

// The clock starts at the real time cut to whole seconds, so 12:00:07.8 becomes 12:00:07.
InProcessConsole::InProcessConsole(bool serve, Vexlo::System* system)
    : now_(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())),
      layers_(std::make_unique<RegistryLayers>()),
      settings_(system != nullptr ? std::make_unique<WindowsAgentConfiguration>(*system)
                                  : std::make_unique<WindowsAgentConfiguration>()) {
  // The layers are registered before the load, so that it can find the seeded values.
  layers_->registerWith(*settings_);
  EXPECT_TRUE(settings_->load(0));
  site_ = std::make_unique<TestConsoleSite>(service_, *settings_);
  // Each reading by the site goes through now(), so advance and the ticking mode both reach it.
  site_->setClock([this] { return now(); });
  if (!serve) {
    return;
  }
  Vexlo::WinCertificateStore store;
  const auto certificate =
      store.findCertificateById(store.createSelfSignedCertificate("Vexlo Agent"));
  // Port "0" lets the system pick a free port, so parallel runs do not collide. The certificate
  // and key are set before the start.
  server_ = std::make_unique<Vexlo::WebServer>("0", *site_, 0, "127.0.0.1", "Web");
  server_->useCertificate(certificate.certificatePem);
  server_->usePrivateKey(certificate.privateKeyPem);
  server_->start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // boundPort is 0 until the server has its port, so this polls for up to 30 seconds.
  while (server_->boundPort() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(server_->boundPort(), 0) << "the console's server did not start";
}

// Stops the server while the site and settings it serves still exist; there is none when `serve`
// was false.
InProcessConsole::~InProcessConsole() {
  if (server_) {
    server_->stop();
  }
}

std::string InProcessConsole::url() const {
  return "https://127.0.0.1:" + std::to_string(server_ ? server_->boundPort() : 0);
}

// Loads into a separate configuration, so the answer comes from the store and not from values held
// in settings_. A failed load returns a marker text instead of a value.
std::string InProcessConsole::storedState(const std::string& key) {
  WindowsAgentConfiguration stored;
  RegistryLayers layers;
  layers.registerWith(stored);
  if (!stored.load(0)) {
    return "(settings not readable)";
  }
  return stored.getStringLocked("State", key);
}

InProcessConsole::TimePoint InProcessConsole::now() const {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  const TimePoint reading = now_;
  // The step comes after the reading is taken: with ticking on, readings give 12:00:07, 12:00:08
  // and so on.
  if (ticking_) {
    now_ += std::chrono::seconds(1);
  }
  return reading;
}

void InProcessConsole::advance(std::chrono::seconds by) {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  now_ += by;
}

}  // namespace vexlo_test
