// Audit entries of files, folders and registry keys: what the access policies
// and the File_Events objectives put on their objects, and the removal of a
// policy's entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "VexloEventCollector/configuration/access_policy.h"
#include "oslayer/registry/registry.h"
#include "oslayer/security/access_list.h"
#include "oslayer/security/named_security.h"
#include "oslayer/security/privilege.h"
#include "support/log_capture.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "test_core.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/win_registry.h"

namespace {

namespace sec = oslayer::security;
namespace reg = oslayer::registry;

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";
const std::string kAuditedKey = "SOFTWARE\\Audited";

// A failed ASSERT leaves only this helper, not the fixture constructor that calls it. The handle
// is closed here, since the tests need the key to exist but not to be open.
void createKey(const std::string &path) {
  const Vexlo::WinRegistry registry(reg::HKEY_LOCAL_MACHINE, path);
  const reg::KeyHandle key = registry.openKey(true);
  ASSERT_NE(key, reg::kNullKey);
  reg::closeKey(key);
}

// Reads the audit list of a file or registry object. The security privilege is enabled first,
// because Windows access rules demand it for reading a SACL.
std::optional<sec::Acl> saclOf(const std::string &name,
                               sec::SeObjectType type) {
  EXPECT_EQ(sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, true),
            oslayer::ERROR_SUCCESS);
  std::optional<sec::Acl> sacl;
  EXPECT_EQ(sec::getNamedSecurityInfo(name, type,
                                      sec::SACL_SECURITY_INFORMATION, sacl),
            oslayer::ERROR_SUCCESS);
  return sacl;
}

// An object without an audit list and one with an empty list both give an empty vector, so the
// tests treat them alike.
std::vector<sec::Ace> entriesOf(const std::string &name,
                                sec::SeObjectType type) {
  const auto sacl = saclOf(name, type);
  return sacl ? sacl->aces : std::vector<sec::Ace>{};
}

sec::Ace everyoneEntry(std::uint8_t flags, sec::AccessMask mask) {
  return sec::Ace{sec::SYSTEM_AUDIT_ACE_TYPE, flags, mask, sec::everyoneSid()};
}

// A test seeds its policies first, then calls start(), then works through the core. The core
// follows the configuration held in loaded_, so values changed there after start() take effect, as
// the objectives set by the later tests show.
class AccessAuditingTest : public testing::Test {
protected:
  AccessAuditingTest() {
    vexlo_test::seedRegistry(kLocal, "Network",
                             {{"Destination1Host", "127.0.0.1"}});
    createKey(kAuditedKey);
  }

  void start(const std::vector<std::pair<std::string, std::uint32_t>> &config) {
    loaded_ = std::make_unique<vexlo_test::LoadedConfiguration>();
    // These values are set on the configuration after it was created, not seeded in the registry,
    // and before the core is built on it.
    for (const auto &[key, value] : config) {
      loaded_->configuration.setIntLocked("Config", key, value);
    }
    core_ =
        std::make_unique<vexlo_test::TestCore>(loaded_->configuration, nullptr);
  }

  // Members are destroyed in reverse order: the core before the configuration it uses, and both
  // before the folder and the state root.
  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir folder_;
  std::unique_ptr<vexlo_test::LoadedConfiguration> loaded_;
  std::unique_ptr<vexlo_test::TestCore> core_;
};

