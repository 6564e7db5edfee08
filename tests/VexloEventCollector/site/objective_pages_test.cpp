// The objective list "/objective" and the basic objective form "/setobjective", driven inside the
// test's process as a browser would: each post carries the token of the page it came from. The
// site reads and writes objectives and policies through a test engine over the real settings.
#include <gtest/gtest.h>

#include <any>
#include <boost/regex.hpp>
#include <algorithm>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "objective_pages_fixture.h"
#include "support/log_capture.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/common.h"

namespace {

using vexlo_test::advancedObjective;
using vexlo_test::count;
using vexlo_test::folderPolicy;
using vexlo_test::kAgentPolicy;
using vexlo_test::kForm;
using vexlo_test::kList;
using vexlo_test::kLocal;
using vexlo_test::objective;
using vexlo_test::ObjectivePages;
using vexlo_test::Params;
using vexlo_test::shownValue;
using vexlo_test::withChanges;

// Deleting and moving on the list: what each action writes, and what it shows.
TEST_F(ObjectivePages, ListActions) {
  struct Case {
    const char* name;
    Params pressed;
    std::vector<std::string> ids_after;  // ids of Objective1.. afterwards
    std::string banner;
  };
  const std::vector<Case> cases = {
      {"DeleteSecond", {{"Objective2", "Delete"}}, {"4621", "4623", "4624"},
       "Audit Policy deleted successfully"},
      {"DeleteLast", {{"Objective4", "Delete"}}, {"4621", "4622", "4623"},
       "Audit Policy deleted successfully"},
      {"UpOnFirst", {{"Objective1", "Up"}}, {"4621", "4622", "4623", "4624"},
       "Audit Policy is already on top"},
      {"DownOnLast", {{"Objective4", "Down"}}, {"4621", "4622", "4623", "4624"},
       "Order cannot be changed for single active audit policy."},
      {"DownOnFirst", {{"Objective1", "Down"}}, {"4622", "4621", "4623", "4624"},
       "Changes have been updated but not yet applied"},
      {"UpOnThird", {{"Objective3", "Up"}}, {"4621", "4623", "4622", "4624"},
       "Changes have been updated but not yet applied"},
      {"UnknownDelete", {{"Objective2", "Delete it"}}, {"4621", "4622", "4623", "4624"},
       "Cannot delete Unknown policy : Invalid policy index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::TempStateRoot root;
    seedDestination();
    seedObjectives(4);
    start();
    show(kList);
    const auto answer = post(kList, c.pressed);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(location(answer), "/objective");
    for (std::size_t i = 0; i < 5; ++i) {
      const std::string key = "Objective" + std::to_string(i + 1);
      const std::string value = stored("Objective", key);
      if (i < c.ids_after.size()) {
        EXPECT_NE(value.find("\t" + c.ids_after[i] + "\t"), std::string::npos) << key << value;
      } else {
        EXPECT_EQ(value, "<none>") << key;
      }
    }
    EXPECT_NE(listPage().find(c.banner), std::string::npos);
    console_.reset();
  }
}

// A stored objective as the form writes one with every term "*", but for its tab-separated
// field `field`, which holds `text`.
std::string objectiveWithField(std::size_t field, const std::string& text) {
  std::vector<std::string> fields = {"0,4,4,4,0,1,0,0,0,0", "16", "32", "4621", "***", "0",
                                     "*", "0", "0", "*", "0", "0"};
  fields[field] = text;
  std::string line = fields[0];
  for (std::size_t i = 1; i < fields.size(); ++i) {
    line += "\t" + fields[i];
  }
  return line;
}


// Texts the user does not change stay as stored, byte for byte, through a Modify posted as shown
// and through a move, whatever the form and the engine keep of them: at and over each term's
// length, with a character of two bytes across it, and a list written with blanks.
TEST_F(ObjectivePages, UnchangedTextsStayAsStoredThroughAModifyAndAMove) {
  const std::string e_acute = "\xC3\xA9";
  std::string ids;
  for (int id = 4000; ids.size() < 300; ++id) {
    ids += (ids.empty() ? "" : ", ") + std::to_string(id);
  }
  struct Case {
    const char* name;
    std::size_t field;  // of the stored line
    std::string text;
  };
  const std::vector<Case> cases = {
      {"EventIdsOverTheLength", 3, ids},
      {"EventIdsAtTheLength", 3, ids.substr(0, 255)},
      {"GeneralAtTheLength", 4, "*" + std::string(511, 'g') + "*"},
      {"GeneralOverTheLength", 4, "*" + std::string(600, 'g') + "*"},
      {"GeneralCharacterAcrossTheLength", 4, "*" + std::string(510, 'g') + e_acute + "x*"},
      {"UserAtTheLength", 6, std::string(255, 'u')},
      {"UserCharacterAcrossTheLength", 6, std::string(254, 'u') + e_acute + std::string(200, 'v')},
      {"UserListWithBlanks", 6, "alice, bob"},
      {"SourceAtTheLength", 9, std::string(511, 's')},
      {"SourceOverTheLength", 9, std::string(700, 's')},
      {"SourceCharacterAcrossTheLength", 9, std::string(510, 's') + e_acute + "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::TempStateRoot root;
    seedDestination();
    const std::string line = objectiveWithField(c.field, c.text);
    vexlo_test::seedRegistry(kLocal, "Objective",
                             {{"Objective1", line}, {"Objective2", objective("4622")}});
    start();
    Vexlo::Session session;
    openModifyForm("Objective1", session);
    const std::string form = last_page_[&session];
    Params shown = {{"SuccessAudit", "1"}, {"Security", "1"},
                    {"ui_ChangeConfiguration", "Change Configuration"}};
    for (const char* term :
         {"EventSearchVal", "GeneralSearchVal", "UserSearchVal", "SourceSearchVal"}) {
      shown.emplace_back(term, shownValue(form, term));
    }
    EXPECT_EQ(location(post(kForm, shown, session)), "/objective");
    EXPECT_EQ(stored("Objective", "Objective1"), line);

    show(kList, session);
    EXPECT_EQ(location(post(kList, {{"Objective1", "Down"}}, session)), "/objective");
    EXPECT_EQ(stored("Objective", "Objective1"), objective("4622"));
    EXPECT_EQ(stored("Objective", "Objective2"), line);
    console_.reset();
  }
}

// A term longer than the objective holds is cut between characters, not refused; the form says
// how long a term may be.
TEST_F(ObjectivePages, ATermLongerThanTheObjectiveHoldsIsCutBetweenCharacters) {
  const std::string e_acute = "\xC3\xA9";
  const std::string items(200, 's');  // each list item is kept to 256 characters
  seedObjectives(1);
  start();
  openModifyForm("Objective1", session_);
  const std::string form = last_page_[&session_];
  for (const auto& [term, length] :
       std::vector<std::pair<std::string, int>>{{"EventSearchVal", 255},
                                                {"GeneralSearchVal", 511},
                                                {"UserSearchVal", 255},
                                                {"SourceSearchVal", 511}}) {
    EXPECT_TRUE(boost::regex_search(
        form, boost::regex("name=\"" + term + "\"[^>]*maxlength=\"" +
                           std::to_string(length) + "\"")))
        << term;
  }
  EXPECT_EQ(location(post(kForm, {{"EventIDMatch", "Any_Events"}, {"EventSearchVal", "*"},
                                  {"GeneralSearchVal", std::string(510, 'g') + e_acute},
                                  {"UserSearchVal", std::string(254, 'u') + e_acute},
                                  {"SourceSearchVal", items + "," + items + "," + items},
                                  {"SuccessAudit", "1"}, {"Security", "1"},
                                  {"ui_ChangeConfiguration", "Change Configuration"}})),
            "/objective");
  EXPECT_EQ(stored("Objective", "Objective1"),
            "0,4,4,4,0,1,0,0,0,0\t16\t32\t*\t*" + std::string(510, 'g') + "*\t0\t" +
                std::string(254, 'u') + "\t0\t0\t" + items + "," + items + "\t0\t0");
}

// A list longer than the objective holds keeps its whole items, and the page says which it left
// out: an id cut in two would select an event nobody asked for.
TEST_F(ObjectivePages, ALongListKeepsWholeItemsAndSaysWhichItLeftOut) {
  std::string ids = "12";  // 262 characters, "4700" straddling the 255th
  for (int id = 4600; id <= 4702; id += 2) {
    ids += "," + std::to_string(id);
  }
  seedObjectives(1);
  start();
  openModifyForm("Objective1", session_);
  EXPECT_EQ(location(post(kForm, {{"EventIDMatch", "Any_Events"}, {"EventSearchVal", ids},
                                  {"GeneralSearchVal", "*"}, {"UserSearchVal", "*"},
                                  {"SourceSearchVal", "*"}, {"SuccessAudit", "1"},
                                  {"Security", "1"},
                                  {"ui_ChangeConfiguration", "Change Configuration"}})),
            "/objective");
  EXPECT_EQ(stored("Objective", "Objective1"),
            "0,4,4,4,0,1,0,0,0,0\t16\t32\t" + ids.substr(0, ids.find(",4700")) +
                "\t***\t0\t*\t0\t0\t*\t0\t0");
  const std::string page = listPage();
  EXPECT_NE(page.find("Event ID Search Term is longer than 255 characters; not saved: 4700,4702"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("Audit Policy Settings updated successfully"), std::string::npos);
}

TEST_F(ObjectivePages, ListRowsButtonsAndCounter) {
  vexlo_test::seedRegistry(
      kLocal, "Objective",
      {{"Objective1", objective("4624,4625", "a<b&\"c'")},
       {"Objective2", objective("Logon_Logoff")},
       {"Objective3", objective("Logon_Logoff,Process_Events")},
       {"Objective4", objective("-99")},
       {"Objective5", "broken"},
       {"Objective6", objective("4700")}});
  start();
  const std::string page = show(kList).content;
  // Every stored objective is listed: the unreadable fifth as a row with its reason and a Delete
  // control, the sixth after it as the objective in force that it is. Only neighbours that are
  // both objectives can swap places.
  EXPECT_NE(page.find("name=\"objective_count\"  id=\"objective_count\"  value=\"6\""),
            std::string::npos)
      << page;
  EXPECT_EQ(count(page, "value=\"Up\""), 3u);
  EXPECT_EQ(count(page, "value=\"Down\""), 3u);
  EXPECT_EQ(page.find("name=\"Objective1\" id=\"Objective1\" value=\"Up\""), std::string::npos);
  EXPECT_EQ(page.find("name=\"Objective4\" id=\"Objective4\" value=\"Down\""), std::string::npos);
  EXPECT_NE(page.find("<td>4700</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("name=\"Objective6\" id=\"Objective6\" value=\"Modify\""), std::string::npos);
  EXPECT_NE(page.find("Objective5 is malformed: it is empty or has the wrong number of fields"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("name=\"Objective5\" id=\"Objective5\" value=\"Delete\""), std::string::npos);
  EXPECT_EQ(page.find("name=\"Objective5\" id=\"Objective5\" value=\"Modify\""), std::string::npos);
  EXPECT_NE(page.find("<b>Include: </b>a&lt;b&amp;&quot;c&#39;"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>4624,4625</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>Logon_Logoff</td>"), std::string::npos);
  EXPECT_NE(page.find("INVALID EVENT: </b></font>Logon_Logoff,Process_Events"),
            std::string::npos);
  EXPECT_NE(page.find("INVALID EVENT ID: </b></font>-99"), std::string::npos);
  EXPECT_NE(page.find("You are using Basic Auditing."), std::string::npos);
  EXPECT_NE(page.find("<span class='success'>LR</span>"), std::string::npos);
}

// A malformed objective and one after a gap are listed with why they are not loaded, and can be
// deleted there: a delete renumbers the ones after it, so the engine loads them all.
TEST_F(ObjectivePages, AMalformedObjectiveAndOneAfterAGapAreListedAndCanBeDeleted) {
  vexlo_test::seedRegistry(kLocal, "Objective",
                           {{"Objective1", objective("4621")},
                            {"Objective2", "broken"},
                            {"Objective3", objective("4623")},
                            {"Objective5", objective("4625")}});
  start();
  std::string page = show(kList).content;
  EXPECT_NE(page.find("Objective2 is malformed:"), std::string::npos) << page;
  EXPECT_NE(page.find("Objective5 follows a gap at Objective4 and is not loaded"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>4623</td>"), std::string::npos);
  EXPECT_EQ(location(post(kList, {{"Objective2", "Delete"}})), "/objective");
  EXPECT_EQ(stored("Objective", "Objective1"), objective("4621"));
  EXPECT_EQ(stored("Objective", "Objective2"), objective("4623"));
  page = show(kList).content;
  EXPECT_NE(page.find("Objective5 follows a gap at Objective3 and is not loaded"),
            std::string::npos)
      << page;
  EXPECT_EQ(location(post(kList, {{"Objective5", "Delete"}})), "/objective");
  EXPECT_EQ(stored("Objective", "Objective5"), "<none>");
  EXPECT_EQ(stored("Objective", "Objective3"), "<none>");
}

// An empty objective does not end the list (the engine skips it and loads the ones after it), so a
// delete before it moves the ones after it too, and leaves no gap.
TEST_F(ObjectivePages, ADeleteBeforeAnEmptyObjectiveMovesTheOnesAfterIt) {
  vexlo_test::seedRegistry(kLocal, "Objective",
                           {{"Objective1", objective("4621")},
                            {"Objective2", objective("4622")},
                            {"Objective3", ""},
                            {"Objective4", objective("4624")}});
  start();
  show(kList);
  EXPECT_EQ(location(post(kList, {{"Objective1", "Delete"}})), "/objective");
  EXPECT_EQ(stored("Objective", "Objective1"), objective("4622"));
  EXPECT_EQ(stored("Objective", "Objective2"), "");
  EXPECT_EQ(stored("Objective", "Objective3"), objective("4624"));
  EXPECT_EQ(stored("Objective", "Objective4"), "<none>");
}

// An objective the reader takes but the engine does not load (its expression does not compile, or
// it names no usable event id) is listed with why, with Delete and Modify to mend it.
TEST_F(ObjectivePages, AnObjectiveTheEngineDoesNotLoadIsListedWithWhy) {
  vexlo_test::seedRegistry(
      kLocal, "Objective",
      {{"Objective1", objective("4621")},
       {"Objective2", "0,4,4,4,0,1,0,0,0,0\t16\t32\t4622\t*(*\t0\t*\t0\t0\t*\t0\t1"},
       {"Objective3", objective("abc")},
       {"Objective4", objective("4624")}});
  start();
  const std::string page = show(kList).content;
  EXPECT_NE(page.find("Objective2 is not loaded: its general match expression does not compile"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("Objective3 is not loaded: it names no usable event id"), std::string::npos);
  for (const char* key : {"Objective2", "Objective3"}) {
    for (const char* value : {"Delete", "Modify"}) {
      EXPECT_NE(page.find(std::string("name=\"") + key + "\" id=\"" + key + "\" value=\"" + value +
                          "\""),
                std::string::npos)
          << key << " " << value;
    }
  }
  EXPECT_NE(page.find("<td>4624</td>"), std::string::npos);
  EXPECT_EQ(page.find("name=\"Objective4\" id=\"Objective4\" value=\"Up\""), std::string::npos);
}

// A delete acts on what the list showed: an objective changed since (another console saved over
// it) is left alone and the page says so.
TEST_F(ObjectivePages, ADeleteOfAnObjectiveChangedSinceTheListIsRefused) {
  seedObjectives(3);
  start();
  show(kList);
  console_->configuration.setStringLocked("Objective", "Objective2", objective("9999"));
  EXPECT_EQ(location(post(kList, {{"Objective2", "Delete"}})), "/objective");
  EXPECT_EQ(stored("Objective", "Objective2"), objective("9999"));
  EXPECT_EQ(stored("Objective", "Objective3"), objective("4623"));
  EXPECT_NE(listPage().find("Objective2: changed elsewhere, reload the page"), std::string::npos);
}

// Two consoles over the same list: the second deletes the second entry, so the ones after it move
// up a number. The first then asks to change the second entry its list showed: no form of the
// entry that took that number opens (a save there would land on it), and the page says why.
TEST_F(ObjectivePages, AModifyOfAnEntryAnotherConsoleMovedIsRefused) {
  const std::filesystem::path folder = root_.path() / "audited";
  for (const char* name : {"a", "b", "c"}) {
    std::filesystem::create_directories(folder / name);
  }
  vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"FileAudit", 0}});
  vexlo_test::seedRegistry(kLocal, "FAM",
                           {{"FAM1", folderPolicy((folder / "a").string())},
                            {"FAM2", folderPolicy((folder / "b").string())},
                            {"FAM3", folderPolicy((folder / "c").string())}});
  seedObjectives(3);
  struct Case {
    const char* key;
    const char* modify;
    const char* remove;
  };
  for (const Case& c : {Case{"Objective2", "Modify", "Delete"},
                        Case{"FAM2", "Modify FAM", "Delete FAM"}}) {
    SCOPED_TRACE(c.key);
    start();
    Vexlo::Session first;
    Vexlo::Session second;
    show(kList, first);
    show(kList, second);
    const std::string section = std::string(c.key).substr(0, std::string(c.key).size() - 1);
    const std::string moved_up = stored(section, section + "3");
    ASSERT_EQ(location(post(kList, {{c.key, c.remove}}, second)), "/objective");
    ASSERT_EQ(stored(section, c.key), moved_up);

    EXPECT_EQ(location(post(kList, {{c.key, c.modify}}, first)), "/objective");
    EXPECT_FALSE(first.value("objective_name").has_value());
    EXPECT_NE(listPage().find(std::string(c.key) + ": changed elsewhere, reload the page"),
              std::string::npos);
    EXPECT_EQ(stored(section, c.key), moved_up);
  }
}

// Two consoles delete an entry each of a long list at the same moment (the console serves
// requests on several threads). Each delete moves the entries after it up a number; run into each
// other, the two moves left a gap, and every objective after it was no longer loaded. Whatever
// the order, the list ends without a gap, holding every entry but the deleted ones (the second
// delete may be refused as its entry moved).
TEST_F(ObjectivePages, TwoDeletesAtOnceLeaveTheRestOfTheListWhole) {
  constexpr int kObjectives = 1000;
  seedObjectives(kObjectives);
  start();
  const auto storedList = [&] {
    std::vector<std::string> entries;
    for (int n = 1;; ++n) {
      const std::string text = stored("Objective", "Objective" + std::to_string(n));
      if (text == "<none>") {
        return entries;
      }
      entries.push_back(text);
    }
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::vector<std::string> before = storedList();
    const std::string first_key = "Objective1";
    const std::string second_key = "Objective" + std::to_string(before.size() / 2);
    Vexlo::Session first;
    Vexlo::Session second;
    show(kList, first);
    show(kList, second);
    // Both posts are made before either runs, so the two threads only call the site.
    const auto posted = [&](Vexlo::Session& session, const std::string& key) {
      Params params = {{key, "Delete"}};
      boost::smatch token;
      const std::string& shown = last_page_.at(&session);
      if (boost::regex_search(shown, token,
                              boost::regex("name=\"nonce\"[^>]*value=\"([^\"]+)\""))) {
        params.emplace_back("nonce", token[1]);
      }
      return vexlo_test::consoleRequest("/", "", http::server::kMethodPost, params);
    };
    const http::server::request first_post = posted(first, first_key);
    const http::server::request second_post = posted(second, second_key);
    std::latch go(2);
    // What the server would answer with an internal error.
    const auto run = [&](const http::server::request& post, Vexlo::Session& session) {
      go.arrive_and_wait();
      http::server::reply rep;
      try {
        console_->site->objectivePage(post, rep, session);
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      return std::string();
    };
    std::string second_failure;
    std::thread other([&] { second_failure = run(second_post, second); });
    const std::string first_failure = run(first_post, first);
    other.join();
    EXPECT_EQ(first_failure, "");
    EXPECT_EQ(second_failure, "");

    std::vector<std::string> expected = before;
    expected.erase(expected.begin());
    const std::vector<std::string> after = storedList();
    const std::string& second_entry = before[before.size() / 2 - 1];
    if (std::find(after.begin(), after.end(), second_entry) == after.end()) {
      expected.erase(std::find(expected.begin(), expected.end(), second_entry));
    }
    ASSERT_EQ(after.size(), expected.size())
        << "Objective" << after.size() + 1 << " and after: "
        << stored("Objective", "Objective" + std::to_string(after.size() + 2));
    ASSERT_EQ(after, expected);
  }
}

TEST_F(ObjectivePages, GroupPolicyObjectivesCannotBeChanged) {
  seedObjectives(2);
  vexlo_test::seedRegistry(kAgentPolicy, "Objective",
                           {{"Objective1", objective("4624")}, {"Objective2", objective("4634")}});
  start();
  const std::string page = show(kList).content;
  EXPECT_NE(page.find("fa-exclamation-triangle'></i>AGP</span>"), std::string::npos) << page;
  for (const char* value : {"Modify", "Delete", "Down", "Up", "Add Audit Policy"}) {
    const boost::regex enabled(std::string("value=\"") + value + "\"(?!disabled)");
    EXPECT_FALSE(boost::regex_search(page, enabled)) << value << " is enabled";
  }
  EXPECT_NE(page.find("Local registry audit policies were found and ignored due to GPO audit "
                      "policies"),
            std::string::npos);
}

TEST_F(ObjectivePages, AdvancedModeHighLevelEvents) {
  vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"Audit", 1}, {"AdvancedAudit", 1}});
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) {
    twelve.push_back("Logon" + std::to_string(i) + ".Success");
  }
  vexlo_test::seedRegistry(kLocal, "AdvObjective",
                           {{"AdvObjective1", advancedObjective(twelve)},
                            {"AdvObjective2", advancedObjective({"Logon.Success"})}});
  start();
  const std::string page = show(kList).content;
  EXPECT_NE(page.find("You are using Advanced Auditing."), std::string::npos);
  EXPECT_NE(page.find("Logon10.Success, <br><b> ... Total 12 Events</b>"), std::string::npos)
      << page;
  EXPECT_EQ(page.find("Logon11.Success"), std::string::npos);
  EXPECT_NE(page.find("Logon.Success, <br><b> Total 1 Event</b>"), std::string::npos);
  EXPECT_NE(page.find("INVALID EVENT ID: </b></font><b>Include: </b>4624, -7"),
            std::string::npos);
  EXPECT_NE(page.find("<b>Exclude: </b>a&lt;b"), std::string::npos);
  EXPECT_NE(page.find("<b>Include: </b>o&#39;neil"), std::string::npos);
  EXPECT_NE(page.find("class=\"row-PRIORITY\""), std::string::npos);
  EXPECT_NE(page.find("name=\"ui_Adv_add_objectives\""), std::string::npos);
}

// Every stored policy is listed: a malformed one as a row with its reason and a Delete control,
// the ones after it as the policies in force that they are.
TEST_F(ObjectivePages, PolicyRowsListEveryPolicyAndAMalformedOneWithItsReason) {
  const std::filesystem::path folder = root_.path() / "audited";
  std::filesystem::create_directories(folder);
  vexlo_test::seedRegistry(kLocal, "FAM",
                           {{"FAM1", folderPolicy(folder.string())},
                            {"FAM2", folderPolicy(folder.string(), "Bogus<b>")},
                            {"FAM3", folderPolicy(folder.string(), "Success")}});
  vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"FileAudit", 0}});
  start();
  vexlo_test::LogCapture log;
  const std::string page = show(kList).content;
  EXPECT_EQ(count(page, "value=\"Delete FAM\""), 3u);
  EXPECT_EQ(count(page, "value=\"Modify FAM\""), 2u);
  EXPECT_EQ(page.find("name=\"FAM2\" id=\"FAM2\" value=\"Modify FAM\""), std::string::npos);
  EXPECT_NE(page.find("name=\"objective_count_fam\"  id=\"objective_count_fam\"  value=\"2\""),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"error\">FAM: Invalid event type : Bogus&lt;b&gt;</div>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("class=\"row-PRIORITY\""), std::string::npos);
  EXPECT_NE(page.find("<td>Success, Fail</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>Success</td>"), std::string::npos) << page;
  EXPECT_TRUE(log.contains("FAM: ignoring policy : 2 : FAM: Invalid event type : Bogus<b>"));
  // Policies exist while the agent does not set their audit entries.
  EXPECT_NE(page.find("Allow Vexlo to automatically set FAM/RAM"), std::string::npos);
  // The malformed one is deleted there; the one after it takes its number.
  EXPECT_EQ(location(post(kList, {{"FAM2", "Delete FAM"}})), "/objective");
  EXPECT_EQ(stored("FAM", "FAM2"), folderPolicy(folder.string(), "Success"));
  EXPECT_EQ(stored("FAM", "FAM3"), "<none>");
}

