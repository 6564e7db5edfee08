// The file- and registry-access policy forms "/setfam" and "/setram": the checks of a posted
// form in their order, and the pages' flow from the objective list to the stored policy.
#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VexloEventCollector/configuration/access_policy.h"
#include "objective_pages_fixture.h"
#include "oslayer/security/access_list.h"
#include "oslayer/security/named_security.h"
#include "oslayer/security/privilege.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexlo/settings/validators.h"
#include "vexlo/web/form.h"

namespace {

namespace sec = oslayer::security;
using vexlo_test::folderPolicy;
using vexlo_test::kList;
using vexlo_test::kLocal;
using vexlo_test::ObjectivePages;
using vexlo_test::Page;
using vexlo_test::Params;
using vexlo_test::shownValue;
using vexlo_test::tabField;
using vexlo_test::withChanges;
using vexlo_test::withTabField;

// The two forms as pointers to member functions. The shared helpers take the page as an argument,
// and the tables below compare it with kFam to pick the address, section name and script that go
// with it.
constexpr Page kFam = &WindowsVexloAgentWebSite::setFamPage;
constexpr Page kRam = &WindowsVexloAgentWebSite::setRamPage;

// Builds a stored policy line whose fields are parted by tabs and counted from 0: 1 is the path, 2
// the event type, 3 the scope, 4 the permissions, 6 the event ids, 8 the general term, 11 the
// users and 12 the alert levels. The cases that replace a single field rely on these positions, so
// a field added in the middle shifts them.
std::string registryPolicy(const std::string& path, const std::string& permissions) {
  return "Registry\t" + path + "\tBoth\tRAM_CONTAINER_INHERIT_ACE\t" + permissions +
         "\tInclude\t*\tInclude\t*\t0\tInclude\t*\t2,5,5,5,3,4,0,0,0,0";
}

// Reads the audit entries of a file or folder. Windows keeps them in the SACL, which can be read
// only with the security privilege enabled, hence the first step. Both failures are reported
// without stopping the test, so an empty result means "no entries" only when no expectation failed
// here.
std::vector<sec::Ace> entriesOf(const std::string& name) {
  EXPECT_EQ(sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, true), oslayer::ERROR_SUCCESS);
  std::optional<sec::Acl> sacl;
  EXPECT_EQ(sec::getNamedSecurityInfo(name, sec::SeObjectType::SE_FILE_OBJECT,
                                      sec::SACL_SECURITY_INFORMATION, sacl),
            oslayer::ERROR_SUCCESS);
  // An object without a SACL and one with an empty SACL give the same empty list.
  return sacl ? sacl->aces : std::vector<sec::Ace>{};
}

// The label of the option the selector `name` shows chosen; empty when none is.
std::string selectedLabel(const std::string& page, const std::string& name) {
  // A selector missing from the page makes the next two searches start at npos and find nothing,
  // so the calls can run before the check. The search for " selected>" does not stop at this
  // selector's end, so a hit beyond "</select>" belongs to a later selector and is discarded.
  const auto select = page.find("name=\"" + name + "\"");
  const auto end = page.find("</select>", select);
  const auto chosen = page.find(" selected>", select);
  if (select == std::string::npos || chosen == std::string::npos || chosen > end) {
    return {};
  }
  // The label runs from behind the marker to the next tag: for `<option value="3"
  // selected>Warning</option>` the result is "Warning".
  const auto label = chosen + std::string(" selected>").size();
  return page.substr(label, page.find('<', label) - label);
}

// Adds to the page fixture a real folder and a real file that policies can name, and the two steps
// most tests share: reaching a form through the list, and a complete valid post to vary.
class PolicyForms : public ObjectivePages {
 protected:
  void SetUp() override {
    ObjectivePages::SetUp();
    // The folder must exist before a test puts audit entries on it or reads them back. It is made
    // after the base set-up and lies under the fixture's temporary root.
    std::filesystem::create_directories(folder_);
    std::ofstream(file_) << "payroll";
  }

  // The list's hand-over (`button` of the list), then the family's form.
  std::string openForm(const Params& button, Page page, Vexlo::Session& session) {
    // The order matters because the session carries the state: posting the list's button leaves
    // the chosen action and policy in it, and the form page then reads them. The same session must
    // be used for the post that follows.
    show(kList, session);
    post(kList, button, session);
    return show(page, session).content;
  }

