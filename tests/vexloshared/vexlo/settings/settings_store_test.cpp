/*
 * Tests a layered settings store against property trees held in memory. Sources are added to
 * numbered layers, a load passes each layer through a schema hook, and a lookup then takes the
 * policy value (origin SGP), else the local value (LR), else the default (D). Changes stay in the
 * store until save() writes them to the local tree, which the tests read back. Schema hooks,
 * refusals and the strict flag are set before the load they should affect. Plain accessors take a
 * Settings::Lock held by the caller; those ending in Locked take none and are called here while no
 * lock is held.
 */
#include "vexlo/settings/settings.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings_fixture.h"
#include "support/log_capture.h"
#include "vexlo/foundation/formatter.h"
#include "vexlo/settings/settings_source.h"
#include "vexlo/settings/validators.h"

namespace {

using boost::property_tree::ptree;
using testing::ElementsAre;
using testing::Pair;
using Vexlo::PTreeSource;
using Vexlo::Settings;
using vexlo_test::MissingSource;
using vexlo_test::ReadOnlyTreeSource;
using vexlo_test::settingsTree;
using vexlo_test::TestSettings;
using vexlo_test::TwoLayers;
using vexlo_test::UnreadableSource;

// Two sources share layer 2, and the first one that is available supplies the whole layer. An
// empty tree still counts as available: in FirstEmpty the lookup yields nothing, although the
// second source has a Clientname, because sources within a layer are not merged.
TEST(SettingsStore, LayerReadsItsFirstAvailableSourceOnly) {
  struct Case {
    const char* name;
    bool first_available;
    const char* expected;
  };
  for (const auto& c : {Case{"FirstMissing", false, "second"}, Case{"FirstEmpty", true, ""}}) {
    SCOPED_TRACE(c.name);
    MissingSource missing;
    PTreeSource empty;
    ReadOnlyTreeSource second(settingsTree({{"Config", "Clientname", "second"}}), "old");
    TestSettings store;
    // The cast gives both arms of the conditional a common type, since pointers to two different
    // source classes do not convert to each other.
    store.addSource(2, c.first_available ? static_cast<Vexlo::SettingsSource*>(&empty) : &missing,
                    "SGP", 5000);
    store.addSource(2, &second, "SGP", 4000);
    ASSERT_TRUE(store.load(0));
    Settings::Lock lock(store);
    // value_or turns an absent key into an empty string, so the FirstEmpty case expects "" for a
    // key that no source read has supplied.
    EXPECT_EQ(store.getOptionalString(lock, "Config", "Clientname").value_or(""), c.expected);
    // An unavailable source is passed over without a read attempt, so the count stays at zero even
    // when it was first in the layer.
    EXPECT_EQ(missing.reads, 0);
    // The version handed to the schema is that of the source read.
    EXPECT_EQ(store.last_version, c.first_available ? 5000 : 4000);
  }
}

// Clientname is in both trees, UseUTC in the local one and HeartBeat in neither, so the three keys
// cover each step of the lookup order. Whether a key can be written follows from the layer that
// supplied it.
TEST(SettingsStore, PolicyLayerBeatsLocalLayerAndTheOriginSaysSo) {
  TwoLayers layers(
      settingsTree({{"Config", "Clientname", "from-policy"}}),
      settingsTree({{"Config", "Clientname", "from-local"}, {"Config", "UseUTC", "1"}}));
  ASSERT_TRUE(layers.store.load(0));
  Settings::Lock lock(layers.store);
  auto& store = layers.store;
  EXPECT_EQ(store.getString(lock, "Config", "Clientname"), "from-policy");
  EXPECT_EQ(store.getSource(lock, "Config", "Clientname"), "SGP");
  EXPECT_TRUE(store.isReadOnly(lock, "Config", "Clientname"));
  EXPECT_EQ(store.getInt(lock, "Config", "UseUTC"), 1u);
  EXPECT_EQ(store.getSource(lock, "Config", "UseUTC"), "LR");
  EXPECT_FALSE(store.isReadOnly(lock, "Config", "UseUTC"));
  EXPECT_EQ(store.getInt(lock, "Config", "HeartBeat"), 10u);
  EXPECT_EQ(store.getSource(lock, "Config", "HeartBeat"), "D");
  // The section reports read-only because of the policy's Clientname, even though UseUTC in the
  // same section can still be written.
  EXPECT_TRUE(store.isSectionReadOnly(lock, "Config"));
  // A key with neither a value nor a default has no origin to report, so the call throws instead
  // of returning an empty name.
  EXPECT_THROW(store.getSource(lock, "Config", "Nothing"), Vexlo::SettingsException);
}

TEST(SettingsStore, RefusedValueHasNoOriginAndReadsItsDefault) {
  TwoLayers layers{ptree(), settingsTree({{"Config", "HeartBeat", "30"}})};
  // A refusal is entered as the layer's name with the dotted path. The stored 30 is then dropped
  // during the load, and the key behaves as if the local layer had never held it.
  layers.store.refused.insert({"LR", "Config.HeartBeat"});
  ASSERT_TRUE(layers.store.load(0));
  Settings::Lock lock(layers.store);
  EXPECT_EQ(layers.store.getInt(lock, "Config", "HeartBeat"), 10u);
  EXPECT_EQ(layers.store.getSource(lock, "Config", "HeartBeat"), "D");
}

TEST(SettingsStore, KeyTheSchemaDoesNotKnowIsAbsent) {
  TwoLayers layers(ptree(),
                   settingsTree({{"Config", "Clientname", "host"}, {"Config", "Unknown", "x"}}));
  // This hook replaces the fixture's schema and marks just Clientname as known. A key left
  // unmarked after the hook is dropped, so a schema that forgets markKnown loses values that are
  // present in the source.
  layers.store.schema = [](std::int32_t, Vexlo::SettingsLayer& layer) {
    if (layer.getOptionalString("Config", "Clientname")) {
      layer.markKnown("Config", "Clientname");
    }
  };
  ASSERT_TRUE(layers.store.load(0));
  Settings::Lock lock(layers.store);
  EXPECT_TRUE(layers.store.hasKey(lock, "Config", "Clientname"));
  EXPECT_FALSE(layers.store.hasKey(lock, "Config", "Unknown"));
  EXPECT_FALSE(layers.store.getOptionalString(lock, "Config", "Unknown"));
  EXPECT_THROW(layers.store.getString(lock, "Config", "Unknown"),
               Vexlo::SettingsKeyNotFoundException);
}

// The strict flag decides only how a blocked write is reported: with it the caller gets an
// exception, without it the call returns normally. In both modes the policy value and its origin
// stay as they were.
TEST(SettingsStore, WriteToPolicyValueIsDroppedOrRefusedByTheStrictFlag) {
  for (const bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    TwoLayers layers{settingsTree({{"Config", "Clientname", "from-policy"}}), ptree()};
    if (!strict) {
      layers.store.clearStrict();
    }
    ASSERT_TRUE(layers.store.load(0));
    if (strict) {
      try {
        layers.store.setStringLocked("Config", "Clientname", "changed");
        // FAIL() leaves the test at once, so a write that wrongly succeeds in strict mode cannot
        // slip past the catch block.
        FAIL() << "no exception";
      } catch (const Vexlo::SettingsPermissionDeniedException& e) {
        EXPECT_THAT(e.what(), testing::StartsWith("Config,Clientname:"));
      }
    } else {
      EXPECT_NO_THROW(layers.store.setStringLocked("Config", "Clientname", "changed"));
      // Without the strict flag even an empty section name is swallowed quietly, so callers in
      // that mode get no sign that nothing was written.
      EXPECT_NO_THROW(layers.store.setStringLocked("", "Clientname", "changed"));
    }
    EXPECT_EQ(layers.store.getStringLocked("Config", "Clientname"), "from-policy");
    EXPECT_EQ(layers.store.getSourceLocked("Config", "Clientname"), "SGP");
  }
}

// B exists only as a default, and the single layer is read-only, so there is nowhere to put a new
// value. The key therefore reports read-only although no policy sets it, and save() returns false
// for want of a target.
TEST(SettingsStore, WriteWithoutWritableLayerIsRefused) {
  ReadOnlyTreeSource policy(settingsTree({{"Config", "A", "1"}}), "SGP");
  TestSettings store;
  store.setDefault("Config", "B", "2");
  store.addSource(2, &policy, "SGP", 5000);
  ASSERT_TRUE(store.load(0));
  EXPECT_THROW(store.setIntLocked("Config", "B", 3), Vexlo::SettingsPermissionDeniedException);
  EXPECT_TRUE(store.isReadOnlyLocked("Config", "B"));
  EXPECT_FALSE(store.save());
}

TEST(SettingsStore, SettingADefaultMovesItToTheWritableLayer) {
  TwoLayers layers{ptree(), ptree()};
  ASSERT_TRUE(layers.store.load(0));
  // The value written differs from the default of 10, since writing back the value already in
  // force does not count as a change.
  layers.store.setIntLocked("Config", "HeartBeat", 5);
  EXPECT_EQ(layers.store.getSourceLocked("Config", "HeartBeat"), "LR");
  EXPECT_FALSE(layers.store.isReadOnlyLocked("Config", "HeartBeat"));
  EXPECT_EQ(layers.store.getIntLocked("Config", "HeartBeat"), 5u);
}

// Defaults are normally written out by a save, as Delimiter shows at the end. An explicit removal
// has to override that: HeartBeat reads 10 again in the store, yet neither 30 nor 10 may appear in
// the saved tree.
TEST(SettingsStore, RemovedKeyIsLeftOutOfTheNextSaveEvenWithADefault) {
  TwoLayers layers(ptree(), settingsTree({{"Config", "HeartBeat", "30"},
                                          {"Network", "CacheSize", "8"},
                                          {"Config", "UseUTC", "1"}}));
  auto& store = layers.store;
  ASSERT_TRUE(store.load(0));
  store.removeKeyLocked("Config", "HeartBeat");
  store.removeKeyLocked("Network", "CacheSize");
  EXPECT_EQ(store.getSourceLocked("Config", "HeartBeat"), "D");
  EXPECT_EQ(store.getIntLocked("Config", "HeartBeat"), 10u);
  ASSERT_TRUE(store.save());
  const ptree& saved = layers.local.tree();
  EXPECT_FALSE(saved.get_optional<std::string>("Config.HeartBeat"));
  EXPECT_FALSE(saved.get_child_optional("Network")) << "a section left without keys goes";
  EXPECT_EQ(saved.get<std::string>("Config.UseUTC"), "1");
  EXPECT_EQ(saved.get<std::string>("Config.Delimiter"), "tab") << "defaults are saved";
}

// Another writer changed the local layer after the load: the save writes only what this store
// changed itself, so the other writer's changes, additions and removals stay, except where this
// store changed the same value on purpose.
TEST(SettingsStore, SaveKeepsWhatAnotherWriterChangedSinceTheLoad) {
  TwoLayers layers(ptree(), settingsTree({{"Config", "HeartBeat", "30"},
                                          {"Config", "UseUTC", "1"},
                                          {"Network", "Destination1Port", "514"},
                                          {"Objective", "Objective1", "one"}}));
  auto& store = layers.store;
  ASSERT_TRUE(store.load(0));
  // This is a copy of the tree. Writing it back through the source changes the stored content
  // without the store noticing, as another process would.
  ptree outside = layers.local.tree();
  outside.put("Network.Destination1Port", "7777");
  outside.put("Objective.Objective2", "two");
  outside.get_child("Config").erase("UseUTC");
  outside.put("Config.Delimiter", "comma");  // the store held only its default
  // Both sides change HeartBeat: the store loaded 30, the other writer stores 40 and this store
  // sets 5. The store's own pending change wins, so 5 is saved.
  outside.put("Config.HeartBeat", "40");
  ASSERT_TRUE(layers.local.write(outside));
  store.setIntLocked("Config", "HeartBeat", 5);
  store.setStringLocked("Config", "Clientname", "mine");

  // The second save has no new changes to write. It must give the same result, which would fail if
  // the first save left the store treating its stale values, such as port 514 or the default
  // "tab", as changes of its own.
  for (int save = 1; save <= 2; ++save) {
    SCOPED_TRACE(save);
    ASSERT_TRUE(store.save());
    const ptree& saved = layers.local.tree();
    EXPECT_EQ(saved.get<std::string>("Network.Destination1Port"), "7777");
    EXPECT_EQ(saved.get<std::string>("Objective.Objective2"), "two");
    EXPECT_EQ(saved.get<std::string>("Objective.Objective1"), "one");
    EXPECT_FALSE(saved.get_optional<std::string>("Config.UseUTC"));
    EXPECT_EQ(saved.get<std::string>("Config.Delimiter"), "comma");
    EXPECT_EQ(saved.get<std::string>("Config.HeartBeat"), "5") << "this store's own change";
    EXPECT_EQ(saved.get<std::string>("Config.Clientname"), "mine");
  }
  // A change made after a save is written by the next one, over what others wrote since.
  outside = layers.local.tree();
  // The earlier change to 5 has already been saved and is no longer pending, so the 60 written
  // from outside survives the next save even though the store itself still holds 5.
  outside.put("Config.HeartBeat", "60");
  ASSERT_TRUE(layers.local.write(outside));
  store.removeKeyLocked("Config", "Clientname");
  ASSERT_TRUE(store.save());
  EXPECT_EQ(layers.local.tree().get<std::string>("Config.HeartBeat"), "60");
  EXPECT_FALSE(layers.local.tree().get_optional<std::string>("Config.Clientname"));
}

// A stored value the schema refuses runs as its default, with a warning that names it, and the
// save leaves the stored text as it was until the value is changed.
TEST(SettingsStore, RefusedStoredValueIsNamedAndKeptInTheStore) {
  TwoLayers layers(ptree(), settingsTree({{"Config", "HeartBeat", "70000"}}));
  layers.store.schema = [](std::int32_t, Vexlo::SettingsLayer& layer) {
    Vexlo::NumberValidator<> heartbeat(0, 65535);
    layer.validateKey("Config", "HeartBeat", heartbeat);
  };
  // The capture has to exist before the load, because the warning is logged while the schema
  // checks the layer.
  vexlo_test::LogCapture log;
  ASSERT_TRUE(layers.store.load(0));
  EXPECT_EQ(layers.store.getIntLocked("Config", "HeartBeat"), 10u);
  bool warned = false;
  for (const auto& record : log.records()) {
    // All the parts must occur in one record: the path, the default now in force and the upper
    // limit that 70000 exceeded. Pieces spread over several messages would not count.
    warned = warned || (record.severity == Vexlo::log::warning &&
                        record.message.find("Config/HeartBeat") != std::string::npos &&
                        record.message.find("\"10\"") != std::string::npos &&
                        record.message.find("65535") != std::string::npos);
  }
  EXPECT_TRUE(warned) << "no warning names the value, the reason and the default";
  // Writing back the value in force, as pages and objects rewrite whole groups, is no change.
  layers.store.setIntLocked("Config", "HeartBeat", 10);
  ASSERT_TRUE(layers.store.save());
  EXPECT_EQ(layers.local.tree().get<std::string>("Config.HeartBeat"), "70000");
  // 20 differs from the 10 in force, so this is a real change and replaces the stored 70000 at the
  // next save.
  layers.store.setIntLocked("Config", "HeartBeat", 20);
  ASSERT_TRUE(layers.store.save());
  EXPECT_EQ(layers.local.tree().get<std::string>("Config.HeartBeat"), "20");
}

// HeartBeat has no stored value here, so there is nothing to remove: strict mode throws and the
// other mode ignores the call. The default stays readable as "10" either way. The try variants
// report a missing key or section by returning false, in strict mode too.
TEST(SettingsStore, RemovingADefaultIsRefused) {
  for (const bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    TwoLayers layers{ptree(), ptree()};
    if (!strict) {
      layers.store.clearStrict();
    }
    ASSERT_TRUE(layers.store.load(0));
    Settings::Lock lock(layers.store);
    if (strict) {
      EXPECT_THROW(layers.store.removeKey(lock, "Config", "HeartBeat"),
                   Vexlo::SettingsPermissionDeniedException);
    } else {
      EXPECT_NO_THROW(layers.store.removeKey(lock, "Config", "HeartBeat"));
    }
    EXPECT_EQ(layers.store.getString(lock, "Config", "HeartBeat"), "10");
    EXPECT_FALSE(layers.store.tryRemoveKey(lock, "Config", "Missing"));
    EXPECT_FALSE(layers.store.tryRemoveSection(lock, "Nowhere"));
  }
}

// Log mixes a local key with a policy key. The removal is refused with an exception naming the
// policy key, and the writable Log1 is still there afterwards, so a refused call does not leave
// the section half removed.
TEST(SettingsStore, RemoveSectionStopsAtAReadOnlyKey) {
  TwoLayers layers(settingsTree({{"Log", "Log2", "policy"}}),
                   settingsTree({{"Log", "Log1", "local"}, {"Filter", "Filter1", "f"}}));
  ASSERT_TRUE(layers.store.load(0));
  Settings::Lock lock(layers.store);
  try {
    layers.store.removeSection(lock, "Log");
    FAIL() << "no exception";
  } catch (const Vexlo::SettingsPermissionDeniedException& e) {
    EXPECT_EQ(e.key(), "Log.Log2");
  }
  EXPECT_EQ(layers.store.getString(lock, "Log", "Log1"), "local");
  EXPECT_TRUE(layers.store.tryRemoveSection(lock, "Filter"));
  EXPECT_FALSE(layers.store.hasSection(lock, "Filter"));
}

// Index 0 is optional: it is included when present, and its absence does not end the scan. From 1
// on, the first missing number does, so keys 0, 1 and 3 give 0 and 1, while keys 0 and 2 give only
// 0.
TEST(SettingsStore, IndexedValuesStopAtTheFirstGapFromOne) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"FromOne", {"Objective1", "Objective2"}, {"Objective1", "Objective2"}},
      {"FromZeroWithGap", {"Objective0", "Objective1", "Objective3"}, {"Objective0", "Objective1"}},
      {"GapAtOne", {"Objective0", "Objective2"}, {"Objective0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ptree local;
    for (const auto& key : c.keys) {
      local.put("Objective." + key, "v-" + key);
    }
    TwoLayers layers{ptree(), local};
    ASSERT_TRUE(layers.store.load(0));
    Settings::Lock lock(layers.store);
    std::vector<std::string> names;
    for (const auto& [name, value] :
         layers.store.getIndexedValues(lock, "Objective", "Objective")) {
      EXPECT_EQ(value, "v-" + name);
      names.push_back(name);
    }
    EXPECT_EQ(names, c.expected);
  }
}