TEST_F(ObjectivePages, PolicyPathIsShownAsTextAndAMissingOneIsFlagged) {
  const std::filesystem::path folder = root_.path() / "<img src=x onerror=\"window.__xss=1\">";
  std::filesystem::create_directories(folder);
  vexlo_test::seedRegistry(kLocal, "FAM", {{"FAM1", folderPolicy(folder.string())}});
  start();
  std::string page = show(kList).content;
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=&quot;window.__xss=1&quot;&gt;"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"success\"> OK </div>"), std::string::npos);
  std::filesystem::remove(folder);
  page = show(kList).content;
  EXPECT_NE(page.find("<div class=\"warning\"> Path does not exist </div>"), std::string::npos)
      << page;
}

TEST_F(ObjectivePages, PolicyKeptWhenItsAuditEntriesCannotBeRemoved) {
  const std::filesystem::path folder = root_.path() / "audited";
  std::filesystem::create_directories(folder);
  vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"FileAudit", 1}});
  vexlo_test::seedRegistry(kLocal, "FAM",
                           {{"FAM1", folderPolicy(folder.string())},
                            {"FAM2", folderPolicy(folder.string())}});
  start();
  show(kList);
  const auto rep = post(kList, {{"FAM2", "Delete FAM"}});
  EXPECT_EQ(location(rep), "/objective");
  EXPECT_NE(stored("FAM", "FAM2"), "<none>");
  EXPECT_NE(listPage().find("Cannot delete FAM policy : Cannot remove audit policy from : FAM2"),
            std::string::npos);
}

