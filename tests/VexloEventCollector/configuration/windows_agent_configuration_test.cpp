/*
 * Checks how the live agent configuration is put together from registry layers, and how its status
 * values are kept. The fixture's tests share one path: seed registry values under a temporary
 * state root, call load(), then compare sections or single values with what merging, upgrading,
 * validating and converting must leave. Seeding has to come before load(), because each load
 * builds its configuration from what the registry holds by then. The tests on product texts and
 * status values use a bare configuration object under a state root of their own, with no layers
 * registered.
 */
#include "VexloEventCollector/configuration/windows_agent_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VexloEventCollector/configuration/access_policy.h"
#include "VexloEventCollector/configuration/registry_layers.h"
#include "oslayer/registry/registry.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexlo/platform/win_registry.h"

namespace {

namespace reg = oslayer::registry;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using Vexlo::WinRegistry;
using vexlo_test::seedRegistry;

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";
const std::string kRemote = "SOFTWARE\\Quorvane\\VexloWEC-Remote";
const std::string kAgentPolicy = "SOFTWARE\\Policies\\Quorvane\\VexloWEC\\5.0.0.0";
const std::string kSuperGroupPolicyOld = "SOFTWARE\\Policies\\Quorvane\\Super Group Policy";

using Values = vexlo_test::RegistryValues;

// A local layer the agent recognises as the current layout.
void seedLocal() { seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}}); }

// The tab goes before each field except the first, so empty fields keep their place: "a", "" and
// "b" become a, two tabs, b. An empty list gives an empty string.
std::string tabbed(const std::vector<std::string>& fields) {
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    text += (i > 0 ? "\t" : "") + fields[i];
  }
  return text;
}

// The criticality list of an objective as every load rewrites it.
const std::string kCriticalities = "0,5,5,5,0,1,0,0,0,0";

// An objective of the older file-audit form for the general match `match`.
std::string fileObjective(const std::string& match) {
  // The match is the fifth of twelve fields and the user list the seventh. The conversion test
  // looks for both in the resulting access policy: the match without its asterisks as the path,
  // the users just before the criticalities.
  return tabbed(
      {kCriticalities, "16", "32", "File_Events", match, "0", "Alice,Bob", "0", "0", "", "0", "0"});
}

// The live configuration over the six registry layers of a fresh state root.
class ConfigurationTest : public testing::Test {
protected:
  // Builds a new configuration with its own layers on each call, so a second call in one test
  // reads the registry again instead of reusing earlier values. A failed load is recorded with
  // EXPECT, and the test still gets an object to work with.
  std::unique_ptr<WindowsAgentConfiguration> load() {
    auto configuration = std::make_unique<WindowsAgentConfiguration>();
    // The fixture owns the layers because the caller receives only the configuration. A
    // configuration held in a test body is destroyed before the fixture's members, so its layers
    // outlive it.
    layers_.push_back(std::make_unique<RegistryLayers>());
    layers_.back()->registerWith(*configuration);
    EXPECT_TRUE(configuration->load(0));
    return configuration;
  }

  std::vector<std::string> section(WindowsAgentConfiguration& configuration,
                                   const std::string& name) {
    // One lock covers both the check for the section and the read, so the section cannot change
    // between the two.
    Vexlo::Settings::Lock lock(configuration);
    // A section that does not exist gives the same empty list as one without values.
    if (!configuration.hasSection(lock, name)) {
      return {};
    }
    // The empty prefix selects every key. Only values come back, so comparisons check text and
    // order but not the names or numbers of the entries.
    return configuration.getValuesWithPrefix(lock, name, "");
  }

  // Declared before the layers, so the state root is still there when they are destroyed.
  vexlo_test::TempStateRoot root_;
  std::vector<std::unique_ptr<RegistryLayers>> layers_;
};

