// The agent program and the test manager: a fresh agent finds the manager, registers and pulls its
// configuration; a pushed configuration is acknowledged, stored in the remote settings layer and
// run; a restart renews the saved token; an upgrade the manager asks for is downloaded, checked
// and its installer started.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "oslayer/state/state_dir.h"
#include "support/agent_log_lines.h"
#include "support/child_process.h"
#include "support/temp_state_root.h"
#include "support/console/curl_console.h"
#include "support/registry_seed.h"
#include "support/test_manager.h"
#include "support/test_pki.h"
#include "support/upgrade_signing.h"
#include "support/test_paths.h"
#include "vexlo/foundation/common.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/agent_settings.h"
#include "vexloshared/vexlo/delivery/loopback_sinks.h"

namespace {

using vexlo_test::TestManager;

constexpr const char* kKey = "system-manager-key";
const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

std::string program() { return VEXLO_BINARY_DIR + "/VexloEventCollector/vexlowec"; }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string claimedVersion(const TestManager::Request& request) {
  return std::string(
      boost::json::parse(request.body).at("masterConfigVersion").as_string().c_str());
}

// The settings as a fresh start of the agent reads them.
struct StoredSettings {
  StoredSettings() {
    layers.registerWith(configuration);
    configuration.load(0);
  }
  std::string text(const std::string& section, const std::string& key) {
    return configuration.getStringLocked(section, key);
  }
  WindowsAgentConfiguration configuration;
  RegistryLayers layers;
};

class ManagerSystemTest : public testing::Test {
protected:
  // The manager's key as the agent is given it.
  virtual std::string key() const { return kKey; }

  void SetUp() override {
    startManager();
    if (IsSkipped()) {
      return;
    }
    // The manager is set as a user sets it: through the settings, which store its key enciphered.
    StoredSettings settings;
    Vexlo::VAMServer server;
    server.network.host = "127.0.0.1";
    server.network.port = manager_->port();
    server.authKey = key();
    settings.configuration.setVAMServers({server});
    ASSERT_TRUE(settings.configuration.save());
  }

  void startManager() {
    try {
      const auto addresses = Vexlo::System::instance()->getMacAddresses();
      if (addresses.empty()) {
        GTEST_SKIP() << "This host has no Ethernet address, so the agent has no agent token";
      }
    } catch (const std::exception& error) {
      GTEST_SKIP() << "This host has no Ethernet address, so the agent has no agent token: "
                   << error.what();
    }
    manager_ = std::make_unique<TestManager>(vexlo_test::peerCertificate("direct"),
                                             vexlo_test::peerKey("direct"), key());
  }

  std::unique_ptr<vexlo_test::ChildProcess> startAgent() {
    return std::make_unique<vexlo_test::ChildProcess>(
        std::vector<std::string>{program(), "-c", "-d", "9"}, log_);
  }

  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir folder_;
  std::filesystem::path log_ = folder_.path() / "agent.log";
  std::unique_ptr<TestManager> manager_;  // made in SetUp, with the key of the test
};

// The manager set on the console's access page and applied through its restart page.
class ManagerSetOnTheConsoleTest : public ManagerSystemTest {
protected:
  void SetUp() override {
    startManager();
    if (IsSkipped()) {
      return;
    }
    console_port_ = vexlo_test::freeLoopbackPort();
    vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
    vexlo_test::seedRegistryNumbers(kLocal, "Remote", {{"Allow", 1}, {"WebPort", console_port_}});
  }

