// The event-collector service with the channel engine over the event-log stand-in: a stop that
// finds records still queued keeps them in the cache files and moves the stored reading position
// past them, so the next start sends each of them once.
#include "VexloEventCollector/service/vexlocore_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/core08.h"
#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "oslayer/eventlog/event_store.h"
#include "support/registry_seed.h"
#include "vexlo/settings/registry_source.h"
#include "support/temp_state_root.h"
#include "vexlo/events/event_cache.h"
#include "vexloshared/vexlo/delivery/loopback_sinks.h"

namespace {

namespace evt = oslayer::eventlog;

const std::string kAgentKey = "SOFTWARE\\Quorvane\\VexloWEC";

bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Security logons numbered by their computer name ("n<N>.example"), which every line carries.
void appendLogons(int first, int last) {
  std::vector<evt::EventRecord> records;
  for (int n = first; n <= last; ++n) {
    evt::EventRecord record;
    record.provider_name = "Cache-Test";
    record.event_id = 4624;
    record.level = 0;
    record.keywords = 0x8020000000000000ULL;
    record.time_created = evt::kFileTimeUnixEpoch + 1609851845ULL * 10000000ULL;
    record.computer = "n" + std::to_string(n) + ".example";
    records.push_back(std::move(record));
  }
  oslayer::Status status = 0;
  const auto store = evt::processEventStore(status);
  ASSERT_NE(store, nullptr) << status;
  ASSERT_EQ(store->append("Security", records, evt::RecordIds::Assign), 0u);
}

// How often each numbered record arrived, sent as read or as carried back by a cache file (whose
// lines separate the fields with "|").
std::map<int, int> arrivals(const std::vector<std::string>& lines) {
  std::map<int, int> counts;
  for (const std::string& line : lines) {
    const auto end = line.find(".example");
    const auto at = line.find_last_of("\t|", end);
    if (end != std::string::npos && at != std::string::npos && line.compare(at + 1, 1, "n") == 0) {
      ++counts[std::stoi(line.substr(at + 2, end - at - 2))];
    }
  }
  return counts;
}

// One process run of the agent: the live configuration, the service with the channel engine,
// and its run loop on a thread of its own.
class AgentRun {
public:
  AgentRun() : service_(configuration_) {
    layers_.registerWith(configuration_);
    service_.setEngineFactory(
        [](WindowsAgentConfiguration& settings, bool event_xml, Core::EventCallback callback) {
          return std::make_unique<Core08>(settings, event_xml, std::move(callback));
        });
  }
  ~AgentRun() { stop(); }

  bool start() {
    if (!service_.Initialize()) {
      return false;
    }
    thread_ = std::thread([this] { service_.Run(); });
    return true;
  }
  // As a SIGTERM does: the pass ends and the unsent events go to the cache files.
  void stop() {
    if (thread_.joinable()) {
      service_.OnStop();
      thread_.join();
    }
  }
  // The engine's events waiting in the queues.
  std::size_t queuedRecords() {
    std::size_t count = 0;
    for (const auto& [name, entry] : service_.getAgentContext().getQueues()) {
      for (const auto& event : entry.queue->frontEvents(entry.queue->size())) {
        count += dynamic_cast<WindowsAgentEvent*>(event.get()) != nullptr ? 1 : 0;
      }
    }
    return count;
  }
  WindowsAgentConfiguration& configuration() { return configuration_; }

private:
  WindowsAgentConfiguration configuration_;
  RegistryLayers layers_;
  CVexlocoreService service_;
  std::thread thread_;
};

class VexlocoreServiceTest : public testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "cache");
    vexlo_test::seedRegistry(kAgentKey, "Config",
                             {{"CachePath", (root_.path() / "cache").string()}});
    vexlo_test::seedRegistryNumbers(kAgentKey, "Config", {{"HeartBeat", 0}});
    vexlo_test::seedRegistry(kAgentKey, "Objective",
                             {{"Objective1", "0,4,4,4,0,1,0,0,0,0\t255\t511\t4624\t**\t0\t*\t0\t0\t*\t0"}});
    // Read from the channel's first record on.
    vexlo_test::seedRegistry(kAgentKey, "Status",
                             {{"LOG_TYPE_SECURITY",
                               "<BookmarkList><Bookmark Channel='Security' RecordId='0' "
                               "IsCurrent='true'/></BookmarkList>"}});
  }

  void seedDestination(std::uint16_t port) {
    vexlo_test::seedRegistry(kAgentKey, "Network", {{"Destination1Host", "127.0.0.1"}});
    vexlo_test::seedRegistryNumbers(kAgentKey, "Network",
                                    {{"Destination1Port", port}, {"Destination1SocketType", 1}});
  }

  vexlo_test::TempStateRoot root_;
};

