// The emulated domain directory: the store's reading and the directory
// interface over it.
#include "oslayer/security/directory.h"

#include <strings.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <utility>

#include "oslayer/common/hex.h"
#include "oslayer/state/state_dir.h"

namespace oslayer::security {
namespace {

// The store is seeded text; a longer line or a larger store is damage, not a
// domain.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Counts users and groups together. Headers past the limit are ignored, along with their lines.
constexpr std::size_t kMaxEntries = 100000;

// The sizes are compared first because strncasecmp takes one length for both, and views need not
// end in a zero byte.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns a view into the caller's text. Dropping "\r" lets files with CRLF line ends read the
// same.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Turns \n, \t and \r into control characters and drops the backslash before anything else, so
// "\\" gives one backslash. A lone backslash at the end is kept.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      // Advancing here consumes the escaped character, so in "\\n" the second backslash cannot
      // start another escape and the result is a backslash and an "n".
      const char next = text[++i];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Blank items vanish: "a, ,b," gives "a" and "b". The items are copies and outlive the text.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      items.emplace_back(item);
    }
    // Without this exit the last item would loop for ever, as npos + 1 wraps to 0 and nothing
    // would be removed.
    if (comma == std::string_view::npos) {
      break;
    }
    text.remove_prefix(comma + 1);
  }
  return items;
}

// The whole text must be one unsigned 32-bit decimal: "", "-1", "12x" and "4294967296" all fail.
// The value counts only when true is returned, since "12x" has already stored 12.
bool readNumber(std::string_view text, std::uint32_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Unknown keys and malformed numbers are passed over, leaving the earlier value. A repeated key
// overwrites the one before.
void setDomain(DirectoryContents& contents, std::string_view key, std::string_view value) {
  std::uint32_t number = 0;
  if (key == "name") {
    contents.flat_name = unescape(value);
  } else if (key == "dns") {
    contents.dns_name = unescape(value);
  } else if (key == "sid") {
    // Kept as text; domainSid parses it on each use, so a malformed SID does not stop the
    // directory from loading.
    contents.sid = value;
  } else if (key == "mode") {
    contents.mixed_mode = equalsNoCase(value, "mixed");
  } else if (key == "controllers") {
    contents.controllers = splitList(value);
  } else if (key == "max_password_age" && readNumber(value, number)) {
    contents.max_password_age_days = number;
  }
}

// Text keys are tested first. The keys after them are all numeric, so a single failed readNumber
// ends the call for them.
void setUser(DirectoryUser& user, std::string_view key, std::string_view value) {
  std::uint32_t number = 0;
  if (key == "full_name") {
    user.full_name = unescape(value);
  } else if (key == "comment") {
    user.comment = unescape(value);
  } else if (key == "token_sids") {
    user.token_sids = splitList(value);
  } else if (!readNumber(value, number)) {
    return;
  } else if (key == "rid") {
    user.rid = number;
  } else if (key == "flags") {
    user.flags = number;
  } else if (key == "password_age") {
    user.password_age = number;
  } else if (key == "expires") {
    user.expires = number;
  } else if (key == "last_logon_timestamp") {
    user.last_logon_timestamp = number;
  } else if (key.starts_with("last_logon.") && key.size() > 11) {
    // The 11 characters of "last_logon." are cut off, and the rest names the entry:
    // "last_logon.DC1" is stored under "DC1". The size test keeps out an empty name.
    user.last_logon[std::string(key.substr(11))] = number;
  }
}

// Members are stored as plain names and matched against users later, so a group may come before
// its members in the file.
void setGroup(DirectoryGroup& group, std::string_view key, std::string_view value) {
  std::uint32_t number = 0;
  if (key == "description") {
    group.description = unescape(value);
  } else if (key == "members") {
    group.members = splitList(value);
  } else if (key == "rid" && readNumber(value, number)) {
    group.rid = number;
  }
}

}  // namespace

// "corp.example.com" becomes "DC=corp,DC=example,DC=com". An empty DNS name gives an empty
// context, which callers must test for.
std::string DirectoryContents::namingContext() const {
  std::string context;
  // Dots become commas so that splitList can do the cutting, which also drops empty labels, such
  // as one after a final dot. It returns its own strings, so the temporary text may die before the
  // loop runs.
  for (const std::string& label : splitList([this] {
         std::string dots = dns_name;
         for (char& c : dots) {
           c = c == '.' ? ',' : c;
         }
         return dots;
       }())) {
    context += (context.empty() ? "DC=" : ",DC=") + label;
  }
  return context;
}