// Key listing merges stored values with defaults, but value listing covers stored values only.
// HeartBeat exists just as a default, so its name is listed while its "10" is not.
TEST(SettingsStore, EnumerationFollowsTheValuesAndTheDefaults) {
  TwoLayers layers{ptree(), settingsTree({{"Config", "HeartBeatFile", "1"}})};
  ASSERT_TRUE(layers.store.load(0));
  Settings::Lock lock(layers.store);
  auto& store = layers.store;
  EXPECT_THAT(store.getKeys(lock, "Config", "Heart"), ElementsAre("HeartBeat", "HeartBeatFile"));
  EXPECT_THAT(store.getValuesWithPrefix(lock, "Config", "Heart"), ElementsAre("1"));
  EXPECT_THROW(store.getKeys(lock, "Nowhere", ""), Vexlo::SettingsSectionNotFoundException);
  // A section known only through a default is enough for getKeys, yet getValuesWithPrefix still
  // treats it as not found.
  layers.store.setDefault("Remote", "WebPort", "6161");
  EXPECT_THAT(store.getKeys(lock, "Remote", ""), ElementsAre("WebPort"));
  EXPECT_THROW(store.getValuesWithPrefix(lock, "Remote", ""),
               Vexlo::SettingsSectionNotFoundException);
}

