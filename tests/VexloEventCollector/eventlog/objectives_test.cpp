// Objectives in the settings: the text and JSON forms, their readers and
// writers, and the loading of objectives and access policies into the match
// list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"
#include "test_core.h"
#include "vexlo/foundation/formatter.h"

namespace {

using boost::property_tree::ptree;
using testing::ElementsAre;
using testing::HasSubstr;
using vexlo_test::TestCore;

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

// An empty field keeps its place, which matters because the reader goes by position and count:
// "a", "" and "b" become a, two tabs and b. There is no tab after the last field.
std::string tabbed(const std::vector<std::string> &fields) {
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    text += (i > 0 ? "\t" : "") + fields[i];
  }
  return text;
}

// A text objective on the Security log for `ids`, everything else matching
// anything.
std::string objective(const std::string &ids, const std::string &general = "**",
                      const std::string &types = "16") {
  // This is the full form with twelve fields. The seventh is the user, the tenth the source, and
  // the last one says whether the general term is an expression; some tests below edit these
  // places directly in the finished text.
  return tabbed({"3,5,5,5,7,8,0,0,0,0", types, "32", ids, general, "0", "*",
                 "0", "0", "*", "0", "0"});
}

// The engine is not built with the fixture, because the settings have to be seeded first. Until a
// test calls start, loaded_ and core_ are null and none of the other helpers may be used.
class ObjectivesTest : public testing::Test {
protected:
  // Seeds the values, loads the configuration and an engine over it.
  void start(const std::string &section,
             const vexlo_test::RegistryValues &values) {
    // A local layer the agent recognises as the current layout.
    vexlo_test::seedRegistry(kLocal, "Network",
                             {{"Destination1Host", "127.0.0.1"}});
    if (!values.empty()) {
      vexlo_test::seedRegistry(kLocal, section, values);
    }
    // Built only after the seeding, so that the configuration is loaded over the seeded values. A
    // second start in the same test replaces both the configuration and the engine.
    loaded_ = std::make_unique<vexlo_test::LoadedConfiguration>();
    core_ = std::make_unique<TestCore>(loaded_->configuration, nullptr);
  }
  // Changes the loaded configuration, not the seeded registry values, so it has to follow start
  // and come before the load that should see the new value.
  void setConfig(const std::string &key, std::uint32_t value) {
    loaded_->configuration.setIntLocked("Config", key, value);
  }
  // Gives the ranges in list order. One objective can add several nodes, so the result may be
  // longer than the number of objectives that load reports.
  std::vector<std::pair<std::int32_t, std::int32_t>> ranges() const {
    std::vector<std::pair<std::int32_t, std::int32_t>> result;
    for (const ObjectiveNode *node = core_->matchListHead(); node;
         node = node->next) {
      result.emplace_back(node->low, node->high);
    }
    return result;
  }

  // Members are destroyed in reverse order, so the engine goes before the configuration it was
  // built over, and the temporary root goes last.
  vexlo_test::TempStateRoot root_;
  std::unique_ptr<vexlo_test::LoadedConfiguration> loaded_;
  std::unique_ptr<TestCore> core_;
};

