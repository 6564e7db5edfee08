/*
 * Checks how registry keys become a settings tree and how a tree is written back. The first tests
 * drive a RegistrySource directly: they store typed values with put, call read or write, and
 * inspect the raw result with stored, so that a change of type shows up and not just a change of
 * text. Later ones register the agent's layer keys in a store through AgentLayers and follow a
 * load, a change and a save. Much of the checking concerns what must survive: the Status section,
 * values the tree cannot express, and the whole key when a write is refused.
 */
#include "vexlo/settings/registry_source.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oslayer/registry/registry.h"
#include "settings_fixture.h"
#include "support/temp_state_root.h"
#include "vexlo/platform/win_registry.h"
#include "vexlo/settings/settings.h"
#include "vexlo/vocabulary/settings_names.h"

namespace {

namespace reg = oslayer::registry;
using boost::property_tree::ptree;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using Vexlo::RegistrySource;
using Vexlo::Settings;
using Vexlo::WinRegistry;
using vexlo_test::settingsTree;
using vexlo_test::TestSettings;

const std::string kKey = "SOFTWARE\\Quorvane\\Test";

// Equality covers the type as well as the bytes, so the text "5" and the DWORD 5 are different
// values.
struct Stored {
  reg::ValueType type;
  // For strings the terminating NUL is part of the data, as text() builds it.
  std::string data;  // narrow form
  bool operator==(const Stored&) const = default;
};

// GoogleTest finds this overload through the namespace of Stored and uses it to print both sides
// of a failed comparison.
void PrintTo(const Stored& stored, std::ostream* os) {
  *os << "type " << stored.type << " data \"" << stored.data << "\"";
}

// Takes the four bytes as they lie in memory, so the data has the byte order of the host.
Stored dword(std::uint32_t number) {
  return {reg::REG_DWORD, std::string(reinterpret_cast<const char*>(&number), 4)};
}

// The terminator is added as a counted string, because appending the literal "\0" would add
// nothing. text("12") therefore holds three bytes.
Stored text(const std::string& value) { return {reg::REG_SZ, value + std::string(1, '\0')}; }

// An empty section stands for the test key itself; without this case the path would end in a
// backslash.
std::string pathOf(const std::string& section) {
  return section.empty() ? kKey : kKey + "\\" + section;
}

// Stores a value of any type in the key at `key_path` (creating the keys on the way).
void putAt(const std::string& key_path, const std::string& name, const Stored& value) {
  auto registry = reg::processRegistry();
  // A failed ASSERT leaves only this helper, not the test that called it, so the test carries on
  // with the value missing.
  ASSERT_TRUE(registry);
  reg::KeyHandle key = reg::kNullKey;
  ASSERT_EQ(registry->createKey(reg::HKEY_LOCAL_MACHINE, key_path, 0, reg::KEY_ALL_ACCESS, key),
            oslayer::ERROR_SUCCESS);
  // EXPECT rather than ASSERT, so that the key is closed even when storing fails.
  EXPECT_EQ(registry->setValue(key, name, value.type, value.data, reg::TextForm::Narrow),
            oslayer::ERROR_SUCCESS);
  reg::closeKey(key);
}

// The same in a section of the test key.
void put(const std::string& section, const std::string& name, const Stored& value) {
  putAt(pathOf(section), name, value);
}

// The value `name` in the key at `key_path`, as stored.
std::optional<Stored> storedAt(const std::string& key_path, const std::string& name) {
  auto registry = reg::processRegistry();
  reg::KeyHandle key = reg::kNullKey;
  if (registry->openKey(reg::HKEY_LOCAL_MACHINE, key_path, reg::KEY_READ, key) !=
      oslayer::ERROR_SUCCESS) {
    return std::nullopt;
  }
  Stored value{};
  // The status is kept and checked only after closeKey, so the handle is released on the failing
  // path too.
  const auto status =
      registry->queryValue(key, name, reg::TextForm::Narrow, 1 << 20, value.type, value.data);
  reg::closeKey(key);
  if (status != oslayer::ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

std::optional<Stored> stored(const std::string& section, const std::string& name) {
  return storedAt(pathOf(section), name);
}

bool exists(const std::string& section) {
  // The empty name asks about the path itself instead of a key below it.
  return WinRegistry(reg::HKEY_LOCAL_MACHINE, pathOf(section)).hasSubKey("");
}

// Keeps the tree's order and any repeated name, so a section that was read twice would fail the
// matchers.
std::vector<std::string> sectionsOf(const ptree& tree) {
  std::vector<std::string> names;
  for (const auto& [name, child] : tree) {
    names.push_back(name);
  }
  return names;
}

// The test key is not created here; it exists only once a test stores something, which
// MissingKeyIsNotAvailable relies on. The state root is declared first, so it is set up before the
// source and removed after it.
class RegistrySourceTest : public testing::Test {
protected:
  vexlo_test::TempStateRoot root;
  RegistrySource source{kKey, true};
};

TEST_F(RegistrySourceTest, ModeOneLeavesOutStatusAndStateByExactName) {
  put("Config", "Clientname", text("host"));
  put("Status", "Bookmark", text("b"));
  put("State", "AgentID", text("7"));
  ptree all;
  ptree changes_only;
  ASSERT_TRUE(source.read(all, 0));
  ASSERT_TRUE(source.read(changes_only, 1));
  EXPECT_THAT(sectionsOf(all), UnorderedElementsAre("Config", "Status", "State"));
  EXPECT_THAT(sectionsOf(changes_only), ElementsAre("Config"));

  // The filter of mode 1 compares names exactly, so a section spelled "status" is still read.
  // Writing differs: NamesDifferingOnlyInCaseAreTheSameValue shows that "status" counts as Status
  // there.
  RegistrySource lower_case{"SOFTWARE\\Quorvane\\Lower", true};
  WinRegistry key(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Lower\\status");
  const auto handle = key.openKey(true);
  ASSERT_TRUE(key.setStringValue(handle, "Bookmark", "b"));
  reg::closeKey(handle);
  ptree tree;
  ASSERT_TRUE(lower_case.read(tree, 1));
  EXPECT_THAT(sectionsOf(tree), ElementsAre("status"));
}

TEST_F(RegistrySourceTest, ValuesReadAsTextByTheirType) {
  const std::uint64_t quad = 0x0102030405060708ull;
  struct Case {
    const char* name;
    Stored value;
    std::string expected;
  };
  // Only DWORD and REG_SZ are turned into plain text: the number becomes decimal, and the string
  // ends at its first NUL, so six stored bytes give "ab". The other types arrive as raw bytes,
  // including the terminator of an expandable string. The explicit lengths are needed because a
  // string built from a bare literal would stop at the first NUL.
  const Case cases[] = {
      {"DwordMax", dword(4294967295u), "4294967295"},
      {"StringCutAtZero", {reg::REG_SZ, std::string("ab\0cd\0", 6)}, "ab"},
      {"ExpandKeepsItsTerminator",
       {reg::REG_EXPAND_SZ, std::string("%X%\0", 4)},
       std::string("%X%\0", 4)},
      {"BinaryRaw", {reg::REG_BINARY, "\x01\x02"}, "\x01\x02"},
      {"QwordRaw",
       {reg::REG_QWORD, std::string(reinterpret_cast<const char*>(&quad), 8)},
       std::string(reinterpret_cast<const char*>(&quad), 8)},
      {"EmptyBinary", {reg::REG_BINARY, ""}, ""},
  };
  for (const auto& c : cases) {
    put("Config", c.name, c.value);
  }
  ptree tree;
  ASSERT_TRUE(source.read(tree, 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tree.get<std::string>(std::string("Config.") + c.name), c.expected);
  }
}

TEST_F(RegistrySourceTest, MissingKeyIsNotAvailable) {
  ptree tree;
  EXPECT_FALSE(source.isAvailable());
  EXPECT_FALSE(source.read(tree, 0));
  // The description is built from the path alone and works without the key.
  EXPECT_EQ(source.describe(), "Registry:" + kKey);
}

TEST_F(RegistrySourceTest, WriteMirrorsTheTreeButNeverTouchesStatus) {
  put("Config", "A", text("1"));
  put("Config", "Stale", text("2"));
  put("Old", "X", text("x"));
  put("State", "AgentID", text("7"));
  put("Status", "Bookmark", text("b"));
  // The tree is the complete wanted content, so Stale, Old and State go because it does not name
  // them. Status is exempt in both directions: the stored bookmark stays, and the tree's own
  // Status value is not written.
  ptree tree =
      settingsTree({{"Config", "A", "5"}, {"Config", "B", "text"}, {"Status", "New", "1"}});
  ASSERT_TRUE(source.write(tree));
  // A was stored as text, but the new text is a plain number and is written as a DWORD.
  EXPECT_EQ(stored("Config", "A"), dword(5));
  EXPECT_EQ(stored("Config", "B"), text("text"));
  EXPECT_FALSE(stored("Config", "Stale"));
  EXPECT_FALSE(exists("Old"));
  EXPECT_FALSE(exists("State")) << "only Status is kept";
  EXPECT_EQ(stored("Status", "Bookmark"), text("b"));
  EXPECT_FALSE(stored("Status", "New"));
}

TEST_F(RegistrySourceTest, NamesDifferingOnlyInCaseAreTheSameValue) {
  put("Config", "Clientname", text("old"));
  put("Network", "X", text("x"));
  put("Status", "Bookmark", text("b"));
  // Matching ignores case both for sections and for values. With an exact comparison the stored
  // Clientname would look absent from the tree and be removed as stale, and "status" would get
  // past the protection of Status.
  ASSERT_TRUE(source.write(settingsTree(
      {{"config", "CLIENTNAME", "new"}, {"NETWORK", "X", "y"}, {"status", "Bookmark", "lost"}})));
  EXPECT_EQ(stored("Config", "Clientname"), text("new"));
  EXPECT_EQ(stored("Network", "X"), text("y"));
  EXPECT_EQ(stored("Status", "Bookmark"), text("b"));
}

TEST_F(RegistrySourceTest, EmptyTreeEmptiesTheKeyButKeepsStatus) {
  put("", "Top", text("t"));
  put("Config", "A", text("1"));
  put("Status", "Bookmark", text("b"));
  // An empty tree removes the sections and also the value lying directly in the key. The key
  // itself has to stay, because Status is still below it.
  ASSERT_TRUE(source.write(ptree()));
  EXPECT_TRUE(exists(""));
  EXPECT_FALSE(exists("Config"));
  EXPECT_FALSE(stored("", "Top"));
  EXPECT_EQ(stored("Status", "Bookmark"), text("b"));

  RegistrySource other{"SOFTWARE\\Quorvane\\Other", true};
  WinRegistry other_key(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Other");
  ASSERT_TRUE(other_key.createKey("Config"));
  ASSERT_TRUE(other.write(ptree()));
  EXPECT_FALSE(other_key.hasSubKey("")) << "without bookmarks the whole key goes";
  // Writing nothing to a key that is already gone succeeds and does not create it again.
  ASSERT_TRUE(other.write(ptree()));
  EXPECT_FALSE(other_key.hasSubKey(""));
}

TEST_F(RegistrySourceTest, OnlyCanonicalNumbersBecomeDwords) {
  struct Case {
    const char* name;
    std::string value;
    Stored expected;
  };
  // A text becomes a DWORD only if the number gives back the same text when read. "007" would
  // return as "7" and "+5" as "5", so both stay strings. 4294967295 is the largest value of 32
  // bits; one more no longer fits and stays text as well.
  const Case cases[] = {
      {"Digits", "12", dword(12)},
      {"Zero", "0", dword(0)},
      {"Largest", "4294967295", dword(4294967295u)},
      {"Padded", " 12 ", text(" 12 ")},
      {"LeadingZeros", "007", text("007")},
      {"Negative", "-1", text("-1")},
      {"Signed", "+5", text("+5")},
      {"Suffix", "12a", text("12a")},
      {"TooLarge", "4294967296", text("4294967296")},
      {"Empty", "", text("")},
  };
  ptree tree;
  for (const auto& c : cases) {
    tree.put(std::string("Config.") + c.name, c.value);
  }
  ASSERT_TRUE(source.write(tree));
  // Reading back checks the other half of the rule: whichever type was chosen, the tree gets the
  // original text again.
  ptree read_back;
  ASSERT_TRUE(source.read(read_back, 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stored("Config", c.name), c.expected);
    EXPECT_EQ(read_back.get<std::string>(std::string("Config.") + c.name), c.value)
        << "a value keeps its text through a save";
  }
}

TEST_F(RegistrySourceTest, FailedWriteLeavesTheKeyAsItWas) {
  put("Config", "A", text("1"));
  put("Old", "X", text("x"));
  {
    auto registry = reg::processRegistry();
    reg::KeyHandle old = reg::kNullKey;
    ASSERT_EQ(registry->openKey(reg::HKEY_LOCAL_MACHINE, pathOf("Old"), reg::KEY_ALL_ACCESS, old),
              oslayer::ERROR_SUCCESS);
    // Old is absent from the tree and would have to be deleted, which the read-only mark prevents.
    // The write therefore fails on one section although its changes to Config are possible, and
    // those must not remain either.
    ASSERT_EQ(registry->setKeyReadOnly(old, true), oslayer::ERROR_SUCCESS);
    // Closed before the write, so the failure comes from the read-only mark and not from a handle
    // still open.
    reg::closeKey(old);
  }
  EXPECT_FALSE(source.write(settingsTree({{"Config", "A", "2"}, {"Config", "B", "3"}})));
  EXPECT_EQ(stored("Config", "A"), text("1"));
  EXPECT_FALSE(stored("Config", "B"));
  EXPECT_EQ(stored("Old", "X"), text("x"));
}

// A text holding NUL would be stored cut: the write fails, naming the value and why (the store
// that saves logs it), and changes nothing.
TEST_F(RegistrySourceTest, TextHoldingANulIsNotWritten) {
  put("Config", "A", text("1"));
  // A comes with a valid new value next to the refused one, which shows that the good part is not
  // stored either. The length 8 counts the NUL: four characters, the NUL, then three more.
  EXPECT_FALSE(source.write(settingsTree(
      {{"Config", "A", "2"}, {"Config", "Clientname", std::string("host\0cut", 8)}})));
  EXPECT_EQ(source.lastWriteFailure().section, "Config");
  EXPECT_EQ(source.lastWriteFailure().key, "Clientname");
  EXPECT_EQ(source.lastWriteFailure().reason, "its text holds a NUL character");
  EXPECT_EQ(stored("Config", "A"), text("1"));
  EXPECT_FALSE(stored("Config", "Clientname"));
}

// The agent's six layer keys, registered as the program's entry registers them.
struct AgentLayers {
  AgentLayers() {
    // Gives HeartBeat a value below the registered layers, so tests can tell a fallback to the
    // default (origin "D") from a stored value.
    store.setDefault("Config", "HeartBeat", "10");
    for (const auto& layer : Vexlo::layerKeys) {
      sources.push_back(
          std::make_unique<RegistrySource>(std::string(layer.keyPath), layer.writable));
      // The store receives a bare pointer. Each source is allocated on its own, so its address
      // stays valid while the vector grows.
      store.addSource(static_cast<std::uint8_t>(layer.layer), sources.back().get(),
                      std::string(layer.name), layer.schemaVersion);
    }
  }
  // Declared before the store and so destroyed after it; the sources must outlive the store that
  // points to them.
  std::vector<std::unique_ptr<RegistrySource>> sources;
  TestSettings store;
};

TEST_F(RegistrySourceTest, PolicyKeyBeatsTheLocalKeyAndAMissingKeyFallsBack) {
  const std::string policy(Vexlo::registry_root::kSuperGroupPolicy);  // the 4000 key of layer 2
  const std::string local(Vexlo::registry_key::kLocalLayer);
  // Clientname is set in both keys to show which one wins, UseUTC only in the local key to show
  // that a policy key without a value does not hide it.
  putAt(policy + "\\Config", "Clientname", text("from-policy"));
  putAt(local + "\\Config", "Clientname", text("from-local"));
  putAt(local + "\\Config", "UseUTC", text("1"));
  AgentLayers layers;
  ASSERT_TRUE(layers.store.load(0));
  EXPECT_EQ(layers.store.getStringLocked("Config", "Clientname"), "from-policy");
  EXPECT_EQ(layers.store.getSourceLocked("Config", "Clientname"), "SGP");
  EXPECT_EQ(layers.store.last_version, 0) << "the local layer is read last, unversioned";
  EXPECT_EQ(layers.store.getSourceLocked("Config", "UseUTC"), "LR");
}

// What the settings tree cannot spell (names holding its "." separator, the unnamed value) or
// holds only as text (binary, multi-string, expandable string, text that looks like a number)
// must come out of a load and a save exactly as it went in.
TEST_F(RegistrySourceTest, SaveKeepsValuesTheTreeCannotSpellExactly) {
  const std::string local(Vexlo::registry_key::kLocalLayer);
  // Five bytes: "a" and "b", each with its NUL, and the final NUL that ends the list.
  const std::string multi = std::string("a\0b\0\0", 5);
  // NumberText is the subtle case: its text would be written as a DWORD by a plain write of the
  // tree, so an untouched value has to keep its stored type. The lengths 3 and 16 include the
  // embedded and the terminating NUL.
  const struct {
    const char* name;
    Stored value;
  } cases[] = {
      {"Dotted.Name", text("dotted")},
      {"", text("unnamed")},
      {"Binary", {reg::REG_BINARY, std::string("\x01\x00\xff", 3)}},
      {"Multi", {reg::REG_MULTI_SZ, multi}},
      {"Expand", {reg::REG_EXPAND_SZ, std::string("%ProgramData%\\x\0", 16)}},
      {"NumberText", text("12")},
  };
  for (const auto& c : cases) {
    putAt(local + "\\Config", c.name, c.value);
  }
  putAt(local + "\\Config", "HeartBeat", text("30"));
  AgentLayers layers;
  ASSERT_TRUE(layers.store.load(0));
  // One real change is needed so that the save has something to write while the values above must
  // stay untouched.
  layers.store.setStringLocked("Config", "HeartBeat", "40");
  ASSERT_TRUE(layers.store.save());
  const auto at = [&](const std::string& name) { return storedAt(local + "\\Config", name); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(at(c.name), c.value);
  }
  // HeartBeat went in as the text "30", but as a changed value it follows the rule for new text
  // and comes out as a DWORD.
  EXPECT_EQ(at("HeartBeat"), dword(40)) << "a changed value is still written";
}

TEST_F(RegistrySourceTest, RemoveThenSaveDropsTheKeyFromTheRegistry) {
  const std::string local(Vexlo::registry_key::kLocalLayer);
  putAt(local + "\\Config", "HeartBeat", text("30"));
  putAt(local + "\\Config", "UseUTC", text("1"));
  putAt(local + "\\Status", "Bookmark", text("<b/>"));
  AgentLayers layers;
  ASSERT_TRUE(layers.store.load(0));
  // Only HeartBeat is removed; UseUTC and the bookmark show that the save does not take neighbours
  // or Status with it.
  layers.store.removeKeyLocked("Config", "HeartBeat");
  ASSERT_TRUE(layers.store.save());
  WinRegistry config(reg::HKEY_LOCAL_MACHINE, local + "\\Config");
  const auto handle = config.openKey(false);
  ASSERT_NE(handle, reg::kNullKey);
  std::vector<std::string> names;
  EXPECT_TRUE(config.getValueNames(handle, names));
  EXPECT_THAT(names, ElementsAre("UseUTC"));
  std::string use_utc;
  // Reading it as a string shows that the save did not turn the untouched "1" into a DWORD.
  EXPECT_TRUE(config.getStringValue(handle, "UseUTC", use_utc)) << "kept as it was stored";
  EXPECT_EQ(use_utc, "1");
  reg::closeKey(handle);
  // A fresh load proves the removal from the registry's side: with no stored value left, HeartBeat
  // comes from the default again.
  ASSERT_TRUE(layers.store.load(0));
  EXPECT_EQ(layers.store.getSourceLocked("Config", "HeartBeat"), "D");
  EXPECT_EQ(layers.store.getStringLocked("Status", "Bookmark"), "<b/>");
}

// The stop of the program abandons a load: the load fails, and the store it left incomplete never
// saves (a save would take every value not read yet for removed).
TEST_F(RegistrySourceTest, AnAbandonedLoadFailsAndItsValuesAreNeverSaved) {
  const std::string local(Vexlo::registry_key::kLocalLayer);
  putAt(local + "\\Config", "HeartBeat", text("30"));
  AgentLayers layers;
  // The first load is complete, so the refusal to save comes from the abandoned second load and
  // not from a store that was never filled.
  ASSERT_TRUE(layers.store.load(0));
  layers.store.abandonLoads();
  EXPECT_FALSE(layers.store.load(0));
  // Gives the store a pending change, so that a save that went through would leave a visible trace
  // in the key.
  layers.store.setStringLocked("Config", "Clientname", "changed after the cut");
  EXPECT_FALSE(layers.store.save());
  EXPECT_EQ(storedAt(local + "\\Config", "HeartBeat"), text("30"));
  EXPECT_EQ(storedAt(local + "\\Config", "Clientname"), std::nullopt);
}

// The values of a settings tree as sorted "<section>/<key>=<text>" lines.
std::string leaves(const ptree& tree) {
  std::vector<std::string> lines;
  for (const auto& [section, keys] : tree) {
    for (const auto& [name, value] : keys) {
      lines.push_back(section + "/" + name + "=" + value.data() + "\n");
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) {
    text += line;
  }
  return text;
}

// Every value the key at `key_path` holds.
std::string wholeKey(const std::string& key_path) {
  ptree tree;
  // The result of read is ignored: a missing key simply gives an empty text. Mode 0 keeps Status
  // and State in the comparison.
  RegistrySource(key_path, false).read(tree, 0);
  return leaves(tree);
}

// An imported document the store refuses (a text holding NUL) stores nothing: the key holds what
// it held, and a load afterwards reads the defaults as defaults, not as stored values.
TEST_F(RegistrySourceTest, AnImportTheStoreRefusesLeavesTheKeyAsItWas) {
  const std::string local(Vexlo::registry_key::kLocalLayer);
  putAt(local + "\\Config", "UseUTC", text("1"));
  putAt(local + "\\Objective", "Objective1", text("kept"));
  AgentLayers layers;
  ASSERT_TRUE(layers.store.load(0));
  const std::string before = wholeKey(local);
  // Guards the comparison further down: if the key could not be read, both texts would be empty
  // and equal without proving anything.
  ASSERT_NE(before, "");
  // The sections before the refused value are written first.
  Vexlo::PTreeSource document(
      settingsTree({{"Config", "HeartBeat", "40"},
                    {"Objective", "Objective1", "changed"},
                    {"Remote", "Clientname", std::string("host\0cut", 8)}}),
      "document");
  // The import itself accepts the document; the NUL is only refused when the store saves.
  ASSERT_TRUE(layers.store.importFrom(document, false, false));
  EXPECT_FALSE(layers.store.save());
  EXPECT_EQ(wholeKey(local), before);
  ASSERT_TRUE(layers.store.load(0));
  // The value 40 from the document must be gone after the reload, and the origin "D" shows that
  // not even the default 10 was written to the key.
  EXPECT_EQ(layers.store.getStringLocked("Config", "HeartBeat"), "10");
  EXPECT_EQ(layers.store.getSourceLocked("Config", "HeartBeat"), "D");
  EXPECT_EQ(layers.store.getSourceLocked("Config", "UseUTC"), "LR");
}

// A part of the key is read and written alone: the change sees only that part, and what lies
// outside it stays, however it differs from what the change returns.
TEST_F(RegistrySourceTest, AnUpdateOfAPartReadsAndWritesOnlyThatPart) {
  put("Config", "A", text("1"));
  put("Config", "B", text("2"));
  put("Bulk", "Value1", text("one"));
  put("List", "Entry1", text("first"));
  put("List", "Entry2", text("second"));
  put("Gone", "Last", text("last"));
  Vexlo::SettingsSource::UpdateScope scope;
  // The scope names single values and whole sections. Config/New does not exist yet: it may be
  // listed so that the change can add it, and it is simply absent from what the change sees.
  scope.values = {{"Config", "A"}, {"Config", "New"}, {"Gone", "Last"}};
  scope.sections = {"List"};
  ptree seen;
  ASSERT_TRUE(source.updatePart(
      [&](const ptree& current) {
        // Copied out of the callback so that the tree can be compared after the update has
        // finished.
        seen = current;
        // Leaving something out of the returned tree removes it only inside the scope. Gone/Last
        // and List/Entry2 are dropped this way, while Config/B and Bulk/Value1 are just as absent
        // here but lie outside the scope and stay.
        return settingsTree({{"Config", "A", "changed"},
                             {"Config", "New", "added"},
                             {"List", "Entry1", "first"}});
      },
      0, scope));
  EXPECT_EQ(leaves(seen), leaves(settingsTree({{"Config", "A", "1"},
                                              {"Gone", "Last", "last"},
                                              {"List", "Entry1", "first"},
                                              {"List", "Entry2", "second"}})));
  EXPECT_EQ(stored("Config", "A"), text("changed"));
  EXPECT_EQ(stored("Config", "B"), text("2"));
  EXPECT_EQ(stored("Config", "New"), text("added"));
  EXPECT_EQ(stored("Bulk", "Value1"), text("one"));
  EXPECT_EQ(stored("List", "Entry1"), text("first"));
  EXPECT_FALSE(stored("List", "Entry2"));
  // Last was the only value in Gone, so removing it takes the section along.
  EXPECT_FALSE(exists("Gone")) << "no empty section stays";
}

}  // namespace