// Text that is not a number makes getInt throw and getOptionalInt come back empty. Neither falls
// back to the default of 10, so an empty result does not prove that the key is absent.
TEST(SettingsStore, ConversionFailuresNameTheValue) {
  TwoLayers layers{ptree(), settingsTree({{"Config", "HeartBeat", "ten"}})};
  ASSERT_TRUE(layers.store.load(0));
  Settings::Lock lock(layers.store);
  EXPECT_THROW(layers.store.getInt(lock, "Config", "HeartBeat"), Vexlo::SettingsBadDataException);
  EXPECT_FALSE(layers.store.getOptionalInt(lock, "Config", "HeartBeat"))
      << "no fall-back to the default once the values hold the key";
}

TEST(SettingsStore, ExceptionTextsCarrySectionAndKey) {
  // The text has the form section, comma, key, colon, message. The comma stays when there is no
  // key.
  EXPECT_STREQ(Vexlo::SettingsSectionNotFoundException("Objective").what(),
               "Objective,:Section does not exist");
  EXPECT_STREQ(Vexlo::SettingsKeyNotFoundException("Config", "A").what(), "Config,A:Key not found");
  EXPECT_STREQ(Vexlo::SettingsPermissionDeniedException("Config", "A").what(),
               "Config,A:Insufficient permissions to read/write to this key");
}

