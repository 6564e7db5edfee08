// The computer's DNS name: gethostname completed by the resolver's canonical name when that name
// really is the host's own with a domain added.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>
#include <string>
#include <string_view>

#include "oslayer/host/host.h"

namespace oslayer::host {
namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isLoopbackName(std::string_view name) {
  const std::string_view label = name.substr(0, name.find('.'));
  for (const std::string_view loopback : {"localhost", "ip6-localhost", "ip6-loopback"}) {
    if (equalNoCase(label, loopback)) {
      return true;
    }
  }
  return false;
}

struct NameCache {
  std::mutex mutex;
  std::string host;       // guarded by mutex
  std::string full_name;  // guarded by mutex
};

NameCache& nameCache() {
  static NameCache cache;
  return cache;
}

}  // namespace

std::string fullyQualifiedComputerName(std::string_view host, std::string_view canonical) {
  if (canonical.empty() || isLoopbackName(canonical) || canonical.size() < host.size() ||
      !equalNoCase(canonical.substr(0, host.size()), host)) {
    return std::string(host);
  }
  const std::string_view domain = canonical.substr(host.size());
  if (!domain.empty() && (domain.size() < 2 || domain.front() != '.')) {
    return std::string(host);  // "web10" is not "web1" completed
  }
  return std::string(canonical);
}

Status computerNameDnsFullyQualified(std::string& name) {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') {
    return ERROR_GEN_FAILURE;
  }
  // The resolver may wait on the network; the name rarely changes, so one answer per host name.
  NameCache& cache = nameCache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.host.empty() && cache.host == host) {
      name = cache.full_name;
      return ERROR_SUCCESS;
    }
  }
  std::string canonical;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  // A host the resolver does not know keeps its plain name, as a machine without a DNS suffix.
  if (::getaddrinfo(host, nullptr, &hints, &result) == 0) {
    if (result != nullptr && result->ai_canonname != nullptr) {
      canonical = result->ai_canonname;
    }
    ::freeaddrinfo(result);
  }
  name = fullyQualifiedComputerName(host, canonical);
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.host = host;
  cache.full_name = name;
  return ERROR_SUCCESS;
}

}  // namespace oslayer::host