// Leading backslashes are skipped, so "\\DC1" and "dc1" find the same controller. The result
// points into the list, with the spelling stored there, and is valid only while the list is
// unchanged.
const std::string* DirectoryContents::controller(std::string_view server) const {
  while (server.starts_with('\\')) {
    server.remove_prefix(1);
  }
  for (const std::string& name : controllers) {
    if (equalsNoCase(name, server)) {
      return &name;
    }
  }
  return nullptr;
}

// The pointer is into the users vector, so adding a user can invalidate it. readDirectory also
// uses this search to detect duplicate names.
const DirectoryUser* DirectoryContents::user(std::string_view name) const {
  for (const DirectoryUser& entry : users) {
    if (equalsNoCase(entry.name, name)) {
      return &entry;
    }
  }
  return nullptr;
}

// Groups are searched apart from users, so a user and a group may share a name.
const DirectoryGroup* DirectoryContents::group(std::string_view name) const {
  for (const DirectoryGroup& entry : groups) {
    if (equalsNoCase(entry.name, name)) {
      return &entry;
    }
  }
  return nullptr;
}

// A SID already holding the maximum number of sub-authorities is refused, because sidOf must have
// room for one more.
std::optional<Sid> DirectoryContents::domainSid() const {
  auto parsed = sidFromString(sid);
  if (parsed && parsed->sub_authorities.size() >= kMaxSubAuthorities) {
    return std::nullopt;
  }
  return parsed;
}

// A domain of S-1-5-21-1-2-3 and a rid of 1104 give S-1-5-21-1-2-3-1104. Without a usable domain
// SID the result is empty.
std::optional<Sid> DirectoryContents::sidOf(std::uint32_t rid) const {
  auto domain = domainSid();
  if (domain) {
    domain->sub_authorities.push_back(rid);
  }
  return domain;
}

// Reads the file line by line; a "[kind name]" header selects the section that receives the "key =
// value" lines after it. The contents are reset at the start and again if the domain proves
// incomplete, so a failed call never leaves a partial directory.
Status readDirectory(DirectoryContents& contents) {
  contents = DirectoryContents{};
  std::ifstream in(state::directoryFile());
  if (!in) {
    return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_NO_SUCH_DOMAIN;
  }
  enum class Section { None, Domain, User, Group } section = Section::None;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLineBytes) {
      section = Section::None;  // the lines of a damaged entry go with it
      continue;
    }
    const std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') {
      continue;
    }
    // Matching both brackets takes at least two characters, so the size minus 2 below cannot wrap.
    if (text.front() == '[' && text.back() == ']') {
      const std::string_view header = trim(text.substr(1, text.size() - 2));
      const auto blank = header.find(' ');
      const std::string_view kind = header.substr(0, blank);
      // Only the first space separates kind from name, so "[user Ann Lee]" names the user "Ann
      // Lee".
      const std::string name(blank == std::string_view::npos ? "" : trim(header.substr(blank)));
      // Closed before the header is judged: an unknown, nameless, duplicate or surplus header then
      // has its lines ignored instead of added to the entry before it.
      section = Section::None;
      if (kind == "domain") {
        section = Section::Domain;
      } else if (!name.empty() && contents.users.size() + contents.groups.size() < kMaxEntries) {
        // The first entry of a name wins, whatever the case of later ones.
        if (kind == "user" && contents.user(name) == nullptr) {
          contents.users.emplace_back().name = name;
          section = Section::User;
        } else if (kind == "group" && contents.group(name) == nullptr) {
          contents.groups.emplace_back().name = name;
          section = Section::Group;
        }
      }
      continue;
    }
    // The first "=" divides the line, so a value may hold more: "comment = a=b" gives "a=b".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    const std::string_view key = trim(text.substr(0, equals));
    const std::string_view value = trim(text.substr(equals + 1));
    switch (section) {
      case Section::Domain:
        setDomain(contents, key, value);
        break;
      case Section::User:
        // The vector cannot be empty here, since Section::User is set only right after a user is
        // added; the same holds for groups.
        setUser(contents.users.back(), key, value);
        break;
      case Section::Group:
        setGroup(contents.groups.back(), key, value);
        break;
      case Section::None:
        break;
    }
  }
  // A flat name and at least one controller are the minimum for a domain; the DNS name and SID may
  // be absent.
  if (contents.flat_name.empty() || contents.controllers.empty()) {
    contents = DirectoryContents{};
    return ERROR_NO_SUCH_DOMAIN;
  }
  return ERROR_SUCCESS;
}

