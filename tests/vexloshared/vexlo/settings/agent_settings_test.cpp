// The agent settings over the stand-in registry: the agent key, the destinations and servers with
// their enciphered keys, and the layer rules.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oslayer/registry/registry.h"
#include "oslayer/state/state_dir.h"
#include "registry_fixture.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "test_agent_configuration.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/registry_source.h"
#include "vexlo/settings/settings_layer.h"
#include "vexlo/settings/settings_source.h"
#include "vexlo/vocabulary/agent_manager.h"
#include "vexlo/vocabulary/settings_names.h"

namespace {

using vexlo_test::FakeSystem;
using vexlo_test::importLocalText;
using vexlo_test::importRegText;
using vexlo_test::ProgramLayers;
using vexlo_test::TestAgentConfiguration;

// Both prefixes leave the bracket open, so a test appends a section and closes it itself, as in
// kLocal + "\\Network]".
const std::string kLocal = vexlo_test::kLocalKey;
const std::string kPolicy = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Quorvane\\VexloWEC\\5.0.0.0";

// A configuration over the program's layers, loaded.
struct Loaded {
  // The members are built in declaration order, so the layers are attached to the settings before
  // the body loads them. A failed load is recorded as a test failure but does not stop the test.
  Loaded() : layers(settings) { EXPECT_TRUE(settings.load(0)); }
  FakeSystem system;
  TestAgentConfiguration settings{system};
  ProgramLayers layers;
};

// The kind is left at its default. The cache size test relies on that default counting as a
// network destination.
Vexlo::DestinationSettings tlsAuthDestination(const std::string& host, std::uint16_t port,
                                              const std::string& key) {
  Vexlo::DestinationSettings destination;
  destination.network.host = host;
  destination.network.port = port;
  destination.network.protocol = Vexlo::TLS_AUTH;
  destination.network.authKey = key;
  return destination;
}

// Gives the merged value as text. For a key enciphered in the registry that is the enciphered
// form, while getDestinations() and getVAMAuthKey() hand it out in plain.
std::string stored(Vexlo::Settings& settings, const std::string& section, const std::string& key) {
  return settings.getStringLocked(section, key);
}

TEST(AgentSettingsKey, FirstLoadKeepsTheInstanceKeyInTheLocalLayer) {
  vexlo_test::TempStateRoot root;
  Loaded first;
  // "LR" is the tag of a value that comes from the local layer; other tests see "Remote" for a
  // pushed value and "D" where the policy is ignored.
  EXPECT_EQ(first.settings.getSourceLocked("Config", "AgentKey"), "LR");
  EXPECT_EQ(stored(first.settings, "Config", "AgentKey"), first.settings.instanceKey());
  EXPECT_EQ(first.settings.getIntLocked("Config", "Installed"), 1u);
  // The save is what carries the key to the second load, which reads it from the same store.
  ASSERT_TRUE(first.settings.save());

  // The next process has another instance key but works with the stored one.
  Loaded second;
  EXPECT_EQ(stored(second.settings, "Config", "AgentKey"), first.settings.instanceKey());
  // The text in the registry and the key in use are different things, so both are compared.
  // getAgentKey() returns the one that ciphers take.
  EXPECT_EQ(second.settings.getAgentKey(), first.settings.getAgentKey());
}

TEST(AgentSettingsKey, StoredKeyOfAnEarlierInstallIsReplacedOnce) {
  vexlo_test::TempStateRoot root;
  const std::string old_text(64, 'A');
  // Stored text is not used as a cipher key directly. It is first derived with the default agent
  // key, so a test that enciphers by hand must derive in the same way.
  const std::string old_key =
      Vexlo::deriveKeyHex(old_text, 32, std::string(Vexlo::kDefaultAgentKey));
  // The last argument tells which way the cipher works: false takes plain text for serialize() to
  // write out, true takes enciphered text that getPlainText() opens.
  const std::string secret = AES256CipherAuth("manager-secret-1", old_key, false).serialize();
  // This import sets no Installed value, whereas the lost-key test sets it to 1 next to its agent
  // key.
  importLocalText(kLocal + "\\Config]\n\"AgentKey\"=\"" + old_text + "\"\n\n" + kLocal +
                  "\\VAM]\n\"VAM1IP\"=\"vam.example.test\"\n\"VAM1AuthKey\"=\"" + secret + "\"\n");
  // Declared outside the block so that it outlives the first configuration and can be compared
  // with what the second one loads.
  std::string replaced;
  {
    Loaded first;
    replaced = stored(first.settings, "Config", "AgentKey");
    EXPECT_NE(replaced, old_text);
    // The manager key was enciphered under the old agent key, so reading it here shows that
    // replacing the agent key does not lose the secrets that depended on it.
    EXPECT_EQ(first.settings.getVAMAuthKey(), "manager-secret-1");
    ASSERT_TRUE(first.settings.save());
  }
  Loaded second;
  // A key replaced again on the second load would differ here, and secrets saved under the first
  // replacement would be at risk.
  EXPECT_EQ(stored(second.settings, "Config", "AgentKey"), replaced);
  EXPECT_EQ(second.settings.getVAMAuthKey(), "manager-secret-1");
}

// A key set by one process is read in plain by the next one.
TEST(AgentSettingsKey, KeySetByOneProcessIsReadByTheNext) {
  vexlo_test::TempStateRoot root;
  const std::string child =
      vexlo_test::builtProgram("tests/vexloshared/vexlo/settings/agent_settings_child");
  // Setting and reading run in separate processes, so nothing held in memory can help the second
  // one. The key has to pass through the registry and be deciphered there.
  const auto set =
      vexlo_test::runCommand({child, "set-key", "collector.example.test", "6162", "Secret-Key_42"});
  ASSERT_TRUE(set);
  // The child's error output is added to the failure message, since its exit code alone would not
  // tell what went wrong.
  ASSERT_EQ(set->exitCode, 0) << set->errorOutput;
  const auto read = vexlo_test::runCommand({child, "destinations"});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->exitCode, 0) << read->errorOutput;
  EXPECT_EQ(read->output, "collector.example.test:6162:3:Secret-Key_42\n");
  // The registry holds it enciphered only.
  Loaded here;
  EXPECT_EQ(here.settings.getSourceLocked("Network", "Destination1TLSAuthKey"), "LR");
  // Searching for the first part of the key also catches a value that holds just a piece of it.
  EXPECT_EQ(stored(here.settings, "Network", "Destination1TLSAuthKey").find("Secret"),
            std::string::npos);
}

