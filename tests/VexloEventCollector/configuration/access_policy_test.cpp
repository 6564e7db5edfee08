/*
 * Checks the rules that file and registry access policies apply to their scope, path, permission
 * names and free texts. Most tests run a table of cases against a new policy, compare the exact
 * error text, and then look at whether the value was stored. An empty error text stands for
 * success throughout, so the expected boolean results and stored values are derived from it. The
 * checks that need real objects create them first, in a temporary folder or in the registry under
 * a temporary state root.
 */
#include "VexloEventCollector/configuration/access_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "oslayer/registry/registry.h"
#include "support/temp_state_root.h"
#include "vexlo/platform/win_registry.h"

namespace {

TEST(FamPolicy, FilePolicyAlwaysTakesTheThisFolderOnlyScope) {
  FAM_POLICY policy;
  policy.objectType = "File";
  std::string error = "stale";
  // The text passed is a folder scope, yet the File policy stores its own fixed one and reports no
  // error. The stale text shows that setScope empties the error itself.
  policy.setScope("FAM_CONTAINER_INHERIT_ACE", error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(policy.scope, "FAM_NO_PROPAGATE_INHERIT_ACE");
}

TEST(AccessPolicy, ScopeMustBeATableKeyExactly) {
  struct Case {
    const char* name;
    bool registry;
    std::string scope;
    std::string error;
  };
  // A scope is compared as one whole text, not taken apart into flags: the same two flags in the
  // other order are refused, and so is lower case. Each kind accepts its own names only, and the
  // error prefix, FAM or RAM, tells which kind refused.
  const Case cases[] = {
      {"FolderScope", false, "FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE", ""},
      {"FlagsInOtherOrder", false, "FAM_OBJECT_INHERIT_ACE|FAM_CONTAINER_INHERIT_ACE",
       "FAM: Invalid scope value : FAM_OBJECT_INHERIT_ACE|FAM_CONTAINER_INHERIT_ACE"},
      {"FolderEmpty", false, "", "FAM: Select scope value."},
      {"LowerCase", false, "fam_object_inherit_ace",
       "FAM: Invalid scope value : fam_object_inherit_ace"},
      {"KeyScope", true, "RAM_CONTAINER_INHERIT_ACE|RAM_INHERIT_ONLY_ACE", ""},
      {"FileScopeOnKey", true, "FAM_NO_PROPAGATE_INHERIT_ACE",
       "RAM: Invalid scope value : FAM_NO_PROPAGATE_INHERIT_ACE"},
      {"KeyEmpty", true, "", "RAM: Select scope value."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FAM_POLICY folder;
    folder.objectType = "Folder";
    RAM_POLICY key;
    // The cast gives both branches the common base type, so the reference binds to the policy
    // itself. The two derived types alone would give the conditional no common type.
    FAM_RAM_POLICY& policy = c.registry ? static_cast<FAM_RAM_POLICY&>(key) : folder;
    std::string error;
    policy.setScope(c.scope, error);
    EXPECT_EQ(error, c.error);
    // The scope was empty before the call, so this shows that a refused text is not stored.
    EXPECT_EQ(policy.scope, c.error.empty() ? c.scope : "");
  }
}

TEST(RamPolicy, PathsStartWithAShortRootName) {
  struct Case {
    const char* name;
    std::string path;
    std::string validate_error;
    std::string set_error;
  };
  // 17 + 260 = 277 characters as written, and 288 once MACHINE is expanded to HKEY_LOCAL_MACHINE
  // as in the message, so it is over 255 by either count.
  const std::string long_path = "MACHINE\\SOFTWARE\\" + std::string(260, 'k');
  // validatePath and setPath refuse the same paths. Their messages agree for a bad root or a
  // missing subkey, but for length and TAB one says "Invalid path" and the other "Invalid policy
  // value".
  const Case cases[] = {
      {"LongRootName", "HKEY_LOCAL_MACHINE\\SOFTWARE",
       "RAM: Invalid registry root value: HKEY_LOCAL_MACHINE",
       "RAM: Invalid registry root value: HKEY_LOCAL_MACHINE"},
      {"LowerCaseRoot", "machine\\SOFTWARE", "RAM: Invalid registry root value: machine",
       "RAM: Invalid registry root value: machine"},
      {"RootAlone", "MACHINE", "RAM: Invalid registry path: MACHINE",
       "RAM: Invalid registry path: MACHINE"},
      {"Valid", "MACHINE\\SOFTWARE\\Test", "", ""},
      {"TooLong", long_path,
       "RAM: Invalid path: Registry Path is too long (more than 255 characters): "
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\" +
           std::string(260, 'k'),
       "RAM: Invalid policy value: Registry Path is too long (more than 255 characters): "
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\" +
           std::string(260, 'k')},
      {"Tab", "MACHINE\\SOFT\tWARE", "RAM: Invalid path: The path cannot contain a TAB character",
       "RAM: Invalid policy value: The path cannot contain a TAB character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RAM_POLICY policy;
    std::string error;
    EXPECT_EQ(policy.validatePath(c.path, error), c.validate_error.empty());
    EXPECT_EQ(error, c.validate_error);
    // The error still holds validatePath's text here. In the TooLong and Tab cases the two texts
    // differ, so setPath must replace it, not keep or append to it.
    policy.setPath(c.path, error);
    EXPECT_EQ(error, c.set_error);
    EXPECT_EQ(policy.path, c.set_error.empty() ? c.path : "");
  }
}

TEST(RamPolicy, CheckPathFindsTheKeyInTheRegistry) {
  // The emulated registry is a file below the state root, so the root has to be in place before
  // the key is created.
  vexlo_test::TempStateRoot root;
  ASSERT_TRUE(
      Vexlo::WinRegistry(oslayer::registry::HKEY_LOCAL_MACHINE, "SOFTWARE\\Present").createKey(""));
  RAM_POLICY policy;
  std::string error;
  EXPECT_TRUE(policy.checkPath("MACHINE\\SOFTWARE\\Present", error));
  EXPECT_EQ(error, "");
  // One error string serves all the calls, so each failure must overwrite the text before it. The
  // three failures are distinct: a missing key, a root with no subkey, and a root name that is not
  // one of the short forms.
  EXPECT_FALSE(policy.checkPath("MACHINE\\SOFTWARE\\Absent", error));
  EXPECT_EQ(error, "Registry Key does not exist");
  EXPECT_FALSE(policy.checkPath("MACHINE", error));
  EXPECT_EQ(error, "MACHINE : registry root not found");
  EXPECT_FALSE(policy.checkPath("HKLM\\SOFTWARE", error));
  EXPECT_EQ(error, "HKLM\\SOFTWARE : registry GUI root not found");
}

TEST(FamPolicy, PathFormAndObjectChecks) {
  vexlo_test::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string file = (dir.path() / "data.txt").string();
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the cases look at it.
  std::ofstream(file) << "x";

  struct Case {
    const char* name;
    std::string object_type;
    std::string path;
    std::string form_error;
    std::string check_error;
  };
  // The form check (validatePath) and the object check (checkPath) are separate: a missing path or
  // one of the wrong kind has a valid form and fails only the second.
  const Case cases[] = {
      {"Folder", "Folder", folder, "", ""},
      {"FileAsFolder", "Folder", file, "", "Path is not a folder"},
      {"File", "File", file, "", ""},
      {"FolderAsFile", "File", folder, "", "Path is not a file"},
      {"Missing", "Folder", folder + "/missing", "", "Path does not exist"},
      {"Relative", "Folder", "data",
       "FAM : Invalid path : data is not absolute, only absolute paths are supported",
       "Path does not exist"},
      {"Empty", "Folder", "",
       "FAM : Invalid path : No path is specified : ", "Path does not exist"},
      {"Tab", "Folder", folder + "/a\tb",
       "FAM : Invalid path : The path cannot contain a TAB character", "Path does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FAM_POLICY policy;
    policy.objectType = c.object_type;
    std::string error;
    EXPECT_EQ(policy.validatePath(c.path, error), c.form_error.empty());
    EXPECT_EQ(error, c.form_error);
    EXPECT_EQ(policy.checkPath(c.path, error), c.check_error.empty());
    EXPECT_EQ(error, c.check_error);
    // Storing depends on the form alone: the Missing case is kept although checkPath has just
    // refused it.
    policy.setPath(c.path, error);
    EXPECT_EQ(policy.path, c.form_error.empty() ? c.path : "");
  }
}

TEST(AccessPolicy, PermissionTextsComeFromTheKindsOwnTable) {
  FAM_POLICY file;
  RAM_POLICY key;
  EXPECT_EQ(file.getPermissionText("FAM_DELETE"), "Delete file / folder");
  // A name from the other kind's table gives an empty text.
  EXPECT_EQ(file.getPermissionText("RAM_DELETE"), "");
  EXPECT_EQ(key.getPermissionText("RAM_GENERIC_READ"), "Read registry key / subkey, Create link");
  // The table sizes are fixed here, so adding or removing a row means changing these numbers too.
  EXPECT_EQ(file.getScopeTable().size(), 7u);
  EXPECT_EQ(key.getScopeTable().size(), 3u);
  EXPECT_EQ(file.getPermissionTable().size(), 9u);
  EXPECT_EQ(key.getPermissionTable().front().value, 0x10000000u);
}

TEST(AccessPolicy, ResetKeepsTheEventIds) {
  FAM_POLICY policy;
  policy.path = "/data";
  policy.userList = {"alice"};
  policy.eventIdList = {"4663"};
  policy.criticalities[0] = "3";
  policy.reset();
  // ElementsAre compares order and count, so 4670 has to appear twice.
  EXPECT_THAT(policy.eventIds, testing::ElementsAre(4656, 4663, 4670, 4670, 4690, 4691));
  EXPECT_EQ(policy.path, "");
  EXPECT_TRUE(policy.userList.empty());
  // The event ID filter goes back to "*", not to an empty list as the users do.
  EXPECT_THAT(policy.eventIdList, testing::ElementsAre("*"));
  EXPECT_EQ(policy.eventIdMatchType, "Include");
  // Ten empty entries joined by nine commas.
  EXPECT_EQ(policy.criticalities.toString(), ",,,,,,,,,");
}

// The stored form separates fields with TAB and list entries with a comma, so either character
// inside a value would shift what is read back. Each case spoils one member of a new policy and
// expects an error that names it.
TEST(AccessPolicy, TextsThatWouldBreakTheStoredFormAreRefused) {
  struct Case {
    const char* name;
    void (*change)(FAM_RAM_POLICY&);
    std::string error;
  };
  const Case cases[] = {
      {"Clean", [](FAM_RAM_POLICY&) {}, ""},
      {"TabInGeneralMatch", [](FAM_RAM_POLICY& p) { p.generalMatch = "a\tb"; },
       "FAM: The general match cannot contain a TAB character"},
      {"CommaInUser",
       [](FAM_RAM_POLICY& p) {
         // Only the second entry is at fault, and the message quotes that one alone.
         p.userList = {"alice", "smith, bob"};
       },
       "FAM: The user list cannot hold an entry with a TAB character or a ',' : smith, bob"},
      {"TabInEventId", [](FAM_RAM_POLICY& p) { p.eventIdList = {"4663\t"}; },
       "FAM: The event ID list cannot hold an entry with a TAB character or a ',' : 4663\t"},
      {"CommaInPermission", [](FAM_RAM_POLICY& p) { p.permissions["A,B"] = 1; },
       "FAM: Invalid permission name : A,B"},
      {"TabInUserType", [](FAM_RAM_POLICY& p) { p.userMatchType = "Include\t"; },
       "FAM: The user match type cannot contain a TAB character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FAM_POLICY policy;
    c.change(policy);
    std::string error;
    EXPECT_EQ(policy.checkTexts(error), c.error.empty());
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
