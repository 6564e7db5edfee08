// The computer's DNS name: gethostname completed by the resolver's canonical name, as
// `hostname -f` does it.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "oslayer/host/host.h"

namespace oslayer::host {

Status computerNameDnsFullyQualified(std::string& name) {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') {
    return ERROR_GEN_FAILURE;
  }
  name = host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  // A host the resolver does not know keeps its plain name, as a machine without a DNS suffix.
  if (::getaddrinfo(host, nullptr, &hints, &result) == 0) {
    if (result != nullptr && result->ai_canonname != nullptr && result->ai_canonname[0] != '\0') {
      name = result->ai_canonname;
    }
    ::freeaddrinfo(result);
  }
  return ERROR_SUCCESS;
}

}  // namespace oslayer::host