Variant Variant::ofBytes(std::string bytes) {
  Variant value;
  value.vt = VT_ARRAY | VT_UI1;
  value.array = std::make_shared<SafeArray>();
  // The size must be taken before the bytes are moved away on the next line.
  value.array->elements = static_cast<std::uint32_t>(bytes.size());
  value.array->bytes = std::move(bytes);
  return value;
}

namespace {

// Tested with starts_with, so the prefix must match in case, though names after it are compared
// without regard to case.
constexpr std::string_view kLdapPrefix = "LDAP://";

// 1601-01-01 to 1970-01-01 in 100-nanosecond intervals.
constexpr std::int64_t kEpochDifference = 116444736000000000;

std::string userPath(const DirectoryContents& contents, const DirectoryUser& user) {
  return std::string(kLdapPrefix) + "CN=" + user.name + ",CN=Users," + contents.namingContext();
}

// The SID bytes of each group of the user's token, then its extra SIDs.
std::vector<std::string> tokenGroups(const DirectoryContents& contents, const DirectoryUser& user) {
  std::vector<std::string> sids;
  for (const DirectoryGroup& group : contents.groups) {
    for (const std::string& member : group.members) {
      if (equalsNoCase(member, user.name)) {
        // Without a valid domain SID the group is left out and the rest of the token is still
        // built.
        if (const auto sid = contents.sidOf(group.rid)) {
          sids.push_back(sidToBytes(*sid));
        }
        // One match is enough; a user listed twice in a group still gets its SID once.
        break;
      }
    }
  }
  for (const std::string& text : user.token_sids) {
    if (const auto sid = sidFromString(text)) {
      sids.push_back(sidToBytes(*sid));
    }
  }
  return sids;
}

// Keeps its own copy of the naming context, so it does not depend on the directory contents it was
// opened from.
class RootDse final : public DirectoryObject {
 public:
  explicit RootDse(std::string context) : context_(std::move(context)) {}
  HResult name(std::string& name) override {
    name = "rootDSE";
    return S_OK;
  }
  HResult getInfoEx(const std::vector<std::string>&) override { return S_OK; }
  HResult get(std::string_view attribute, Variant& value) override {
    // A domain without a DNS name has no context to give and reports the attribute as absent.
    if (!equalsNoCase(attribute, "defaultNamingContext") || context_.empty()) {
      return E_ADS_PROPERTY_NOT_FOUND;
    }
    value = Variant{};
    value.vt = VT_BSTR;
    value.text = context_;
    return S_OK;
  }

 private:
  std::string context_;
};

// Stands for the domain root and answers for ntMixedDomain alone, as an integer: 1 for mixed mode,
// 0 otherwise.
class DomainObject final : public DirectoryObject {
 public:
  DomainObject(std::string relative_name, bool mixed)
      : relative_name_(std::move(relative_name)), mixed_(mixed) {}
  HResult name(std::string& name) override {
    name = relative_name_;
    return S_OK;
  }
  HResult getInfoEx(const std::vector<std::string>&) override { return S_OK; }
  HResult get(std::string_view attribute, Variant& value) override {
    if (!equalsNoCase(attribute, "ntMixedDomain")) {
      return E_ADS_PROPERTY_NOT_FOUND;
    }
    value = Variant{};
    value.vt = VT_I4;
    value.integer = mixed_ ? 1 : 0;
    return S_OK;
  }

 private:
  std::string relative_name_;
  bool mixed_;
};

// The token is worked out when the object is opened, but get withholds it until getInfoEx has
// asked for it by name.
class UserObject final : public DirectoryObject {
 public:
  UserObject(std::string name, std::vector<std::string> token)
      : name_(std::move(name)), token_(std::move(token)) {}
  HResult name(std::string& name) override {
    name = "CN=" + name_;
    return S_OK;
  }
  HResult getInfoEx(const std::vector<std::string>& attributes) override {
    for (const std::string& attribute : attributes) {
      if (!equalsNoCase(attribute, "TokenGroups")) {
        return E_ADS_PROPERTY_NOT_FOUND;
      }
      token_loaded_ = true;
    }
    return S_OK;
  }
  HResult get(std::string_view attribute, Variant& value) override {
    // A constructed attribute: only what getInfoEx loaded can be read.
    if (!equalsNoCase(attribute, "TokenGroups") || !token_loaded_ || token_.empty()) {
      return E_ADS_PROPERTY_NOT_FOUND;
    }
    // The shape depends on the count: one SID is returned as a bare byte array, several as an
    // array of variants that each hold one. Callers must handle both.
    if (token_.size() == 1) {
      value = Variant::ofBytes(token_.front());
      return S_OK;
    }
    value = Variant{};
    value.vt = VT_ARRAY | VT_VARIANT;
    value.array = std::make_shared<SafeArray>();
    value.array->elements = static_cast<std::uint32_t>(token_.size());
    for (const std::string& sid : token_) {
      value.array->variants.push_back(Variant::ofBytes(sid));
    }
    return S_OK;
  }

