// The advanced objective form "/setAdvObjective" over the system audit policy of the security
// stand-in, and the failure replies the objective and policy forms share.
#include <gtest/gtest.h>

#include <any>
#include <boost/property_tree/ptree.hpp>
#include <string>
#include <vector>

#include "VexloEventCollector/eventlog/core.h"
#include "objective_pages_fixture.h"
#include "oslayer/security/privilege.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexlo/web/form.h"

namespace {

using boost::property_tree::ptree;
using vexlo_test::advancedObjective;
using vexlo_test::kForm;
using vexlo_test::kList;
using vexlo_test::kLocal;
using vexlo_test::ObjectivePages;
using vexlo_test::Page;
using vexlo_test::Params;
using vexlo_test::shownValue;
using vexlo_test::withChanges;

// Drives the advanced objective form the way a browser would and checks the redirect, the page
// shown next and the objective left in the registry. The fixture seeds numbered objectives,
// start() brings up the console over them, and a Vexlo::Session then carries state from the list
// page to the form and on to the post. Seeding comes before start(), and a page has to be shown in
// a session before that session posts to it, or the post is refused as an invalid session. Results
// are read in two ways: as raw registry text through stored(), and as a parsed tree through the
// engine with readBack(). The failure table at the end runs the same steps over the file, registry
// and basic objective forms too.
constexpr Page kAdvanced = &WindowsVexloAgentWebSite::setAdvObjectivePage;
constexpr Page kFam = &WindowsVexloAgentWebSite::setFamPage;
constexpr Page kRam = &WindowsVexloAgentWebSite::setRamPage;
// The form field that carries the chosen tree nodes, as one comma-separated string of node ids.
constexpr char kSelection[] = "SELECTED_NODES_IDS_jstreeAuPolicy";
constexpr char kInvalidSession[] = "Your session has become invalid, please try again";

// Installed as the privilege holder check, this makes reading the system audit policy fail. It is
// a plain function because the hook is also cleared with nullptr.
bool notHolder() { return false; }

// A JSON array becomes a node whose children have empty keys, so the keys are ignored and the
// items come back in stored order. get_child throws when the path is missing, so callers assert
// first that the tree is not empty.
std::vector<std::string> items(const ptree& tree, const std::string& path) {
  std::vector<std::string> found;
  for (const auto& [key, item] : tree.get_child(path)) {
    found.push_back(item.data());
  }
  return found;
}

// A post the form accepts as it stands. Tests vary it through withChanges, so each case names just
// the fields it is about. The three alert levels after the first (5, 2, 3) differ from those
// advancedWith() stores, which matters when a test needs an unchanged form.
const Params kAdvancedPost = {{kSelection, "Logon.Success"},
                              {"EventSearchType", "Include"},
                              {"EventSearchVal", "*"},
                              {"GeneralSearchType", "Include"},
                              {"GeneralSearchVal", "*"},
                              {"UserSearchType", "Include"},
                              {"UserSearchVal", "*"},
                              {"SourceSearchType", "Include"},
                              {"SourceSearchVal", "*"},
                              {"SuccessAudit", "1"},
                              {"Security", "1"},
                              {"VexloAlertLevel", "3"},
                              {"SyslogAlertLevel", "5"},
                              {"CefAlertLevel", "2"},
                              {"LeefAlertLevel", "3"},
                              {"ui_ChangeConfiguration", "Change Configuration"}};

class AdvancedObjectiveForm : public ObjectivePages {
 protected:
  // The base fixture is set up first, then three objectives are seeded, so an added one is
  // expected as AdvObjective4 and the tests look there.
  void SetUp() override {
    ObjectivePages::SetUp();
    seedAdvanced(3);
  }
  // The check is process-wide state. Left in place, notHolder would make the audit policy
  // unreadable for the tests that run afterwards.
  void TearDown() override { oslayer::security::setPrivilegeHolderCheckForTest(nullptr); }