TEST_F(ObjectivesTest, EventIdFieldsBecomeRanges) {
  struct Case {
    const char *ids;
    std::vector<std::pair<std::int32_t, std::int32_t>> expected;
  };
  // Ids are sorted, repeats dropped and neighbours joined: 4625,4624,4624 gives one range, 4624 to
  // 4625. Reversed bounds are swapped, a star swallows the rest of the list, and a range without
  // brackets keeps only its first id. "Reboot_Events" stands for 4608 and 4609, and "-4610" is
  // read as 4610, so that case joins into 4608 to 4610. A bracketed range that runs past 65535 is
  // clipped there.
  const Case cases[] = {
      {"4625,4624,4624", {{4624, 4625}}},
      {"[4700-4702],4703", {{4700, 4703}}},
      {"[4702-4700]", {{4700, 4702}}},
      {"*,4624", {{-99, -99}}},
      {"4624-4630", {{4624, 4624}}},
      {"4624,4625,4626,4634", {{4624, 4626}, {4634, 4634}}},
      {"Reboot_Events,-4610", {{4608, 4610}}},
      {"[65534-70000]", {{65534, 65535}}},
  };
  vexlo_test::RegistryValues values;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    values.push_back(
        {"Objective" + std::to_string(i + 1), objective(cases[i].ids)});
  }
  start("Objective", values);
  // load counts objectives, not ranges: the eight cases give nine nodes, because the one ending in
  // 4634 leaves a gap and needs two.
  EXPECT_EQ(core_->load(), static_cast<std::int32_t>(std::size(cases)));
  // Grouping by objectiveNumber ties each node back to its case, which a plain walk could not do
  // once one objective has two nodes.
  std::map<std::int32_t, std::vector<std::pair<std::int32_t, std::int32_t>>>
      by_number;
  for (const ObjectiveNode *node = core_->matchListHead(); node;
       node = node->next) {
    by_number[node->objectiveNumber].emplace_back(node->low, node->high);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].ids);
    // An objective that added no node yields an empty vector here and so fails the comparison.
    EXPECT_EQ(by_number[static_cast<std::int32_t>(i + 1)], cases[i].expected);
  }
}

TEST_F(ObjectivesTest, AMalformedObjectiveIsSkippedAndTheOthersStay) {
  vexlo_test::LogCapture log;
  start("Objective",
        {{"Objective1", objective("4624")},
         {"Objective2", "3,5,5,5,7,8,0,0,0,0\t16\t32\t4625"}, // too few fields
         {"Objective3", objective("4626", "**", "0")},        // no event type
         {"Objective4", ""},
         {"Objective5", objective("4627")},
         {"Objective6", objective("70000,junk,")}}); // no usable event id
  // Only the first and fifth objectives survive. A single id beyond 65535 is dropped rather than
  // clipped as a range is, and with "junk" unusable as well nothing remains of the sixth.
  EXPECT_EQ(core_->load(), 2);
  EXPECT_THAT(ranges(),
              ElementsAre(std::pair{4624, 4624}, std::pair{4627, 4627}));
  // Skipped objectives do not shift the numbering: the second node keeps number 5, the number in
  // its value name.
  EXPECT_EQ(core_->matchListHead()->next->objectiveNumber, 5);
  EXPECT_TRUE(log.contains("incorrect number of tokens at Objective2"));
  EXPECT_TRUE(log.contains("Invalid format of audit policy 3"));
  EXPECT_TRUE(log.contains("The policy 4 has empty value"));
  EXPECT_TRUE(log.contains("Objective6: the event id 70000 is beyond 65535"));
  EXPECT_TRUE(log.contains("Objective6: the event id item 'junk' is no event id"));
  EXPECT_TRUE(log.contains("Objective6 is not loaded: it names no usable event id"));

  // Both good objectives match their events.
  for (std::int32_t id : {4624, 4627}) {
    ASSERT_TRUE(core_->FastCheckObjective(id, 16, 32)) << id;
    const std::string text = "t";
    // Starts as zeros, so the values checked below must come from the objective. They are the
    // first six of the ten numbers in its first field.
    Core::Criticalities criticalities{};
    EXPECT_TRUE(
        core_->matchCandidates(id, &text, &text, &text, criticalities, 0));
    EXPECT_EQ(criticalities, (Core::Criticalities{3, 5, 5, 5, 7, 8}));
  }
}

