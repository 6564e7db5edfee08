// Loading registry layouts into the agent settings: the merge of policy and local layers, the
// checks of the schema and the upgrade of the older flat layout.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "registry_fixture.h"
#include "settings_fixture.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"
#include "test_agent_configuration.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/settings_layer.h"
#include "vexlo/settings/settings_source.h"

namespace {

namespace fs = std::filesystem;
using boost::property_tree::ptree;
using vexlo_test::TestAgentConfiguration;

// Checks how registry layouts become agent settings, at two depths. The layout tests and the host
// list test import registry data into a temporary root, load the settings through the program
// layers and look at the merged values, the log or what save wrote. The other upgrade tests build
// a single layer from a property tree and call one step on it directly, with settings that were
// never loaded. In both, 4000 stands for the older flat layout and 5000 for the current one with
// numbered destinations.
const fs::path kLayouts = fs::path(VEXLO_TEST_DATA_DIR) / "layouts";

// Each <case>.reg is loaded into an empty registry; the values the layers supplied must be those
// of <case>.expected.json.
TEST(AgentSettingsLayouts, MergedValuesMatchExpectedFiles) {
  // Counted because the loop would pass without checking anything if the directory held no .reg
  // file.
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(kLayouts)) {
    if (entry.path().extension() != ".reg") {
      continue;
    }
    ++cases;
    // Works on a copy, as replace_extension changes the path in place: older_layout.reg gives
    // older_layout.expected.json.
    const fs::path expected_file = fs::path(entry.path()).replace_extension(".expected.json");
    SCOPED_TRACE(entry.path().filename().string());
    vexlo_test::TempStateRoot root;
    vexlo_test::importRegFile(entry.path().string());
    vexlo_test::FakeSystem system;
    TestAgentConfiguration settings(system);
    vexlo_test::ProgramLayers layers(settings);
    ASSERT_TRUE(settings.load(0));

    // Taken before the expected file is opened, so that the message for a missing file can show
    // the merge result.
    const ptree actual = vexlo_test::mergedValues(settings);
    ptree expected;
    std::ifstream in(expected_file);
    ASSERT_TRUE(in) << "missing " << expected_file << "; the merge gave:\n"
                    << vexlo_test::toJson(actual);
    boost::property_tree::read_json(in, expected);
    // Tree equality covers the order of the children as well as keys and data. The JSON reader
    // stores values as text, so numbers are compared by their spelling.
    EXPECT_EQ(actual, expected) << "expected " << expected_file << ", got:\n"
                                << vexlo_test::toJson(actual);
  }
  EXPECT_GE(cases, 2);
}

// A value the schema refuses must not stop the load: the setting falls back to its default of 600
// and a warning tells why.
TEST(AgentSettingsLayouts, InvalidValueRevertsToDefaultWithItsReason) {
  vexlo_test::TempStateRoot root;
  Vexlo::log::setLevels("9");
  vexlo_test::LogCapture log;
  vexlo_test::importRegFile((kLayouts / "policy_over_local.reg").string());
  vexlo_test::FakeSystem system;
  TestAgentConfiguration settings(system);
  vexlo_test::ProgramLayers layers(settings);
  ASSERT_TRUE(settings.load(0));
  EXPECT_EQ(settings.getIntLocked("Network", "CheckTime"), 600u);
  bool logged = false;
  for (const auto& record : log.records()) {
    // The record is matched in two parts because the reason between the parentheses is left open;
    // only the setting's name, the default, the channel and the severity are fixed.
    logged = logged || (record.channel == "Settings" && record.severity == Vexlo::log::warning &&
                        record.message.starts_with("Setting Network/CheckTime refused (") &&
                        record.message.find("using the default \"600\"") != std::string::npos);
  }
  EXPECT_TRUE(logged);
  Vexlo::log::resetLevelsForTest();
}

