// The agent's side of the manager client: a received configuration reaches the remote settings
// layer through the service, and what the manager is told comes from that configuration's import.
#include "VexloEventCollector/service/amc_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/service/vexlocore_service.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/settings/registry_source.h"
#include "vexlo/settings/settings_source.h"
#include "vexlo/vocabulary/agent_manager.h"
#include "vexlo/vocabulary/settings_names.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the earlier value back.
class ScopedVariable {
public:
  // Only the pointer to the name is kept, so the string passed in must outlive this object; the
  // string literals used below do.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* previous = std::getenv(name)) {
      // The earlier value is copied before setenv runs, because the pointer from getenv may no
      // longer be valid once the variable is changed.
      previous_ = previous;
    }
    ::setenv(name, value.c_str(), 1);
  }
  // An unset variable and an empty one are different states: with no earlier value the variable is
  // removed again, not left as an empty string.
  ~ScopedVariable() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would put the earlier value back a second time, possibly over a value set in between.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
  const char* name_;
  std::optional<std::string> previous_;
};

void writeExecutable(const fs::path& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of this statement. The script is
  // therefore complete before it is made executable, and no open writer is left that would make
  // running it fail.
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// A file that is missing or cannot be opened reads as an empty string, so callers detect it by
// comparing or checking for empty text.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The real service with a switch for the one step a test cannot easily make fail. With fail_save
// set, the && stops before the base class is called, so the save reports failure and this step
// writes nothing.
class RemoteTestService : public CVexlocoreService {
public:
  using CVexlocoreService::CVexlocoreService;
  bool fail_save = false;

protected:
  bool saveRemoteLayer(WindowsAgentConfiguration& layer) override {
    return !fail_save && CVexlocoreService::saveRemoteLayer(layer);
  }
};

// A configuration of the current layout (its certificate preference tells the layout) that sets
// the heartbeat interval.
boost::property_tree::ptree heartbeat(const std::string& value) {
  // The value stays text, so a test can also push something that is not a number, such as "often".
  boost::property_tree::ptree tree;
  tree.put("Certificate.DestinationCertPreference", std::string("ANY"));
  tree.put("Config.HeartBeat", value);
  return tree;
}

// The heartbeat interval a freshly loaded agent would run with.
std::uint32_t storedHeartbeat() {
  // Built from scratch on each call, so the answer comes from what was stored and not from the
  // fixture's configuration_, which could hold a value that was never saved.
  WindowsAgentConfiguration configuration;
  RegistryLayers layers;
  layers.registerWith(configuration);
  configuration.load(0);
  return configuration.getIntLocked("Config", "HeartBeat");
}

// A freshly loaded agent's settings.
struct LoadedSettings {
  LoadedSettings() {
    layers.registerWith(configuration);
    configuration.load(0);
  }
  WindowsAgentConfiguration configuration;
  RegistryLayers layers;
};

// What the remote layer's key holds, as the registry has it.
boost::property_tree::ptree storedRemoteLayer() {
  boost::property_tree::ptree tree;
  Vexlo::RegistrySource(std::string(Vexlo::registry_key::kRemoteLayer), false).read(tree, 0);
  return tree;
}

// Members are built in the order they are declared: the temporary state root comes first and goes
// last, and service_ and client_ follow the configuration they refer to. Reordering them would
// hand out references to objects not yet built.
class AMCHandlerTest : public testing::Test {
protected:
  AMCHandlerTest() { layers_.registerWith(configuration_); }

  vexlo_test::TempStateRoot root_;
  WindowsAgentConfiguration configuration_;
  RegistryLayers layers_;
  RemoteTestService service_{configuration_};
  Vexlo::AMCHandler client_{service_, configuration_};
  const Vexlo::Version api_{2, 0, 0, ""};
};

TEST_F(AMCHandlerTest, ACleanConfigurationIsStoredInTheRemoteLayerAndAcknowledgedEmpty) {
  EXPECT_EQ(client_.applyConfiguration(heartbeat("7"), api_), std::nullopt);
  EXPECT_EQ(storedHeartbeat(), 7U);
}

TEST_F(AMCHandlerTest, ARefusedValueIsReportedWithTheMessageOfThisImport) {
  // "often" cannot be read as an interval, and exactly one error is expected: a message left from
  // another import, or a second one for the same value, would fail the size check.
  const auto errors = client_.applyConfiguration(heartbeat("often"), api_);
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 1U);
  EXPECT_EQ(errors->front().code, 1);  // the Config section
}

TEST_F(AMCHandlerTest, AFailedSaveIsNeverReportedAppliedAndLeavesNothingBehind) {
  service_.fail_save = true;
  const auto refused = client_.applyConfiguration(heartbeat("3"), api_);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(refused->empty());
  EXPECT_EQ(refused->back().code, 16);
  EXPECT_NE(storedHeartbeat(), 3U);

  // The next clean configuration is not held back by the earlier refusal.
  service_.fail_save = false;
  // The same value 3 is pushed again, so the only difference from the refused attempt is that the
  // save now works.
  EXPECT_EQ(client_.applyConfiguration(heartbeat("3"), api_), std::nullopt);
  EXPECT_EQ(storedHeartbeat(), 3U);
}