// A stored list longer than its field keeps the items that fit whole: an id cut in two would
// select an event nobody asked for. What is left out is named in a WARNING.
TEST_F(ObjectivesTest, ALongListKeepsWholeItemsAndNamesWhatItLeavesOut) {
  vexlo_test::LogCapture log;
  // After "12" each id adds five characters, 52 ids in all, so the length is 2 + 260 = 262. The
  // list up to 4698 takes 252; a plain cut at 255 would add a comma and "47". The steps of two
  // keep the ids from joining into ranges that would hide a missing one.
  std::string ids = "12";  // 262 characters, "4700" straddling the 255th
  for (int id = 4600; id <= 4702; id += 2) {
    ids += "," + std::to_string(id);
  }
  // Guards the arithmetic the test rests on: with another length the cut would no longer fall
  // inside 4700.
  ASSERT_EQ(ids.size(), 262u);
  // Each name has 11 characters, so 21 names with 20 commas take 251 and fit, while the last one
  // would bring the list to 263.
  std::string users;  // 22 names: 263 characters
  for (int i = 10; i <= 31; ++i) {
    users += (users.empty() ? "" : ",") + ("CORP\\svc_" + std::to_string(i));
  }
  std::string with_users = objective("4624");
  // The first match of this pattern is the flag before the user field, and three characters on is
  // the user's star. The source field has the same surroundings, but it comes later in the text.
  with_users.replace(with_users.find("\t0\t*\t") + 3, 1, users);
  start("Objective",
        {{"Objective1", objective(ids)}, {"Objective2", with_users}});
  EXPECT_EQ(core_->load(), 2);

  // 12 and 4698 are the first and last ids kept. 47 is what a cut inside 4700 would have selected,
  // and 4700 and 4702 are the two left out.
  for (const auto &[id, selected] :
       std::vector<std::pair<std::int32_t, bool>>{
           {12, true}, {4698, true}, {47, false}, {4700, false}, {4702, false}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(core_->FastCheckObjective(id, 16, 32), selected);
  }
  AuditObjective record;
  ASSERT_EQ(core_->readObjective(2, record, 0), 0);
  // The comma before the dropped name goes with it, so the kept list does not end in an empty
  // item.
  EXPECT_EQ(record.userMatch, users.substr(0, users.find(",CORP\\svc_31")));

  std::vector<std::string> warnings;
  // Only warnings are gathered, and the list is compared whole. That also demands that reading the
  // second objective again after the load adds no further warning.
  for (const auto &captured : log.records()) {
    if (captured.severity == Vexlo::log::warning) {
      warnings.push_back(captured.message);
    }
  }
  // Logged with control characters and "\\" escaped, as every text from the settings.
  EXPECT_THAT(warnings,
              ElementsAre("Objective1: event-id list is longer than 255 "
                          "characters; ignoring 4700,4702",
                          "Objective2: user list is longer than 255 "
                          "characters; ignoring CORP\\x5Csvc_31"));
}

// A general expression that does not compile would let the objective take every record of its
// ids: the objective is not loaded, named once in the log, and the others load.
TEST_F(ObjectivesTest, AnObjectiveWhoseExpressionDoesNotCompileIsNotLoaded) {
  vexlo_test::LogCapture log;
  std::string broken = objective("4625", "(unclosed");
  // The twelfth field is a single character at the very end of the text, so replacing the last
  // character is enough to set the flag.
  broken.back() = '1';  // the general term is an expression
  start("Objective", {{"Objective1", objective("4624")},
                      {"Objective2", broken},
                      {"Objective3", objective("4626")}});
  EXPECT_EQ(core_->load(), 2);
  EXPECT_THAT(ranges(),
              ElementsAre(std::pair{4624, 4624}, std::pair{4626, 4626}));
  std::size_t named = 0;
  for (const auto &record : log.records()) {
    // Adds one for each log record that contains the text, so the check below means exactly one
    // record names the objective.
    named += record.message.find("Objective2 is not loaded") != std::string::npos;
  }
  EXPECT_EQ(named, 1u);
  // No node may be left for 4625, not even one that matches nothing, so the pre-filter already
  // turns the id away.
  EXPECT_FALSE(core_->FastCheckObjective(4625, 16, 32));
}

TEST_F(ObjectivesTest, ReaderCodesAndFields) {
  struct Case {
    const char *name;
    std::string line;
    std::int32_t result;
  };
  const std::string base = "0,4,4,4,0,1,0,0,0,0";
  // Eleven fields are enough and a twelfth is optional; ten or thirteen give 2. The masks have a
  // code each for being zero and for holding unknown bits: 16 and 8 for the event types, 64 and 32
  // for the logs. A type mask of 256 is just past the highest accepted total of 255.
  const Case cases[] = {
      {"ElevenFields",
       tabbed({base, "16", "32", "4624", "*a*", "1", "u", "0", "1", "1", "1"}),
       0},
      {"TenFields",
       tabbed({base, "16", "32", "4624", "*a*", "1", "u", "0", "1", "1"}), 2},
      {"ThirteenFields",
       tabbed({base, "16", "32", "4624", "*a*", "1", "u", "0", "1", "1", "1",
               "0", "x"}),
       2},
      {"TypeMaskZero",
       tabbed({base, "0", "32", "1", "**", "0", "*", "0", "0", "*", "0"}), 16},
      {"TypeMaskUnknownBits",
       tabbed({base, "256", "32", "1", "**", "0", "*", "0", "0", "*", "0"}), 8},
      {"LogMaskZero",
       tabbed({base, "16", "0", "1", "**", "0", "*", "0", "0", "*", "0"}), 64},
      {"LogMaskUnknownBits",
       tabbed({base, "16", "5120", "1", "**", "0", "*", "0", "0", "*", "0"}),
       32},
  };
  vexlo_test::RegistryValues values;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    values.push_back({"Objective" + std::to_string(i + 1), cases[i].line});
  }
  start("Objective", values);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    AuditObjective record;
    EXPECT_EQ(core_->readObjective(static_cast<std::int32_t>(i + 1), record, 0),
              cases[i].result);
  }
  AuditObjective eleven;
  ASSERT_EQ(core_->readObjective(1, eleven, 0), 0);
  // The reader takes off the stars around the general text, so "*a*" is held as "a". Without a
  // twelfth field the text counts as no expression and the mode name stays empty.
  EXPECT_EQ(eleven.generalMatch, "a");
  EXPECT_EQ(eleven.userMatchMode, "Exclude");
  EXPECT_EQ(eleven.generalMatchMode, "Exclude");
  EXPECT_EQ(eleven.sourceMatch, "*"); // a source of "1" reads as anything
  EXPECT_EQ(eleven.sourceMatchMode, "Exclude");
  EXPECT_EQ(eleven.generalRegex, 0);
  EXPECT_EQ(eleven.generalRegexMode, "");
  AuditObjective missing;
  // A value that does not exist gives the same code as one with a wrong number of fields.
  EXPECT_EQ(core_->readObjective(99, missing, 0), 2);
}

