// The key agreement and the enciphered message of the authentication exchange: known answers
// computed apart from this code (modular powers by OpenSSL, the token by another AES-GCM
// implementation), agreement of two key pairs, and the checks of a received token.
#include "vexlo/delivery/diffie_hellman.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/common.h"

namespace {

using Vexlo::DiffieHellman1024;
using Vexlo::DiffieHellman64;
using Vexlo::DiffieHellmanMessage;
using Vexlo::DiffieHellmanUint1024;

constexpr const char* kKey = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
// A 26-character value: with its uuid and digest the plaintext is exactly 128 bytes.
constexpr const char* kValue = "12345678901234567890123456";
constexpr const char* kUuid = "00112233-4455-4677-8899-aabbccddeeff";
// value "\n" uuid "\n" SHA-256(value uuid), enciphered under kKey by an independent AES-256-GCM
// implementation with the built-in IV and associated data: no padding, 128 + 16 bytes.
constexpr const char* kCipherHex =
    "109034C003D79DD88503A93241DBF89CF6CE41A429B292DEAD8FBBE724EA1A9E01E2F252DE978F78B8801C6E59018E"
    "951616B14F585682FBF1E8A204C73DD13EED4F49A5B3F9E939B6A306015F8F64D9EF08F507B62E577A7695363DFA64"
    "0589209A1F23F7F27C27B7E47FCE06880CF43DF378B35E9FBBDBA68E7CF4BED829EF7EDE53289327B9207BB4DF1B7F"
    "4DDDAF";

std::string plaintext(const std::string& value, const std::string& uuid) {
  return value + "\n" + uuid + "\n" + Vexlo::sha256Hex(value + uuid);
}

TEST(DiffieHellmanMessageTest, TokenMatchesTheKnownAnswer) {
  const std::string known = plaintext(kValue, kUuid);
  ASSERT_EQ(known.size(), 128u);
  EXPECT_EQ(Vexlo::aes256Encrypt(known, kKey, ""), kCipherHex);

  const DiffieHellmanMessage received(std::string(kCipherHex) + "\n", kKey, false);
  ASSERT_TRUE(received.ok);
  EXPECT_EQ(received.value, kValue);
  EXPECT_EQ(received.uuid, kUuid);
  EXPECT_EQ(received.messageHash, Vexlo::sha256Hex(std::string(kValue) + kUuid));

  // A fresh token of the same value: a new uuid, the same length, no padding.
  const DiffieHellmanMessage sent(kValue, kKey, true);
  ASSERT_TRUE(sent.ok);
  EXPECT_EQ(sent.token.size(), 2 * (128 + 16) + 1u);
  EXPECT_EQ(sent.token.back(), '\n');
  EXPECT_EQ(sent.uuid.size(), 36u);
  EXPECT_NE(sent.uuid, kUuid);
  const DiffieHellmanMessage back(sent.token, kKey, false);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.value, kValue);
  EXPECT_EQ(back.uuid, sent.uuid);
}

TEST(DiffieHellmanMessageTest, TokenLengthFollowsTheValueWidth) {
  const struct {
    std::string value;
    std::size_t padded;
  } cases[] = {
      {std::string(20, '9'), 128},   // any 64-bit value
      {std::string(64, 'a'), 192},   // the digest of message 3
      {std::string(309, '9'), 416},  // the longest 1024-bit value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.size());
    const DiffieHellmanMessage sent(c.value, kKey, true);
    ASSERT_TRUE(sent.ok);
    EXPECT_EQ(sent.token.size(), 2 * (c.padded + 16) + 1);
  }
}