TEST_F(AccessAuditingTest, APolicyPutsOneEveryoneEntryThatRemovalTakesOff) {
  struct Case {
    const char *kind;
    std::string policy;
    std::string object;
    sec::SeObjectType type;
    sec::Ace entry;
  };
  // The expected entry follows from the policy text. Both gives the success and failure flags,
  // Fail only the failure flag. The two inherit names of the folder give 0x01 | 0x02 = 0x03, the
  // single container flag of the key 0x02. Rights marked =1 enter the mask, FAM_WRITE_DAC=0 does
  // not, and ACCESS_SYSTEM_SECURITY and SYNCHRONIZE are added though no policy names them.
  const Case cases[] = {
      {"FAM",
       "Folder\t" + folder_.path().string() +
           "\tBoth\tFAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE\t"
           "FAM_GENERIC_READ=1,FAM_DELETE=1,FAM_WRITE_DAC=0\tInclude\t*\t"
           "Include\t*\t0\tInclude\t*\t1,5,5,5,2,3,0,0,0,0",
       folder_.path().string(), sec::SeObjectType::SE_FILE_OBJECT,
       everyoneEntry(0x03 | sec::SUCCESSFUL_ACCESS_ACE_FLAG |
                         sec::FAILED_ACCESS_ACE_FLAG,
                     sec::ACCESS_SYSTEM_SECURITY | sec::GENERIC_READ |
                         sec::DELETE | sec::SYNCHRONIZE)},
      {"RAM",
       "Registry\tMACHINE\\" + kAuditedKey +
           "\tFail\tRAM_CONTAINER_INHERIT_ACE\tRAM_GENERIC_WRITE=1\tInclude\t*"
           "\tInclude\t*\t0\tInclude\t*\t3,6,6,6,8,9,0,0,0,0",
       "MACHINE\\" + kAuditedKey, sec::SeObjectType::SE_REGISTRY_KEY,
       everyoneEntry(0x02 | sec::FAILED_ACCESS_ACE_FLAG,
                     sec::ACCESS_SYSTEM_SECURITY | sec::GENERIC_WRITE |
                         sec::SYNCHRONIZE)},
  };
  for (const Case &c : cases) {
    vexlo_test::seedRegistry(kLocal, c.kind,
                             {{std::string(c.kind) + "1", c.policy}});
  }
  start({{"FileAudit", 1u}});
  // The result counts the policies of both kinds: one FAM and one RAM.
  EXPECT_EQ(core_->load(1), 2);

  // Differs from the policy entries in user, flags and mask, so a removal that compares entries
  // must leave it alone.
  const sec::Ace other{sec::SYSTEM_AUDIT_ACE_TYPE, sec::FAILED_ACCESS_ACE_FLAG,
                       sec::DELETE, sec::userSid(1000)};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    // The whole list is compared, so a second or merged entry would fail as well.
    EXPECT_EQ(entriesOf(c.object, c.type), std::vector<sec::Ace>{c.entry});

    // An entry someone adds by hand outlives the policy's removal.
    sec::Acl acl = *saclOf(c.object, c.type);
    // Adding to the list does not change the size field, so it is raised by hand before the list
    // is written back.
    acl.size = 200;
    acl.aces.push_back(other);
    ASSERT_EQ(sec::setNamedSecurityInfo(c.object, c.type,
                                        sec::SACL_SECURITY_INFORMATION, &acl),
              oslayer::ERROR_SUCCESS);
    // The last argument of removeAuditPolicySacl() picks the list that policy number 1 is looked
    // up in: true for RAM, false for FAM.
    const bool registry = std::string(c.kind) == "RAM";
    EXPECT_TRUE(core_->removeAuditPolicySacl(1, "", registry));
    EXPECT_EQ(entriesOf(c.object, c.type), std::vector<sec::Ace>{other});

    // Nothing left to remove: the caller is told to do it by hand.
    vexlo_test::LogCapture log;
    EXPECT_FALSE(core_->removeAuditPolicySacl(1, "", registry));
    EXPECT_TRUE(log.contains("Cannot remove audit policy from : " + c.object));
    EXPECT_TRUE(log.contains(" : manually remove the audit policy"));
  }
}