TEST(SettingsStore, DumpOfAnEmptyStoreIsOneDefaultLine) {
  TestSettings store;
  Settings::Lock lock(store);
  EXPECT_EQ(store.toString(lock), "  = \"\" [Default]\n");
}

// Keys with a default come first, in the order of the defaults but with their current value and
// origin, so HeartBeat shows 3 from LR. Keys without a default follow, and here the local Extra
// precedes the policy's RateLimit, so layer priority does not set the order.
TEST(SettingsStore, DumpListsDefaultsFirstWithTheirOrigins) {
  TwoLayers layers(settingsTree({{"Network", "RateLimit", "5"}}),
                   settingsTree({{"Config", "Extra", "x"}, {"Config", "HeartBeat", "3"}}));
  ASSERT_TRUE(layers.store.load(0));
  Settings::Lock lock(layers.store);
  EXPECT_EQ(layers.store.toString(lock),
            "Config.HeartBeat  = \"3\" [LR]\n"
            "Config.Delimiter  = \"tab\" [Default]\n"
            "Config.Extra  = \"x\" [LR]\n"
            "Network.RateLimit  = \"5\" [SGP]\n");
}

// The middle layer fails to read, which stops the load there: A from the layer before it stays
// usable, B from the layer after it is never reached, and neither completion counter moves. A
// failed load can thus leave the store partly filled.
TEST(SettingsStore, FailedReadEndsTheLoadWithTheLayersReadBefore) {
  ReadOnlyTreeSource policy(settingsTree({{"Config", "A", "1"}}), "SGP");
  UnreadableSource broken;
  PTreeSource local(settingsTree({{"Config", "B", "2"}}), "LR");
  TestSettings store;
  store.addSource(2, &policy, "SGP", 5000);
  store.addSource(3, &broken, "AGP", 5000);
  store.addSource(4, &local, "LR", 0);
  EXPECT_FALSE(store.load(0));
  EXPECT_EQ(store.loaded, 0);
  EXPECT_EQ(store.load_completed, 0);
  EXPECT_EQ(store.getStringLocked("Config", "A"), "1");
  EXPECT_THROW(store.getStringLocked("Config", "B"), Vexlo::SettingsKeyNotFoundException);
}

