// The account interfaces over the system's user, group and shadow databases and
// the emulated domain directory.
#include "oslayer/security/accounts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <strings.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "oslayer/host/host.h"
#include "oslayer/security/directory.h"

namespace oslayer::security {
namespace {

// Converts between shadow's day counts and the seconds the account structures carry.
constexpr std::uint32_t kSecondsPerDay = 86400;
// shadow's "no limit" for the maximum age, as passwd(1) writes it.
constexpr long kShadowNoMaximum = 99999;
// Ceiling for the buffer in walk(). Doubling from 4096 reaches it after eight steps; a record that
// still does not fit ends the walk with ERROR_ACCESS_DENIED instead of growing without bound.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

// The size test comes first so that strncasecmp stays inside both views, which need not end in a
// null character.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A copy of the passwd fields used here. The strings are owned because the pointers in a passwd
// record lead into walk()'s buffer, which the next record overwrites.
struct UserEntry {
  std::string name;
  std::string gecos;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// `members` holds just the names the group record lists. Users who have the group as their primary
// one are found by comparing `gid`, as netLocalGroupGetMembers does.
struct GroupEntry {
  std::string name;
  std::uint32_t gid = 0;
  std::vector<std::string> members;
};

struct FileCloser {
  // unique_ptr skips the deleter for a null pointer, so a failed fopen does not reach fclose.
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The name service's enumeration state is one per process.
std::mutex& enumerationMutex() {
  // Function-local, so it is initialised once, on first use, even with concurrent callers. It
  // protects only code that takes it: a direct getpwent loop elsewhere in the process would still
  // move the shared position.
  static std::mutex mutex;
  return mutex;
}

// Calls `next(record, buffer, size, found)` until the end, growing the buffer
// on ERANGE.
template <class Record, class Next, class Take>
Status walk(Next next, Take take) {
  // Strings in a record point into this buffer, so `take` has to copy what it keeps before it
  // returns.
  std::vector<char> buffer(4096);
  while (true) {
    Record record{};
    Record* found = nullptr;
    const int error = next(&record, buffer.data(), buffer.size(), &found);
    // The same call is repeated with twice the space, so `next` must not treat a record answered
    // with ERANGE as delivered. At the size limit ERANGE falls through to the error return below.
    if (error == ERANGE && buffer.size() < kMaxRecordBytes) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // Two ways to say "no more": the file and enumeration readers return ENOENT, the look-up
    // lambdas return 0 with a null `found`. Both are success, so an empty database is not an
    // error.
    if (error == ENOENT || (error == 0 && found == nullptr)) {
      return ERROR_SUCCESS;
    }
    if (error != 0) {
      // Entries already handed to `take` stay with the caller, which has to go by the status and
      // not by what was collected.
      return ERROR_ACCESS_DENIED;
    }
    take(*found);
  }
}

Status openSource(const std::filesystem::path& path, FilePtr& file) {
  // The "e" opens the file close-on-exec, so a child process started meanwhile does not inherit a
  // descriptor on an account database.
  file.reset(std::fopen(path.c_str(), "re"));
  return file ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

Status readUsers(const AccountSources& sources, std::vector<UserEntry>& users) {
  users.clear();
  const auto take = [&users](const passwd& record) {
    if (record.pw_name != nullptr && record.pw_name[0] != '\0') {
      users.push_back({record.pw_name, record.pw_gecos != nullptr ? record.pw_gecos : "",
                       static_cast<std::uint32_t>(record.pw_uid),
                       static_cast<std::uint32_t>(record.pw_gid)});
    }
  };
  // A path in `sources` replaces the name service entirely: the enumeration below is not consulted
  // as well, and its lock is not needed because the stream is private to this call.
  if (!sources.passwd.empty()) {
    FilePtr file;
    if (const Status status = openSource(sources.passwd, file); status != ERROR_SUCCESS) {
      return status;
    }
    return walk<passwd>(
        [&file](passwd* record, char* buffer, std::size_t size, passwd** found) {
          return ::fgetpwent_r(file.get(), record, buffer, size, found);
        },
        take);
  }
  // Held from setpwent to endpwent, since a second enumeration in between would rewind or advance
  // the position and make this one repeat or lose users.
  std::lock_guard lock(enumerationMutex());
  ::setpwent();
  const Status status = walk<passwd>(::getpwent_r, take);
  ::endpwent();
  return status;
}

// The first line of a colon-separated database whose first field is `name`, without parsing the
// others: a look-up of one account in a database of thousands is one pass over its text.
bool findLine(std::FILE* file, std::string_view name, std::string& line) {
  char* text = nullptr;
  std::size_t capacity = 0;
  bool found = false;
  // `found` is tested before getline, so reading stops at the match. getline reuses and enlarges
  // `text`, which therefore has to be freed once after the loop, even when no line was read.
  for (ssize_t length; !found && (length = ::getline(&text, &capacity, file)) >= 0;) {
    const std::string_view candidate(text, static_cast<std::size_t>(length));
    // The colon must follow directly, so "ann" matches "ann:x:1000:" but not "anna:x:1001:". The
    // size comparison also keeps the index of that colon inside the line.
    if (candidate.size() > name.size() && candidate.starts_with(name) &&
        candidate[name.size()] == ':') {
      // The copy keeps the newline if the line had one; readShadow strips it, readUser leaves it
      // to the stream parser.
      line.assign(candidate);
      found = true;
    }
  }
  std::free(text);
  return found;
}

// The user of exactly that name: through the name service's own look-up by name, or the first
// entry of the passwd file the sources name. Success with nullopt when there is none.
Status readUser(const AccountSources& sources, std::string_view name,
                std::optional<UserEntry>& user) {
  user.reset();
  const auto take = [&user](const passwd& record) {
    user = UserEntry{record.pw_name, record.pw_gecos != nullptr ? record.pw_gecos : "",
                     static_cast<std::uint32_t>(record.pw_uid),
                     static_cast<std::uint32_t>(record.pw_gid)};
  };
  // No account name holds a field or line separator.
  if (name.empty() || name.find_first_of(std::string_view(":\n\0", 3)) != std::string_view::npos) {
    // Without this check a name such as "ann:x" could match the start of a line in findLine, and
    // one with a null character would be cut short by c_str() in the getpwnam_r branch.
    return ERROR_SUCCESS;
  }
  if (!sources.passwd.empty()) {
    FilePtr file;
    if (const Status status = openSource(sources.passwd, file); status != ERROR_SUCCESS) {
      return status;
    }
    std::string line;
    if (!findLine(file.get(), name, line)) {
      return ERROR_SUCCESS;
    }
    // Lets fgetpwent_r parse the single line found. The stream reads from `line` itself, so `line`
    // must outlive it; being declared earlier, it is destroyed later. The size is not zero,
    // because a match holds at least the name and a colon.
    FilePtr one(::fmemopen(line.data(), line.size(), "r"));
    if (!one) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    return walk<passwd>(
        [&one](passwd* record, char* buffer, std::size_t size, passwd** found) {
          return ::fgetpwent_r(one.get(), record, buffer, size, found);
        },
        take);
  }
  const std::string wanted(name);
  return walk<passwd>(
      [&wanted, done = false](passwd* record, char* buffer, std::size_t size,
                              passwd** found) mutable {
        if (done) {
          *found = nullptr;
          return 0;
        }
        const int error = ::getpwnam_r(wanted.c_str(), record, buffer, size, found);
        // After ERANGE `done` stays false, which lets walk() ask again with a larger buffer. Any
        // other answer is final.
        done = error != ERANGE;
        // Some name services report an unknown user as ENOENT or ESRCH. Returned as 0 with a null
        // `found`, they become success without a user; other errors reach the caller as a failure.
        return error == ENOENT || error == ESRCH ? 0 : error;
      },
      take);
}

Status readGroups(const AccountSources& sources, std::vector<GroupEntry>& groups) {
  groups.clear();
  const auto take = [&groups](const group& record) {
    if (record.gr_name == nullptr || record.gr_name[0] == '\0') {
      return;
    }
    GroupEntry entry{record.gr_name, static_cast<std::uint32_t>(record.gr_gid), {}};
    // gr_mem is an array ended by a null pointer. Empty names are dropped here so that they do not
    // become members with nothing after the backslash.
    for (char** member = record.gr_mem; member != nullptr && *member != nullptr; ++member) {
      if ((*member)[0] != '\0') {
        entry.members.emplace_back(*member);
      }
    }
    groups.push_back(std::move(entry));
  };
  if (!sources.group.empty()) {
    FilePtr file;
    if (const Status status = openSource(sources.group, file); status != ERROR_SUCCESS) {
      return status;
    }
    return walk<group>(
        [&file](group* record, char* buffer, std::size_t size, group** found) {
          return ::fgetgrent_r(file.get(), record, buffer, size, found);
        },
        take);
  }
  // The same mutex as for users, so user and group enumerations also exclude each other.
  // netLocalGroupGetMembers reads groups and then users, which works because each reader releases
  // the lock on return; holding it across both calls would deadlock.
  std::lock_guard lock(enumerationMutex());
  ::setgrent();
  const Status status = walk<group>(::getgrent_r, take);
  ::endgrent();
  return status;
}

// Dates and ages are in days, dates counted from 1970. -1 stands for an empty field, so
// applyShadow can tell "not set" from 0, which has a meaning of its own for `last_change`.
struct ShadowEntry {
  std::string hash;
  long last_change = -1;
  long maximum = -1;
  long expire = -1;
};

// The shadow entry of `name`: ERROR_ACCESS_DENIED when the database cannot be
// read, success with nullopt when it holds no entry for the name.
Status readShadow(const AccountSources& sources, std::string_view name,
                  std::optional<ShadowEntry>& entry) {
  entry.reset();
  FilePtr file;
  // Unlike users and groups, shadow entries come from a file even when `sources` names none, so
  // the process needs read permission on it.
  const std::filesystem::path path = sources.shadow.empty() ? "/etc/shadow" : sources.shadow;
  if (const Status status = openSource(path, file); status != ERROR_SUCCESS) {
    return status;
  }
  std::string line;
  if (!findLine(file.get(), name, line)) {
    return ERROR_SUCCESS;
  }
  // getline leaves the newline in place; sgetspent_r is given the text of one entry alone.
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  return walk<spwd>(
      [&line, done = false](spwd* record, char* buffer, std::size_t size, spwd** found) mutable {
        if (done) {
          *found = nullptr;
          return 0;
        }
        // Parses the string, not a file, so every call would yield the same entry; `done` ends the
        // walk after the first final answer, as in readUser.
        const int error = ::sgetspent_r(line.c_str(), record, buffer, size, found);
        done = error != ERANGE;
        return error == ERANGE ? error : 0;  // an entry that does not parse is none
      },
      [&](const spwd& record) {
        // The parsed name is compared again, so an entry is accepted only if the parser agrees
        // with findLine on whose it is.
        if (record.sp_namp != nullptr && name == record.sp_namp) {
          entry = ShadowEntry{record.sp_pwdp != nullptr ? record.sp_pwdp : "", record.sp_lstchg,
                              record.sp_max, record.sp_expire};
        }
      });
}

// The last logon of `uid` in the login records; 0 when they hold none.
std::uint32_t lastLogon(const AccountSources& sources, std::uint32_t uid) {
  const std::filesystem::path path = sources.lastlog.empty() ? "/var/log/lastlog" : sources.lastlog;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing or unreadable login record is reported as "no logon known", so it does not make
    // netUserGetInfo fail.
    return 0;
  }
  struct lastlog record {};
  // The file is an array of fixed-size records indexed by uid. With records of 292 bytes, uid 1000
  // starts at byte 292000.
  const off_t offset = static_cast<off_t>(uid) * static_cast<off_t>(sizeof(record));
  const ssize_t got = ::pread(fd, &record, sizeof(record), offset);
  ::close(fd);
  // A uid beyond the end of the file gives a short read, and one inside a gap of the sparse file
  // reads as zeros; both come out as 0.
  if (got != static_cast<ssize_t>(sizeof(record)) || record.ll_time <= 0) {
    return 0;
  }
  return static_cast<std::uint32_t>(record.ll_time);
}

std::uint32_t nowSeconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// The flag bits and times a shadow entry gives (the mapping oslayer/README.md
// lists).
void applyShadow(const ShadowEntry& shadow, UserInfo2& info) {
  const std::uint32_t now = nowSeconds();
  // Whole days since 1970 in UTC, the unit of the shadow fields, so the comparisons below change
  // at midnight UTC.
  const long today = static_cast<long>(now / kSecondsPerDay);
  info.flags = UF_NORMAL_ACCOUNT;
  // Locking with passwd or usermod puts "!" in front of the hash. Other unusable values, such as
  // "*", do not set this flag.
  if (shadow.hash.starts_with('!')) {
    info.flags |= UF_LOCKOUT;
  }
  if (shadow.hash.empty()) {
    info.flags |= UF_PASSWD_NOTREQD;
  }
  // An empty field and anything from 99999 up both mean no limit, and this also switches off the
  // age comparison below.
  const bool no_maximum = shadow.maximum < 0 || shadow.maximum >= kShadowNoMaximum;
  if (no_maximum) {
    info.flags |= UF_DONT_EXPIRE_PASSWD;
  }
  // A last change of 0 is the administrator's "change at next logon".
  if (shadow.last_change == 0 ||
      (!no_maximum && shadow.last_change > 0 && today > shadow.last_change + shadow.maximum)) {
    // The last permitted day still counts as valid: with a last change on day 20000 and a maximum
    // of 90, the password is expired from day 20091 on, not on day 20090.
    info.flags |= UF_PASSWORD_EXPIRED;
  }
  // The expiry day itself already counts as expired, unlike the password's last day above.
  if (shadow.expire >= 0 && today >= shadow.expire) {
    info.flags |= UF_ACCOUNTDISABLE;
  }
  if (shadow.last_change > 0) {
    const std::uint64_t changed = static_cast<std::uint64_t>(shadow.last_change) * kSecondsPerDay;
    // A change date in the future, for instance after the clock was set back, gives age 0 instead
    // of wrapping to a huge unsigned number.
    info.password_age = changed < now ? static_cast<std::uint32_t>(now - changed) : 0;
  }
  if (shadow.expire >= 0) {
    const std::uint64_t expires = static_cast<std::uint64_t>(shadow.expire) * kSecondsPerDay;
    // A date too far ahead is held one below TIMEQ_FOREVER, so an account with an expiry date is
    // not reported as one that does not expire.
    info.acct_expires =
        expires < TIMEQ_FOREVER ? static_cast<std::uint32_t>(expires) : TIMEQ_FOREVER - 1;
  }
}

// GECOS "full name,room,phone,...": the full name and the rest as the comment.
void splitGecos(const std::string& gecos, std::string& full_name, std::string& comment) {
  const auto comma = gecos.find(',');
  // Without a comma the position is npos and substr returns the whole text. "Test User,12,555,,"
  // gives the name "Test User" and the comment "12,555".
  full_name = gecos.substr(0, comma);
  comment = comma == std::string::npos ? "" : gecos.substr(comma + 1);
  while (!comment.empty() && comment.back() == ',') {
    comment.pop_back();  // the empty fields chfn leaves
  }
}

// Which machine a server name names: the local one (nullptr controller,
// success), a controller of the directory, or none (ERROR_BAD_NETPATH).
Status resolveServer(std::string_view server, DirectoryContents& directory, bool& local) {
  // `directory` is filled only for a non-empty server name. A caller that wants domain data for
  // the local machine has to read the store itself, as lookupAccountNameOn does.
  local = server.empty();
  if (local) {
    return ERROR_SUCCESS;
  }
  if (readDirectory(directory) != ERROR_SUCCESS || directory.controller(server) == nullptr) {
    // An unreadable store, a host without a domain and an unknown server name all give this one
    // status.
    return ERROR_BAD_NETPATH;
  }
  return ERROR_SUCCESS;
}

bool readNumber(std::string_view text, long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "90" is accepted while "90d" and an empty text are
  // refused.
  return error == std::errc() && end == text.data() + text.size();
}

std::uint32_t daysToSeconds(long days) {
  // Negative and "no limit" values become TIMEQ_FOREVER. A caller for whom a negative number means
  // something else must handle it first, as the minimum age does in netUserModalsGet.
  if (days < 0 || days >= kShadowNoMaximum) {
    return TIMEQ_FOREVER;
  }
  // Multiplied in 64 bits and then capped: 90 days give 7776000, while 99998 days would be
  // 8639827200, which 32 bits cannot hold, and become TIMEQ_FOREVER - 1.
  return static_cast<std::uint32_t>(
      std::min<long long>(static_cast<long long>(days) * kSecondsPerDay, TIMEQ_FOREVER - 1));
}

template <class Entry, class Source, class Fill>
Status page(const std::vector<Source>& all, std::uint32_t index, std::uint32_t entries_requested,
            std::vector<Entry>& entries, Fill fill) {
  entries.clear();
  // Zero entries could make no progress, and a caller looping on ERROR_MORE_DATA would not end.
  if (entries_requested == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  std::uint32_t position = index;
  // Of five items, index 0 with two requested returns items 0 and 1 and ERROR_MORE_DATA. An index
  // at or past the end returns success with no entries.
  for (; position < all.size() && entries.size() < entries_requested; ++position) {
    Entry entry;
    fill(all[position], entry);
    // Set after `fill`, so the callback cannot override it. It is the index to pass in the next
    // call to continue behind this entry: 2 for the item at position 1.
    entry.next_index = position + 1;
    entries.push_back(std::move(entry));
  }
  return position < all.size() ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

// The entry of exactly that name (the databases compare names exactly); null when none.
template <class Entry>
const Entry* findNamed(const std::vector<Entry>& entries, std::string_view name) {
  // The first of several equal names wins. The pointer leads into `entries` and is valid only
  // while that vector is unchanged.
  for (const Entry& entry : entries) {
    if (entry.name == name) {
      return &entry;
    }
  }
  return nullptr;
}

std::string machineDomain() {
  std::string name;
  std::string domain;
  // Takes the domain part reported for uid 0 as the machine's name. If that look-up fails the
  // result is empty, and member names then begin with the backslash.
  if (host::lookupAccount(0, name, 256, domain, 256) != ERROR_SUCCESS) {
    return {};
  }
  return domain;
}

}  // namespace

Status netUserModalsGet(std::string_view server, UserModalsInfo0& info,
                        const AccountSources& sources) {
  info = UserModalsInfo0{};
  DirectoryContents directory;
  bool local = true;
  if (const Status status = resolveServer(server, directory, local); status != ERROR_SUCCESS) {
    return status;
  }
  if (!local) {
    // A directory without a maximum age passes -1, which becomes TIMEQ_FOREVER. The other fields
    // keep their defaults, because the store holds only this one setting.
    info.max_passwd_age = daysToSeconds(
        directory.max_password_age_days ? static_cast<long>(*directory.max_password_age_days) : -1);
    return NERR_Success;
  }
  const std::filesystem::path path =
      sources.login_defs.empty() ? "/etc/login.defs" : sources.login_defs;
  std::ifstream in(path);
  if (!in) {
    // A missing settings file is no error: the defaults set at the top are the answer. Only a
    // refused open is reported.
    return errno == EACCES ? ERROR_ACCESS_DENIED : NERR_Success;
  }
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') {
      continue;
    }
    const auto blank = line.find_first_of(" \t", first);
    const auto value_start = line.find_first_not_of(" \t", blank);
    // Both positions are checked before use, since a key without a value leaves one of them at
    // npos and the views below would then reach past the line.
    if (blank == std::string::npos || value_start == std::string::npos) {
      continue;
    }
    const std::string_view key(line.data() + first, blank - first);
    std::string_view value(line.data() + value_start, line.size() - value_start);
    // Cuts at the first blank or carriage return, so trailing text or a Windows line ending does
    // not make the number unreadable.
    value = value.substr(0, value.find_first_of(" \t\r"));
    long number = 0;
    if (!readNumber(value, number)) {
      continue;
    }
    // When a key occurs more than once, the last readable value wins.
    if (key == "PASS_MAX_DAYS") {
      info.max_passwd_age = daysToSeconds(number);
    } else if (key == "PASS_MIN_DAYS") {
      // A negative minimum means no waiting time. daysToSeconds would turn it into TIMEQ_FOREVER,
      // the opposite.
      info.min_passwd_age = number < 0 ? 0 : daysToSeconds(number);
    } else if (key == "PASS_MIN_LEN" && number >= 0) {
      info.min_passwd_len = static_cast<std::uint32_t>(number);
    }
  }
  return NERR_Success;
}

Status netQueryDisplayInformation(std::string_view server, std::uint32_t index,
                                  std::uint32_t entries_requested,
                                  std::vector<NetDisplayUser>& entries,
                                  const AccountSources& sources) {
  entries.clear();
  DirectoryContents directory;
  bool local = true;
  if (const Status status = resolveServer(server, directory, local); status != ERROR_SUCCESS) {
    return status;
  }
  if (!local) {
    // The store is read afresh on every call, so `index` is a position in the list as it is now;
    // users added or removed between two pages shift the rest.
    return page(directory.users, index, entries_requested, entries,
                [](const DirectoryUser& user, NetDisplayUser& entry) {
                  entry.name = user.name;
                  entry.comment = user.comment;
                  entry.full_name = user.full_name;
                  entry.flags = user.flags | UF_NORMAL_ACCOUNT;
                  entry.user_id = user.rid;
                });
  }
  std::vector<UserEntry> users;
  if (const Status status = readUsers(sources, users); status != ERROR_SUCCESS) {
    return status;
  }
  return page(users, index, entries_requested, entries,
              [](const UserEntry& user, NetDisplayUser& entry) {
                entry.name = user.name;
                splitGecos(user.gecos, entry.full_name, entry.comment);
                // The shadow database is not read for a listing, so locked, disabled or expired
                // accounts look normal here; netUserGetInfo gives the full flags.
                entry.flags = UF_NORMAL_ACCOUNT;
                entry.user_id = user.uid;
              });
}

Status netQueryDisplayInformation(std::string_view server, std::uint32_t index,
                                  std::uint32_t entries_requested,
                                  std::vector<NetDisplayGroup>& entries, const AccountSources&) {
  entries.clear();
  DirectoryContents directory;
  bool local = true;
  if (const Status status = resolveServer(server, directory, local); status != ERROR_SUCCESS) {
    return status;
  }
  if (local) {
    // The local machine has no global groups to show, yet a count of zero is refused just as
    // page() refuses it for a controller.
    return entries_requested == 0 ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  }
  return page(directory.groups, index, entries_requested, entries,
              [](const DirectoryGroup& group, NetDisplayGroup& entry) {
                entry.name = group.name;
                entry.comment = group.description;
                entry.group_id = group.rid;
              });
}

Status netUserGetInfo(std::string_view server, std::string_view user, UserInfo2& info,
                      const AccountSources& sources) {
  info = UserInfo2{};
  DirectoryContents directory;
  bool local = true;
  if (const Status status = resolveServer(server, directory, local); status != ERROR_SUCCESS) {
    return status;
  }
  if (!local) {
    const DirectoryUser* found = directory.user(user);
    if (found == nullptr) {
      return NERR_UserNotFound;
    }
    info.name = found->name;
    info.full_name = found->full_name;
    info.comment = found->comment;
    info.flags = found->flags | UF_NORMAL_ACCOUNT;
    info.password_age = found->password_age;
    info.acct_expires = found->expires;
    info.user_id = found->rid;
    // The result is not null, as resolveServer has already found this server in the same
    // `directory`. The look-up uses the store's own spelling of the host, because `server` may
    // carry backslashes or differ in case from the map's key.
    const auto logon = found->last_logon.find(*directory.controller(server));
    // Logon times are kept per controller, so a user who logged on only through another one shows
    // 0 here.
    info.last_logon = logon == found->last_logon.end() ? 0 : logon->second;
    return NERR_Success;
  }
  std::optional<UserEntry> found;
  if (const Status status = readUser(sources, user, found); status != ERROR_SUCCESS) {
    return status;
  }
  if (!found) {
    return NERR_UserNotFound;
  }
  std::optional<ShadowEntry> shadow;
  // An unreadable shadow database fails the call before any field is filled, so a caller is not
  // given an account without its lock and expiry flags. A user merely lacking an entry continues.
  if (const Status status = readShadow(sources, found->name, shadow); status != ERROR_SUCCESS) {
    return status;
  }
  info.name = found->name;
  splitGecos(found->gecos, info.full_name, info.comment);
  info.user_id = found->uid;
  // Stands for a user without a shadow entry; applyShadow sets the flags anew for the others.
  info.flags = UF_NORMAL_ACCOUNT;
  if (shadow) {
    applyShadow(*shadow, info);
  }
  info.last_logon = lastLogon(sources, found->uid);
  return NERR_Success;
}

Status netLocalGroupEnum(std::string_view server, std::vector<LocalGroupInfo1>& groups,
                         std::uint32_t& entries_read, std::uint32_t& total_entries,
                         const AccountSources& sources) {
  groups.clear();
  entries_read = 0;
  total_entries = 0;
  if (!server.empty()) {
    return NERR_InvalidComputer;
  }
  std::vector<GroupEntry> all;
  if (const Status status = readGroups(sources, all); status != ERROR_SUCCESS) {
    return status;
  }
  for (GroupEntry& entry : all) {
    // The names are moved out, so `all` must not be used after this loop. The system's group
    // database has no description, hence the empty comment.
    groups.push_back({std::move(entry.name), {}});
  }
  entries_read = total_entries = static_cast<std::uint32_t>(groups.size());
  return NERR_Success;
}

Status netLocalGroupGetMembers(std::string_view server, std::string_view group,
                               std::vector<std::string>& members, const AccountSources& sources) {
  members.clear();
  if (!server.empty()) {
    return NERR_InvalidComputer;
  }
  std::vector<GroupEntry> groups;
  if (const Status status = readGroups(sources, groups); status != ERROR_SUCCESS) {
    return status;
  }
  const GroupEntry* found = findNamed(groups, group);
  if (found == nullptr) {
    return ERROR_NO_SUCH_ALIAS;
  }
  // Names listed in the group record come first, in file order, and are not checked against the
  // user database.
  std::vector<std::string> names = found->members;
  std::vector<UserEntry> users;
  if (const Status status = readUsers(sources, users); status != ERROR_SUCCESS) {
    return status;
  }
  for (const UserEntry& user : users) {
    // A primary group is recorded only in the user's own entry, so its users would be absent if
    // the group's list alone were used.
    if (user.gid == found->gid) {
      names.push_back(user.name);
    }
  }
  const std::string domain = machineDomain();
  for (const std::string& name : names) {
    std::string member = domain + "\\" + name;
    // A user can be listed in the group and also have it as primary group; the check keeps one
    // entry, at the place where the name came first.
    if (std::find(members.begin(), members.end(), member) == members.end()) {
      members.push_back(std::move(member));
    }
  }
  return NERR_Success;
}

Status netGroupGetUsers(std::string_view server, std::string_view group,
                        std::vector<std::string>& users) {
  users.clear();
  DirectoryContents directory;
  bool local = true;
  if (const Status status = resolveServer(server, directory, local); status != ERROR_SUCCESS) {
    return status;
  }
  // The local machine has no global groups, so an empty server name ends in NERR_GroupNotFound
  // whatever the group is called.
  const DirectoryGroup* found = local ? nullptr : directory.group(group);
  if (found == nullptr) {
    return NERR_GroupNotFound;
  }
  for (const std::string& member : found->members) {
    // Members that name no user in the store are left out, and the others are returned in the
    // spelling of their own user entry.
    if (const DirectoryUser* user = directory.user(member)) {
      users.push_back(user->name);
    }
  }
  return NERR_Success;
}

Status netGetDCName(std::string_view server, std::string_view, std::string& controller) {
  controller.clear();
  if (!server.empty()) {
    return NERR_InvalidComputer;
  }
  DirectoryContents directory;
  if (readDirectory(directory) != ERROR_SUCCESS) {
    return NERR_DCNotFound;
  }
  // front() relies on readDirectory succeeding only for a store with at least one controller. The
  // order in the store decides which is named, and the domain argument has no influence.
  controller = "\\\\" + directory.controllers.front();
  return NERR_Success;
}

Status dsRoleGetPrimaryDomainInformation(PrimaryDomainInfo& info) {
  info = PrimaryDomainInfo{};
  DirectoryContents directory;
  if (readDirectory(directory) != ERROR_SUCCESS) {
    // Any failure to read the store, not only its absence, is presented as a workgroup machine,
    // with the role left at its default.
    info.domain_flat_name = "WORKGROUP";
    return ERROR_SUCCESS;
  }
  info.machine_role = DsRole_RoleMemberWorkstation;
  info.domain_flat_name = directory.flat_name;
  info.domain_dns_name = directory.dns_name;
  return ERROR_SUCCESS;
}

Status dsGetDcName(std::uint32_t, DomainControllerInfo& info) {
  info = DomainControllerInfo{};
  DirectoryContents directory;
  if (readDirectory(directory) != ERROR_SUCCESS) {
    return ERROR_NO_SUCH_DOMAIN;
  }
  info.domain_controller_name = "\\\\" + directory.controllers.front();
  // The DNS name is preferred; a domain that has only a flat name is still reported under that.
  info.domain_name = directory.dns_name.empty() ? directory.flat_name : directory.dns_name;
  return ERROR_SUCCESS;
}

Status DcEnumeration::next(std::string& host_name) {
  // At the end `host_name` is left as it was, and further calls keep returning
  // ERROR_NO_MORE_ITEMS.
  if (position_ >= names_.size()) {
    return ERROR_NO_MORE_ITEMS;
  }
  host_name = names_[position_++];
  return ERROR_SUCCESS;
}

Status dsGetDcOpen(std::string_view domain_name, DcEnumeration& enumeration) {
  // Starts from an empty enumeration, so after a failed open next() ends at once instead of
  // continuing an earlier list.
  enumeration = DcEnumeration{};
  DirectoryContents directory;
  if (readDirectory(directory) != ERROR_SUCCESS ||
      !(equalsNoCase(domain_name, directory.dns_name) ||
        equalsNoCase(domain_name, directory.flat_name))) {
    return ERROR_NO_SUCH_DOMAIN;
  }
  // The names are copied, so a later change of the store does not affect an enumeration in
  // progress.
  enumeration.names_ = directory.controllers;
  return ERROR_SUCCESS;
}

Status lookupAccountNameOn(std::string_view server, std::string_view name, Sid& sid,
                           std::string& domain, SidNameUse& use) {
  DirectoryContents directory;
  bool local = true;
  if (const Status status = resolveServer(server, directory, local); status != ERROR_SUCCESS) {
    return status;
  }
  if (local) {
    // Local accounts take precedence: the domain is searched only when this look-up fails, so a
    // local name hides an equal one in the domain.
    if (lookupAccountName(name, sid, use) == ERROR_SUCCESS) {
      std::string found_name;
      std::size_t name_chars = 1024;
      std::size_t domain_chars = 1024;
      SidNameUse found_use = use;
      // The SID is translated back only to learn its domain. The use goes into a separate variable
      // so that this second look-up cannot change the one already found.
      if (lookupAccountSid(sid, found_name, name_chars, domain, domain_chars, found_use) !=
          ERROR_SUCCESS) {
        domain = machineDomain();
      }
      return ERROR_SUCCESS;
    }
    // resolveServer returned without reading the store for the empty server name, so it is loaded
    // here before the domain search.
    if (readDirectory(directory) != ERROR_SUCCESS) {
      return ERROR_NONE_MAPPED;
    }
  }
  std::string_view account = name;
  if (const auto slash = name.find('\\'); slash != std::string_view::npos) {
    // The prefix must be the flat name: in a domain CORP, "corp\alice" is searched as "alice",
    // whereas a prefix with the DNS name or another machine is not mapped.
    if (!equalsNoCase(name.substr(0, slash), directory.flat_name)) {
      return ERROR_NONE_MAPPED;
    }
    account = name.substr(slash + 1);
  }
  // Users are tried before groups, so a name held by both gives the user's SID. If no SID can be
  // formed for the user, the search goes on to the groups.
  if (const DirectoryUser* user = directory.user(account)) {
    if (const auto found = directory.sidOf(user->rid)) {
      sid = *found;
      domain = directory.flat_name;
      use = SidNameUse::User;
      return ERROR_SUCCESS;
    }
  }
  if (const DirectoryGroup* group = directory.group(account)) {
    if (const auto found = directory.sidOf(group->rid)) {
      sid = *found;
      domain = directory.flat_name;
      use = SidNameUse::Group;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NONE_MAPPED;
}

}  // namespace oslayer::security
