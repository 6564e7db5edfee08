// oslayer/security/directory.h
//
// The directory of the domain the host belongs to, emulated: the store is the
// text file state::directoryFile(), absent by default (a host in no domain) and
// written by whoever seeds a domain (tests). It answers the account calls of
// accounts.h for the domain and the directory interface the agent uses
// (ADsOpenObject on "LDAP://rootDSE", on the naming context and on a user's
// path, IDirectorySearch with its preferences, IADs Get and GetInfoEx, VARIANTs
// holding arrays), with the platform's HRESULTs.
//
// The store, one setting a line ("key = value"; text values take \n, \t and
// \\ escapes):
//   [domain]          name (flat name), dns, sid ("S-1-5-21-..."), mode (native
//   or mixed),
//                     controllers (comma-separated host names),
//                     max_password_age (days)
//   [user NAME]       rid, full_name, comment, flags (decimal), password_age
//   (seconds),
//                     expires (seconds since 1970), last_logon.HOST (per
//                     controller, seconds), last_logon_timestamp (seconds),
//                     token_sids (extra SIDs of the token)
//   [group NAME]      rid, description, members (comma-separated user names)
// A user's token holds the groups it is a member of, then its extra SIDs. Lines
// that cannot be read are skipped; a store without a domain name or a
// controller is no domain.
//
// Every call is re-entrant and reads the store afresh. Nothing here throws or
// logs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/common/status.h"
#include "oslayer/security/sid.h"

namespace oslayer::security {

inline constexpr Status ERROR_NO_SUCH_DOMAIN = 1355;

struct DirectoryUser {
  std::string name;
  std::string full_name;
  std::string comment;
  std::uint32_t rid = 0;
  std::uint32_t flags = 0;
  std::uint32_t password_age = 0;
  std::uint32_t expires = 0xFFFFFFFF;
  std::map<std::string, std::uint32_t> last_logon;  // by controller host name
  std::uint32_t last_logon_timestamp = 0;
  std::vector<std::string> token_sids;
};

struct DirectoryGroup {
  std::string name;
  std::string description;
  std::uint32_t rid = 0;
  std::vector<std::string> members;
};

struct DirectoryContents {
  std::string flat_name;
  std::string dns_name;
  std::string sid;  // text form
  bool mixed_mode = false;
  std::vector<std::string> controllers;
  std::optional<std::uint32_t> max_password_age_days;
  std::vector<DirectoryUser> users;
  std::vector<DirectoryGroup> groups;

  // "DC=corp,DC=example" from the DNS name.
  std::string namingContext() const;
  // The controller `server` names ("\\" before it allowed, no case); null when
  // none does.
  const std::string* controller(std::string_view server) const;
  const DirectoryUser* user(std::string_view name) const;  // by name, no case
  const DirectoryGroup* group(std::string_view name) const;
  std::optional<Sid> domainSid() const;
  std::optional<Sid> sidOf(std::uint32_t rid) const;
};

// Reads the store. ERROR_NO_SUCH_DOMAIN when there is none or it names no
// domain; ERROR_ACCESS_DENIED when it cannot be read.
[[nodiscard]] Status readDirectory(DirectoryContents& contents);

// ---- The directory interface
// ----------------------------------------------------------------

using HResult = std::uint32_t;
inline constexpr HResult S_OK = 0;
inline constexpr HResult S_FALSE = 1;
inline constexpr HResult E_FAIL = 0x80004005;
inline constexpr HResult E_INVALIDARG = 0x80070057;
inline constexpr HResult E_ADS_BAD_PATHNAME = 0x80005000;
inline constexpr HResult E_ADS_PROPERTY_NOT_FOUND = 0x8000500D;
inline constexpr HResult HRESULT_SERVER_NOT_OPERATIONAL = 0x8007203A;  // no directory to reach
inline constexpr HResult HRESULT_FILTER_UNKNOWN = 0x8007203E;          // invalid search filter
inline constexpr HResult S_ADS_NOMORE_ROWS = 0x00005012;

// VARIANT types.
inline constexpr std::uint16_t VT_EMPTY = 0;
inline constexpr std::uint16_t VT_I4 = 3;
inline constexpr std::uint16_t VT_BSTR = 8;
inline constexpr std::uint16_t VT_VARIANT = 12;
inline constexpr std::uint16_t VT_UI1 = 17;
inline constexpr std::uint16_t VT_I8 = 20;
inline constexpr std::uint16_t VT_ARRAY = 0x2000;

struct Variant;

// A SAFEARRAY of one dimension: bytes (VT_UI1) or VARIANTs. Without a bounds
// descriptor it is a damaged array.
struct SafeArray {
  bool has_bounds = true;
  std::int32_t lower_bound = 0;
  std::uint32_t elements = 0;
  std::string bytes;              // VT_UI1 data
  std::vector<Variant> variants;  // VT_VARIANT data
};

struct Variant {
  std::uint16_t vt = VT_EMPTY;
  std::int64_t integer = 0;          // VT_I4, VT_I8
  std::string text;                  // VT_BSTR
  std::shared_ptr<SafeArray> array;  // VT_ARRAY | ...