// Having no sources is not an error. The load succeeds and both counters advance once, unlike
// after a failed read.
TEST(SettingsStore, LoadWithoutSourcesSucceedsEmpty) {
  TestSettings store;
  EXPECT_TRUE(store.load(0));
  EXPECT_EQ(store.loaded, 1);
  EXPECT_EQ(store.load_completed, 1);
  Settings::Lock lock(store);
  EXPECT_FALSE(store.hasSection(lock, "Config"));
}

// An empty name in addSource makes the source's own describe() text the origin shown for its
// values.
TEST(SettingsStore, UnnamedSourceIsNamedByItsDescription) {
  PTreeSource local(settingsTree({{"Config", "A", "1"}}), "Local");
  TestSettings store;
  store.addSource(4, &local, "", 0);
  ASSERT_TRUE(store.load(0));
  EXPECT_EQ(store.getSourceLocked("Config", "A"), "PTreeSource:Local");
}

TEST(SettingsStore, SchemaOfAnUnversionedSourceComesFromItsContent) {
  // The source is added with version 0, so the version passed to the schema is taken from the
  // Config.schema value in the tree. A nonzero version given to addSource is used as it is.
  PTreeSource local(settingsTree({{"Config", "schema", "4000"}}), "LR");
  TestSettings store;
  store.addSource(4, &local, "LR", 0);
  ASSERT_TRUE(store.load(0));
  EXPECT_EQ(store.last_version, 4000);
}

