/*
 * Checks the validators for one host name or address and for a separated list of them. Each table
 * row pairs a configured validator with an input and the refusal it must give, or none when the
 * input is accepted. The rows cover blanks, label rules, length limits, address-only mode and name
 * resolution. Two further tests look at what the tables do not show: the value kept after
 * validation and the message for a name that cannot be resolved.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "validator_case.h"
#include "vexlo/settings/host_validators.h"

namespace {

using Vexlo::HostValidator;
using Vexlo::HostValidatorList;
using vexlo_test::caseName;
using vexlo_test::make;
using vexlo_test::refusalOf;
using vexlo_test::ValidatorCase;
using vexlo_test::ValidatorTableTest;

// The system's text for an address that does not parse.
const std::string kParser = "Invalid argument";

// Three labels of 63 characters and a last one of `last` characters, joined by dots.
std::string fourLabels(std::size_t last) {
  // The three full labels and their dots take 3 * 64 = 192 characters. With 63 more the name has
  // 255, the longest accepted; with 64 it has 256.
  std::string name;
  for (char letter : {'a', 'b', 'c'}) {
    name.append(63, letter);
    name += '.';
  }
  name.append(last, 'd');
  return name;
}

std::vector<ValidatorCase> hostCases() {
  // In these rows a first argument of 0 accepts only addresses and 2 accepts names as well; the
  // second argument asks for the name to be resolved.
  const auto name = make<HostValidator>(2, false);
  const auto address = make<HostValidator>(0, false);
  const auto resolved = make<HostValidator>(2, true);
  // The last argument decides whether an empty list is refused. An empty item between commas is
  // refused in both settings.
  const auto list = make<HostValidatorList>(false, std::string(","), true);
  const auto optional_list = make<HostValidatorList>(false, std::string(","), false);
  const std::string label63(63, 'a');
  // Positions count from the start of the host text without its blanks: in "ab.h+st" the plus sign
  // is at 4, and in "a..b" the empty label begins at 2. In a list they start again for each item,
  // so "a,-b" reports 0. The total length is judged before the labels, which is why NameTooLong
  // gets the length message although its last label is too long as well.
  return {
      {"NameEmpty", name, "", std::nullopt},
      {"NameAddress", name, "192.168.1.10", std::nullopt},
      {"NameBroadcast", name, "255.255.255.255", std::nullopt},
      {"NameDotted", name, "collector.example.com", std::nullopt},
      {"NameUnderscore", name, "my_host.example", std::nullopt},
      {"NameTrailingDot", name, "example.com.", std::nullopt},
      {"NameTwoTrailingDots", name, "a..", std::nullopt},
      {"NameDigitsOnly", name, "300.1.1.1", std::nullopt},
      {"NameInnerBlank", name, "exam ple.com", std::nullopt},
      {"NameBlanksOnly", name, "   ", "Input ip/hostname is empty."},
      {"NameLeadingHyphen", name, "-host", "Invalid first character in segment at index 0"},
      {"NameTrailingHyphen", name, "ab.host-", "Invalid last character in segment at index 7"},
      {"NameInnerSymbol", name, "ab.h+st", "Invalid character in segment at index 4"},
      {"NameUnderscoreFirst", name, "ab._x", "Invalid first character in segment at index 3"},
      {"NameEmptyLabel", name, "a..b", "Empty segment found at index 2"},
      {"NameLeadingDot", name, ".example", "Input ip/hostname cannot start with '.' character"},
      {"NameLongestLabel", name, label63 + ".com", std::nullopt},
      {"NameLabelTooLong", name, "x." + label63 + "a", "Invalid segment length at index 2"},
      {"NameLongest", name, fourLabels(63), std::nullopt},
      {"NameTooLong", name, fourLabels(64), "Input ip/hostname length exceeds 255 characters."},
      {"AddressPlain", address, "10.0.0.1", std::nullopt},
      {"AddressWithBlanks", address, " 10.0.0.1 ", std::nullopt},
      {"AddressOutOfRange", address, "10.0.0.256", "Invalid IPv4 address: 10.0.0.256: " + kParser},
      {"AddressName", address, "collector", "Invalid IPv4 address: collector: " + kParser},
      {"ResolvedAddress", resolved, "10.1.2.3", std::nullopt},
      {"ResolvedLocalhost", resolved, "localhost", std::nullopt},
      {"ResolvedMalformed", resolved, "bad..name.invalid", "Empty segment found at index 4"},
      {"ListTwoNames", list, "alpha.example, 10.0.0.1", std::nullopt},
      {"ListSpaced", list, " alpha ,\tbeta ", std::nullopt},
      {"ListEmptyRequired", list, "", "Empty IP/Hostname list"},
      {"ListEmptyOptional", optional_list, "", std::nullopt},
      {"ListTwoCommas", list, "a,,b", "Empty or null IP/Hostname:  "},
      {"ListTrailingComma", list, "a,", "Empty or null IP/Hostname:  "},
      {"ListBlankItem", optional_list, "a, ,b", "Empty or null IP/Hostname:  "},
      {"ListBadItem", list, "a,-b", "Invalid first character in segment at index 0"},
  };
}

INSTANTIATE_TEST_SUITE_P(Hosts, ValidatorTableTest, testing::ValuesIn(hostCases()),
                         caseName);

// Blanks are removed inside the text as well as at its ends, and the shortened text is what
// getValue returns after validate.
TEST(HostValidator, KeepsTheValueWithoutBlanks) {
  HostValidator validator(2, false);
  validator.setText(" collector .example ");
  validator.validate();
  EXPECT_EQ(validator.getValue(), "collector.example");
}

TEST(HostValidator, UnknownNameFailsResolution) {
  HostValidator validator(2, true);
  // The top-level domain "invalid" is reserved and never registered, so the lookup has to fail.
  const auto message = refusalOf(validator, "no-such-host.invalid");
  ASSERT_TRUE(message.has_value());
  // Searching backwards from position 0 tests for a prefix. The rest of the message is the
  // system's own resolver text, which differs between machines.
  EXPECT_EQ(message->rfind("Hostname Resolution error: no-such-host.invalid: ", 0), 0u) << *message;
}

}  // namespace
