// The agent settings over the stand-in registry: the agent key, the destinations and servers with
// their enciphered keys, and the layer rules.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry_fixture.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "test_agent_configuration.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/settings_layer.h"
#include "vexlo/vocabulary/agent_manager.h"

namespace {

using vexlo_test::FakeSystem;
using vexlo_test::importLocalText;
using vexlo_test::importRegText;
using vexlo_test::ProgramLayers;
using vexlo_test::TestAgentConfiguration;

const std::string kLocal = vexlo_test::kLocalKey;
const std::string kPolicy = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Quorvane\\VexloWEC\\5.0.0.0";

// A configuration over the program's layers, loaded.
struct Loaded {
  Loaded() : layers(settings) { EXPECT_TRUE(settings.load(0)); }
  FakeSystem system;
  TestAgentConfiguration settings{system};
  ProgramLayers layers;
};

Vexlo::DestinationSettings tlsAuthDestination(const std::string& host, std::uint16_t port,
                                              const std::string& key) {
  Vexlo::DestinationSettings destination;
  destination.network.host = host;
  destination.network.port = port;
  destination.network.protocol = Vexlo::TLS_AUTH;
  destination.network.authKey = key;
  return destination;
}

std::string stored(Vexlo::Settings& settings, const std::string& section, const std::string& key) {
  return settings.getStringLocked(section, key);
}

TEST(AgentSettingsKey, FirstLoadKeepsTheInstanceKeyInTheLocalLayer) {
  vexlo_test::TempStateRoot root;
  Loaded first;
  EXPECT_EQ(first.settings.getSourceLocked("Config", "AgentKey"), "LR");
  EXPECT_EQ(stored(first.settings, "Config", "AgentKey"), first.settings.instanceKey());
  EXPECT_EQ(first.settings.getIntLocked("Config", "Installed"), 1u);
  ASSERT_TRUE(first.settings.save());

  // The next process has another instance key but works with the stored one.
  Loaded second;
  EXPECT_EQ(stored(second.settings, "Config", "AgentKey"), first.settings.instanceKey());
  EXPECT_EQ(second.settings.getAgentKey(), first.settings.getAgentKey());
}

TEST(AgentSettingsKey, StoredKeyOfAnEarlierInstallIsReplacedOnce) {
  vexlo_test::TempStateRoot root;
  const std::string old_text(64, 'A');
  const std::string old_key =
      Vexlo::deriveKeyHex(old_text, 32, std::string(Vexlo::kDefaultAgentKey));
  const std::string secret = AES256CipherAuth("manager-secret-1", old_key, false).serialize();
  importLocalText(kLocal + "\\Config]\n\"AgentKey\"=\"" + old_text + "\"\n\n" + kLocal +
                  "\\VAM]\n\"VAM1IP\"=\"vam.example.test\"\n\"VAM1AuthKey\"=\"" + secret + "\"\n");
  std::string replaced;
  {
    Loaded first;
    replaced = stored(first.settings, "Config", "AgentKey");
    EXPECT_NE(replaced, old_text);
    EXPECT_EQ(first.settings.getVAMAuthKey(), "manager-secret-1");
    ASSERT_TRUE(first.settings.save());
  }
  Loaded second;
  EXPECT_EQ(stored(second.settings, "Config", "AgentKey"), replaced);
  EXPECT_EQ(second.settings.getVAMAuthKey(), "manager-secret-1");
}

// A key set by one process is read in plain by the next one.
TEST(AgentSettingsKey, KeySetByOneProcessIsReadByTheNext) {
  vexlo_test::TempStateRoot root;
  const std::string child =
      vexlo_test::builtProgram("tests/vexloshared/vexlo/settings/agent_settings_child");
  const auto set =
      vexlo_test::runCommand({child, "set-key", "collector.example.test", "6162", "Secret-Key_42"});
  ASSERT_TRUE(set);
  ASSERT_EQ(set->exitCode, 0) << set->errorOutput;
  const auto read = vexlo_test::runCommand({child, "destinations"});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->exitCode, 0) << read->errorOutput;
  EXPECT_EQ(read->output, "collector.example.test:6162:3:Secret-Key_42\n");
  // The registry holds it enciphered only.
  Loaded here;
  EXPECT_EQ(here.settings.getSourceLocked("Network", "Destination1TLSAuthKey"), "LR");
  EXPECT_EQ(stored(here.settings, "Network", "Destination1TLSAuthKey").find("Secret"),
            std::string::npos);
}

