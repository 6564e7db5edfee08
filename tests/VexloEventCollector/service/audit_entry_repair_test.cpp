// The audit-entry repair over a folder tree with audit lists in the security
// stand-in: which entries change, what is printed, and that no link is
// followed out of the tree.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>

#include <algorithm>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "VexloEventCollector/service/nt_service.h"
#include "oslayer/security/access_list.h"
#include "oslayer/security/named_security.h"
#include "oslayer/security/privilege.h"
#include "oslayer/security/sid.h"
#include "support/temp_state_root.h"

namespace {

namespace fs = std::filesystem;
namespace sec = oslayer::security;

constexpr std::uint8_t kBoth = sec::SUCCESSFUL_ACCESS_ACE_FLAG | sec::FAILED_ACCESS_ACE_FLAG;

// The entries are summed before they are moved, since the move leaves the parameter unusable. The
// total starts at the header size, so a list without entries has exactly that size and an expected
// list carries the same kind of size as a stored one.
sec::Acl aclOf(std::vector<sec::Ace> aces) {
  sec::Acl acl;
  acl.size = sec::kAclHeaderSize;
  for (const auto& ace : aces) {
    acl.size = static_cast<std::uint16_t>(acl.size + sec::aceSize(ace));
  }
  acl.aces = std::move(aces);
  return acl;
}

// The order in which a folder's entries are visited is not fixed, so tests that expect several
// lines compare them sorted. Repeated lines stay in, which means a file reported twice fails the
// comparison.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool alwaysHolder() { return true; }
bool neverHolder() { return false; }

// Gives each test its own folder tree with one subfolder, and the security privilege enabled
// through a replaced holder check, so the outcome does not hang on the account that runs the
// tests.
class AuditEntryRepairTest : public testing::Test {
protected:
  AuditEntryRepairTest() : tree_(root_.path() / "windows") {
    // The check goes in before the privilege is asked for, so that the request is judged by
    // alwaysHolder.
    sec::setPrivilegeHolderCheckForTest(alwaysHolder);
    EXPECT_EQ(sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, true), oslayer::ERROR_SUCCESS);
    fs::create_directories(tree_ / "sub");
  }
  // The check outlives the fixture object, so it is taken out again here and cannot reach later
  // tests.
  ~AuditEntryRepairTest() override { sec::setPrivilegeHolderCheckForTest(nullptr); }

  // Creates a one-byte file and gives it an audit list. Passing nullopt hands over a null pointer,
  // meaning no list at all, which is distinct from a list with no entries. The path comes back so
  // that callers can build the expected "Fixed: " line from it.
  fs::path file(const fs::path& path, const std::optional<sec::Acl>& sacl) {
    std::ofstream(path) << "x";
    EXPECT_EQ(sec::setNamedSecurityInfo(path.string(), sec::SeObjectType::SE_FILE_OBJECT,
                                        sec::SACL_SECURITY_INFORMATION, sacl ? &*sacl : nullptr),
              oslayer::ERROR_SUCCESS);
    return path;
  }

  // Reads the audit list back. The result stays nullopt for a file that has none, so "no list" and
  // "empty list" remain distinguishable in the checks.
  std::optional<sec::Acl> saclOf(const fs::path& path) {
    std::optional<sec::Acl> sacl;
    EXPECT_EQ(sec::getNamedSecurityInfo(path.string(), sec::SeObjectType::SE_FILE_OBJECT,
                                        sec::SACL_SECURITY_INFORMATION, sacl),
              oslayer::ERROR_SUCCESS);
    return sacl;
  }