  // A folder policy on `folder_` as the file form posts it.
  Params folderPost() const {
    // Valid as it stands, so a test changes just the fields it is about. FAM_DELETE is the one
    // permission sent, since a browser leaves unchecked boxes out of a post.
    return {{"FAMObjectTypes", "Folder"},
            {"FAMObjectValue", folder_.string()},
            {"EventTypes", "Both"},
            {"FAMInheritanceFlags", "FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE"},
            {"FAM_DELETE", "1"},
            {"VexloAlertLevel", "3"},
            {"SyslogAlertLevel", "5"},
            {"CefAlertLevel", "2"},
            {"LeefAlertLevel", "3"},
            {"GeneralSearchType", "Include"},
            {"GeneralSearchVal", "*"},
            {"UserSearchType", "Include"},
            {"UserSearchVal", "*"},
            {"ui_ChangeConfiguration", "Change Configuration"}};
  }

  // These initialisers read the inherited root_, which is constructed before the members of this
  // class. The paths are therefore fixed before SetUp runs.
  const std::filesystem::path folder_ = root_.path() / "audited";
  const std::filesystem::path file_ = root_.path() / "payroll.txt";
};

// The checks of a posted form, each case breaking the check it names and every later one: the
// message is the first check's.
TEST_F(PolicyForms, ReadPolicyFormChecksInOrder) {
  start();
  // The wording of a regular expression error is taken from the validator itself, so the Regex
  // case does not depend on a fixed text.
  Vexlo::RegexValidator bracket;
  bracket.setText("[");
  std::string bracket_message;
  try {
    bracket.validate();
  } catch (const Vexlo::ValidationException& e) {
    bracket_message = e.what();
  }
  // An empty text would turn the Regex case into one that expects the form to be accepted.
  ASSERT_FALSE(bracket_message.empty());

  struct Case {
    const char* name;
    bool registry;
    // Changes laid over a valid post of the same kind, not a whole post.
    Params values;
    std::string message;  // empty: accepted
  };
  // Values that the later checks refuse. "Failure" is not an event type, though "Fail" is, and
  // neither search type is known.
  const Params later_broken = {{"EventTypes", "Failure"},
                               {"GeneralSearchType", "Maybe"},
                               {"UserSearchType", "Nope"},
                               {"GeneralSearchVal", "*"}};
  // Adds the broken values to a case without replacing those it sets itself. A case thus gets past
  // a check by giving it a good value: with EventTypes "Fail" the event type passes and the
  // refusal must come from the general search type "Maybe". If the checks were reordered, another
  // message would come first and the case would fail.
  const auto broken = [&](Params values) {
    for (const auto& entry : later_broken) {
      bool set = false;
      for (const auto& value : values) {
        set = set || value.first == entry.first;
      }
      if (!set) {
        values.push_back(entry);
      }
    }
    return values;
  };
  // The refused file cases follow the order of the checks: type, path, scope, permissions, event
  // type, general search, user search. The accepted cases mark the limits of the rules: "[" is
  // plain text while the regex box is off, and excluding "a*" or "bob" is allowed where excluding
  // "*" is not.
  const std::vector<Case> cases = {
      {"Type", false,
       broken(
           {{"FAMObjectTypes", "Registry"}, {"FAMObjectValue", "relative"}, {"FAM_DELETE", "0"}}),
       "Invalid value for audit policy type : Registry"},
      {"Path", false, broken({{"FAMObjectValue", "relative"}, {"FAMInheritanceFlags", ""}}),
       "FAM : Invalid path : "},
      {"TabInPath", false, broken({{"FAMObjectValue", folder_.string() + "\tx"}}),
       "FAM : Invalid path : The path cannot contain a TAB character"},
      {"LineBreakInPath", false, broken({{"FAMObjectValue", folder_.string() + "\nx"}}),
       "File or Folder cannot hold a tab or a line break"},
      {"NoScope", false, broken({{"FAMInheritanceFlags", ""}, {"FAM_DELETE", "0"}}),
       "FAM: Select scope value."},
      {"UnknownScope", false, broken({{"FAMInheritanceFlags", "FAM_ALL"}}),
       "FAM: Invalid scope value : FAM_ALL"},
      {"NoPermission", false, broken({{"FAM_DELETE", "0"}}),
       "Select at least one permissions value"},
      {"EventType", false, broken({}), "Invalid event type value : Failure"},
      {"GeneralType", false, broken({{"EventTypes", "Fail"}}),
       "Invalid general search type : Maybe"},
      {"Regex", false,
       broken({{"EventTypes", "Fail"},
               {"GeneralSearchType", "Exclude"},
               {"GeneralSearchVal", "["},
               {"GeneralSearchRegex", "1"}}),
       bracket_message},
      {"TabInGeneral", false,
       broken({{"EventTypes", "Fail"},
               {"GeneralSearchType", "Include"},
               {"GeneralSearchVal", "a\tb"}}),
       "General Search Term cannot hold a tab or a line break"},
      {"ExcludeEverythingGeneral", false,
       broken({{"EventTypes", "Fail"}, {"GeneralSearchType", "Exclude"}}),
       "Cannot exclude everything \"*\" for General Search Term"},
      {"UserType", false, broken({{"EventTypes", "Success"}, {"GeneralSearchType", "Include"}}),
       "Invalid general search type : Nope"},
      {"ExcludeEverythingUser",
       false,
       {{"UserSearchType", "Exclude"}, {"UserSearchVal", "*"}},
       "Cannot exclude everything \"*\" for User Search Term"},
      {"BracketWithoutRegex", false, {{"GeneralSearchVal", "["}}, ""},
      {"ExcludeOtherTerms",
       false,
       {{"GeneralSearchType", "Exclude"},
        {"GeneralSearchVal", "a*"},
        {"UserSearchType", "Exclude"},
        {"UserSearchVal", "bob"}},
       ""},
      {"RegistryRoot",
       true,
       {{"RAMRootValues", "BOGUS"}},
       "RAM: Invalid registry root value: BOGUS"},
      {"RegistryNoScope", true, {{"RAMInheritanceFlags", ""}}, "RAM: Select scope value."},
      {"RegistryConfigRoot", true, {}, ""},
  };
  // The registry form uses FAMObjectValue for the key as well, with the root in a field of its
  // own. CONFIG has to be a known root, because the RegistryConfigRoot case posts this unchanged
  // and must be accepted.
  const Params registry_post = {
      {"RAMRootValues", "CONFIG"}, {"FAMObjectValue", "Software\\Test"},
      {"EventTypes", "Both"},      {"RAMInheritanceFlags", "RAM_CONTAINER_INHERIT_ACE"},
      {"RAM_DELETE", "1"},         {"GeneralSearchType", "Include"},
      {"GeneralSearchVal", "*"},   {"UserSearchType", "Include"},
      {"UserSearchVal", "*"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FAM_POLICY file;
    RAM_POLICY key;
    // The two record types share a base but do not convert to each other, so one branch needs the
    // cast to give the expression a common type. Binding a reference keeps the whole derived
    // record behind it.
    FAM_RAM_POLICY& record = c.registry ? static_cast<FAM_RAM_POLICY&>(key) : file;
    Vexlo::Form form = c.registry ? console_->site->buildRamPolicyForm(key, "0", true)
                                  : console_->site->buildFamPolicyForm(file, "0", true);
    for (const auto& [name, value] :
         withChanges(c.registry ? registry_post : folderPost(), c.values)) {
      // A posted name for which the form has no field is passed over, and a field that was not
      // posted keeps the value the form was built with.
      if (const Vexlo::FieldPtr field = form.getField(name)) {
        field->setValue(value);
      }
    }
    std::string message;
    // Only the validation exception counts as a refusal. Any other exception leaves the test body
    // and fails the test.
    try {
      WindowsVexloAgentWebSite::readPolicyForm(form, record);
    } catch (const Vexlo::ValidationException& e) {
      message = e.what();
    }
    // Acceptance is compared in full, because a comparison of the first 0 characters would hold
    // for any message.
    if (c.message.empty()) {
      EXPECT_EQ(message, "");
    } else {
      // Just the beginning is compared, since messages such as "FAM : Invalid path : " go on with
      // a detail the table does not fix. The full message is printed on failure.
      EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    }
  }
}

TEST_F(PolicyForms, ReadPolicyFormRecord) {
  start();
  FAM_POLICY record;
  Vexlo::Form form = console_->site->buildFamPolicyForm(record, "0", true);
  // The posted scope is valid for a folder and differs from the one expected for a file, so the
  // record shows that it was replaced and not merely filled in.
  const Params posted =
      withChanges(folderPost(), {{"FAMObjectTypes", "File"},
                                 {"FAMObjectValue", file_.string()},
                                 {"FAMInheritanceFlags", "FAM_OBJECT_INHERIT_ACE"},
                                 {"UserSearchVal", "alice,, carol,"}});
  for (const auto& [name, value] : posted) {
    if (const Vexlo::FieldPtr field = form.getField(name)) {
      field->setValue(value);
    }
  }
  // The checks below read the record, which is of use only after an accepted form, so a refusal
  // ends the test here.
  ASSERT_TRUE(WindowsVexloAgentWebSite::readPolicyForm(form, record));
  // A file has no scope of its own, whatever was posted.
  EXPECT_EQ(record.scope, "FAM_NO_PROPAGATE_INHERIT_ACE");
  // The list is split at commas and empty items are dropped, but blanks are kept: "alice,, carol,"
  // gives "alice" and " carol" with its leading space.
  EXPECT_EQ(record.userList, (std::vector<std::string>{"alice", " carol"}));
  // A permission that was not posted is still entered, with 0. Were it left out, at() would throw
  // on the next line.
  EXPECT_EQ(record.permissions.at("FAM_DELETE"), 1u);
  EXPECT_EQ(record.permissions.at("FAM_GENERIC_ALL"), 0u);
  // Ten places: the posted 3 comes first, the posted 2 and 3 stand in the fifth and sixth, and the
  // last four are empty.
  EXPECT_EQ(record.criticalities.toString(), "3,5,5,5,2,3,,,,");
}

TEST_F(PolicyForms, AddFilePolicy) {
  start();
  Vexlo::Session session;
  const std::string form = openForm({{"ui_add_FAM", "Add FAM Policy"}}, kFam, session);
  // The markup is compared character for character, including the double spaces between
  // attributes, so a change to how fields are rendered shows up here.
  EXPECT_NE(form.find("name=\"FAMObjectiveCount\"  id=\"FAMObjectiveCount\"  value=\"0\""),
            std::string::npos)
      << form;
  EXPECT_NE(form.find("id=\"FAMObjectTypes_File\" value=\"File\" checked"), std::string::npos);
  EXPECT_NE(form.find("id=\"EventTypes_Both\" value=\"Both\" checked"), std::string::npos);
  // The search is narrowed to the permission boxes because the two radio buttons checked just
  // above also contain "checked". If the block were missing, substr would throw and fail the test.
  const auto boxes = form.find("fam_permissions_checkboxes");
  const std::string permissions = form.substr(boxes, form.find("General Search Term") - boxes);
  EXPECT_EQ(permissions.find("checked"), std::string::npos) << permissions;
  EXPECT_EQ(selectedLabel(form, "VexloAlertLevel"), "Clear");
  EXPECT_EQ(selectedLabel(form, "SyslogAlertLevel"), "Warning");
  EXPECT_EQ(selectedLabel(form, "CefAlertLevel"), "0 - Least Important");
  EXPECT_EQ(selectedLabel(form, "LeefAlertLevel"), "1 - Least Important");
  EXPECT_NE(form.find("handleFAMObjectTypesClick"), std::string::npos);

  // The empty scope is accepted because the object is a file. The same post for a folder is
  // refused with "FAM: Select scope value."
  const auto rep = post(kFam,
                        withChanges(folderPost(), {{"FAMObjectTypes", "File"},
                                                   {"FAMObjectValue", file_.string()},
                                                   {"FAMInheritanceFlags", ""}}),
                        session);
  EXPECT_EQ(location(rep), "/objective");
  // The whole stored line is fixed: the permissions stand in alphabetical order with 0 or 1 for
  // each of the nine, and the scope is the one set for files. With no policy stored before, the
  // new one gets number 1.
  EXPECT_EQ(stored("FAM", "FAM1"),
            "File\t" + file_.string() +
                "\tBoth\tFAM_NO_PROPAGATE_INHERIT_ACE\tFAM_DELETE=1,FAM_GENERIC_ALL=0,"
                "FAM_GENERIC_EXECUTE=0,FAM_GENERIC_READ=0,FAM_GENERIC_WRITE=0,"
                "FAM_SPECIFIC_RIGHTS_ALL=0,FAM_STANDARD_RIGHTS_REQUIRED=0,FAM_WRITE_DAC=0,"
                "FAM_WRITE_OWNER=0\tInclude\t*\tInclude\t*\t0\tInclude\t*\t3,5,5,5,2,3,,,,");
  // The outcome of the post appears on the list page that the redirect leads to, not in the reply
  // to the post.
  const std::string list = listPage();
  EXPECT_NE(list.find("FAM Audit Policy Settings updated successfully"), std::string::npos);
  EXPECT_NE(list.find("<div class=\"success\"> OK </div>"), std::string::npos);
}

TEST_F(PolicyForms, RefusedPostsComeBackFilledIn) {
  // Number 1 is taken in both sections, so a wrongly accepted addition would land on number 2,
  // which is where the loop looks for it.
  vexlo_test::seedRegistry(kLocal, "FAM", {{"FAM1", folderPolicy(folder_.string())}});
  vexlo_test::seedRegistry(kLocal, "RAM",
                           {{"RAM1", registryPolicy("MACHINE\\Software\\Test", "RAM_DELETE=1")}});
  struct Case {
    const char* name;
    Params button;
    Page page;
    Params values;
    std::string banner;
    std::string kept;  // shown again by the form after the refusal
  };
  // The root and the key are joined with a backslash before the comparison, which gives
  // MACHINE\SOFTWARE\TEST against the stored MACHINE\Software\Test.
  const Params registry_post = {
      {"RAMRootValues", "MACHINE"}, {"FAMObjectValue", "SOFTWARE\\TEST"},
      {"EventTypes", "Both"},       {"RAMInheritanceFlags", "RAM_CONTAINER_INHERIT_ACE"},
      {"RAM_DELETE", "1"},          {"GeneralSearchVal", "*"},
      {"UserSearchVal", "*"}};
  const std::vector<Case> cases = {
      {"DuplicateFolder",
       {{"ui_add_FAM", "Add FAM Policy"}},
       kFam,
       folderPost(),
       "Cannot add duplicate FAM policy for : " + folder_.string(),
       folder_.string()},
      // Registry keys are named without regard to case.
      {"DuplicateKeyInOtherCase",
       {{"ui_add_RAM", "Add RAM Policy"}},
       kRam,
       registry_post,
       "Cannot add duplicate RAM policy for : MACHINE\\SOFTWARE\\TEST",
       "SOFTWARE\\TEST"},
      {"FolderWithoutScope",
       {{"ui_add_FAM", "Add FAM Policy"}},
       kFam,
       withChanges(folderPost(), {{"FAMObjectValue", (root_.path() / "other").string()},
                                  {"FAMInheritanceFlags", ""}}),
       "FAM: Select scope value.",
       (root_.path() / "other").string()},
      {"EmptyUserTerm",
       {{"ui_add_FAM", "Add FAM Policy"}},
       kFam,
       withChanges(folderPost(), {{"FAMObjectValue", file_.string()}, {"UserSearchVal", ""}}),
       "Cannot Be Empty",
       file_.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    Vexlo::Session session;
    openForm(c.button, c.page, session);
    const auto rep = post(c.page, c.values, session);
    EXPECT_EQ(location(rep), c.page == kFam ? "/setfam" : "/setram");
    // The refusal leaves this mark in the session, and the next view of the form comes back with
    // the posted values. The cast throws unless the value was stored as a std::string.
    EXPECT_EQ(std::any_cast<std::string>(session.value("AddRetry")), "true");
    EXPECT_EQ(stored(c.page == kFam ? "FAM" : "RAM", c.page == kFam ? "FAM2" : "RAM2"), "<none>");
    const std::string again = show(c.page, session).content;
    // The page after a refusal must carry the reason, the value the user typed, and the script the
    // form needs to keep working.
    EXPECT_NE(again.find(c.banner), std::string::npos) << again;
    EXPECT_NE(again.find("value=\"" + c.kept + "\""), std::string::npos);
    EXPECT_NE(again.find(c.page == kFam ? "handleFAMObjectTypesClick" : "handleRAM_GENERIC_ALL"),
              std::string::npos);
  }
}

TEST_F(PolicyForms, ModifyRewritesTheListedPolicyAndMovesItsAuditEntry) {
  const std::filesystem::path first = root_.path() / "first";
  const std::filesystem::path moved = root_.path() / "moved";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(moved);
  vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"FileAudit", 1}});
  // FAM1 is the bystander: its line and its audit entry must come through the change to FAM2
  // untouched.
  vexlo_test::seedRegistry(
      kLocal, "FAM",
      {{"FAM1", folderPolicy(first.string())}, {"FAM2", folderPolicy(folder_.string())}});
  start();
  ASSERT_EQ(console_->engine->load(1), 2);
  // The entry has to be on the folder before the post; otherwise finding it gone afterwards would
  // prove nothing.
  ASSERT_EQ(entriesOf(folder_.string()).size(), 1u);

  Vexlo::Session session;
  const std::string form = openForm({{"FAM2", "Modify FAM"}}, kFam, session);
  EXPECT_NE(form.find("value=\"" + folder_.string() + "\""), std::string::npos) << form;
  EXPECT_NE(form.find("id=\"FAMObjectTypes_Folder\" value=\"Folder\" checked"), std::string::npos);
  // Numbers a browser posts name no other policy: the list's choice holds.
  const auto rep = post(kFam,
                        withChanges(folderPost(), {{"FAMObjectValue", moved.string()},
                                                   {"FAMObjectiveCount", "1"},
                                                   {"addFAM", "1"}}),
                        session);
  EXPECT_EQ(location(rep), "/objective");
  // The new path is stored under the old number, and the missing FAM3 shows that the change was
  // not stored as an addition.
  EXPECT_NE(stored("FAM", "FAM2").find("\t" + moved.string() + "\t"), std::string::npos);
  EXPECT_EQ(stored("FAM", "FAM1"), folderPolicy(first.string()));
  EXPECT_EQ(stored("FAM", "FAM3"), "<none>");
  // The old path loses its entry during the post itself, before the engine is loaded again. The
  // other policy's entry stays.
  EXPECT_TRUE(entriesOf(folder_.string()).empty());
  EXPECT_EQ(entriesOf(first.string()).size(), 1u);

  // The next run puts the policy's one Everyone entry on the new path.
  console_->engine->close();
  ASSERT_EQ(console_->engine->load(1), 2);
  const std::vector<sec::Ace> entries = entriesOf(moved.string());
  // Stops the test before entries[0] is read from an empty list.
  ASSERT_EQ(entries.size(), 1u);
  // The 0x03 is object inherit (0x01) and container inherit (0x02), from the two scope flags
  // posted. "Both" adds the success and failure flags, 0x40 and 0x80 on Windows, which makes 0xC3.
  // The mask holds the posted DELETE together with two rights that were not posted,
  // ACCESS_SYSTEM_SECURITY and SYNCHRONIZE.
  EXPECT_EQ(entries[0], (sec::Ace{sec::SYSTEM_AUDIT_ACE_TYPE,
                                  static_cast<std::uint8_t>(0x03 | sec::SUCCESSFUL_ACCESS_ACE_FLAG |
                                                            sec::FAILED_ACCESS_ACE_FLAG),
                                  sec::ACCESS_SYSTEM_SECURITY | sec::DELETE | sec::SYNCHRONIZE,
                                  sec::everyoneSid()}));
}

