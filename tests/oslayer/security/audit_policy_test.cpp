/*
 * Tests the stored audit policy through its two interfaces: one sets single subcategories, the
 * other is the older one that sets whole categories. Both work on the same settings, so the tests
 * write through one and read through the other. Each test gets a temporary state root and so
 * starts with nothing audited. Access depends on a replaceable privilege check, which the fixture
 * puts back when a test ends.
 */
#include "oslayer/security/audit_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "oslayer/security/privilege.h"
#include "oslayer/state/state_dir.h"
#include "support/temp_state_root.h"

namespace {

namespace sec = oslayer::security;
using oslayer::ERROR_SUCCESS;

// Stands in for the privilege check and answers that the caller lacks the rights.
bool notHolder() { return false; }

class AuditPolicy : public ::testing::Test {
protected:
  // The replaced check is not part of the fixture and would outlast it. Resetting it here also
  // covers a test that stops early at a failed assertion.
  ~AuditPolicy() override { sec::setPrivilegeHolderCheckForTest(nullptr); }

  static std::vector<sec::Guid> subcategoriesOf(sec::AuditCategory category) {
    sec::Guid guid;
    EXPECT_EQ(
        sec::auditLookupCategoryGuidFromCategoryId(static_cast<std::uint32_t>(category), guid),
        ERROR_SUCCESS);
    std::vector<sec::Guid> subcategories;
    EXPECT_EQ(sec::auditEnumerateSubCategories(&guid, false, subcategories), ERROR_SUCCESS);
    return subcategories;
  }

  static sec::Guid subcategory(sec::AuditCategory category, std::size_t index) {
    return subcategoriesOf(category).at(index);
  }

  static std::uint32_t setting(const sec::Guid& guid) {
    std::vector<sec::AuditPolicyInformation> policy;
    EXPECT_EQ(sec::auditQuerySystemPolicy(std::span(&guid, 1), policy), ERROR_SUCCESS);
    // A setting reads as 0 to 3, so 99 cannot be mistaken for a real one when the query gave no
    // answer.
    return policy.empty() ? 99 : policy[0].auditing_information;
  }

  static void setSubcategory(const sec::Guid& guid, std::uint32_t value) {
    const sec::AuditPolicyInformation item{guid, value, {}};
    // A fatal failure here leaves only this helper; the calling test carries on.
    ASSERT_EQ(sec::auditSetSystemPolicy(std::span(&item, 1)), ERROR_SUCCESS);
  }

  static sec::PolicyAuditEventsInfo legacy() {
    std::unique_ptr<sec::LsaPolicy> policy;
    EXPECT_EQ(sec::lsaOpenPolicy(sec::POLICY_VIEW_AUDIT_INFORMATION, policy), sec::STATUS_SUCCESS);
    sec::PolicyAuditEventsInfo info;
    // A failed open is already recorded above, and the test then goes on with a default answer
    // instead of using a null handle.
    if (policy) {
      EXPECT_EQ(policy->queryAuditEvents(info), sec::STATUS_SUCCESS);
    }
    return info;
  }

  static sec::NtStatus setLegacy(const sec::PolicyAuditEventsInfo& info) {
    std::unique_ptr<sec::LsaPolicy> policy;
    EXPECT_EQ(sec::lsaOpenPolicy(sec::POLICY_SET_AUDIT_REQUIREMENTS, policy), sec::STATUS_SUCCESS);
    // Without a handle nothing was written, so an error is returned that matches none of the
    // statuses the tests expect.
    return policy ? policy->setAuditEvents(info) : sec::STATUS_INTERNAL_DB_ERROR;
  }

