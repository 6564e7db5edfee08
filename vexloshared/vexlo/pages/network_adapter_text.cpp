// vexlo/pages/network_adapter_text.cpp
#include "vexlo/pages/network_adapter_text.h"

#include <boost/asio/ip/address_v4.hpp>

#include "vexlo/settings/host_validators.h"
#include "vexlo/settings/validators.h"

namespace Vexlo {

// Turns one address of a network adapter into an entry of a selection list, and reads a posted
// entry back into an adapter. Both texts of an entry pass the same completeness check and the same
// formatter, so they differ only in the form asked for. Reading takes the text apart from left to
// right in the order in which the formatter joined it, so the two must change together.
bool NetworkAdapterText::checkComplete(const NetworkAdapter& adapter, const std::string& address) {
  if (address.empty()) {
    throw ValidationException("NetworkAdapter : IP not given");
  }
  if (adapter.name.empty()) {
    throw ValidationException("NetworkAdapter : Name not given");
  }
  if (adapter.description.empty()) {
    throw ValidationException("NetworkAdapter : Description not given");
  }
  return true;
}

std::string NetworkAdapterText::toText(const NetworkAdapter& adapter, const std::string& address,
                                       Form form) {
  if (form == kOptionValue) {
    // An indeterminate tribool is false in both tests, plain and negated, so the third arm is
    // reached exactly when the DHCP state is unknown.
    const char* digit = adapter.dhcpEnabled ? "1" : !adapter.dhcpEnabled ? "0" : "2";
    return adapter.name + "|" + adapter.description + "|" + digit + "|" + address;
  }
  const char* word = adapter.dhcpEnabled ? "DHCP" : !adapter.dhcpEnabled ? "STATIC" : "";
  return adapter.description + " " + word + " " + address;
}

std::string NetworkAdapterText::optionValue(const NetworkAdapter& adapter,
                                            const std::string& address) {
  checkComplete(adapter, address);
  return toText(adapter, address, kOptionValue);
}

std::string NetworkAdapterText::optionLabel(const NetworkAdapter& adapter,
                                            const std::string& address) {
  checkComplete(adapter, address);
  return toText(adapter, address, kOptionLabel);
}

void NetworkAdapterText::parseOptionValue(NetworkAdapter& adapter, const std::string& text) {
  // Each part up to the next bar; a missing bar or an empty part means the text
  // is no option.
  std::size_t start = 0;
  const auto nextPart = [&](const char* message) {
    const std::size_t bar = text.find('|', start);
    if (bar == std::string::npos || bar == start) {
      throw ValidationException(message);
    }
    std::string part = text.substr(start, bar - start);
    start = bar + 1;
    return part;
  };
  adapter.name = nextPart("Invalid NetworkAdapter : name not found");
  adapter.description = nextPart("Invalid NetworkAdapter : description not found");
  const std::string dhcp = nextPart("Invalid NetworkAdapter : DHCP information not found");
  // Any other non-empty text, "2" among them, reads as unknown and is not refused.
  adapter.dhcpEnabled = dhcp == "1"   ? boost::logic::tribool(true)
                        : dhcp == "0" ? boost::logic::tribool(false)
                                      : boost::logic::tribool(boost::logic::indeterminate);
  // No bar follows the address, so it is the rest of the text; for "G|D|1|" start equals the size,
  // 6, and nothing is left.
  if (start >= text.size()) {
    throw ValidationException("Invalid NetworkAdapter : IP not found");
  }
  HostValidator check(HostValidator::kIPv4, false);
  check.setText(text.substr(start));
  check.validate();
  // The check accepts IPv4 only; the parse below cannot refuse what it passed,
  // but a refusal would still be the user's text, so it is reported as one.
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(check.getValue(), error);
  if (error) {
    throw ValidationException("Invalid IPv4 address: " + check.getValue() + ": " + error.message());
  }
  // Reached only when every check has passed; it replaces all addresses the adapter held before.
  adapter.addresses.assign(1, boost::asio::ip::address(address));
}

}  // namespace Vexlo
