// VexloEventCollector/site/account_queries.cpp
#include "VexloEventCollector/site/account_queries.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "oslayer/security/accounts.h"
#include "oslayer/security/sid.h"
#include "vexlo/foundation/log.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/platform/sid_text.h"

namespace sec = oslayer::security;

namespace {

// The logger is a function-local static, so it is made on the first call and then shared by every
// routine here. No call depends on the order in which the program's static objects are set up.
Vexlo::log::Logger& mainLog() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Main");
  return logger;
}

#define ACCOUNT_LOG VEXLO_LOG(mainLog(), debug)

// Put in place of a SID that could not be found or written out; setUnknown shortens it for small
// buffers.
constexpr char kUnknown[] = "Unknown";
// Directory paths and filters are built in buffers of 260 characters with the
// terminator.
constexpr std::size_t kPathCharacters = 260;
constexpr std::string_view kLdapPrefix = "LDAP://";
// Directory search preferences: the whole subtree, pages of 1,000 entries.
constexpr std::uint32_t kPageSize = 1000;
// A token group's SID arrives as a byte array; anything outside these bounds is
// damage.
constexpr std::uint32_t kMaxVariantBytes = 16384;
// One user's line of token groups is written in pieces of this many bytes.
constexpr std::size_t kLineBytes = 10240;
constexpr std::size_t kGroupNameBytes = 512;
constexpr std::size_t kMemberNameBytes = 254;
// 1601-01-01 to 1970-01-01 in 100-nanosecond intervals.
constexpr std::int64_t kEpochDifference = 116444736000000000;

// Keeps one byte of the buffer size for a terminator: a size of 4 gives "Unk", 8 or more gives the
// whole word. Size 0 is handled apart, because 0 - 1 would wrap round to a huge count.
void setUnknown(std::string& text, std::size_t buffer_size) {
  text = buffer_size == 0 ? std::string() : std::string(kUnknown).substr(0, buffer_size - 1);
}

// The directory's naming context as "LDAP://..."; empty when it does not fit
// the path buffer.
bool domainPath(const std::string& context, std::string& path) {
  // The prefix takes 7 bytes and the total must stay below 260, so a context of up to 252 bytes
  // fits. `path` is filled either way; callers must go by the result and not by the text.
  path = std::string(kLdapPrefix) + context;
  return path.size() < kPathCharacters;
}

// Reads the root entry of the directory, which names the domain's own context. `context` is
// written only on success, and a value of another type than a string counts as a failure.
bool readNamingContext(std::string& context) {
  std::unique_ptr<sec::DirectoryObject> root;
  if (sec::adsOpenObject("LDAP://rootDSE", root) != sec::S_OK) {
    return false;
  }
  sec::Variant value;
  if (root->get("defaultNamingContext", value) != sec::S_OK || value.vt != sec::VT_BSTR) {
    return false;
  }
  context = value.text;
  return true;
}

void logSearchFailure(sec::HResult result) {
  if (result == sec::HRESULT_FILTER_UNKNOWN) {
    ACCOUNT_LOG << "Could not execute query. An invalid filter was specified.";
  } else {
    // The cast to a signed number makes failure codes, which have the top bit set, appear as
    // negative decimals in the log.
    ACCOUNT_LOG << "Query failed to run. HRESULT: " << static_cast<std::int32_t>(result);
  }
}

// Appends a group name to a user's line, writing the line out in pieces when it
// grows long.
class TokenLine {
 public:
  // Holds a reference to `out`, so the text must outlive the line. Nothing reaches `out` before a
  // flush: a line dropped before any group was added and before finish() leaves no trace in the
  // page.
  TokenLine(std::string& out, std::string start) : out_(out), line_(std::move(start)) {}