  vexlo_test::TempStateRoot root_;
};

TEST_F(AuditPolicy, StartsWithNothingAuditedInAPrivateStore) {
  std::vector<sec::Guid> all;
  ASSERT_EQ(sec::auditEnumerateSubCategories(nullptr, true, all), ERROR_SUCCESS);
  std::vector<sec::AuditPolicyInformation> policy;
  ASSERT_EQ(sec::auditQuerySystemPolicy(all, policy), ERROR_SUCCESS);
  ASSERT_EQ(policy.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(policy[i].subcategory, all[i]);
    EXPECT_EQ(policy[i].auditing_information, 0u);
  }
  // Each answer names its category.
  sec::Guid logon_category;
  ASSERT_EQ(sec::auditLookupCategoryGuidFromCategoryId(1, logon_category), ERROR_SUCCESS);
  // System has five subcategories at positions 0 to 4, so position 5 is the first that belongs to
  // Logon.
  EXPECT_EQ(policy[5].category, logon_category);

  const auto info = legacy();
  EXPECT_FALSE(info.auditing_mode);
  EXPECT_EQ(info.maximum_audit_event_count, 9u);
  for (const auto option : info.event_auditing_options) {
    EXPECT_EQ(option, 0u);
  }
  struct stat file {};
  // No setting has been written yet, but the file must already exist, readable and writable by its
  // owner alone. The mask drops the file type bits from the mode.
  ASSERT_EQ(::stat(oslayer::state::securityFile().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(AuditPolicy, SubcategoryWritesReplaceTheSetting) {
  const sec::Guid logon = subcategory(sec::AuditCategory::Logon, 0);
  struct Step {
    // Bit 1 is success, bit 2 is failure and bit 4 clears. Writing 0 leaves the setting alone,
    // which is why the step after 3 still reads 3. In 4 | 1 the old value is cleared and success
    // is set, giving 1, while 4 alone gives 0.
    std::uint32_t written;
    std::uint32_t read;
  };
  // Success then failure as two writes ends as failure only: each write is the
  // whole setting.
  for (const Step& step :
       {Step{1, 1}, Step{2, 2}, Step{3, 3}, Step{0, 3}, Step{4 | 1, 1}, Step{4, 0}}) {
    SCOPED_TRACE(step.written);
    setSubcategory(logon, step.written);
    EXPECT_EQ(setting(logon), step.read);
  }
}

TEST_F(AuditPolicy, CategoryReadsAsTheOrOfItsSubcategoriesAndWritesAllOfThem) {
  const auto object_access = subcategoriesOf(sec::AuditCategory::ObjectAccess);
  const auto index = static_cast<std::size_t>(sec::AuditCategory::ObjectAccess);
  setSubcategory(object_access[0], 1);   // File System: success
  setSubcategory(object_access[10], 2);  // Other Object Access Events: failure
  // One subcategory has success and another has failure, so the category reads 1 | 2 = 3 although
  // no single subcategory has both.
  EXPECT_EQ(legacy().event_auditing_options[index], 3u);
  EXPECT_EQ(legacy().event_auditing_options[0], 0u);

  struct Step {
    std::uint32_t option;
    std::uint32_t each_subcategory;  // what every subcategory reads afterwards;
                                     // 99: unchanged
  };
  // Tracks what the category should read across the steps, starting from the mixed state above: 1,
  // still 1 after the unchanged step, then 3, 2 and 0.
  std::uint32_t category_reads = 3;
  for (const Step& step : {Step{1, 1}, Step{0, 99}, Step{3, 3}, Step{2, 2}, Step{4, 0}}) {
    SCOPED_TRACE(step.option);
    // The settings are recorded before each write so that the unchanged step can be compared with
    // them.
    std::vector<std::uint32_t> before;
    for (const auto& guid : object_access) {
      before.push_back(setting(guid));
    }
    sec::PolicyAuditEventsInfo info = legacy();
    info.auditing_mode = true;
    // Marks each category as unchanged first, so that the write affects only the one set on the
    // next line and does not send back the values just read.
    info.event_auditing_options.fill(sec::POLICY_AUDIT_EVENT_UNCHANGED);
    info.event_auditing_options[index] = step.option;
    ASSERT_EQ(setLegacy(info), sec::STATUS_SUCCESS);
    for (std::size_t i = 0; i < object_access.size(); ++i) {
      EXPECT_EQ(setting(object_access[i]),
                step.each_subcategory == 99 ? before[i] : step.each_subcategory);
    }
    if (step.option != 0) {
      // Option 4 clears, and masking with 3 turns it into the expected reading of 0.
      category_reads = step.option & 3;
    }
    EXPECT_EQ(legacy().event_auditing_options[index], category_reads);
    EXPECT_TRUE(legacy().auditing_mode);
  }
  // Other categories were never touched.
  EXPECT_EQ(setting(subcategory(sec::AuditCategory::Logon, 0)), 0u);
}

TEST_F(AuditPolicy, RefusedWritesChangeNothing) {
  const sec::Guid logon = subcategory(sec::AuditCategory::Logon, 0);
  const sec::Guid unknown{
      0x0CCE92FF, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
  // An empty list is refused. The other two lists begin with a valid entry for logon and fail on
  // the second, through an unknown GUID or the undefined bit 8, so a partial write would be
  // visible in the logon setting.
  const std::vector<std::vector<sec::AuditPolicyInformation>> refused = {
      {},
      {{logon, 3, {}}, {unknown, 1, {}}},
      {{logon, 3, {}}, {logon, 8, {}}},
  };
  for (const auto& policy : refused) {
    EXPECT_EQ(sec::auditSetSystemPolicy(policy), oslayer::ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(setting(logon), 0u);
  std::vector<sec::AuditPolicyInformation> answer;
  EXPECT_EQ(sec::auditQuerySystemPolicy(std::span(&unknown, 1), answer),
            oslayer::ERROR_INVALID_PARAMETER);

  sec::PolicyAuditEventsInfo info;
  info.event_auditing_options[1] = 3;
  // 9 contains bit 8, which is no valid option. The valid 3 for Logon just before it must not be
  // stored either.
  info.event_auditing_options[2] = 9;
  EXPECT_EQ(setLegacy(info), sec::STATUS_INVALID_PARAMETER);
  info.event_auditing_options[2] = 0;
  // The options are now valid, so the refusal comes from the count, which exceeds the nine
  // categories.
  info.maximum_audit_event_count = 10;
  EXPECT_EQ(setLegacy(info), sec::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(setting(logon), 0u);
}

TEST_F(AuditPolicy, WithoutAdministratorRightsNothingIsReadOrWritten) {
  const sec::Guid logon = subcategory(sec::AuditCategory::Logon, 0);
  setSubcategory(logon, 3);
  sec::setPrivilegeHolderCheckForTest(&notHolder);
  std::vector<sec::AuditPolicyInformation> policy;
  EXPECT_EQ(sec::auditQuerySystemPolicy(std::span(&logon, 1), policy),
            oslayer::ERROR_PRIVILEGE_NOT_HELD);
  // The value 4 would clear the setting, so the 3 read back at the end proves that this write did
  // not take effect.
  const sec::AuditPolicyInformation item{logon, 4, {}};
  EXPECT_EQ(sec::auditSetSystemPolicy(std::span(&item, 1)), oslayer::ERROR_PRIVILEGE_NOT_HELD);
  std::unique_ptr<sec::LsaPolicy> lsa;
  EXPECT_EQ(sec::lsaOpenPolicy(
                sec::POLICY_VIEW_AUDIT_INFORMATION | sec::POLICY_SET_AUDIT_REQUIREMENTS, lsa),
            sec::STATUS_ACCESS_DENIED);
  EXPECT_EQ(sec::lsaNtStatusToWinError(sec::STATUS_ACCESS_DENIED), oslayer::ERROR_ACCESS_DENIED);
  // A handle opened for less than the audit rights cannot be used for them.
  ASSERT_EQ(sec::lsaOpenPolicy(sec::POLICY_VIEW_LOCAL_INFORMATION, lsa), sec::STATUS_SUCCESS);
  sec::PolicyAuditEventsInfo info;
  // Rights are tied to the handle: opening it succeeded, but it was not opened for reading or
  // changing the audit settings.
  EXPECT_EQ(lsa->queryAuditEvents(info), sec::STATUS_ACCESS_DENIED);
  EXPECT_EQ(lsa->setAuditEvents(info), sec::STATUS_ACCESS_DENIED);
  // The normal check has to be back before the setting can be read, because reading needs the
  // privilege too.
  sec::setPrivilegeHolderCheckForTest(nullptr);
  EXPECT_EQ(setting(logon), 3u);
}

TEST_F(AuditPolicy, AuditpolLocationCanBeChosen) {
  ::unsetenv(sec::kAuditpolVariable);
  // With the variable unset, a default location is used. Its directory may vary, so only the file
  // name and an absolute path are required.
  const auto installed = sec::auditpolProgramPath();
  EXPECT_TRUE(installed.is_absolute());
  EXPECT_EQ(installed.filename(), "auditpol");
  ::setenv(sec::kAuditpolVariable, "/opt/test/auditpol", 1);
  // The variable's value is returned as it stands.
  EXPECT_EQ(sec::auditpolProgramPath(), "/opt/test/auditpol");
  ::unsetenv(sec::kAuditpolVariable);
}

}  // namespace