TEST(AgentSettingsKey, UnchangedKeyKeepsItsStoredTextAndANewPortEnciphersAfresh) {
  vexlo_test::TempStateRoot root;
  {
    // The setup is saved and gone before the real test loads, so the text compared below is one
    // that came from the registry.
    Loaded setup;
    setup.settings.setDestinations({tlsAuthDestination("a.example.test", 6162, "Secret-Key_42")});
    ASSERT_TRUE(setup.settings.save());
  }
  Loaded loaded;
  const std::string before = stored(loaded.settings, "Network", "Destination1TLSAuthKey");
  auto destinations = loaded.settings.getDestinations();
  // Writing back the unchanged list must leave the text alone. Since enciphering the same key
  // again gives other text, equal text shows that no new enciphering took place.
  loaded.settings.setDestinations(destinations);
  EXPECT_EQ(stored(loaded.settings, "Network", "Destination1TLSAuthKey"), before);
  // The port alone changes, from 6162 to 6163, while the key stays the same. The text must still
  // differ afterwards and open to the same key.
  destinations[0].network.port = 6163;
  loaded.settings.setDestinations(destinations);
  const std::string after = stored(loaded.settings, "Network", "Destination1TLSAuthKey");
  EXPECT_NE(after, before);
  EXPECT_EQ(AES256CipherAuth(after, loaded.settings.getAgentKey(), true).getPlainText(),
            "Secret-Key_42");
}

