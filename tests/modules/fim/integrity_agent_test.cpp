// The file integrity module inside the running agent: `vexlowec -c` with a file
// directive over a temporary tree, its changes delivered to a private rsyslog,
// and a stop or a kill in the middle of that delivery followed by a new start. The scan is larger
// than the queue holds, so the stop comes while its changes are still being handed over.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/rsyslog_daemon.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;
// Arrivals before the stop: the queue holds a few thousand more, the scan has more still.
constexpr std::size_t kArrivedBeforeTheStop = 1000;
// Before a kill: more than can be in flight, so that a scan offered again from its start, or from
// a record that trails far behind, repeats more than that.
constexpr std::size_t kArrivedBeforeTheKill = 3000;
// What can be in flight at a kill: the events the queue holds (about a thousand in its 1 MB) and
// what the collector took since the driver last wrote down how far the scan was let go (a pass,
// 1 s: 500 events at the collector's pace).
constexpr std::size_t kInFlight = 1500;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fileName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "file-%05d.txt", n);
  return name;
}

// Polls `condition` under a deadline that covers a scan at the next minute and
// a paced delivery.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// One integrity event as the collector received it: the action and the file's
// name.
struct Change {
  std::string action;
  std::string name;
  std::string message;
};

class IntegrityAgentTest : public testing::Test {
protected:
  void SetUp() override {
    const auto program = vexlo_test::findRsyslogd();
    if (!program) {
      GTEST_SKIP() << "rsyslogd is not installed";
    }
    collector_.emplace(*program, collector_dir_.path());
    ASSERT_TRUE(collector_->waitUntilReady());
  }

  // The agent's settings: the .reg beside this test, filled in with the
  // collector's port and the tree, imported as an administrator would.
  void seedSettings() {
    std::string text = readFile(fs::path(VEXLO_TEST_DATA_DIR) / "integrity_agent.reg");
    char port[16];
    std::snprintf(port, sizeof port, "%08x", static_cast<unsigned>(collector_->tcpPort()));
    text = std::regex_replace(text, std::regex("@PORT@"), port);
    text = std::regex_replace(text, std::regex("@TREE@"), tree_.path().string());
    const fs::path reg = root_.path() / "integrity_agent.reg";
    std::ofstream(reg) << text;
    const auto imported = vexlo_test::runCommand(
        {vexlo_test::builtProgram("tools/vexloreg/vexloreg"), "import", reg.string()});
    ASSERT_TRUE(imported);
    ASSERT_EQ(imported->exitCode, 0) << imported->errorOutput;
  }

  void startAgent(const std::string& log_name) {
    agent_.emplace(
        std::vector<std::string>{vexlo_test::builtProgram("VexloEventCollector/vexlowec"), "-c"},
        root_.path() / log_name);
  }

  // Every file integrity event the collector received so far, in arrival order:
  // as its fields
  // ("NEW<tab>FILE<tab>path"), or, for an event that waited in a cache file
  // over the restart, as its cached text ("date|time|path|NEW FILE, ...").
  std::vector<Change> received() const {
    static const std::regex kFields(R"((NEW|CHANGE|DELETE|RENAME)\s+FILE\s+(\S+))");
    static const std::regex kCached(R"(\|([^|]+)\|(NEW|CHANGE|DELETE|RENAME) FILE)");
    std::vector<Change> changes;
    for (const auto& record : collector_->records()) {
      const auto message = record.find("msg");
      if (message == record.end()) {
        continue;
      }
      const std::string& text = message->second;
      std::smatch match;
      if (std::regex_search(text, match, kFields)) {
        changes.push_back({match[1], fs::path(match[2].str()).filename().string(), text});
      } else if (std::regex_search(text, match, kCached)) {
        changes.push_back({match[2], fs::path(match[1].str()).filename().string(), text});
      }
    }
    return changes;
  }
  // What the collector holds, for a failure message.
  std::string collectorLines() const {
    std::string out;
    for (const auto& record : collector_->records()) {
      out += record.at("host") + " | " + (record.count("msg") ? record.at("msg") : "") + "\n";
    }
    return out + std::to_string(namesOf("NEW").size());
  }
  // How often each file's change of `action` arrived.
  std::map<std::string, int> countsOf(const std::string& action) const {
    std::map<std::string, int> counts;
    for (const Change& change : received()) {
      if (change.action == action) {
        ++counts[change.name];
      }
    }
    return counts;
  }
  std::set<std::string> namesOf(const std::string& action) const {
    std::set<std::string> names;
    for (const Change& change : received()) {
      if (change.action == action) {
        names.insert(change.name);
      }
    }
    return names;
  }