// Follows one policy through two replacements: a changed event type leaves the folder with its
// single entry, and a changed path takes the entry off the old folder.
TEST_F(AccessAuditingTest,
       ReplacingAPolicyMovesItsEntryOnlyWhenThePathChanges) {
  const vexlo_test::TempDir other_folder;
  const std::string policy =
      "Folder\t" + folder_.path().string() +
      "\tSuccess\tFAM_CONTAINER_INHERIT_ACE\tFAM_GENERIC_ALL=1\tInclude\t*\t"
      "Include\t*\t0\tInclude\t*\t1,5,5,5,2,3,0,0,0,0";
  vexlo_test::seedRegistry(kLocal, "FAM", {{"FAM1", policy}});
  start({{"FileAudit", 1u}});
  core_->load(1);
  ASSERT_EQ(
      entriesOf(folder_.path().string(), sec::SeObjectType::SE_FILE_OBJECT)
          .size(),
      1u);

  FAM_POLICY record;
  std::string error;
  // Returns 1 for a policy that was found, unlike readObjective(), which returns 0 in the tests
  // below.
  ASSERT_EQ(core_->readFamPolicy(1, record, error), 1);
  record.eventType = "Both"; // same path: the entry stays
  core_->setFamPolicy(1, record, true);
  // Only the number of entries is checked: replacing the policy must neither remove the entry nor
  // add a second one.
  EXPECT_EQ(
      entriesOf(folder_.path().string(), sec::SeObjectType::SE_FILE_OBJECT)
          .size(),
      1u);

  record.path = other_folder.path().string();
  core_->setFamPolicy(1, record, true);
  EXPECT_TRUE(
      entriesOf(folder_.path().string(), sec::SeObjectType::SE_FILE_OBJECT)
          .empty());
  // Read back to show that the new path was stored and that the event type from the first
  // replacement is still there.
  ASSERT_EQ(core_->readFamPolicy(1, record, error), 1);
  EXPECT_EQ(record.path, other_folder.path().string());
  EXPECT_EQ(record.eventType, "Both");
}

// An objective names no object type, so the path decides: one starting with MACHINE is audited as
// a registry key, the folder as a file object. The third argument of readObjective() decides
// whether an entry is set at all.
TEST_F(AccessAuditingTest, FileEventsObjectivesAuditTheirObjectAsWhatItIs) {
  struct Case {
    std::string general;
    std::string object;
    sec::SeObjectType type;
    std::int32_t apply;
    bool audited;
  };
  const std::string key = "MACHINE\\" + kAuditedKey;
  const Case cases[] = {
      {folder_.path().string(), folder_.path().string(),
       sec::SeObjectType::SE_FILE_OBJECT, 1, true},
      {key, key, sec::SeObjectType::SE_REGISTRY_KEY, 1, true},
      // The classic engine passes 0: nothing is set.
      {key, key, sec::SeObjectType::SE_REGISTRY_KEY, 0, false},
  };
  start({{"FileAudit", 1u}});
  // The entry is the same for both kinds of object: inherited by containers and objects, for
  // success and failure, with all generic rights.
  const sec::Ace entry = everyoneEntry(
      sec::SUB_CONTAINERS_AND_OBJECTS_INHERIT |
          sec::SUCCESSFUL_ACCESS_ACE_FLAG | sec::FAILED_ACCESS_ACE_FLAG,
      sec::GENERIC_ALL | sec::ACCESS_SYSTEM_SECURITY | sec::SYNCHRONIZE);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.general + " " + std::to_string(c.apply));
    ASSERT_EQ(sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, true),
              oslayer::ERROR_SUCCESS);
    // Clears the audit list before each case. The last two cases share a key, so without this the
    // entry of the second would still be there when the third expects none.
    ASSERT_EQ(sec::setNamedSecurityInfo(
                  c.object, c.type, sec::SACL_SECURITY_INFORMATION, nullptr),
              oslayer::ERROR_SUCCESS);
    loaded_->configuration.setStringLocked(
        "Objective", "Objective1",
        "3,5,5,5,7,8,0,0,0,0\t24\t32\tFile_Events\t*" + c.general +
            "*\t0\t*\t0\t0\t*\t0\t0");
    AuditObjective record;
    // The result is 0 whether or not an entry is set, so the audit list has to be checked
    // separately.
    EXPECT_EQ(core_->readObjective(1, record, c.apply), 0);
    EXPECT_EQ(entriesOf(c.object, c.type), c.audited
                                               ? std::vector<sec::Ace>{entry}
                                               : std::vector<sec::Ace>{});
  }
}