// A policy after a gap is not loaded, so it set no audit entry: its Delete removes it, and its
// row shows its stored text.
TEST_F(ObjectivePages, APolicyAfterAGapIsShownAndDeleted) {
  const std::filesystem::path folder = root_.path() / "audited";
  const std::filesystem::path after_gap = root_.path() / "after<gap>";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(after_gap);
  vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"FileAudit", 1}});
  vexlo_test::seedRegistry(kLocal, "FAM",
                           {{"FAM1", folderPolicy(folder.string())},
                            {"FAM3", folderPolicy(after_gap.string())}});
  start();
  const std::string page = show(kList).content;
  EXPECT_NE(page.find("FAM3 follows a gap at FAM2 and is not loaded</div>" +
                      Vexlo::htmlEscapeWithApostrophe(folderPolicy(after_gap.string()))),
            std::string::npos)
      << page;
  EXPECT_EQ(location(post(kList, {{"FAM3", "Delete FAM"}})), "/objective");
  EXPECT_EQ(stored("FAM", "FAM3"), "<none>");
  EXPECT_EQ(stored("FAM", "FAM1"), folderPolicy(folder.string()));
  EXPECT_EQ(listPage().find("Cannot delete FAM policy"), std::string::npos);
}

TEST_F(ObjectivePages, HandOverToTheForms) {
  seedObjectives(3);
  start();
  struct Case {
    Params pressed;
    std::string target;
    std::string action;
  };
  const std::vector<Case> cases = {
      {{{"Objective2", "Modify"}}, "/setobjective", "Modify"},
      {{{"ui_add_objectives", "Add Audit Policy"}}, "/setobjective", "Add Audit Policy"},
      {{{"ui_add_FAM", "Add FAM Policy"}}, "/setfam", "Add FAM Policy"},
      {{{"ui_add_RAM", "Add RAM Policy"}}, "/setram", "Add RAM Policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Vexlo::Session session;
    show(kList, session);
    const auto rep = post(kList, c.pressed, session);
    EXPECT_EQ(location(rep), c.target);
    EXPECT_EQ(std::any_cast<std::string>(session.value("Action")), c.action);
    EXPECT_EQ(std::any_cast<std::string>(session.value("AddRetry")), "false");
    EXPECT_EQ(std::any_cast<std::string>(session.value("objective_count")), "3");
  }
  // The other mode's add value is no action: the list shows again.
  Vexlo::Session session;
  show(kList, session);
  const auto rep = post(kList, {{"ui_add_objectives", "Add Advanced Policy"}}, session);
  EXPECT_TRUE(location(rep).empty());
  EXPECT_NE(rep.content.find("Audit Policies"), std::string::npos);
}

TEST_F(ObjectivePages, FormNeedsTheListsSessionValues) {
  start();
  const auto rep = show(kForm);
  EXPECT_EQ(rep.status, 302);
  EXPECT_EQ(location(rep), "/objective");
  for (const char* name : {"Objective0", "Objectivex"}) {
    Vexlo::Session session;
    session.setValue("Action", std::string("Modify"));
    session.setValue("objective_count", std::string("3"));
    session.setValue("objective_name", std::string(name));
    EXPECT_EQ(location(show(kForm, session)), "/objective");
    EXPECT_NE(listPage().find("Invalid Audit Policy number"), std::string::npos) << name;
  }
}

// The basic form's posts: the values a new objective takes, and the posts that are refused.
TEST_F(ObjectivePages, FormPosts) {
  // Built piece by piece: GCC 12 warns falsely about a long text joined to a literal here.
  std::string long_general(510, 'g');
  long_general.append("\xc3\xa9").append(88, 'h');
  std::string long_general_stored("\t*");
  long_general_stored.append(510, 'g').append("*\t");
  struct Case {
    const char* name;
    Params values;
    std::string stored;  // a text Objective4 holds afterwards; empty: refused, none written
    std::string banner;  // shown by the form the refusal comes back to
  };
  const std::vector<Case> cases = {
      {"AnyEventsIds",
       {{"EventIDMatch", "Any_Events"}, {"EventSearchVal", " 4624 , ,4625 "}},
       "\t4624,4625\t",
       ""},
      {"Category", {{"EventIDMatch", "Process_Events"}}, "\tProcess_Events\t", ""},
      {"UserList", {{"UserSearchVal", " alice , ,bob "}}, "\talice,bob\t", ""},
      {"RangeRefused",
       {{"EventIDMatch", "Any_Events"}, {"EventSearchVal", "4624-4625"}},
       "",
       "You have configured an audit policy with an invalid event id string 4624-4625"},
      {"RegexRefused",
       {{"GeneralSearchVal", "*.exe("}, {"GeneralSearchRegex", "1"}},
       "",
       "Do you mean this &#39;^.*\\.exe\\($&#39; in Regular Expression?"},
      {"NoEventType",
       {{"SuccessAudit", "0"}},
       "",
       "You have configured an audit policy without an event type and/or event log selected"},
      {"EmptyUserTerm", {{"UserSearchVal", ""}}, "", "Cannot Be Empty"},
      {"TabInGeneral",
       {{"GeneralSearchVal", "a\tb"}},
       "",
       "GeneralSearchVal: cannot hold control characters"},
      {"LineBreakInSource",
       {{"SourceSearchVal", "a\nb"}},
       "",
       "SourceSearchVal: cannot hold control characters"},
      {"LeefZero", {{"LeefAlertLevel", "0"}}, "", "The valid range is:1 &lt;=  x  &lt;= 10"},
      {"LongGeneralCutOnACharacter",
       {{"GeneralSearchVal", long_general}},
       long_general_stored,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::TempStateRoot root;
    seedDestination();
    seedObjectives(3);
    start();
    Vexlo::Session session;
    show(kList, session);
    post(kList, {{"ui_add_objectives", "Add Audit Policy"}}, session);
    const std::string form = show(kForm, session).content;
    ASSERT_NE(form.find("name=\"objective_count\"  id=\"objective_count\"  value=\"3\""),
              std::string::npos)
        << form;
    // What the browser posts for the form as it stands, with the case's changes.
    const Params posted = withChanges(
        {{"EventIDMatch", "Logon_Logoff"}, {"EventSearchType", "Include"},
         {"GeneralSearchType", "Include"},  {"GeneralSearchVal", "*"},
         {"UserSearchType", "Include"},     {"UserSearchVal", "*"},
         {"SourceSearchType", "Include"},   {"SourceSearchVal", "*"},
         {"SuccessAudit", "1"},              {"Security", "1"},
         {"VexloAlertLevel", "3"},           {"SyslogAlertLevel", "5"},
         {"CefAlertLevel", "0"},             {"LeefAlertLevel", "1"},
         {"objective_count", "3"},
         {"ui_ChangeConfiguration", "Change Configuration"}},
        c.values);
    const auto rep = post(kForm, posted, session);
    const std::string written = stored("Objective", "Objective4");
    if (!c.stored.empty()) {
      EXPECT_EQ(location(rep), "/objective");
      EXPECT_NE(written.find(c.stored), std::string::npos) << written;
      EXPECT_EQ(written.substr(0, 19), "3,5,5,5,0,1,0,0,0,0");
      EXPECT_EQ(stored("Objective", "Objective3"), objective("4623"));
    } else {
      EXPECT_EQ(location(rep), "/setobjective");
      EXPECT_EQ(written, "<none>");
      EXPECT_EQ(std::any_cast<std::string>(session.value("AddRetry")), "true");
      const std::string again = show(kForm, session).content;
      EXPECT_NE(again.find(c.banner), std::string::npos) << again;
    }
    console_.reset();
  }
}

TEST_F(ObjectivePages, ModifyRewritesTheListedObjective) {
  seedObjectives(3);
  start();
  openModifyForm("Objective2", session_);
  const std::string form = last_page_[&session_];
  EXPECT_NE(form.find("value=\"4622\""), std::string::npos) << form;
  // A count tampered in the post names no other objective: the list's choice holds.
  post(kForm, {{"EventIDMatch", "Any_Events"}, {"EventSearchVal", "4999"},
               {"GeneralSearchVal", "*"}, {"UserSearchVal", "*"}, {"SourceSearchVal", "*"},
               {"SuccessAudit", "1"}, {"Security", "1"}, {"objective_count", "1"},
               {"addObjective", "1"}, {"ui_ChangeConfiguration", "Change Configuration"}});
  EXPECT_NE(stored("Objective", "Objective2").find("\t4999\t"), std::string::npos);
  EXPECT_EQ(stored("Objective", "Objective1"), objective("4621"));
  EXPECT_EQ(stored("Objective", "Objective4"), "<none>");
  EXPECT_NE(listPage().find("Audit Policy Settings updated successfully"), std::string::npos);
}

// Two consoles add over the same list: each addition takes the first number free when it is
// stored, so neither replaces the other.
TEST_F(ObjectivePages, TwoAdditionsOverTheSameListBothLand) {
  seedObjectives(3);
  start();
  Vexlo::Session first;
  Vexlo::Session second;
  openAddForm(first);
  openAddForm(second);
  const Params values = {{"EventIDMatch", "Any_Events"}, {"GeneralSearchVal", "*"},
                         {"UserSearchVal", "*"},          {"SourceSearchVal", "*"},
                         {"SuccessAudit", "1"},           {"Security", "1"},
                         {"ui_ChangeConfiguration", "Change Configuration"}};
  Params first_values = values;
  first_values.emplace_back("EventSearchVal", "1111");
  EXPECT_EQ(location(post(kForm, first_values, first)), "/objective");
  const std::string written = stored("Objective", "Objective4");
  EXPECT_NE(written.find("\t1111\t"), std::string::npos);

  Params second_values = values;
  second_values.emplace_back("EventSearchVal", "2222");
  second_values.emplace_back("objective_count", "1");
  EXPECT_EQ(location(post(kForm, second_values, second)), "/objective");
  EXPECT_EQ(stored("Objective", "Objective4"), written);
  EXPECT_NE(stored("Objective", "Objective5").find("\t2222\t"), std::string::npos);
  EXPECT_EQ(stored("Objective", "Objective2"), objective("4622"));
}

// A change of an objective another console changed since the form was opened is refused and the
// form comes back with what was posted; nothing is stored over the other change.
TEST_F(ObjectivePages, AChangeOfAnObjectiveChangedSinceTheFormOpenedIsRefused) {
  seedObjectives(3);
  start();
  openModifyForm("Objective2", session_);
  console_->configuration.setStringLocked("Objective", "Objective2", objective("9999"));
  const auto answer =
      post(kForm, {{"EventIDMatch", "Any_Events"}, {"EventSearchVal", "4999"},
                   {"GeneralSearchVal", "*"}, {"UserSearchVal", "*"}, {"SourceSearchVal", "*"},
                   {"SuccessAudit", "1"}, {"Security", "1"},
                   {"ui_ChangeConfiguration", "Change Configuration"}});
  EXPECT_EQ(location(answer), "/setobjective");
  EXPECT_EQ(stored("Objective", "Objective2"), objective("9999"));
  const std::string form = show(kForm).content;
  EXPECT_NE(form.find("Objective2: changed elsewhere, reload the page"), std::string::npos)
      << form;
  EXPECT_NE(form.find("value=\"4999\""), std::string::npos);
}

// A save the store refuses (the objectives' key is read-only) is shown as the failure it is, with
// its reason; the form keeps what was posted, the change is not kept pending, and once the store
// takes writes again the next post is stored.
TEST_F(ObjectivePages, ASaveTheStoreRefusesShowsItsFailure) {
  seedObjectives(2);
  start();
  openAddForm(session_);
  vexlo_test::protectRegistryKey(kLocal + "\\Objective", true);
  const Params values = {{"EventIDMatch", "Any_Events"}, {"EventSearchVal", "1111"},
                         {"GeneralSearchVal", "*"},      {"UserSearchVal", "*"},
                         {"SourceSearchVal", "*"},       {"SuccessAudit", "1"},
                         {"Security", "1"},
                         {"ui_ChangeConfiguration", "Change Configuration"}};
  EXPECT_EQ(location(post(kForm, values)), "/setobjective");
  const std::string form = show(kForm).content;
  EXPECT_NE(form.find("Saving audit policy failed: the registry refused"), std::string::npos)
      << form;
  EXPECT_EQ(form.find("updated successfully"), std::string::npos);
  EXPECT_EQ(stored("Objective", "Objective3"), "<none>");
  vexlo_test::protectRegistryKey(kLocal + "\\Objective", false);
  EXPECT_EQ(location(post(kForm, values)), "/objective");
  EXPECT_NE(stored("Objective", "Objective3").find("\t1111\t"), std::string::npos);
  EXPECT_NE(listPage().find("Audit Policy Settings updated successfully"), std::string::npos);
}

}  // namespace