// The remote layer wins over the local one value by value: a push that sets the heartbeat must
// not take the manager, its key, the certificate check or the console port from the user.
TEST_F(AMCHandlerTest, APushOfOneValueStoresThatValueAloneAndLeavesTheRestToTheLocalLayer) {
  {
    // The block ends the local settings object before the push, so the user's values can reach the
    // later checks only through what save() stored.
    LoadedSettings local;
    Vexlo::VAMServer server;
    server.network.host = "192.0.2.40";
    server.network.port = 17306;
    server.authKey = "Local-Manager-Key-1";
    local.configuration.setVAMServers({server});
    local.configuration.setStringLocked("Certificate", "DestinationCertPreferenceVAM", "STRICT");
    local.configuration.setIntLocked("Remote", "WebPort", 17506);
    ASSERT_TRUE(local.configuration.save());
  }
  boost::property_tree::ptree pushed;
  // heartbeat() is not used here because it also puts DestinationCertPreference into the push;
  // that value would then come from the remote layer, and the row below expecting "LR" would fail.
  pushed.put("Config.HeartBeat", "2");
  ASSERT_EQ(client_.applyConfiguration(pushed, api_), std::nullopt);

  // Compares the whole tree, so a single extra value written to the remote layer fails the test.
  EXPECT_EQ(storedRemoteLayer(), pushed);
  LoadedSettings loaded;
  auto& settings = loaded.configuration;
  struct Expected {
    const char* section;
    const char* key;
    // Null means the text is not compared and only the source layer is; the manager key is checked
    // after the loop through getVAMAuthKey().
    const char* text;
    const char* layer;
  };
  for (const auto& [section, key, text, layer] : std::initializer_list<Expected>{
           {"Config", "HeartBeat", "2", "Remote"},
           {"VAM", "VAM1IP", "192.0.2.40", "LR"},
           {"VAM", "VAM1Port", "17306", "LR"},
           {"VAM", "VAM1AuthKey", nullptr, "LR"},
           {"Certificate", "DestinationCertPreferenceVAM", "STRICT", "LR"},
           {"Certificate", "DestinationCertPreference", "ANY", "LR"},
           {"Remote", "WebPort", "17506", "LR"},
           {"Remote", "AccessKey", "0", "LR"},
           {"Config", "TLS13Minimum", "0", "LR"}}) {
    SCOPED_TRACE(std::string(section) + "/" + key);
    if (text != nullptr) {
      EXPECT_EQ(settings.getStringLocked(section, key), text);
    }
    EXPECT_EQ(settings.getSourceLocked(section, key), layer);
  }
  EXPECT_EQ(settings.getVAMAuthKey(), "Local-Manager-Key-1");
}

// Keys the manager sends in plain are stored enciphered, and exported enciphered, yet the
// agent authenticates with them as sent.
TEST_F(AMCHandlerTest, PushedKeysAreStoredAndExportedEncipheredAndUsedAsSent) {
  boost::property_tree::ptree pushed;
  pushed.put("VAM.VAM1IP", "192.0.2.40");
  pushed.put("VAM.VAM1Port", "17306");
  pushed.put("VAM.VAM1AuthKey", "PushedSecretKey-777");
  pushed.put("Network.Destination1Host", "192.0.2.41");
  pushed.put("Network.Destination1Port", "17407");
  pushed.put("Network.Destination1SocketType", "3");
  pushed.put("Network.Destination1TLSAuthKey", "TlsAuthSecret-888");
  ASSERT_EQ(client_.applyConfiguration(pushed, api_), std::nullopt);

  LoadedSettings loaded;
  auto& settings = loaded.configuration;
  Vexlo::PTreeSource exported;
  ASSERT_TRUE(settings.exportTo(exported));
  // The key is derived from the AgentKey carried in the export itself plus the default agent key,
  // so the export can be deciphered without the settings object that produced it.
  const std::string exported_key =
      Vexlo::deriveKeyHex(exported.tree().get<std::string>("Config.AgentKey"), 32,
                          std::string(Vexlo::kDefaultAgentKey));
  const auto stored = storedRemoteLayer();
  for (const auto& [section, key] : std::initializer_list<std::pair<std::string, std::string>>{
           {"VAM", "VAM1AuthKey"}, {"Network", "Destination1TLSAuthKey"}}) {
    SCOPED_TRACE(section + "/" + key);
    const std::string plain = pushed.get<std::string>(section + "." + key);
    const std::string stored_text = stored.get<std::string>(section + "." + key);
    EXPECT_NE(stored_text, plain);
    // Being different from the plain text is not enough, as a damaged value would differ too; the
    // stored text must also have the cipher's serialized form.
    EXPECT_TRUE(AES256CipherAuth::isValidSerializedString(stored_text));
    const std::string exported_text = exported.tree().get<std::string>(section + "." + key);
    EXPECT_EQ(AES256CipherAuth(exported_text, exported_key, true).getPlainText(), plain);
  }
  EXPECT_EQ(settings.getVAMAuthKey(), "PushedSecretKey-777");
  const auto destinations = settings.getDestinations();
  ASSERT_EQ(destinations.size(), 1U);
  EXPECT_TRUE(destinations[0].network.authKeyUsable);
  EXPECT_EQ(destinations[0].network.authKey, "TlsAuthSecret-888");
}

