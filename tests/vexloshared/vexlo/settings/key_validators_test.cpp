/*
 * Checks the validators for authentication keys, API keys and serialised password records, both
 * for their verdicts and for keeping secrets out of messages and logs. Rows build their inputs
 * with helpers that encipher a key or assemble a password record, and a parameterised test runs
 * each row under a log capture. It compares the refusal, then searches message and log for the
 * plain secret and for the input as given. A last test fixes which refusals are logged as errors.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "validator_case.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/key_validators.h"

namespace {

using Vexlo::AuthKeyValidator;
using vexlo_test::make;
using vexlo_test::refusalOf;

// Each of the three keys has 64 hex digits, which make the 32 bytes of an AES-256 key. The
// validator is given the first two; the third stands for a key it does not hold.
const std::string kAgentKey = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
const std::string kLegacyKey = "F0E1D2C3B4A5968778695A4B3C2D1E0FF0E1D2C3B4A5968778695A4B3C2D1E0F";
const std::string kOtherKey = std::string(64, '7');

// The refused text is replaced by a fixed marker, so one constant serves all rows whatever their
// input.
const std::string kAuthRefusal =
    "AuthKeyValidator: Invalid authkey : [ ] { } # | , . ? : ' <SPACE> \" /; not permitted : "
    "<redacted>";
const std::string kAuthLength =
    "AuthKeyValidator: Invalid key : Authkey must be 8-4096 characters long";
const std::string kVamRefusal =
    "VAMAuthKeyValidator: Invalid key : [ ] { } # | , . ? : ' <SPACE> \" /; not permitted : "
    "<redacted>";
const std::string kVamLength =
    "VAMAuthKeyValidator: Invalid key : Apikey must be 8-4096 characters long";
const std::string kPasswordRefusal =
    "PasswordAuthStringValidator::validate: Invalid password auth string: <redacted>";

std::string enciphered(const std::string& plain, const std::string& key) {
  return AES256CipherAuth(plain, key, false).serialize();
}

std::string legacyEnciphered(const std::string& plain) {
  return Vexlo::aes256Encrypt(plain, kLegacyKey, "");
}

// A serialised password record: type digit, salt and hash of 2k hex digits, iterations in hex.
std::string passwordRecord(char type, std::size_t key_bytes, const std::string& iterations) {
  // With 64 key bytes the record has 1 + 128 + 128 = 257 characters before the iterations; with 32
  // it has 129. Upper-case digits for the salt and lower-case ones for the hash show that both are
  // accepted.
  return std::string(1, type) + std::string(2 * key_bytes, 'A') + std::string(2 * key_bytes, 'b') +
         iterations;
}

// An absent message means the input must be accepted. The validator is kept as a factory so that
// each test gets a fresh one.
struct SecretCase {
  std::string name;
  std::function<std::unique_ptr<Vexlo::Validatable>()> make;
  std::string input;
  std::optional<std::string> message;
  // Must appear in neither the message nor the log; empty when the case holds no secret.
  std::string secret;
};

// GoogleTest finds this overload by its name and uses it when it prints the parameter, so the
// output carries the case name and not the contents of the case, which may include the secret.
void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }

std::vector<SecretCase> secretCases() {
  const auto auth = make<AuthKeyValidator>(kAgentKey, kLegacyKey, std::string());
  const auto vam = make<Vexlo::VAMAuthKeyValidator>();
  const auto password = make<Vexlo::PasswordAuthStringValidator>(0);
  const auto password_type1 = make<Vexlo::PasswordAuthStringValidator>(1);
  const std::string allowed = "~!@$%^*()_+=-`aZ09\\";
  // Stored authentication keys are deciphered with the agent key or the legacy key, and the plain
  // text is then judged: "Short1" is refused as too short although its enciphered form is long.
  // The API key validator does not decipher, so the same input passes there. For password records
  // the type digit must match the constructor argument. The iteration count is hex and may reach
  // 7FFFFFFF, the largest signed 32-bit value; 80000000 is one more and is refused.
  return {
      {"AuthShortest", auth, "Abcdefg1", std::nullopt, ""},
      {"AuthTooShort", auth, "Abcdef1", kAuthLength, "Abcdef1"},
      {"AuthLongest", auth, std::string(4096, 'k'), std::nullopt, ""},
      {"AuthTooLong", auth, std::string(4097, 'k'), kAuthLength, ""},
      {"AuthEveryAllowedCharacter", auth, allowed, std::nullopt, ""},
      {"AuthBackslash", auth, "secret\\key", std::nullopt, ""},
      {"AuthBlank", auth, "secret key1", kAuthRefusal, "secret key1"},
      {"AuthHash", auth, "secret#key1", kAuthRefusal, "secret#key1"},
      {"AuthComma", auth, "secret,key1", kAuthRefusal, "secret,key1"},
      {"AuthDot", auth, "secret.key1", kAuthRefusal, "secret.key1"},
      {"AuthQuote", auth, "secret\"key1", kAuthRefusal, "secret\"key1"},
      {"AuthBracket", auth, "secret]key1", kAuthRefusal, "secret]key1"},
      {"AuthNonAscii", auth, "secret\xc3\xa9key", kAuthRefusal, "secret\xc3\xa9key"},
      {"AuthEnciphered", auth, enciphered("Enciphered1", kAgentKey), std::nullopt, ""},
      {"AuthEncipheredRefused", auth, enciphered("plain secret", kAgentKey), kAuthRefusal,
       "plain secret"},
      {"AuthEncipheredTooShort", auth, enciphered("Short1", kAgentKey), kAuthLength, "Short1"},
      {"AuthLegacy", auth, legacyEnciphered("LegacyKey1"), std::nullopt, ""},
      {"AuthLegacyRefused", auth, legacyEnciphered("legacy secret"), kAuthRefusal, "legacy secret"},
      // Under a key the validator does not hold, the stored hex is judged as the key itself.
      {"AuthOtherAgentKey", auth, enciphered("x y", kOtherKey), std::nullopt, ""},
      {"VamShortest", vam, "Abcdefg1", std::nullopt, ""},
      {"VamTooShort", vam, "Abcdef1", kVamLength, "Abcdef1"},
      {"VamLongest", vam, std::string(4096, 'k'), std::nullopt, ""},
      {"VamTooLong", vam, std::string(4097, 'k'), kVamLength, ""},
      {"VamBlank", vam, "typed secret", kVamRefusal, "typed secret"},
      {"VamSlash", vam, "typed/secret", kVamRefusal, "typed/secret"},
      {"VamBackslash", vam, "typed\\secret", std::nullopt, ""},
      {"VamEncipheredIsJudgedAsTyped", vam, enciphered("Short1", kAgentKey), std::nullopt, ""},
      {"PasswordEmpty", password, "", kPasswordRefusal, ""},
      {"PasswordType0", password, passwordRecord('0', 64, "18894"), std::nullopt, ""},
      {"PasswordShortestIterations", password, passwordRecord('0', 64, "1"), std::nullopt, ""},
      {"PasswordLargestIterations", password, passwordRecord('0', 64, "7FFFFFFF"), std::nullopt,
       ""},
      {"PasswordIterationsOverflow", password, passwordRecord('0', 64, "80000000"),
       kPasswordRefusal, passwordRecord('0', 64, "80000000")},
      {"PasswordNoIterations", password, passwordRecord('0', 64, ""), kPasswordRefusal,
       passwordRecord('0', 64, "")},
      {"PasswordIterationsTooLong", password, passwordRecord('0', 64, "100000000"),
       kPasswordRefusal, passwordRecord('0', 64, "100000000")},
      {"PasswordType1", password, passwordRecord('1', 32, "18894"), kPasswordRefusal,
       passwordRecord('1', 32, "18894")},
      {"PasswordType1Expected", password_type1, passwordRecord('1', 32, "18894"), std::nullopt, ""},
      {"PasswordUnknownType", password, passwordRecord('2', 64, "18894"), kPasswordRefusal,
       passwordRecord('2', 64, "18894")},
      {"PasswordNonHex", password, passwordRecord('0', 64, "1889G"), kPasswordRefusal,
       passwordRecord('0', 64, "1889G")},
      {"PasswordPlainText", password, "hunter2", kPasswordRefusal, "hunter2"},
  };
}

class KeyValidatorTest : public testing::TestWithParam<SecretCase> {
protected:
  void SetUp() override { Vexlo::log::setLevels("9"); }  // let every record reach the capture
};

TEST_P(KeyValidatorTest, GivesTheVerdictWithoutShowingTheSecret) {
  const auto& c = GetParam();
  // The capture starts before the validator is created, so records written during construction are
  // searched too.
  vexlo_test::LogCapture capture;
  const auto validator = c.make();
  const auto message = refusalOf(*validator, c.input);
  EXPECT_EQ(message, c.message);
  // An empty text is found in any string, so a case without a secret has to skip these checks or
  // they would fail.
  if (!c.secret.empty()) {
    EXPECT_EQ(message.value_or("").find(c.secret), std::string::npos);
    EXPECT_FALSE(capture.contains(c.secret));
  }
  // Accepted cases have no message to search. The size limit keeps out PasswordEmpty, whose empty
  // input would be found everywhere; the other refused inputs in the table have at least 7
  // characters.
  if (c.message && c.input.size() >= 6) {
    // A refused stored or typed text never shows, enciphered or not.
    EXPECT_EQ(message->find(c.input), std::string::npos);
    EXPECT_FALSE(capture.contains(c.input));
  }
}

INSTANTIATE_TEST_SUITE_P(Secrets, KeyValidatorTest, testing::ValuesIn(secretCases()),
                         [](const auto& info) { return info.param.name; });

TEST(KeyValidators, LengthRefusalsAreLogged) {
  Vexlo::log::setLevels("9");
  // A capture for this test alone lets the exact list of errors be compared at the end.
  vexlo_test::LogCapture capture;
  AuthKeyValidator auth(kAgentKey, kLegacyKey, "");
  EXPECT_EQ(refusalOf(auth, "short"), kAuthLength);
  Vexlo::VAMAuthKeyValidator vam;
  EXPECT_EQ(refusalOf(vam, "short"), kVamLength);
  // The character refusal is not logged.
  EXPECT_EQ(refusalOf(vam, "long enough"), kVamRefusal);

  std::vector<std::string> errors;
  // Only records of error severity are collected, so whatever else is logged at this level does
  // not disturb the comparison.
  for (const auto& record : capture.records()) {
    if (record.severity == Vexlo::log::error) {
      EXPECT_EQ(record.channel, "---");
      errors.push_back(record.message);
    }
  }
  // Comparing the whole list checks order and number as well: two length refusals, and no third
  // error for the text with a blank.
  EXPECT_EQ(errors, (std::vector<std::string>{kAuthLength, kVamLength}));
}

}  // namespace