  // Writes AdvObjective1 up to AdvObjective<count>, numbered from 1, each with an event of its own
  // (Logon1.Success, Logon2.Success and so on) so they can be told apart. Call it before start().
  static void seedAdvanced(int count) {
    vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"Audit", 1}, {"AdvancedAudit", 1}});
    vexlo_test::RegistryValues values;
    for (int i = 1; i <= count; ++i) {
      values.emplace_back("AdvObjective" + std::to_string(i),
                          advancedObjective({"Logon" + std::to_string(i) + ".Success"}));
    }
    vexlo_test::seedRegistry(kLocal, "AdvObjective", values);
  }

  // Goes through the list because the form depends on what the list leaves in the session: the
  // list is shown, its Add button is posted, and then the form is opened. The session is ready for
  // a post to the form afterwards.
  std::string openAdd(Vexlo::Session& session) {
    show(kList, session);
    post(kList, {{"ui_Adv_add_objectives", "Add Advanced Policy"}}, session);
    return show(kAdvanced, session).content;
  }

  // The status page in a session of its own: it shows the banner as it stands, warnings too.
  std::string bannerPage() {
    Vexlo::Session viewer;
    return show(&WindowsVexloAgentWebSite::statusPage, viewer).content;
  }

  // Objective `n` as the engine reads it back; empty when it cannot.
  ptree readBack(int n) {
    ptree tree;
    // A non-zero result drops whatever was read so far and hands back a fresh tree, so a partly
    // filled one cannot pass for an objective.
    if (console_->engine->readAdvObjective(n, tree) != 0) {
      return {};
    }
    return tree;
  }
};

