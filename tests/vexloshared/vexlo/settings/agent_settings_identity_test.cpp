// The host address, the agent identity and the event source id of the agent settings.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/regex.hpp>

#include "registry_fixture.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "test_agent_configuration.h"
#include "vexlo/foundation/build_date.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/system.h"
#include "vexlo/vocabulary/agent_manager.h"

namespace {

using boost::property_tree::ptree;
using vexlo_test::adapter;
using vexlo_test::FakeSystem;
using vexlo_test::importLocalText;
using vexlo_test::importRegText;
using vexlo_test::ProgramLayers;
using vexlo_test::TestAgentConfiguration;

// Checks which host address the agent settings choose, what the identity tree holds and how the
// event source id is worked out. The tests that run in this process first make a temporary state
// root, put registry values into it where the case needs some, and then build the settings over a
// FakeSystem and attach the program layers. Only after load(0) do they ask for results, since
// loading is what brings the registry values into the settings. One test instead starts the child
// program twice, so that nothing held in memory can make the two answers agree.
const std::string kConfig = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\VexloWEC\\Config]\n";
const std::string kGuidA = "11111111-2222-3333-4444-555555555555";
const std::string kGuidB = "66666666-7777-8888-9999-000000000000";
// No adapter in the table below carries this id, so a HostGUID holding it names an adapter the
// host no longer has.
const std::string kGuidGone = "99999999-9999-9999-9999-999999999999";

