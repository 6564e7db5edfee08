// VexloEventCollector/site/account_pages.cpp
#include "VexloEventCollector/site/account_pages.h"

#include <set>
#include <span>
#include <vector>

#include "VexloEventCollector/site/account_queries.h"
#include "vexlo/foundation/log.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/platform/windows_version.h"

namespace sec = oslayer::security;

namespace account_pages {
namespace {

// The logger is made on the first call and shared by every later one; the language makes that
// first initialisation happen once even when several threads get here together.
Vexlo::log::Logger& mainLog() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Main");
  return logger;
}

// Opens one debug line of the "Main" log. Each use is a whole statement that streams its text
// after the macro.
#define PAGE_LOG VEXLO_LOG(mainLog(), debug)

constexpr std::size_t kLineBytes = 10240;
constexpr std::size_t kSidBytes = 256;
// Used for the log line only: the pages themselves carry password ages in seconds.
constexpr std::uint32_t kSecondsPerDay = 86400;
// Entries asked for per listing call: 1,000, and 10,000 for the domain's users.
constexpr std::uint32_t kDisplayPage = 1000;
constexpr std::uint32_t kDomainUserPage = 10000;

// Pairs one account flag bit with the word the page prints for it. The words come out in the order
// of the table, so moving a row changes the page text.
struct FlagWord {
  std::uint32_t bit;
  const char* word;
};

// The same 17 flags as kDomainFlagOrder in another order: here the four account-type words come
// first, there they follow DONT_EXPIRE_PASSWD, reversed. A flag added to one table has to be added
// to the other to show in both listings.
constexpr FlagWord kLocalFlagOrder[] = {
    {sec::UF_TEMP_DUPLICATE_ACCOUNT, "TEMP_DUPLICATE_ACCOUNT"},
    {sec::UF_WORKSTATION_TRUST_ACCOUNT, "WORKSTATION_TRUST_ACCOUNT"},
    {sec::UF_SERVER_TRUST_ACCOUNT, "SERVER_TRUST_ACCOUNT"},
    {sec::UF_INTERDOMAIN_TRUST_ACCOUNT, "INTERDOMAIN_TRUST_ACCOUNT"},
    {sec::UF_ACCOUNTDISABLE, "ACCOUNTDISABLE"},
    {sec::UF_PASSWD_NOTREQD, "PASSWD_NOTREQD"},
    {sec::UF_PASSWD_CANT_CHANGE, "PASSWD_CANT_CHANGE"},
    {sec::UF_LOCKOUT, "LOCKOUT"},
    {sec::UF_DONT_EXPIRE_PASSWD, "DONT_EXPIRE_PASSWD"},
    {sec::UF_ENCRYPTED_TEXT_PASSWORD_ALLOWED, "ENCRYPTED_TEXT_PASSWORD_ALLOWED"},
    {sec::UF_NOT_DELEGATED, "NOT_DELEGATED"},
    {sec::UF_SMARTCARD_REQUIRED, "SMARTCARD_REQUIRED"},
    {sec::UF_USE_DES_KEY_ONLY, "USE_DES_KEY_ONLY"},
    {sec::UF_DONT_REQUIRE_PREAUTH, "DONT_REQUIRE_PREAUTH"},
    {sec::UF_TRUSTED_FOR_DELEGATION, "TRUSTED_FOR_DELEGATION"},
    {sec::UF_PASSWORD_EXPIRED, "PASSWORD_EXPIRED"},
    {sec::UF_TRUSTED_TO_AUTHENTICATE_FOR_DELEGATION, "TRUSTED_TO_AUTHENTICATE_FOR_DELEGATION"},
};

constexpr FlagWord kDomainFlagOrder[] = {
    {sec::UF_ACCOUNTDISABLE, "ACCOUNTDISABLE"},
    {sec::UF_PASSWD_NOTREQD, "PASSWD_NOTREQD"},
    {sec::UF_PASSWD_CANT_CHANGE, "PASSWD_CANT_CHANGE"},
    {sec::UF_LOCKOUT, "LOCKOUT"},
    {sec::UF_DONT_EXPIRE_PASSWD, "DONT_EXPIRE_PASSWD"},
    {sec::UF_INTERDOMAIN_TRUST_ACCOUNT, "INTERDOMAIN_TRUST_ACCOUNT"},
    {sec::UF_SERVER_TRUST_ACCOUNT, "SERVER_TRUST_ACCOUNT"},
    {sec::UF_WORKSTATION_TRUST_ACCOUNT, "WORKSTATION_TRUST_ACCOUNT"},
    {sec::UF_TEMP_DUPLICATE_ACCOUNT, "TEMP_DUPLICATE_ACCOUNT"},
    {sec::UF_ENCRYPTED_TEXT_PASSWORD_ALLOWED, "ENCRYPTED_TEXT_PASSWORD_ALLOWED"},
    {sec::UF_NOT_DELEGATED, "NOT_DELEGATED"},
    {sec::UF_SMARTCARD_REQUIRED, "SMARTCARD_REQUIRED"},
    {sec::UF_USE_DES_KEY_ONLY, "USE_DES_KEY_ONLY"},
    {sec::UF_DONT_REQUIRE_PREAUTH, "DONT_REQUIRE_PREAUTH"},
    {sec::UF_TRUSTED_FOR_DELEGATION, "TRUSTED_FOR_DELEGATION"},
    {sec::UF_PASSWORD_EXPIRED, "PASSWORD_EXPIRED"},
    {sec::UF_TRUSTED_TO_AUTHENTICATE_FOR_DELEGATION, "TRUSTED_TO_AUTHENTICATE_FOR_DELEGATION"},
};

// Numbers are written as signed 32-bit values, so "never" (all bits set) reads
// -1.
std::string number(std::uint32_t value) { return std::to_string(static_cast<std::int32_t>(value)); }

// The account policy's maximum password age in seconds, -1 when it cannot be
// read.
std::uint32_t maximumPasswordAge(std::string_view server, const sec::AccountSources& sources) {
  sec::UserModalsInfo0 modals;
  if (sec::netUserModalsGet(server, modals, sources) != sec::NERR_Success) {
    PAGE_LOG << "Could not find MaxPasswordAge";
    // All bits set goes through number() as -1, so an unreadable policy and "never" look the same
    // in a user line.
    return 0xFFFFFFFF;
  }
  // The value is logged in whole days, e.g. 3628800 / 86400 = 42, but returned in seconds. The
  // 64-bit cast makes both branches signed, so the -1 for "forever" is not turned into a large
  // unsigned number.
  PAGE_LOG << "Maximum password age (d): "
           << (modals.max_passwd_age == sec::TIMEQ_FOREVER
                   ? -1
                   : static_cast<std::int64_t>(modals.max_passwd_age / kSecondsPerDay));
  return modals.max_passwd_age;
}

// What userLine prints for one account. Both listings fill it by position in a braced list, so the
// order of the fields is part of its use.
struct UserLine {
  std::string name;
  std::string full_name;
  std::string comment;
  std::string sid;
  // Borrowed, not owned: the callers point it at a UserInfo2 local to the walk's callback, so the
  // line must be formatted before that callback returns.
  const sec::UserInfo2* details = nullptr;  // null: cannot be read
  // Kept apart from the details because the domain listing gets it from several controllers and
  // falls back on the details' value only when that gives 0.
  std::uint32_t last_logon = 0;
  std::uint32_t max_age = 0;
};

// One user line, cut to the line buffer; it always ends in LF so the next
// record starts on a line of its own.
std::string userLine(const UserLine& user, std::span<const FlagWord> order,
                     std::size_t name_bytes) {
  // The layout is name, tab, full name with the comment in brackets, tab, SID. Names and comment
  // pass through fieldText, so a tab or line break inside them cannot shift the columns. An empty
  // SID still leaves its column in place.
  std::string line = fieldText(user.name, name_bytes) + '\t' +
                     fieldText(user.full_name, name_bytes) + " (" +
                     fieldText(user.comment, name_bytes) + ")\t" + user.sid;
  if (user.details != nullptr) {
    // Each set flag adds a column of its own, so the number of columns varies from user to user
    // and the colon-separated group is found as the last one.
    for (const FlagWord& flag : order) {
      if ((user.details->flags & flag.bit) != 0) {
        line += '\t';
        line += flag.word;
      }
    }
    // Password age, maximum age, account expiry and last logon, e.g. "86400:3628800:-1:0" for a
    // one-day-old password, a 42-day limit, an account that never expires and no known logon.
    line += '\t' + number(user.details->password_age) + ':' + number(user.max_age) + ':' +
            number(user.details->acct_expires) + ':' + number(user.last_logon);
  } else {
    // Without details the maximum age is still known, as it belongs to the policy and not to the
    // user. The last logon is written as -1 here even if the caller found one.
    line += "\t-1:" + number(user.max_age) + ":-1:-1";
  }
  // The LF is added after the cut so that the cut cannot remove it: at most 10238 bytes of text
  // and then the LF.
  return Vexlo::cutAtCharacterBoundary(line, kLineBytes - 2) + '\n';
}

// The controller of the host's domain ("\\dc1..."), or the error of its
// look-up.
bool domainController(std::string& controller, oslayer::Status& error) {
  // False has two meanings: the look-up failed, or it succeeded but named no controller, in which
  // case `error` is NERR_Success. domainGroupMembersText tells the two apart.
  error = sec::netGetDCName("", "", controller);
  return error == sec::NERR_Success && !controller.empty();
}

// The "SERVER: " line: the domain's flat name, else the controller's name.
std::string serverLine(const std::string& controller, std::string& flat_name,
                       const char* failure_log) {
  // `flat_name` is also a result: it is left empty when the role cannot be read, and
  // domainUsersText then looks up SIDs without a domain.
  sec::PrimaryDomainInfo role;
  const oslayer::Status status = sec::dsRoleGetPrimaryDomainInformation(role);
  if (status != oslayer::ERROR_SUCCESS) {
    PAGE_LOG << failure_log << status;
    flat_name.clear();
  } else {
    flat_name = role.domain_flat_name;
  }
  return "SERVER: " + (flat_name.empty() ? controller : flat_name) + '\n';
}

// Names only the statuses worth a log line; null for the others, for which logOutcome writes
// nothing.
const char* groupStatusName(oslayer::Status status) {
  switch (status) {
    case sec::NERR_Success:
      return "NERR_Success";
    case oslayer::ERROR_ACCESS_DENIED:
      return "ERROR_ACCESS_DENIED";
    case oslayer::ERROR_MORE_DATA:
      return "ERROR_MORE_DATA";
    case sec::NERR_BufTooSmall:
      return "NERR_BufTooSmall";
    case sec::NERR_InvalidComputer:
      return "NERR_InvalidComputer";
    case sec::ERROR_NO_SUCH_ALIAS:
      return "ERROR_NO_SUCH_ALIAS";
    default:
      return nullptr;
  }
}

void logOutcome(oslayer::Status status) {
  if (const char* name = groupStatusName(status)) {
    PAGE_LOG << name;
  }
}

// Walks a display listing of `server` page by page from the first entry while the call answers
// ERROR_MORE_DATA, handing each entry to `take`; returns the status that ended the walk.
template <class Entry, class Take>
oslayer::Status forEachDisplayEntry(const std::string& server, std::uint32_t page_size,
                                    const sec::AccountSources& sources, Take take) {
  std::uint32_t index = 0;
  // Starts as "more data" only to enter the loop; the first call overwrites it.
  oslayer::Status status = oslayer::ERROR_MORE_DATA;
  while (status == oslayer::ERROR_MORE_DATA) {
    std::vector<Entry> entries;
    status = sec::netQueryDisplayInformation(server, index, page_size, entries, sources);
    // Entries of a failed call are not handed on, but those of earlier pages already were, so the
    // callers keep a partial listing.
    if (status != sec::NERR_Success && status != oslayer::ERROR_MORE_DATA) {
      return status;
    }
    for (const Entry& entry : entries) {
      take(entry);
    }
    // A page without entries gives no next index: back() on it would be undefined, and asking
    // again from the same index might never end. The status returned can then still be
    // ERROR_MORE_DATA.
    if (entries.empty()) {
      break;
    }
    // The next page starts where the last entry says, not at index plus page size.
    index = entries.back().next_index;
  }
  return status;
}

}  // namespace