  std::uint16_t console_port_ = 0;
};

TEST_F(ManagerSystemTest, AFreshAgentRegistersAndPullsItsConfigurationAndReconnectsAfterARestart) {
  auto agent = startAgent();
  ASSERT_TRUE(manager_->waitFor("config", 1, std::chrono::seconds(90))) << readFile(log_);
  agent->stop(SIGTERM);

  const auto requests = manager_->requests();
  std::vector<std::string> routes;
  for (const auto& request : requests) {
    routes.push_back(request.route);
  }
  ASSERT_GE(routes.size(), 5U);
  EXPECT_EQ(std::vector<std::string>(routes.begin(), routes.begin() + 5),
            (std::vector<std::string>{"version", "connect", "ping", "register", "config"}));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_NE(requests[1].body.find("\"agentToken\""), std::string::npos);
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(claimedVersion(manager_->requests("config").front()), "0.0.0");

  {
    StoredSettings stored;
    EXPECT_EQ(stored.text("State", "AgentID"), manager_->agentId());
    EXPECT_EQ(stored.text("State", "ConfigGroupName"), "Group 1");
    EXPECT_EQ(stored.text("State", "VAMCToken"), "token1");
    EXPECT_NE(stored.text("VAM", "VAM1AuthKey"), kKey);
  }
  EXPECT_EQ(readFile(log_).find(kKey), std::string::npos);
  EXPECT_NE(readFile(log_).find("the agent manager's certificate is not verified"),
            std::string::npos);

  agent = startAgent();
  ASSERT_TRUE(manager_->waitFor("reconnect", 1, std::chrono::seconds(90))) << readFile(log_);
  EXPECT_EQ(manager_->requests("reconnect").front().path, "/api/v1/token1/reconnect");
}

TEST_F(ManagerSystemTest, StrictRefusesAManagerOfAnUntrustedAuthorityAndTalksToATrustedOne) {
  {
    StoredSettings settings;
    settings.configuration.setStringLocked("Certificate", "DestinationCertPreferenceVAM", "STRICT");
    ASSERT_TRUE(settings.configuration.save());
  }
  auto agent = startAgent();
  ASSERT_TRUE(waitFor([&] {
    return readFile(log_).find("No Remote Set/Available, sleeping") != std::string::npos;
  })) << readFile(log_);
  agent->stop(SIGTERM);
  EXPECT_TRUE(manager_->requests().empty());
  const std::string refused = readFile(log_);
  EXPECT_NE(refused.find("[Cert][error]"), std::string::npos) << refused;
  EXPECT_NE(refused.find("API: Failed to connect to VAM: 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(refused.find("certificate is not verified"), std::string::npos);

  const std::filesystem::path roots = oslayer::state::certStoreDir() / "Root";
  std::filesystem::create_directories(roots);
  std::filesystem::copy_file(vexlo_test::peerCertificate("root"), roots / "test-root.pem");
  agent = startAgent();
  EXPECT_TRUE(manager_->waitFor("ping", 1, std::chrono::seconds(90))) << readFile(log_);
}

TEST_F(ManagerSystemTest, APushedConfigurationIsAcknowledgedStoredAndRun) {
  vexlo_test::UdpSink collector("127.0.0.1");
  const std::string configuration =
      R"({"Certificate":{"DestinationCertPreference":"ANY"},)"
      R"("VAM":{"VAM1IP":"127.0.0.1","VAM1Port":")" +
      std::to_string(manager_->port()) + R"("},)"
      R"("Network":{"Destination1Host":"127.0.0.1","Destination1Port":")" +
      std::to_string(collector.port()) +
      R"(","Destination1SocketType":"0"},"Config":{"HeartBeat":"1"}})";
  manager_->setMasterConfig({.version = "1.0.0", .configuration = configuration});
  manager_->setNextCallAfter(1);
  auto agent = startAgent();
  ASSERT_TRUE(manager_->waitFor("acknowledge", 1, std::chrono::seconds(90))) << readFile(log_);
  EXPECT_EQ(manager_->acknowledgements().front(), "{\"settingErrors\":[]}");
  ASSERT_TRUE(waitFor([&] {
    for (const auto& datagram : collector.datagrams()) {
      if (datagram.find("Mark - Heartbeats have been enabled and will be sent every 1 minutes(s)") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  })) << readFile(log_);
  // The next poll claims the applied version and is answered unchanged; a third poll is only
  // sent once that answer has been handled, so the status it set is on disk by then.
  ASSERT_TRUE(manager_->waitUntil(
      [](const auto& all) {
        int polls = 0;
        for (const auto& request : all) {
          polls += request.route == "config" ? 1 : 0;
        }
        return polls >= 3;
      },
      std::chrono::seconds(90)))
      << readFile(log_);
  agent->stop(SIGTERM);
  EXPECT_EQ(claimedVersion(manager_->requests("config").back()), "1.0.0");
  EXPECT_EQ(manager_->acknowledgements().size(), 1U);

  StoredSettings stored;
  EXPECT_EQ(stored.text("Config", "HeartBeat"), "1");
  EXPECT_EQ(stored.configuration.getSourceLocked("Config", "HeartBeat"), "Remote");
  EXPECT_EQ(stored.text("State", "MasterConfigVersion"), "1.0.0");
  EXPECT_EQ(stored.text("State", "MasterConfigError"), "<p style=\"color:green;\">ACTIVE</p>");
}

// The pushed values win over the local ones value by value: a push that sets the heartbeat leaves
// the manager, its key and the certificate check as the user set them, and the agent goes on
// talking to its manager after the restart the push asks for.
TEST_F(ManagerSystemTest, APushOfOneValueLeavesTheAgentTalkingToItsManager) {
  manager_->setMasterConfig(
      {.version = "1.0.0", .configuration = R"({"Config":{"HeartBeat":"2"}})"});
  manager_->setNextCallAfter(1);
  auto agent = startAgent();
  ASSERT_TRUE(manager_->waitFor("acknowledge", 1, std::chrono::seconds(90))) << readFile(log_);
  EXPECT_EQ(manager_->acknowledgements().front(), "{\"settingErrors\":[]}");
  ASSERT_TRUE(manager_->waitUntil(
      [](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const auto& request) {
          return request.route == "config" && claimedVersion(request) == "1.0.0";
        });
      },
      std::chrono::seconds(90)))
      << readFile(log_);
  agent->stop(SIGTERM);

  StoredSettings stored;
  EXPECT_EQ(stored.configuration.getSourceLocked("Config", "HeartBeat"), "Remote");
  for (const auto& [section, key] : std::initializer_list<std::pair<std::string, std::string>>{
           {"VAM", "VAM1IP"},
           {"VAM", "VAM1Port"},
           {"VAM", "VAM1AuthKey"},
           {"Certificate", "DestinationCertPreferenceVAM"}}) {
    SCOPED_TRACE(section + "/" + key);
    EXPECT_NE(stored.configuration.getSourceLocked(section, key), "Remote");
  }
  EXPECT_EQ(stored.configuration.getVAMAuthKey(), kKey);
}

