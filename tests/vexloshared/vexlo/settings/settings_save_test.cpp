// What a save makes of this store's changes when another writer changed the store too (numbered
// lists are merged as lists), when the store refuses one change (it is dropped and the rest is
// stored), and what a load names about stored values (once).
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "settings_fixture.h"
#include "support/log_capture.h"
#include "vexlo/settings/settings.h"
#include "vexlo/settings/settings_source.h"
#include "vexlo/settings/validators.h"

namespace {

using boost::property_tree::ptree;
using Vexlo::Settings;
using Vexlo::UnsavedChange;
using vexlo_test::settingsTree;
using vexlo_test::TestSettings;

constexpr char kChangedElsewhere[] = "changed elsewhere, reload the page";

// The local layer in memory; it refuses to store the values named in `refused` (those it does
// not hold as given already), naming the value, as the registry does for a value it cannot hold.
// With `refuse_all` it fails every write without saying why.
class LocalSource : public Vexlo::PTreeSource {
public:
  LocalSource(const ptree& tree, const std::string& name) : PTreeSource(tree, name) {}

  bool write(const ptree& tree) override {
    writeFailure_ = {};
    if (refuse_all) {
      return false;
    }
    for (const auto& [section, key] : refused) {
      const std::string path = section + "." + key;
      const auto wanted = tree.get_optional<std::string>(ptree::path_type(path, '.'));
      if (wanted && wanted != this->tree().get_optional<std::string>(ptree::path_type(path, '.'))) {
        writeFailure_ = {section, key, "the test's store refuses it"};
        return false;
      }
    }
    return PTreeSource::write(tree);
  }

  std::set<std::pair<std::string, std::string>> refused;
  bool refuse_all = false;
};

// A store over one writable layer with the objectives and the destinations as numbered families.
struct Local {
  explicit Local(const ptree& tree) : source(tree, "LR-tree") {
    store.setDefault("Config", "HeartBeat", "10");
    store.addSource(4, &source, "LR", 0);
    store.addNumberedFamily({"Objective", "Objective", false, true});
    store.addNumberedFamily({"Network", "Destination", true, false});
  }
  // Another writer (vexloreg, a second console) puts `tree` in place of the store's content.
  void writeOutside(const ptree& tree) { ASSERT_TRUE(source.PTreeSource::write(tree)); }
  std::string stored(const std::string& section, const std::string& key) const {
    return source.tree().get<std::string>(ptree::path_type(section + "." + key, '.'), "<none>");
  }
  std::vector<std::string> storedObjectives() const {
    std::vector<std::string> list;
    if (const auto section = source.tree().get_child_optional("Objective")) {
      for (const auto& [key, node] : *section) {
        list.push_back(key + "=" + node.data());
      }
    }
    std::sort(list.begin(), list.end());
    return list;
  }

