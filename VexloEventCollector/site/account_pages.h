// VexloEventCollector/site/account_pages.h
//
// The texts of the account pages: local and domain users, one tab-separated
// line each with the account's SID, flag words and times; local and domain
// groups with their members. The page handlers of WindowsVexloAgentWebSite
// answer with them as text/plain.
#pragma once

#include <optional>
#include <string>

#include "oslayer/common/status.h"
#include "oslayer/security/accounts.h"

namespace account_pages {

// "/LocalUsers": one user line per local account, in the user database's order.
std::string localUsersText(const oslayer::security::AccountSources& sources = {});

// "/LocalGroupMembers": one line per local group.
std::string localGroupMembersText(const oslayer::security::AccountSources& sources = {});

// "/DomainUsers" and "/DomainGroupMembers": nullopt with the error of the
// controller look-up when the host is in no domain (or the look-up names no
// controller: `error` 0).
std::optional<std::string> domainUsersText(oslayer::Status& error);
std::optional<std::string> domainGroupMembersText(oslayer::Status& error);

// The text of a name or comment in a record: TAB, LF and CR become blanks, so
// the record stays on one line, and the text is cut to `max_bytes` on a
// character boundary.
std::string fieldText(std::string_view text, std::size_t max_bytes);

}  // namespace account_pages