TEST_F(ManagerSystemTest, AnUpgradeStartsTheSignedInstallerOnceInASessionOfItsOwn) {
  if (vexlo_test::upgradeSigningKey().empty()) {
    GTEST_SKIP() << "The build was given a publisher's key: there is no key to sign with";
  }
  const std::filesystem::path upgrade_dir = folder_.path() / "upgrade";
  const std::filesystem::path marker = folder_.path() / "installed";
  {
    StoredSettings settings;
    settings.configuration.setStringLocked("Config", "UpgradePath", upgrade_dir.string());
    ASSERT_TRUE(settings.configuration.save());
  }
  // The installer: a script that notes how it was started, padded to several chunks.
  std::string payload =
      "#!/bin/sh\n{ echo \"$*\"; pwd; set -- $(sed 's/.*) //' /proc/$$/stat); "
      "echo \"$4 $$\"; } > " +
      marker.string() + ".tmp && mv " + marker.string() + ".tmp " + marker.string() + "\nexit 0\n";
  while (payload.size() < 1024 * 1024) {
    payload += "# padding line " + std::to_string(payload.size()) + " of the installer\n";
  }
  TestManager::UpgradeRelease release;
  release.static_name = "QV-WEC-WINDOWS";
  release.payload = payload;
  release.metadata = vexlo_test::signedMetadata(
      vexlo_test::metadataLines("qv-wec-windows", "Setup-5.9.0.bin", "5.9.0",
                                "SHA512 = " + Vexlo::sha512Hex(payload) + "\n"));
  manager_->setRelease(release);
  manager_->script("ping", {200, R"({"status":"success","data":{"actionRequired":"upgrade",)"
                                 R"("nextPing":"00:05:00","version":"5.9.0"}})"});

  auto agent = startAgent();
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(marker); })) << readFile(log_);
  std::istringstream lines(readFile(marker));
  std::string arguments;
  std::string directory;
  std::string session;
  std::string process;
  std::getline(lines, arguments);
  std::getline(lines, directory);
  lines >> session >> process;
  EXPECT_EQ(arguments, "/suppressmsgboxes /upgrade /verysilent");
  EXPECT_EQ(directory, upgrade_dir.string());
  EXPECT_EQ(session, process);  // the leader of a session of its own
  // The agent collected it: no zombie is left while the agent runs.
  EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists("/proc/" + process); }));
  agent->stop(SIGTERM);

  const auto releases = manager_->requests("release");
  ASSERT_EQ(releases.size(), 1U);
  EXPECT_EQ(releases[0].path.substr(releases[0].path.find("/release/")),
            "/release/qv-wec-Windows-/5.9.0");
  std::vector<std::string> sizes;
  std::vector<std::string> indexes;
  for (const auto& request : manager_->requests("download")) {
    const auto body = boost::json::parse(request.body);
    sizes.push_back(boost::json::value_to<std::string>(body.at("chunkSize")));
    indexes.push_back(boost::json::value_to<std::string>(body.at("index")));
  }
  EXPECT_EQ(sizes,
            (std::vector<std::string>{"131072", "262144", "262144", "262144", "262144", "262144"}));
  EXPECT_EQ(indexes, (std::vector<std::string>{"0", "0", "1", "2", "3", "4"}));
  EXPECT_TRUE(manager_->upgradeReports().empty());
  // Started once.
  EXPECT_EQ(readFile(log_).find("Running command: "), readFile(log_).rfind("Running command: "));
}