TEST(AgentSettingsKey, UnchangedKeyKeepsItsStoredTextAndANewPortEnciphersAfresh) {
  vexlo_test::TempStateRoot root;
  {
    Loaded setup;
    setup.settings.setDestinations({tlsAuthDestination("a.example.test", 6162, "Secret-Key_42")});
    ASSERT_TRUE(setup.settings.save());
  }
  Loaded loaded;
  const std::string before = stored(loaded.settings, "Network", "Destination1TLSAuthKey");
  auto destinations = loaded.settings.getDestinations();
  loaded.settings.setDestinations(destinations);
  EXPECT_EQ(stored(loaded.settings, "Network", "Destination1TLSAuthKey"), before);
  destinations[0].network.port = 6163;
  loaded.settings.setDestinations(destinations);
  const std::string after = stored(loaded.settings, "Network", "Destination1TLSAuthKey");
  EXPECT_NE(after, before);
  EXPECT_EQ(AES256CipherAuth(after, loaded.settings.getAgentKey(), true).getPlainText(),
            "Secret-Key_42");
}

// A key enciphered under an agent key that is gone is reported, never used as a key and never
// replaced; nothing of it reaches the log.
TEST(AgentSettingsKey, UndecipherableKeyMarksTheDestinationMisconfigured) {
  vexlo_test::TempStateRoot root;
  const std::string lost_key =
      Vexlo::deriveKeyHex(std::string(64, 'B'), 32, std::string(Vexlo::kDefaultAgentKey));
  const std::string lost = AES256CipherAuth("Lost-Secret-7", lost_key, false).serialize();
  importLocalText(kLocal + "\\Config]\n\"AgentKey\"=\"" + std::string(64, 'C') +
                  "\"\n\"Installed\"=dword:00000001\n\n" + kLocal +
                  "\\Network]\n\"Destination1Host\"=\"a.example.test\"\n"
                  "\"Destination1SocketType\"=dword:00000003\n\"Destination1TLSAuthKey\"=\"" +
                  lost + "\"\n\n" + kLocal +
                  "\\VAM]\n\"VAM1IP\"=\"vam.example.test\"\n\"VAM1AuthKey\"=\"" + lost + "\"\n");
  Vexlo::log::setLevels("9");
  vexlo_test::LogCapture log;
  {
    Loaded loaded;
    const auto destinations = loaded.settings.getDestinations();
    ASSERT_EQ(destinations.size(), 1u);
    EXPECT_FALSE(destinations[0].network.authKeyUsable);
    EXPECT_TRUE(destinations[0].network.authKey.empty());
    const auto servers = loaded.settings.getVAMServers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_FALSE(servers[0].network.authKeyUsable);
    EXPECT_EQ(stored(loaded.settings, "Network", "Destination1TLSAuthKey"), lost);
    EXPECT_EQ(stored(loaded.settings, "VAM", "VAM1AuthKey"), lost);
    ASSERT_TRUE(loaded.settings.save());
  }
  Loaded reloaded;
  EXPECT_EQ(stored(reloaded.settings, "Network", "Destination1TLSAuthKey"), lost);
  EXPECT_EQ(stored(reloaded.settings, "VAM", "VAM1AuthKey"), lost);
  EXPECT_TRUE(log.contains("AgentSettings - Invalid Auth key: Network"));
  EXPECT_TRUE(log.contains("a.example.test:6161 is misconfigured"));
  EXPECT_FALSE(log.contains("Lost-Secret-7"));
  EXPECT_FALSE(log.contains(lost.substr(0, 40)));
  Vexlo::log::resetLevelsForTest();
}

TEST(AgentSettingsKey, PlainKeysFromAPolicyAreUsedAsTheyAre) {
  vexlo_test::TempStateRoot root;
  importRegText(kPolicy +
                "\\VAM]\n\"VAM1IP\"=\"vam.example.test\"\n"
                "\"VAM1AuthKey\"=\"Policy-Plain-Key\"\n\n" +
                kPolicy + "\\Certificate]\n\"DestinationCertPreference\"=\"ANY\"\n");
  Loaded loaded;
  EXPECT_EQ(loaded.settings.getVAMAuthKey(), "Policy-Plain-Key");
  const auto servers = loaded.settings.getVAMServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].network.host, "vam.example.test");
  EXPECT_EQ(servers[0].network.port, 6262);
  EXPECT_EQ(servers[0].network.protocol, Vexlo::TLS);
}

