// The agent program. Until the service runtime exists it prints what it knows of itself and of
// the host it runs on.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "vexlo/platform/system.h"

namespace {

template <typename Addresses>
std::string joinAddresses(const Addresses& addresses) {
  std::string line;
  for (const auto& address : addresses) {
    line += (line.empty() ? "" : " ") + address.to_string();
  }
  return line;
}

void printAddresses(Vexlo::System& system) {
  std::cout << "IP addresses: " << joinAddresses(system.getIpAddresses(true)) << "\n";
  std::string macs;
  try {
    for (const std::string& mac : system.getMacAddresses()) {
      macs += (macs.empty() ? "" : " ") + mac;
    }
  } catch (const std::runtime_error& error) {
    macs = error.what();
  }
  std::cout << "MAC addresses: " << macs << "\n";
  for (const auto& adapter : system.getNetworkAdapters(true)) {
    std::cout << "Adapter " << adapter.name << ": " << adapter.description << ", DHCP "
              << (adapter.dhcpEnabled ? "on" : "off") << ", " << joinAddresses(adapter.addresses)
              << "\n";
  }
}

}  // namespace

int main() {
  Vexlo::System& system = *Vexlo::System::instance();
  std::cout << "VexloWEC Version " << VEXLO_VERSION << "\n";
  std::cout << "Host name: " << system.getFullHostName() << "\n";
  std::cout << "Operating system: " << system.getOsName() << "\n";
  std::cout << "Process user: " << system.getProcessUser() << "\n";
  try {
    printAddresses(system);
  } catch (const std::exception& error) {
    std::cerr << "Cannot list the adapters: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