// Two consoles add over the same list: each addition takes the first number free when it is
// stored, so neither replaces the other.
TEST_F(PolicyForms, TwoAdditionsOverTheSameListBothLand) {
  vexlo_test::seedRegistry(kLocal, "FAM", {{"FAM1", folderPolicy(folder_.string())}});
  start();
  Vexlo::Session first;
  Vexlo::Session second;
  // Both forms are opened before either is posted, so both start from a list with one policy. A
  // number fixed on opening would be the same for the two.
  openForm({{"ui_add_FAM", "Add FAM Policy"}}, kFam, first);
  openForm({{"ui_add_FAM", "Add FAM Policy"}}, kFam, second);
  const Params file_post =
      withChanges(folderPost(), {{"FAMObjectTypes", "File"}, {"FAMObjectValue", file_.string()}});
  EXPECT_EQ(location(post(kFam, file_post, first)), "/objective");
  // Kept whole, so that the comparison after the second addition notices any change to the first.
  const std::string written = stored("FAM", "FAM2");
  ASSERT_NE(written, "<none>");
  const std::filesystem::path other = root_.path() / "other";
  std::filesystem::create_directories(other);
  // The posted count of 5 must not decide the number: the policy is expected at FAM3, the next one
  // free.
  EXPECT_EQ(location(post(kFam,
                          withChanges(folderPost(), {{"FAMObjectValue", other.string()},
                                                     {"FAMObjectiveCount", "5"}}),
                          second)),
            "/objective");
  EXPECT_EQ(stored("FAM", "FAM2"), written);
  EXPECT_NE(stored("FAM", "FAM3").find("\t" + other.string() + "\t"), std::string::npos);
  EXPECT_EQ(stored("FAM", "FAM4"), "<none>");
}