TEST(AgentSettingsLayouts, UpgradedLayoutSavesWithoutKeyErrors) {
  vexlo_test::TempStateRoot root;
  // Starts before the import and the load, so errors from the upgrade itself count as well as
  // those from the save.
  vexlo_test::LogCapture log;
  vexlo_test::importRegFile((kLayouts / "older_layout.reg").string());
  vexlo_test::FakeSystem system;
  TestAgentConfiguration settings(system);
  vexlo_test::ProgramLayers layers(settings);
  ASSERT_TRUE(settings.load(0));
  ASSERT_TRUE(settings.save());
  for (const auto& record : log.records()) {
    EXPECT_NE(record.severity, Vexlo::log::error) << record.message;
  }
}

// Network and file destinations are judged apart: those of the policy shut out the local network
// ones, while the local file ones remain in use. Saving must then write the local layer without
// mixing in what the policy supplied.
TEST(AgentSettingsLayouts, PolicyDestinationsOverrideLocalAndAreNotSaved) {
  vexlo_test::TempStateRoot root;
  vexlo_test::importRegFile((kLayouts / "policy_over_local.reg").string());
  vexlo_test::FakeSystem system;
  TestAgentConfiguration settings(system);
  vexlo_test::ProgramLayers layers(settings);
  ASSERT_TRUE(settings.load(0));
  EXPECT_TRUE(settings.localNetworkDestinationsIgnored());
  EXPECT_FALSE(settings.localFileDestinationsIgnored());
  const auto destinations = settings.getDestinations();
  ASSERT_EQ(destinations.size(), 2u);
  EXPECT_EQ(destinations[0].network.host, "siem.example.test");
  EXPECT_EQ(destinations[0].network.verificationMode, Vexlo::STRICT);
  EXPECT_EQ(destinations[0].network.authKey, Vexlo::kDestinationKeyPlaceholder);
  EXPECT_EQ(destinations[0].rateLimits.limit, 1000u);
  EXPECT_EQ(destinations[1].kind, 0);
  EXPECT_EQ(destinations[1].format.code, Vexlo::JSON);
  EXPECT_EQ(settings.getHostAddress(), "collector-host");
  EXPECT_EQ(settings.getRestrictIPs(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // Network/CacheSize comes from the local layer only: 10000 for one network destination.
  EXPECT_EQ(settings.getCacheSizePerDestination(), 10000u);

  ASSERT_TRUE(settings.save());
  // Only the local layer is attached to this second object. With the policy layer present its
  // host, siem.example.test, would hide whether the save had overwritten the local 10.0.0.5.
  TestAgentConfiguration reloaded(system);
  Vexlo::RegistrySource local(std::string(Vexlo::registry_key::kLocalLayer), true);
  reloaded.addSource(4, &local, "LR", 0);
  ASSERT_TRUE(reloaded.load(0));
  // The local destination stays as the registry held it: the policy's never reaches it.
  EXPECT_EQ(reloaded.getStringLocked("Network", "Destination1Host"), "10.0.0.5");
  EXPECT_EQ(reloaded.getIntLocked("Network", "Destination1Port"), 514u);
}

// "hex(7):..." of registry export text: strings as UTF-16LE, each ended by a zero, then one more.
std::string multiStringData(const std::vector<std::string>& strings) {
  std::string text = "hex(7):";
  const auto add = [&](unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The prefix is 7 characters long, so the text is longer only once a byte has been added; this
    // keeps a comma from preceding the first byte.
    if (text.size() > 7) {
      text += ",";
    }
    // High half first: 0x6e is written as "6e".
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  };
  for (const auto& item : strings) {
    for (const char c : item) {
      add(static_cast<unsigned char>(c));
      // The high byte of the UTF-16 unit. A constant zero is right only for ASCII text, which is
      // all the cases use.
      add(0);
    }
    add(0);
    add(0);
  }
  // Ends the list itself, after the zero that ended the last string. One string "a" gives
  // hex(7):61,00,00,00,00,00, and an empty list gives hex(7):00,00.
  add(0);
  add(0);
  return text;
}

// The older layout's host list keeps every good host, whatever the pieces around it; a piece
// that is no host is dropped with a warning naming it.
TEST(AgentSettingsUpgrade, OlderDestinationListKeepsEveryGoodHost) {
  const struct {
    const char* name;
    std::string data;  // registry export data of Network/Destination
    std::vector<std::string> hosts;
    // Null when the case must give no warning at all.
    const char* dropped;
  } cases[] = {
      {"EmptyPiece", "\"a.example.test,,10.0.0.9\"", {"a.example.test", "10.0.0.9"}, nullptr},
      {"TrailingComma", "\"a.example.test,10.0.0.9,\"", {"a.example.test", "10.0.0.9"}, nullptr},
      {"Blanks", "\" a.example.test ,  10.0.0.9 \"", {"a.example.test", "10.0.0.9"}, nullptr},
      {"BadPiece",
       "\"a.example.test,bad!host,10.0.0.9\"",
       {"a.example.test", "10.0.0.9"},
       "bad!host"},
      {"MultiString",
       multiStringData({"a.example.test", "10.0.0.9"}),
       {"a.example.test", "10.0.0.9"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::TempStateRoot root;
    // The data brings its own quotes or hex prefix, so one line serves both value types. A dword
    // is written in hexadecimal: 0x202 is 2 * 256 + 2 = 514, the port expected below for every
    // host of the list.
    vexlo_test::importRegText(vexlo_test::kLocalKey + "\\Network]\n\"Destination\"=" + c.data +
                              "\n\"DestPort\"=dword:00000202\n");
    vexlo_test::LogCapture log;
    vexlo_test::FakeSystem system;
    TestAgentConfiguration settings(system);
    vexlo_test::ProgramLayers layers(settings);
    ASSERT_TRUE(settings.load(0));
    std::vector<std::string> hosts;
    for (const auto& destination : settings.getDestinations()) {
      hosts.push_back(destination.network.host);
      EXPECT_EQ(destination.network.port, 514);
    }
    EXPECT_EQ(hosts, c.hosts);
    bool warned = false;
    for (const auto& record : log.records()) {
      if (record.severity == Vexlo::log::warning &&
          record.message.find("dropped destination host") != std::string::npos) {
        warned = true;
        // The "?" keeps a null pointer out of find when a warning turns up in a case that expects
        // none; the check after the loop fails that case anyway.
        EXPECT_NE(record.message.find(c.dropped != nullptr ? c.dropped : "?"), std::string::npos)
            << record.message;
      }
    }
    // Checked in both directions: a bad piece must be reported, and empty pieces, blanks or a
    // trailing comma must pass without a warning.
    EXPECT_EQ(warned, c.dropped != nullptr);
  }
}

// Steps of the upgrade on one layer, without the registry.
struct LayerFixture {
  // Members are initialised in the order of their declaration, not of this list, so the defaults
  // and the source must stay declared above the layer that is built from them. They also outlive
  // it on destruction.
  explicit LayerFixture(const ptree& tree) : layer(settings_defaults, source, tree, false, false) {}
  ptree settings_defaults;
  Vexlo::PTreeSource source;
  Vexlo::SettingsLayer layer;
};

// The presence of a key decides, not its value: an empty Network/Destination still marks the older
// layout. Config/FileExport marks it too, while a numbered destination or SyslogPriority marks the
// current one. A layer with no values at all gives 0, so callers can tell it from both.
TEST(AgentSettingsUpgrade, IdentifiesTheLayoutOfALayer) {
  struct Case {
    const char* name;
    ptree tree;
    std::int32_t version;
  };
  using vexlo_test::settingsTree;
  const Case cases[] = {
      {"FileExportOnly", settingsTree({{"Config", "FileExport", "1"}}), 4000},
      {"EmptyDestination", settingsTree({{"Network", "Destination", ""}}), 4000},
      {"NumberedDestination", settingsTree({{"Network", "Destination1Host", "a"}}), 5000},
      {"SyslogPriority", settingsTree({{"Network", "SyslogPriority", "5"}}), 5000},
      // Values without a mark of either layout are taken as the current one, not dropped.
      {"OnlyAgentLog", settingsTree({{"Config", "AgentLog", "3"}}), 5000},
      {"RemoteSectionAlone",
       settingsTree({{"Remote", "Allow", "1"}, {"Remote", "WebPort", "6170"}}), 5000},
      {"Empty", ptree(), 0},
  };
  vexlo_test::FakeSystem system;
  // Shared by all cases, since the values examined are in the layer passed to the call and not in
  // the settings.
  TestAgentConfiguration settings(system);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayerFixture fixture(c.tree);
    EXPECT_EQ(settings.identifySchema(fixture.layer), c.version);
  }
}

// Numbers go to the hosts kept, not to the positions in the list: "a,,b" gives a as 1 and b as 2,
// with no gap and no third. The single port, socket type and delimiter of the older layout are
// copied to each destination, the delimiter moving there from the Config section.
TEST(AgentSettingsUpgrade, OlderDestinationListBecomesNumberedDestinations) {
  LayerFixture fixture(vexlo_test::settingsTree({{"Network", "Destination", "a,,b"},
                                                 {"Network", "DestPort", "514"},
                                                 {"Network", "SocketType", "1"},
                                                 {"Config", "Delimiter", " "}}));
  vexlo_test::FakeSystem system;
  TestAgentConfiguration settings(system);
  settings.upgradeDestinations(fixture.layer);
  const auto& layer = fixture.layer;
  EXPECT_EQ(layer.getString("Network", "Destination1Host"), "a");
  EXPECT_EQ(layer.getString("Network", "Destination2Host"), "b");
  EXPECT_FALSE(layer.getOptionalString("Network", "Destination3Host"));
  for (const char* n : {"1", "2"}) {
    const std::string prefix = std::string("Destination") + n;
    EXPECT_EQ(layer.getInt("Network", prefix + "Port"), 514u);
    EXPECT_EQ(layer.getInt("Network", prefix + "SocketType"), 1u);
    // Compared as an optional, so a key that was not written fails here instead of passing for an
    // empty one.
    EXPECT_EQ(layer.getOptionalString("Network", prefix + "TLSAuthKey"), std::string());
    EXPECT_EQ(layer.getString("Network", prefix + "Delimiter"), " ");
    // The upgrade must also enter the names it makes up among the layer's known keys, in the form
    // section.key.
    EXPECT_TRUE(layer.knownKeys().contains("Network." + prefix + "Host"));
  }
}

// SyslogDest packs two values as facility * 8 + priority: 13 / 8 gives facility 1 and the
// remainder gives priority 5. With SyslogDynamicCritic set the priority becomes 8, one past the
// plain range of 0 to 7. The destination format depends on two keys: without Syslog it is 0, with
// Syslog it is 5 for header format 2 and 1 for header format 1. A RateLimit of 0 and an absent one
// both become 1000000.
TEST(AgentSettingsUpgrade, OlderValuesTakeTheirNewMeaning) {
  struct Case {
    const char* name;
    ptree tree;
    std::string key;  // section.key in the upgraded layer
    std::string value;
  };
  using vexlo_test::settingsTree;
  const ptree syslog_5424 = settingsTree({{"Network", "Destination", "a"},
                                          {"Network", "Syslog", "1"},
                                          {"Network", "SyslogHeaderFormat", "2"}});
  const ptree syslog = settingsTree({{"Network", "Destination", "a"},
                                     {"Network", "Syslog", "1"},
                                     {"Network", "SyslogHeaderFormat", "1"}});
  const ptree native = settingsTree({{"Network", "Destination", "a"}});
  const ptree dest13 = settingsTree({{"Network", "SyslogDest", "13"}});
  const ptree dynamic =
      settingsTree({{"Network", "SyslogDest", "13"}, {"Network", "SyslogDynamicCritic", "1"}});
  const Case cases[] = {
      {"HeaderFormat2GivesFormat5", syslog_5424, "Network.Destination1Format", "5"},
      {"OtherHeaderGivesFormat1", syslog, "Network.Destination1Format", "1"},
      {"NoSyslogGivesFormat0", native, "Network.Destination1Format", "0"},
      {"FacilityFromSyslogDest", dest13, "Network.SyslogFacility", "1"},
      {"PriorityFromSyslogDest", dest13, "Network.SyslogPriority", "5"},
      {"DynamicPriority", dynamic, "Network.SyslogPriority", "8"},
      {"AgentLog4", settingsTree({{"Config", "AgentLog", "4"}}), "Config.AgentLog", "8"},
      {"AgentLog12", settingsTree({{"Config", "AgentLog", "12"}}), "Config.AgentLog", "3"},
      {"RateLimit0", settingsTree({{"Network", "RateLimit", "0"}}), "Network.RateLimit", "1000000"},
      {"RateLimitAbsent", ptree(), "Network.RateLimit", "1000000"},
  };
  vexlo_test::FakeSystem system;
  TestAgentConfiguration settings(system);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayerFixture fixture(c.tree);
    // Returns the version reached, so a layer of version 4000 must arrive at 5000 in one call.
    EXPECT_EQ(settings.upgradeSchema(4000, fixture.layer), 5000);
    // Splits at the first dot: "Network.SyslogFacility" gives the section "Network" and the key
    // "SyslogFacility".
    const auto dot = c.key.find('.');
    EXPECT_EQ(fixture.layer.getString(c.key.substr(0, dot), c.key.substr(dot + 1)), c.value);
    // The old keys must be gone once their values have been carried over, or the layer would hold
    // both layouts at once.
    for (const char* retired : {"Destination", "DestPort", "SocketType", "Syslog", "SyslogDest",
                                "SyslogDynamicCritic", "SyslogHeaderFormat"}) {
      EXPECT_FALSE(fixture.layer.getOptionalString("Network", retired)) << retired;
    }
  }
}

// The version passed in decides what 0 means: the same RateLimit turns into 1000000 when upgraded
// from 4000 but stays 0 at 5000. The call still does some work on a current layer, as it removes
// Remote/WebHttps.
TEST(AgentSettingsUpgrade, CurrentLayoutKeepsItsRateLimit) {
  LayerFixture fixture(
      vexlo_test::settingsTree({{"Network", "RateLimit", "0"}, {"Remote", "WebHttps", "1"}}));
  vexlo_test::FakeSystem system;
  TestAgentConfiguration settings(system);
  EXPECT_EQ(settings.upgradeSchema(5000, fixture.layer), 5000);
  EXPECT_EQ(fixture.layer.getString("Network", "RateLimit"), "0");
  EXPECT_FALSE(fixture.layer.getOptionalString("Remote", "WebHttps"));
}

// Old and new names overlap: Objective1 is the source of one move and the target of another.
// Writing "first" there before "second" has been read would lose the second objective, which the
// last check would show.
TEST(AgentSettingsUpgrade, ObjectivesAreNumberedFromOne) {
  LayerFixture fixture(vexlo_test::settingsTree(
      {{"Objective", "Objective0", "first"}, {"Objective", "Objective1", "second"}}));
  vexlo_test::FakeSystem system;
  TestAgentConfiguration settings(system);
  settings.upgradeObjectives(fixture.layer);
  EXPECT_FALSE(fixture.layer.getOptionalString("Objective", "Objective0"));
  EXPECT_EQ(fixture.layer.getString("Objective", "Objective1"), "first");
  EXPECT_EQ(fixture.layer.getString("Objective", "Objective2"), "second");
}

// The second to fourth numbers must share one value, and the first of them wins: 4,5,6 becomes
// 4,4,4. The other numbers, such as the 1 in sixth place, and the text after the tab are kept as
// they are.
TEST(AgentSettingsUpgrade, CriticalitiesCarryOneSyslogValue) {
  vexlo_test::FakeSystem system;
  TestAgentConfiguration settings(system);
  // parseCriticalities takes the lock as an argument, so the caller has to hold it first; one lock
  // serves both calls.
  Vexlo::Settings::Lock lock(settings);
  EXPECT_EQ(settings.parseCriticalities(lock, "0,4,5,6,0,1,0,0,0,0\trest\tof line"),
            "0,4,4,4,0,1,0,0,0,0\trest\tof line");
  // A line with too few numbers, here four where the good line has ten, is refused with an
  // exception and not filled up.
  EXPECT_THROW(settings.parseCriticalities(lock, "0,4,4,4"), std::out_of_range);
}

}  // namespace