// Security is set in two layers and the local text must win. System and Application exist only in
// the policy and remote layers and must not appear at all, not even as a fallback.
TEST_F(ConfigurationTest, StatusValuesComeFromTheLocalLayerOnly) {
  seedLocal();
  seedRegistry(kLocal, "Status", {{"Security", "local bookmark"}});
  seedRegistry(kAgentPolicy, "Status",
               {{"Security", "policy bookmark"}, {"System", "policy only"}});
  seedRegistry(kRemote, "Status", {{"Application", "remote bookmark"}});
  auto configuration = load();
  EXPECT_EQ(configuration->getStringLocked("Status", "Security"), "local bookmark");
  Vexlo::Settings::Lock lock(*configuration);
  EXPECT_FALSE(configuration->hasKey(lock, "Status", "System"));
  EXPECT_FALSE(configuration->hasKey(lock, "Status", "Application"));
}

// The section is replaced as a whole, not merged key by key: a single policy value also hides
// Objective2 and Objective3, which the policy does not mention. The first load shows that the
// local values are visible without it.
TEST_F(ConfigurationTest, PolicyObjectivesHideTheLocalOnes) {
  seedLocal();
  seedRegistry(kLocal, "Objective",
               {{"Objective1", "local 1"}, {"Objective2", "local 2"}, {"Objective3", "local 3"}});
  {
    auto configuration = load();
    EXPECT_THAT(section(*configuration, "Objective"), ElementsAre("local 1", "local 2", "local 3"));
  }
  seedRegistry(kAgentPolicy, "Objective", {{"Objective1", "policy 1"}});
  auto configuration = load();
  EXPECT_THAT(section(*configuration, "Objective"), ElementsAre("policy 1"));
  EXPECT_EQ(configuration->getSourceLocked("Objective", "Objective1"), "AGP");
}

// The local layer has Destination but no Destination1Host, so it is read as the older layout. The
// file export settings of Config then turn up under Network as those of FileOutput1.
TEST_F(ConfigurationTest, OlderLayoutLayerIsUpgraded) {
  seedRegistry(kLocal, "Network", {{"Destination", "10.0.0.1"}, {"CacheSizeM", "50"}});
  seedRegistry(kLocal, "Config", {{"FileExport", "1"}, {"Delimiter", "|"}});
  auto configuration = load();

  // The old CacheSizeM of 50 moves here, and CacheSizeM itself becomes 10. CacheSize follows the
  // new value at 64 events per megabyte: 10 * 64 = 640, not 50 * 64 = 3200.
  EXPECT_EQ(configuration->getIntLocked("Network", "CacheSizeEventLog"), 50u);
  EXPECT_EQ(configuration->getIntLocked("Network", "CacheSizeM"), 10u);
  EXPECT_EQ(configuration->getIntLocked("Network", "CacheSize"), 640u);
  EXPECT_EQ(configuration->getIntLocked("Network", "FileOutput1Format"), 0u);
  EXPECT_EQ(configuration->getStringLocked("Network", "FileOutput1Delimiter"), "|");
  const std::string file = configuration->getStringLocked("Network", "FileOutput1FileName");
  // The digits in the name are not fixed by the test, so only the shape of the path is compared.
  EXPECT_THAT(file, MatchesRegex(".*/log/Vexlo/[0-9]{8}\\.log"));
  Vexlo::Settings::Lock lock(*configuration);
  EXPECT_FALSE(configuration->hasKey(lock, "Config", "FileExport"));
  EXPECT_FALSE(configuration->hasKey(lock, "Config", "OutputFilePath"));
}