// A key enciphered under an agent key that is gone is reported, never used as a key and never
// replaced; nothing of it reaches the log. A policy that sets some other value of the same
// sections changes nothing of that: the key's own origin decides.
TEST(AgentSettingsKey, UndecipherableKeyMarksTheDestinationMisconfigured) {
  // The secret is enciphered under a key derived from 64 times 'B', while the store below holds 64
  // times 'C', so the loaded agent key cannot open it.
  const std::string lost_key =
      Vexlo::deriveKeyHex(std::string(64, 'B'), 32, std::string(Vexlo::kDefaultAgentKey));
  const std::string lost = AES256CipherAuth("Lost-Secret-7", lost_key, false).serialize();
  // The second case adds a policy value to each section involved, such as RateLimit 0x64 (100) and
  // VAM1Port 0x1870 (6256), but no auth key. The keys therefore still originate in the local
  // layer.
  const struct {
    const char* name;
    std::string policy;
  } cases[] = {
      {"LocalLayerOnly", ""},
      {"PolicySetsOtherValuesOfTheSections",
       kPolicy + "\\Network]\n\"RateLimit\"=dword:00000064\n\n" + kPolicy +
           "\\VAM]\n\"VAM1Port\"=dword:00001870\n\n" + kPolicy +
           "\\Certificate]\n\"DestinationCertPreference\"=\"ANY\"\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a store of its own, so the policy of one cannot leak into another.
    vexlo_test::TempStateRoot root;
    importLocalText(kLocal + "\\Config]\n\"AgentKey\"=\"" + std::string(64, 'C') +
                    "\"\n\"Installed\"=dword:00000001\n\n" + kLocal +
                    "\\Network]\n\"Destination1Host\"=\"a.example.test\"\n"
                    "\"Destination1SocketType\"=dword:00000003\n\"Destination1TLSAuthKey\"=\"" +
                    lost + "\"\n\n" + kLocal +
                    "\\VAM]\n\"VAM1IP\"=\"vam.example.test\"\n\"VAM1AuthKey\"=\"" + lost +
                    "\"\n\n" + c.policy);
    // The levels outlast this scope, which is why the pass ends with resetLevelsForTest().
    Vexlo::log::setLevels("9");
    vexlo_test::LogCapture log;
    {
      Loaded loaded;
      const auto destinations = loaded.settings.getDestinations();
      ASSERT_EQ(destinations.size(), 1u);
      // An unusable key is reported by the flag and an empty authKey together. The empty string
      // alone could also mean that no key was set.
      EXPECT_FALSE(destinations[0].network.authKeyUsable);
      EXPECT_TRUE(destinations[0].network.authKey.empty());
      const auto servers = loaded.settings.getVAMServers();
      ASSERT_EQ(servers.size(), 1u);
      EXPECT_FALSE(servers[0].network.authKeyUsable);
      EXPECT_TRUE(servers[0].network.authKey.empty());
      // The enciphered text must stay as it was, both here after the load and below after a save
      // and a reload. Overwriting it would destroy a secret that the right agent key could still
      // open.
      EXPECT_EQ(stored(loaded.settings, "Network", "Destination1TLSAuthKey"), lost);
      EXPECT_EQ(stored(loaded.settings, "VAM", "VAM1AuthKey"), lost);
      ASSERT_TRUE(loaded.settings.save());
    }
    Loaded reloaded;
    EXPECT_EQ(stored(reloaded.settings, "Network", "Destination1TLSAuthKey"), lost);
    EXPECT_EQ(stored(reloaded.settings, "VAM", "VAM1AuthKey"), lost);
    EXPECT_TRUE(log.contains("AgentSettings - Invalid Auth key: Network"));
    // The import gives no port for this destination, so 6161 in the message is the default.
    EXPECT_TRUE(log.contains("a.example.test:6161 is misconfigured"));
    EXPECT_FALSE(log.contains("Lost-Secret-7"));
    // A prefix of 40 characters also finds enciphered text that was cut short in the log.
    EXPECT_FALSE(log.contains(lost.substr(0, 40)));
    Vexlo::log::resetLevelsForTest();
  }
}

// A pushed configuration arrives with an agent key of its own. Written to the Remote layer and
// loaded live, it must neither replace the agent key nor lose the keys the local layer holds:
// each layer's values are deciphered under the key of that layer.
TEST(AgentSettingsKey, PushedConfigurationKeepsLocalKeysReadable) {
  vexlo_test::TempStateRoot root;
  FakeSystem system;
  TestAgentConfiguration settings{system};
  ProgramLayers layers(settings);
  // This object stays alive across the push and is loaded a second time below, which is what makes
  // the reload a live one.
  ASSERT_TRUE(settings.load(0));
  settings.setDestinations({tlsAuthDestination("local.example.test", 6162, "Local-Key-1")});
  ASSERT_TRUE(settings.save());
  // Kept for comparison after the push, which brings an agent key text of its own.
  const std::string local_key_text = stored(settings, "Config", "AgentKey");

  // The push: imported into a writable source of the Remote layer and saved there.
  {
    const std::string pushed_text(64, 'D');
    const std::string pushed_key =
        Vexlo::deriveKeyHex(pushed_text, 32, std::string(Vexlo::kDefaultAgentKey));
    boost::property_tree::ptree document;
    document.put("Config.AgentKey", pushed_text);
    document.put("VAM.VAM1IP", "vam.example.test");
    // Enciphered under the pushed agent key, so it can be read later only if the Remote layer's
    // own key is used for it.
    document.put("VAM.VAM1AuthKey",
                 AES256CipherAuth("Pushed-Manager-Key", pushed_key, false).serialize());
    document.put("Certificate.DestinationCertPreference", "ANY");
    Vexlo::PTreeSource pushed(document, "pushed");
    const auto remote = std::find_if(Vexlo::layerKeys.begin(), Vexlo::layerKeys.end(),
                                     [](const auto& layer) { return layer.name == "Remote"; });
    // Checked before the iterator is used, since a missing layer name would leave it at the end.
    ASSERT_NE(remote, Vexlo::layerKeys.end());
    Vexlo::RegistrySource remote_source(std::string(remote->keyPath), true);
    // The pusher is given the Remote source and no program layers, so its save goes to that layer.
    // The source is declared first because the pusher takes its address and must not outlive it.
    TestAgentConfiguration pusher{system};
    pusher.addSource(static_cast<std::uint8_t>(remote->layer), &remote_source, "Remote",
                     remote->schemaVersion);
    ASSERT_TRUE(pusher.importFrom(pushed, false, false));
    ASSERT_TRUE(pusher.save());
  }

  Vexlo::log::setLevels("9");
  vexlo_test::LogCapture log;
  // The second load merges the pushed layer with the local one while the destinations from before
  // are still in the object.
  ASSERT_TRUE(settings.load(0));
  EXPECT_EQ(settings.getSourceLocked("Config", "AgentKey"), "LR");
  EXPECT_EQ(stored(settings, "Config", "AgentKey"), local_key_text);
  const auto destinations = settings.getDestinations();
  ASSERT_EQ(destinations.size(), 1u);
  EXPECT_TRUE(destinations[0].network.authKeyUsable);
  EXPECT_EQ(destinations[0].network.authKey, "Local-Key-1");
  // The two secrets now come from different layers: the destination key from the local one, the
  // manager key from Remote. One agent key for both would leave one of them unreadable.
  EXPECT_EQ(settings.getSourceLocked("VAM", "VAM1AuthKey"), "Remote");
  EXPECT_EQ(settings.getVAMAuthKey(), "Pushed-Manager-Key");
  // This is the message logged for a key that cannot be deciphered, so its absence covers both
  // layers.
  EXPECT_FALSE(log.contains("Invalid Auth key"));
  Vexlo::log::resetLevelsForTest();
}

// A damaged store must not pass for an empty one: loading defaults would drop every destination
// and open the console. The load fails with an error record; a save that cannot write is logged.
TEST(AgentSettingsStore, DamagedRegistryFailsTheLoadAndTheSaveWithAnErrorRecord) {
  vexlo_test::TempStateRoot root;
  // Replaces the registry file with 8192 bytes of 0x5a. The stream is a temporary, so it is
  // flushed and closed at the end of the statement, before a load can read the file.
  const auto damage = [] {
    std::ofstream(oslayer::state::registryFile(), std::ios::binary | std::ios::trunc)
        << std::string(8192, '\x5a');
  };
  vexlo_test::LogCapture log;
  {
    damage();
    // Built by hand instead of with Loaded, whose constructor expects the load to succeed.
    FakeSystem system;
    TestAgentConfiguration settings{system};
    ProgramLayers layers(settings);
    EXPECT_FALSE(settings.load(0));
    EXPECT_TRUE(log.contains("Failed to load settings: cannot read Registry:"));
  }
  {
    vexlo_test::TempStateRoot other_root;  // a sound store
    Loaded loaded;
    // This save succeeds before the key is made read-only, so the failure below can be put down to
    // that change.
    ASSERT_TRUE(loaded.settings.save());
    // The local layer's key refuses changes from now on.
    auto registry = oslayer::registry::processRegistry();
    ASSERT_TRUE(registry);
    oslayer::registry::KeyHandle key = oslayer::registry::kNullKey;
    ASSERT_EQ(registry->openKey(oslayer::registry::HKEY_LOCAL_MACHINE,
                                std::string(Vexlo::registry_key::kLocalLayer),
                                oslayer::registry::KEY_ALL_ACCESS, key),
              oslayer::ERROR_SUCCESS);
    ASSERT_EQ(registry->setKeyReadOnly(key, true), oslayer::ERROR_SUCCESS);
    (void)registry->closeKey(key);
    // A new destination gives the save something to write to the locked layer.
    loaded.settings.setDestinations({tlsAuthDestination("a.example.test", 6162, "K")});
    EXPECT_FALSE(loaded.settings.save());
    EXPECT_TRUE(log.contains("Failed to save settings: cannot write Registry:"));
  }
}

TEST(AgentSettingsKey, PlainKeysFromAPolicyAreUsedAsTheyAre) {
  vexlo_test::TempStateRoot root;
  importRegText(kPolicy +
                "\\VAM]\n\"VAM1IP\"=\"vam.example.test\"\n"
                "\"VAM1AuthKey\"=\"Policy-Plain-Key\"\n\n" +
                kPolicy + "\\Certificate]\n\"DestinationCertPreference\"=\"ANY\"\n");
  Loaded loaded;
  // The policy text is not enciphered, yet it comes back unchanged and is not taken for an
  // undecipherable key.
  EXPECT_EQ(loaded.settings.getVAMAuthKey(), "Policy-Plain-Key");
  const auto servers = loaded.settings.getVAMServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].network.host, "vam.example.test");
  // The policy names neither a port nor a protocol, so 6262 and TLS are the defaults for a server.
  EXPECT_EQ(servers[0].network.port, 6262);
  EXPECT_EQ(servers[0].network.protocol, Vexlo::TLS);
}