// Posts one variation per case on a new objective. A case without a refusal must redirect to the
// list and store objective 4; a case with one must return to the form, store nothing and show the
// refusal on the next view.
TEST_F(AdvancedObjectiveForm, Posts) {
  std::vector<std::string> leaves;
  // One leaf more than the largest accepted selection: joined(150) is stored, joined(151) is
  // refused.
  for (int i = 0; i < 151; ++i) {
    leaves.push_back("Leaf" + std::to_string(i) + ".Success");
  }
  // Joins the first n leaves with commas, as the tree posts them: joined(2) gives
  // "Leaf0.Success,Leaf1.Success".
  const auto joined = [&](std::size_t n) {
    std::string list;
    for (std::size_t i = 0; i < n; ++i) {
      list += (list.empty() ? "" : ",") + leaves[i];
    }
    return list;
  };
  // 300 bytes whose 256th is the first of a two-byte character.
  std::string long_users(255, 'u');
  // 255 + 2 + 43 = 300 bytes. LongUserList expects just the 255 u's back, so the cut must fall
  // before the two-byte character and not through it.
  long_users.append("\xc3\xa9").append(43, 'v');
  struct Case {
    const char* name;
    Params values;
    std::string key;                  // a list of the stored objective
    std::vector<std::string> stored;  // its items; nothing stored when `refusal` is set
    std::string refusal;
  };
  // Only leaves are stored: in WholeCategory the ids "2", "Logon" and "Logoff" are dropped and the
  // four Success and Failure leaves remain, and UsbAlone loses its parent "Vexlo" in the same way.
  // Event ids are split at commas and trimmed, so " 4624, 4625 " gives two items, while an empty
  // field is stored as "*". An empty key means that the case checks just the redirect and the
  // common fields.
  const std::vector<Case> cases = {
      {"WholeCategory",
       {{kSelection, "2,Logon,Logon.Success,Logon.Failure,Logoff,Logoff.Success,Logoff.Failure"}},
       "events",
       {"Logon.Success", "Logon.Failure", "Logoff.Success", "Logoff.Failure"},
       ""},
      {"HundredFiftyLeaves", {{kSelection, joined(150)}}, "", {}, ""},
      {"HundredFiftyOneLeaves",
       {{kSelection, joined(151)}},
       "",
       {},
       "You have configured an audit policy with more than acceptable events."},
      {"AnyEventsAndALeaf",
       {{kSelection, "AnyEvent,Any Events,Logon.Success"}},
       "",
       {},
       "Audit policy containing Vexlo Custom events or Any Events can not contain other high "
       "level event."},
      {"UsbAndAnyEvents",
       {{kSelection, "Vexlo USB,Any Events"}},
       "",
       {},
       "Audit policy containing Vexlo Custom events or Any Events can not contain other high "
       "level event."},
      {"UsbAlone", {{kSelection, "Vexlo,Vexlo USB"}}, "events", {"Vexlo USB"}, ""},
      {"NothingSelected",
       {{kSelection, ""}},
       "",
       {},
       "You have configured an audit policy without a high level event."},
      {"EventIds",
       {{"EventSearchVal", " 4624, 4625 "}},
       "event_id_match.data",
       {"4624", "4625"},
       ""},
      {"NoEventIds", {{"EventSearchVal", ""}}, "event_id_match.data", {"*"}, ""},
      {"EventIdRange",
       {{"EventSearchVal", "4624-4625"}},
       "",
       {},
       "You have configured an audit policy with an invalid event id string."},
      {"LongUserList",
       {{"UserSearchVal", long_users}},
       "user_match.data",
       {std::string(255, 'u')},
       ""},
      {"TabInSource",
       {{"SourceSearchVal", "a\tb"}},
       "",
       {},
       "SourceSearchVal: cannot hold control characters"},
      {"NoEventType",
       {{"SuccessAudit", "0"}},
       "",
       {},
       "You have configured an audit policy without an event type and/or event log selected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps the objective 4 of one case from being found by the next.
    // What SetUp seeded has to be seeded again under it, before start().
    vexlo_test::TempStateRoot root;
    seedDestination();
    seedAdvanced(3);
    start();
    Vexlo::Session session;
    const std::string form = openAdd(session);
    // The form must count three objectives, or the checks on number 4 below would look in the
    // wrong place. The double spaces are part of the markup being matched.
    ASSERT_NE(form.find("name=\"objective_count\"  id=\"objective_count\"  value=\"3\""),
              std::string::npos)
        << form;
    const auto rep = post(kAdvanced, withChanges(kAdvancedPost, c.values), session);
    const ptree written = readBack(4);
    if (c.refusal.empty()) {
      EXPECT_EQ(location(rep), "/objective");
      // Fatal, because the get calls below throw on an empty tree.
      ASSERT_FALSE(written.empty());
      if (!c.key.empty()) {
        EXPECT_EQ(items(written, c.key), c.stored);
      }
      // The posted SyslogAlertLevel is stored under the syslog5424 name. This and the log type
      // show that the rest of the form was saved, not just the list under test.
      EXPECT_EQ(written.get<std::string>("criticality.syslog5424_alert_level"), "5");
      EXPECT_EQ(written.get<std::string>("log_type.Security"), "1");
    } else {
      EXPECT_EQ(location(rep), "/setAdvObjective");
      EXPECT_EQ(stored("AdvObjective", "AdvObjective4"), "<none>");
      // The post itself only redirects; the reason appears when the same session shows the form
      // again.
      const std::string again = show(kAdvanced, session).content;
      EXPECT_NE(again.find(c.refusal), std::string::npos) << again;
    }
    // The console has to go before the root, which is destroyed at the end of this iteration.
    console_.reset();
  }
}

TEST_F(AdvancedObjectiveForm, TreeOverTheSystemAuditPolicy) {
  // Overwrites the second of the three objectives from SetUp with the USB event, so that one has a
  // custom event to be edited.
  vexlo_test::seedRegistry(kLocal, "AdvObjective",
                           {{"AdvObjective2", advancedObjective({"Vexlo USB"})}});
  start();
  Vexlo::Session session;
  const std::string form = openAdd(session);
  // The text stops before the number of sub-categories, which is left unchecked.
  EXPECT_NE(form.find("Advanced Auditing Categories: 9, Sub-Categories : "), std::string::npos)
      << form;
  // A node's id is the string the form posts for it, and its parent names the category above. The
  // parent '#' below is how jsTree marks a top-level node.
  EXPECT_NE(form.find("{'id' : 'Logon.Success' , 'parent' : 'Logon' , 'text' : 'Success' ,"),
            std::string::npos);
  EXPECT_NE(form.find("{'id' : 'Vexlo' , 'parent' : '#' , 'text' : 'Vexlo Custom' }"),
            std::string::npos);
  EXPECT_NE(form.find("/jstree.min.js"), std::string::npos);

  // Editing uses a second session, so nothing from the Add above carries over into it.
  Vexlo::Session edit;
  show(kList, edit);
  post(kList, {{"AdvObjective2", "Modify"}}, edit);
  const std::string usb = show(kAdvanced, edit).content;
  // The stored event must come back as a node already selected, or saving the form untouched would
  // lose it.
  EXPECT_NE(usb.find("{'id' : 'Vexlo USB' , 'parent' : 'Vexlo' , 'text' : 'USB Event' ,  "
                     "'state' : { 'selected' : true } }"),
            std::string::npos)
      << usb;
  EXPECT_NE(usb.find("name=\"EventSearchVal\""), std::string::npos);
  EXPECT_NE(usb.find("disabled size=80"), std::string::npos);
  // Saved again untouched, the objective keeps its terms.
  post(kAdvanced,
       withChanges(kAdvancedPost, {{kSelection, "Vexlo,Vexlo USB"},
                                   {"GeneralSearchType", "Exclude"},
                                   {"GeneralSearchVal", "a<b"},
                                   {"UserSearchVal", "o'neil"}}),
       edit);
  // Read from number 2, since a Modify writes back to the objective it was opened on. The "<" and
  // the apostrophe must return as typed, not in the escaped form a page needs.
  const ptree written = readBack(2);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.get<std::string>("general_match.data"), "a<b");
  EXPECT_EQ(items(written, "user_match.data"), std::vector<std::string>{"o'neil"});
  // A Modify must not add a fourth objective as well.
  EXPECT_EQ(stored("AdvObjective", "AdvObjective4"), "<none>");
}