// Only a match with a path between a leading and a trailing asterisk is converted: Objective2 to a
// FAM policy, Objective3 to a RAM policy because of its MACHINE prefix. Objective4 has nothing
// between the asterisks and Objective5 lacks the last one, so both stay objectives.
TEST_F(ConfigurationTest, LocalFileObjectiveBecomesAFolderPolicy) {
  vexlo_test::TempDir data;
  const std::string folder = data.path().string();
  seedLocal();
  seedRegistry(kLocal, "Objective",
               {{"Objective1", "kept first"},
                {"Objective2", fileObjective("*" + folder + "*")},
                {"Objective3", fileObjective("*MACHINE\\SOFTWARE\\Test*")},
                {"Objective4", fileObjective("**")},
                {"Objective5", fileObjective("*" + folder)}});
  auto configuration = load();

  // The converted objectives are gone from the list and the others keep their order and text.
  EXPECT_THAT(section(*configuration, "Objective"),
              ElementsAre("kept first", fileObjective("**"), fileObjective("*" + folder)));
  // A folder gets both inheritance flags, the registry key below only the container flag. Users
  // and criticalities are carried over from the objective.
  EXPECT_THAT(section(*configuration, "FAM"),
              ElementsAre(tabbed({"Folder", folder, "Success",
                                  "FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE",
                                  "FAM_GENERIC_ALL=1", "Include", "*", "Include", "*", "0",
                                  "Include", "Alice,Bob", kCriticalities})));
  EXPECT_THAT(section(*configuration, "RAM"),
              ElementsAre(tabbed({"Registry", "MACHINE\\SOFTWARE\\Test", "Success",
                                  "RAM_CONTAINER_INHERIT_ACE", "RAM_GENERIC_ALL=1", "Include", "*",
                                  "Include", "*", "0", "Include", "Alice,Bob", kCriticalities})));

  // Saved and loaded again: nothing is converted twice.
  ASSERT_TRUE(configuration->save());
  auto again = load();
  EXPECT_EQ(section(*again, "FAM").size(), 1u);
  EXPECT_EQ(section(*again, "Objective").size(), 3u);
}

// The objective sits in the policy layer, so the next load would meet it again even after a
// conversion. It must therefore stay as it is and add no FAM policy.
TEST_F(ConfigurationTest, PolicyLayerFileObjectiveNeverGrowsThePolicies) {
  seedLocal();
  seedRegistry(kAgentPolicy, "Objective", {{"Objective1", fileObjective("*/srv/missing*")}});
  // Several rounds of load and save would expose a policy that is added once per start.
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    auto configuration = load();
    EXPECT_THAT(section(*configuration, "Objective"), ElementsAre(fileObjective("*/srv/missing*")));
    EXPECT_TRUE(section(*configuration, "FAM").empty());
    ASSERT_TRUE(configuration->save());
  }
}

// Both objectives name the path that FAM1 already covers. They are dropped without a new policy,
// and FAM1 keeps its text, taking over nothing from them.
TEST_F(ConfigurationTest, ConvertedPolicyIsNotAddedForAPathThatHasOne) {
  seedLocal();
  FAM_POLICY existing;
  existing.objectType = "File";
  existing.path = "/srv/missing";
  // The expected value below comes from the same serialisePolicy() call, so the fields left at
  // their defaults need not be spelled out.
  seedRegistry(kLocal, "FAM", {{"FAM1", WindowsAgentConfiguration::serialisePolicy(existing)}});
  seedRegistry(kLocal, "Objective",
               {{"Objective1", fileObjective("*/srv/missing*")},
                {"Objective2", fileObjective("*/srv/missing*")}});
  auto configuration = load();
  EXPECT_TRUE(section(*configuration, "Objective").empty());
  EXPECT_THAT(section(*configuration, "FAM"),
              ElementsAre(WindowsAgentConfiguration::serialisePolicy(existing)));
}