TEST_F(ObjectivesTest, TextFormRoundTrips) {
  start("Objective",
        {{"Objective1",
          tabbed({"2,3,3,3,6,7,0,0,0,0", "24", "48", "4608,4609", "*logon*",
                  "1", "alice,bob", "0", "1", "Svc*", "0", "1"})},
         {"Objective2", objective("4609,4608")}});
  AuditObjective record;
  ASSERT_EQ(core_->readObjective(1, record, 0), 0);
  // The name stands in only for the exact text "4608,4609". The second objective holds the same
  // ids in the other order and keeps them as numbers.
  EXPECT_EQ(record.eventIdDisplay, "Reboot_Events");
  EXPECT_EQ(record.eventIdList, "4608,4609");
  // The type mask 24 is 16 for success plus 8 for failure, and the log mask 48 is 32 for Security
  // plus 16 for System.
  EXPECT_EQ(record.eventTypeNames, "Success,Failure");
  EXPECT_EQ(record.logTypeNames, "Sec,Sys");
  EXPECT_EQ(record.generalMatch, "logon");
  EXPECT_EQ(record.generalRegexMode, "Regex");
  AuditObjective unordered;
  ASSERT_EQ(core_->readObjective(2, unordered, 0), 0);
  EXPECT_EQ(unordered.eventIdDisplay, "4609,4608");

  // The writer puts back the stars the reader removed and stores the ids under their display name.
  // The stored text therefore differs from the first one in its id field, but reads back to the
  // same record.
  ASSERT_EQ(core_->writeObjective(3, record), 0);
  EXPECT_EQ(loaded_->configuration.getStringLocked("Objective", "Objective3"),
            tabbed({"2,3,3,3,6,7,0,0,0,0", "24", "48", "Reboot_Events",
                    "*logon*", "1", "alice,bob", "0", "1", "Svc*", "0", "1"}));
  AuditObjective again;
  ASSERT_EQ(core_->readObjective(3, again, 0), 0);
  EXPECT_EQ(again.eventIdDisplay, "Reboot_Events");
  EXPECT_EQ(again.userMatch, record.userMatch);
  EXPECT_EQ(again.criticality, record.criticality);

  // Full log names from the pages win over abbreviations; an empty source is
  // stored as "*".
  AuditObjective page;
  page.eventTypeNames = "Info,Warn";
  // The full names give 32 + 8 = 40. "Sys" would add 16, but it is ignored because full names are
  // present.
  page.logTypeNames = "Security,Application,Sys";
  page.eventIdDisplay = "";
  page.sourceMatch = "";
  ASSERT_EQ(core_->writeObjective(4, page), 0);
  EXPECT_EQ(loaded_->configuration.getStringLocked("Objective", "Objective4"),
            tabbed({"0,4,4,4,0,1,0,0,0,0", "3", "40", "*", "**", "0", "", "0",
                    "0", "*", "0", "0"}));
  // The writer also changes the record it is given, so the caller sees the star that was stored.
  EXPECT_EQ(page.sourceMatch, "*");
}

