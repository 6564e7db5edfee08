// vexlo/pages/network_adapter_text.h
//
// The two text forms of one address of a network adapter, as the destinations
// page offers it in its host-address selector: the option value, from which a
// post rebuilds the adapter, and the option label the administrator reads. The
// value is "name|description|DHCP digit|address"; the label "description
// DHCP-word address".
//
// Thread: no state; any thread.
#pragma once

#include <string>

#include "vexlo/foundation/network_adapter.h"

namespace Vexlo {

struct NetworkAdapterText {
  enum Form { kOptionValue, kOptionLabel };

  // "G|D|1|10.1.2.3" for a DHCP adapter named G, described D. Throws
  // ValidationException as checkComplete does.
  static std::string optionValue(const NetworkAdapter& adapter, const std::string& address);
  // "D DHCP 10.1.2.3", "D STATIC 10.1.2.3", or "D  10.1.2.3" when DHCP is
  // unknown. Throws as optionValue. The label is plain text: the page escapes
  // it.
  static std::string optionLabel(const NetworkAdapter& adapter, const std::string& address);
  // True when the record can be shown for `address`; throws ValidationException
  // naming the first missing part (address, name, description).
  static bool checkComplete(const NetworkAdapter& adapter, const std::string& address);
  // The shared formatter of both forms; no check.
  static std::string toText(const NetworkAdapter& adapter, const std::string& address, Form form);
  // Fills `adapter` from an option value: name, description and DHCP state as
  // they come, and exactly one IPv4 address. Throws ValidationException with a
  // text for the user when the text is not an option value or its address is no
  // IPv4 address; the parts read before the failure stay in `adapter`.
  static void parseOptionValue(NetworkAdapter& adapter, const std::string& text);
};

}  // namespace Vexlo