TEST_F(ConfigurationTest, ConvertedPolicyNeverOverwritesOrVanishes) {
  FAM_POLICY first;
  first.objectType = "File";
  first.path = "/srv/first";
  FAM_POLICY third = first;
  third.path = "/srv/third";
  {
    SCOPED_TRACE("a gap in the numbering");
    seedLocal();
    // With FAM1 and FAM3 present, a number taken from the count of entries would be 2 + 1 = 3 and
    // would overwrite FAM3.
    seedRegistry(kLocal, "FAM",
                 {{"FAM1", WindowsAgentConfiguration::serialisePolicy(first)},
                  {"FAM3", WindowsAgentConfiguration::serialisePolicy(third)}});
    seedRegistry(kLocal, "Objective", {{"Objective1", fileObjective("*/srv/missing*")}});
    auto configuration = load();
    const auto policies = section(*configuration, "FAM");
    ASSERT_EQ(policies.size(), 3u);
    EXPECT_EQ(policies[0], WindowsAgentConfiguration::serialisePolicy(first));
    EXPECT_EQ(policies[1], WindowsAgentConfiguration::serialisePolicy(third));
    // Values come in the order of their names, so third place means that the new name sorts after
    // FAM3. The gap at FAM2 is not filled.
    EXPECT_THAT(policies[2], HasSubstr("/srv/missing"));
  }
  {
    SCOPED_TRACE("policies held by a policy layer");
    // A state root of its own keeps the values of the first block out of this one.
    vexlo_test::TempStateRoot fresh_root;
    seedLocal();
    seedRegistry(kAgentPolicy, "FAM", {{"FAM1", WindowsAgentConfiguration::serialisePolicy(first)}});
    seedRegistry(kLocal, "Objective", {{"Objective1", fileObjective("*/srv/missing*")}});
    auto configuration = load();
    // Policies in a policy layer hide the local ones, so a policy converted into the local layer
    // would not be seen. The objective is kept instead.
    EXPECT_THAT(section(*configuration, "Objective"), ElementsAre(fileObjective("*/srv/missing*")));
    EXPECT_THAT(section(*configuration, "FAM"),
                ElementsAre(WindowsAgentConfiguration::serialisePolicy(first)));
  }
}

TEST_F(ConfigurationTest, LoadDerivesAuditCacheAndEventXmlSwitches) {
  seedRegistry(kLocal, "Network",
               {{"Destination1Host", "127.0.0.1"},
                {"Destination1Format", "7"},
                {"CacheSizeM", "20"},
                {"SyslogPriority", "3"}});
  // Audit at 0 overrules the two other switches, although both are stored as 1.
  seedRegistry(kLocal, "Config", {{"Audit", "0"}, {"AuditAll", "1"}, {"AdvancedAudit", "1"}});
  auto configuration = load();
  EXPECT_EQ(configuration->getIntLocked("Config", "AuditAll"), 0u);
  EXPECT_EQ(configuration->getIntLocked("Config", "AdvancedAudit"), 0u);
  // 20 megabytes at 64 events each give 1280.
  EXPECT_EQ(configuration->getIntLocked("Network", "CacheSize"), 1280u);
  EXPECT_EQ(configuration->getIntLocked("Network", "SyslogPriority"), 8u);
  // The test seeds no EnableEventXML value, so the true result does not come from a stored switch.
  EXPECT_TRUE(configuration->isEventXmlEnabled());
}