// A text longer than its field is cut before a character, never inside one:
// half an "é" would be stored as U+FFFD by the next save.
TEST_F(ObjectivesTest, ALongTextIsCutBeforeACharacterNeverInsideIt) {
  // Two bytes in UTF-8. After 254 letters it takes bytes 255 and 256 of a user field that holds
  // 255, and after 510 letters bytes 511 and 512 of a source field that holds 511. In both cases a
  // plain cut would keep its first byte alone.
  const std::string e_acute = "\xC3\xA9";
  start("Objective",
        {{"Objective1",
          tabbed({"3,5,5,5,7,8,0,0,0,0", "16", "32", "1", "**", "0",
                  std::string(254, 'u') + e_acute, "0", "0",
                  std::string(510, 's') + e_acute, "0", "0"})}});
  AuditObjective record;
  ASSERT_EQ(core_->readObjective(1, record, 0), 0);
  EXPECT_EQ(record.sourceMatch, std::string(510, 's'));
  EXPECT_EQ(record.userMatch, std::string(254, 'u'));
}

std::string json(const ptree &tree) {
  std::ostringstream out;
  Vexlo::JSONFormatter().write(tree, out);
  return out.str();
}

// Builds a JSON objective that is incomplete on purpose, so that the reader has something to fill
// in and correct. Events and ids vary by test; the rest is fixed.
ptree advancedObjective(const std::vector<std::string> &ids,
                        const std::vector<std::string> &events) {
  ptree tree;
  ptree event_list;
  for (const auto &e : events) {
    // A property tree holds an array as children with empty keys, and the JSON writer turns them
    // back into a list.
    event_list.push_back({"", ptree(e)});
  }
  tree.put_child("events", event_list);
  tree.put("general_match.data", "*logon*");
  tree.put("general_match.exclude", "0");
  tree.put("general_match_regex", "0");
  ptree id_list;
  for (const auto &id : ids) {
    id_list.push_back({"", ptree(id)});
  }
  tree.put_child("event_id_match.data", id_list);
  tree.put("event_id_match.exclude", "0");
  ptree sources;
  sources.push_back({"", ptree("A&B's")});
  // The empty source must vanish on reading, leaving one item, while the "&" and the quote in the
  // other must come through unchanged.
  sources.push_back({"", ptree("")});
  tree.put_child("source_match.data", sources);
  tree.put("source_match.exclude", "0");
  tree.put_child("user_match.data", ptree());
  // Neither "0" nor "1", so the reader is expected to replace it with "0".
  tree.put("user_match.exclude", "yes");
  tree.put("event_type.SuccessAudit", "1");
  tree.put("log_type.Security", "1");
  // Only four levels are given. The reader fills in the missing ones: the syslog5424 level takes
  // the syslog3164 value of 5, and the reserve fields become "0".
  tree.put("criticality.vexlo_alert_level", "3");
  tree.put("criticality.syslog3164_alert_level", "5");
  tree.put("criticality.cef_alert_level", "7");
  tree.put("criticality.leef_alert_level", "8");
  return tree;
}

