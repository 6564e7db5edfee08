// The fixed catalogue of audit categories and subcategories: Windows' GUIDs, English names and
// order. Every category GUID is 6997984x-797A-11D9-BED3-505054503030 and every subcategory GUID
// 0CCE92xx-69AE-11D9-BED3-505054503030; only the first part differs.
#include <cstdio>

#include "oslayer/common/hex.h"
#include "oslayer/security/audit_policy.h"
#include "oslayer/security/linux/audit_catalogue.h"

namespace oslayer::security {
namespace {

// Holds two constant tables, the audit categories and their subcategories, and answers lookups,
// listings and GUID text conversions from them. A category is known by its position in the
// category table, and each subcategory row carries that position, which is how the two tables are
// joined. Lookups scan from the front and compare whole GUIDs, and the public calls turn a miss
// into ERROR_INVALID_PARAMETER. Nothing here changes at run time, so the calls need no set-up, no
// order and no locking among themselves.
constexpr std::array<std::uint8_t, 8> kTail = {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30};

constexpr Guid categoryGuid(std::uint32_t data1) { return Guid{data1, 0x797A, 0x11D9, kTail}; }
constexpr Guid subcategoryGuid(std::uint32_t data1) { return Guid{data1, 0x69AE, 0x11D9, kTail}; }

// Carries no index of its own: the row's place in kCategories is the index.
struct CategoryEntry {
  Guid guid;
  const char* name;
};

// Row order is data. "Object Access" stands at position 2, so the "File System" row below carries
// 2. Moving a row here without renumbering the subcategories would put them under another
// category. The array bound rejects surplus rows at compile time, but a missing row would compile
// as a zero GUID with a null name.
constexpr CategoryEntry kCategories[kAuditCategoryCount] = {
    {categoryGuid(0x69979848), "System"},
    {categoryGuid(0x69979849), "Logon/Logoff"},
    {categoryGuid(0x6997984A), "Object Access"},
    {categoryGuid(0x6997984B), "Privilege Use"},
    {categoryGuid(0x6997984C), "Detailed Tracking"},
    {categoryGuid(0x6997984D), "Policy Change"},
    {categoryGuid(0x6997984E), "Account Management"},
    {categoryGuid(0x6997984F), "DS Access"},
    {categoryGuid(0x69979850), "Account Logon"},
};

// In each category's order, as Windows enumerates and shows them.
constexpr SubcategoryEntry kSubcategories[] = {
    {subcategoryGuid(0x0CCE9211), "Security System Extension", 0},
    {subcategoryGuid(0x0CCE9212), "System Integrity", 0},
    {subcategoryGuid(0x0CCE9213), "IPsec Driver", 0},
    {subcategoryGuid(0x0CCE9214), "Other System Events", 0},
    {subcategoryGuid(0x0CCE9210), "Security State Change", 0},
    {subcategoryGuid(0x0CCE9215), "Logon", 1},
    {subcategoryGuid(0x0CCE9216), "Logoff", 1},
    {subcategoryGuid(0x0CCE9217), "Account Lockout", 1},
    {subcategoryGuid(0x0CCE9218), "IPsec Main Mode", 1},
    {subcategoryGuid(0x0CCE9219), "IPsec Quick Mode", 1},
    {subcategoryGuid(0x0CCE921A), "IPsec Extended Mode", 1},
    {subcategoryGuid(0x0CCE921B), "Special Logon", 1},
    {subcategoryGuid(0x0CCE921C), "Other Logon/Logoff Events", 1},
    {subcategoryGuid(0x0CCE9243), "Network Policy Server", 1},
    {subcategoryGuid(0x0CCE9247), "User / Device Claims", 1},
    {subcategoryGuid(0x0CCE9249), "Group Membership", 1},
    {subcategoryGuid(0x0CCE921D), "File System", 2},
    {subcategoryGuid(0x0CCE921E), "Registry", 2},
    {subcategoryGuid(0x0CCE921F), "Kernel Object", 2},
    {subcategoryGuid(0x0CCE9220), "SAM", 2},
    {subcategoryGuid(0x0CCE9221), "Certification Services", 2},
    {subcategoryGuid(0x0CCE9222), "Application Generated", 2},
    {subcategoryGuid(0x0CCE9223), "Handle Manipulation", 2},
    {subcategoryGuid(0x0CCE9224), "File Share", 2},
    {subcategoryGuid(0x0CCE9225), "Filtering Platform Packet Drop", 2},
    {subcategoryGuid(0x0CCE9226), "Filtering Platform Connection", 2},
    {subcategoryGuid(0x0CCE9227), "Other Object Access Events", 2},
    {subcategoryGuid(0x0CCE9244), "Detailed File Share", 2},
    {subcategoryGuid(0x0CCE9245), "Removable Storage", 2},
    {subcategoryGuid(0x0CCE9246), "Central Policy Staging", 2},
    {subcategoryGuid(0x0CCE9229), "Non Sensitive Privilege Use", 3},
    {subcategoryGuid(0x0CCE922A), "Other Privilege Use Events", 3},
    {subcategoryGuid(0x0CCE9228), "Sensitive Privilege Use", 3},
    {subcategoryGuid(0x0CCE922B), "Process Creation", 4},
    {subcategoryGuid(0x0CCE922C), "Process Termination", 4},
    {subcategoryGuid(0x0CCE922D), "DPAPI Activity", 4},
    {subcategoryGuid(0x0CCE922E), "RPC Events", 4},
    {subcategoryGuid(0x0CCE9248), "Plug and Play Events", 4},
    {subcategoryGuid(0x0CCE924A), "Token Right Adjusted Events", 4},
    {subcategoryGuid(0x0CCE9230), "Authentication Policy Change", 5},
    {subcategoryGuid(0x0CCE9231), "Authorization Policy Change", 5},
    {subcategoryGuid(0x0CCE9232), "MPSSVC Rule-Level Policy Change", 5},
    {subcategoryGuid(0x0CCE9233), "Filtering Platform Policy Change", 5},
    {subcategoryGuid(0x0CCE9234), "Other Policy Change Events", 5},
    {subcategoryGuid(0x0CCE922F), "Audit Policy Change", 5},
    {subcategoryGuid(0x0CCE9236), "Computer Account Management", 6},
    {subcategoryGuid(0x0CCE9237), "Security Group Management", 6},
    {subcategoryGuid(0x0CCE9238), "Distribution Group Management", 6},
    {subcategoryGuid(0x0CCE9239), "Application Group Management", 6},
    {subcategoryGuid(0x0CCE923A), "Other Account Management Events", 6},
    {subcategoryGuid(0x0CCE9235), "User Account Management", 6},
    {subcategoryGuid(0x0CCE923B), "Directory Service Access", 7},
    {subcategoryGuid(0x0CCE923C), "Directory Service Changes", 7},
    {subcategoryGuid(0x0CCE923D), "Directory Service Replication", 7},
    {subcategoryGuid(0x0CCE923E), "Detailed Directory Service Replication", 7},
    {subcategoryGuid(0x0CCE9240), "Kerberos Service Ticket Operations", 8},
    {subcategoryGuid(0x0CCE9241), "Other Account Logon Events", 8},
    {subcategoryGuid(0x0CCE9242), "Kerberos Authentication Service", 8},
    {subcategoryGuid(0x0CCE923F), "Credential Validation", 8},
};

}  // namespace

// The span views a static table, so it and the pointers taken from it stay valid for the life of
// the program.
std::span<const SubcategoryEntry> subcategoryCatalogue() { return kSubcategories; }

// The result points into the static table and must not be freed.
const SubcategoryEntry* findSubcategory(const Guid& guid) {
  for (const auto& entry : kSubcategories) {
    if (entry.guid == guid) {
      return &entry;
    }
  }
  return nullptr;
}

// Index 0 is a real answer ("System"), so callers must test whether the optional holds a value,
// not whether the index is nonzero.
std::optional<std::uint32_t> categoryIndex(const Guid& guid) {
  for (std::uint32_t i = 0; i < kAuditCategoryCount; ++i) {
    if (kCategories[i].guid == guid) {
      return i;
    }
  }
  return std::nullopt;
}

// There is no range check, so the index must come from a catalogue row or from categoryIndex.
// auditLookupCategoryGuidFromCategoryId is the checked form for numbers supplied by a caller.
Guid categoryGuidOf(std::uint32_t index) { return kCategories[index].guid; }

// This text is also the key under which the audit policy code reads and writes settings, so
// changing its case, braces or padding would stop stored rows from being found.
std::string guidToString(const Guid& guid) {
  // The text takes 38 characters and a terminating zero, 39 bytes in all.
  char text[40];
  // Zero padding keeps the length fixed: "Logon" gives {0CCE9215-69AE-11D9-BED3-505054503030},
  // with its leading 0 kept.
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.data1), static_cast<unsigned>(guid.data2),
                static_cast<unsigned>(guid.data3), guid.data4[0], guid.data4[1], guid.data4[2],
                guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return text;
}

