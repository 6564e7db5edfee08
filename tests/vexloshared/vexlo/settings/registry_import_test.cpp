// The import of the sibling log agent's settings into the local layer's key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oslayer/registry/registry.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexlo/platform/win_registry.h"
#include "vexlo/settings/registry_source.h"

namespace {

namespace reg = oslayer::registry;
using boost::property_tree::ptree;
using testing::ElementsAre;
using testing::Pair;
using Vexlo::RegistrySource;
using Vexlo::WinRegistry;
using vexlo_test::seedRegistry;

// The hive is not part of the path: dwordOf passes HKEY_LOCAL_MACHINE separately. The renumbering
// test appends a case name to both constants, so each case there works on keys of its own.
const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";
const std::string kSibling = "SOFTWARE\\Quorvane\\Lumbra";

using Values = vexlo_test::RegistryValues;

// Creates key\section and stores each value as text.

// The values of key\section in registry order, as the settings read them.
Values valuesOf(const std::string& key, const std::string& section) {
  // Opened as not writable, and read in mode 0 so that no section is filtered out. Numbers arrive
  // as decimal text here, so a DWORD 3 and the text "3" look the same; dwordOf is for checks on a
  // numeric value.
  RegistrySource source(key, false);
  ptree tree;
  Values values;
  // A missing key and a missing section both give an empty list, so an empty result does not tell
  // which of them was absent.
  if (!source.read(tree, 0)) {
    return values;
  }
  auto found = tree.find(section);
  if (found == tree.not_found()) {
    return values;
  }
  for (const auto& [name, node] : found->second) {
    values.emplace_back(name, node.data());
  }
  return values;
}

// Reads one number straight from the registry, without going through RegistrySource. The result is
// empty both when the section's key cannot be opened and when getDwordValue finds no value, so a
// stored 0 stays distinct from a missing value.
std::optional<std::uint32_t> dwordOf(const std::string& key, const std::string& section,
                                     const std::string& name) {
  const WinRegistry registry(reg::HKEY_LOCAL_MACHINE, key + "\\" + section);
  reg::KeyHandle handle = registry.openKey(false);
  if (handle == reg::kNullKey) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const bool found = registry.getDwordValue(handle, name, value);
  // The handle is a plain value that nothing closes on scope exit, so it is closed before the
  // result is built.
  reg::closeKey(handle);
  return found ? std::optional(value) : std::nullopt;
}

// Gives each test a local key that already has a Config section but no Log or Filter. Members are
// built in declaration order, so the state root is in place before the source and outlives it.
class SiblingImportTest : public testing::Test {
protected:
  // The marker test depends on this Config section, and the first test uses its value to show that
  // importing Log leaves other sections alone.
  void SetUp() override { seedRegistry(kLocal, "Config", {{"AgentLog", "3"}}); }