TEST_F(PolicyForms, RegistryPoliciesOpenWithTheirRoot) {
  // RAM1 begins with a known root, while RAM2 begins with "Software", which is none.
  vexlo_test::seedRegistry(
      kLocal, "RAM",
      {{"RAM1", registryPolicy("MACHINE\\Software\\Test",
                               "RAM_GENERIC_ALL=1,RAM_DELETE=0,RAM_GENERIC_READ=0")},
       {"RAM2", registryPolicy("Software\\Test", "RAM_DELETE=1")}});
  start();
  Vexlo::Session session;
  const std::string form = openForm({{"RAM1", "Modify RAM"}}, kRam, session);
  // The stored path is divided at its first backslash: MACHINE selects the option labelled
  // HKEY_LOCAL_MACHINE, and the rest fills the text field.
  EXPECT_NE(form.find("<option value=\"MACHINE\" selected>HKEY_LOCAL_MACHINE"), std::string::npos)
      << form;
  EXPECT_NE(form.find("value=\"Software\\Test\""), std::string::npos);
  // All permissions stand for the eight others, shown checked and disabled.
  EXPECT_NE(
      form.find("name=\"RAM_DELETE\" id=\"RAM_DELETE\" value=\"1\" checked  disabled=\"disabled\""),
      std::string::npos);
  // RAM_DELETE is absent from this post although it was shown checked, because browsers do not
  // send disabled fields.
  const auto rep = post(kRam,
                        {{"RAMRootValues", "MACHINE"},
                         {"FAMObjectValue", "Software\\Test"},
                         {"EventTypes", "Both"},
                         {"RAMInheritanceFlags", "RAM_CONTAINER_INHERIT_ACE"},
                         {"RAM_GENERIC_ALL", "1"},
                         {"GeneralSearchType", "Include"},
                         {"GeneralSearchVal", "*"},
                         {"UserSearchType", "Include"},
                         {"UserSearchVal", "*"},
                         {"ui_ChangeConfiguration", "Change Configuration"}},
                        session);
  EXPECT_EQ(location(rep), "/objective");
  const std::string stored_policy = stored("RAM", "RAM1");
  EXPECT_NE(stored_policy.find("RAM_GENERIC_ALL=1"), std::string::npos) << stored_policy;
  // The box was checked for display only, so the permission is stored as 0 next to
  // RAM_GENERIC_ALL=1.
  EXPECT_NE(stored_policy.find("RAM_DELETE=0"), std::string::npos);

  // A stored path whose root is not one of the table's cannot be shown: the reader refuses it
  // before the form.
  Vexlo::Session broken;
  // The session is filled by hand with what the list would leave in it: the action, the counters
  // and the name of the policy.
  broken.setValue("Action", std::string("Modify RAM"));
  for (const char* counter : {"objective_count", "objective_count_fam", "objective_count_ram"}) {
    broken.setValue(counter, std::string("1"));
  }
  broken.setValue("objective_name", std::string("RAM2"));
  EXPECT_EQ(location(show(kRam, broken)), "/objective");
  EXPECT_NE(listPage().find("Invalid RAM : RAM: Invalid registry root value: Software"),
            std::string::npos);
  // The form's own checks of such a path.
  for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
           {"Software\\Test", "FRAM: Invalid registry root value : Software"},
           {"Test", "FRAM: Invalid registry path : Test"}}) {
    // Setting the path on the record directly bypasses the reader, so the refusal comes from the
    // form builder. "Software\Test" has a first part that is no root, while "Test" has no
    // backslash and so no root to look up.
    RAM_POLICY rootless;
    rootless.path = path;
    try {
      console_->site->buildRamPolicyForm(rootless, "2", false);
      // Reached only when the builder did not throw.
      ADD_FAILURE() << "built " << path;
    } catch (const Vexlo::ValidationException& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

// Texts the user does not change stay as stored, byte for byte, through a Modify that changes
// the event type: at and over each field's length (one a stored policy may hold when another
// writer put it there), with a character of two bytes across that length, a user list with an
// empty item, and event ids the form does not show. Changed, a text over its field's length is
// refused with its field named.
TEST_F(PolicyForms, UnchangedTextsStayAsStoredThroughAModify) {
  // One character that takes two bytes in UTF-8. A cut between them would leave an invalid text.
  const std::string e_acute = "\xC3\xA9";
  // Its size is subtracted from 1023 and 1022 below. A temporary root with a longer path would
  // make the unsigned result wrap, and building the string would throw.
  const std::string base = folder_.string() + "/";
  struct Case {
    const char* name;
    bool registry;
    std::size_t field;  // of the stored line
    std::string text;
    const char* form_field;
    std::size_t length;  // the form field's maximum
  };
  // In the PathCharacterAcrossTheLength case, 1022 bytes are followed by the two-byte character,
  // so it takes bytes 1023 and 1024 and a cut at 1023 would split it. The path is 1500 bytes in
  // all. For the registry key, 242 and 2 bytes make exactly 244, and the 11 bytes of "HKEY_USERS\"
  // bring it to 255.
  const std::vector<Case> cases = {
      {"PathAtTheLength", false, 1, base + std::string(1023 - base.size(), 'p'), "FAMObjectValue",
       1023},
      {"PathCharacterAcrossTheLength", false, 1,
       base + std::string(1022 - base.size(), 'p') + e_acute + std::string(476, 'q'),
       "FAMObjectValue", 1023},
      {"GeneralAtTheLength", false, 8, std::string(1023, 'g'), "GeneralSearchVal", 1023},
      {"GeneralCharacterAcrossTheLength", false, 8,
       std::string(1022, 'g') + e_acute + std::string(300, 'h'), "GeneralSearchVal", 1023},
      {"UsersCharacterAcrossTheLength", false, 11,
       std::string(1022, 'u') + e_acute + ",v", "UserSearchVal", 1023},
      {"UsersWithAnEmptyItem", false, 11, "alice,,bob", "UserSearchVal", 1023},
      // Event ids another writer stored: the form does not show them.
      {"EventIdsTheFormDoesNotShow", false, 6, "4663, 4656", "UserSearchVal", 1023},
      // "HKEY_USERS\" and the key: the 255 bytes a registry path is checked against.
      {"KeyAtTheLength", true, 1, "USERS\\" + std::string(242, 'k') + e_acute, "FAMObjectValue",
       244},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the case a state of its own, so the policy seeded by the previous one is gone. The
    // audited folder still lies in the fixture's root.
    vexlo_test::TempStateRoot root;
    const std::string section = c.registry ? "RAM" : "FAM";
    // Starts from a valid line and replaces one field, so whatever goes wrong is due to that text.
    const std::string line =
        withTabField(c.registry ? registryPolicy("USERS\\Software", "RAM_DELETE=1")
                                : folderPolicy(folder_.string()),
                     c.field, c.text);
    vexlo_test::seedRegistry(kLocal, section, {{section + "1", line}});
    start();
    const Page page = c.registry ? kRam : kFam;
    Vexlo::Session session;
    const std::string form = openForm({{section + "1", "Modify " + section}}, page, session);
    Params shown = c.registry ? Params{{"RAMRootValues", "USERS"},
                                       {"RAMInheritanceFlags", "RAM_CONTAINER_INHERIT_ACE"},
                                       {"RAM_DELETE", "1"}}
                              : withChanges(folderPost(), {{"FAM_GENERIC_ALL", "1"}});
    // The texts are posted exactly as the page showed them, as a browser does for fields the user
    // leaves alone.
    for (const char* text : {"FAMObjectValue", "GeneralSearchVal", "UserSearchVal"}) {
      shown = withChanges(shown, {{text, shownValue(form, text)}});
    }
    EXPECT_EQ(location(post(page, withChanges(shown, {{"EventTypes", "Success"}}), session)),
              "/objective");
    const std::string saved = stored(section, section + "1");
    EXPECT_EQ(tabField(saved, c.field), c.text);
    // Shows that the line really was rewritten. Without it, a post that stored nothing would also
    // leave the text unchanged.
    EXPECT_EQ(tabField(saved, 2), "Success");

    openForm({{section + "1", "Modify " + section}}, page, session);
    // One byte more makes the text a changed one, so it is now held to the field's length.
    const std::string longer = shownValue(form, c.form_field) + "x";
    // Short texts stay within the bound even with the extra byte. "alice,,bobx" has 11 bytes, so
    // there is no refusal to expect.
    if (longer.size() > c.length) {
      EXPECT_EQ(location(post(page,
                              withChanges(shown, {{c.form_field, longer}, {"EventTypes", "Fail"}}),
                              session)),
                c.registry ? "/setram" : "/setfam");
      EXPECT_NE(show(page, session).content.find(std::string(c.form_field) +
                                                 ": Number of characters not in bound"),
                std::string::npos);
      // The refused post also carried the event type "Fail", and none of it may reach the stored
      // line.
      EXPECT_EQ(stored(section, section + "1"), saved);
    }
    // The console is released before the loop body ends and removes the state root it was started
    // on.
    console_.reset();
  }
}

TEST_F(PolicyForms, ModifyNeedsAPolicyThatCanBeRead) {
  start();
  struct Case {
    const char* name;
    std::string banner;
  };
  // "FAM" has no number and "FAMx" has something else in its place, so both fail before any
  // lookup. "FAM7" is well formed and fails later, because no such policy is stored.
  const std::vector<Case> cases = {
      {"FAM", "Invalid FAM Audit Policy number given for modification"},
      {"FAMx", "Invalid FAM Audit Policy number given for modification"},
      {"FAM7", "Invalid FAM : FAM: policy not found FAM7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexlo::Session session;
    // Set by hand, since a list without policies offers no Modify button for these names.
    session.setValue("Action", std::string("Modify FAM"));
    for (const char* counter : {"objective_count", "objective_count_fam", "objective_count_ram"}) {
      session.setValue(counter, std::string("0"));
    }
    session.setValue("objective_name", std::string(c.name));
    // The form is not shown at all: the user is sent back to the list, which then carries the
    // reason.
    EXPECT_EQ(location(show(kFam, session)), "/objective");
    EXPECT_NE(listPage().find(c.banner), std::string::npos);
  }
}

}  // namespace
