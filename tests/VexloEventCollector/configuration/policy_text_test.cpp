// The stored text of access policies: thirteen TAB-separated fields.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VexloEventCollector/configuration/access_policy.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"

namespace {

// Keeps empty pieces, so n separators always give n + 1 pieces: "a,,b" gives three, and an empty
// text gives one empty piece. The field counts checked below depend on this.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    // For the last piece `end` is npos, and the oversized count makes substr take the rest of the
    // text.
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string::npos) {
      return pieces;
    }
    start = end + 1;
  }
}

// An empty field means no entries, where split alone would give one empty entry and the list would
// no longer equal the original.
std::vector<std::string> listOf(const std::string& field) {
  return field.empty() ? std::vector<std::string>{} : split(field, ',');
}

// Reads a stored text back into a policy the way the engine's reader takes the fields apart.
void readBack(const std::string& text, FAM_RAM_POLICY& policy) {
  const auto fields = split(text, '\t');
  // A failed ASSERT leaves only this function, which must return void for it; the calling test
  // goes on.
  ASSERT_EQ(fields.size(), 13u) << text;
  // The loop below only adds or replaces permissions, so older ones have to be cleared first.
  policy.reset();
  policy.objectType = fields[0];
  policy.path = fields[1];
  policy.eventType = fields[2];
  policy.scope = fields[3];
  for (const auto& pair : listOf(fields[4])) {
    const auto parts = split(pair, '=');
    ASSERT_EQ(parts.size(), 2u) << pair;
    policy.permissions[parts[0]] = static_cast<std::uint32_t>(std::stoul(parts[1]));
  }
  policy.eventIdMatchType = fields[5];
  policy.eventIdList = split(fields[6], ',');
  policy.generalMatchType = fields[7];
  policy.generalMatch = fields[8];
  policy.generalMatchRegex = fields[9];
  policy.userMatchType = fields[10];
  policy.userList = listOf(fields[11]);
  const auto criticalities = split(fields[12], ',');
  // Checked before the loop, which indexes all kCount pieces.
  ASSERT_EQ(criticalities.size(), CriticalitySet::kCount);
  for (std::size_t i = 0; i < CriticalitySet::kCount; ++i) {
    policy.criticalities[i] = criticalities[i];
  }
}

struct PolicyCase {
  const char* name;
  bool registry;
  std::function<void(FAM_RAM_POLICY&)> fill;
  std::string expected;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

std::vector<PolicyCase> policyCases() {
  return {
      {"NewFilePolicy", false, [](FAM_RAM_POLICY&) {}, "\t\t\t\t\tInclude\t*\t\t\t\t\t\t,,,,,,,,,"},
      {"FolderPolicy", false,
       [](FAM_RAM_POLICY& p) {
         p.objectType = "Folder";
         p.path = "/srv/data";
         p.eventType = "Both";
         p.scope = "FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE";
         p.permissions["FAM_GENERIC_ALL"] = 1;
         p.generalMatchType = "Include";
         p.generalMatch = "*";
         p.generalMatchRegex = "0";
         p.userMatchType = "Include";
         p.userList = {"*"};
         // A default CriticalitySet is written as 0,4,4,4,0,1,0,0,0,0, unlike the ten empty
         // entries a new policy starts with, as the first case shows.
         p.criticalities = CriticalitySet();
       },
       "Folder\t/srv/data\tBoth\tFAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE\t"
       "FAM_GENERIC_ALL=1\tInclude\t*\tInclude\t*\t0\tInclude\t*\t0,4,4,4,0,1,0,0,0,0"},
      // Permissions come out in name order, whatever order they were set in.
      {"RegistryPolicyWithLists", true,
       [](FAM_RAM_POLICY& p) {
         p.objectType = "Registry";
         p.path = "MACHINE\\SOFTWARE\\Vendor";
         p.eventType = "Fail";
         p.scope = "RAM_CONTAINER_INHERIT_ACE";
         p.permissions["RAM_WRITE_DAC"] = 1;
         // A permission set to 0 is still written, as RAM_DELETE=0.
         p.permissions["RAM_DELETE"] = 0;
         p.permissions["RAM_GENERIC_READ"] = 1;
         p.eventIdMatchType = "Exclude";
         p.eventIdList = {"4656", "4663"};
         p.generalMatchType = "Exclude";
         p.generalMatch = "^Run.*$";
         p.generalMatchRegex = "1";
         p.userMatchType = "Exclude";
         p.userList = {"alice", "bob"};
         // The nine entries not set stay empty but keep their commas, giving "3,,,,,,,,,".
         p.criticalities[0] = "3";
       },
       "Registry\tMACHINE\\SOFTWARE\\Vendor\tFail\tRAM_CONTAINER_INHERIT_ACE\t"
       "RAM_DELETE=0,RAM_GENERIC_READ=1,RAM_WRITE_DAC=1\tExclude\t4656,4663\tExclude\t^Run.*$\t1\t"
       "Exclude\talice,bob\t3,,,,,,,,,"},
  };
}

class PolicyTextTest : public testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyTextTest, StoredTextHasThirteenFieldsAndReadsBack) {
  const auto& c = GetParam();
  std::unique_ptr<FAM_RAM_POLICY> policy;
  std::unique_ptr<FAM_RAM_POLICY> copy;
  if (c.registry) {
    policy = std::make_unique<RAM_POLICY>();
    // The copy is of the same kind as the original, since the fields are read back into an object
    // that already exists.
    copy = std::make_unique<RAM_POLICY>();
  } else {
    policy = std::make_unique<FAM_POLICY>();
    copy = std::make_unique<FAM_POLICY>();
  }
  c.fill(*policy);
  std::string error;
  // Reading back relies on no value holding a separator, so that is established before the text is
  // made.
  ASSERT_TRUE(policy->checkTexts(error)) << error;

  const std::string text = WindowsAgentConfiguration::serialisePolicy(*policy);
  EXPECT_EQ(text, c.expected);
  readBack(text, *copy);
  // Writing the copy again covers every stored field at once. The comparisons after it look at the
  // members themselves, where a difference could be hidden by equal text, such as an empty list
  // against a list of one empty entry.
  EXPECT_EQ(WindowsAgentConfiguration::serialisePolicy(*copy), text);
  EXPECT_EQ(copy->path, policy->path);
  EXPECT_EQ(copy->permissions, policy->permissions);
  EXPECT_EQ(copy->userList, policy->userList);
  EXPECT_EQ(copy->criticalities, policy->criticalities);
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Policies, PolicyTextTest, testing::ValuesIn(policyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