  vexlo_test::TempStateRoot root;
  RegistrySource local{kLocal, true};
};

TEST_F(SiblingImportTest, MissingSectionArrivesWholeWithItsNames) {
  seedRegistry(kSibling, "Log", {{"Log1", "a\tb"}, {"Custom", "c"}});
  // The local key has no Log yet, so the section is copied rather than merged: the unnumbered name
  // Custom survives, and so does the tab inside the first value.
  EXPECT_TRUE(local.importSection(kSibling, "Log", "Log"));
  EXPECT_THAT(valuesOf(kLocal, "Log"), ElementsAre(Pair("Log1", "a\tb"), Pair("Custom", "c")));
  EXPECT_THAT(valuesOf(kLocal, "Config"), ElementsAre(Pair("AgentLog", "3")));
}

// The agent reads numbered values up to the first missing number, so a copy that kept the
// sibling's gaps would leave every entry after the first gap unused, and the import is never
// repeated. Entries keep their order; a numbering without gaps (from 0 or 1) stays as it is.
TEST_F(SiblingImportTest, ACopiedSectionIsNumberedWithoutGaps) {
  struct Case {
    const char* name;
    std::vector<int> source_numbers;  // Log<n> in registry order
    int first;                        // the first number after the copy
  };
  std::vector<int> hundreds;  // 500 watches, a few numbers left out after every 50
  // The step is chosen after added has grown: entries 1 to 50 get the numbers 1 to 50, then added
  // is 50 and n jumps by 3 to 53, leaving out 51 and 52. With nine such jumps the 500th entry is
  // Log518, which must become Log500.
  for (int n = 1, added = 0; added < 500; ++added, n += (added % 50 == 0) ? 3 : 1) {
    hundreds.push_back(n);
  }
  // For OutOfOrder the order that counts is that of the numbers, not of the registry: 3, 5, 7, 12
  // become 1, 2, 3, 4. The last case starts at 0 without a gap and must not be shifted to 1.
  const Case cases[] = {
      {"GapsEveryFifty", hundreds, 1},
      {"NoFirstEntry", {2, 3, 4}, 1},
      {"OutOfOrder", {7, 3, 12, 5}, 1},
      {"FromZeroWithoutGaps", {0, 1, 2}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string into = kLocal + c.name;
    const std::string from = kSibling + c.name;
    seedRegistry(into, "Config", {{"AgentLog", "3"}});
    Values source;
    for (int n : c.source_numbers) {
      source.emplace_back("Log" + std::to_string(n), "watch " + std::to_string(n));
    }
    source.emplace_back("Custom", "c");
    seedRegistry(from, "Log", source);
    RegistrySource target{into, true};
    ASSERT_TRUE(target.importSection(from, "Log", "Log"));

    // The expected names come from sorting the source numbers and counting up from c.first, while
    // each text still carries its old number. For NoFirstEntry, "watch 2" is expected under Log1.
    std::vector<int> ordered = c.source_numbers;
    std::sort(ordered.begin(), ordered.end());
    std::map<std::string, std::string> expected = {{"Custom", "c"}};
    int number = c.first;
    for (int n : ordered) {
      expected["Log" + std::to_string(number++)] = "watch " + std::to_string(n);
    }
    const Values copied = valuesOf(into, "Log");
    const std::map<std::string, std::string> by_name(copied.begin(), copied.end());
    EXPECT_EQ(by_name, expected);
    // The map ignores registry order but would also hide a name that was listed twice, so the
    // plain count is compared as well.
    EXPECT_EQ(copied.size(), expected.size());
  }
}

// In the older layout Log<n> has its lines per event in LogMulti<n>: the pair moves together.
TEST_F(SiblingImportTest, AnOlderEntryKeepsItsCompanionWhenRenumbered) {
  // Log3 closes the gap and becomes Log2, so LogMulti3 must become LogMulti2. That name is already
  // taken in the source by an entry without a Log2, which has to be dropped; otherwise its text
  // would be attached to the wrong log.
  seedRegistry(kSibling, "Log",
               {{"Log0", "/var/log/a"},
                {"Log1", "ApacheLog|/var/log/httpd|access*.log|1|2"},
                {"LogMulti2", "orphan"},
                {"Log3", "IISWebLog|/var/log/iis|u_ex*.log|0|1"},
                {"LogMulti3", "3"}});
  ASSERT_TRUE(local.importSection(kSibling, "Log", "Log"));
  EXPECT_THAT(valuesOf(kLocal, "Log"),
              ElementsAre(Pair("Log0", "/var/log/a"),
                          Pair("Log1", "ApacheLog|/var/log/httpd|access*.log|1|2"),
                          Pair("Log2", "IISWebLog|/var/log/iis|u_ex*.log|0|1"),
                          Pair("LogMulti2", "3")));
}

// When the section already exists, entries are merged by value, not by name. "seven" is skipped
// because Filter7 holds it, although the source calls it Filter1. The rest continue at 8, after
// the highest index, without filling the gap from 2 to 6. "new" is added twice, since only values
// the target held before the import count as present.
TEST_F(SiblingImportTest, NewValuesAreNumberedAfterTheHighestIndex) {
  seedRegistry(kLocal, "Filter", {{"Filter1", "one"}, {"Filter7", "seven"}});
  seedRegistry(kSibling, "Filter",
               {{"Filter1", "seven"}, {"Filter2", "new"}, {"X", "new"}, {"Filter4", "other"}});
  EXPECT_TRUE(local.importSection(kSibling, "Filter", "Filter"));
  EXPECT_THAT(valuesOf(kLocal, "Filter"),
              ElementsAre(Pair("Filter1", "one"), Pair("Filter7", "seven"), Pair("Filter8", "new"),
                          Pair("Filter9", "new"), Pair("Filter10", "other")));
}

// The names A and B are unknown locally, but both texts are present, so there is nothing to add.
// That counts as success, unlike a missing source section.
TEST_F(SiblingImportTest, NothingNewWritesNothingAndSucceeds) {
  seedRegistry(kLocal, "Filter", {{"Filter1", "one"}, {"Filter2", "two"}});
  seedRegistry(kSibling, "Filter", {{"A", "two"}, {"B", "one"}});
  EXPECT_TRUE(local.importSection(kSibling, "Filter", "Filter"));
  EXPECT_THAT(valuesOf(kLocal, "Filter"),
              ElementsAre(Pair("Filter1", "one"), Pair("Filter2", "two")));
}

TEST_F(SiblingImportTest, MissingSourceSectionFailsWithoutWriting) {
  // The sibling key itself exists, so the failure comes from the absent Log section and not from
  // the key.
  seedRegistry(kSibling, "Other", {{"A", "1"}});
  EXPECT_FALSE(local.importSection(kSibling, "Log", "Log"));
  EXPECT_FALSE(local.copySection(kSibling, "Log", "Log"));
  EXPECT_TRUE(valuesOf(kLocal, "Log").empty());
}

TEST(NextIndex, FollowsTheLargestTrailingNumber) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    int expected;
  };
  // The result is the largest number at the end of a name plus one, or 1 if there is none. A
  // number too large for the index is passed over: with Filter3 and 99999999999 the answer is 4.
  // Leading zeros do not matter, so Filter0005 gives 6.
  const Case cases[] = {
      {"Empty", {}, 1},
      {"NoDigits", {"Filter", "X"}, 1},
      {"Gap", {"Filter1", "Filter7"}, 8},
      {"DigitsOnly", {"12"}, 13},
      {"BeyondThirtyTwoBits", {"Filter3", "99999999999"}, 4},
      {"LeadingZeros", {"Filter0005"}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ptree section;
    for (const auto& key : c.keys) {
      section.push_back(ptree::value_type(key, ptree("v")));
    }
    EXPECT_EQ(RegistrySource::nextIndex(section), c.expected);
  }
}

TEST_F(SiblingImportTest, IISLogFlushIsCopiedOnlyWhenMissing) {
  seedRegistry(kSibling, "Config", {{"IISLogFlush", "1"}});
  EXPECT_TRUE(local.importIISLogFlush(kSibling));
  EXPECT_EQ(dwordOf(kLocal, "Config", "IISLogFlush"), 1u);

  // The sibling's value changes to 0 while the local one is already 1. The import then returns
  // false and keeps the local setting, so false here means that nothing was copied.
  seedRegistry(kSibling, "Config", {{"IISLogFlush", "0"}});
  EXPECT_FALSE(local.importIISLogFlush(kSibling));
  EXPECT_EQ(dwordOf(kLocal, "Config", "IISLogFlush"), 1u);
}

TEST_F(SiblingImportTest, ImportMarkerNeedsTheConfigSection) {
  EXPECT_TRUE(local.markLumbraImportComplete());
  EXPECT_EQ(dwordOf(kLocal, "Config", "LumbraImportComplete"), 1u);

  const std::string bare_key = "SOFTWARE\\Quorvane\\Bare";
  RegistrySource bare{bare_key, true};
  EXPECT_FALSE(bare.markLumbraImportComplete());
  // A key that exists but has only a Log section is refused just like a key that does not exist.
  seedRegistry(bare_key, "Log", {{"Log1", "x"}});
  EXPECT_FALSE(bare.markLumbraImportComplete());
  // This tests whether a value is present, not whether it is zero: even a stored 0 would fail. It
  // shows that the refused calls left no marker behind.
  EXPECT_FALSE(dwordOf(bare_key, "Config", "LumbraImportComplete"));
}

}  // namespace