  LocalSource source;
  TestSettings store;
};

ptree objectives(const std::vector<std::pair<int, std::string>>& numbered) {
  ptree tree;
  tree.put("Config.Clientname", "host");
  for (const auto& [number, text] : numbered) {
    tree.put(ptree::path_type("Objective.Objective" + std::to_string(number), '.'), text);
  }
  return tree;
}

// What a console page does to the list: removes entry `n` and moves the later ones down.
void deleteObjective(Settings& store, int n) {
  Settings::Lock lock(store);
  store.removeKey(lock, "Objective", "Objective" + std::to_string(n));
  for (int i = n + 1;; ++i) {
    const auto next = store.getOptionalString(lock, "Objective", "Objective" + std::to_string(i));
    if (!next) {
      return;
    }
    store.removeKey(lock, "Objective", "Objective" + std::to_string(i));
    store.setString(lock, "Objective", "Objective" + std::to_string(i - 1), *next);
  }
}

void setObjective(Settings& store, int n, const std::string& text) {
  store.setStringLocked("Objective", "Objective" + std::to_string(n), text);
}

TEST(SettingsSave, ANumberedListIsMergedWithWhatAnotherWriterDid) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> loaded;
    std::vector<std::pair<int, std::string>> outside;  // what another writer left before the save
    std::function<void(Settings&)> console;
    std::vector<std::string> stored;
    std::vector<std::string> unsaved;  // keys
  };
  const std::vector<Case> cases = {
      {"both add",
       {{1, "a"}},
       {{1, "a"}, {2, "X"}},
       [](Settings& s) { setObjective(s, 2, "Y"); },
       {"Objective1=a", "Objective2=X", "Objective3=Y"},
       {}},
      {"a delete renumbers what the store holds",
       {{1, "a"}, {2, "b"}, {3, "c"}},
       {{1, "a"}, {2, "b"}, {3, "c"}, {4, "X"}},
       [](Settings& s) { deleteObjective(s, 2); },
       {"Objective1=a", "Objective2=c", "Objective3=X"},
       {}},
      {"an add closes the gap before another writer's entry",
       {{1, "a"}},
       {{1, "a"}, {3, "X"}},
       [](Settings& s) { setObjective(s, 2, "Y"); },
       {"Objective1=a", "Objective2=X", "Objective3=Y"},
       {}},
      {"an entry changed elsewhere is not replaced",
       {{1, "a"}, {2, "b"}},
       {{1, "a"}, {2, "b-outside"}},
       [](Settings& s) { setObjective(s, 2, "b-console"); },
       {"Objective1=a", "Objective2=b-outside"},
       {"Objective2"}},
      {"an entry removed elsewhere is not brought back",
       {{1, "a"}, {2, "b"}, {3, "c"}},
       {{1, "a"}, {2, "c"}},
       [](Settings& s) { setObjective(s, 2, "b-console"); },
       {"Objective1=a", "Objective2=c"},
       {"Objective2"}},
      {"an entry changed elsewhere is not deleted",
       {{1, "a"}, {2, "b"}},
       {{1, "a"}, {2, "b-outside"}},
       [](Settings& s) { deleteObjective(s, 2); },
       {"Objective1=a", "Objective2=b-outside"},
       {"Objective2"}},
      {"different entries changed on each side",
       {{1, "a"}, {2, "b"}, {3, "c"}},
       {{1, "a"}, {2, "b-outside"}, {3, "c"}},
       [](Settings& s) { setObjective(s, 3, "c-console"); },
       {"Objective1=a", "Objective2=b-outside", "Objective3=c-console"},
       {}},
      {"a move while nobody else wrote",
       {{1, "a"}, {2, "b"}},
       {{1, "a"}, {2, "b"}},
       [](Settings& s) {
         setObjective(s, 1, "b");
         setObjective(s, 2, "a");
       },
       {"Objective1=b", "Objective2=a"},
       {}},
      {"a move beside another writer's add",
       {{1, "a"}, {2, "b"}},
       {{1, "a"}, {2, "b"}, {3, "X"}},
       [](Settings& s) {
         setObjective(s, 1, "b");
         setObjective(s, 2, "a");
       },
       {"Objective1=b", "Objective2=a", "Objective3=X"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Local local(objectives(c.loaded));
    ASSERT_TRUE(local.store.load(0));
    local.writeOutside(objectives(c.outside));
    c.console(local.store);
    std::vector<UnsavedChange> unsaved;
    EXPECT_EQ(local.store.save(unsaved), c.unsaved.empty());
    EXPECT_EQ(local.storedObjectives(), c.stored);
    std::vector<std::string> keys;
    for (const auto& change : unsaved) {
      keys.push_back(change.key);
      EXPECT_EQ(change.section, "Objective");
      EXPECT_EQ(change.reason, kChangedElsewhere);
    }
    EXPECT_EQ(keys, c.unsaved);
    EXPECT_EQ(local.stored("Config", "Clientname"), "host");
    // The values show the list as stored: the next save changes nothing.
    Settings::Lock lock(local.store);
    for (const std::string& entry : c.stored) {
      const auto equals = entry.find('=');
      EXPECT_EQ(local.store.getOptionalString(lock, "Objective", entry.substr(0, equals)),
                entry.substr(equals + 1));
    }
  }
}

TEST(SettingsSave, GroupedEntriesMergeAsWholes) {
  ptree loaded;
  loaded.put("Network.Destination1Host", "one.example");
  loaded.put("Network.Destination1Port", "514");
  loaded.put("Network.CheckTime", "600");
  Local local(loaded);
  ASSERT_TRUE(local.store.load(0));
  ptree outside = loaded;
  outside.put("Network.Destination2Host", "two.example");
  outside.put("Network.Destination2Port", "6514");
  local.writeOutside(outside);
  local.store.setStringLocked("Network", "Destination1Port", "1514");
  local.store.setStringLocked("Network", "CheckTime", "60");
  ASSERT_TRUE(local.store.save());
  EXPECT_EQ(local.stored("Network", "Destination1Host"), "one.example");
  EXPECT_EQ(local.stored("Network", "Destination1Port"), "1514");
  EXPECT_EQ(local.stored("Network", "Destination2Host"), "two.example");
  EXPECT_EQ(local.stored("Network", "Destination2Port"), "6514");
  EXPECT_EQ(local.stored("Network", "CheckTime"), "60");
}

// A change the store refuses is dropped, named in an ERROR and reported; the rest is stored, and
// later saves are not held up by it.
TEST(SettingsSave, ARefusedChangeIsDroppedAndTheRestIsStored) {
  Local local(settingsTree({{"Config", "Clientname", "host"}, {"Objective", "Objective1", "a"}}));
  ASSERT_TRUE(local.store.load(0));
  local.source.refused = {{"Config", "Clientname"}, {"Objective", "Objective2"}};
  vexlo_test::LogCapture log;
  local.store.setStringLocked("Config", "Clientname", "refused-name");
  setObjective(local.store, 2, "refused-objective");
  local.store.setStringLocked("Config", "UseUTC", "1");
  std::vector<UnsavedChange> unsaved;
  EXPECT_FALSE(local.store.save(unsaved));
  ASSERT_EQ(unsaved.size(), 2u);
  std::set<std::string> keys;
  for (const auto& change : unsaved) {
    keys.insert(change.section + "/" + change.key);
    EXPECT_EQ(change.reason, "the test's store refuses it");
    EXPECT_TRUE(log.contains("Setting " + change.section + "/" + change.key +
                             " was not stored and is dropped from the pending changes"));
  }
  EXPECT_EQ(keys, (std::set<std::string>{"Config/Clientname", "Objective/Objective2"}));
  EXPECT_EQ(local.stored("Config", "UseUTC"), "1");
  EXPECT_EQ(local.stored("Config", "Clientname"), "host");
  EXPECT_EQ(local.stored("Objective", "Objective2"), "<none>");
  // Dropped: the running values are as stored, and the next change is stored alone.
  EXPECT_EQ(local.store.getStringLocked("Config", "Clientname"), "host");
  local.store.setStringLocked("Config", "HeartBeat", "30");
  EXPECT_TRUE(local.store.save(unsaved));
  EXPECT_TRUE(unsaved.empty());
  EXPECT_EQ(local.stored("Config", "HeartBeat"), "30");
  // Until the next load the dropped changes stay named, each once, less one stored since.
  const auto named = [&] {
    std::set<std::string> keys;
    for (const auto& change : local.store.unsavedSinceLoad()) {
      keys.insert(change.section + "/" + change.key + ": " + change.reason);
    }
    return keys;
  };
  EXPECT_EQ(named(), (std::set<std::string>{"Config/Clientname: the test's store refuses it",
                                            "Objective/Objective2: the test's store refuses it"}));
  local.source.refused.clear();
  local.store.setStringLocked("Config", "Clientname", "accepted-name");
  EXPECT_TRUE(local.store.save(unsaved));
  EXPECT_EQ(named(), (std::set<std::string>{"Objective/Objective2: the test's store refuses it"}));
  ASSERT_TRUE(local.store.load(0));
  EXPECT_TRUE(named().empty());
}

// Where this store and another writer both changed one value, a save keeps this store's change,
// or, told to let the other writer win (as the save of an internal reset that change caused is),
// the other writer's, naming its own as unsaved. What only one of them changed is stored alike.
TEST(SettingsSave, AValueBothChangedKeepsTheChangeOfTheSideThatWins) {
  struct Case {
    Settings::SharedChange shared;
    std::string clientname;
    bool page_change_unsaved;
  };
  for (const Case& side : {Case{Settings::SharedChange::kThisStoreWins, "page-name", false},
                           Case{Settings::SharedChange::kOtherWriterWins, "outside-name", true}}) {
    SCOPED_TRACE(side.clientname);
    Local local(settingsTree({{"Config", "Clientname", "host"}}));
    ASSERT_TRUE(local.store.load(0));
    local.store.setStringLocked("Config", "Clientname", "page-name");
    local.store.setStringLocked("Config", "UseUTC", "1");
    local.writeOutside(
        settingsTree({{"Config", "Clientname", "outside-name"}, {"Config", "HeartBeat", "30"}}));
    std::vector<UnsavedChange> unsaved;
    EXPECT_EQ(local.store.save(unsaved, side.shared), !side.page_change_unsaved);
    EXPECT_EQ(local.stored("Config", "Clientname"), side.clientname);
    EXPECT_EQ(local.stored("Config", "UseUTC"), "1");
    EXPECT_EQ(local.stored("Config", "HeartBeat"), "30");
    std::vector<std::string> named;
    for (const auto& change : local.store.unsavedSinceLoad()) {
      named.push_back(Vexlo::unsavedChangeText(change));
    }
    EXPECT_EQ(named,
              side.page_change_unsaved
                  ? std::vector<std::string>{std::string("Config/Clientname: ") + kChangedElsewhere}
                  : std::vector<std::string>{});
    EXPECT_EQ(unsaved.size(), named.size());
  }
}

// The store compares names without case: another writer's "objective2" is the list's second
// entry, kept beside the store's own addition and loaded under the list's spelling.
TEST(SettingsSave, AnEntryNamedInAnotherLetterCaseIsAnEntryOfTheList) {
  Local local(objectives({{1, "a"}}));
  ASSERT_TRUE(local.store.load(0));
  ptree outside = objectives({{1, "a"}});
  outside.put(ptree::path_type("Objective.objective2", '.'), "X");
  local.writeOutside(outside);
  setObjective(local.store, 2, "Y");
  std::vector<UnsavedChange> unsaved;
  EXPECT_TRUE(local.store.save(unsaved));
  EXPECT_EQ(local.storedObjectives(),
            (std::vector<std::string>{"Objective1=a", "Objective2=X", "Objective3=Y"}));
  local.writeOutside(outside);
  ASSERT_TRUE(local.store.load(0));
  EXPECT_EQ(local.store.getStringLocked("Objective", "Objective2"), "X");
}

// A store that cannot be written at all keeps the changes pending, names them, and stores them
// once it can.
TEST(SettingsSave, AStoreThatCannotBeWrittenKeepsTheChangesPending) {
  Local local(settingsTree({{"Config", "Clientname", "host"}}));
  ASSERT_TRUE(local.store.load(0));
  local.source.refuse_all = true;
  local.store.setStringLocked("Config", "Clientname", "renamed");
  std::vector<UnsavedChange> unsaved;
  EXPECT_FALSE(local.store.save(unsaved));
  EXPECT_TRUE(std::any_of(unsaved.begin(), unsaved.end(), [](const UnsavedChange& change) {
    return change.section == "Config" && change.key == "Clientname";
  }));
  EXPECT_EQ(local.stored("Config", "Clientname"), "host");
  local.source.refuse_all = false;
  EXPECT_TRUE(local.store.save(unsaved));
  EXPECT_EQ(local.stored("Config", "Clientname"), "renamed");
}

// The manager's layer, which the agent reads first, on a state file system that is full at boot:
// it cannot be read until space comes back.
class ManagerLayerOnAFullDisk : public vexlo_test::ReadOnlyTreeSource {
public:
  ManagerLayerOnAFullDisk() : ReadOnlyTreeSource(ptree(), "Remote") {}
  bool read(ptree& tree, std::int32_t mode) override {
    return !disk_full && ReadOnlyTreeSource::read(tree, mode);
  }
  bool disk_full = true;
};

// A load that fails (a layer that cannot be read, or a check that throws half-way) leaves the
// store without what the local layer holds: no save may write that over it, be it the stop's, an
// internal reset's or a console change's. Once a load succeeds, saves store again.
TEST(SettingsSave, NoSaveWritesOverTheStoreAfterALoadFailed) {
  const ptree configured = settingsTree({{"Network", "Destination1Host", "collector.example"},
                                         {"Network", "Destination1Port", "6161"},
                                         {"Objective", "Objective1", "logon failures"},
                                         {"Remote", "WebPort", "6300"},
                                         {"Config", "AgentKey", "3F9A0C17"}});
  struct Failure {
    const char* name;
    std::function<void(ManagerLayerOnAFullDisk&, TestSettings&)> arrange;
  };
  const std::vector<Failure> failures = {
      {"a layer that cannot be read", [](ManagerLayerOnAFullDisk&, TestSettings&) {}},
      {"a check that throws", [](ManagerLayerOnAFullDisk& manager, TestSettings& store) {
         manager.disk_full = false;
         store.schema = [&manager](std::int32_t, Vexlo::SettingsLayer& layer) {
           if (&layer.source() == &manager) {
             throw Vexlo::SettingsException("Config", "schema", "cannot be checked");
           }
           layer.markAllKnown();
         };
       }}};
  struct Save {
    const char* name;
    std::function<bool(Settings&)> save;
  };
  const std::vector<Save> saves = {
      {"the stop", [](Settings& store) { return store.save(); }},
      {"an internal reset",
       [](Settings& store) {
         std::vector<UnsavedChange> unsaved;
         return store.save(unsaved, Settings::SharedChange::kOtherWriterWins);
       }},
      {"a console change", [](Settings& store) {
         store.setStringLocked("Network", "Destination1Host", "other.example");
         return store.save();
       }}};
  for (const Failure& failure : failures) {
    for (const Save& save : saves) {
      SCOPED_TRACE(std::string(failure.name) + ", then " + save.name);
      ManagerLayerOnAFullDisk manager;
      Local local(configured);
      TestSettings& store = local.store;
      store.setDefault("Remote", "WebPort", "6169");
      store.addSource(1, &manager, "Remote", 5000);  // read before the local layer
      failure.arrange(manager, store);
      bool loaded = true;
      try {
        loaded = store.load(0);
      } catch (const Vexlo::SettingsException&) {
        loaded = false;
      }
      EXPECT_FALSE(loaded);
      EXPECT_NE(store.loadFailure(), "");
      vexlo_test::LogCapture log;
      EXPECT_FALSE(save.save(store));
      EXPECT_EQ(local.source.tree(), configured);
      EXPECT_TRUE(log.contains("Settings not saved: their last load failed"));

      manager.disk_full = false;
      store.schema = nullptr;
      ASSERT_TRUE(store.load(0));
      EXPECT_EQ(store.loadFailure(), "");
      EXPECT_EQ(store.getStringLocked("Network", "Destination1Host"), "collector.example");
      store.setStringLocked("Remote", "WebPort", "6301");
      EXPECT_TRUE(store.save());
      EXPECT_EQ(local.stored("Remote", "WebPort"), "6301");
      EXPECT_EQ(local.stored("Network", "Destination1Host"), "collector.example");
    }
  }
}

// A stored value the schema refuses is named once however often the settings are loaded (the
// agent loads a copy at every check interval), named again once it changes, and replaced by the
// default when a console form posts that default.
TEST(SettingsSave, ARefusedStoredValueIsNamedOnceAndAPostedDefaultReplacesIt) {
  Local local(settingsTree({{"Config", "HeartBeat", "70000"}}));
  local.store.schema = [](std::int32_t, Vexlo::SettingsLayer& layer) {
    Vexlo::NumberValidator<> heartbeat(0, 65535);
    layer.validateKey("Config", "HeartBeat", heartbeat);
  };
  vexlo_test::LogCapture log;
  const auto named = [&] {
    std::size_t count = 0;
    for (const auto& record : log.records()) {
      count += record.message.find("Setting Config/HeartBeat refused") != std::string::npos;
    }
    return count;
  };
  for (int load = 0; load < 3; ++load) {
    ASSERT_TRUE(local.store.load(0));
    auto copy = local.store.clone();
    ASSERT_TRUE(copy->load(1));
  }
  EXPECT_EQ(named(), 1u);
  local.writeOutside(settingsTree({{"Config", "HeartBeat", "80000"}}));
  ASSERT_TRUE(local.store.load(0));
  EXPECT_EQ(named(), 2u);
  ASSERT_TRUE(local.store.load(0));
  EXPECT_EQ(named(), 2u);

  // Rewritten as objects rewrite their values: no change, the stored text stays.
  local.store.setIntLocked("Config", "HeartBeat", 10);
  ASSERT_TRUE(local.store.save());
  EXPECT_EQ(local.stored("Config", "HeartBeat"), "80000");
  {
    Vexlo::PostedValues posted;
    local.store.setIntLocked("Config", "HeartBeat", 10);
  }
  ASSERT_TRUE(local.store.save());
  EXPECT_EQ(local.stored("Config", "HeartBeat"), "10");
}

TEST(SettingsSave, AnEntryAfterAGapIsNamedOnce) {
  Local local(objectives({{1, "a"}, {2, "b"}, {4, "d"}, {5, "e"}}));
  vexlo_test::LogCapture log;
  for (int load = 0; load < 2; ++load) {
    ASSERT_TRUE(local.store.load(0));
  }
  std::size_t named = 0;
  for (const auto& record : log.records()) {
    named += record.severity == Vexlo::log::warning &&
             (record.message == "Objective4 follows a gap at Objective3 and is not loaded" ||
              record.message == "Objective5 follows a gap at Objective3 and is not loaded");
  }
  EXPECT_EQ(named, 2u);
}

}  // namespace