 private:
  std::string name_;
  std::vector<std::string> token_;
  bool token_loaded_ = false;
};

// One "(attribute=value)" term of a filter.
struct Term {
  std::string attribute;
  // The decoded text, with its escapes already replaced.
  std::string value;
};

// "(&(a=b)(c=d))": the terms, or nullopt for anything else. A value holds no
// unescaped "*",
// "(" or ")", and "\" only before two hexadecimal digits.
std::optional<std::vector<Term>> parseFilter(std::string_view filter) {
  if (!filter.starts_with("(&") || !filter.ends_with(')')) {
    return std::nullopt;
  }
  // Strips "(&" and the final ")": "(&(a=b))" has 8 characters and leaves the 5 of "(a=b)". The
  // two tests above guarantee at least 3 characters, so the length cannot wrap.
  std::string_view rest = filter.substr(2, filter.size() - 3);
  std::vector<Term> terms;
  while (!rest.empty()) {
    if (rest.front() != '(') {
      return std::nullopt;
    }
    // The nearest ")" ends the term, which works because one inside a value must be written as
    // \29.
    const auto close = rest.find(')');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view term = rest.substr(1, close - 1);
    const auto equals = term.find('=');
    // An attribute name is required, but an empty value is accepted.
    if (equals == std::string_view::npos || equals == 0) {
      return std::nullopt;
    }
    Term parsed{std::string(term.substr(0, equals)), {}};
    const std::string_view value = term.substr(equals + 1);
    for (std::size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (c == '*' || c == '(') {
        return std::nullopt;
      }
      if (c == '\\') {
        if (i + 2 >= value.size()) {
          return std::nullopt;
        }
        const int high = hexDigitValue(value[i + 1]);
        const int low = hexDigitValue(value[i + 2]);
        if (high < 0 || low < 0) {
          return std::nullopt;
        }
        // "\2a" gives 2 * 16 + 10 = 42, a literal "*". It is appended here without meeting the
        // wildcard test above.
        parsed.value += static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        parsed.value += c;
      }
    }
    terms.push_back(std::move(parsed));
    rest.remove_prefix(close + 1);
  }
  // "(&)" is refused, since a filter with no terms would match every entry.
  if (terms.empty()) {
    return std::nullopt;
  }
  return terms;
}

// An attribute not handled here makes the term false, and as terms are joined by AND, the search
// then finds nothing.
bool termHolds(const Term& term, bool is_user, std::string_view account) {
  if (equalsNoCase(term.attribute, "objectClass")) {
    return is_user ? equalsNoCase(term.value, "user") || equalsNoCase(term.value, "person")
                   : equalsNoCase(term.value, "group");
  }
  if (equalsNoCase(term.attribute, "objectCategory")) {
    return equalsNoCase(term.value, is_user ? "person" : "group");
  }
  if (equalsNoCase(term.attribute, "samAccountName")) {
    return equalsNoCase(term.value, account);
  }
  return false;
}

// Owns a copy of the directory as read at opening, so later edits to the file show only in a newly
// opened search.
class DomainSearch final : public DirectorySearch {
 public:
  explicit DomainSearch(DirectoryContents contents) : contents_(std::move(contents)) {}

  HResult setSearchPreference(std::uint32_t scope, std::uint32_t page_size) override {
    // The values are checked but not kept: executeSearch returns all matches in one go.
    return scope > ADS_SCOPE_SUBTREE || page_size == 0 ? E_INVALIDARG : S_OK;
  }

