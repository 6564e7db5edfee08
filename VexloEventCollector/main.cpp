// The agent program. Until the service runtime exists it prints what it knows of itself and of
// the host it runs on.
#include <unistd.h>

#include <climits>
#include <iostream>

int main() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) {
    host[0] = '\0';
  }
  std::cout << "VexloWEC Version " << VEXLO_VERSION << "\n";
  std::cout << "Host name: " << host << "\n";
  return 0;
}