  static Variant ofBytes(std::string bytes);  // VT_ARRAY | VT_UI1
};

// An open directory object (IADs).
class DirectoryObject {
 public:
  virtual ~DirectoryObject() = default;
  // The relative name, "CN=alice" (a domain object: "DC=corp").
  [[nodiscard]] virtual HResult name(std::string& name) = 0;
  // Loads attributes into the cache; "TokenGroups" must be loaded before it can
  // be read.
  [[nodiscard]] virtual HResult getInfoEx(const std::vector<std::string>& attributes) = 0;
  // Get: rootDSE "defaultNamingContext" (VT_BSTR), a domain's "ntMixedDomain"
  // (VT_I4), a user's "TokenGroups" (VT_ARRAY|VT_VARIANT of SID byte arrays;
  // one SID alone: VT_ARRAY|VT_UI1). E_ADS_PROPERTY_NOT_FOUND for others.
  [[nodiscard]] virtual HResult get(std::string_view attribute, Variant& value) = 0;
};

// One row of a search: each attribute asked for that the entry holds, with its
// text values.
struct SearchRow {
  std::vector<std::pair<std::string, std::vector<std::string>>> columns;
};

inline constexpr std::uint32_t ADS_SCOPE_SUBTREE = 2;

// An open directory search (IDirectorySearch) on the domain object.
class DirectorySearch {
 public:
  virtual ~DirectorySearch() = default;
  // Search scope and page size; E_INVALIDARG for a scope above 2 or a page size
  // of 0.
  [[nodiscard]] virtual HResult setSearchPreference(std::uint32_t scope,
                                                    std::uint32_t page_size) = 0;
  // Runs `filter`: "(&...)" of "(attribute=value)" terms (a value with RFC 4515
  // escapes; no wildcards), the attributes objectClass, objectCategory and
  // samAccountName, compared without case. HRESULT_FILTER_UNKNOWN for any other
  // filter. Users carry the classes "user" and "person" and the category
  // "person"; groups the class and category "group". Attributes:
  // "samaccountname", "description", "ADsPath", "lastLogonTimestamp"
  // (100-nanosecond intervals since 1601 as decimal text).
  [[nodiscard]] virtual HResult executeSearch(std::string_view filter,
                                              const std::vector<std::string>& attributes,
                                              std::vector<SearchRow>& rows) = 0;
};

// ADsOpenObject: "LDAP://rootDSE", "LDAP://" + the naming context, or a user's
// ADsPath. HRESULT_SERVER_NOT_OPERATIONAL when the host is in no domain;
// E_ADS_BAD_PATHNAME for a path the directory does not hold.
[[nodiscard]] HResult adsOpenObject(std::string_view path,
                                    std::unique_ptr<DirectoryObject>& object);
// The same path opened as a search (only the domain object searches).
[[nodiscard]] HResult adsOpenSearch(std::string_view path,
                                    std::unique_ptr<DirectorySearch>& search);

}  // namespace oslayer::security