TEST(SettingsStore, EqualsIgnoresOrderIgnoredSectionsAndLinkedKeys) {
  // The source is first in the returned pair, so it is destroyed after the store that was given a
  // raw pointer to it. The check inside has to be an EXPECT, because an ASSERT would return
  // without a value.
  auto make = [](std::initializer_list<vexlo_test::SettingValue> local) {
    auto source = std::make_unique<PTreeSource>(settingsTree(local), "LR");
    auto store = std::make_unique<TestSettings>();
    store->ignoreSection("Status");
    store->addLinkedKeys({"Config", "AgentKey"}, {{"VAM", "VAM1AuthKey"}});
    store->addSource(4, source.get(), "LR", 0);
    EXPECT_TRUE(store->load(0));
    return std::make_pair(std::move(source), std::move(store));
  };
  // Against this store, the second one has a different AgentKey (K2), so both that key and the
  // linked VAM1AuthKey are left out of the comparison. The fourth has the same AgentKey, so C1
  // against C2 counts. In the third, the unlinked X differs, and that alone makes it unequal.
  auto a = make({{"Config", "AgentKey", "K1"},
                 {"VAM", "VAM1AuthKey", "C1"},
                 {"Config", "X", "1"},
                 {"Status", "Bookmark", "1"}});
  auto same = make({{"Config", "X", "1"},
                    {"VAM", "VAM1AuthKey", "C2"},
                    {"Config", "AgentKey", "K2"},
                    {"Status", "Bookmark", "2"}});
  auto other =
      make({{"Config", "X", "2"}, {"VAM", "VAM1AuthKey", "C2"}, {"Config", "AgentKey", "K2"}});
  auto same_key =
      make({{"Config", "AgentKey", "K1"}, {"VAM", "VAM1AuthKey", "C2"}, {"Config", "X", "1"}});
  EXPECT_TRUE(a.second->lockedEquals(*same.second));
  EXPECT_FALSE(a.second->lockedEquals(*other.second));
  EXPECT_FALSE(a.second->lockedEquals(*same_key.second))
      << "with the same agent key, a different linked value is a difference";
}