  // A tree of kFiles files and the agent over it, ended by `signal` once the
  // first kArrivedBeforeTheStop of its changes arrived: the first scan reports
  // every file as new, and the collector is paced at 500 events a second behind
  // a small queue, so most of them are still to be handed over. The tree's
  // names.
  std::set<std::string> stopAfterTheFirstArrivals(int signal,
                                                  std::size_t arrivals = kArrivedBeforeTheStop) {
    std::set<std::string> tree_names;
    for (int n = 0; n < kFiles; ++n) {
      std::ofstream(tree_.path() / fileName(n)) << "content of file " << n << "\n";
      tree_names.insert(fileName(n));
    }
    seedSettings();
    startAgent("agent-1.out");
    EXPECT_TRUE(eventually([&] { return namesOf("NEW").size() >= arrivals; }))
        << readFile(root_.path() / "agent-1.out");
    agent_->stop(signal);
    agent_.reset();
    return tree_names;
  }

  // A directive's baseline, its store then taken by `remove` while the agent is stopped, and the
  // next two starts.
  void expectALostStoreSaidSo(const std::function<void(const fs::path& store)>& remove);

  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir tree_;
  vexlo_test::TempDir collector_dir_;
  std::optional<vexlo_test::RsyslogDaemon> collector_;
  std::optional<vexlo_test::ChildProcess> agent_;
};

TEST_F(IntegrityAgentTest, EveryChangeReachesTheCollectorOnceAcrossAStopInTheMiddleOfDelivery) {
  const std::set<std::string> tree_names = stopAfterTheFirstArrivals(SIGTERM);

  // What the stop left (unsent events in the cache files, or changes not yet
  // taken from the uncommitted scan) goes out after the next start: no file is
  // missing.
  startAgent("agent-2.out");
  ASSERT_TRUE(eventually([&] { return namesOf("NEW") == tree_names; }))
      << readFile(root_.path() / "agent-2.out") << collectorLines();

  // A change set for a later scan: 20 bytes appended, a file removed, a file
  // added.
  std::ofstream(tree_.path() / fileName(0), std::ios::app) << "twenty more bytes..\n";
  fs::remove(tree_.path() / fileName(1));
  // Written beside the tree and moved in whole, so that no scan sees it half written.
  std::ofstream(root_.path() / "added.txt") << "new\n";
  fs::rename(root_.path() / "added.txt", tree_.path() / "added.txt");
  ASSERT_TRUE(eventually([&] {
    return namesOf("CHANGE").count(fileName(0)) == 1 && namesOf("DELETE").count(fileName(1)) == 1 &&
           namesOf("NEW").count("added.txt") == 1;
  })) << readFile(root_.path() / "agent-2.out");
  agent_->stop(SIGTERM);

  // Exactly the change set, and nothing else, each change once: what waited in the cache file
  // was not offered again from the scan, which the stop committed once its events were on disk.
  std::set<std::string> expected_new = tree_names;
  expected_new.insert("added.txt");
  EXPECT_EQ(namesOf("NEW"), expected_new);
  for (const auto& [name, count] : countsOf("NEW")) {
    EXPECT_EQ(count, 1) << name << " arrived " << count << " times";
  }
  for (const auto& [name, count] : countsOf("CHANGE")) {
    EXPECT_EQ(count, 1) << name << " changed " << count << " times";
  }
  EXPECT_EQ(namesOf("CHANGE"), std::set<std::string>{fileName(0)});
  EXPECT_EQ(namesOf("DELETE"), std::set<std::string>{fileName(1)});
  EXPECT_TRUE(namesOf("RENAME").empty());
  // The size change as the collector sees it: 18 bytes grown by 20.
  for (const Change& change : received()) {
    if (change.action != "CHANGE") {
      continue;
    }
    std::vector<std::string> fields;
    std::stringstream text(change.message);
    for (std::string field; std::getline(text, field, '\t');) {
      fields.push_back(field);
    }
    const auto action = std::find(fields.begin(), fields.end(), "CHANGE");
    if (action == fields.end()) {
      EXPECT_NE(change.message.find("CHANGE FILE, Modified: "), std::string::npos);
      EXPECT_NE(change.message.find(", Size 38 (+20) bytes"), std::string::npos) << change.message;
      continue;
    }
    ASSERT_GT(fields.end() - action, 9) << change.message;
    EXPECT_EQ(action[3], "38") << change.message;
    EXPECT_EQ(action[9], "18") << change.message;
  }
}