// Each row loads one value and names the number that must come out. Accepted values mark the ends
// of a range: 65535 is kept as a port, while 65536 and 0 both fall back to 6169.
TEST_F(ConfigurationTest, InvalidValuesRevertToTheirDefaults) {
  struct Case {
    const char* name;
    std::string section;
    std::string key;
    std::string value;
    std::uint32_t expected;
  };
  // The form of the text counts as well: "+1" is read as 1, but a leading blank makes " 1" invalid
  // and gives the default 0. For filecheckpast the default is 1, so 2 turns into 1 while a valid 0
  // is kept.
  const Case cases[] = {
      {"AuditTwo", "Config", "Audit", "2", 0},
      {"AuditPlusOne", "Config", "Audit", "+1", 1},
      {"AuditLeadingBlank", "Config", "Audit", " 1", 0},
      {"WebPortZero", "Remote", "WebPort", "0", 6169},
      {"WebPortHigh", "Remote", "WebPort", "65535", 65535},
      {"WebPortTooHigh", "Remote", "WebPort", "65536", 6169},
      {"CacheSizeMTooSmall", "Network", "CacheSizeM", "5", 10},
      {"EventLogCache", "Network", "CacheSizeEventLog", "1024", 1024},
      {"FileCheckPastOff", "Config", "filecheckpast", "0", 0},
      {"FileCheckPastTwo", "Config", "filecheckpast", "2", 1},
      {"IISLogFlushOn", "Config", "IISLogFlush", "1", 1},
      {"IISLogFlushTwo", "Config", "IISLogFlush", "2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state root per row, so that the policy value of an earlier row cannot affect this one.
    vexlo_test::TempStateRoot root;
    seedLocal();
    seedRegistry(kAgentPolicy, c.section, {{c.key, c.value}});
    auto configuration = load();
    EXPECT_EQ(configuration->getIntLocked(c.section, c.key), c.expected);
  }
}

TEST_F(ConfigurationTest, OlderLayoutAcceptsASmallerCache) {
  // 7 MB is below the current layout's lower bound; the older layout accepts it.
  seedRegistry(kLocal, "Network", {{"Destination", "10.0.0.1"}, {"CacheSizeM", "7"}});
  auto configuration = load();
  // The 7 is kept under its new name, while CacheSizeM gets 10.
  EXPECT_EQ(configuration->getIntLocked("Network", "CacheSizeEventLog"), 7u);
  EXPECT_EQ(configuration->getIntLocked("Network", "CacheSizeM"), 10u);
}

// The last argument of findPolicyEntry() is the number of the entry being edited, with 0 for none.
// FAM1 has only two fields, so its path is not found even when no entry is skipped.
TEST_F(ConfigurationTest, FindPolicyEntrySkipsTheEditedEntryAndMalformedValues) {
  seedLocal();
  FAM_POLICY folder;
  folder.objectType = "Folder";
  folder.path = "/data";
  RAM_POLICY key;
  key.objectType = "Registry";
  key.path = "MACHINE\\SOFTWARE\\Test";
  seedRegistry(
      kLocal, "FAM",
      {{"FAM1", "Folder\t/other"}, {"FAM2", WindowsAgentConfiguration::serialisePolicy(folder)}});
  seedRegistry(kLocal, "RAM", {{"RAM1", WindowsAgentConfiguration::serialisePolicy(key)}});
  auto configuration = load();

  // The path belongs to FAM2: it is a duplicate while entry 1 is edited, but not while entry 2
  // itself is.
  EXPECT_TRUE(configuration->findPolicyEntry("FAM", "/data", 1));
  EXPECT_FALSE(configuration->findPolicyEntry("FAM", "/data", 2));
  EXPECT_FALSE(configuration->findPolicyEntry("FAM", "/DATA", 1));  // file paths are exact
  EXPECT_FALSE(configuration->findPolicyEntry("FAM", "/other", 0));
  // Registry paths match whatever their case, unlike the file paths above.
  EXPECT_TRUE(configuration->findPolicyEntry("RAM", "machine\\software\\test", 0));
  EXPECT_FALSE(configuration->findPolicyEntry("AdvObjective", "/data", 0));
}

// The store hands the values of a section over in the order of their names (FAM1, FAM10, FAM11,
// FAM2, ...): the entry skipped as the one being changed is the one of that number, not the one
// at that place, so that in a list longer than nine neither an entry's own path counts as a
// duplicate nor another entry's path is missed.
TEST_F(ConfigurationTest, FindPolicyEntrySkipsTheEditedEntryByItsNumber) {
  seedLocal();
  // Twelve entries make name order and number order differ: after FAM1, FAM10, FAM11 and FAM12,
  // FAM2 stands fifth. Skipping the second place would leave out FAM10 instead.
  constexpr int kPolicies = 12;
  Values policies;
  for (int n = 1; n <= kPolicies; ++n) {
    FAM_POLICY folder;
    folder.objectType = "Folder";
    folder.path = "/data/" + std::to_string(n);
    policies.emplace_back("FAM" + std::to_string(n),
                          WindowsAgentConfiguration::serialisePolicy(folder));
  }
  seedRegistry(kLocal, "FAM", policies);
  auto configuration = load();

  for (int n = 1; n <= kPolicies; ++n) {
    SCOPED_TRACE(n);
    const std::string own = "/data/" + std::to_string(n);
    EXPECT_FALSE(configuration->findPolicyEntry("FAM", own, n));
    // With 0 nothing is skipped, which proves that the entry is there and that the line above
    // missed it only because of its number.
    EXPECT_TRUE(configuration->findPolicyEntry("FAM", own, 0));
    // Every other entry's path is a duplicate for this one.
    for (int other = 1; other <= kPolicies; ++other) {
      if (other != n) {
        EXPECT_TRUE(configuration->findPolicyEntry("FAM", "/data/" + std::to_string(other), n))
            << other;
      }
    }
  }
}

TEST_F(ConfigurationTest, CloneSharesValuesAndLoadsOnItsOwn) {
  seedLocal();
  seedRegistry(kLocal, "Config", {{"EnableEventXML", "1"}});
  auto configuration = load();
  auto copy = configuration->clone();
  // Read before the copy has loaded anything itself, so the value came over with clone().
  EXPECT_EQ(copy->getIntLocked("Config", "EnableEventXML"), 1u);
  // The test registers no layers with the copy, yet its load must succeed and give the same values
  // as the original.
  EXPECT_TRUE(copy->load(1));
  // equals() wants a lock on each of the two objects. Both are taken only after the copy has
  // finished loading.
  Vexlo::Settings::Lock lock(*configuration);
  Vexlo::Settings::Lock copy_lock(*copy);
  EXPECT_TRUE(configuration->equals(lock, copy_lock, *copy));
}

TEST(ProductTexts, NameTheEventCollectorAgent) {
  vexlo_test::TempStateRoot root;
  // Nothing is loaded here, so these answers must not depend on load() having run.
  WindowsAgentConfiguration configuration;
  EXPECT_EQ(configuration.getProductShortName(), "VexloWEC");
  EXPECT_EQ(configuration.getVersion(), "5.8.1");
  EXPECT_EQ(configuration.getAgentType(), "AGENT_TYPE_WEC");
  EXPECT_EQ(configuration.getPackagePrefix(), "qv-wec-Windows-");
  EXPECT_EQ(configuration.getSizeLimit(), 16384u);
  EXPECT_EQ(configuration.eventsForCacheMegabytes(10), 640u);
}

// Reading a value as the wrong type is not an error: a string read as a number gives 0, and a
// number read as a string gives the same empty text as a missing name. The result alone does not
// tell a caller which case it was.
TEST(StatusKey, KeepsBookmarksAndRecordNumbersByType) {
  vexlo_test::TempStateRoot root;
  WindowsAgentConfiguration configuration;
  EXPECT_TRUE(configuration.writeStatusString("Security", "<BookmarkList/>"));
  EXPECT_TRUE(configuration.writeStatusNumber("Application", 4711));
  EXPECT_EQ(configuration.readStatusString("Security"), "<BookmarkList/>");
  EXPECT_EQ(configuration.readStatusNumber("Application"), 4711u);
  EXPECT_EQ(configuration.readStatusNumber("Security"), 0u);
  EXPECT_EQ(configuration.readStatusString("Application"), "");
  EXPECT_EQ(configuration.readStatusString("Missing"), "");

  // Another object (a clone, the next process) sees the same key.
  WindowsAgentConfiguration other;
  // No save() is called in between, so the status writes go to the registry directly.
  EXPECT_EQ(other.readStatusNumber("Application"), 4711u);
}

// Each thread writes under its own channel name, so a value read back must be the one just
// written. Any difference means that writers to the shared key disturbed each other.
TEST(StatusKey, WritersOnSeveralThreadsAllLand) {
  vexlo_test::TempStateRoot root;
  WindowsAgentConfiguration configuration;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the thread runs.
    // The rest is captured by reference, which holds because the threads are joined before those
    // locals go away.
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 1; i <= 50; ++i) {
        const std::string name = "Channel" + std::to_string(t);
        if (!configuration.writeStatusNumber(name, i) ||
            configuration.readStatusNumber(name) != i) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < 4; ++t) {
    // The last round of each thread wrote 50.
    EXPECT_EQ(configuration.readStatusNumber("Channel" + std::to_string(t)), 50u);
  }
}

}  // namespace
