// Password records: derivation checked against the openssl command, the serialised form, and texts
// that must be refused without an exception or a log line that shows them.
#include "vexlo/web/password_auth.h"

#include <cctype>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/log_capture.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {
namespace {

// Checks password records through their text form, which for type 0 is one type digit, 128 salt
// characters, 128 hash characters and the iteration count in hexadecimal. The derivation is
// compared with the openssl command, then records are matched directly and after a round trip
// through their text. Damaged texts must leave a record empty and log a reason, and the log is
// searched for passwords, salts and hashes. The openssl output separates bytes with colons, which
// are removed before the comparison.
std::string withoutColons(std::string text) {
  std::erase(text, ':');
  return text;
}

// A type-0 text with `iterations` as its iteration field (and a fixed salt and hash).
std::string typeZero(const std::string& iterations) {
  // The result has 257 characters plus the iteration field, so the field's length alone decides
  // whether the text is too short or too long.
  return "0" + std::string(128, 'A') + std::string(128, 'B') + iterations;
}

TEST(PasswordAuth, RecordEqualsOpensslDerivation) {
  const PasswordAuth record = PasswordAuth::fromPassword("s3cret pass");
  const std::string text = record.toString();
  ASSERT_EQ(text.size(), 262u);
  EXPECT_EQ(text.front(), '0');
  // The iteration count is written in hexadecimal: 0x18894 is the 100500 passed to openssl below.
  // With one digit for the count less, the size of 262 above would be 261.
  EXPECT_EQ(text.substr(257), "18894");
  const std::string salt = text.substr(1, 128);
  const std::string hash = text.substr(129, 128);

  // The salt option takes the 128 characters as they are, not the 64 bytes they would decode to,
  // so the record has to derive from the salt's text as well. A key length of 64 bytes gives the
  // 128 hash digits.
  const std::string expected = withoutColons(vexlo_test::commandOutput(
      {"openssl", "kdf", "-keylen", "64", "-kdfopt", "digest:SHA3-512", "-kdfopt",
       "pass:s3cret pass", "-kdfopt", "salt:" + salt, "-kdfopt", "iter:100500", "PBKDF2"}));
  // Stops here when the command gave no output, so that a missing tool is not reported as a wrong
  // hash.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(hash, expected);
}

TEST(PasswordAuth, MatchesOnlyItsPasswordAndSurvivesItsText) {
  const PasswordAuth first = PasswordAuth::fromPassword("pw");
  const PasswordAuth second = PasswordAuth::fromPassword("pw");
  // The same password gives different texts because each record has its own salt.
  EXPECT_NE(first.toString(), second.toString());
  PasswordAuth parsed;
  parsed.SetFromString(first.toString());
  for (const PasswordAuth* record :
       std::initializer_list<const PasswordAuth*>{&first, &second, &parsed}) {
    EXPECT_TRUE(record->isSet());
    EXPECT_TRUE(record->matches("pw"));
    EXPECT_FALSE(record->matches("pW"));
    EXPECT_FALSE(record->matches(""));
  }
  EXPECT_EQ(parsed.toString(), first.toString());

  // Derivation gives upper case, so a hash written in lower case never matches.
  std::string lowered = first.toString();
  // Only the hash, positions 129 to 256, is lowered. The salt enters the derivation as text, so
  // changing its case would make the match fail for another reason.
  for (std::size_t i = 129; i < 257; ++i) {
    lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[i])));
  }
  PasswordAuth lower;
  lower.SetFromString(lowered);
  EXPECT_TRUE(lower.isSet());
  EXPECT_FALSE(lower.matches("pw"));
}

TEST(PasswordAuth, EmptyRecordMatchesNothing) {
  const PasswordAuth empty;
  EXPECT_FALSE(empty.isSet());
  EXPECT_EQ(empty.toString(), "");
  EXPECT_FALSE(empty.matches(""));
}

