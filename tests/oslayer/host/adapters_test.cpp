// The adapter list against what the kernel shows in /sys/class/net and what `ip` reports.
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include "oslayer/host/host.h"
#include "support/net_interfaces.h"

namespace {

namespace host = oslayer::host;

// Linux interface types (the ARPHRD values) as sysfs shows them in an interface's type file.
constexpr int kArpLoopback = 772;
constexpr int kArpEthernet = 1;

// The adapter list leaves out the loopback interface, so the expected list has to do the same
// before the two are compared by position.
std::vector<vexlo_test::SysNetInterface> interfacesButLoopback() {
  std::vector<vexlo_test::SysNetInterface> interfaces;
  for (const auto& interface : vexlo_test::sysNetInterfaces()) {
    if (interface.type != kArpLoopback) {
      interfaces.push_back(interface);
    }
  }
  return interfaces;
}

// Writes bytes the way sysfs shows an address: {0x02, 0xab} becomes "02:ab". Only the first byte
// finds text empty and gets no colon. Four characters hold the longest piece, a colon, two digits
// and the closing zero.
std::string colonHex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof(pair), text.empty() ? "%02x" : ":%02x", byte);
    text += pair;
  }
  return text;
}

// Offers 1 MiB of room so that the size never decides the result. The check is an EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::vector<host::AdapterInfo> readAdapters() {
  std::vector<host::AdapterInfo> adapters;
  std::uint32_t bytes = 1 << 20;
  EXPECT_EQ(host::getAdaptersInfo(adapters, bytes), oslayer::ERROR_SUCCESS);
  return adapters;
}

// The two lists are compared by position, so this also checks the order. Addresses are compared as
// text: eight bytes take 16 digits and 7 colons, the 23 characters of 3 * 8 - 1, and a usual
// six-byte address of 17 characters passes uncut.
TEST(Adapters, ListTheInterfacesOfSysfsPermanentAddressesFirst) {
  const auto expected = interfacesButLoopback();
  const auto adapters = readAdapters();
  // Must stop the test on a mismatch, because the loop uses the same position in both lists.
  ASSERT_EQ(adapters.size(), expected.size());
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(adapters[i].interfaceName, expected[i].name);
    EXPECT_EQ(adapters[i].index, expected[i].index);
    EXPECT_EQ(adapters[i].permanentAddress, expected[i].permanentAddress);
    // Longer hardware addresses are cut to the eight bytes a record holds.
    EXPECT_EQ(colonHex(adapters[i].address), expected[i].address.substr(0, 3 * 8 - 1));
    // The kernel gives wireless interfaces the Ethernet type too, so the type alone cannot tell
    // them apart and the wireless flag decides.
    if (expected[i].type == kArpEthernet) {
      EXPECT_EQ(adapters[i].type,
                expected[i].wireless ? host::kAdapterTypeIeee80211 : host::kAdapterTypeEthernet);
    } else {
      EXPECT_NE(adapters[i].type, host::kAdapterTypeEthernet);
      EXPECT_NE(adapters[i].type, host::kAdapterTypeIeee80211);
    }
    // Searching backwards from position 0 can match only there, so this asks whether the
    // description begins with the interface name.
    EXPECT_EQ(adapters[i].description.rfind(expected[i].name, 0), 0u) << adapters[i].description;
  }
}

// The agent's identity is the first adapter's address: links whose address is drawn at boot
// (ifb, veth, bridges) must not come before the devices, whatever their index.
TEST(Adapters, OrderPutsPermanentAddressesFirstEachGroupByIndex) {
  // Input is given as pairs of index and permanent flag. In the first case 4 is the one permanent
  // address and moves ahead of 2 and 3; in the second 5 and 2 are permanent and come out as 2, 5,
  // followed by 3.
  const struct {
    const char* name;
    std::vector<std::pair<std::uint32_t, bool>> indexAndPermanent;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"RandomLinksBeforeTheDevice", {{2, false}, {3, false}, {4, true}}, {4, 2, 3}},
      {"TwoDevicesAndABridge", {{5, true}, {3, false}, {2, true}}, {2, 5, 3}},
      {"OnlyVirtualLinks", {{9, false}, {7, false}}, {7, 9}},
      {"OnlyDevices", {{4, true}, {1, true}}, {1, 4}},
      {"Empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<host::AdapterInfo> adapters;
    for (const auto& [index, permanent] : c.indexAndPermanent) {
      // Nothing but the index and the flag is set, so the order must follow from these two.
      host::AdapterInfo adapter;
      adapter.index = index;
      adapter.permanentAddress = permanent;
      adapters.push_back(adapter);
    }
    host::orderAdapters(adapters);
    std::vector<std::uint32_t> order;
    for (const auto& adapter : adapters) {
      order.push_back(adapter.index);
    }
    EXPECT_EQ(order, c.expected);
  }
}

TEST(Adapters, CarryTheIpv4AddressesAndLeaseFlagOfEachInterface) {
  auto expected = vexlo_test::ipv4AddressesByIndex();
  for (const auto& adapter : readAdapters()) {
    SCOPED_TRACE(adapter.interfaceName);
    // Adapters and expected addresses are matched by interface index, not by position in the list.
    const auto& want = expected[adapter.index];
    std::vector<std::string> got;
    for (const auto& entry : adapter.ipAddresses) {
      got.push_back(entry.address);
    }
    if (want.addresses.empty()) {
      EXPECT_EQ(got, std::vector<std::string>{"0.0.0.0"}) << "an unconnected adapter";
    } else {
      EXPECT_EQ(got, want.addresses);
    }
    EXPECT_EQ(adapter.dhcpEnabled, want.dynamic);
  }
}

// Reads the list twice and expects the same names at the same positions, so a name cannot be drawn
// anew on each call.
TEST(Adapters, NamesAreGuidTextsThatStayTheSame) {
  const auto first = readAdapters();
  const auto second = readAdapters();
  ASSERT_EQ(first.size(), second.size());
  const boost::regex guid(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})");
  // A set drops duplicates, so its size equals the number of adapters only when all names differ.
  std::set<std::string> names;
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_TRUE(boost::regex_match(first[i].adapterName, guid)) << first[i].adapterName;
    EXPECT_EQ(first[i].adapterName, second[i].adapterName);
    names.insert(first[i].adapterName);
  }
  EXPECT_EQ(names.size(), first.size()) << "each interface has its own name";
}

// The byte count works both ways: the caller passes the room it has and gets back the room needed.
TEST(Adapters, TooSmallARoomReportsTheRoomNeeded) {
  const auto count = static_cast<std::uint32_t>(interfacesButLoopback().size());
  // With no adapter there is no room too small, and 0 - 1 would wrap to 4294967295 in the unsigned
  // count below.
  if (count == 0) {
    GTEST_SKIP() << "this host has no interface but the loopback";
  }
  // Starts with one element so that the check for an empty list proves that a failed call clears
  // it.
  std::vector<host::AdapterInfo> adapters(1);
  std::uint32_t bytes = host::kAdapterRecordBytes * count - 1;
  EXPECT_EQ(host::getAdaptersInfo(adapters, bytes), oslayer::ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(bytes, host::kAdapterRecordBytes * count);
  EXPECT_TRUE(adapters.empty());
  // The reported size is passed back unchanged, which shows that exactly this much is enough.
  EXPECT_EQ(host::getAdaptersInfo(adapters, bytes), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(adapters.size(), count);
}

}  // namespace
