// The agent runtime over the real configuration, queues and delivery thread: events and
// heartbeats reach collectors on loopback, a changed setting ends the pass (storing the console's
// changes not yet applied first), unsent events survive a stop in the cache files, and a broken
// module costs only itself.
#include "VexloEventCollector/service/agent_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/thread/lock_guard.hpp>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "logaudit/configuration.h"
#include "logaudit/watch_directive.h"
#include "support/log_capture.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexlo/delivery/destination.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/heartbeat_event.h"
#include "vexloshared/vexlo/delivery/loopback_sinks.h"

namespace {

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

// Values of the agent's own (local) registry layer: text or number.
struct Value {
  std::string section;
  std::string name;
  std::string text;
  std::optional<std::uint32_t> number;
};

void seed(const std::vector<Value>& values) {
  for (const Value& value : values) {
    if (value.number) {
      vexlo_test::seedRegistryNumbers(kLocal, value.section, {{value.name, *value.number}});
    } else {
      vexlo_test::seedRegistry(kLocal, value.section, {{value.name, value.text}});
    }
  }
}

Value number(const std::string& section, const std::string& name, std::uint32_t n) {
  return {section, name, "", n};
}

Value text(const std::string& section, const std::string& name, const std::string& t) {
  return {section, name, t, std::nullopt};
}

// Network destination 1 on loopback.
std::vector<Value> destination(std::uint16_t port, std::uint32_t protocol) {
  return {text("Network", "Destination1Host", "127.0.0.1"),
          number("Network", "Destination1Port", port),
          number("Network", "Destination1SocketType", protocol)};
}

bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An event the test numbers; its message is what the collector sees.
std::shared_ptr<Vexlo::Event> numbered(int n) {
  auto event = std::make_shared<Vexlo::HeartBeatEvent>("host", "TestEvent", "VexloWEC", "5.8.1",
                                                       "event-" + std::to_string(n));
  return event;
}

// Lines that contain `needle`, in arrival order.
template <class Lines>
std::vector<std::string> matching(const Lines& lines, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// The numbers of the "event-N" texts among `lines`, in arrival order.
template <class Lines>
std::vector<int> eventNumbers(const Lines& lines) {
  std::vector<int> found;
  for (const auto& line : lines) {
    const auto at = line.find("event-");
    if (at != std::string::npos) {
      found.push_back(std::stoi(line.substr(at + 6)));
    }
  }
  return found;
}

std::vector<int> range(int first, int last) {
  std::vector<int> numbers;
  for (int n = first; n <= last; ++n) {
    numbers.push_back(n);
  }
  return numbers;
}

// A module driver that counts its calls and may refuse to start.
struct FakeDriver {
  bool fail_start = false;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  Vexlo::AgentService::EventCallback callback;

  void setEventCallback(Vexlo::AgentService::EventCallback c) { callback = std::move(c); }
  void start() {
    if (fail_start) {
      throw std::runtime_error("no watch descriptors left");
    }
    ++starts;
  }
  void stop() { ++stops; }
  void resume() {}
  void pause() {}
};

// The service as the host drives it, with a clock the test moves and every agent message kept.
class TestService : public Vexlo::AgentService {
public:
  using AgentService::AgentService;
  void StopCore() override {}
  bool HasCore() override { return false; }
  bool ApplyRemoteConfiguration(const boost::property_tree::ptree&) override { return false; }

  bool queueAgentMessage(const std::string& message, const std::string& level) override {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(message);
    }
    return AgentService::queueAgentMessage(message, level);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// One process run of the agent: the live configuration over the registry layers and the service.
struct Agent {
  Agent() : service(configuration) {
    layers.registerWith(configuration);
    service.setLogLevelOverride("debug");
    service.setClock([this] { return clock.load(); });
  }
  ~Agent() {
    if (started) {
      service.onStop();
      service.onShutdown();
    }
  }
  void start() {
    service.onStart();
    started = true;
  }
  void stop() {
    service.onStop();
    service.onShutdown();
    started = false;
  }

  WindowsAgentConfiguration configuration;
  RegistryLayers layers;
  TestService service;
  std::atomic<std::time_t> clock{1'800'000'000};
  bool started = false;
};

class AgentServiceTest : public testing::Test {
protected:
  void SetUp() override {
    seed({text("Config", "CachePath", (root_.path() / "cache").string()),
          number("Config", "HeartBeat", 1)});
    std::filesystem::create_directories(root_.path() / "cache");
  }

  vexlo_test::TempStateRoot root_;
};

TEST_F(AgentServiceTest, EventsAndHeartbeatsReachAUdpCollector) {
  vexlo_test::UdpSink collector("127.0.0.1");
  seed(destination(collector.port(), 0));
  Agent agent;
  auto good = std::make_shared<FakeDriver>();
  auto broken = std::make_shared<FakeDriver>();
  broken->fail_start = true;
  agent.service.registerModule("FIM", broken);
  agent.service.registerModule("LogAudit", good);
  vexlo_test::LogCapture log;
  agent.start();

  // The broken module costs only itself: the other is loaded and delivery runs.
  EXPECT_TRUE(log.contains("Module 'FIM' failed to start: no watch descriptors left"));
  EXPECT_TRUE(log.contains("Module 'LogAudit' has been loaded"));
  EXPECT_EQ(good->starts, 1);
  ASSERT_TRUE(good->callback);
  for (int n = 1; n <= 50; ++n) {
    EXPECT_TRUE(good->callback(numbered(n)) == true);
  }
  ASSERT_TRUE(waitFor([&] { return eventNumbers(collector.datagrams()).size() >= 50; }));
  EXPECT_EQ(eventNumbers(collector.datagrams()), range(1, 50));
  EXPECT_EQ(matching(collector.datagrams(),
                     "Mark - Heartbeats have been enabled and will be sent every 1 minutes(s)")
                .size(),
            1u);

  // A minute is not yet past the interval; a moment later it is.
  agent.clock += 60;
  agent.service.heartBeat(1, false);
  agent.clock += 1;
  agent.service.heartBeat(1, false);
  ASSERT_TRUE(waitFor([&] {
    const auto marks = matching(collector.datagrams(), "Mark");
    return std::any_of(marks.begin(), marks.end(), [](const std::string& line) {
      return line.find("Mark -") == std::string::npos;
    });
  }));
  agent.stop();
  EXPECT_EQ(good->stops, 1);
  const auto marks = agent.service.messages();
  EXPECT_EQ(std::count(marks.begin(), marks.end(), "Mark"), 1);
}

TEST_F(AgentServiceTest, AChangedSettingEndsThePassAndTheNextRunsOnItLosingNothing) {
  vexlo_test::UdpSink collector("127.0.0.1");
  seed(destination(collector.port(), 0));
  seed({number("Network", "CheckTime", 10)});
  Agent agent;
  vexlo_test::LogCapture log;
  agent.start();

  EXPECT_FALSE(agent.service.internalReset(10));  // unchanged
  agent.clock += 11;
  EXPECT_FALSE(agent.service.internalReset(10));
  seed({number("Config", "HeartBeat", 2)});
  agent.clock += 5;
  EXPECT_FALSE(agent.service.internalReset(10));  // compared at most once per CheckTime
  EXPECT_FALSE(log.contains("Agent Internal Reset"));
  agent.clock += 6;
  ASSERT_TRUE(agent.service.internalReset(10));
  EXPECT_TRUE(log.contains("Agent Internal Reset"));

  // The run loop ends the pass; what sources hand over meanwhile waits in the queues.
  agent.service.onStop();
  for (int n = 1; n <= 20; ++n) {
    EXPECT_TRUE(agent.service.onEvent(numbered(n)) == true);
  }
  agent.service.onStart();
  ASSERT_TRUE(waitFor([&] { return eventNumbers(collector.datagrams()).size() >= 20; }));
  EXPECT_EQ(eventNumbers(collector.datagrams()), range(1, 20));
  ASSERT_TRUE(waitFor([&] {
    return !matching(collector.datagrams(),
                     "Mark - Heartbeat interval changed and will now be sent every 2 minute(s)")
                .empty();
  }));
  agent.clock += 11;
  EXPECT_FALSE(agent.service.internalReset(10));  // the new pass runs on the stored settings

  // The clock set back a day: the settings are compared again CheckTime later, not a day later.
  agent.clock -= 86400;
  EXPECT_FALSE(agent.service.internalReset(10));
  seed({number("Config", "HeartBeat", 3)});
  agent.clock += 11;
  EXPECT_TRUE(agent.service.internalReset(10));
}

// What the console's pages leave in the running settings without Apply (a client name saved on
// the destinations page, a watch saved on the log page) while another writer stores a value.
struct PendingEditCase {
  const char* name;
  Value outside;
  // Config/Clientname and Config/HeartBeat once the reset ended the pass, stored and running.
  std::string clientname;
  std::uint32_t heartbeat;
  bool page_change_named;  // in a WARNING, as not stored
};

void PrintTo(const PendingEditCase& edit, std::ostream* out) { *out << edit.name; }

std::vector<PendingEditCase> pendingEditCases() {
  return {
      {"OutsideChangedAnotherValue", number("Config", "HeartBeat", 2), "probehost", 2, false},
      {"OutsideChangedTheSameValue", text("Config", "Clientname", "collector-side"),
       "collector-side", 1, true},
  };
}

// The settings as the store holds them: what the next process runs on.
struct StoredSettings {
  StoredSettings() {
    layers.registerWith(configuration);
    configuration.addModuleConfiguration("LogAudit", logs);
    configuration.load(0);
  }

  RegistryLayers layers;
  WindowsAgentConfiguration configuration;
  std::shared_ptr<LogAudit::Configuration> logs = std::make_shared<LogAudit::Configuration>(1);
};

std::vector<std::string> watchedFolders(LogAudit::Configuration& logs) {
  boost::lock_guard<LogAudit::Configuration> lock(logs);
  std::vector<std::string> folders;
  for (const auto& directive : logs.getWatchDirectives()) {
    folders.push_back(directive->getDirFilter());
  }
  return folders;
}

class PendingEditTest : public AgentServiceTest,
                        public testing::WithParamInterface<PendingEditCase> {};

TEST_P(PendingEditTest, TheResetStoresAndRunsItWithTheOutsideChange) {
  const PendingEditCase& edit = GetParam();
  Agent agent;
  auto logs = std::make_shared<LogAudit::Configuration>(1);
  agent.configuration.addModuleConfiguration("LogAudit", logs);
  vexlo_test::LogCapture log;
  agent.start();

  // The destinations page and the log page save their forms; no one presses Apply.
  agent.configuration.setStringLocked("Config", "Clientname", "probehost");
  {
    boost::lock_guard<LogAudit::Configuration> lock(*logs);
    auto watch = std::make_shared<LogAudit::WatchDirective>();
    watch->set(0, {0, ""}, {0, "1"}, {0, "1"}, "/var/log/webapp", "*.log");
    logs->addWatchDirective(watch);
  }
  seed({edit.outside});
  agent.clock += 601;
  ASSERT_TRUE(agent.service.internalReset(600));
  // The run loop ends the pass and starts the next.
  agent.service.onStop();
  agent.service.onStart();

  StoredSettings stored;
  for (auto [settings, watches] :
       {std::pair{&agent.configuration, logs}, std::pair{&stored.configuration, stored.logs}}) {
    SCOPED_TRACE(settings == &agent.configuration ? "running" : "stored");
    EXPECT_EQ(settings->getStringLocked("Config", "Clientname"), edit.clientname);
    EXPECT_EQ(settings->getIntLocked("Config", "HeartBeat"), edit.heartbeat);
    EXPECT_EQ(watchedFolders(*watches), std::vector<std::string>{"/var/log/webapp"});
  }
  const auto records = log.records();
  const bool named = std::any_of(records.begin(), records.end(), [](const auto& record) {
    return record.severity == Vexlo::log::warning &&
           record.message.find("Config/Clientname: changed elsewhere") != std::string::npos;
  });
  EXPECT_EQ(named, edit.page_change_named);
}

INSTANTIATE_TEST_SUITE_P(Edits, PendingEditTest, testing::ValuesIn(pendingEditCases()),
                         [](const testing::TestParamInfo<PendingEditCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(AgentServiceTest, UnsentEventsWaitInTheCacheFilesAndGoFirstAfterTheNextStart) {
  std::uint16_t port = 0;
  {
    vexlo_test::TcpLineSink probe("127.0.0.1");
    port = probe.port();
  }  // nobody listens there now: every event stays queued
  seed(destination(port, 1));
  seed({number("Config", "HeartBeat", 0)});
  {
    Agent agent;
    agent.start();
    for (int n = 1; n <= 200; ++n) {
      EXPECT_TRUE(agent.service.onEvent(numbered(n)) == true);
    }
    agent.stop();
  }
  EXPECT_FALSE(std::filesystem::is_empty(root_.path() / "cache"));

  vexlo_test::TcpLineSink collector("127.0.0.1", port);
  Agent agent;
  agent.start();
  for (int n = 201; n <= 250; ++n) {
    EXPECT_TRUE(agent.service.onEvent(numbered(n)) == true);
  }
  ASSERT_TRUE(waitFor([&] { return eventNumbers(collector.lines()).size() >= 250; }));
  EXPECT_EQ(eventNumbers(collector.lines()), range(1, 250));
  agent.stop();
  EXPECT_EQ(eventNumbers(collector.lines()).size(), 250u);
}

// A port nobody listens on: a destination there stays down and keeps what it takes.
std::uint16_t deadPort() {
  vexlo_test::TcpLineSink probe("127.0.0.1");
  return probe.port();
}

// Offers `event` until a queue takes it (a delivering destination may hold the source back for a
// moment); false when none took it within the deadline.
bool handOver(Vexlo::AgentService& service, const std::shared_ptr<Vexlo::Event>& event) {
  return waitFor([&] {
    const boost::logic::tribool taken = service.onEvent(event);
    return static_cast<bool>(taken) || boost::logic::indeterminate(taken);
  });
}

// An event held by two destinations is sent only once both let it go: the one collector that is
// up delivering it is not enough, the other's cache file at the stop is.
TEST_F(AgentServiceTest, AnEventIsSentOnlyOnceEveryDestinationLetItGo) {
  vexlo_test::TcpLineSink collector("127.0.0.1");
  seed(destination(collector.port(), 1));
  seed({text("Network", "Destination2Host", "127.0.0.1"),
        number("Network", "Destination2Port", deadPort()),
        number("Network", "Destination2SocketType", 1), number("Config", "HeartBeat", 0)});
  Agent agent;
  agent.start();
  std::vector<std::shared_ptr<Vexlo::Event>> events;
  for (int n = 1; n <= 20; ++n) {
    events.push_back(numbered(n));
    ASSERT_TRUE(handOver(agent.service, events.back()));
  }
  ASSERT_TRUE(waitFor([&] { return eventNumbers(collector.lines()).size() >= 20; }));
  for (const auto& event : events) {
    EXPECT_FALSE(event->isSent()) << event->serialize() << " counts as sent while the second "
                                  << "destination still holds it";
  }
  agent.stop();
  for (const auto& event : events) {
    EXPECT_TRUE(event->isSent()) << event->serialize() << " is in the cache file";
  }
}

// A file destination in a folder that does not exist beside a TCP destination: what its queue
// cannot hold in memory goes to its cache file, so nothing is dropped for it, while the TCP
// collector gets every event.
TEST_F(AgentServiceTest, AFileDestinationThatCannotWriteKeepsItsEventsInItsCacheFile) {
  vexlo_test::TcpLineSink collector("127.0.0.1");
  seed(destination(collector.port(), 1));
  seed({text("Network", "FileOutput1FileName", (root_.path() / "missing" / "events.log").string()),
        number("Config", "HeartBeat", 0)});
  Agent agent;
  vexlo_test::LogCapture log;
  agent.start();
  // More than the file queue's memory holds of these events.
  constexpr int kEvents = 40000;
  for (int n = 1; n <= kEvents; ++n) {
    ASSERT_TRUE(handOver(agent.service, numbered(n))) << "event " << n << " was not taken";
  }
  ASSERT_TRUE(waitFor([&] { return eventNumbers(collector.lines()).size() >= kEvents; }));
  std::uint64_t dropped = 0;
  std::size_t file_destinations = 0;
  for (const auto& destination : agent.service.getDestinationManager().getDestinations()) {
    if (destination->getDisplayName().find("events") != std::string::npos) {
      ++file_destinations;
      dropped = agent.service.getDestinationManager().droppedEvents(*destination);
    }
  }
  EXPECT_EQ(file_destinations, 1u);
  EXPECT_EQ(dropped, 0u);
  EXPECT_FALSE(log.contains("is full while its destination is not delivering"));
  agent.stop();
}

// The start's INFO line names the file a file output writes (its name carries the date), so
// `tail -f` on the named file shows the events.
TEST_F(AgentServiceTest, TheFileOutputLineNamesTheFileTheEventsGoTo) {
  const std::filesystem::path configured = root_.path() / "out6.log";
  seed({text("Network", "FileOutput1FileName", configured.string()),
        number("Config", "HeartBeat", 0)});
  Agent agent;
  vexlo_test::LogCapture log;
  agent.start();
  std::string named;
  for (const auto& record : log.records()) {
    if (record.severity == Vexlo::log::info && record.message.starts_with("File output ")) {
      named = record.message.substr(12, record.message.find(' ', 12) - 12);
    }
  }
  ASSERT_FALSE(named.empty()) << "no File output line";
  EXPECT_NE(named, configured.string());
  ASSERT_TRUE(handOver(agent.service, numbered(6)));
  EXPECT_TRUE(waitFor([&] {
    std::ifstream in(named);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    return written.find("event-6") != std::string::npos;
  })) << "nothing reached " << named;
  agent.stop();
}

// With the settings as stored by default, the queue of a destination that is down holds tens of
// thousands of events of an ordinary size (a log line of a hundred characters), not the few
// hundred that the largest events would fill.
TEST_F(AgentServiceTest, AQueueWithDefaultSettingsTakesTensOfThousandsOfEventsForADeadDestination) {
  seed(destination(deadPort(), 1));
  seed({number("Config", "HeartBeat", 0)});
  Agent agent;
  agent.start();
  constexpr int kEvents = 15000;
  const std::string line(90, 'x');
  for (int n = 1; n <= kEvents; ++n) {
    auto event = std::make_shared<Vexlo::HeartBeatEvent>(
        "host", "TestEvent", "VexloWEC", "5.8.1", "event-" + std::to_string(n) + " " + line);
    // A queue about to write its ring to its cache file holds its source back for a moment, as
    // the sources see it: the event is offered again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    boost::logic::tribool taken = agent.service.onEvent(event);
    while (!(static_cast<bool>(taken) || boost::logic::indeterminate(taken)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      taken = agent.service.onEvent(event);
    }
    ASSERT_TRUE(static_cast<bool>(taken) || boost::logic::indeterminate(taken))
        << "the queue refused event " << n << " for a minute";
  }
  agent.stop();
}

TEST_F(AgentServiceTest, HeartbeatNoticesFollowTheInterval) {
  // Each step: the minutes heartBeat is called with, the seconds the clock moves first, whether
  // the pass is stopping, and the messages that step queues.
  struct Step {
    std::uint32_t minutes;
    std::time_t advance;
    bool stopping;
    std::vector<std::string> queued;
  };
  const std::vector<Step> steps = {
      {5, 299, false, {}},
      {5, 2, false, {"Mark"}},
      {5, 400, true, {}},  // no Mark at stop
      {10, 0, false, {"Mark - Heartbeat interval changed and will now be sent every 10 minute(s)"}},
      {0, 0, false, {"Heartbeats have been disabled"}},
      {0, 7200, false, {}},
      {5, 0, false, {"Mark - Heartbeats have been enabled and will be sent every 5 minutes(s)"}},
      // The clock set back a day: the next Mark comes the interval after, not a day later.
      {5, -86400, false, {}},
      {5, 301, false, {"Mark"}},
  };
  vexlo_test::UdpSink collector("127.0.0.1");
  seed(destination(collector.port(), 0));
  seed({number("Config", "HeartBeat", 5)});
  Agent agent;
  agent.start();
  // Only the heartbeat's own texts: the log hook may queue notices of its own meanwhile.
  const auto heartbeats = [&] {
    std::vector<std::string> found;
    for (const auto& message : agent.service.messages()) {
      if (message.rfind("Mark", 0) == 0 || message.rfind("Heartbeats", 0) == 0) {
        found.push_back(message);
      }
    }
    return found;
  };
  std::size_t seen = heartbeats().size();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    agent.clock += steps[i].advance;
    agent.service.heartBeat(steps[i].minutes, steps[i].stopping);
    const auto all = heartbeats();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()),
              steps[i].queued);
    seen = all.size();
  }
}

TEST_F(AgentServiceTest, RepeatedErrorsAreSummarisedByTheHeartbeatAndAtStop) {
  vexlo_test::UdpSink collector("127.0.0.1");
  seed(destination(collector.port(), 0));
  Agent agent;
  agent.start();
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Test");
  for (int i = 0; i < 4; ++i) {
    VEXLO_LOG(logger, error) << "Disk full";
  }
  VEXLO_LOG(logger, error) << "Sink caught up";
  const auto has = [&](const std::string& text) {
    const auto all = agent.service.messages();
    return std::find(all.begin(), all.end(), text) != all.end();
  };
  ASSERT_TRUE(waitFor([&] {
    const auto all = agent.service.messages();
    return std::any_of(all.begin(), all.end(), [](const std::string& m) {
      return m.find("Sink caught up") != std::string::npos;
    });
  }));
  EXPECT_FALSE(has("Disk full (4 times)"));
  agent.clock += 61;
  agent.service.heartBeat(1, false);
  EXPECT_TRUE(has("Disk full (4 times)"));

  VEXLO_LOG(logger, error) << "Disk still full";
  VEXLO_LOG(logger, error) << "Disk still full";
  // The stop's heartbeat drains what the sink has handed over by then.
  ASSERT_TRUE(waitFor([&] {
    const auto all = agent.service.messages();
    return std::count_if(all.begin(), all.end(), [](const std::string& m) {
             return m.find("Disk still full") != std::string::npos;
           }) >= 2;
  }));
  agent.stop();
  EXPECT_TRUE(has("Disk still full (2 times)"));
}

TEST_F(AgentServiceTest, AnEngineFailureIsReportedAlsoForACodeWithoutText) {
  Agent agent;
  vexlo_test::LogCapture log;
  agent.service.setEngineOpenResult({2, 0, 0, 0xFFFFFFF0u});
  EXPECT_NO_THROW(agent.service.subscribeCores());
  EXPECT_TRUE(
      log.contains("FATAL ERROR: Couldn't subscribe to core events { Security:4294967280("));
  EXPECT_TRUE(log.contains(")}. Vexlo is not capturing any events."));
  agent.service.setEngineOpenResult({1, 0, 0, 0});
  agent.service.subscribeCores();
  EXPECT_TRUE(log.contains("FATAL ERROR: Objective init failed"));
}

TEST_F(AgentServiceTest, TheDebugLogRunsItsTimeThenRestoresTheLevel) {
  Agent agent;
  const auto path = root_.path() / "debug.log";
  std::string error;
  ASSERT_TRUE(agent.service.startDebugLog(path, 2, error)) << error;
  std::int64_t remaining = 0;
  EXPECT_TRUE(agent.service.debugLogRemaining(remaining));
  EXPECT_EQ(remaining, 120);
  EXPECT_FALSE(agent.service.startDebugLog(root_.path() / "other.log", 1, error));
  EXPECT_EQ(error, "Cannot enable the debug log : " + (root_.path() / "other.log").string() +
                       " : unable to open or write to file. Please try a different log path.");

  agent.clock += 120;
  ASSERT_TRUE(waitFor([&] { return !agent.service.debugLogRemaining(remaining); }));
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content.rfind("Vexlo debug log started\n", 0), 0u);
  EXPECT_NE(content.find("Vexlo debug log stopped\n"), std::string::npos);

  // A stopped log can be started again, where the file can be written.
  EXPECT_FALSE(agent.service.startDebugLog("/nonexistent/dir/x.log", 1, error));
  EXPECT_EQ(error,
            "Cannot enable the debug log : /nonexistent/dir/x.log : unable to open or "
            "write to file. Please try a different log path.");
  ASSERT_TRUE(agent.service.startDebugLog(path, 1, error)) << error;
  agent.service.stopDebugLog();
  EXPECT_FALSE(agent.service.debugLogRemaining(remaining));
}


// A clock set back by days while a debug log runs takes its end back too: the capture still
// ends after its minutes, not after days of logging every detail.
TEST_F(AgentServiceTest, TheDebugLogEndsAfterItsMinutesWhenTheClockIsSetBack) {
  Agent agent;
  const auto path = root_.path() / "debug.log";
  std::string error;
  ASSERT_TRUE(agent.service.startDebugLog(path, 2, error)) << error;
  agent.clock -= 3 * 24 * 3600;
  std::int64_t remaining = 0;
  EXPECT_TRUE(waitFor([&] {
    return agent.service.debugLogRemaining(remaining) && remaining <= 120;
  })) << remaining << " seconds remaining";
  agent.clock += 120;
  EXPECT_TRUE(waitFor([&] { return !agent.service.debugLogRemaining(remaining); }))
      << remaining << " seconds remaining";
}

}  // namespace