// The copy takes over the values but reports D for all it is asked about until it loads for
// itself. It reads from the same sources as the original, so a later change to the local tree
// reaches it on its next load.
TEST(SettingsStore, CloneCarriesValuesButNoOrigins) {
  TwoLayers layers{settingsTree({{"Config", "A", "1"}}), settingsTree({{"Config", "B", "2"}})};
  ASSERT_TRUE(layers.store.load(0));
  std::unique_ptr<Settings> copy;
  {
    Settings::Lock lock(layers.store);
    copy = layers.store.clone();
  }
  EXPECT_EQ(copy->getSourceLocked("Config", "A"), "D");
  EXPECT_TRUE(layers.store.lockedEquals(*copy));
  ASSERT_TRUE(copy->load(1));
  EXPECT_EQ(copy->getSourceLocked("Config", "A"), "SGP");
  EXPECT_TRUE(layers.store.lockedEquals(*copy));
  layers.local.write(settingsTree({{"Config", "B", "3"}}));
  ASSERT_TRUE(copy->load(1));
  EXPECT_FALSE(layers.store.lockedEquals(*copy));
}

// An import replaces what the next save writes, not what lookups return. Old, the stored HeartBeat
// of 7 and the unsaved Changed all vanish from the saved tree, which holds the defaults plus the
// imported RateLimit. The following load brings the new content into the store and clears the
// imported flag.
TEST(SettingsStore, ImportThenSaveWritesDefaultsAndTheImportedContent) {
  TwoLayers layers{ptree(), settingsTree({{"Config", "Old", "1"}, {"Config", "HeartBeat", "7"}})};
  auto& store = layers.store;
  ASSERT_TRUE(store.load(0));
  store.setStringLocked("Config", "Changed", "not saved");
  PTreeSource pushed(settingsTree({{"Network", "RateLimit", "100"}}), "pushed");
  ASSERT_TRUE(store.importFrom(pushed, false, false));
  EXPECT_TRUE(store.isImported());
  EXPECT_EQ(store.getStringLocked("Config", "Old"), "1") << "values wait for the next load";
  ASSERT_TRUE(store.save());
  ptree expected = settingsTree({{"Config", "HeartBeat", "10"},
                                 {"Config", "Delimiter", "tab"},
                                 {"Network", "RateLimit", "100"}});
  // Equality of property trees depends on the order of children, so this also fixes that the
  // defaults are written ahead of the imported section.
  EXPECT_EQ(layers.local.tree(), expected);
  ASSERT_TRUE(store.load(0));
  EXPECT_FALSE(store.isImported());
  EXPECT_EQ(store.getIntLocked("Network", "RateLimit"), 100u);
}