TEST_F(IntegrityAgentTest, AKillInTheMiddleOfDeliveryRepeatsAtMostWhatWasInFlight) {
  // Killed, the agent wrote none of the waiting events to a cache file, and its record of how
  // far the scan was let go may trail what the collector took by what was in flight: the events
  // in the queue and on their way, and those let go since the record was last written (it is
  // written within a pass of the driver, 1 s, at most 500 events at the collector's pace).
  const std::set<std::string> tree_names = stopAfterTheFirstArrivals(SIGKILL, kArrivedBeforeTheKill);
  ASSERT_LT(namesOf("NEW").size(), tree_names.size());
  // What was on its way when the agent went still arrives: the collector is read once it holds
  // the same for a second.
  std::vector<Change> before = received();
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t count = before.size();
    before = received();
    return before.size() == count;
  }));

  startAgent("agent-2.out");
  ASSERT_TRUE(eventually([&] { return namesOf("NEW") == tree_names; }))
      << readFile(root_.path() / "agent-2.out") << collectorLines();
  agent_->stop(SIGTERM);
  EXPECT_TRUE(namesOf("DELETE").empty());
  // Only the last arrivals before the kill may come again, and no more than were in flight.
  std::set<std::string> in_flight;
  for (std::size_t i = before.size() > kInFlight ? before.size() - kInFlight : 0;
       i < before.size(); ++i) {
    in_flight.insert(before[i].name);
  }
  std::size_t repeated = 0;
  for (const auto& [name, count] : countsOf("NEW")) {
    if (count > 1) {
      ++repeated;
      EXPECT_EQ(count, 2) << name;
      EXPECT_EQ(in_flight.count(name), 1u) << name << " arrived before the kill long before it";
    }
  }
  EXPECT_LE(repeated, kInFlight);
}

// Removed while the agent was stopped, the store and the record of what it covered (or the whole
// store folder) leave no trace of the directive's baseline in the directive's own files: the
// next start still says the store is lost, and the notice stays over later starts, as for a store
// removed alone. A first start over a host never scanned says nothing of the kind.
void IntegrityAgentTest::expectALostStoreSaidSo(
    const std::function<void(const fs::path& store)>& remove) {
  std::set<std::string> tree_names;
  for (int n = 0; n < 3; ++n) {
    std::ofstream(tree_.path() / fileName(n)) << "content of file " << n << "\n";
    tree_names.insert(fileName(n));
  }
  seedSettings();
  startAgent("agent-1.out");
  ASSERT_TRUE(eventually([&] { return namesOf("NEW") == tree_names; }))
      << readFile(root_.path() / "agent-1.out");
  agent_->stop(SIGTERM);
  const fs::path store =
      root_.path() / "appdata" / "fim" / "6d1f3c2a-8b4e-4c1d-9a7f-2e5b0c4d8f11";
  const std::string lost =
      "The integrity store " + store.string() + " is missing although its baseline was begun";
  EXPECT_EQ(readFile(root_.path() / "agent-1.out").find(lost), std::string::npos);
  ASSERT_TRUE(fs::exists(store));
  ASSERT_TRUE(fs::exists(store.string() + ".covers"));
  remove(store);

  startAgent("agent-2.out");
  // The new baseline reports every file again.
  ASSERT_TRUE(eventually([&] { return countsOf("NEW").at(fileName(2)) == 2; }))
      << readFile(root_.path() / "agent-2.out");
  agent_->stop(SIGTERM);
  const std::string second = readFile(root_.path() / "agent-2.out");
  const auto said = second.find(lost);
  ASSERT_NE(said, std::string::npos) << second;
  // An ERROR line: its severity stands before the message.
  const auto start = second.rfind('\n', said) + 1;
  const std::string line = second.substr(start, said - start);
  EXPECT_NE(line.find("error"), std::string::npos) << line;
  EXPECT_TRUE(fs::exists(store.string() + ".damaged"));

  startAgent("agent-3.out");
  ASSERT_TRUE(eventually([&] {
    return readFile(root_.path() / "agent-3.out").find("was found damaged, emptied or removed") !=
           std::string::npos;
  })) << readFile(root_.path() / "agent-3.out");
  agent_->stop(SIGTERM);
  EXPECT_EQ(readFile(root_.path() / "agent-3.out").find(lost), std::string::npos);
}

TEST_F(IntegrityAgentTest, AStoreRemovedWithItsCoverageRecordIsSaidToBeLost) {
  expectALostStoreSaidSo([](const fs::path& store) {
    fs::remove(store);
    fs::remove(store.string() + ".covers");
  });
}

TEST_F(IntegrityAgentTest, AWholeStoreFolderRemovedIsSaidToBeLost) {
  expectALostStoreSaidSo([](const fs::path& store) { fs::remove_all(store.parent_path()); });
}

}  // namespace