TEST(PasswordAuth, RefusesDamagedTextsWithoutThrowingOrShowingThem) {
  Vexlo::log::setLevels("9");
  vexlo_test::LogCapture log;
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    const char* reason;
  };
  // The accepted type 0 count ends at 0x7FFFFFFF, the largest signed 32-bit value, and starts
  // above zero. Eight count digits fit and nine are too long. Type 1 has a single block of 128
  // characters before its count, so 130 characters pass while 129 and 138 do not.
  const Case cases[] = {
      {"Empty", "", false, "Empty or invalid string"},
      {"NotHex", typeZero("1g"), false, "Empty or invalid string"},
      {"Blank", typeZero(" 1"), false, "Empty or invalid string"},
      {"Sign", typeZero("+1"), false, "Empty or invalid string"},
      {"UnknownType", "2" + typeZero("1").substr(1), false, "Invalid type"},
      {"TypeZeroShort", typeZero("").substr(0, 257), false, "Invalid length"},
      {"TypeZeroLong", typeZero("123456789"), false, "Invalid length"},
      {"TypeZeroLargestCount", typeZero("7FFFFFFF"), true, nullptr},
      {"TypeZeroCountPastSigned", typeZero("FFFFFFFF"), false, "Invalid iteration count"},
      {"TypeZeroCountZero", typeZero("0"), false, "Invalid iteration count"},
      {"TypeOneShortest", "1" + std::string(128, 'c') + "1", true, nullptr},
      {"TypeOneTooShort", "1" + std::string(128, 'c'), false, "Invalid length"},
      {"TypeOneTooLong", "1" + std::string(128, 'c') + "123456789", false, "Invalid length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same reason, so records left from an earlier case could satisfy the
    // checks below.
    log.clear();
    EXPECT_EQ(PasswordAuth::isValidSerializedString(c.text), c.valid);
    PasswordAuth record;
    record.SetFromString(typeZero("1"));  // a set record, replaced or emptied below
    EXPECT_NO_THROW(record.SetFromString(c.text));
    EXPECT_EQ(record.isSet(), c.valid);
    // reason is null for the valid cases and must not be read for them.
    if (!c.valid) {
      EXPECT_EQ(record.toString(), "");
      EXPECT_TRUE(log.contains(std::string("PasswordAuth::isValidSerializedString: ") + c.reason));
      EXPECT_TRUE(log.contains("PasswordAuth::SetFromString: Serialized string not valid"));
    }
    if (!c.text.empty()) {
      for (const auto& line : log.records()) {
        // A run of 128 'A' is the salt of the type 0 texts, including the record set above, and
        // 128 'c' is the block of the type 1 texts.
        EXPECT_EQ(line.line.find(std::string(128, 'A')), std::string::npos) << line.line;
        EXPECT_EQ(line.line.find(std::string(128, 'c')), std::string::npos) << line.line;
      }
    }
  }
  // The levels set at the start outlive this test unless they are reset here.
  Vexlo::log::resetLevelsForTest();
}

TEST(PasswordAuth, NeitherPasswordNorRecordIsLogged) {
  Vexlo::log::setLevels("9");
  vexlo_test::LogCapture log;
  PasswordAuth record = PasswordAuth::fromPassword("hunter2-password");
  const std::string text = record.toString();
  PasswordAuth parsed;
  parsed.SetFromString(text);
  EXPECT_TRUE(parsed.matches("hunter2-password"));
  EXPECT_FALSE(parsed.matches("wrong"));
  for (const auto& line : log.records()) {
    // Only a part of the password, and below 32 characters of salt and hash, are searched for, so
    // a shortened value in the log is found as well.
    EXPECT_EQ(line.line.find("hunter2"), std::string::npos);
    EXPECT_EQ(line.line.find(text.substr(1, 32)), std::string::npos);
    EXPECT_EQ(line.line.find(text.substr(129, 32)), std::string::npos);
  }
  Vexlo::log::resetLevelsForTest();
}

}  // namespace
}  // namespace Vexlo
