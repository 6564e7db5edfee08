// vexlo/foundation/network_adapter.h
//
// One network adapter as host facts report it: its GUID name, a readable description, whether its
// address came from DHCP, and its IPv4 addresses in order.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/logic/tribool.hpp>

namespace Vexlo {

struct NetworkAdapter {
  std::string name = "00000000-0000-0000-0000-000000000000";
  std::string description;
  boost::logic::tribool dhcpEnabled = boost::logic::indeterminate;
  std::vector<boost::asio::ip::address> addresses;
};

}  // namespace Vexlo