TEST(DiffieHellmanMessageTest, ReceivedTokensAreChecked) {
  vexlo_test::LogCapture log;
  Vexlo::log::setLevels("9");
  const std::string hash = Vexlo::sha256Hex(std::string(kValue) + kUuid);
  std::string altered = plaintext(kValue, kUuid);
  altered[0] = '9';  // the tag is recomputed, the digest no longer fits
  const struct {
    const char* name;
    std::string text;  // received text
    bool ok;
    std::string logged;
  } cases[] = {
      {"TrailingBytesIgnored",
       Vexlo::aes256Encrypt(plaintext(kValue, kUuid), kKey, "") + "\nGARBAGE\nMORE", true, ""},
      {"BlankLinesBetweenFields",
       Vexlo::aes256Encrypt(std::string(kValue) + "\n\n" + kUuid + "\n\n" + hash, kKey, ""), true,
       ""},
      {"TwoFields", Vexlo::aes256Encrypt(std::string(kValue) + "\n" + kUuid, kKey, ""), false,
       "One of the required information missing from DiffieHellmanMessage token => "},
      {"FourFields", Vexlo::aes256Encrypt(plaintext(kValue, kUuid) + "\nextra", kKey, ""), false,
       "Invalid DiffieHellmanMessage : "},
      {"ChangedValue", Vexlo::aes256Encrypt(altered, kKey, ""), false,
       "DiffieHellmanMessage message hash does not match "},
      {"WrongKey", Vexlo::aes256Encrypt(plaintext(kValue, kUuid), std::string(64, 'F'), ""), false,
       "Cannot decrypt token"},
      {"NotHex", std::string(288, 'Z') + "\n", false, "Cannot decrypt token"},
      {"Empty", "", false, "Cannot decrypt token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const DiffieHellmanMessage received(c.text, kKey, false);
    EXPECT_EQ(received.ok, c.ok);
    if (!c.ok) {
      EXPECT_TRUE(log.contains(c.logged));
    } else {
      EXPECT_EQ(received.value, kValue);
    }
    for (const auto& record : log.records()) {
      EXPECT_EQ(record.line.find(kKey), std::string::npos) << record.line;
      EXPECT_EQ(record.line.find(kValue), std::string::npos) << record.line;
    }
  }
}

// base^exponent mod modulus by OpenSSL, in decimal.
std::string bnModExp(const std::string& base, const std::string& exponent,
                     const std::string& modulus) {
  BN_CTX* context = BN_CTX_new();
  BIGNUM* b = nullptr;
  BIGNUM* e = nullptr;
  BIGNUM* m = nullptr;
  BN_dec2bn(&b, base.c_str());
  BN_dec2bn(&e, exponent.c_str());
  BN_dec2bn(&m, modulus.c_str());
  BIGNUM* r = BN_new();
  BN_mod_exp(r, b, e, m, context);
  char* text = BN_bn2dec(r);
  std::string result(text);
  OPENSSL_free(text);
  BN_free(r);
  BN_free(m);
  BN_free(e);
  BN_free(b);
  BN_CTX_free(context);
  return result;
}

template <typename T>
class DiffieHellmanTest : public testing::Test {};
using Widths = testing::Types<std::uint64_t, DiffieHellmanUint1024>;
TYPED_TEST_SUITE(DiffieHellmanTest, Widths);

TYPED_TEST(DiffieHellmanTest, ModularPowerAgreesWithOpenSsl) {
  using DH = Vexlo::DiffieHellman<TypeParam>;
  const TypeParam modulus = DH::modulus();
  const std::string m = DH::toText(modulus);
  // Public values of fresh pairs are good large bases and exponents.
  for (int i = 0; i < 4; ++i) {
    const DH first;
    const DH second;
    const TypeParam base = first.getPublicKey();
    const TypeParam exponent = second.getPublicKey();
    EXPECT_EQ(DH::toText(DH::modularPower(base, exponent, modulus)),
              bnModExp(DH::toText(base), DH::toText(exponent), m));
  }
  EXPECT_EQ(DH::toText(DH::modularPower(modulus - 1, 2, modulus)), "1");
  EXPECT_EQ(DH::toText(DH::modularPower(DH::generator(), 0, modulus)), "1");
}

TYPED_TEST(DiffieHellmanTest, TwoPairsAgreeOnTheSecret) {
  using DH = Vexlo::DiffieHellman<TypeParam>;
  DH agent;
  DH collector;
  EXPECT_NE(agent.getPublicKey(), collector.getPublicKey());
  EXPECT_EQ(agent.getSharedSecret(), 0);
  const TypeParam secret = agent.computeSharedSecret(collector.getPublicKey());
  EXPECT_EQ(secret, collector.computeSharedSecret(agent.getPublicKey()));
  EXPECT_EQ(agent.getSharedSecret(), secret);
  EXPECT_NE(secret, 0);
}

TYPED_TEST(DiffieHellmanTest, ReadsOnlyDecimalNumbersOfItsWidth) {
  using DH = Vexlo::DiffieHellman<TypeParam>;
  const std::string largest = DH::toText(std::numeric_limits<TypeParam>::max());
  std::string beyond = largest;
  beyond.back() = static_cast<char>(beyond.back() + 1);  // max ends in 5: no carry
  const struct {
    std::string text;
    bool read;
  } cases[] = {
      {"0", true},     {"42", true},   {"007", true}, {largest, true},
      {beyond, false}, {"", false},    {"-1", false}, {" 1", false},
      {"1 ", false},   {"12a", false}, {"+1", false}, {largest + "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = DH::fromText(c.text);
    ASSERT_EQ(value.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(DH::toText(*value), c.text.find_first_not_of('0') == std::string::npos
                                        ? "0"
                                        : c.text.substr(c.text.find_first_not_of('0')));
    }
  }
}

TEST(DiffieHellmanTest1024, PublicValuesAreFarBeyondSixtyFourBits) {
  // The 1024-bit exchange must not be mistaken for the 64-bit one by its collector.
  for (int i = 0; i < 8; ++i) {
    const DiffieHellman1024 pair;
    EXPECT_FALSE(DiffieHellman64::fromText(DiffieHellman1024::toText(pair.getPublicKey())));
  }
}

}  // namespace