TEST_F(ObjectivesTest, JsonFormIsNormalisedAndLoaded) {
  ptree too_many =
      advancedObjective({"1"}, std::vector<std::string>(151, "Logon.Success"));
  start(
      "AdvObjective",
      {{"AdvObjective1", json(advancedObjective({"4624", "4625x", "", "70001"},
                                                {"Logon.Success"}))},
       {"AdvObjective2", "not json"},
       {"AdvObjective3", json(too_many)},
       {"AdvObjective4", json(advancedObjective({"*"}, {"Vexlo USB"}))},
       {"AdvObjective5", json(advancedObjective({"*"}, {}))}});
  setConfig("Audit", 1);
  setConfig("AdvancedAudit", 1);

  ptree tree;
  // Codes seen in this test: 0 for a readable objective, 32 for text that is not JSON, 16 for one
  // with 151 events, and 1 for a value that does not exist.
  ASSERT_EQ(core_->readAdvObjective(1, tree), 0);
  EXPECT_EQ(tree.get<std::string>("general_match.data"), "logon");
  EXPECT_EQ(tree.get<std::string>("user_match.exclude"), "0");
  EXPECT_EQ(tree.get<std::string>("log_type.WindowsForwardedEvents"), "0");
  EXPECT_EQ(tree.get<std::string>("criticality.syslog5424_alert_level"), "5");
  EXPECT_EQ(tree.get<std::string>("criticality.reserve4"), "0");
  EXPECT_EQ(tree.get_child("source_match.data").size(), 1u);
  EXPECT_EQ(core_->readAdvObjective(2, tree), 32);
  EXPECT_EQ(core_->readAdvObjective(3, tree), 16);
  EXPECT_EQ(core_->readAdvObjective(6, tree), 1);

  // The first, fourth and fifth objectives load. In the first, "4625x" counts as 4625, the empty
  // id is dropped, and 70001 is folded to 70001 - 65536 = 4465, where the text form would drop it.
  // Ids of JSON objectives are not joined, so 4624 and 4625 stay two nodes. "Vexlo USB" narrows
  // the star to 4230 to 4231; without events the star stays open, as -99 to 0.
  EXPECT_EQ(core_->load(), 3);
  EXPECT_THAT(ranges(),
              ElementsAre(std::pair{4624, 4624}, std::pair{4625, 4625},
                          std::pair{4465, 4465}, std::pair{4230, 4231},
                          std::pair{-99, 0}));
  // The source is matched as written: no escaping on the way.
  EXPECT_EQ(core_->matchListHead()->sourcePattern, "^A&B's$");
  EXPECT_EQ(core_->matchListHead()->eventTypeMask, 16);
  EXPECT_EQ(core_->matchListHead()->logTypeMask, 32);
  EXPECT_EQ(core_->matchListHead()->criticalities,
            (Core::Criticalities{3, 5, 5, 5, 7, 8}));

  // Written back with its stars, it reads back the same.
  core_->writeAdvObjective(7, tree);
  EXPECT_THAT(
      loaded_->configuration.getStringLocked("AdvObjective", "AdvObjective7"),
      HasSubstr("\"*logon*\""));
  ptree again;
  ASSERT_EQ(core_->readAdvObjective(7, again), 0);
  EXPECT_EQ(again, tree);
}