// A figure of /proc/PID/status ("VmRSS", "VmHWM") in KiB; 0 when it cannot be read.
std::uint64_t memoryFigure(pid_t pid, const std::string& name) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      return std::stoull(line.substr(name.size() + 1));
    }
  }
  return 0;
}

// Anyone on the path to a manager whose certificate is not checked can answer for it. A ping
// answered with 256 MiB that never ends its JSON text, sent without a length as HTTP/1.0 allows:
// the agent stops reading at its limit, says so, keeps running and gives back what it took.
TEST_F(ManagerSystemTest, AReplyFarPastItsLimitIsRefusedAndTheMemoryItTookIsGivenBack) {
  constexpr std::uint64_t kFiller = std::uint64_t{256} << 20;
  // The first ping sends the agent to register and pull its configuration, and the next comes
  // a minute later: the agent is at rest in between, when its memory is taken as the level.
  manager_->script("ping", {200, R"({"status":"success","data":{"actionRequired":"none",)"
                                 R"("nextPing":"00:01:00"}})"});
  manager_->script("ping", {.status = 200,
                            .body = R"({"status":"success","data":{"actionRequired":"none",)"
                                    R"("nextPing":"00:01:00","padding":")",
                            .filler = kFiller,
                            .announce_length = false});
  auto agent = startAgent();
  ASSERT_TRUE(waitFor([&] {
    return readFile(log_).find("Next RequestConfig retry in") != std::string::npos;
  })) << readFile(log_);
  ASSERT_EQ(manager_->requests("ping").size(), 1U) << "the agent was not at rest";
  const std::uint64_t resident_before = memoryFigure(agent->pid(), "VmRSS");
  const std::uint64_t peak_before = memoryFigure(agent->pid(), "VmHWM");
  ASSERT_GT(resident_before, 0U);

  // The ping has failed once its handler says so. The manager was reached: the line names the
  // exchange and the limit, not a failure to connect.
  const std::string refused = "Ping: The agent manager's reply was larger than the " +
                              std::to_string(4 << 20) + " bytes accepted for it";
  ASSERT_TRUE(waitFor([&] {
    return readFile(log_).find("[Remote][error] " + refused) != std::string::npos;
  })) << readFile(log_).substr(0, 20000);
  const std::uint64_t resident_after = memoryFigure(agent->pid(), "VmRSS");
  const std::uint64_t peak_after = memoryFigure(agent->pid(), "VmHWM");
  std::cout << "KiB resident before " << resident_before << ", after " << resident_after
            << "; peak before " << peak_before << ", after " << peak_after << "\n";
  // A few MiB of slack for what the agent does meanwhile; the reply alone is 256 MiB.
  EXPECT_LT(resident_after, resident_before + 32 * 1024)
      << "KiB resident before " << resident_before << ", after " << resident_after;
  EXPECT_LT(peak_after, std::max(peak_before, resident_before) + 64 * 1024)
      << "KiB at the peak before " << peak_before << ", after " << peak_after;
  EXPECT_EQ(readFile(log_).find("Ping: Failed to connect to remote server"), std::string::npos);

  // The client goes on as after any failed ping: it reconnects.
  EXPECT_TRUE(manager_->waitFor("reconnect", 1, std::chrono::seconds(120))) << readFile(log_);
  agent->stop(SIGTERM);
}

