// The text forms of a network adapter's address and their parser.
#include "vexlo/pages/network_adapter_text.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>

#include "vexlo/settings/validators.h"

namespace Vexlo {
namespace {

// The addresses stay empty here, because the two text functions take the address as an argument of
// its own and not from the record.
NetworkAdapter adapterOf(const std::string& name, const std::string& description,
                         boost::logic::tribool dhcp) {
  NetworkAdapter adapter;
  adapter.name = name;
  adapter.description = description;
  adapter.dhcpEnabled = dhcp;
  return adapter;
}

TEST(NetworkAdapterText, DefaultRecordAndBothFormsByDhcpState) {
  const NetworkAdapter fresh;
  EXPECT_EQ(fresh.name, "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(fresh.description.empty());
  EXPECT_TRUE(boost::logic::indeterminate(fresh.dhcpEnabled));
  EXPECT_TRUE(fresh.addresses.empty());

  struct Case {
    boost::logic::tribool dhcp;
    const char* value;
    const char* label;
  };
  // The value writes the DHCP state as the digit 1, 0 or 2, the label as a word. The unknown state
  // has an empty word, so the spaces on both sides of it remain and the third label holds two in a
  // row.
  for (const Case& c : {Case{true, "G|eth0|1|10.1.2.3", "eth0 DHCP 10.1.2.3"},
                        Case{false, "G|eth0|0|10.1.2.3", "eth0 STATIC 10.1.2.3"},
                        Case{boost::logic::indeterminate, "G|eth0|2|10.1.2.3", "eth0  10.1.2.3"}}) {
    const NetworkAdapter adapter = adapterOf("G", "eth0", c.dhcp);
    EXPECT_EQ(NetworkAdapterText::optionValue(adapter, "10.1.2.3"), c.value);
    EXPECT_EQ(NetworkAdapterText::optionLabel(adapter, "10.1.2.3"), c.label);
  }
}

TEST(NetworkAdapterText, AnIncompleteRecordIsNotShown) {
  struct Case {
    const char* name;
    const char* description;
    const char* address;
    const char* message;
  };
  // Each case blanks one of the three parts and fills the other two, so the message can come only
  // from that part.
  for (const Case& c : {Case{"G", "eth0", "", "NetworkAdapter : IP not given"},
                        Case{"", "eth0", "10.0.0.1", "NetworkAdapter : Name not given"},
                        Case{"G", "", "10.0.0.1", "NetworkAdapter : Description not given"}}) {
    SCOPED_TRACE(c.message);
    const NetworkAdapter adapter = adapterOf(c.name, c.description, true);
    for (const auto form : {NetworkAdapterText::kOptionValue, NetworkAdapterText::kOptionLabel}) {
      try {
        if (form == NetworkAdapterText::kOptionValue) {
          NetworkAdapterText::optionValue(adapter, c.address);
        } else {
          NetworkAdapterText::optionLabel(adapter, c.address);
        }
        ADD_FAILURE() << "shown";
      } catch (const ValidationException& refusal) {
        EXPECT_STREQ(refusal.what(), c.message);
      }
    }
  }
}

// A refusal case gives only the first three fields. The others keep their defaults and are not
// compared, since the test returns once the refusal is checked.
struct ParseCase {
  const char* name;
  std::string text;
  std::string message;  // empty: parses
  std::string adapter_name = {};
  std::string description = {};
  int dhcp = 2;  // 1, 0, 2 unknown
  std::string address = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Failures then show the case's name and not its raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseOptionValue : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseOptionValue, GivesTheRecordOrTheUsersMessage) {
  const ParseCase& c = GetParam();
  NetworkAdapter adapter;
  try {
    NetworkAdapterText::parseOptionValue(adapter, c.text);
    ASSERT_TRUE(c.message.empty()) << "parsed";
  } catch (const ValidationException& refusal) {
    // Only as many characters as the case gives are compared. With an empty message this compares
    // two empty strings and passes, so the next assertion is what reports a refusal of a text that
    // should parse.
    EXPECT_EQ(std::string(refusal.what()).substr(0, c.message.size()), c.message);
    ASSERT_FALSE(c.message.empty()) << refusal.what();
    return;
  }
  EXPECT_EQ(adapter.name, c.adapter_name);
  EXPECT_EQ(adapter.description, c.description);
  // A comparison with an unknown tribool converts to false, so that state fails both tests and
  // ends as 2.
  EXPECT_EQ(adapter.dhcpEnabled == true ? 1 : adapter.dhcpEnabled == false ? 0 : 2, c.dhcp);
  // Stops the test on an empty list, as front() below needs an element.
  ASSERT_EQ(adapter.addresses.size(), 1u);
  EXPECT_EQ(adapter.addresses.front().to_string(), c.address);
  // The parsed record gives the text back, with the DHCP state as its digit.
  EXPECT_EQ(NetworkAdapterText::optionValue(adapter, c.address),
            c.adapter_name + "|" + c.description + "|" + std::to_string(c.dhcp) + "|" + c.address);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseOptionValue,
    testing::Values(
        ParseCase{"Dhcp", "G|eth0|1|10.1.2.3", "", "G", "eth0", 1, "10.1.2.3"},
        ParseCase{"Static", "G|eth0|0|192.168.7.9", "", "G", "eth0", 0, "192.168.7.9"},
        ParseCase{"DhcpWordUnknown", "G|eth0|x|10.0.0.1", "", "G", "eth0", 2, "10.0.0.1"},
        // A bar in the description moves every later part on.
        ParseCase{"BarInDescription", "G|eth|0|1|10.0.0.1", "Invalid IPv4 address: 1|10.0.0.1"},
        ParseCase{"Empty", "", "Invalid NetworkAdapter : name not found"},
        ParseCase{"NoName", "|eth0|1|10.0.0.1", "Invalid NetworkAdapter : name not found"},
        ParseCase{"NoDescription", "G||1|10.0.0.1",
                  "Invalid NetworkAdapter : description not found"},
        ParseCase{"NoDhcp", "G|eth0||10.0.0.1",
                  "Invalid NetworkAdapter : DHCP information not found"},
        ParseCase{"EndsAfterThirdBar", "G|eth0|1|", "Invalid NetworkAdapter : IP not found"},
        ParseCase{"Ipv6", "G|D|1|::1", "Invalid IPv4 address: ::1"},
        ParseCase{"HostName", "G|D|1|host.example", "Invalid IPv4 address: host.example"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Vexlo
