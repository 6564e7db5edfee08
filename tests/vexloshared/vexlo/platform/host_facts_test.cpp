// The rules that make host facts of the stand-in layer's answers, fed with answers the real
// machine does not give: excluded and unconnected addresses, other adapter types, a failed list.
#include "vexlo/platform/detail/host_facts.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>

namespace {

namespace host = oslayer::host;
using Vexlo::NetworkAdapter;

host::AdapterInfo adapter(std::string name, std::uint32_t type, std::vector<std::string> addresses,
                          bool dhcp = false,
                          std::vector<std::uint8_t> mac = {0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}) {
  host::AdapterInfo info;
  info.adapterName = "{" + name + "}";
  info.description = name + " (test)";
  info.interfaceName = std::move(name);
  info.type = type;
  info.dhcpEnabled = dhcp;
  info.address = std::move(mac);
  for (auto& address : addresses) {
    info.ipAddresses.push_back({std::move(address), "255.255.0.0"});
  }
  return info;
}

// One reported adapter: its name and address texts.
struct Reported {
  std::string name;
  std::vector<std::string> addresses;
  bool operator==(const Reported&) const = default;
};

std::vector<Reported> reported(const std::vector<NetworkAdapter>& adapters) {
  std::vector<Reported> result;
  for (const auto& adapter : adapters) {
    Reported entry{adapter.name, {}};
    for (const auto& address : adapter.addresses) {
      entry.addresses.push_back(address.to_string());
    }
    result.push_back(entry);
  }
  return result;
}

void PrintTo(const Reported& r, std::ostream* os) {
  *os << r.name << "[";
  for (const auto& a : r.addresses) {
    *os << a << " ";
  }
  *os << "]";
}

TEST(AdapterRules, ReportOnlyAddressesOutsideTheExcludedPrefixes) {
  struct Case {
    const char* name;
    std::vector<host::AdapterInfo> adapters;
    bool all;
    std::vector<Reported> expected;
  };
  const Case cases[] = {
      {"LinkLocalFirstWithAllAddresses",
       {adapter("a", host::kAdapterTypeEthernet, {"169.254.10.1", "10.0.0.5"})},
       true,
       {{"{a}", {"10.0.0.5"}}}},
      {"LinkLocalFirstWithoutAllAddresses",
       {adapter("a", host::kAdapterTypeEthernet, {"169.254.10.1", "10.0.0.5"})},
       false,
       {}},
      {"OnlyTheFirstAddressWithoutAllAddresses",
       {adapter("a", host::kAdapterTypeEthernet, {"10.0.0.5", "10.0.0.6"})},
       false,
       {{"{a}", {"10.0.0.5"}}}},
      {"EveryPrefixIsExcludedButOnlyAtTheStart",
       {adapter("a", host::kAdapterTypeEthernet,
                {"169.254.10.20", "127.0.0.2", "0.0.0.0", "10.0.0.5", "1.127.0.0"})},
       true,
       {{"{a}", {"10.0.0.5", "1.127.0.0"}}}},
      {"UnconnectedAdapterIsSkipped",
       {adapter("a", host::kAdapterTypeEthernet, {"0.0.0.0"}),
        adapter("b", host::kAdapterTypeEthernet, {"192.168.1.2"})},
       true,
       {{"{b}", {"192.168.1.2"}}}},
      {"OnlyEthernetAndWireless",
       {adapter("tun", host::kAdapterTypeTunnel, {"10.8.0.1"}),
        adapter("ppp", host::kAdapterTypePpp, {"10.9.0.1"}),
        adapter("other", host::kAdapterTypeOther, {"10.10.0.1"}),
        adapter("wlan", host::kAdapterTypeIeee80211, {"10.11.0.1"})},
       true,
       {{"{wlan}", {"10.11.0.1"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reported(Vexlo::detail::networkAdaptersFrom(oslayer::ERROR_SUCCESS, c.adapters, c.all)),
              c.expected);
  }
}

TEST(AdapterRules, CarryNameDescriptionAndDhcpFlag) {
  const auto adapters = Vexlo::detail::networkAdaptersFrom(
      oslayer::ERROR_SUCCESS,
      {adapter("a", host::kAdapterTypeEthernet, {"10.0.0.1"}, true),
       adapter("b", host::kAdapterTypeEthernet, {"10.0.0.2"}, false)},
      true);
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].description, "a (test)");
  EXPECT_TRUE(adapters[0].dhcpEnabled == true);
  EXPECT_TRUE(adapters[1].dhcpEnabled == false);
}

TEST(AdapterRules, AFailedListGivesNoAdapters) {
  const std::vector<host::AdapterInfo> adapters = {
      adapter("a", host::kAdapterTypeEthernet, {"10.0.0.1"})};
  EXPECT_TRUE(Vexlo::detail::networkAdaptersFrom(oslayer::ERROR_NOT_SUPPORTED, adapters, true).empty());
}

TEST(AdapterRules, AnAddressThatIsNotDottedIpv4Raises) {
  const std::vector<host::AdapterInfo> adapters = {
      adapter("a", host::kAdapterTypeEthernet, {"10.0.0"})};
  EXPECT_THROW(Vexlo::detail::networkAdaptersFrom(oslayer::ERROR_SUCCESS, adapters, true),
               boost::system::system_error);
}

TEST(AdapterRules, AListLongerThanTheFirstRoomIsStillRead) {
  // A host with more adapters than the first room holds (containers bring many virtual Ethernet
  // interfaces) still gets its list.
  std::vector<host::AdapterInfo> roomy;
  ASSERT_EQ(Vexlo::detail::readAdapterList(roomy, 1u << 20), oslayer::ERROR_SUCCESS);
  if (roomy.empty()) {
    GTEST_SKIP() << "this host has no adapter";
  }
  std::vector<host::AdapterInfo> adapters;
  ASSERT_EQ(Vexlo::detail::readAdapterList(adapters, 1), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(adapters.size(), roomy.size());
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    EXPECT_EQ(adapters[i].adapterName, roomy[i].adapterName);
  }
}

TEST(MacRules, JoinUpperCaseHexPairsPerConsideredAdapter) {
  const std::vector<host::AdapterInfo> adapters = {
      adapter("a", host::kAdapterTypeEthernet, {}, false, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),
      adapter("tun", host::kAdapterTypeTunnel, {}, false, {1, 2, 3, 4, 5, 6}),
      adapter("twin", host::kAdapterTypeIeee80211, {}, false, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),
      adapter("none", host::kAdapterTypeEthernet, {}, false, {}),
      adapter("one", host::kAdapterTypeEthernet, {}, false, {0x0f}),
  };
  EXPECT_EQ(Vexlo::detail::macAddressesFrom(oslayer::ERROR_SUCCESS, adapters),
            (std::vector<std::string>{"00-1A-2B-3C-4D-5E", "00-1A-2B-3C-4D-5E", "", "0F"}));
}

TEST(MacRules, AnUnreadableOrEmptyListRaises) {
  struct Case {
    const char* name;
    host::Status status;
    std::vector<host::AdapterInfo> adapters;
  };
  const Case cases[] = {
      {"Failed", oslayer::ERROR_NOT_SUPPORTED, {adapter("a", host::kAdapterTypeEthernet, {})}},
      {"NoData", oslayer::ERROR_NO_DATA, {}},
      {"Empty", oslayer::ERROR_SUCCESS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Vexlo::detail::macAddressesFrom(c.status, c.adapters);
      ADD_FAILURE() << "no error raised";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "MAC Addresses Indeterminate");
    }
  }
  // Adapters of other types only: nothing to report, and that is no error.
  EXPECT_TRUE(Vexlo::detail::macAddressesFrom(
                  oslayer::ERROR_SUCCESS, {adapter("tun", host::kAdapterTypeTunnel, {"10.8.0.1"})})
                  .empty());
}

TEST(FirstAdapterRules, PickTheFirstAndTheFirstStatic) {
  auto adapters = Vexlo::detail::networkAdaptersFrom(
      oslayer::ERROR_SUCCESS,
      {adapter("dhcp", host::kAdapterTypeEthernet, {"10.0.0.1"}, true),
       adapter("static", host::kAdapterTypeEthernet, {"10.0.0.2"}, false)},
      true);
  EXPECT_EQ(Vexlo::detail::firstAdapterWithAddress(adapters, false)->name, "{dhcp}");
  EXPECT_EQ(Vexlo::detail::firstAdapterWithAddress(adapters, true)->name, "{static}");
  adapters.pop_back();
  EXPECT_EQ(Vexlo::detail::firstAdapterWithAddress(adapters, true), nullptr);
  adapters.clear();
  EXPECT_EQ(Vexlo::detail::firstAdapterWithAddress(adapters, false), nullptr);
  // A record whose DHCP state is unknown is not counted as static.
  adapters.push_back(NetworkAdapter{});
  adapters.back().addresses.push_back(boost::asio::ip::make_address("10.0.0.3"));
  EXPECT_EQ(Vexlo::detail::firstAdapterWithAddress(adapters, true), nullptr);
}

TEST(OsNameRules, BuildTheLineFromTheVersionFacts) {
  struct Case {
    const char* name;
    host::Status status;
    host::OsVersion version;
    const char* line;
  };
  const auto version = [](bool read, std::string pretty, std::string variant, std::string machine) {
    host::OsVersion v;
    v.nameRead = read;
    v.prettyName = std::move(pretty);
    v.variant = std::move(variant);
    v.kernelRelease = "6.1.0-18-amd64";
    v.machine = std::move(machine);
    return v;
  };
  const Case cases[] = {
      {"NoEditionOnX64", oslayer::ERROR_SUCCESS,
       version(true, "Debian GNU/Linux 12 (bookworm)", "", "x86_64"),
       "Debian GNU/Linux 12 (bookworm) :  (build 6.1.0-18-amd64), 64-bit"},
      {"EditionOn32Bit", oslayer::ERROR_SUCCESS, version(true, "Fedora Linux 39", "Server Edition", "i686"),
       "Fedora Linux 39 : Server Edition (build 6.1.0-18-amd64), 32-bit"},
      {"OtherArchitectureHasNoBitness", oslayer::ERROR_SUCCESS,
       version(true, "Debian GNU/Linux 12 (bookworm)", "", "aarch64"),
       "Debian GNU/Linux 12 (bookworm) :  (build 6.1.0-18-amd64)"},
      {"UnreadableNameIsFollowedByTheEdition", oslayer::ERROR_SUCCESS,
       version(false, "", "Server Edition", "x86_64"),
       "Cannot Read Linux version from /etc/os-releaseServer Edition (build 6.1.0-18-amd64), "
       "64-bit"},
      {"FailedQuery", oslayer::ERROR_GEN_FAILURE, version(true, "Debian", "", "x86_64"),
       "Unable to query operating system details"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Vexlo::detail::osNameFrom(c.status, c.version), c.line);
  }
}

TEST(ProcessRules, FindAnotherProcessByNameWithoutCase) {
  const std::vector<host::ProcessEntry> processes = {{1, 0, "systemd"},
                                                     {100, 1, "Sleep"},
                                                     {200, 1, "vexlowec"},
                                                     {300, 1, "agent.exe"},
                                                     {400, 1, "vexlowec"}};
  struct Case {
    const char* name;
    std::uint32_t own_pid;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"sleep", 1, 100}, {"SLEEP", 1, 100}, {"vexlowec", 200, 400}, {"vexlowec", 1, 200},
      {"agent", 1, 300}, {"Agent", 1, 300}, {"missing", 1, 0},      {"", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Vexlo::detail::findProcess(oslayer::ERROR_SUCCESS, processes, c.name, c.own_pid), c.expected);
  }
  // Only the calling process bears the name: none other runs.
  EXPECT_EQ(Vexlo::detail::findProcess(oslayer::ERROR_SUCCESS, {{200, 1, "vexlowec"}}, "vexlowec", 200),
            0u);
  EXPECT_EQ(Vexlo::detail::findProcess(oslayer::ERROR_ACCESS_DENIED, processes, "sleep", 1), 4294967295u);
}

}  // namespace