  // Users come first, then groups, each in file order. An attribute with no value gives no column,
  // so callers must find columns by name, not position; the name keeps the caller's spelling. The
  // old rows are cleared even if the filter is refused.
  HResult executeSearch(std::string_view filter, const std::vector<std::string>& attributes,
                        std::vector<SearchRow>& rows) override {
    rows.clear();
    const auto terms = parseFilter(filter);
    if (!terms) {
      return HRESULT_FILTER_UNKNOWN;
    }
    const auto matches = [&](bool is_user, std::string_view account) {
      for (const Term& term : *terms) {
        if (!termHolds(term, is_user, account)) {
          return false;
        }
      }
      return true;
    };
    for (const DirectoryUser& user : contents_.users) {
      if (matches(true, user.name)) {
        SearchRow row;
        for (const std::string& attribute : attributes) {
          if (equalsNoCase(attribute, "samaccountname")) {
            row.columns.push_back({attribute, {user.name}});
          } else if (equalsNoCase(attribute, "ADsPath")) {
            row.columns.push_back({attribute, {userPath(contents_, user)}});
          } else if (equalsNoCase(attribute, "lastLogonTimestamp") &&
                     user.last_logon_timestamp != 0) {
            // Seconds since 1970 become 100-nanosecond intervals since 1601: 1700000000 gives
            // 133444736000000000. The cast comes before the multiplication because the product
            // does not fit in 32 bits. A zero timestamp yields no column.
            const std::int64_t intervals =
                static_cast<std::int64_t>(user.last_logon_timestamp) * 10000000 + kEpochDifference;
            row.columns.push_back({attribute, {std::to_string(intervals)}});
          } else if (equalsNoCase(attribute, "description") && !user.comment.empty()) {
            row.columns.push_back({attribute, {user.comment}});
          }
        }
        rows.push_back(std::move(row));
      }
    }
    // Groups offer only the account name and description; a request for ADsPath gives them no
    // column.
    for (const DirectoryGroup& group : contents_.groups) {
      if (matches(false, group.name)) {
        SearchRow row;
        for (const std::string& attribute : attributes) {
          if (equalsNoCase(attribute, "samaccountname")) {
            row.columns.push_back({attribute, {group.name}});
          } else if (equalsNoCase(attribute, "description") && !group.description.empty()) {
            row.columns.push_back({attribute, {group.description}});
          }
        }
        rows.push_back(std::move(row));
      }
    }
    return S_OK;
  }

 private:
  DirectoryContents contents_;
};

}  // namespace

// Each open reads the directory afresh, and before looking at the path, so an unreadable directory
// is reported even for a malformed path. The object is set only on success.
HResult adsOpenObject(std::string_view path, std::unique_ptr<DirectoryObject>& object) {
  DirectoryContents contents;
  if (readDirectory(contents) != ERROR_SUCCESS) {
    return HRESULT_SERVER_NOT_OPERATIONAL;
  }
  if (!path.starts_with(kLdapPrefix)) {
    return E_ADS_BAD_PATHNAME;
  }
  const std::string_view name = path.substr(kLdapPrefix.size());
  const std::string context = contents.namingContext();
  if (equalsNoCase(name, "rootDSE")) {
    object = std::make_unique<RootDse>(context);
    return S_OK;
  }
  if (!context.empty() && equalsNoCase(name, context)) {
    // The relative name is the first component, "DC=corp" of "DC=corp,DC=com"; with a single
    // component it is the whole context.
    object =
        std::make_unique<DomainObject>(context.substr(0, context.find(',')), contents.mixed_mode);
    return S_OK;
  }
  for (const DirectoryUser& user : contents.users) {
    if (equalsNoCase(path, userPath(contents, user))) {
      object = std::make_unique<UserObject>(user.name, tokenGroups(contents, user));
      return S_OK;
    }
  }
  return E_ADS_BAD_PATHNAME;
}

// Only the domain root can be searched; a path to a user or to rootDSE is refused.
HResult adsOpenSearch(std::string_view path, std::unique_ptr<DirectorySearch>& search) {
  DirectoryContents contents;
  if (readDirectory(contents) != ERROR_SUCCESS) {
    return HRESULT_SERVER_NOT_OPERATIONAL;
  }
  const std::string context = contents.namingContext();
  if (!path.starts_with(kLdapPrefix) || context.empty() ||
      !equalsNoCase(path.substr(kLdapPrefix.size()), context)) {
    return E_ADS_BAD_PATHNAME;
  }
  // The contents are moved, not copied, so they must not be used after this; the context was built
  // earlier for that comparison.
  search = std::make_unique<DomainSearch>(std::move(contents));
  return S_OK;
}

}  // namespace oslayer::security
