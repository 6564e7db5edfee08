/*
 * Checks how one settings layer validates its values and how the outcome decides what the merged
 * store shows. Some tests build a SettingsLayer directly from defaults, a source and a tree;
 * others load a store whose schema hook calls the layer's validate methods. The set of known keys
 * links the two: a value missing from a layer stays unknown there, so the next layer can supply
 * it, while an invalid one is replaced on the spot. The rest covers strict and throwing layers,
 * recorded messages, numbered keys and removal.
 */
#include "vexlo/settings/settings_layer.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings_fixture.h"
#include "vexlo/settings/settings.h"
#include "vexlo/settings/settings_source.h"
#include "vexlo/settings/validators.h"

namespace {

using boost::property_tree::ptree;
using testing::ElementsAre;
using testing::Pair;
using Vexlo::PTreeSource;
using Vexlo::Settings;
using Vexlo::SettingsLayer;
using vexlo_test::ReadOnlyTreeSource;
using vexlo_test::settingsTree;
using vexlo_test::TestSettings;

using HeartBeatValidator = Vexlo::NumberValidator<0, 0, 0>;

// Returns the validator's own reason for refusing a text, so the exception test need not repeat
// its wording. The bounds must match those used there. An accepted text gives an empty result.
std::string refusalOf(const std::string& text) {
  HeartBeatValidator validator(1, 60);
  validator.setText(text);
  try {
    validator.validate();
  } catch (const Vexlo::ValidationException& e) {
    return e.what();
  }
  return "";
}

// The two layers, with a schema that checks Config/HeartBeat (1..60, default 10) in each.
struct CheckedLayers : vexlo_test::TwoLayers {
  CheckedLayers(const ptree& policy_tree, const ptree& local_tree)
      : TwoLayers(policy_tree, local_tree) {
    // Setting the hook replaces the base behaviour of marking every value known, so here it is
    // validateKey alone that decides what each layer contributes.
    store.schema = [](std::int32_t, SettingsLayer& layer) {
      HeartBeatValidator validator(1, 60);
      layer.validateKey("Config", "HeartBeat", validator);
    };
  }
};

TEST(SettingsLayer, ValidateKeyRevertsOrDefersToTheNextLayer) {
  struct Case {
    const char* name;
    std::optional<std::string> policy;
    std::optional<std::string> local;
    std::uint32_t value;
    const char* origin;
  };
  // Missing and invalid differ. With no policy value, the local 30 is used; with "abc" in the
  // policy, that layer takes the default 10 and still wins, so the local 30 is not reached and the
  // origin reads SGP. The origin "D" means that no layer held the value.
  const Case cases[] = {
      {"MissingInPolicyTakenFromLocal", std::nullopt, "30", 30, "LR"},
      {"MissingEverywhereReadsTheDefault", std::nullopt, std::nullopt, 10, "D"},
      {"InvalidInPolicyRevertsThere", "abc", "30", 10, "SGP"},
      {"ValidInPolicyWins", "20", "30", 20, "SGP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ptree policy;
    ptree local;
    // An empty optional leaves the key out of the tree altogether, which is not the same as
    // storing an empty text.
    if (c.policy) {
      policy.put("Config.HeartBeat", *c.policy);
    }
    if (c.local) {
      local.put("Config.HeartBeat", *c.local);
    }
    CheckedLayers layers(policy, local);
    ASSERT_TRUE(layers.store.load(0));
    EXPECT_EQ(layers.store.getIntLocked("Config", "HeartBeat"), c.value);
    EXPECT_EQ(layers.store.getSourceLocked("Config", "HeartBeat"), c.origin);
  }
}

TEST(SettingsLayer, MissingValueTakesItsDefaultWithoutBecomingKnown) {
  ptree defaults = settingsTree({{"Config", "HeartBeat", "10"}});
  PTreeSource source;
  SettingsLayer layer(defaults, source, ptree(), false, false);
  HeartBeatValidator validator(1, 60);
  layer.validateKey("Config", "HeartBeat", validator);
  layer.validateKey("Config", "NoDefault", validator);
  EXPECT_EQ(layer.getString("Config", "HeartBeat"), "10");
  // With no default to fall back on, the value stays absent and does not turn into an empty text.
  EXPECT_FALSE(layer.getOptionalString("Config", "NoDefault"));
  // The default can be read from the layer but is not claimed by it; this is what lets a later
  // layer's value through in the merge.
  EXPECT_TRUE(layer.knownKeys().empty());
}

// A default passed in the call counts as the layer's own value only where it can be stored. Both
// layers read 15, but only the writable one marks the key known.
TEST(SettingsLayer, ValidateKeyWithDefaultMarksMissingValueKnownOnlyWhenWritable) {
  ptree defaults;
  PTreeSource writable;
  ReadOnlyTreeSource read_only(ptree(), "SGP");
  // The casts give both pointers the common base type that the initializer list needs.
  for (Vexlo::SettingsSource* source : {static_cast<Vexlo::SettingsSource*>(&writable),
                                        static_cast<Vexlo::SettingsSource*>(&read_only)}) {
    SCOPED_TRACE(source->describe());
    SettingsLayer layer(defaults, *source, ptree(), false, false);
    HeartBeatValidator validator(1, 60);
    layer.validateKeyWithDefault("Config", "HeartBeat", validator, "15");
    EXPECT_EQ(layer.getString("Config", "HeartBeat"), "15");
    EXPECT_EQ(layer.knownKeys().contains("Config.HeartBeat"), source->isWritable());
  }
}

// Because the writable layer marks the passed default as known, the merged value has the origin LR
// and not D, and the save writes 15 into a source that started empty.
TEST(SettingsLayer, DefaultGivenByTheSchemaIsSavedToTheLocalLayer) {
  PTreeSource local(ptree(), "LR");
  TestSettings store;
  store.schema = [](std::int32_t, SettingsLayer& layer) {
    HeartBeatValidator validator(1, 60);
    layer.validateKeyWithDefault("Config", "HeartBeat", validator, "15");
  };
  store.addSource(4, &local, "LR", 0);
  ASSERT_TRUE(store.load(0));
  EXPECT_EQ(store.getSourceLocked("Config", "HeartBeat"), "LR");
  ASSERT_TRUE(store.save());
  EXPECT_EQ(local.tree().get<std::string>("Config.HeartBeat"), "15");
}

TEST(SettingsLayer, InvalidValuesAreRecordedWithTheirSectionNumber) {
  ptree defaults;
  PTreeSource source;
  SettingsLayer layer(defaults, source,
                      settingsTree({{"VAM", "VAM1Port", "x"}, {"Status", "Flag", "y"}}), false,
                      true);
  HeartBeatValidator validator(1, 60);
  // The fallback 6162 lies outside the validator's 1 to 60 and is still taken: a default passed in
  // the call is not checked itself, and only the refused "x" is recorded.
  layer.validateKeyWithDefault("VAM", "VAM1Port", validator, "6162");
  layer.validateKey("Status", "Flag", validator);
  ASSERT_EQ(layer.messages().size(), 2u);
  // The code depends on the section, not on the key or the fault: VAM gives 10 and Status 16, and
  // the import test below gets 1 for Config.
  EXPECT_EQ(layer.messages()[0].code, 10);
  EXPECT_EQ(layer.messages()[1].code, 16);
  EXPECT_THAT(layer.messages()[0].time,
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(layer.getString("VAM", "VAM1Port"), "6162");
  EXPECT_EQ(layer.getString("Status", "Flag"), "y") << "no default: the value stays";
}

// The pushed 999 exceeds 60, so the import puts the default 10 in its place and records one
// message with Config's code.
TEST(SettingsLayer, ImportRecordsItsMessagesInTheStore) {
  CheckedLayers layers{ptree(), ptree()};
  ASSERT_TRUE(layers.store.load(0));
  // The first load must leave no messages, or the count after the import would not show what the
  // import added.
  EXPECT_TRUE(layers.store.getValidationMessages().empty());
  PTreeSource pushed(settingsTree({{"Config", "HeartBeat", "999"}}), "pushed");
  ASSERT_TRUE(layers.store.importFrom(pushed, false, true));
  const auto messages = layers.store.getValidationMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].code, 1);
  ASSERT_TRUE(layers.store.save());
  // The save writes the replacement, so the refused 999 never reaches the local layer.
  EXPECT_EQ(layers.local.tree().get<std::string>("Config.HeartBeat"), "10");
}

// A throwing layer reports through the exception alone: the refused value is not replaced by its
// default and no message is recorded.
TEST(SettingsLayer, ThrowOnInvalidNamesTheKeyAndTheReason) {
  ptree defaults = settingsTree({{"Config", "HeartBeat", "10"}});
  PTreeSource source;
  const std::string reason = refusalOf("abc");
  // An empty reason would mean the validator had accepted "abc", and the comparisons below would
  // then prove nothing.
  ASSERT_FALSE(reason.empty());
  SettingsLayer layer(defaults, source, settingsTree({{"Config", "HeartBeat", "abc"}}), false,
                      true);
  layer.setThrowOnInvalid(true);
  HeartBeatValidator validator(1, 60);
  try {
    layer.validateKey("Config", "HeartBeat", validator);
    FAIL() << "no exception";
  } catch (const Vexlo::ValidationException& e) {
    EXPECT_EQ(std::string(e.what()), "Config : HeartBeat : " + reason);
  }
  // This second call is refused as well only because the first exception left "abc" in the tree.
  try {
    layer.validateKeyWithDefault("Config", "HeartBeat", validator, "10");
    FAIL() << "no exception";
  } catch (const Vexlo::ValidationException& e) {
    EXPECT_EQ(std::string(e.what()), "Config:HeartBeat" + reason);
  }
  EXPECT_EQ(layer.getString("Config", "HeartBeat"), "abc");
  EXPECT_TRUE(layer.messages().empty());
}

// The section is implied, so only the key is passed. A lenient layer answers false for a missing
// and for an invalid value alike; a strict one, made by the fourth constructor argument, throws on
// the invalid value.
TEST(SettingsLayer, ValidateNetworkKeyThrowsOnlyOnAStrictLayer) {
  ptree defaults;
  PTreeSource source;
  const ptree tree = settingsTree({{"Network", "Good", "5"}, {"Network", "Bad", "500"}});
  SettingsLayer lenient(defaults, source, tree, false, false);
  SettingsLayer strict(defaults, source, tree, true, false);
  HeartBeatValidator validator(1, 60);
  EXPECT_FALSE(lenient.validateNetworkKey("Missing", validator));
  EXPECT_TRUE(lenient.validateNetworkKey("Good", validator));
  EXPECT_FALSE(lenient.validateNetworkKey("Bad", validator));
  EXPECT_TRUE(strict.validateNetworkKey("Good", validator));
  EXPECT_THROW(strict.validateNetworkKey("Bad", validator), Vexlo::ValidationException);
  // This check does not mark keys as known, not even the valid "Good".
  EXPECT_TRUE(strict.knownKeys().empty());
}

// A missing number 0 is not a gap, so a list may begin at 1. After that the first missing number
// ends it: with Log0, Log1 and Log3 present, the search stops at Log2 and Log3 is left out.
TEST(SettingsLayer, IndexedValuesStartAtZeroOrOneAndStopAtTheFirstGap) {
  ptree defaults;
  PTreeSource source;
  SettingsLayer from_one(defaults, source,
                         settingsTree({{"Log", "Log1", "a"}, {"Log", "Log2", "b"}}), false, false);
  SettingsLayer gap(
      defaults, source,
      settingsTree({{"Log", "Log0", "z"}, {"Log", "Log1", "a"}, {"Log", "Log3", "c"}}), false,
      false);
  EXPECT_THAT(from_one.getIndexedValues("Log", "Log"),
              ElementsAre(Pair("Log1", "a"), Pair("Log2", "b")));
  EXPECT_THAT(gap.getIndexedValues("Log", "Log"),
              ElementsAre(Pair("Log0", "z"), Pair("Log1", "a")));
  EXPECT_TRUE(gap.getIndexedValues("Filter", "Filter").empty());
}

TEST(SettingsLayer, IndexedFormatsStopAtTheFirstMissingOne) {
  ptree defaults;
  PTreeSource source;
  SettingsLayer layer(defaults, source,
                      settingsTree({{"Network", "Destination1Format", "2"},
                                    {"Network", "Destination3Format", "1"},
                                    {"Network", "FileOutput1Format", "x"}}),
                      false, false);
  // Destination2Format is missing, so the 1 held by Destination3Format is not reached.
  EXPECT_THAT(layer.getIndexedFormats("Destination"), ElementsAre(2u));
  // A format that is not a number ends the list just as a missing one does.
  EXPECT_TRUE(layer.getIndexedFormats("FileOutput").empty());
}

TEST(SettingsLayer, MarkingAndRemovingKeys) {
  ptree defaults;
  PTreeSource source;
  SettingsLayer empty(defaults, source, ptree(), false, false);
  empty.markAllKnown();
  // Marking an empty tree still leaves one entry in the set, the empty text, so the set itself is
  // not empty.
  EXPECT_THAT(empty.knownKeys(), ElementsAre(""));

  SettingsLayer layer(defaults, source,
                      settingsTree({{"Network", "SyslogDest", "13"}, {"Config", "A", "1"}}), false,
                      false);
  layer.markSectionKnown("Network");
  // Marking a section that does not exist adds nothing, as the single known key below shows.
  layer.markSectionKnown("Nowhere");
  EXPECT_TRUE(layer.isSyslogDestKnown());
  EXPECT_THAT(layer.knownKeys(), ElementsAre("Network.SyslogDest"));
  // Removal takes the key out of both the tree and the known set; the checks below look at each.
  layer.removeKey("Network", "SyslogDest");
  layer.removeKey("Nowhere", "A");
  EXPECT_FALSE(layer.isSyslogDestKnown());
  EXPECT_FALSE(layer.getOptionalString("Network", "SyslogDest"));
  // Config/A is still there, so removing "A" from a section that does not exist did not touch the
  // key of the same name elsewhere.
  EXPECT_EQ(layer.getInt("Config", "A"), 1u);
  // A missing number reads as 0, so getInt cannot tell an absent value from a stored zero.
  EXPECT_EQ(layer.getInt("Config", "Missing"), 0u);
  layer.clear();
  EXPECT_TRUE(layer.tree().empty());
}

}  // namespace
