/*
 * Checks what the settings store does with enciphered values: which keys count as encrypted, how a
 * new agent key re-enciphers them, and what export, import and the log dumps make of them. The
 * helpers build and open cipher records outside the store with the same key derivation, so tests
 * compare plain texts and not only stored texts. Tests that need stored values load them through
 * one local layer, change the key under a held lock, and read the values back once that lock is
 * released.
 */
#include "vexlo/settings/settings.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings_fixture.h"
#include "support/log_capture.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/settings_source.h"
#include "vexlo/vocabulary/agent_manager.h"

namespace {

using boost::property_tree::ptree;
using Vexlo::PTreeSource;
using Vexlo::Settings;
using vexlo_test::LogCapture;
using vexlo_test::settingsTree;
using vexlo_test::TestSettings;

// Both texts have the shape a new agent key takes, 64 upper-case hex digits. A record made under
// one cannot be opened by a store holding the other, which is how the tests produce undecipherable
// values.
const std::string kAgentText = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string kOtherText = "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100";

// Records are enciphered under a key derived from the agent text, not under the text itself. The
// store has to derive it in the same way, or the comparisons of deciphered text below fail.
std::string keyOf(const std::string& agent_text) {
  return Vexlo::deriveKeyHex(agent_text, 32, std::string(Vexlo::kDefaultAgentKey));
}

// The last constructor argument tells what the first one is: false for plain text to encipher,
// true for a serialized record to open, as decipher passes it.
std::string encipher(const std::string& plain, const std::string& agent_text) {
  AES256CipherAuth record(plain, keyOf(agent_text), false);
  EXPECT_TRUE(record.isValid());
  return record.serialize();
}

std::string decipher(const std::string& serialized, const std::string& agent_text) {
  return AES256CipherAuth(serialized, keyOf(agent_text), true).getPlainText();
}

// Every record reaches the capture; the test's levels are forgotten afterwards.
class SettingsSecrets : public testing::Test {
protected:
  SettingsSecrets() { Vexlo::log::setLevels("9"); }
  ~SettingsSecrets() override { Vexlo::log::resetLevelsForTest(); }

  // The local layer holding the agent key and enciphered values, loaded into `store`.
  void loadLocal(const ptree& tree) {
    local = std::make_unique<PTreeSource>(tree, "LR");
    // The private key and the registrations are in place before the load, as in the agent, whose
    // settings make them at construction.
    store.registerAgentSecrets();
    store.addSource(4, local.get(), "LR", 0);
    // A fatal assertion leaves only this helper, so after a failed load the calling test still
    // runs on.
    ASSERT_TRUE(store.load(0));
  }

  std::string value(const std::string& section, const std::string& key) {
    return store.getStringLocked(section, key);
  }