// A term as long as its objective holds reaches the match list whole: the
// general text of either form with its stars, the sources of a JSON objective
// whose items fill it (the commas between them are not counted there).
TEST_F(ObjectivesTest, TermsAtTheirLengthReachTheMatchListWhole) {
  // With its two stars the stored text has 513 characters. The stars are taken off before the
  // length counts, so all 511 letters must arrive.
  const std::string general(511, 'g');
  start("Objective",
        {{"Objective1", objective("4624", "*" + general + "*")}});
  ASSERT_EQ(core_->load(), 1);
  EXPECT_EQ(core_->matchListHead()->generalPattern, "^.*" + general + ".*$");

  ptree tree = advancedObjective({"4624"}, {"Logon.Success"});
  const std::string advanced_general(512, 'h');
  tree.put("general_match.data", "*" + advanced_general + "*");
  ptree sources;
  // Two sources of 128 letters add up to 256, and the comma between them makes the joined list one
  // longer. Counting that comma would cost the last letter of the second source.
  for (const char letter : {'a', 'b'}) {
    sources.push_back({"", ptree(std::string(128, letter))});
  }
  tree.put_child("source_match.data", sources);
  start("AdvObjective", {{"AdvObjective1", json(tree)}});
  // The second start built a new configuration, so the switches for the JSON objectives are set on
  // that one, before its load.
  setConfig("Audit", 1);
  setConfig("AdvancedAudit", 1);
  ASSERT_EQ(core_->load(), 1);
  EXPECT_EQ(core_->matchListHead()->generalPattern,
            "^.*" + advanced_general + ".*$");
  EXPECT_EQ(core_->matchListHead()->sourcePattern,
            "^" + std::string(128, 'a') + "$,^" + std::string(128, 'b') + "$");
}

TEST_F(ObjectivesTest, TextObjectivesNoteTheAuditCategoriesTheyNeed) {
  // One objective can mark several categories: 4624 needs logon auditing and 4688 detailed
  // tracking, both with 16 for success. Type 2 asks for neither success nor failure, so 4720
  // requires both, 16 + 8 = 24.
  start("Objective",
        {{"Objective1", objective("4624,4688", "**", "16")},
         {"Objective2", objective("4720", "**", "2")}, // neither: both
         {"Objective3", objective("*", "**", "8")}});
  setConfig("Audit", 1);
  core_->load();
  const auto &required = core_->requiredAuditCategories();
  EXPECT_EQ(required[Core::kAuditLogon], 16);
  EXPECT_EQ(required[Core::kAuditDetailedTracking], 16);
  EXPECT_EQ(required[Core::kAuditAccountManagement], 24);
  EXPECT_EQ(required[Core::kAuditSystem],
            0); // the any-id counts only with AuditAll

  // The same engine loads again with only this setting changed, so the 8 for failure in the system
  // category comes from the any-id objective alone.
  setConfig("AuditAll", 1);
  core_->load();
  EXPECT_EQ(core_->requiredAuditCategories()[Core::kAuditSystem], 8);
}

// Objectives and policies imported from a .reg file by the registry tool load
// into the match list the fixture beside it lists.
TEST(ObjectiveFixtures, ImportedObjectivesLoadAsExpected) {
  const std::filesystem::path folder =
      std::filesystem::path(VEXLO_TEST_DATA_DIR) / "objectives";
  // Counted so that an empty folder, or one without .reg files, fails at the end instead of
  // passing without a single check.
  std::size_t cases = 0;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".reg") {
      continue;
    }
    ++cases;
    SCOPED_TRACE(entry.path().filename().string());
    // A new root for each file keeps the objectives of one import out of the next.
    vexlo_test::TempStateRoot root;
    const auto result = vexlo_test::runCommand(
        {vexlo_test::builtProgram("tools/vexloreg/vexloreg"), "import",
         entry.path().string()});
    // The result may be empty when the tool could not be run, so the message reads its error
    // output only if there is one. A failure here ends the whole test, leaving the remaining files
    // unchecked.
    ASSERT_TRUE(result && result->exitCode == 0)
        << (result ? result->errorOutput : "no tool");
    // Loaded only after the import, so that the configuration is built over what the tool wrote.
    vexlo_test::LoadedConfiguration loaded;
    TestCore core(loaded.configuration, nullptr);
    core.load(1);

    // Works on a copy of the path, turning name.reg into name.expected.txt in the same folder. If
    // that file is missing the stream yields no lines and the expected list is empty.
    std::ifstream expected_file(
        std::filesystem::path(entry.path()).replace_extension(".expected.txt"));
    std::vector<std::string> expected;
    for (std::string line; std::getline(expected_file, line);) {
      // Blank lines are skipped, so a fixture can be spaced out for reading. All other lines must
      // equal the described match list in text and order.
      if (!line.empty()) {
        expected.push_back(line);
      }
    }
    EXPECT_EQ(vexlo_test::describeMatchList(core), expected);
  }
  EXPECT_GT(cases, 0u);
}

} // namespace