  void addGroup(const std::string& name) {
    if (name.empty()) {
      return;
    }
    // The comma counts towards the length, except before the first group. With 10,230 bytes
    // gathered, a name of 7 bytes adds 8 and reaches the limit of 10,238, so the piece is written
    // out first. The user's name at the start of the line is not part of `gathered_`.
    const std::size_t added = name.size() + (first_group_ ? 0 : 1);
    if (gathered_ + added >= kLineBytes - 2) {
      flush();
      gathered_ = 0;
    }
    // Goes by the first group of the user, not of the piece. After a flush the next piece
    // therefore starts with the comma, and the pieces join up to one unbroken list.
    if (!first_group_) {
      line_ += ',';
    }
    line_ += name;
    gathered_ += added;
    first_group_ = false;
  }
  // Must be the last call for a user. A user without groups still gets a line: "CN=Ann" with its
  // TAB comes out as "Ann", TAB, LF.
  void finish() {
    line_ += '\n';
    flush();
  }

 private:
  // The line starts with the "CN=" of the user's relative name, which is not
  // shown.
  void flush() {
    // Only the first piece loses its 3 leading bytes; later pieces start with a comma or a group
    // name and must stay whole. The min keeps substr from throwing when the line is shorter than 3
    // bytes.
    out_ += written_ ? line_ : line_.substr(std::min<std::size_t>(3, line_.size()));
    written_ = true;
    line_.clear();
  }

  std::string& out_;
  std::string line_;
  std::size_t gathered_ = 0;
  bool first_group_ = true;
  bool written_ = false;
};

}  // namespace