TEST_F(AMCHandlerTest, OnlyTheExactWordStrictTurnsTheChainCheckOn) {
  // The near misses cover letter case and a trailing space: the setting is neither case-folded nor
  // trimmed before it is compared.
  for (const auto& [text, strict] : std::initializer_list<std::pair<std::string, bool>>{
           {"STRICT", true}, {"strict", false}, {"ANY", false}, {"STRICT ", false}}) {
    SCOPED_TRACE(text);
    // client_ was built before any of these values was set, so it has to read the setting at each
    // call rather than keep it from construction.
    configuration_.setStringLocked("Certificate", "DestinationCertPreferenceVAM", text);
    EXPECT_EQ(client_.isStrictCertificateCheck(), strict);
  }
}

TEST_F(AMCHandlerTest, UnderTheServiceManagerTheCheckedInstallerRunsEvenIfItsFileIsSwapped) {
  // A stand-in systemd-run that puts another installer in the checked one's place before it
  // starts what it was given, as a writer of the upgrade folder could.
  vexlo_test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path upgrade = dir.path() / "upgrade";
  const fs::path installer = upgrade / "Setup-5.9.0.exe";
  const fs::path ran = dir.path() / "ran";
  fs::create_directories(bin);
  fs::create_directories(upgrade);
  // The script records its first argument, so the file named by ran ends up as "checked /upgrade"
  // if this installer ran and as "swapped" if the replacement did.
  writeExecutable(installer, "#!/bin/sh\necho checked \"$1\" > '" + ran.string() + "'\n");
  // The replacement is written beside the installer and moved over it. The rename gives the path a
  // new file and leaves the one already opened untouched, whereas writing in place would change
  // both. The loop then drops the options up to "--", the next shift drops "--" itself, and $1 is
  // the program to start.
  writeExecutable(bin / "systemd-run",
                  "#!/bin/sh\n"
                  "printf '#!/bin/sh\\necho swapped > %s\\n' '" + ran.string() + "' > '" +
                      installer.string() + ".new'\n"
                  "chmod 700 '" + installer.string() + ".new'\n"
                  "mv '" + installer.string() + ".new' '" + installer.string() + "'\n"
                  "while [ \"$1\" != -- ]; do shift; done\n"
                  "shift\n"
                  "echo \"$1\" > '" + (dir.path() / "program").string() + "'\n"
                  "exec \"$@\"\n");
  // The folder goes in front of the existing PATH, so this systemd-run is found before an
  // installed one while the shell tools the scripts call stay reachable.
  const ScopedVariable path("PATH", bin.string() + ":" + std::getenv("PATH"));
  // systemd sets this variable for services that notify it, so the process looks like such a
  // service; nothing listens at the path.
  const ScopedVariable service_manager("NOTIFY_SOCKET", (dir.path() / "notify").string());

  // Opened before the start, so the descriptor keeps referring to the checked file after the path
  // has been given another one. The test closes it itself afterwards.
  const int checked = ::open(installer.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(checked, 0);
  const Vexlo::InstallerStart start{{installer.string(), "/upgrade"}, upgrade, checked};
  EXPECT_EQ(client_.startInstaller(start), 0U);
  ::close(checked);

  // Read without waiting, so the test relies on startInstaller returning only after the script has
  // finished.
  EXPECT_EQ(readFile(ran), "checked /upgrade\n");
  std::string program = readFile(dir.path() / "program");
  ASSERT_FALSE(program.empty());
  // Removes the newline that echo added, which is not part of the path.
  program.pop_back();
  // The program started must lie outside the upgrade folder, since the file there has been
  // replaced by the time it runs.
  EXPECT_NE(fs::path(program).parent_path(), upgrade);
  struct stat facts {};
  ASSERT_EQ(::stat(fs::path(program).parent_path().c_str(), &facts), 0);
  // The mask drops the file type bits. Mode 0700 with the agent's own user as owner means other
  // ordinary users can neither enter the folder nor replace the program in it.
  EXPECT_EQ(facts.st_mode & 0777, 0700U);
  EXPECT_EQ(facts.st_uid, ::geteuid());
}

}  // namespace
