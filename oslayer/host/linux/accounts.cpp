// Accounts from the system's user and group databases (getpwuid_r, getgrgid_r). Local accounts
// have the machine as their domain: the short host name in upper case, as the platform prints a
// computer name.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "oslayer/host/host.h"
#include "oslayer/host/linux/errno_status.h"

namespace oslayer::host {
namespace {

constexpr std::size_t kMaxUserRecordBytes = 1 << 20;

Status machineDomain(std::string& domain) {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') {
    return ERROR_GEN_FAILURE;
  }
  domain = host;
  domain.erase(std::min(domain.find('.'), domain.size()));
  for (char& c : domain) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::uint32_t processUserId() { return static_cast<std::uint32_t>(::geteuid()); }

namespace {

// Looks `id` up with `get` (getpwuid_r or getgrgid_r), growing the buffer as the database asks,
// and gives the record's name (`name_of`) and the machine's domain.
template <typename Record, typename Id, typename Get, typename NameOf>
Status lookupName(Id id, Get get, NameOf name_of, std::string& name, std::size_t name_capacity,
                  std::string& domain, std::size_t domain_capacity) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  Record record{};
  Record* found = nullptr;
  int error = 0;
  while ((error = get(id, &record, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kMaxUserRecordBytes) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0) {
    return detail::statusFromErrno(error);
  }
  const char* found_name = found == nullptr ? nullptr : name_of(record);
  if (found_name == nullptr || found_name[0] == '\0') {
    return ERROR_NONE_MAPPED;
  }
  std::string account = found_name;
  std::string machine;
  if (const Status status = machineDomain(machine); status != ERROR_SUCCESS) {
    return status;
  }
  if (account.size() + 1 > name_capacity || machine.size() + 1 > domain_capacity) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  name = std::move(account);
  domain = std::move(machine);
  return ERROR_SUCCESS;
}

}  // namespace

Status lookupAccount(std::uint32_t uid, std::string& name, std::size_t name_capacity,
                     std::string& domain, std::size_t domain_capacity) {
  return lookupName<passwd>(
      static_cast<uid_t>(uid), ::getpwuid_r, [](const passwd& record) { return record.pw_name; },
      name, name_capacity, domain, domain_capacity);
}

Status lookupGroup(std::uint32_t gid, std::string& name, std::size_t name_capacity,
                   std::string& domain, std::size_t domain_capacity) {
  return lookupName<group>(
      static_cast<gid_t>(gid), ::getgrgid_r, [](const group& record) { return record.gr_name; },
      name, name_capacity, domain, domain_capacity);
}

}  // namespace oslayer::host