// Works byte by byte, so multi-byte characters pass through unchanged. "a*b" becomes "a\2ab",
// since "*" is 0x2A: the high half gives "2", the low half "a". The backslash is itself escaped,
// so a name that holds "\2a" is not read as an escape.
std::string escapeFilterValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (const char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      const auto byte = static_cast<unsigned char>(c);
      escaped += '\\';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Looks the account up locally first and asks `server` only when the local answer names another
// domain than the expected one. The second look-up overwrites both SID and domain, and its failure
// discards the local answer as well. Each exit sets `text`.
int GetUserSid(std::string_view account, std::string& text, std::size_t buffer_size,
               std::string_view expected_domain, std::string_view server) {
  ACCOUNT_LOG << "GetUserSid";
  if (account.empty() || buffer_size == 0) {
    setUnknown(text, buffer_size);
    return 0;
  }
  sec::Sid sid;
  std::string domain;
  sec::SidNameUse use{};
  if (sec::lookupAccountNameOn("", account, sid, domain, use) != oslayer::ERROR_SUCCESS) {
    setUnknown(text, buffer_size);
    return 0;
  }
  // The comparison is exact, case included: "CORP" against "corp" leads to the second look-up.
  if (!expected_domain.empty() && !server.empty() && domain != expected_domain) {
    if (sec::lookupAccountNameOn(server, account, sid, domain, use) != oslayer::ERROR_SUCCESS) {
      setUnknown(text, buffer_size);
      return 0;
    }
  }
  // Zero-filled and sized as the caller asked, so the text taken from it ends at the first NUL.
  std::vector<char> buffer(buffer_size, '\0');
  std::uint32_t length = static_cast<std::uint32_t>(buffer_size);
  // The result stays 1 when only the conversion to text fails, because the account itself was
  // found; the caller then sees "Unknown" together with 1.
  if (Vexlo::sidToText(&sid, buffer.data(), length) != 1) {
    setUnknown(text, buffer_size);
  } else {
    text = buffer.data();
  }
  return 1;
}

bool ADIsMixedMode() {
  ACCOUNT_LOG << "ADIsMixedMode";
  std::string context;
  std::string path;
  if (!readNamingContext(context) || !domainPath(context, path)) {
    return false;
  }
  std::unique_ptr<sec::DirectoryObject> domain;
  if (sec::adsOpenObject(path, domain) != sec::S_OK) {
    return false;
  }
  sec::Variant mixed;
  // The type is checked before the integer is read, so that a value of another type is not taken
  // for 0.
  return domain->get("ntMixedDomain", mixed) == sec::S_OK && mixed.vt == sec::VT_I4 &&
         mixed.integer == 0;
}

// The forced rediscovery asks for a fresh look-up instead of a cached controller, and its domain
// name then feeds the enumeration. The loop ends at the first result other than success, be it the
// end or an error, and keeps the names gathered so far.
std::set<std::string> collectDomainControllers() {
  std::set<std::string> controllers;
  sec::DomainControllerInfo info;
  if (sec::dsGetDcName(sec::DS_FORCE_REDISCOVERY, info) != oslayer::ERROR_SUCCESS) {
    return controllers;
  }
  sec::DcEnumeration enumeration;
  if (sec::dsGetDcOpen(info.domain_name, enumeration) != oslayer::ERROR_SUCCESS) {
    return controllers;
  }
  for (std::string name; enumeration.next(name) == oslayer::ERROR_SUCCESS;) {
    controllers.insert(name);
  }
  return controllers;
}

// Each exit sets `outcome`, and the pointer is set only together with Opened, so callers may use
// it after checking the outcome alone. The naming context is read here step by step because
// readNamingContext folds a missing root and a missing context into one false.
std::unique_ptr<sec::DirectorySearch> openDomainSearch(DomainSearchOutcome& outcome) {
  std::unique_ptr<sec::DirectoryObject> root;
  if (sec::adsOpenObject("LDAP://rootDSE", root) != sec::S_OK) {
    outcome = DomainSearchOutcome::NoRoot;
    return nullptr;
  }
  sec::Variant value;
  if (root->get("defaultNamingContext", value) != sec::S_OK || value.vt != sec::VT_BSTR) {
    outcome = DomainSearchOutcome::NoNamingContext;
    return nullptr;
  }
  std::string path;
  if (!domainPath(value.text, path)) {
    outcome = DomainSearchOutcome::NamingContextTooLong;
    return nullptr;
  }
  std::unique_ptr<sec::DirectorySearch> search;
  if (sec::adsOpenSearch(path, search) != sec::S_OK) {
    outcome = DomainSearchOutcome::NoSearch;
    return nullptr;
  }
  outcome = DomainSearchOutcome::Opened;
  return search;
}

// Domain controllers do not replicate a user's last logon to each other, so each one is asked and
// the latest time wins. The directory's replicated timestamp can only raise that result: each
// failure on the way returns what the controllers gave.
std::uint32_t lastLogonAcrossControllers(std::string_view user,
                                         const std::set<std::string>& controllers,
                                         sec::DirectorySearch* search) {
  ACCOUNT_LOG << "Starting DC Lookup for user " << user;
  std::uint32_t latest = 0;
  for (const std::string& controller : controllers) {
    ACCOUNT_LOG << "DC Lookup for user " << user << ": [" << controller << "]";
    sec::UserInfo2 info;
    const oslayer::Status status = sec::netUserGetInfo(controller, user, info);
    if (status != sec::NERR_Success) {
      ACCOUNT_LOG << "DC Lookup for user " << user << ": [" << controller
                  << "] - FAILED ######################## " << status;
      // A controller that does not answer is skipped, so one failure does not lose the times of
      // the others.
      continue;
    }
    latest = std::max(latest, info.last_logon);
  }
  ACCOUNT_LOG << "DC Lookup for user " << user << ", COMPLETE --------------------";
  if (search == nullptr) {
    return latest;
  }
  const std::string filter =
      "(&(objectclass=user)(objectclass=person)(samaccountname=" + escapeFilterValue(user) + "))";
  // The fixed parts of the filter take 58 bytes, which leaves 201 for the user name after
  // escaping. An escaped character counts as three.
  if (filter.size() >= kPathCharacters) {
    return latest;  // does not fit the filter buffer: no directory answer for
                    // this user
  }
  std::vector<sec::SearchRow> rows;
  // The checks run from left to right, and each one makes the next access valid: rows, then
  // columns, then values. Only the first value of the first row is used.
  if (search->executeSearch(filter, {"lastLogonTimestamp"}, rows) != sec::S_OK || rows.empty() ||
      rows.front().columns.empty() || rows.front().columns.front().second.empty()) {
    return latest;
  }
  const std::string& text = rows.front().columns.front().second.front();
  std::int64_t intervals = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), intervals);
  // The whole text must be a number: "123x" stops before the end and is refused, as is an empty
  // text.
  if (error != std::errc() || end != text.data() + text.size()) {
    return latest;
  }
  // Turns 100-nanosecond intervals since 1601 into seconds since 1970. For 133444736000000000 the
  // difference is 17000000000000000, which gives 1700000000 seconds.
  const auto seconds = static_cast<std::uint32_t>((intervals - kEpochDifference) / 10000000);
  return std::max(latest, seconds);
}