TEST_F(VexlocoreServiceTest, RecordsCachedAtAStopAreSentOnceAfterTheNextStart) {
  constexpr int kQueued = 40;
  std::uint16_t port = 0;
  {
    vexlo_test::TcpLineSink probe("127.0.0.1");
    port = probe.port();
  }  // nobody listens there now: every event stays queued
  seedDestination(port);
  ASSERT_NO_FATAL_FAILURE(appendLogons(1, kQueued));
  {
    AgentRun run;
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(waitFor([&] { return run.queuedRecords() == kQueued; }))
        << run.queuedRecords() << " records queued";
    run.stop();
    // The cache files hold the records, so the position is past them.
    const std::string stored = run.configuration().readStatusString("LOG_TYPE_SECURITY");
    EXPECT_NE(stored.find("RecordId='" + std::to_string(kQueued) + "'"), std::string::npos)
        << stored;
  }

  vexlo_test::TcpLineSink collector("127.0.0.1", port);
  AgentRun run;
  ASSERT_TRUE(run.start());
  ASSERT_NO_FATAL_FAILURE(appendLogons(kQueued + 1, kQueued + 1));
  // One queue sends in order: once the record written after the start is there, so is
  // everything read or cached before it.
  ASSERT_TRUE(waitFor([&] { return arrivals(collector.lines()).count(kQueued + 1) > 0; }));
  run.stop();
  const std::map<int, int> counts = arrivals(collector.lines());
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kQueued + 1));
  for (const auto& [number, times] : counts) {
    EXPECT_EQ(times, 1) << "record " << number;
  }
}

// The sibling log agent's key holds log watches, filters and objectives: with the import asked
// for, the service copies them into the agent's "Log" and "Filter" sections once, marks the import
// complete, and a later check imports nothing again.
TEST_F(VexlocoreServiceTest, SiblingAgentSettingsAreImportedOnce) {
  // A destination makes the local layer one of the current layout, which the load takes.
  seedDestination(514);
  const std::string sibling = "SOFTWARE\\Quorvane\\Lumbra";
  vexlo_test::seedRegistry(sibling, "Log", {{"Log1", "sibling watch"}});
  vexlo_test::seedRegistry(sibling, "Filter", {{"Filter1", "sibling filter"}});
  vexlo_test::seedRegistry(sibling, "Objective", {{"Objective1", "sibling objective"}});
  vexlo_test::seedRegistry(sibling, "Config", {});
  vexlo_test::seedRegistryNumbers(kAgentKey, "Config", {{"LumbraImport", 1}});
  vexlo_test::seedRegistry(kAgentKey, "Filter", {{"Filter1", "own filter"}});

  WindowsAgentConfiguration configuration;
  RegistryLayers layers;
  layers.registerWith(configuration);
  CVexlocoreService service(configuration);
  ASSERT_TRUE(configuration.load(0));
  service.checkLumbraImport(0);
  ASSERT_TRUE(configuration.load(0));
  service.checkLumbraImport(0);

  const Vexlo::RegistrySource local(kAgentKey, false);
  boost::property_tree::ptree tree;
  ASSERT_TRUE(const_cast<Vexlo::RegistrySource&>(local).read(tree, 0));
  EXPECT_EQ(tree.get<std::string>("Log.Log1"), "sibling watch");
  std::multiset<std::string> filters;
  for (const auto& [name, value] : tree.get_child("Filter")) {
    filters.insert(value.data());
  }
  EXPECT_EQ(filters, (std::multiset<std::string>{"own filter", "sibling filter",
                                                 "sibling objective"}));
  EXPECT_EQ(tree.get<std::string>("Config.LumbraImportComplete"), "1");
}

}  // namespace