// Accepts the 36-character form, bare or in a matched pair of braces, with digits in either place
// read by hexDigitValue. Other lengths, misplaced hyphens and non-hexadecimal characters give
// nullopt.
std::optional<Guid> guidFromString(std::string_view text) {
  // A lone brace is not stripped, so such text fails on its length or on a digit.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) {
    return std::nullopt;
  }
  std::uint8_t bytes[16];
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The hyphens' offsets. Between them lie 8, 4, 4, 4 and 12 digits, all even, so a pair never
    // straddles a hyphen, i + 1 stays inside the text, and exactly 16 bytes are filled.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') {
        return std::nullopt;
      }
      ++i;
      continue;
    }
    const int high = oslayer::hexDigitValue(text[i]);
    const int low = oslayer::hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes[count++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  Guid guid;
  // The first three fields are written as numbers, highest byte first, so they are built by shifts
  // and do not depend on the host's byte order: 0C CE 92 15 becomes 0x0CCE9215.
  guid.data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
               (std::uint32_t{bytes[2]} << 8) | bytes[3];
  guid.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  // The last eight bytes are a plain sequence in the text and are copied in order.
  for (std::size_t i = 0; i < 8; ++i) {
    guid.data4[i] = bytes[8 + i];
  }
  return guid;
}