TEST_F(AdvancedObjectiveForm, UnreadableAuditPolicyShowsARedParagraph) {
  start();
  // Set after start() and before the form is shown: the failure is met when the page is built, and
  // the page still has to render with a message in place of the tree.
  oslayer::security::setPrivilegeHolderCheckForTest(notHolder);
  Vexlo::Session session;
  const std::string form = openAdd(session);
  EXPECT_NE(form.find("<p style=\"color:red\"> Failed to retrieve audit policy information: "),
            std::string::npos)
      << form;
  // No trace of the tree may remain, neither its markup nor its selection field, whose name ends
  // in the same text.
  EXPECT_EQ(form.find("jstreeAuPolicy"), std::string::npos);
  // Without a tree the browser posts no selection.
  EXPECT_EQ(location(post(kAdvanced, withChanges(kAdvancedPost, {{kSelection, ""}}), session)),
            "/setAdvObjective");
  EXPECT_NE(show(kAdvanced, session)
                .content.find("You have configured an audit policy without a high level event."),
            std::string::npos);
  EXPECT_EQ(stored("AdvObjective", "AdvObjective4"), "<none>");
}

TEST_F(AdvancedObjectiveForm, FailedWritesReturnToTheFilledForm) {
  // Adding and modifying reach the form by different routes, and both must survive a store that
  // refuses the write.
  for (const bool add : {true, false}) {
    SCOPED_TRACE(add ? "new" : "existing");
    start();
    // Set on the configuration of the console just started, so it has to be repeated after each
    // start(). The seeded objectives can still be listed and opened; saving is what fails.
    console_->configuration.failing_section = "AdvObjective";
    Vexlo::Session session;
    if (add) {
      openAdd(session);
    } else {
      show(kList, session);
      post(kList, {{"AdvObjective2", "Modify"}}, session);
      show(kAdvanced, session);
    }
    const auto rep =
        post(kAdvanced, withChanges(kAdvancedPost, {{"UserSearchVal", "mallory"}}), session);
    EXPECT_EQ(location(rep), "/setAdvObjective");
    const std::string again = show(kAdvanced, session).content;
    // The failure with the store's reason, never a success.
    EXPECT_NE(again.find("Saving audit policy failed: "), std::string::npos) << again;
    EXPECT_EQ(again.find("updated successfully"), std::string::npos);
    // The user's own input is shown again, not the stored value, so nothing has to be typed twice.
    EXPECT_NE(again.find("value=\"mallory\""), std::string::npos);
  }
}

