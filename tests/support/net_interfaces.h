// tests/support/net_interfaces.h
//
// The network interfaces as the system's own tools show them, for tests that compare host facts
// with the real machine: /sys/class/net, and the IPv4 addresses that `ip` lists.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexlo_test {

struct SysNetInterface {
  std::string name;
  std::uint32_t index = 0;
  int type = 0;  // ARPHRD_* (1 Ethernet, 772 loopback)
  bool wireless = false;
  std::string address;  // "02:fc:00:00:00:01"
  bool permanentAddress = false;  // addr_assign_type 0 or a device behind the link
};

// Every interface of /sys/class/net in the adapter list's order: those with a permanent address
// first, each group in index order.
std::vector<SysNetInterface> sysNetInterfaces();

struct InterfaceIpv4 {
  std::vector<std::string> addresses;  // in the order `ip` lists them
  bool dynamic = false;                // `ip` marks one of them "dynamic"
};

// `ip -o -4 addr show`, by interface index. Throws std::runtime_error when ip cannot run.
std::map<std::uint32_t, InterfaceIpv4> ipv4AddressesByIndex();

}  // namespace vexlo_test
