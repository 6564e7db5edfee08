/*
 * Checks the fixed catalogue of audit categories and subcategories: their names, their order and
 * the text form of their GUIDs. Numeric ids lead to category GUIDs, these lead to subcategory
 * GUIDs, and each kind has its own name look-up. The order is tested strictly because a category's
 * number is also its position in the list.
 */
#include <gtest/gtest.h>

#include "oslayer/security/audit_policy.h"

namespace {

namespace sec = oslayer::security;

// Goes from the id to the category GUID, then to its subcategories, then to their names, keeping
// the catalogue's order. The checks do not abort, since a function returning a value cannot use
// the fatal ones.
std::vector<std::string> subcategoryNames(std::uint32_t category_id) {
  sec::Guid category;
  EXPECT_EQ(sec::auditLookupCategoryGuidFromCategoryId(category_id, category),
            oslayer::ERROR_SUCCESS);
  std::vector<sec::Guid> guids;
  EXPECT_EQ(sec::auditEnumerateSubCategories(&category, false, guids), oslayer::ERROR_SUCCESS);
  std::vector<std::string> names;
  for (const auto& guid : guids) {
    std::string name;
    EXPECT_EQ(sec::auditLookupSubCategoryName(guid, name), oslayer::ERROR_SUCCESS);
    names.push_back(name);
  }
  return names;
}

TEST(AuditCatalogue, CategoriesInLegacyOrderWithWindowsNames) {
  std::vector<sec::Guid> categories;
  ASSERT_EQ(sec::auditEnumerateCategories(categories), oslayer::ERROR_SUCCESS);
  const char* expected[] = {"System",        "Logon/Logoff",      "Object Access",
                            "Privilege Use", "Detailed Tracking", "Policy Change",
                            "Account Management", "DS Access",    "Account Logon"};
  ASSERT_EQ(categories.size(), std::size(expected));
  for (std::uint32_t i = 0; i < categories.size(); ++i) {
    std::string name;
    ASSERT_EQ(sec::auditLookupCategoryName(categories[i], name), oslayer::ERROR_SUCCESS);
    EXPECT_EQ(name, expected[i]);
    sec::Guid by_id;
    // Looking the category up by its position must give the same GUID as the enumeration.
    ASSERT_EQ(sec::auditLookupCategoryGuidFromCategoryId(i, by_id), oslayer::ERROR_SUCCESS);
    EXPECT_EQ(by_id, categories[i]);
  }
  EXPECT_EQ(sec::guidToString(categories[2]), "{6997984A-797A-11D9-BED3-505054503030}");
  sec::Guid unused;
  // There are nine categories with ids 0 to 8, so 9 is the first one out of range.
  EXPECT_EQ(sec::auditLookupCategoryGuidFromCategoryId(9, unused), oslayer::ERROR_INVALID_PARAMETER);
}

TEST(AuditCatalogue, ObjectAccessSubcategoriesInWindowsOrder) {
  EXPECT_EQ(subcategoryNames(2),
            (std::vector<std::string>{
                "File System", "Registry", "Kernel Object", "SAM", "Certification Services",
                "Application Generated", "Handle Manipulation", "File Share",
                "Filtering Platform Packet Drop", "Filtering Platform Connection",
                "Other Object Access Events", "Detailed File Share", "Removable Storage",
                "Central Policy Staging"}));
  std::vector<sec::Guid> all;
  ASSERT_EQ(sec::auditEnumerateSubCategories(nullptr, true, all), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(all.size(), 59u);
  // Object Access is the third category, so its first entry follows the 16 subcategories of System
  // and Logon/Logoff.
  EXPECT_EQ(sec::guidToString(all[16]), "{0CCE921D-69AE-11D9-BED3-505054503030}");  // File System
  std::vector<sec::Guid> none;
  // Without a category, the flag asking for all of them has to be set.
  EXPECT_EQ(sec::auditEnumerateSubCategories(nullptr, false, none),
            oslayer::ERROR_INVALID_PARAMETER);
  std::string name;
  EXPECT_EQ(sec::auditLookupSubCategoryName(sec::Guid{}, name), oslayer::ERROR_INVALID_PARAMETER);
  // A subcategory's GUID is not accepted where a category's is expected.
  EXPECT_EQ(sec::auditLookupCategoryName(all[0], name), oslayer::ERROR_INVALID_PARAMETER);
}

TEST(AuditCatalogue, GuidTextReadsBothCasesWithOrWithoutBraces) {
  const auto guid = sec::guidFromString("0cce921d-69ae-11d9-bed3-505054503030");
  ASSERT_TRUE(guid);
  EXPECT_EQ(sec::guidFromString("{0CCE921D-69AE-11D9-BED3-505054503030}"), guid);
  // In turn: no text, an opening brace without its partner, a missing last group, a plus sign in
  // place of a hyphen, and a letter that is not a hexadecimal digit.
  for (const char* bad : {"", "{0CCE921D-69AE-11D9-BED3-505054503030", "0CCE921D-69AE-11D9-BED3",
                          "0CCE921D+69AE-11D9-BED3-505054503030",
                          "0CCE921G-69AE-11D9-BED3-505054503030"}) {
    EXPECT_FALSE(sec::guidFromString(bad)) << bad;
  }
}

}  // namespace