TEST_F(AccessAuditingTest, FailuresAreLoggedWithTheObjectAndTheReason) {
  start({{"FileAudit", 1u}});
  loaded_->configuration.setStringLocked(
      "Objective", "Objective1",
      "3,5,5,5,7,8,0,0,0,0\t24\t32\tFile_Events\t*MACHINE\\SOFTWARE\\"
      "Missing*\t0\t*\t0\t0\t*\t0\t0");
  vexlo_test::LogCapture log;
  AuditObjective record;
  // The key does not exist, yet the objective is still read with result 0. The failure shows only
  // in the log.
  EXPECT_EQ(core_->readObjective(1, record, 1), 0);
  EXPECT_TRUE(log.contains("Cannot set the audit entry of registry key "
                           "MACHINE\\SOFTWARE\\Missing : "));

  // No policy 7 exists. The call returns false, and the message names both the number and the
  // entry name FAM7 made from it.
  EXPECT_FALSE(core_->removeAuditPolicySacl(7, "", false));
  EXPECT_TRUE(log.contains(
      "FAM: cannot find existing FAM policy : 7 during update: FAM: policy "
      "not found FAM7"));

  // With FileAudit off the agent leaves audit entries alone.
  loaded_->configuration.setIntLocked("Config", "FileAudit", 0);
  // The same call that failed above now succeeds, because it no longer looks for the policy.
  EXPECT_TRUE(core_->removeAuditPolicySacl(7, "", false));
}

// A folder or key named with a line feed and a forged log prefix: every message that names it
// stays one line, with the line feed escaped and a key's separators as they are.
TEST_F(AccessAuditingTest, APathWithALineFeedStaysOnItsLogLine) {
  const std::string forged = "\n[VexloWEC 5.0][2026-Jan-01 00:00:00.000000][Main][error] forged";
  const std::string folder = (folder_.path() / ("audited" + forged)).string();
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  vexlo_test::seedRegistry(
      kLocal, "FAM",
      {{"FAM1", "Folder\t" + folder +
                    "\tBoth\tFAM_CONTAINER_INHERIT_ACE\tFAM_GENERIC_READ=1\tInclude\t*\t"
                    "Include\t*\t0\tInclude\t*\t1,5,5,5,2,3,0,0,0,0"}});
  // Raised before the capture and start(), so that detailed messages are recorded too. The levels
  // are put back once the last call has logged.
  Vexlo::log::setLevels("9");
  vexlo_test::LogCapture log;
  start({{"FileAudit", 1u}});
  ASSERT_EQ(core_->load(1), 1);
  EXPECT_TRUE(core_->removeAuditPolicySacl(1, "", false));
  // Nothing left to remove, then nothing there at all.
  EXPECT_FALSE(core_->removeAuditPolicySacl(1, "", false));
  // Deletes the folder itself while FAM1 stays configured. The next removal then finds no object
  // and reports success, not failure.
  std::filesystem::remove(folder);
  EXPECT_TRUE(core_->removeAuditPolicySacl(1, "", false));
  loaded_->configuration.setStringLocked(
      "Objective", "Objective1",
      "3,5,5,5,7,8,0,0,0,0\t24\t32\tFile_Events\t*MACHINE\\SOFTWARE\\Missing" + forged +
          "*\t0\t*\t0\t0\t*\t0\t0");
  AuditObjective record;
  EXPECT_EQ(core_->readObjective(1, record, 1), 0);
  Vexlo::log::resetLevelsForTest();

  // Searches each captured message for the raw text with its line feed. An empty log would pass
  // this loop, so the checks after it also demand the escaped messages.
  for (const auto& captured : log.records()) {
    EXPECT_EQ(captured.message.find(forged), std::string::npos) << captured.message;
  }
  // The expected texts use the same escaping function as a reference. In the registry message only
  // the forged part is escaped, because the backslashes of the key path must stay single.
  const std::string escaped = Vexlo::escapeControlCharacters(folder);
  EXPECT_TRUE(log.contains("Cannot remove audit policy from : " + escaped + " : "));
  EXPECT_TRUE(log.contains("no need to remove audit policy from path as it does not exist "
                           "anymore: " + escaped + " : "));
  EXPECT_TRUE(log.contains("Cannot set the audit entry of registry key MACHINE\\SOFTWARE\\"
                           "Missing" + Vexlo::escapeControlCharacters(forged) + " : "));
}

} // namespace