// Answers of the agent manager that hold a line feed and a whole forged log prefix, in a ping's
// action and in the body of a failed registration: the agent logs both with the line feed
// escaped, and every line of its log is its own. Both used to be written as they came.
TEST_F(ManagerSystemTest, AManagersRepliesForgeNoLineOfTheAgentsLog) {
  const std::string forged = "[VexloWEC 5.0][2026-Jan-01 00:00:00.000000][Remote][error] forged";
  manager_->script("ping", {200, R"({"status":"success","data":{"actionRequired":"none\n)" +
                                     forged + R"(","nextPing":"00:01:00"}})"});
  manager_->script("register", {500, "Internal error\n" + forged});
  auto agent = startAgent();
  ASSERT_TRUE(waitFor([&] {
    return readFile(log_).find("Register: Failed https request from remote server, got: 500") !=
           std::string::npos;
  })) << readFile(log_);
  agent->stop(SIGTERM);
  const std::string log = readFile(log_);
  EXPECT_EQ(vexlo_test::linesNotTheAgents(log, forged), std::vector<std::string>{});
  EXPECT_NE(log.find("Ping: Unknown Action requested: none\\x0A" + forged), std::string::npos);
  EXPECT_NE(log.find("got: 500 : Internal error\\x0A" + forged), std::string::npos);
}

TEST_F(ManagerSetOnTheConsoleTest, TheClientUsesTheManagerSetOnThePageAndTheStatusPageShowsIt) {
  auto agent = startAgent();
  vexlo_test::CurlConsole console(folder_.path() / "jar", console_port_);
  ASSERT_TRUE(waitFor([&] { return console.status("/status") == "200"; })) << readFile(log_);
  EXPECT_NE(console.get("/status").find("<td>Off</td>"), std::string::npos);

  const auto saved = console.post("/remote", {{"VAM1_IP", "127.0.0.1"},
                                              {"VAM1_Port", std::to_string(manager_->port())},
                                              {"VAM1_AuthKey", kKey},
                                              {"AccessKeyAuth", ""},
                                              {"WebPort", std::to_string(console_port_)},
                                              {"ui_submit", "Change Configuration"}});
  ASSERT_EQ(saved.status, "302") << saved.body;
  EXPECT_EQ(console.get("/remote").find(kKey), std::string::npos);
  EXPECT_NE(console.restart().body.find("Applying Settings!"), std::string::npos);

  // The next run registers with the key typed on the page (the manager refuses any other) and
  // pulls its configuration; the status page then shows the client's state.
  ASSERT_TRUE(manager_->waitFor("config", 1, std::chrono::seconds(90))) << readFile(log_);
  EXPECT_EQ(manager_->requests("register").size(), 1U);
  ASSERT_TRUE(waitFor([&] {
    return console.get("/status").find("Vexlo is not assigned a master configuration") !=
           std::string::npos;
  })) << console.get("/status");
  agent->stop(SIGTERM);
  StoredSettings stored;
  EXPECT_EQ(stored.text("State", "ConfigGroupName"), "Group 1");
  EXPECT_EQ(stored.text("VAM", "VAM1IP"), "127.0.0.1");
  EXPECT_EQ(readFile(log_).find(kKey), std::string::npos);
}

}  // namespace