// The preferences must be set before the search runs. A failed search is only logged and still
// returns true with nothing appended; false is kept for preferences that cannot be set.
bool listDirectoryGroups(sec::DirectorySearch& search, std::string& out) {
  if (search.setSearchPreference(sec::ADS_SCOPE_SUBTREE, kPageSize) != sec::S_OK) {
    return false;
  }
  std::vector<sec::SearchRow> rows;
  const sec::HResult result =
      search.executeSearch("(&(objectCategory=group))", {"samaccountname", "description"}, rows);
  if (result != sec::S_OK) {
    logSearchFailure(result);
    return true;
  }
  if (rows.empty()) {
    ACCOUNT_LOG << "No user object could be found";
  }
  for (const sec::SearchRow& row : rows) {
    std::string name;
    // Stands for a missing or empty description, so that the second field of the line is not
    // blank.
    std::string description = "-";
    for (const auto& [column, values] : row.columns) {
      if (values.empty()) {
        continue;
      }
      if (column == "samaccountname") {
        name = Vexlo::cutAtCharacterBoundary(values.front(), kPathCharacters - 1);
      } else if (column == "description" && !values.front().empty()) {
        description = Vexlo::cutAtCharacterBoundary(values.front(), 1029);
      }
    }
    out += name + '\t' + description + '\n';
  }
  return true;
}

// The outputs are written only after all checks have passed, so on E_FAIL the caller's values stay
// as they were. The checks go from the pointers to the bounds, the claimed count and last the
// bytes really held.
sec::HResult VarToBytes(const sec::Variant* value, std::string* bytes, std::uint32_t* size) {
  if (value == nullptr || bytes == nullptr || size == nullptr || !value->array) {
    ACCOUNT_LOG << "Variant.vt: " << (value == nullptr ? 0 : value->vt);
    return sec::E_FAIL;
  }
  const sec::SafeArray& array = *value->array;
  if (!array.has_bounds) {
    ACCOUNT_LOG << "WARNING: Variant array is corrupted. I'm not touching it.";
    return sec::E_FAIL;
  }
  const std::uint32_t count = array.elements;
  ACCOUNT_LOG << "rgsabound is OK: cElements: " << count << " , lLbound: " << array.lower_bound;
  // Only logs; a count of 0 is refused by the range check further down, which passes 1 and 16,384
  // and stops 16,385.
  if (count == 0) {
    ACCOUNT_LOG << "cSize is going to fail";
  }
  ACCOUNT_LOG << "cSize(ptr) is OK: " << count;
  ACCOUNT_LOG << "cSize is OK: " << count;
  if (count < 1 || count > kMaxVariantBytes) {
    ACCOUNT_LOG << "Size: " << count << " is just plain silly. Must be a corruption. Exiting";
    return sec::E_FAIL;
  }
  // The count the array claims must be there to be copied.
  if (array.bytes.size() < count) {
    // Without this check substr would quietly return fewer bytes than `size` reports.
    return sec::E_FAIL;
  }
  *bytes = array.bytes.substr(0, count);
  *size = count;
  return sec::S_OK;
}