TEST(AgentSettingsDestinations, NumberingGapsEndOrSkip) {
  struct Case {
    const char* name;
    std::string values;
    std::vector<std::string> targets;
  };
  // An absent number and an empty host differ. Without Destination2Host the search stops at 2 and
  // "c" is not reached; with it present but empty, 2 is passed over and "c" is found.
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
      // Kind 1 is a network destination and is named by its host; a file destination is named by
      // its path, narrowed for the comparison.
      targets.push_back(destination.kind == 1 ? destination.network.host
                                              : Vexlo::toNarrowString(destination.file.path));
    }
    EXPECT_EQ(targets, c.targets);
  }
}

TEST(AgentSettingsDestinations, CacheSizeIsSharedByNetworkDestinations) {
  vexlo_test::TempStateRoot root;
  Loaded loaded;
  // With no destination configured the whole size is returned, so the division has to cope with a
  // count of zero.
  EXPECT_EQ(loaded.settings.getCacheSizePerDestination(), 500000u);
  Vexlo::DestinationSettings file;
  file.kind = 0;
  file.file.path = u"/var/log/events.log";
  loaded.settings.setDestinations({tlsAuthDestination("a", 1, "Secret-Key_42"),
                                   tlsAuthDestination("b", 2, "Secret-Key_42"), file});
  // Two network destinations share 500000, which gives 250000 each. Counting the file as well
  // would give 166666.
  EXPECT_EQ(loaded.settings.getCacheSizePerDestination(), 250000u);
}