  // Runs the repair and returns what it printed.
  std::string repair(bool direction, bool expected_result = true) {
    // With direction true, audit entries for Everyone become entries for anonymous logon; with
    // false they are turned back. The return value is checked here, so callers only compare the
    // text.
    testing::internal::CaptureStdout();
    EXPECT_EQ(CNTService::repairAuditEntries(tree_.string(), direction), expected_result);
    // Text still held in the stdio buffer has to reach the redirected output before the capture is
    // read.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  // Must stay declared before tree_, whose initializer in the constructor uses this path.
  vexlo_test::TempStateRoot root_;
  fs::path tree_;
};

TEST_F(AuditEntryRepairTest, EntriesOfTheOneTrusteeAreReplacedAndEveryOtherEntryKept) {
  const sec::Ace everyone{sec::SYSTEM_AUDIT_ACE_TYPE, sec::SUCCESSFUL_ACCESS_ACE_FLAG,
                          sec::DELETE | sec::WRITE_DAC, sec::everyoneSid()};
  const sec::Ace system{sec::SYSTEM_AUDIT_ACE_TYPE, sec::FAILED_ACCESS_ACE_FLAG, sec::GENERIC_ALL,
                        sec::localSystemSid()};
  const sec::Ace allowed{sec::ACCESS_ALLOWED_ACE_TYPE, 0, sec::GENERIC_READ, sec::everyoneSid()};
  // The expected replacement keeps the access mask of the old entry, but its flags cover success
  // and failure even though the old entry audited success only.
  const sec::Ace anonymous{sec::SYSTEM_AUDIT_ACE_TYPE, kBoth, sec::DELETE | sec::WRITE_DAC,
                           sec::anonymousLogonSid()};

  // Five starting states: an entry to replace beside one to keep, a foreign entry type ahead of
  // one to replace, no list, an empty list, and a list with nothing to replace. Only the first two
  // may print "Fixed: ".
  const fs::path mixed = file(tree_ / "mixed", aclOf({everyone, system}));
  const fs::path odd = file(tree_ / "sub" / "odd", aclOf({allowed, everyone}));
  const fs::path none = file(tree_ / "none", std::nullopt);
  const fs::path empty = file(tree_ / "empty", aclOf({}));
  const fs::path others = file(tree_ / "others", aclOf({system}));

  const std::string printed = repair(true);
  // The access-allowed entry names Everyone too, yet it is only reported. The audit entry after it
  // in the same list is still replaced, so a wrong type does not end the work on that file.
  EXPECT_EQ(sortedLines(printed),
            (std::vector<std::string>{"ACE ERROR: not SYSTEM_AUDIT_ACE_TYPE",
                                      "Fixed: " + mixed.string(), "Fixed: " + odd.string()}));
  EXPECT_EQ(saclOf(mixed), aclOf({anonymous, system}));
  EXPECT_EQ(saclOf(odd), aclOf({allowed, anonymous}));
  EXPECT_EQ(saclOf(none), std::nullopt);
  EXPECT_EQ(saclOf(empty), aclOf({}));
  EXPECT_EQ(saclOf(others), aclOf({system}));

  // The reverse puts "Everyone" back, auditing success and failure.
  sec::Ace everyone_both = everyone;
  // The reverse is no exact undo: the success-only flag of the original entry is not remembered,
  // so both flags are expected.
  everyone_both.flags = kBoth;
  const std::string reversed = repair(false);
  EXPECT_NE(reversed.find("Fixed: " + mixed.string() + "\n"), std::string::npos);
  EXPECT_EQ(saclOf(mixed), aclOf({everyone_both, system}));
  // The third run finds no anonymous entry left, so no "Fixed: " line appears. The error line
  // does, because the access-allowed entry is still in its list.
  EXPECT_EQ(repair(false), "ACE ERROR: not SYSTEM_AUDIT_ACE_TYPE\n") << "nothing left to replace";
}

TEST_F(AuditEntryRepairTest, LinksAreNotFollowed) {
  vexlo_test::TempDir outside;
  const sec::Ace everyone{sec::SYSTEM_AUDIT_ACE_TYPE, kBoth, sec::DELETE, sec::everyoneSid()};
  const fs::path away = file(outside.path() / "away", aclOf({everyone}));
  const fs::path lone = file(outside.path() / "lone", aclOf({everyone}));
  // The links cover a folder outside the tree, a folder that contains the link itself, a file
  // outside, and a target that does not exist. Following the second would visit the same files
  // again and again.
  fs::create_directory_symlink(outside.path(), tree_ / "sub" / "elsewhere");
  fs::create_directory_symlink(tree_, tree_ / "sub" / "loop");  // an ancestor
  fs::create_symlink(lone, tree_ / "sub" / "to-a-file");
  fs::create_symlink(outside.path() / "missing", tree_ / "dangling");
  const fs::path inside = file(tree_ / "sub" / "inside", aclOf({everyone}));

  // Comparing the whole output shows that the real file is handled once and that no link, not even
  // the dangling one, adds a line.
  EXPECT_EQ(repair(true), "Fixed: " + inside.string() + "\n");
  EXPECT_EQ(saclOf(away), aclOf({everyone}));
  EXPECT_EQ(saclOf(lone), aclOf({everyone}));
}

TEST_F(AuditEntryRepairTest, EntriesOfAccountsThatNoLongerExistAreKeptAndTheWalkGoesOn) {
  std::uint32_t unused_uid = 3999999999u;
  // Counts down until a number without an account is found, so the test also holds on a machine
  // where the first choice is taken.
  while (::getpwuid(unused_uid) != nullptr) {
    --unused_uid;
  }
  const sec::Sid deleted_user = *sec::sidFromString("S-1-22-1-" + std::to_string(unused_uid));
  // A well-formed identifier from a domain, a second kind of trustee that has no account here.
  const sec::Sid foreign_domain_user = *sec::sidFromString("S-1-5-21-1111-2222-3333-1001");
  const sec::Ace everyone{sec::SYSTEM_AUDIT_ACE_TYPE, kBoth, sec::DELETE, sec::everyoneSid()};
  const sec::Ace anonymous{sec::SYSTEM_AUDIT_ACE_TYPE, kBoth, sec::DELETE, sec::anonymousLogonSid()};
  const sec::Ace orphan{sec::SYSTEM_AUDIT_ACE_TYPE, kBoth, sec::WRITE_DAC, deleted_user};
  const sec::Ace foreign{sec::SYSTEM_AUDIT_ACE_TYPE, kBoth, sec::WRITE_DAC, foreign_domain_user};

  std::vector<fs::path> plain;
  // Twenty files beside the subfolder make it likely that a walk ending at the unknown accounts
  // would leave some of them unrepaired, whatever the visiting order.
  for (int i = 0; i < 20; ++i) {
    plain.push_back(file(tree_ / ("f" + std::to_string(i)), aclOf({everyone})));
  }
  // The entry to replace sits between the two unknown ones, so the check covers entries before and
  // after it, and their order.
  const fs::path kept = file(tree_ / "sub" / "kept", aclOf({orphan, everyone, foreign}));

  std::vector<std::string> expected{"Fixed: " + kept.string()};
  for (const fs::path& path : plain) {
    expected.push_back("Fixed: " + path.string());
  }
  // Text order differs from creation order, "f10" coming before "f2", so the expected lines are
  // sorted like the printed ones.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sortedLines(repair(true)), expected);
  EXPECT_EQ(saclOf(kept), aclOf({orphan, anonymous, foreign}));
  for (const fs::path& path : plain) {
    EXPECT_EQ(saclOf(path), aclOf({anonymous})) << path;
  }
}

TEST_F(AuditEntryRepairTest, ATreeDeeperThanTheOpenFileLimitIsWalkedToItsEnd) {
  const sec::Ace everyone{sec::SYSTEM_AUDIT_ACE_TYPE, kBoth, sec::DELETE, sec::everyoneSid()};
  fs::path deep = tree_;
  // A walk that kept one folder open per level would need about 200 descriptors at the bottom.
  for (int level = 0; level < 200; ++level) {
    deep /= "d";
  }
  fs::create_directories(deep);
  const fs::path bottom = file(deep / "bottom", aclOf({everyone}));

  // Room for what is open now and a few more, far fewer than the levels.
  const auto open_now = std::distance(fs::directory_iterator("/proc/self/fd"), {});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // With 10 descriptors open, for example, the limit becomes 26. Only the soft limit is lowered,
  // so it can be raised again afterwards without special rights.
  low.rlim_cur = static_cast<rlim_t>(open_now + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::string printed = repair(true);
  // Restored before the output is checked, so that a failing check and later tests run with the
  // normal limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(printed, "Fixed: " + bottom.string() + "\n");
}

TEST_F(AuditEntryRepairTest, AFolderThatCannotBeListedIsReported) {
  fs::remove_all(tree_);
  // A missing start folder is reported with error 2, yet the repair still returns true, which is
  // the default that repair() expects.
  EXPECT_EQ(repair(true), "fail 2 " + tree_.string() + "\n");
}

TEST_F(AuditEntryRepairTest, WithoutTheSecurityPrivilegeNothingChanges) {
  const sec::Ace everyone{sec::SYSTEM_AUDIT_ACE_TYPE, kBoth, sec::DELETE, sec::everyoneSid()};
  const fs::path kept = file(tree_ / "sub" / "kept", aclOf({everyone}));
  // Switched only after the file has its audit list, because setting that list is done with the
  // privilege held.
  sec::setPrivilegeHolderCheckForTest(neverHolder);
  EXPECT_EQ(repair(true, false), "The token does not have the specified privilege. \n");
  sec::setPrivilegeHolderCheckForTest(alwaysHolder);
  // The privilege is enabled again before the list is read back; without it the final check could
  // not tell an unchanged list from a refused read.
  ASSERT_EQ(sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, true), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(saclOf(kept), aclOf({everyone}));
}

}  // namespace