// The domain is looked up but dropped, so groups of the same name in two domains read alike. An
// empty result suits TokenLine::addGroup, which skips empty names.
std::string SidToGroupName(std::string_view sid_bytes) {
  ACCOUNT_LOG << "Attempting SID translation to group name";
  const auto sid = sec::sidFromBytes(sid_bytes);
  if (!sid) {
    return {};
  }
  std::string name;
  std::string domain;
  std::size_t name_chars = kGroupNameBytes;
  std::size_t domain_chars = kGroupNameBytes;
  sec::SidNameUse use{};
  if (sec::lookupAccountSid(*sid, name, name_chars, domain, domain_chars, use) !=
      oslayer::ERROR_SUCCESS) {
    return {};
  }
  return name;
}

// Finds the domain's users with one search, then opens each by its path to read its token groups.
// The result is 0 for a missing root, a naming context that is too long or refused preferences. It
// is 1 for everything else, including a missing context, a search that could not be opened and a
// failed query, all of which append nothing.
int ShowDomainUserGroupsWin2k(std::string& out) {
  ACCOUNT_LOG << "DGWin2k: Inside ShowDomainUserGroupsWin2k.";
  DomainSearchOutcome outcome{};
  const std::unique_ptr<sec::DirectorySearch> search = openDomainSearch(outcome);
  switch (outcome) {
    case DomainSearchOutcome::NoRoot:
      ACCOUNT_LOG << "DGWin2k: Could not open RootDSE.";
      return 0;
    case DomainSearchOutcome::NoNamingContext:
      return 1;
    case DomainSearchOutcome::NamingContextTooLong:
      ACCOUNT_LOG << "DGWin2k: Tiny buffer. Out of here.";
      return 0;
    case DomainSearchOutcome::NoSearch:
      ACCOUNT_LOG << "Could not execute query. Could not bind to the container.";
      return 1;
    // Only this case leaves the switch, so `search` is set in all the code below.
    case DomainSearchOutcome::Opened:
      break;
  }
  ACCOUNT_LOG << "DGWin2k: Grabbed RootDSE.";
  ACCOUNT_LOG << "DGWin2k: Grabbed defaultNamingContext.";
  ACCOUNT_LOG << "DGWin2k: Opened object.";
  if (search->setSearchPreference(sec::ADS_SCOPE_SUBTREE, kPageSize) != sec::S_OK) {
    ACCOUNT_LOG << "DGWin2k: Could not setsearchpreference.";
    return 0;
  }
  std::vector<sec::SearchRow> rows;
  const sec::HResult result = search->executeSearch("(&(objectCategory=person)(objectClass=user))",
                                                    {"ADsPath", "samAccountName"}, rows);
  if (result != sec::S_OK) {
    logSearchFailure(result);
    return 1;
  }
  if (rows.empty()) {
    ACCOUNT_LOG << "No user object could be found";
  }
  for (const sec::SearchRow& row : rows) {
    // Points into `rows`, which stays unchanged for the whole loop, so the path needs no copy.
    const std::string* path = nullptr;
    for (const auto& [column, values] : row.columns) {
      if (column == "ADsPath" && !values.empty()) {
        path = &values.front();
      }
    }
    if (path == nullptr) {
      continue;
    }
    ACCOUNT_LOG << "Alloc pADsUser";
    std::unique_ptr<sec::DirectoryObject> user;
    if (sec::adsOpenObject(*path, user) != sec::S_OK) {
      // A user that cannot be opened, named or read is left out, and the loop goes on with the
      // next one.
      continue;
    }
    ACCOUNT_LOG << "Alloc username";
    std::string name;
    if (user->name(name) != sec::S_OK || name.empty()) {
      ACCOUNT_LOG << "DGWin2k: Could not get Name.";
      continue;
    }
    TokenLine line(out, Vexlo::cutAtCharacterBoundary(name, kLineBytes - 2) + '\t');
    ACCOUNT_LOG << "Free username";
    ACCOUNT_LOG << "Alloc vTokenGroups?";
    // TokenGroups is computed by the directory on request and is not among the attributes loaded
    // by default, so it must be fetched by name before get() can return it.
    const sec::HResult loaded = user->getInfoEx({"TokenGroups"});
    ACCOUNT_LOG << "Free vTokenGroups";
    if (loaded != sec::S_OK) {
      ACCOUNT_LOG << "DGWin2k: Couldnt getinfoex.";
      continue;
    }
    ACCOUNT_LOG << "DGWin2k: Getting tokengroups.";
    ACCOUNT_LOG << "Alloc vtokengroups again?";
    sec::Variant token;
    if (user->get("TokenGroups", token) != sec::S_OK) {
      ACCOUNT_LOG << "DGWin2k: Could not get tokengroups.";
      continue;
    }
    const std::string user_name = name.size() > 3 ? name.substr(3) : std::string();
    // Several groups arrive as an array of variants, each holding one SID; a single group arrives
    // directly as a byte array, handled in the next branch.
    if (token.vt == (sec::VT_ARRAY | sec::VT_VARIANT) && token.array) {
      ACCOUNT_LOG << "DGWin2k: Acquire access to safe array of VARIANTs.";
      const sec::SafeArray& array = *token.array;
      // The smaller of the claimed and the held number bounds the loop, so a wrong claim cannot
      // lead past the end. The index runs from 0 whatever the lower bound, which is only logged.
      const auto count =
          static_cast<std::int64_t>(std::min<std::size_t>(array.elements, array.variants.size()));
      ACCOUNT_LOG << "DGWin2k: about to loop through sids. lbound is " << array.lower_bound
                  << " nosids is " << array.elements;
      for (std::int64_t index = 0; index < count; ++index) {
        ACCOUNT_LOG << "Alloc pSID";
        std::string sid_bytes;
        std::uint32_t size = 0;
        if (VarToBytes(&array.variants[static_cast<std::size_t>(index)], &sid_bytes, &size) !=
            sec::S_OK) {
          ACCOUNT_LOG << "DGWin2k: VarToBytes bugged out. The UserName is " << user_name;
          // Only this group is lost; the user's other groups still appear on the line.
          continue;
        }
        line.addGroup(SidToGroupName(sid_bytes));
        ACCOUNT_LOG << "Releasing pSID";
      }
      ACCOUNT_LOG << "Releasing pArray";
    } else if (token.vt == (sec::VT_ARRAY | sec::VT_UI1) && token.array) {
      ACCOUNT_LOG << "DGWin2k: Acquiring access to a single user group SID.";
      line.addGroup(SidToGroupName(token.array->bytes));
      ACCOUNT_LOG << "Releasing pArray";
    } else {
      ACCOUNT_LOG << "DGWin2k: Couldn't resolve groups for user " << user_name
                  << ". Unhandled variant type: " << token.vt;
      // No group has been added at this point, so leaving without finish() writes nothing for this
      // user.
      continue;
    }
    line.finish();
    ACCOUNT_LOG << "Releasing vTokenGroups";
    ACCOUNT_LOG << "Releasing PADSUser";
  }
  return 1;
}

// Appends neither a group name nor a line end; both are left to the caller. When the members
// cannot be read, `out` stays as it was and the result is 0 all the same, so the result does not
// tell failure from success.
int ShowThisDomainGroupMembersNT(std::string_view group, std::string_view server,
                                 std::string& out) {
  ACCOUNT_LOG << "ShowThisDomainGroupMembersNT";
  std::vector<std::string> users;
  if (sec::netGroupGetUsers(server, group, users) != sec::NERR_Success) {
    return 0;
  }
  // Tracks the first member of this call and does not look at `out`, which may already hold the
  // start of the line.
  bool first = true;
  for (const std::string& user : users) {
    if (!first) {
      out += ',';
    }
    out += Vexlo::cutAtCharacterBoundary(user, kMemberNameBytes);
    first = false;
  }
  return 0;
}