TEST(AgentSettingsDestinations, HeartBeatsGoToTheDestinationsAndTheirFile) {
  vexlo_test::TempStateRoot root;
  importLocalText(kLocal +
                  "\\Config]\n\"HeartBeatFileExport\"=dword:00000001\n"
                  "\"HeartBeatOutputPath\"=\"/var/log/vexlo\"\n");
  Loaded loaded;
  loaded.settings.setDestinations({tlsAuthDestination("a", 1, "Secret-Key_42")});
  // Without the flag nothing is returned, even though the file export is switched on; no HeartBeat
  // value is imported here.
  EXPECT_TRUE(loaded.settings.getHeartBeatDestinations(false).empty());
  const auto always = loaded.settings.getHeartBeatDestinations(true);
  // One network destination plus the export file, which comes last and has its fixed name appended
  // to the configured folder.
  ASSERT_EQ(always.size(), 2u);
  EXPECT_EQ(always[1].kind, 0);
  EXPECT_EQ(always[1].file.path, u"/var/log/vexlo/VexloWEC-heartbeat.log");
}

TEST(AgentSettingsDestinations, RestrictListIsTrimmedWithoutEmptyPieces) {
  vexlo_test::TempStateRoot root;
  Loaded loaded;
  // The value is set in memory and read back without a save. The blanks around the addresses and
  // the empty piece between the two commas must vanish.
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
  // The policy's 0x64 (100) is ignored in favour of the default. SyslogPriority in the same policy
  // section does take effect, which proves that the policy was read.
  EXPECT_EQ(loaded.settings.getIntLocked("Network", "CacheSize"), 500000u);
  EXPECT_EQ(loaded.settings.getIntLocked("Network", "SyslogPriority"), 3u);
  EXPECT_EQ(loaded.settings.getSourceLocked("Config", "Clientname"), "D");
  // The local value depends on the system, so the test can state just that it is not the policy's.
  EXPECT_NE(loaded.settings.getStringLocked("Config", "HostIP"), "10.9.9.9");
}

