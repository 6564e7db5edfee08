// Accounts from the system's user database (getpwuid_r). Local accounts have the machine as
// their domain: the short host name in upper case, as the platform prints a computer name.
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

Status lookupAccount(std::uint32_t uid, std::string& name, std::size_t name_capacity,
                     std::string& domain, std::size_t domain_capacity) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  passwd record{};
  passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwuid_r(static_cast<uid_t>(uid), &record, buffer.data(), buffer.size(),
                               &found)) == ERANGE &&
         buffer.size() < kMaxUserRecordBytes) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0) {
    return detail::statusFromErrno(error);
  }
  if (found == nullptr || record.pw_name == nullptr || record.pw_name[0] == '\0') {
    return ERROR_NONE_MAPPED;
  }
  std::string account = record.pw_name;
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

}  // namespace oslayer::host
