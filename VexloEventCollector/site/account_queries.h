// VexloEventCollector/site/account_queries.h
//
// The account and directory queries behind the account pages: SIDs of accounts,
// the domain's controllers and mode, last logons across controllers, the
// directory's groups and each domain user's token groups. Each routine is
// synchronous, keeps no state between calls, writes its progress to the
// diagnostic log (DEBUG, channel "Main") and never raises: a failure becomes an
// empty or default value so that the pages still answer with what could be
// gathered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "oslayer/security/directory.h"

// The SID text of `account` in `text`, cut to `buffer_size` - 1 bytes. Looked
// up on the local machine; when `expected_domain` and `server` are both given
// and the local look-up reports another domain, once more on `server`. 1 when
// the account was found; otherwise 0 and `text` is "Unknown", so that a caller
// reusing its text never shows the previous account's SID.
int GetUserSid(std::string_view account, std::string& text, std::size_t buffer_size,
               std::string_view expected_domain, std::string_view server);

// True exactly when the domain object's ntMixedDomain reads as the 32-bit
// integer 0 (a domain in native mode); false for every other outcome, an
// unreachable directory included.
bool ADIsMixedMode();

// The host names of the primary domain's controllers, each once; empty outside
// a domain.
std::set<std::string> collectDomainControllers();

// What openDomainSearch found on its way to the domain's search object.
enum class DomainSearchOutcome { Opened, NoRoot, NoNamingContext, NamingContextTooLong, NoSearch };

// The directory search of the domain, or null with the step that failed in
// `outcome`.
std::unique_ptr<oslayer::security::DirectorySearch> openDomainSearch(DomainSearchOutcome& outcome);

// The latest logon of `user` (seconds since 1970, 0 when none is known) over
// the controllers and, when `search` is given, the directory's
// lastLogonTimestamp. The user name is matched as data in the directory filter,
// never as filter syntax.
std::uint32_t lastLogonAcrossControllers(std::string_view user,
                                         const std::set<std::string>& controllers,
                                         oslayer::security::DirectorySearch* search);

// Appends one "name TAB description LF" line per directory group. False when
// the search preferences cannot be set (the page then ends with what it has).
bool listDirectoryGroups(oslayer::security::DirectorySearch& search, std::string& out);

// Appends one line per domain user: its name, TAB, the names of the groups of
// its token joined by ",", LF. 0 when it could not start, 1 when it ran.
int ShowDomainUserGroupsWin2k(std::string& out);

// The bytes of a VARIANT holding a byte array: S_OK with `bytes` and `size`, or
// E_FAIL for a missing or damaged array or a count outside 1 to 16,384.
oslayer::security::HResult VarToBytes(const oslayer::security::Variant* value, std::string* bytes,
                                      std::uint32_t* size);

// The account name (without its domain) of the SID in `sid_bytes`; empty when
// it has none.
std::string SidToGroupName(std::string_view sid_bytes);

// Appends the account names of the domain group's members on `server`, joined
// by ",". Returns 0.
int ShowThisDomainGroupMembersNT(std::string_view group, std::string_view server, std::string& out);

// `value` as a search-filter value that matches it as data (RFC 4515): "*",
// "(", ")", "\" and NUL become "\2a", "\28", "\29", "\5c" and "\00".
std::string escapeFilterValue(std::string_view value);
