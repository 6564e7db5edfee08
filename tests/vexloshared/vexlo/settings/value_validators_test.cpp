/*
 * Checks the settings validators in two ways. A table pairs a validator and an input with the
 * message it must throw, and the shared ValidatorTableTest body in validator_case.cpp runs one
 * test per row, so that file has to be linked in. The single tests after it cover what a row
 * cannot express: reuse of one validator, values set as numbers, captured groups, copies and
 * construction failures. Most of them go through refusalOf, which turns a thrown
 * ValidationException into its text and a pass into nullopt. RangeRestriction and the number
 * reader are tested directly at the end.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "validator_case.h"
#include "vexlo/settings/validators.h"

namespace {

using Vexlo::ValidationException;
using vexlo_test::caseName;
using vexlo_test::make;
using vexlo_test::refusalOf;
using vexlo_test::ValidatorCase;
using vexlo_test::ValidatorTableTest;

// Expected when the text cannot be read as a 32-bit number: empty, blanks, hex, a fraction, a lone
// sign or 4294967296. A number that was read but lies outside the range gets the bounds() text
// instead.
const std::string kNotANumber = "Value is not a number";

// Builds the expected text character for character: no blank after the colon and two on each side
// of x. For instance, bounds(1, 1024) ends in "is:1 <=  x  <= 1024".
std::string bounds(std::uint32_t lower, std::uint32_t upper) {
  return "Number not in bounds. The valid range is:" + std::to_string(lower) +
         " <=  x  <= " + std::to_string(upper);
}

const std::string kGuid = "123e4567-e89b-12d3-a456-426614174000";
// Exactly 64 digits in both letter cases. The rows derive their bad hashes from it: substr(1)
// leaves 63, adding "0" makes 65, and "g" plus substr(1) keeps 64, so that only the character
// check can refuse it.
const std::string kHex64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
const std::string kFileNameRule =
    "Only alphanumeric characters, underscores, hyphens and periods are allowed";

using Unbounded = Vexlo::NumberValidator<>;
using Flag = Vexlo::NumberValidator<0, 1, 1>;
using FlagOrEmpty = Vexlo::DisjunctionValidator<Flag, Vexlo::EmptyValidator>;

// Builds the rows anew on each call. A row holds a factory, not a validator, so rows that share
// `range`, `tokens` or `digits` still get a validator of their own. Row names become test names,
// so they must be unique and purely alphanumeric.
std::vector<ValidatorCase> valueCases() {
  // The limits can come from the constructor as well as from the template arguments: this is the
  // unbounded type narrowed at run time, while Flag carries 0 and 1 in its type.
  const auto range = make<Unbounded>(1u, 1024u);
  // The vector type is spelled out because make deduces its argument types, which a bare braced
  // list does not allow.
  const auto tokens = make<Vexlo::TokensValidator>(std::vector<std::string>{"UDP", "TCP"});
  const auto digits = make<Vexlo::RegexMatchValidator>(std::string("[0-9]+"));
  // Some rows are less plain than they look. "-1" is read modulo 2^32 as 4294967295, so it fails
  // the range and not the number check. GuidWithoutHyphens has 36 characters like a proper GUID,
  // so length alone cannot refuse it. The RegexValidator messages embed Boost's own error wording
  // and change if Boost rewords it. When both halves of FlagOrEmpty refuse, the number's message
  // is the one reported, as for "2" and " ".
  return {
      {"UnboundedZero", make<Unbounded>(), "0", std::nullopt},
      {"UnboundedMax", make<Unbounded>(), "4294967295", std::nullopt},
      {"UnboundedPlusSign", make<Unbounded>(), "+7", std::nullopt},
      {"UnboundedEmpty", make<Unbounded>(), "", kNotANumber},
      {"UnboundedOverMax", make<Unbounded>(), "4294967296", kNotANumber},
      {"UnboundedLeadingBlank", make<Unbounded>(), " 7", kNotANumber},
      {"UnboundedTrailingBlank", make<Unbounded>(), "7 ", kNotANumber},
      {"UnboundedHex", make<Unbounded>(), "0x10", kNotANumber},
      {"UnboundedFraction", make<Unbounded>(), "1.5", kNotANumber},
      {"UnboundedSignAlone", make<Unbounded>(), "-", kNotANumber},
      {"RangeLowest", range, "1", std::nullopt},
      {"RangeHighest", range, "1024", std::nullopt},
      {"RangeBelow", range, "0", bounds(1, 1024)},
      {"RangeAbove", range, "1025", bounds(1, 1024)},
      {"RangeMinusOneWrapsToMax", range, "-1", bounds(1, 1024)},
      {"FlagOne", make<Flag>(), "1", std::nullopt},
      {"FlagTwo", make<Flag>(), "2", bounds(0, 1)},
      {"NativeFour", make<Vexlo::VexloCriticalityValidator>(), "4", std::nullopt},
      {"NativeFive", make<Vexlo::VexloCriticalityValidator>(), "5", bounds(0, 4)},
      {"SyslogSeven", make<Vexlo::SyslogCriticalityValidator>(), "7", std::nullopt},
      {"SyslogEight", make<Vexlo::SyslogCriticalityValidator>(), "8", bounds(0, 7)},
      {"CefZero", make<Vexlo::CEFCriticalityValidator>(), "0", std::nullopt},
      {"CefTen", make<Vexlo::CEFCriticalityValidator>(), "10", std::nullopt},
      {"CefEleven", make<Vexlo::CEFCriticalityValidator>(), "11", bounds(0, 10)},
      {"LeefZero", make<Vexlo::LEEFCriticalityValidator>(), "0", bounds(1, 10)},
      {"LeefOne", make<Vexlo::LEEFCriticalityValidator>(), "1", std::nullopt},
      {"LeefTen", make<Vexlo::LEEFCriticalityValidator>(), "10", std::nullopt},
      {"NoValidatorAnything", make<Vexlo::NoValidator>(), "\x01 anything", std::nullopt},
      {"EmptyEmpty", make<Vexlo::EmptyValidator>(), "", std::nullopt},
      {"EmptyBlank", make<Vexlo::EmptyValidator>(), " ", "Must Be Empty."},
      {"NonEmptyEmpty", make<Vexlo::NonEmptyValidator>(), "", "Cannot Be Empty."},
      {"NonEmptyBlank", make<Vexlo::NonEmptyValidator>(), " ", std::nullopt},
      {"RegexEmpty", make<Vexlo::RegexValidator>(), "", std::nullopt},
      {"RegexWellFormed", make<Vexlo::RegexValidator>(), "^app[0-9]+\\.log$", std::nullopt},
      {"RegexOpenParenthesis", make<Vexlo::RegexValidator>(), "(",
       "Unmatched marking parenthesis ( or \\(.  The error occurred while parsing the regular "
       "expression: '(>>>HERE>>>'. : Do you mean this ^\\($ in Regular Expression?"},
      {"RegexGlob", make<Vexlo::RegexValidator>(), "*.log",
       "The repeat operator \"*\" cannot start a regular expression.  The error occurred while "
       "parsing the regular expression: '>>>HERE>>>*.log'. : Do you mean this ^.*\\.log$ in "
       "Regular Expression?"},
      {"MatchDigits", digits, "123", std::nullopt},
      {"MatchTrailingLetter", digits, "12a", "No match to re: [0-9]+"},
      {"MatchLeadingLetter", digits, "a123", "No match to re: [0-9]+"},
      {"FileNameAllowed", make<Vexlo::SimpleFileNameValidator>(), "App_1.2-x", std::nullopt},
      {"FileNameEmpty", make<Vexlo::SimpleFileNameValidator>(), "", std::nullopt},
      {"FileNameBlank", make<Vexlo::SimpleFileNameValidator>(), "a b", kFileNameRule},
      {"FileNameSlash", make<Vexlo::SimpleFileNameValidator>(), "a/b", kFileNameRule},
      {"TokenExact", tokens, "UDP", std::nullopt},
      {"TokenOtherCase", tokens, "udp", "Invalid token:'udp' "},
      {"TokenUntrimmed", tokens, " UDP", "Invalid token:' UDP' "},
      {"HashMixedCase", make<Vexlo::HexHashValidator>(), kHex64, std::nullopt},
      {"HashShort", make<Vexlo::HexHashValidator>(), kHex64.substr(1),
       "HexHashValidator::validate: Invalid hash length: <redacted>"},
      {"HashLong", make<Vexlo::HexHashValidator>(), kHex64 + "0",
       "HexHashValidator::validate: Invalid hash length: <redacted>"},
      {"HashEmpty", make<Vexlo::HexHashValidator>(), "",
       "HexHashValidator::validate: Invalid hash length: <redacted>"},
      {"HashNonHex", make<Vexlo::HexHashValidator>(), "g" + kHex64.substr(1),
       "HexHashValidator::validate: non hex characters are not permitted: <redacted>"},
      {"GuidLower", make<Vexlo::GUIDValidator>(), kGuid, std::nullopt},
      {"GuidUpper", make<Vexlo::GUIDValidator>(), "123E4567-E89B-12D3-A456-426614174000",
       std::nullopt},
      {"GuidMixed", make<Vexlo::GUIDValidator>(), "123e4567-E89B-12d3-A456-426614174000",
       std::nullopt},
      {"GuidBraced", make<Vexlo::GUIDValidator>(), "{" + kGuid + "}", std::nullopt},
      {"GuidOpeningBraceOnly", make<Vexlo::GUIDValidator>(), "{" + kGuid, std::nullopt},
      {"GuidShort", make<Vexlo::GUIDValidator>(), kGuid.substr(1), "Invalid GUID/UUID"},
      {"GuidBracedShort", make<Vexlo::GUIDValidator>(), "{" + kGuid.substr(1) + "}",
       "Invalid GUID/UUID"},
      {"GuidWithoutHyphens", make<Vexlo::GUIDValidator>(), "123e4567e89b12d3a4564266141740001234",
       "Invalid GUID/UUID"},
      {"EitherEmpty", make<FlagOrEmpty>(), "", std::nullopt},
      {"EitherZero", make<FlagOrEmpty>(), "0", std::nullopt},
      {"EitherOne", make<FlagOrEmpty>(), "1", std::nullopt},
      {"EitherMinusZero", make<FlagOrEmpty>(), "-0", std::nullopt},
      {"EitherTwo", make<FlagOrEmpty>(), "2", bounds(0, 1)},
      {"EitherBlank", make<FlagOrEmpty>(), " ", kNotANumber},
  };
}

INSTANTIATE_TEST_SUITE_P(Values, ValidatorTableTest, testing::ValuesIn(valueCases()),
                         caseName);

// Validation must not normalise: "+7" keeps its sign and a braced GUID its braces, and a refused
// value stays readable too.
TEST(ValueValidators, ACheckLeavesTheValueAsGiven) {
  for (const auto& c : valueCases()) {
    SCOPED_TRACE(c.name);
    const auto validator = c.make();
    // The verdict is dropped because the table test already checks it. refusalOf catches the
    // refusal, so the loop goes on to the next row.
    refusalOf(*validator, c.input);
    EXPECT_EQ(validator->getValue(), c.input);
  }
}

// A refusal must leave nothing behind: after "11" fails, the same object accepts "10".
TEST(ValueValidators, AValidatorIsReusedForManyValues) {
  Vexlo::NumberValidator<> validator(1, 10);
  EXPECT_EQ(refusalOf(validator, "11"), bounds(1, 10));
  EXPECT_EQ(refusalOf(validator, "10"), std::nullopt);
  // The numeric setter ends up in the same text value, so getValue gives "0", which then fails the
  // lower limit of 1.
  validator.setValue(0);
  EXPECT_EQ(validator.getValue(), "0");
  EXPECT_THROW(validator.validate(), ValidationException);
}

// Covers setValue with a number on the combined validator, where the table only supplies text. 1
// fits the flag; 2 is neither a flag nor empty.
TEST(ValueValidators, DisjunctionChecksNumbersGivenAsNumbers) {
  FlagOrEmpty validator;
  validator.setValue(1);
  EXPECT_NO_THROW(validator.validate());
  validator.setValue(2);
  try {
    validator.validate();
    // Without this, a validate() that throws nothing would skip the handler and the test would
    // pass unnoticed.
    FAIL() << "2 passed";
  } catch (const ValidationException& e) {
    EXPECT_EQ(std::string(e.what()), bounds(0, 1));
  }
}

// Reading the message of a copy through std::exception shows that handlers for the standard base
// class still get the text.
TEST(ValueValidators, ValidationExceptionIsAStandardExceptionWithItsMessage) {
  const ValidationException original("Cannot Be Empty.");
  const ValidationException copy = original;
  const std::exception& as_standard = copy;
  EXPECT_STREQ(as_standard.what(), "Cannot Be Empty.");
}

TEST(ValueValidators, FullMatchHandsBackTheGroups) {
  Vexlo::RegexMatchValidator validator("([a-z]+)-([0-9]+)");
  validator.setText("app-42");
  boost::smatch groups;
  validator.validateText(groups);
  // Group 0 is the whole match, so a pattern with two groups gives three entries. The size is
  // asserted first because the lines below index into them.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[1].str(), "app");
  EXPECT_EQ(groups[2].str(), "42");

  // The copy shares the compiled pattern and keeps the pattern text for its message.
  Vexlo::RegexMatchValidator copy = validator;
  // "app-" has no digit after the hyphen, so the second group cannot match.
  EXPECT_EQ(refusalOf(copy, "app-"), "No match to re: ([a-z]+)-([0-9]+)");
}

// The pattern is compiled in the constructor, so a bad one surfaces there as boost::regex_error
// and not as a ValidationException at the first check.
TEST(ValueValidators, UncompilablePatternFailsConstruction) {
  EXPECT_THROW(Vexlo::RegexMatchValidator("(unclosed"), boost::regex_error);
}

// The same input "a b" has two messages: validate() gives the readable rule, as in the
// FileNameBlank row, while validateText() reports the raw pattern.
TEST(ValueValidators, SimpleFileNameKeepsTheBaseMessageInValidateText) {
  Vexlo::SimpleFileNameValidator validator;
  validator.setText("a b");
  boost::smatch groups;
  try {
    validator.validateText(groups);
    FAIL() << "a blank passed";
  } catch (const ValidationException& e) {
    EXPECT_EQ(std::string(e.what()), "No match to re: ^[.A-Za-z0-9_-]*$");
  }
}

// With fixed at 0, fillDefault sets current to lower_restriction; with fixed at 1, it leaves
// current alone.
TEST(RangeRestriction, StartsAtItsLowerRestrictionUnlessFixed) {
  Vexlo::RangeRestriction minutes(0, 59);
  EXPECT_EQ(minutes.fixed, 0);
  EXPECT_EQ(minutes.current, 0);
  EXPECT_EQ(minutes.step, 1);
  EXPECT_EQ(minutes.lower_restriction, 0);
  EXPECT_EQ(minutes.upper_restriction, 59);

  minutes.lower_restriction = 5;
  // fixed is still 0 here, so current moves from 0 to the new lower limit of 5.
  minutes.fillDefault();
  EXPECT_EQ(minutes.current, 5);

  minutes.fixed = 1;
  minutes.current = 30;
  // The lower limit is still 5, so a fillDefault that ignored fixed would turn 30 back into 5.
  minutes.fillDefault();
  EXPECT_EQ(minutes.current, 30);
}

// One optional sign, then decimal digits. A minus negates modulo 2^32, so "-4294967295" becomes
// 4294967296 - 4294967295 = 1. Leading zeros do not count towards overflow, and the twenty nines
// would not fit even in 64 bits, so the overflow check cannot rely on a wider total.
TEST(NumberReading, SignsDigitsAndNothingElse) {
  EXPECT_EQ(Vexlo::readUnsigned32("-0"), 0u);
  EXPECT_EQ(Vexlo::readUnsigned32("-4294967295"), 1u);
  EXPECT_EQ(Vexlo::readUnsigned32("0004294967295"), 4294967295u);
  EXPECT_EQ(Vexlo::readUnsigned32("99999999999999999999"), std::nullopt);
  EXPECT_EQ(Vexlo::readUnsigned32("+-1"), std::nullopt);
  EXPECT_EQ(Vexlo::readUnsigned32("+"), std::nullopt);
}

}  // namespace