std::string fieldText(std::string_view text, std::size_t max_bytes) {
  // Cutting first is enough, since each replacement below swaps one byte for one byte: "a\tb\n"
  // becomes "a b " at the same length.
  std::string field = Vexlo::cutAtCharacterBoundary(text, max_bytes);
  for (char& c : field) {
    if (c == '\t' || c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  return field;
}

std::string localUsersText(const sec::AccountSources& sources) {
  std::string out;
  const std::uint32_t max_age = maximumPasswordAge("", sources);
  // The status of the walk is dropped: a listing that fails midway returns the lines written so
  // far, and one that fails at once returns an empty text.
  forEachDisplayEntry<sec::NetDisplayUser>("", kDisplayPage, sources, [&](const auto& user) {
    UserLine line{user.name, user.full_name, user.comment, {}, nullptr, 0, max_age};
    GetUserSid(user.name, line.sid, kSidBytes, {}, {});
    sec::UserInfo2 details;
    // A user whose details cannot be read still gets a line, through the null `details` branch of
    // userLine.
    if (sec::netUserGetInfo("", user.name, details, sources) == sec::NERR_Success) {
      line.details = &details;
      line.last_logon = details.last_logon;
    }
    out += userLine(line, kLocalFlagOrder, 254);
  });
  return out;
}

std::string localGroupMembersText(const sec::AccountSources& sources) {
  PAGE_LOG << "ShowLocalGroupMembers";
  std::string out;
  std::vector<sec::LocalGroupInfo1> groups;
  std::uint32_t read = 0;
  std::uint32_t total = 0;
  // The status is only logged; the loop below runs over whatever groups were filled in.
  const oslayer::Status status = sec::netLocalGroupEnum("", groups, read, total, sources);
  logOutcome(status);
  PAGE_LOG << "NetLocalGroupEnum: dwEntriesRead (" << read << ") dwTotalEntries (" << total << ")";
  PAGE_LOG << "grabbed list of groups, now checking members";
  for (const sec::LocalGroupInfo1& group : groups) {
    // One line per group: name, comment, then the members joined by commas, e.g. "Operators", "-",
    // "a,b" with tabs between. The "-" keeps the comment column from being empty.
    out += fieldText(group.name, 255) + '\t' +
           (group.comment.empty() ? std::string("-") : fieldText(group.comment, 1023)) + '\t';
    PAGE_LOG << "ShowThisLocalGroupMembers";
    std::vector<std::string> members;
    const oslayer::Status member_status =
        sec::netLocalGroupGetMembers("", group.name, members, sources);
    PAGE_LOG << "grabbed list of users, sending data";
    logOutcome(member_status);
    for (std::size_t i = 0; i < members.size(); ++i) {
      out += (i == 0 ? "" : ",") + fieldText(members[i], 512);
    }
    PAGE_LOG << "finished ShowThisLocalGroupMembers";
    // Written even when no members were read, so the next group starts on its own line.
    out += '\n';
  }
  PAGE_LOG << "finished ShowLocalGroupMembers";
  return out;
}

std::optional<std::string> domainUsersText(oslayer::Status& error) {
  const std::set<std::string> controllers = collectDomainControllers();
  std::string controller;
  // No value means no controller was found; `error` then holds the status of the look-up.
  if (!domainController(controller, error)) {
    return std::nullopt;
  }
  std::string flat_name;
  std::string out = serverLine(controller, flat_name, "Could not retrieve DC Role info");
  const std::uint32_t max_age = maximumPasswordAge(controller, {});
  DomainSearchOutcome outcome{};
  // Opened once and lent to the last-logon look-up of every user. Only NoRoot ends the page here,
  // with just the server line; after other outcomes the users are still listed.
  const std::unique_ptr<sec::DirectorySearch> search = openDomainSearch(outcome);
  if (outcome == DomainSearchOutcome::NoRoot) {
    return out;
  }
  // Access denied ends the listing with the lines already written.
  forEachDisplayEntry<sec::NetDisplayUser>(controller, kDomainUserPage, {}, [&](const auto& user) {
    UserLine line{user.name, user.full_name, user.comment, {}, nullptr, 0, max_age};
    if (!flat_name.empty()) {
      GetUserSid(user.name, line.sid, kSidBytes, flat_name, controller);
    } else {
      GetUserSid(user.name, line.sid, kSidBytes, {}, {});
    }
    // Domain controllers do not replicate the exact last logon to each other, so the whole set
    // collected above is asked, and the chosen controller's own value serves only when the answer
    // is 0.
    line.last_logon = lastLogonAcrossControllers(user.name, controllers, search.get());
    sec::UserInfo2 details;
    if (sec::netUserGetInfo(controller, user.name, details) == sec::NERR_Success) {
      line.details = &details;
      if (line.last_logon == 0) {
        line.last_logon = details.last_logon;
      }
    }
    out += userLine(line, kDomainFlagOrder, 255);
  });
  return out;
}

std::optional<std::string> domainGroupMembersText(oslayer::Status& error) {
  PAGE_LOG << "ShowDomainGroupMembers";
  std::string controller;
  if (!domainController(controller, error)) {
    if (error == sec::NERR_Success) {
      return std::string();  // a look-up that names no controller answers with
                             // nothing
    }
    return std::nullopt;
  }
  std::string flat_name;
  std::string out = serverLine(controller, flat_name, "Could not retrieve DC Role info: ");
  PAGE_LOG << "Checking version";
  // Two ways to list: a directory search for a native-mode domain, which returns inside this
  // block, and the display listing further down for older systems and mixed mode.
  if (Vexlo::isWindowsNT5OrLater()) {
    PAGE_LOG << "Version is 5+";
    PAGE_LOG << "Checking for mixed mode";
    if (ADIsMixedMode()) {
      // The test answers true for a domain in native mode (ntMixedDomain 0).
      PAGE_LOG << "domain is in native mode";
      DomainSearchOutcome outcome{};
      const std::unique_ptr<sec::DirectorySearch> search = openDomainSearch(outcome);
      // The first two outcomes end the page with the server line alone. NoSearch and
      // NoNamingContext skip only the group part and go on to the users' groups. `search` is
      // dereferenced only when it was opened.
      switch (outcome) {
        case DomainSearchOutcome::NoRoot:
        case DomainSearchOutcome::NamingContextTooLong:
          return out;
        case DomainSearchOutcome::NoSearch:
          PAGE_LOG << "Could not execute query. Could not bind to the container.";
          break;
        case DomainSearchOutcome::NoNamingContext:
          break;
        case DomainSearchOutcome::Opened:
          // False ends the page with what is in `out` by then, without the separator and the
          // second part.
          if (!listDirectoryGroups(*search, out)) {
            return out;
          }
          break;
      }
      // A line holding only "-" between blank lines separates the groups with their members from
      // the users with their groups.
      out += "\n-\n\n";
      ShowDomainUserGroupsWin2k(out);
      return out;
    }
    PAGE_LOG << "domain is in mixed mode";
  }
  PAGE_LOG << "Starting native check";
  // Unlike the user listings, this one keeps the status of the walk, to explain a refusal below.
  const oslayer::Status status =
      forEachDisplayEntry<sec::NetDisplayGroup>(controller, kDisplayPage, {}, [&](const auto& group) {
        out += fieldText(group.name, 255) + '\t' +
               (group.comment.empty() ? std::string("-") : fieldText(group.comment, 1023)) + '\t';
        // Appends the members straight to `out`, between the comment column and the line end, so
        // it has to run between those two steps.
        ShowThisDomainGroupMembersNT(group.name, controller, out);
        out += '\n';
      });
  // The notice follows any groups already listed. Other failures add nothing to the page.
  if (status == oslayer::ERROR_ACCESS_DENIED) {
    out +=
        "Access Denied. Cannot query domain groups while VEXLO is running with the privileges of "
        "the local administrator";
  }
  return out;
}

}  // namespace account_pages