TEST(AgentSettingsHostAddress, ChoosesAndRepairsTheAddress) {
  struct Case {
    const char* name;
    std::string config;  // Config values in .reg form
    std::vector<Vexlo::NetworkAdapter> adapters;
    std::string address;  // the host address chosen
    // Empty means that neither HostIP nor HostGUID is checked for the case, not that they are
    // expected to be empty.
    std::string host_ip;  // Config/HostIP afterwards
    std::string host_guid;
    std::string logged;  // a text the log holds, or empty
  };
  const Case cases[] = {
      {"HostNameWithoutClientName", "", {}, "host.example.test", "", "", ""},
      {"ClientName", "\"Clientname\"=\"collector\"\n", {}, "collector", "", "", ""},
      {"FirstAddressWhenAllUseDhcp",
       "\"UseHostIP\"=dword:00000001\n\"HostIP\"=\"\"\n",
       {adapter(kGuidA, true, {"10.0.0.7", "10.0.0.8"}), adapter(kGuidB, true, {"10.0.1.7"})},
       "10.0.0.7",
       "10.0.0.7",
       kGuidA,
       "Using first IP: 10.0.0.7"},
      {"StaticAddressFirst",
       "\"UseHostIP\"=dword:00000001\n\"HostIP\"=\"\"\n\"HostGUID\"=\"" + kGuidGone + "\"\n",
       {adapter(kGuidA, true, {"10.0.0.7"}), adapter(kGuidB, false, {"10.0.1.7"})},
       "10.0.1.7",
       "10.0.1.7",
       kGuidB,
       "Using static IP: 10.0.1.7"},
      {"AdapterGoneChoosesAgain",
       "\"UseHostIP\"=dword:00000001\n\"HostIP\"=\"10.5.5.5\"\n\"HostGUID\"=\"" + kGuidGone +
           "\"\n",
       {adapter(kGuidA, true, {"10.0.0.7"})},
       "10.0.0.7",
       "10.0.0.7",
       kGuidA,
       "Using first IP: 10.0.0.7"},
      {"AdapterWithOneNewAddress",
       "\"UseHostIP\"=dword:00000001\n\"HostIP\"=\"10.5.5.5\"\n\"HostGUID\"=\"" + kGuidB + "\"\n",
       {adapter(kGuidA, false, {"10.0.0.7"}), adapter(kGuidB, true, {"10.0.1.9"})},
       "10.0.1.9",
       "10.0.1.9",
       kGuidB,
       ""},
      {"ConfiguredAddressStillThere",
       "\"UseHostIP\"=dword:00000001\n\"HostIP\"=\"10.0.1.8\"\n\"HostGUID\"=\"" + kGuidB + "\"\n",
       {adapter(kGuidB, true, {"10.0.1.9", "10.0.1.8"})},
       "10.0.1.8",
       "10.0.1.8",
       kGuidB,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case keeps the address and GUID that one case writes back out of the
    // next one. Declared first, it is also destroyed last, after the settings that work on it.
    vexlo_test::TempStateRoot root;
    if (!c.config.empty()) {
      importLocalText(kConfig + c.config);
    }
    // Set before the load, because the choice of address may be logged while the settings are
    // loading.
    Vexlo::log::setLevels("9");
    vexlo_test::LogCapture log;
    FakeSystem system;
    system.adapters = c.adapters;
    TestAgentConfiguration settings(system);
    ProgramLayers layers(settings);
    ASSERT_TRUE(settings.load(0));
    EXPECT_EQ(settings.getHostAddress(), c.address);
    if (!c.host_ip.empty()) {
      EXPECT_EQ(settings.getStringLocked("Config", "HostIP"), c.host_ip);
      EXPECT_EQ(settings.getStringLocked("Config", "HostGUID"), c.host_guid);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    // The levels belong to the process and not to an object of this scope, so they would otherwise
    // stay raised for later tests.
    Vexlo::log::resetLevelsForTest();
  }
}

// The address is kept after loading: a new host name shows only once refreshHostAddress has run.
// The settings refer to the FakeSystem passed in rather than to a copy, which is why a change made
// to it after construction can reach them.
TEST(AgentSettingsHostAddress, RefreshFollowsTheHost) {
  vexlo_test::TempStateRoot root;
  FakeSystem system;
  TestAgentConfiguration settings(system);
  ProgramLayers layers(settings);
  ASSERT_TRUE(settings.load(0));
  system.hostName = "renamed.example.test";
  EXPECT_EQ(settings.getHostAddress(), "host.example.test");
  settings.refreshHostAddress();
  EXPECT_EQ(settings.getHostAddress(), "renamed.example.test");
}

TEST(AgentSettingsIdentity, TreeListsTheIdentityInOrder) {
  vexlo_test::TempStateRoot root;
  FakeSystem system;
  system.adapters = {adapter(kGuidA, true, {"10.0.0.7", "127.0.0.1"})};
  TestAgentConfiguration settings(system);
  ProgramLayers layers(settings);
  ASSERT_TRUE(settings.load(0));
  ptree tree;
  settings.getAgentInfo(tree);
  std::vector<std::string> keys;
  for (const auto& [key, value] : tree) {
    keys.push_back(key);
  }
  const auto& order = Vexlo::identity_key::kOrder;
  // Comparing whole lists makes a missing, extra, repeated or moved key fail; a property tree
  // keeps its children in insertion order.
  EXPECT_EQ(keys, std::vector<std::string>(order.begin(), order.end()));
  EXPECT_EQ(tree.get<std::string>("hostname"), "host.example.test");
  EXPECT_EQ(tree.get<std::string>("agentToken"), "02-00-00-00-00-01");
  EXPECT_EQ(tree.get<std::string>("WebPort"), "6169");
  // The date this build was made (a fixed text would claim an old build for every new one).
  EXPECT_EQ(tree.get<std::string>("buildDate"), Vexlo::kBuildDateOfThisBuild);
  // The equality above would also pass if the constant itself were malformed, so the shape is
  // checked too. The whole text must match: 2031-04-07 passes, while 2031-4-07 or a date followed
  // by a time does not.
  EXPECT_TRUE(boost::regex_match(tree.get<std::string>("buildDate"),
                                 boost::regex(R"(20\d\d-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))")));
  std::vector<std::string> ips;
  for (const auto& [unused, ip] : tree.get_child("ips")) {
    ips.push_back(ip.data());
  }
  EXPECT_EQ(ips, std::vector<std::string>{"10.0.0.7"});
  EXPECT_EQ(tree.get_child("features").size(), 2u);
  // Array elements are children without a key, so this goes to the first element and then to the
  // first field inside it.
  EXPECT_EQ(tree.get_child("supportedVersions").front().second.front().second.data(), "5.8.0");
}

// Two processes on one host give the same identity and agent token.
TEST(AgentSettingsIdentity, StableAcrossProcesses) {
  vexlo_test::TempStateRoot root;
  const std::string child =
      vexlo_test::builtProgram("tests/vexloshared/vexlo/settings/agent_settings_child");
  const auto first = vexlo_test::runCommand({child, "identity"});
  const auto second = vexlo_test::runCommand({child, "identity"});
  // Both results must be present before they are dereferenced below.
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->exitCode, 0) << first->errorOutput;
  ASSERT_EQ(second->exitCode, 0) << second->errorOutput;
  // The raw text is compared, so a change in the order of the keys fails as well as a change in a
  // value.
  EXPECT_EQ(first->output, second->output);
  ptree tree;
  std::istringstream in(first->output);
  boost::property_tree::read_json(in, tree);
  std::string expected_token;
  try {
    // The child runs on the real host, so the expected token comes from the real System and not
    // from a FakeSystem.
    expected_token = Vexlo::System::instance()->getMacAddresses().front();
  } catch (const std::runtime_error&) {
    // No hardware address here: no token either.
  }
  EXPECT_EQ(tree.get<std::string>("agentToken"), expected_token);
}

// Type 2 takes the id from the registry value that the path names. Blanks around the path and line
// breaks inside it are removed before the lookup. The value is then made fit for use: "web server
// 01" becomes "web_server_01" and 200 characters are cut to 128, both reported as modified. An
// unknown type such as 7 is stored as 0, which means no id is in use.
TEST(AgentSettingsEventSourceId, RecordFollowsTypeAndRegistryValue) {
  struct Case {
    const char* name;
    std::int32_t type;
    std::string path;  // Config/EventSourceId, set after the type
    // True tells that a type is chosen, not that an id was found: the empty and the missing
    // registry value both expect true with an empty idText and a status text.
    bool in_use;
    std::string id;
    bool modified;
    std::string status;
  };
  const std::string long_value(200, 'x');
  const Case cases[] = {
      {"RegistryValueSanitised", 2, "  HKEY_LOCAL_MACHINE\\SOFTWARE\\Vexlo\r\nTest\\Spaced  ", true,
       "web_server_01", true, ""},
      {"RegistryValueCut", 2, "HKEY_LOCAL_MACHINE\\SOFTWARE\\VexloTest\\Long", true,
       std::string(128, 'x'), true, ""},
      {"RegistryValueEmpty", 2, "HKEY_LOCAL_MACHINE\\SOFTWARE\\VexloTest\\Empty", true, "", false,
       "Destination Configuration: Event Source ID value not set. Windows registry value is "
       "empty."},
      {"RegistryPathMissing", 2, "HKEY_LOCAL_MACHINE\\SOFTWARE\\VexloTest\\Missing", true, "",
       false,
       "Destination Configuration: Event Source ID value not set. Windows registry path not "
       "found."},
      {"InvalidType", 7, "", false, "", false, ""},
      {"None", 0, "", false, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::TempStateRoot root;
    importRegText(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VexloTest]\n\"Spaced\"=\"web server 01\"\n"
        "\"Long\"=\"" +
        long_value + "\"\n\"Empty\"=\"\"\n");
    Vexlo::log::setLevels("9");
    vexlo_test::LogCapture log;
    FakeSystem system;
    TestAgentConfiguration settings(system);
    ProgramLayers layers(settings);
    ASSERT_TRUE(settings.load(0));
    settings.setEventSourceIdType(c.type);
    if (!c.path.empty()) {
      settings.setEventSourceId(c.path);
    }
    const auto record = settings.getEventSourceIdRecord();
    std::string id = "untouched";
    EXPECT_EQ(settings.getEventSourceId(id), c.in_use);
    EXPECT_EQ(record.idText, c.id);
    EXPECT_EQ(record.modified, c.modified);
    EXPECT_EQ(record.statusText, c.status);
    if (c.type == 7) {
      EXPECT_EQ(record.type, 0);
      EXPECT_TRUE(log.contains("Invalid Event Source ID Type. Clearing event source Id"));
    }
    Vexlo::log::resetLevelsForTest();
  }
}

// The inner block ends the life of the first settings object, so the second one can learn the id
// only from what save wrote under the shared root.
TEST(AgentSettingsEventSourceId, FreeTextIsSavedAndReadBack) {
  vexlo_test::TempStateRoot root;
  {
    FakeSystem system;
    TestAgentConfiguration settings(system);
    ProgramLayers layers(settings);
    ASSERT_TRUE(settings.load(0));
    settings.setEventSourceIdType(1);
    settings.setEventSourceIdText("site-7");
    ASSERT_TRUE(settings.save());
  }
  FakeSystem system;
  TestAgentConfiguration settings(system);
  ProgramLayers layers(settings);
  ASSERT_TRUE(settings.load(0));
  std::string id;
  EXPECT_TRUE(settings.getEventSourceId(id));
  EXPECT_EQ(id, "site-7");
}

}  // namespace