  // Declared before the store, so it is built first and destroyed last, and covers the store's
  // whole life.
  LogCapture capture;
  TestSettings store;
  std::unique_ptr<PTreeSource> local;
};

TEST_F(SettingsSecrets, EncipheredKeysFollowTheRegistrations) {
  store.registerAgentSecrets();
  struct Case {
    const char* section;
    const char* key;
    bool encrypted;
  };
  // A registration is matched by section, prefix and tail, with the number between them optional:
  // VAM, "VAM" and "AuthKey" cover both VAM3AuthKey and the bare AuthKey. The same VAM3AuthKey
  // under Network is not covered, because the section differs.
  const Case cases[] = {
      {"Network", "Destination12TLSAuthKey", true},
      {"Network", "TLSAuthKey", true},
      {"Network", "Destination12Host", false},
      {"Network", "VAM3AuthKey", false},
      {"VAM", "VAM3AuthKey", true},
      {"VAM", "AuthKey", true},
      {"VAM", "VAM3IP", false},
      {"Config", "AgentKey", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(store.isEncryptedKey(c.section, c.key), c.encrypted);
    // The agent key is secret without being encrypted: it is the text the cipher key is derived
    // from, so it is stored as it is but must still be hidden in dumps.
    EXPECT_EQ(store.isSecretKeyLocked(c.section, c.key),
              c.encrypted || std::string(c.key) == "AgentKey");
  }
}

TEST_F(SettingsSecrets, DuplicateOrEmptyRegistrationIsLoggedAndIgnored) {
  store.registerAgentSecrets();
  store.addToEncryptedKeys("VAM", "AuthKey", "VAM");
  store.addToEncryptedKeys("", "AuthKey", "VAM");
  // Two is what registerAgentSecrets added; neither the repeated triple nor the one with an empty
  // section raised the count.
  EXPECT_EQ(store.encryptedKeyCount(), 2u);
  EXPECT_TRUE(capture.contains("Settings::addToEncryptedKeys: Duplicate key."));
  EXPECT_TRUE(capture.contains("Settings::addToEncryptedKeys: Invalid key details."));
}

// VAM3AuthKey is missing, so the walk over the numbered values ends after VAM2AuthKey, and
// VAM4AuthKey keeps its record under the old key.
TEST_F(SettingsSecrets, NewAgentKeyReEnciphersNumberedValuesUpToTheFirstGap) {
  const std::string vam1 = encipher("first", kAgentText);
  const std::string vam2 = encipher("second", kAgentText);
  const std::string vam4 = encipher("fourth", kAgentText);
  const std::string destination = encipher("tls", kAgentText);
  loadLocal(settingsTree({{"Config", "AgentKey", kAgentText},
                          {"VAM", "VAM1AuthKey", vam1},
                          {"VAM", "VAM2AuthKey", vam2},
                          {"VAM", "VAM4AuthKey", vam4},
                          {"Network", "Destination1TLSAuthKey", destination}}));
  {
    Settings::Lock lock(store);
    store.changePrivateKey(lock);
  }
  const std::string agent_text = value("Config", "AgentKey");
  EXPECT_NE(agent_text, kAgentText);
  EXPECT_THAT(agent_text, testing::MatchesRegex("[0-9A-F]{64}"));
  EXPECT_EQ(decipher(value("VAM", "VAM1AuthKey"), agent_text), "first");
  EXPECT_EQ(decipher(value("VAM", "VAM2AuthKey"), agent_text), "second");
  EXPECT_EQ(decipher(value("Network", "Destination1TLSAuthKey"), agent_text), "tls");
  // Only the leading 32 characters, the IV, are compared: the rest would differ through the new
  // key alone and would not show a reused IV.
  EXPECT_NE(value("VAM", "VAM1AuthKey").substr(0, 32), vam1.substr(0, 32)) << "a fresh IV";
  EXPECT_EQ(value("VAM", "VAM4AuthKey"), vam4) << "past the gap";
}

// The only enciphered value was made under another key, so nothing can be carried over and the old
// agent key is kept.
TEST_F(SettingsSecrets, AgentKeyStaysWhenNothingCouldBeReEnciphered) {
  loadLocal(settingsTree(
      {{"Config", "AgentKey", kAgentText}, {"VAM", "VAM1AuthKey", encipher("first", kOtherText)}}));
  {
    Settings::Lock lock(store);
    store.changePrivateKey(lock);
  }
  EXPECT_EQ(value("Config", "AgentKey"), kAgentText);
  EXPECT_TRUE(
      capture.contains("Settings::changePrivateKey: Couldn't decrypt using existing private key"));
  EXPECT_TRUE(capture.contains(
      "Settings::reEncryptKey: Section: VAM, Key: VAM1AuthKey cannot be decrypted"));
}

// One value that opens is enough for the key to change. The one that does not open is left as it
// was and does not hold back its neighbour.
TEST_F(SettingsSecrets, UndecipherableValueKeepsItsTextWhenTheKeyChanges) {
  const std::string foreign = encipher("second", kOtherText);
  loadLocal(settingsTree({{"Config", "AgentKey", kAgentText},
                          {"VAM", "VAM1AuthKey", encipher("first", kAgentText)},
                          {"VAM", "VAM2AuthKey", foreign}}));
  {
    Settings::Lock lock(store);
    store.changePrivateKey(lock);
  }
  const std::string agent_text = value("Config", "AgentKey");
  EXPECT_NE(agent_text, kAgentText);
  EXPECT_EQ(decipher(value("VAM", "VAM1AuthKey"), agent_text), "first");
  EXPECT_EQ(value("VAM", "VAM2AuthKey"), foreign);
}

// The exported tree gets a new agent key with its values enciphered to match, so it can be read on
// its own, while the store's key and records stay unchanged.
TEST_F(SettingsSecrets, ExportDeciphersUnderItsOwnAgentKey) {
  loadLocal(settingsTree(
      {{"Config", "AgentKey", kAgentText}, {"VAM", "VAM1AuthKey", encipher("first", kAgentText)}}));
  PTreeSource target;
  ASSERT_TRUE(store.exportTo(target));
  const std::string exported_key = target.tree().get<std::string>("Config.AgentKey");
  EXPECT_NE(exported_key, kAgentText);
  EXPECT_EQ(decipher(target.tree().get<std::string>("VAM.VAM1AuthKey"), exported_key), "first");
  EXPECT_EQ(value("Config", "AgentKey"), kAgentText) << "the store keeps its own key";
  EXPECT_EQ(decipher(value("VAM", "VAM1AuthKey"), kAgentText), "first");
}

// The pushed value arrives enciphered under the key in its own tree. After the import it must open
// under a third key, neither the pushed one nor the one the store had.
TEST_F(SettingsSecrets, ImportedTreeIsReKeyedBeforeItIsSaved) {
  loadLocal(settingsTree({{"Config", "AgentKey", kAgentText}}));
  PTreeSource pushed(settingsTree({{"Config", "AgentKey", kOtherText},
                                   {"VAM", "VAM1AuthKey", encipher("pushed", kOtherText)}}),
                     "pushed");
  ASSERT_TRUE(store.importFrom(pushed, false, false));
  ASSERT_TRUE(store.save());
  // Read from the source's tree and not from the store, to see what the save really wrote.
  const std::string saved_key = local->tree().get<std::string>("Config.AgentKey");
  EXPECT_NE(saved_key, kOtherText);
  EXPECT_NE(saved_key, kAgentText);
  EXPECT_EQ(decipher(local->tree().get<std::string>("VAM.VAM1AuthKey"), saved_key), "pushed");
}

TEST_F(SettingsSecrets, DumpsHoldNoSecret) {
  const std::string vam1 = encipher("first", kAgentText);
  const std::string destination = encipher("tls", kAgentText);
  // Not covered by the cipher registrations, yet it has to be kept out of the dumps like the
  // enciphered values.
  const std::string password_record = "0:SALTSALT:HASHHASH:100500";
  const ptree tree = settingsTree({{"Config", "AgentKey", kAgentText},
                                   {"Config", "Clientname", "visible-host"},
                                   {"VAM", "VAM1AuthKey", vam1},
                                   {"Network", "Destination1TLSAuthKey", destination},
                                   {"Remote", "AccessKeyAuth", password_record}});
  loadLocal(tree);
  {
    Settings::Lock lock(store);
    store.changePrivateKey(lock);
  }
  // A static call on the tree as given, so there is no store object whose registrations it could
  // ask.
  const std::string pushed_dump = Settings::treeToString(tree);
  const std::string new_agent_text = value("Config", "AgentKey");
  // Without this check the searches for secrets below would also pass if no dump had been logged.
  ASSERT_TRUE(capture.contains("Loaded Settings:"));
  EXPECT_TRUE(capture.contains("Config.Clientname  = \"visible-host\" [LR]"));
  EXPECT_TRUE(capture.contains("Config.AgentKey  = \"<redacted>\" [LR]"));
  EXPECT_THAT(pushed_dump, testing::HasSubstr("visible-host"));
  // The plain texts are searched for too, since changing the key deciphers them on the way.
  for (const std::string& secret : {kAgentText, new_agent_text, vam1, destination, password_record,
                                    std::string("first"), std::string("tls")}) {
    SCOPED_TRACE(secret);
    EXPECT_FALSE(capture.contains(secret));
    EXPECT_THAT(pushed_dump, testing::Not(testing::HasSubstr(secret)));
  }
}

}  // namespace
