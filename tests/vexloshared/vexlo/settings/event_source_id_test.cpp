/*
 * Checks the validators for an event source id's type and text, the sanitiser that turns arbitrary
 * text into text the validator accepts, and the function that reads a registry value named by a
 * single path. The two validators run through one table, where each row becomes a
 * ValidatorTableTest case and an absent message means the input is accepted. The registry test
 * writes its own key and values first and then reads them back by path.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "validator_case.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/win_registry.h"
#include "vexlo/settings/event_source_id.h"

namespace {

using vexlo_test::caseName;
using vexlo_test::make;
using vexlo_test::refusalOf;
using vexlo_test::ValidatorCase;
using vexlo_test::ValidatorTableTest;

const std::string kTypeNotANumber = "Event Source ID Type is not a number";
const std::string kInvalidType = "Invalid Event Source ID Type";
const std::string kInvalidCharacter = "Invalid character in Event Source Id text: ";
const std::string kTooLong = "Event Source Id Text is too long (more than 128 characters): ";

std::vector<ValidatorCase> idCases() {
  const auto type = make<Vexlo::EventSourceIdTypeValidator>();
  const auto text = make<Vexlo::EventSourceIdTextValidator>();
  // A type has to parse as a number before its range is judged: "a" and " 1" get the not-a-number
  // text, while "3" and "-1" get the invalid-type text. A text may hold 128 bytes; with 129 it is
  // refused, and the refused text is appended to the message.
  return {
      {"TypeNone", type, "0", std::nullopt},
      {"TypeText", type, "1", std::nullopt},
      {"TypeRegistry", type, "2", std::nullopt},
      {"TypePlusSign", type, "+2", std::nullopt},
      {"TypeThree", type, "3", kInvalidType},
      {"TypeMinusOne", type, "-1", kInvalidType},
      {"TypeEmpty", type, "", kTypeNotANumber},
      {"TypeLetter", type, "a", kTypeNotANumber},
      {"TypeLeadingBlank", type, " 1", kTypeNotANumber},
      {"TextEmpty", text, "", std::nullopt},
      {"TextPathLike", text, "host01:/var/log/app.log", std::nullopt},
      {"TextEveryAllowedCharacter", text, "-,:&_~!@%/.*?+()^$azAZ09", std::nullopt},
      {"TextLongest", text, std::string(128, 'x'), std::nullopt},
      {"TextTooLong", text, std::string(129, 'x'), kTooLong + std::string(129, 'x')},
      {"TextBlank", text, "a b", kInvalidCharacter + "a b"},
      {"TextEquals", text, "a=b", kInvalidCharacter + "a=b"},
      {"TextBackslash", text, "a\\b", kInvalidCharacter + "a\\b"},
      {"TextNonAscii", text, "caf\xc3\xa9", kInvalidCharacter + "caf\xc3\xa9"},
  };
}

INSTANTIATE_TEST_SUITE_P(Ids, ValidatorTableTest, testing::ValuesIn(idCases()),
                         caseName);

TEST(EventSourceIdText, RefusalsAreLogged) {
  Vexlo::log::setLevels("9");
  // The capture has to be alive before the validator refuses anything, because the expectations
  // below look for the records in it.
  vexlo_test::LogCapture capture;
  Vexlo::EventSourceIdTextValidator validator;
  refusalOf(validator, "a b");
  refusalOf(validator, std::string(129, 'y'));
  EXPECT_TRUE(capture.contains(
      "EventSourceIdTextValidator: Invalid character in Event Source Id text: a b"));
  // The logged wording is shorter than the thrown one: "Event Source Id" is left out before
  // "Text", so kTooLong cannot be reused here.
  EXPECT_TRUE(
      capture.contains("EventSourceIdTextValidator: Text is too long (more than 128 characters): " +
                       std::string(129, 'y')));
}

TEST(EventSourceIdText, SanitizerReplacesEveryRefusedByte) {
  struct Case {
    std::string input, expected;
  };
  // Replacement works byte by byte, so the two UTF-8 bytes of the accented letter give two
  // underscores. The result is also cut to 128 bytes: 100 letters and 100 blanks become 100
  // letters and 28 underscores.
  const std::vector<Case> cases = {
      {"", ""},
      {"a b=c", "a_b_c"},
      {"caf\xc3\xa9", "caf__"},
      {"tab\there\nnext", "tab_here_next"},
      {"-,:&_~!@%/.*?+()^$", "-,:&_~!@%/.*?+()^$"},
      {std::string(100, 'x') + std::string(100, ' '), std::string(100, 'x') + std::string(28, '_')},
  };
  Vexlo::EventSourceIdTextValidator validator;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string sanitized = Vexlo::sanitizeEventSourceIdText(c.input);
    EXPECT_EQ(sanitized, c.expected);
    // What the sanitiser gives, the validator accepts.
    EXPECT_EQ(refusalOf(validator, sanitized), std::nullopt);
  }
}

TEST(RegistryPathValue, ReadsTheNamedValueAsText) {
  vexlo_test::TempStateRoot state;
  const Vexlo::WinRegistry agent(Vexlo::WinRegistry::rootKeyFromName("HKEY_LOCAL_MACHINE"),
                                 "SOFTWARE\\Vendor\\Agent");
  // The empty name stands for the key the object itself was built with. The reads below depend on
  // it, so a failure ends the test here.
  ASSERT_TRUE(agent.createKey(""));
  const auto handle = agent.openKey(false);
  // The largest 32-bit value shows that a number is turned into text as unsigned; a signed reading
  // would give "-1".
  ASSERT_TRUE(agent.setDwordValue(handle, "Count", 4294967295u));
  ASSERT_TRUE(agent.setStringValue(handle, "Site", "east-01"));
  oslayer::registry::closeKey(handle);

  struct Case {
    std::string path;
    bool found;
    std::string text;
  };
  // HKLM does not count as a known root, so that path is not found although the same key exists
  // under the full root name.
  const std::vector<Case> cases = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Agent\\Count", true, "4294967295"},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Agent\\Site", true, "east-01"},
      // Without a known root the path reads under HKEY_LOCAL_MACHINE.
      {"SOFTWARE\\Vendor\\Agent\\Site", true, "east-01"},
      {"HKLM\\SOFTWARE\\Vendor\\Agent\\Site", false, ""},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Agent\\Missing", false, ""},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Missing\\Site", false, ""},
      {"HKEY_USERS\\SOFTWARE\\Vendor\\Agent\\Site", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The old content proves that a failed read empties the output instead of leaving it alone.
    std::string text = "stale";
    EXPECT_EQ(Vexlo::readRegistryPathValue(c.path, text), c.found);
    EXPECT_EQ(text, c.text);
  }
  // Reading never creates the key.
  EXPECT_FALSE(Vexlo::WinRegistry(Vexlo::WinRegistry::rootKeyFromName("HKEY_LOCAL_MACHINE"),
                                  "SOFTWARE\\Vendor\\Missing")
                   .hasSubKey(""));
}

}  // namespace