TEST(AgentSettingsDestinations, NumberingGapsEndOrSkip) {
  struct Case {
    const char* name;
    std::string values;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"AbsentNumberEndsTheList",
       "\"Destination1Host\"=\"a\"\n\"Destination3Host\"=\"c\"\n",
       {"a"}},
      {"EmptyHostIsSkipped",
       "\"Destination1Host\"=\"a\"\n\"Destination2Host\"=\"\"\n\"Destination3Host\"=\"c\"\n",
       {"a", "c"}},
      {"FileOnly", "\"FileOutput1FileName\"=\"/var/log/vexlo.log\"\n", {"/var/log/vexlo.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::TempStateRoot root;
    importLocalText(kLocal + "\\Network]\n" + c.values);
    Loaded loaded;
    std::vector<std::string> targets;
    for (const auto& destination : loaded.settings.getDestinations()) {
      targets.push_back(destination.kind == 1 ? destination.network.host
                                              : Vexlo::toNarrowString(destination.file.path));
    }
    EXPECT_EQ(targets, c.targets);
  }
}

TEST(AgentSettingsDestinations, CacheSizeIsSharedByNetworkDestinations) {
  vexlo_test::TempStateRoot root;
  Loaded loaded;
  EXPECT_EQ(loaded.settings.getCacheSizePerDestination(), 500000u);
  Vexlo::DestinationSettings file;
  file.kind = 0;
  file.file.path = u"/var/log/events.log";
  loaded.settings.setDestinations({tlsAuthDestination("a", 1, "Secret-Key_42"),
                                   tlsAuthDestination("b", 2, "Secret-Key_42"), file});
  EXPECT_EQ(loaded.settings.getCacheSizePerDestination(), 250000u);
}

TEST(AgentSettingsDestinations, HeartBeatsGoToTheDestinationsAndTheirFile) {
  vexlo_test::TempStateRoot root;
  importLocalText(kLocal +
                  "\\Config]\n\"HeartBeatFileExport\"=dword:00000001\n"
                  "\"HeartBeatOutputPath\"=\"/var/log/vexlo\"\n");
  Loaded loaded;
  loaded.settings.setDestinations({tlsAuthDestination("a", 1, "Secret-Key_42")});
  EXPECT_TRUE(loaded.settings.getHeartBeatDestinations(false).empty());
  const auto always = loaded.settings.getHeartBeatDestinations(true);
  ASSERT_EQ(always.size(), 2u);
  EXPECT_EQ(always[1].kind, 0);
  EXPECT_EQ(always[1].file.path, u"/var/log/vexlo/VexloWEC-heartbeat.log");
}

TEST(AgentSettingsDestinations, RestrictListIsTrimmedWithoutEmptyPieces) {
  vexlo_test::TempStateRoot root;
  Loaded loaded;
  loaded.settings.setStringLocked("Remote", "RestrictIP", " 10.0.0.1 ,, 10.0.0.2 ");
  EXPECT_EQ(loaded.settings.getRestrictIPs(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST(AgentSettingsLayers, LocalOnlyValuesIgnoreThePolicy) {
  vexlo_test::TempStateRoot root;
  importRegText(kPolicy +
                "\\Network]\n\"CacheSize\"=dword:00000064\n"
                "\"SyslogPriority\"=dword:00000003\n\n" +
                kPolicy + "\\Config]\n\"HostIP\"=\"10.9.9.9\"\n\"Clientname\"=\"policy\"\n");
  Loaded loaded;
  EXPECT_EQ(loaded.settings.getIntLocked("Network", "CacheSize"), 500000u);
  EXPECT_EQ(loaded.settings.getIntLocked("Network", "SyslogPriority"), 3u);
  EXPECT_EQ(loaded.settings.getSourceLocked("Config", "Clientname"), "D");
  EXPECT_NE(loaded.settings.getStringLocked("Config", "HostIP"), "10.9.9.9");
}

// A module configuration that refuses a value keeps it out of the merge.
class RefusingModule : public Vexlo::AgentModule::Configuration {
public:
  void clear() override { ++clears; }
  void load(const Vexlo::Settings::Lock&, Vexlo::Settings&) override { ++loads; }
  void save(const Vexlo::Settings::Lock&, Vexlo::Settings&) override {}
  std::int32_t getSettingsVersion() const override { return 0; }
  bool acceptLayerEntry(const std::string& section, const std::string& key,
                        const std::string&) override {
    return !(section == "Config" && key == "HeartBeat");
  }
  void upgradeSettings(std::int32_t, Vexlo::SettingsLayer&) override {}
  std::int32_t upgradeLayer(std::int32_t version, Vexlo::SettingsLayer&) override {
    return version;
  }
  Vexlo::AgentModule::ConfigurationPtr create() const override {
    return std::make_shared<RefusingModule>();
  }
  int clears = 0;
  int loads = 0;
};

TEST(AgentSettingsLayers, ModuleRefusalKeepsAValueOut) {
  vexlo_test::TempStateRoot root;
  importLocalText(kLocal + "\\Config]\n\"HeartBeat\"=dword:0000003c\n\"UseUTC\"=dword:00000001\n");
  FakeSystem system;
  TestAgentConfiguration settings(system);
  auto module = std::make_shared<RefusingModule>();
  settings.addModuleConfiguration("FIM", module);
  ProgramLayers layers(settings);
  ASSERT_TRUE(settings.load(0));
  EXPECT_EQ(settings.getIntLocked("Config", "HeartBeat"), 0u);
  EXPECT_EQ(settings.getIntLocked("Config", "UseUTC"), 1u);
  EXPECT_EQ(module->clears, 1);
  EXPECT_EQ(module->loads, 1);
}

}  // namespace