// An advanced objective as another writer lays it out, its member `key` holding `value`.
std::string advancedWith(const std::string& key, const std::string& value) {
  // Each text is a ready JSON fragment, and the vector fixes the member order, because the test
  // compares the result byte for byte. The layout differs from what the form writes: it has
  // syslog3164_alert_level where a form post stores syslog5424_alert_level, so a needless rewrite
  // would show.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"events", "[\"Logon.Success\"]"},
      {"event_id_match", "{\"exclude\":\"0\",\"data\":[\"4624\"]}"},
      {"general_match", "{\"exclude\":\"0\",\"data\":\"*g*\"}"},
      {"general_match_regex", "\"0\""},
      {"user_match", "{\"exclude\":\"0\",\"data\":[\"alice\"]}"},
      {"source_match", "{\"exclude\":\"0\",\"data\":[\"*\"]}"},
      {"event_type", "{\"SuccessAudit\":\"1\"}"},
      {"log_type", "{\"Security\":\"1\"}"},
      {"criticality",
       "{\"vexlo_alert_level\":\"3\",\"syslog3164_alert_level\":\"4\","
       "\"cef_alert_level\":\"4\",\"leef_alert_level\":\"1\"}"}};
  std::string json;
  for (const auto& [name, text] : members) {
    // The first member opens the object and later ones follow a comma:
    // {"events":["Logon.Success"],"event_id_match":... The member named by key is wrapped with its
    // exclude flag, so key should be one of the *_match members that hold data; an unknown key
    // leaves the default layout.
    json += (json.empty() ? "{\"" : ",\"") + name + "\":" +
            (name == key ? "{\"exclude\":\"0\",\"data\":" + value + "}" : text);
  }
  return json + "}";
}

// Texts the user does not change stay as stored, byte for byte, through a Modify posted as shown
// and through a move: at and over what the form takes of each term (a list's items fill the
// objective, the commas between them do not count there), with a character of two bytes across
// it, and items with blanks. Another change in the same post is stored with the terms' items as
// they were.
TEST_F(AdvancedObjectiveForm, UnchangedTextsStayAsStoredThroughAModifyAndAMove) {
  const std::string e_acute = "\xC3\xA9";
  std::string full_list;
  // Eight items, "a" to "h", of 32 bytes each: 8 * 32 = 256 bytes without the commas and 263 with
  // the seven between them.
  for (char letter = 'a'; letter < 'a' + 8; ++letter) {
    full_list += (full_list.empty() ? "[\"" : "\",\"") + std::string(32, letter);
  }
  full_list += "\"]";
  struct Case {
    const char* name;
    std::string key;
    std::string value;  // JSON
  };
  // The two-byte character ends right at the limit being probed: 254 + 2 = 256 bytes for the user,
  // and 510 + 2 = 512 between the asterisks for the general term.
  const std::vector<Case> cases = {
      {"UntouchedLayout", "user_match", "[\"alice\"]"},
      {"UsersFillingTheObjective", "user_match", full_list},
      {"UserCharacterAtTheLength", "user_match", "[\"" + std::string(254, 'u') + e_acute + "\"]"},
      {"SourcesWithBlanks", "source_match", "[\" a\",\"b \"]"},
      {"EventIdsWithBlanks", "event_id_match", "[\"4624\",\" 4625\"]"},
      {"EventIdsFillingTheObjective", "event_id_match", full_list},
      {"GeneralCharacterAtTheLength", "general_match",
       "\"*" + std::string(510, 'g') + e_acute + "*\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::TempStateRoot root;
    vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"Audit", 1}, {"AdvancedAudit", 1}});
    const std::string seeded = advancedWith(c.key, c.value);
    // The second objective gives the move further down something to change places with.
    vexlo_test::seedRegistry(kLocal, "AdvObjective",
                             {{"AdvObjective1", seeded},
                              {"AdvObjective2", advancedObjective({"Logon2.Success"})}});
    start();
    // Taken before any post, this is the reference for the terms after the last change.
    const ptree expected = readBack(1);
    ASSERT_FALSE(expected.empty());
    Vexlo::Session session;
    show(kList, session);
    post(kList, {{"AdvObjective1", "Modify"}}, session);
    const std::string form = show(kAdvanced, session).content;
    // These are the levels advancedWith() stores. With the defaults of kAdvancedPost the post
    // would count as a change and the text would be rewritten.
    Params shown = withChanges(kAdvancedPost, {{"VexloAlertLevel", "3"},
                                               {"SyslogAlertLevel", "4"},
                                               {"CefAlertLevel", "4"},
                                               {"LeefAlertLevel", "1"}});
    for (const char* term :
         {"EventSearchVal", "GeneralSearchVal", "UserSearchVal", "SourceSearchVal"}) {
      // The terms are posted exactly as the page shows them, as a browser does with fields nobody
      // touched. What is shown may be shorter than what is stored, and the stored text must
      // survive that.
      shown = withChanges(shown, {{term, shownValue(form, term)}});
    }
    EXPECT_EQ(location(post(kAdvanced, shown, session)), "/objective");
    EXPECT_EQ(stored("AdvObjective", "AdvObjective1"), seeded);

    show(kList, session);
    EXPECT_EQ(location(post(kList, {{"AdvObjective1", "Down"}}, session)), "/objective");
    // After moving down, objective 1 is number 2, with its text still identical to the seeded one.
    EXPECT_EQ(stored("AdvObjective", "AdvObjective2"), seeded);

    show(kList, session);
    post(kList, {{"AdvObjective2", "Modify"}}, session);
    show(kAdvanced, session);
    // A real change this time, so the objective is written anew. The terms still go out as first
    // shown, and they must not replace the stored items.
    EXPECT_EQ(location(post(kAdvanced, withChanges(shown, {{"Error", "1"}}), session)),
              "/objective");
    const ptree changed = readBack(2);
    EXPECT_EQ(changed.get<std::string>("event_type.Error", ""), "1");
    const std::string data = c.key == "general_match" ? "general_match.data" : c.key + ".data";
    // Compared as trees because the text may now be laid out differently. The default keeps a
    // missing term a failed check instead of an exception.
    EXPECT_TRUE(changed.get_child(data, ptree()) == expected.get_child(data));
    console_.reset();
  }
}