TEST(SettingsStore, StrictImportLetsTheSchemaRefusalThrough) {
  TwoLayers layers{ptree(), settingsTree({{"Network", "RateLimit", "5"}})};
  layers.store.schema = [](std::int32_t, Vexlo::SettingsLayer& layer) {
    Vexlo::NumberValidator<0, 1, 1> flag;
    layer.validateNetworkKey("RateLimit", flag);
    layer.markAllKnown();
  };
  ASSERT_TRUE(layers.store.load(0));
  PTreeSource pushed(settingsTree({{"Network", "RateLimit", "100"}}), "pushed");
  // The second argument decides whether a schema refusal reaches the caller. When it does, the
  // import is abandoned and the store is not marked as imported; with false, the same content is
  // accepted.
  EXPECT_THROW(layers.store.importFrom(pushed, true, true), Vexlo::ValidationException);
  EXPECT_FALSE(layers.store.isImported());
  EXPECT_TRUE(layers.store.importFrom(pushed, false, true));
}

// An export writes the values in force, defaults included, so the writable target receives
// HeartBeat although no source held it.
TEST(SettingsStore, ExportToReadOnlyTargetWritesNothing) {
  TwoLayers layers{ptree(), settingsTree({{"Config", "A", "1"}})};
  ASSERT_TRUE(layers.store.load(0));
  ReadOnlyTreeSource target(ptree(), "target");
  EXPECT_FALSE(layers.store.exportTo(target));
  EXPECT_TRUE(target.tree().empty());
  PTreeSource writable;
  ASSERT_TRUE(layers.store.exportTo(writable));
  EXPECT_EQ(writable.tree().get<std::string>("Config.A"), "1");
  EXPECT_EQ(writable.tree().get<std::string>("Config.HeartBeat"), "10");
}

TEST(SettingsStore, BufferSourceCarriesADocumentBothWays) {
  Vexlo::JSONFormatter json;
  Vexlo::BufferSource buffer(json);
  TwoLayers layers{ptree(), settingsTree({{"Config", "A", "1"}})};
  ASSERT_TRUE(layers.store.load(0));
  ASSERT_TRUE(layers.store.exportTo(buffer));
  EXPECT_THAT(buffer.str(), testing::HasSubstr("\"A\": \"1\""));
  ptree first;
  ASSERT_TRUE(buffer.read(first, 0));
  EXPECT_EQ(first.get<std::string>("Config.HeartBeat"), "10");
  ptree second;
  EXPECT_THROW(buffer.read(second, 0), Vexlo::FormatterException) << "a read consumes the buffer";
  // The number is unquoted, but a property tree keeps its data as text, so it is saved as the
  // string "100".
  const std::string document = R"({"Network": {"RateLimit": 100}})";
  buffer.setText(document);
  ASSERT_TRUE(layers.store.importFrom(buffer, true, false));
  // The text remains available through str() after the import has read it.
  EXPECT_EQ(buffer.str(), document);
  ASSERT_TRUE(layers.store.save());
  EXPECT_EQ(layers.local.tree().get<std::string>("Network.RateLimit"), "100");
}

TEST(SettingsStore, TreeDumpRendersObjectsAndArrays) {
  ptree tree = settingsTree({{"Config", "Clientname", "host"}});
  ptree list;
  // Children with empty names are how a property tree represents an array, and the dump renders
  // them in brackets without keys.
  list.push_back({"", ptree("a")});
  list.push_back({"", ptree("b")});
  tree.add_child("List", list);
  EXPECT_EQ(Settings::treeToString(tree),
            "{\n"
            "  \"Config\": \n"
            "  {\n"
            "    \"Clientname\":     \"host\"\n"
            "  },\n"
            "  \"List\": \n"
            "  [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(Settings::treeToString(ptree()), "{ <empty ptree> }\n");
}

// The description is the type name, then a colon and the name if there is one, then a suffix for a
// source that cannot be written. It matters beyond logging, since it can serve as the origin of a
// value.
TEST(SettingsStore, SourcesDescribeThemselves) {
  EXPECT_EQ(PTreeSource(ptree(), "Remote").describe(), "PTreeSource:Remote");
  EXPECT_EQ(PTreeSource().describe(), "PTreeSource");
  EXPECT_EQ(Vexlo::SettingsPTreeSource().describe(), "PTreeSource");
  EXPECT_EQ(ReadOnlyTreeSource(ptree(), "SGP").describe(), "PTreeSource:SGP (ReadOnly)");
  EXPECT_EQ(Settings::makeIndexedName("Destination", 12, "TLSAuthKey"), "Destination12TLSAuthKey");
}

}  // namespace
