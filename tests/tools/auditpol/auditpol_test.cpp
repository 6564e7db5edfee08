// auditpol as a program over the security stand-in: the command line the agent
// passes, the listing, and the refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "oslayer/security/audit_policy.h"
#include "support/child_process.h"
#include "support/temp_state_root.h"

namespace {

namespace sec = oslayer::security;

// Runs the built program as a child process. When it could not be run, the EXPECT fails and a
// default result comes back, so the calling test still goes on to its own checks.
vexlo_test::CommandResult auditpol(std::vector<std::string> args) {
  args.insert(args.begin(), vexlo_test::builtProgram("tools/auditpol/auditpol"));
  auto result = vexlo_test::runCommand(args);
  EXPECT_TRUE(result.has_value());
  return result.value_or(vexlo_test::CommandResult{});
}

// The "Setting" column of each subcategory line of `/get /category:*`, by name.
std::map<std::string, std::string> settings(const std::string& listing) {
  std::map<std::string, std::string> found;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    // Columns are fixed: two blanks, a name padded to 40 characters, then the setting from
    // position 42. Heading and category lines do not start with two blanks and are passed over. An
    // indented line shorter than 42 characters would make substr throw.
    if (line.rfind("  ", 0) == 0) {
      std::string name = line.substr(2, 40);
      // Cuts the padding: "System Integrity" has 16 characters, so 24 blanks go.
      name.erase(name.find_last_not_of(' ') + 1);
      found[name] = line.substr(42);
    }
  }
  return found;
}

class Auditpol : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture for every test, so each one starts with its own state root.
  vexlo_test::TempStateRoot root_;
};

TEST_F(Auditpol, SetsWhatTheAgentAsksAndListsItAsWindowsPrintsIt) {
  struct Set {
    std::vector<std::string> args;
    const char* name;
    const char* setting;
  };
  // The rows run in order on one store, and later ones build on earlier ones. Logon gets success
  // by name, then failure by GUID; the option left out keeps its value, so the fifth row lists
  // both. The last row turns File System off after the first row set it. Options and names match
  // in any case, while the listing keeps its own spelling.
  const Set sets[] = {
      {{"/set", "/subcategory:\"File System\"", "/success:enable", "/failure:enable"},
       "File System",
       "Success and Failure"},
      {{"/set", "/subcategory:\"registry\"", "/success:enable", "/failure:disable"},
       "Registry",
       "Success"},
      {{"/SET", "/Subcategory:\"Other Logon/Logoff Events\"", "/success:disable",
        "/failure:enable"},
       "Other Logon/Logoff Events",
       "Failure"},
      {{"/set", "/subcategory:Logon", "/success:enable"}, "Logon", "Success"},
      {{"/set", "/subcategory:{0CCE9215-69AE-11D9-BED3-505054503030}", "/failure:enable"},
       "Logon",
       "Success and Failure"},
      {{"/set", "/subcategory:\"File System\"", "/success:disable", "/failure:disable"},
       "File System",
       "No Auditing"},
  };
  for (const Set& set : sets) {
    SCOPED_TRACE(set.args[1]);
    const auto result = auditpol(set.args);
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
    EXPECT_EQ(result.output, "The command was successfully executed.\n");
    // A second run of the program reads the setting back, so it must have been stored and not just
    // accepted.
    const auto listed = auditpol({"/get", "/category:*"});
    ASSERT_EQ(listed.exitCode, 0) << listed.errorOutput;
    EXPECT_EQ(settings(listed.output)[set.name], set.setting);
  }

  const auto listed = auditpol({"/get", "/category:*"});
  const auto all = settings(listed.output);
  // Subcategories never set are listed too, as "No Auditing".
  EXPECT_EQ(all.size(), 59u);
  EXPECT_EQ(all.at("Registry"), "Success");
  EXPECT_EQ(all.at("Kernel Object"), "No Auditing");
  // The head of the listing, with the setting column where Windows puts it.
  const std::string head =
      "System audit policy\n"
      "Category/Subcategory                      Setting\n"
      "System\n"
      "  Security System Extension               No Auditing\n"
      "  System Integrity                        No Auditing\n";
  EXPECT_EQ(listed.output.substr(0, head.size()), head);
  // What auditpol wrote, the agent's calls read.
  std::vector<sec::Guid> logon;
  sec::Guid category;
  ASSERT_EQ(sec::auditLookupCategoryGuidFromCategoryId(1, category), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(sec::auditEnumerateSubCategories(&category, false, logon), oslayer::ERROR_SUCCESS);
  std::vector<sec::AuditPolicyInformation> policy;
  // Asks for the first subcategory of the category only, where Logon is expected. The value 3
  // checked below is success (1) plus failure (2), as the loop left it.
  ASSERT_EQ(sec::auditQuerySystemPolicy(std::span(logon.data(), 1), policy),
            oslayer::ERROR_SUCCESS);
  EXPECT_EQ(policy[0].auditing_information, 3u);
}

TEST_F(Auditpol, RefusesBadCommandLinesWithAMessage) {
  struct Bad {
    std::vector<std::string> args;
    const char* message;
  };
  const Bad bad[] = {
      {{"/set", "/subcategory:\"No Such Thing\"", "/success:enable"}, "No Such Thing"},
      {{"/set", "/subcategory:\"Logon\"", "/success:maybe"}, "maybe"},
      {{"/set", "/subcategory:\"Logon\""}, "/success or /failure"},
      {{"/set", "/success:enable"}, "/subcategory"},
      {{"/get", "/category:System"}, "/category:*"},
      {{"/list"}, "/list"},
      {{}, "No command"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.message);
    const auto result = auditpol(b.args);
    // 87 is 0x57, the number the error text shows in eight hex digits.
    EXPECT_EQ(result.exitCode, 87);
    EXPECT_NE(result.errorOutput.find(b.message), std::string::npos) << result.errorOutput;
    EXPECT_NE(result.errorOutput.find("Error 0x00000057 occurred:"), std::string::npos);
  }
  // Two of the refused rows name Logon, and neither may have changed it.
  EXPECT_EQ(settings(auditpol({"/get", "/category:*"}).output).at("Logon"), "No Auditing");
}

TEST_F(Auditpol, NonRootUserIsRefused) {
  const auto probe = vexlo_test::runCommand({"setpriv", "--version"});
  // Only root can switch to another user, and setpriv may be absent from the system.
  if (::geteuid() != 0 || !probe || probe->exitCode != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  // The program and the state root must be reachable by that user; the store is
  // not.
  const auto result =
      vexlo_test::runCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              vexlo_test::builtProgram("tools/auditpol/auditpol"), "/set",
                              "/subcategory:\"Logon\"", "/success:enable", "/failure:enable"});
  ASSERT_TRUE(result);
  EXPECT_NE(result->exitCode, 0);
  EXPECT_NE(result->errorOutput.find("Error 0x"), std::string::npos) << result->errorOutput;
  // Listed by the test's own user again: the refused command must have changed nothing.
  EXPECT_EQ(settings(auditpol({"/get", "/category:*"}).output).at("Logon"), "No Auditing");
}

}  // namespace