// A GUID's position in the result is its category index.
Status auditEnumerateCategories(std::vector<Guid>& categories) {
  categories.clear();
  for (const auto& category : kCategories) {
    categories.push_back(category.guid);
  }
  return ERROR_SUCCESS;
}

// A null category means the whole catalogue and is accepted only with retrieve_all. A given
// category still narrows the list when retrieve_all is set. The output is cleared only after the
// arguments pass, so a failed call leaves it as it was.
Status auditEnumerateSubCategories(const Guid* category, bool retrieve_all,
                                   std::vector<Guid>& subcategories) {
  std::optional<std::uint32_t> index;
  if (category != nullptr) {
    index = categoryIndex(*category);
    if (!index) {
      return ERROR_INVALID_PARAMETER;
    }
  } else if (!retrieve_all) {
    return ERROR_INVALID_PARAMETER;
  }
  subcategories.clear();
  for (const auto& entry : kSubcategories) {
    // An empty index can only mean that no category was given, since an unknown one has already
    // returned.
    if (!index || entry.category == *index) {
      subcategories.push_back(entry.guid);
    }
  }
  return ERROR_SUCCESS;
}

// On an unknown GUID the caller's string is left unchanged.
Status auditLookupCategoryName(const Guid& category, std::string& name) {
  const auto index = categoryIndex(category);
  if (!index) {
    return ERROR_INVALID_PARAMETER;
  }
  name = kCategories[*index].name;
  return ERROR_SUCCESS;
}

// Subcategory GUIDs only: a category GUID is not in the table searched here and fails.
Status auditLookupSubCategoryName(const Guid& subcategory, std::string& name) {
  const SubcategoryEntry* entry = findSubcategory(subcategory);
  if (entry == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  name = entry->name;
  return ERROR_SUCCESS;
}

// The id is the position in kCategories, so 0 gives "System" and 8 gives "Account Logon". The
// check comes first because the array is indexed directly.
Status auditLookupCategoryGuidFromCategoryId(std::uint32_t category_id, Guid& category) {
  if (category_id >= kAuditCategoryCount) {
    return ERROR_INVALID_PARAMETER;
  }
  category = kCategories[category_id].guid;
  return ERROR_SUCCESS;
}

}  // namespace oslayer::security