// What each form page answers when a post fails, by kind of failure.
TEST_F(AdvancedObjectiveForm, FailureReplies) {
  struct PageCase {
    const char* name;
    Page page;
    const char* path;
    const char* action;
    Params valid;  // a post the page stores
    bool regex;    // the page suggests a regular expression for a bad one
  };
  const std::vector<PageCase> pages = {
      {"File",
       kFam,
       "/setfam",
       "Add FAM Policy",
       {{"FAMObjectTypes", "File"},
        {"FAMObjectValue", "/var/payroll"},
        {"FAM_DELETE", "1"},
        {"ui_ChangeConfiguration", "Change Configuration"}},
       false},
      {"Registry",
       kRam,
       "/setram",
       "Add RAM Policy",
       {{"RAMRootValues", "MACHINE"},
        {"FAMObjectValue", "Software\\Test"},
        {"RAMInheritanceFlags", "RAM_CONTAINER_INHERIT_ACE"},
        {"RAM_DELETE", "1"},
        {"ui_ChangeConfiguration", "Change Configuration"}},
       false},
      {"Objective",
       kForm,
       "/setobjective",
       "Add Audit Policy",
       {{"SuccessAudit", "1"},
        {"Security", "1"},
        {"ui_ChangeConfiguration", "Change Configuration"}},
       true},
      {"Advanced", kAdvanced, "/setAdvObjective", "Add Advanced Policy", kAdvancedPost, true},
  };
  // kNeverLoaded posts without showing the page first, kValidation sends an alert level out of
  // range, kOther takes the engine away during the post, and kRegex sends an expression that does
  // not compile.
  enum class Failure { kNeverLoaded, kValidation, kOther, kRegex };
  struct FailureCase {
    const char* name;
    Failure failure;
    std::string location;  // empty: the page's own path
    std::string banner;
    bool retry;  // the session keeps the posted form for the page
  };
  // Banners are matched as HTML, hence &lt; and &#39;. The two failures that the user can correct
  // return to the form and keep the input; the other two go to "/" and keep nothing.
  const std::vector<FailureCase> failures = {
      {"NeverLoaded", Failure::kNeverLoaded, "/", kInvalidSession, false},
      {"Validation", Failure::kValidation, "", "The valid range is:1 &lt;=  x  &lt;= 10", true},
      {"Other", Failure::kOther, "/", kInvalidSession, false},
      {"Regex", Failure::kRegex, "", "Do you mean this &#39;^\\(aaaa", true},
  };
  // The group is never closed, which makes the expression invalid, and its 1,001 bytes are more
  // than either form keeps of a general term.
  const std::string long_group = "(" + std::string(1000, 'a');
  for (const PageCase& p : pages) {
    for (const FailureCase& f : failures) {
      if (f.failure == Failure::kRegex && !p.regex) {
        continue;
      }
      SCOPED_TRACE(std::string(p.name) + " " + f.name);
      start();
      Vexlo::Session session;
      // Stands in for the visit to the list, so each page can be opened directly. The values are
      // std::string objects because the session hands them back as std::any, and the any_cast
      // below throws on any other type.
      session.setValue("Action", std::string(p.action));
      for (const char* counter :
           {"objective_count", "objective_count_fam", "objective_count_ram"}) {
        session.setValue(counter, std::string("3"));
      }
      session.setValue("AddRetry", std::string("false"));
      if (f.failure != Failure::kNeverLoaded) {
        // An empty location means that the page was rendered and not redirected, so a failure
        // after this comes from the post.
        ASSERT_EQ(location(show(p.page, session)), "");
      }
      Params posted = p.valid;
      if (f.failure == Failure::kValidation) {
        // Appended, not replaced: the advanced post already holds LeefAlertLevel "3", so there the
        // case relies on the later "0" taking effect. The same goes for GeneralSearchVal below.
        posted.emplace_back("LeefAlertLevel", "0");
      } else if (f.failure == Failure::kOther) {
        console_->site->engine_gone = true;
      } else if (f.failure == Failure::kRegex) {
        posted.emplace_back("GeneralSearchRegex", "1");
        posted.emplace_back("GeneralSearchVal", long_group);
      }
      const auto rep = post(p.page, posted, session);
      // Put back before the status page is requested, so the failure is confined to the post.
      console_->site->engine_gone = false;
      EXPECT_EQ(rep.status, 302);
      EXPECT_EQ(location(rep), f.location.empty() ? std::string(p.path) : f.location);
      const std::any retry = session.value("AddRetry");
      EXPECT_EQ(std::any_cast<std::string>(retry) == "true", f.retry);
      // Read from another session, which shows that the banner does not belong to the session that
      // failed.
      const std::string shown = bannerPage();
      EXPECT_NE(shown.find(f.banner), std::string::npos) << shown;
      if (f.failure == Failure::kRegex) {
        // Each form keeps a general term to what its objective holds (511 and 512 bytes), so
        // the notice, cut at 1,023 bytes, stays whole.
        const bool basic = std::string(p.path) == "/setobjective";
        // The suggestion escapes the parenthesis and anchors the text with ^ and $. The
        // parenthesis takes one byte of the term, leaving 511 - 1 = 510 letters on the basic form
        // and 512 - 1 = 511 on the advanced one.
        const std::string kept =
            "Do you mean this &#39;^\\(" + std::string(basic ? 510 : 511, 'a') + "$&#39;";
        const auto at = shown.find(kept);
        ASSERT_NE(at, std::string::npos) << shown;
        // The notice must go on after the closing quote, which shows that it was not cut inside
        // the suggestion.
        EXPECT_EQ(shown.substr(at + kept.size(), 3), " in");
      }
    }
  }
  // The list stays on its own page with the reason.
  start();
  Vexlo::Session never_loaded;
  // Unlike the forms, the list answers a refused post with its own content and no redirect, so the
  // reason is looked for in this reply.
  const auto unloaded = post(kList, {{"AdvObjective1", "Delete"}}, never_loaded);
  EXPECT_TRUE(location(unloaded).empty());
  EXPECT_NE(unloaded.content.find(kInvalidSession), std::string::npos);
  Vexlo::Session stale;
  const std::string older = show(kList, stale).content;
  show(kList, stale);
  // Puts the first rendering back as the page this session posts from, although a second one has
  // since been shown. The Delete then comes from an outdated page and must fail verification.
  last_page_[&stale] = older;
  const auto refused = post(kList, {{"AdvObjective1", "Delete"}}, stale);
  EXPECT_TRUE(location(refused).empty());
  EXPECT_NE(refused.content.find(Vexlo::Form::kVerificationMessage), std::string::npos);
  // Neither of the two refused deletes may have removed the objective.
  EXPECT_NE(stored("AdvObjective", "AdvObjective1"), "<none>");
}

}  // namespace