// A module configuration that refuses a value keeps it out of the merge.
class RefusingModule : public Vexlo::AgentModule::Configuration {
public:
  void clear() override { ++clears; }
  void load(const Vexlo::Settings::Lock&, Vexlo::Settings&) override { ++loads; }
  void save(const Vexlo::Settings::Lock&, Vexlo::Settings&) override {}
  std::int32_t getSettingsVersion() const override { return 0; }
  // Returning false drops the entry before the merge. One key is refused and the others pass, so
  // the test can tell a refusal from a section that was not read.
  bool acceptLayerEntry(const std::string& section, const std::string& key,
                        const std::string&) override {
    return !(section == "Config" && key == "HeartBeat");
  }
  void upgradeSettings(std::int32_t, Vexlo::SettingsLayer&) override {}
  // Returning the version unchanged reports that this module has nothing to upgrade.
  std::int32_t upgradeLayer(std::int32_t version, Vexlo::SettingsLayer&) override {
    return version;
  }
  // A created copy starts with its own counters at zero, so calls made on it do not show up in the
  // instance the test holds.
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
  // Registered before the load, because the load is when the module is asked about each entry.
  settings.addModuleConfiguration("FIM", module);
  ProgramLayers layers(settings);
  ASSERT_TRUE(settings.load(0));
  // The registry holds 0x3c (60), but the refused value reads as 0. UseUTC from the same section
  // still arrives.
  EXPECT_EQ(settings.getIntLocked("Config", "HeartBeat"), 0u);
  EXPECT_EQ(settings.getIntLocked("Config", "UseUTC"), 1u);
  // One load clears the module once and loads it once.
  EXPECT_EQ(module->clears, 1);
  EXPECT_EQ(module->loads, 1);
}

}  // namespace
