/*
 * Checks AES-256-GCM enciphering of text values through the record class and the free functions,
 * then the derivation of keys and what a refusal writes to the log. Helpers built straight on
 * OpenSSL read and write the same serialised layout, so the class is tested against a second
 * implementation in both directions; a mistake made alike in its enciphering and deciphering would
 * not show in a round trip alone. The refusal tests mostly start from valid input and spoil one
 * thing at a time, and they expect an empty result or an invalid record, not an exception.
 */
#include "vexlo/foundation/cipher.h"

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "support/log_capture.h"
#include "vexlo/foundation/log.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Both keys are 64 hex digits, which is the 32 bytes AES-256 takes. Tests cut, extend or spoil
// them to make bad keys.
const std::string kKey = "00112233445566778899AABBCCDDEEFF0123456789ABCDEF0F1E2D3C4B5A6978";
const std::string kOtherKey = "F0E1D2C3B4A5968778695A4B3C2D1E0F00112233445566778899AABBCCDDEEFF";

// Writing the bound as i + 1 < size keeps an empty string from wrapping around and leaves an odd
// last digit unread. Pass real hex only: std::stoi throws when a pair does not start with a
// number.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Writes the high half of each byte first and in upper case, so 0xAF gives "AF".
std::string toHex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Rounds the length up to a multiple of 32 and fills with zero bytes: 1 and 32 bytes give 32, 33
// gives 64, and an empty value stays empty.
Bytes zeroFilled(const std::string& value) {
  Bytes out(value.begin(), value.end());
  out.resize((value.size() + 31) / 32 * 32, 0);
  return out;
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A decipher of its own, from the documented layout of a serialised value: 32 IV digits, the
// cipher bytes, then 32 tag digits; AES-256-GCM with a 16-byte IV and the fixed AAD.
std::optional<Bytes> independentDecipher(const std::string& serialized, const std::string& key) {
  // The text must hold at least the 64 digits of IV and tag, or the unsigned length in the next
  // line wraps. A 128-digit text splits into 32 IV digits, 64 cipher digits and 32 tag digits.
  const Bytes iv = fromHex(serialized.substr(0, 32));
  const Bytes cipher = fromHex(serialized.substr(32, serialized.size() - 64));
  Bytes tag = fromHex(serialized.substr(serialized.size() - 32));
  const Bytes key_bytes = fromHex(key);
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  Bytes plain(cipher.size() + 16);
  int len = 0;
  int total = 0;
  const std::string aad(Vexlo::kCipherAad);
  // The order matters. The cipher is chosen first, then the IV length is raised from GCM's default
  // of 12 bytes to 16, and only then are key and IV loaded, so that the whole IV is read. The AAD
  // goes in with a null output pointer, ahead of any cipher text.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_bytes.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(aad.data()), aad.size()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher.data(), cipher.size()) != 1) {
    return std::nullopt;
  }
  total = len;
  // The tag has to be set before the final call, because that call does the verifying. Until it
  // succeeds the bytes in plain are unproven, so a failure returns no value at all.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag.size(), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &len) <= 0) {
    return std::nullopt;
  }
  plain.resize(total + len);
  return plain;
}

// The same layout made by hand, for the class to decipher.
std::string independentEncipher(const std::string& value, const std::string& key) {
  Bytes iv(16);
  EXPECT_EQ(RAND_bytes(iv.data(), iv.size()), 1);
  const Bytes plain = zeroFilled(value);
  const Bytes key_bytes = fromHex(key);
  const std::string aad(Vexlo::kCipherAad);
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  Bytes cipher(plain.size() + 16);
  Bytes tag(16);
  int len = 0;
  // These checks are EXPECT and not ASSERT because a failed ASSERT returns without a value, which
  // does not compile in a function that returns a string.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_bytes.data(), iv.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(aad.data()), aad.size()),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), cipher.data(), &len, plain.data(), plain.size()), 1);
  int total = len;
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), cipher.data() + total, &len), 1);
  cipher.resize(total + len);
  // The tag can be fetched only after the final call, when all the AAD and text have gone into it.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag.size(), tag.data()), 1);
  return toHex(iv) + toHex(cipher) + toHex(tag);
}

// The digits counted here cover the cipher text and its tag but not the IV, as aes256Encrypt
// returns them.
struct LengthCase {
  std::size_t value_bytes;
  std::size_t cipher_digits;
};

TEST(AES256CipherAuth, ValuesEncipherToTheirZeroFilledLengthAndDecipherBack) {
  // Digits are (zero-filled bytes + 16 tag bytes) * 2: a 1-byte value gives (32 + 16) * 2 = 96, 33
  // bytes give (64 + 16) * 2 = 160 and 65 bytes give (96 + 16) * 2 = 224. The lengths sit on both
  // sides of each 32-byte step.
  const LengthCase cases[] = {{1, 96}, {32, 96}, {33, 160}, {64, 160}, {65, 224}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_bytes);
    std::string value;
    for (std::size_t i = 0; i < c.value_bytes; ++i) {
      // Runs through the printable characters from '!' to 'z' and never yields a zero byte, which
      // would cut the value short when it is read back.
      value += static_cast<char>('!' + i % 90);
    }

    const std::string cipher = Vexlo::aes256Encrypt(value, kKey, "");
    EXPECT_EQ(cipher.size(), c.cipher_digits);
    EXPECT_EQ(cipher.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // The last argument says what the first one is: false for plain text to encipher, true for
    // serialised text to decipher.
    AES256CipherAuth record(value, kKey, false);
    ASSERT_TRUE(record.isValid());
    const std::string serialized = record.serialize();
    EXPECT_EQ(serialized.size(), 32 + c.cipher_digits);
    EXPECT_TRUE(AES256CipherAuth::isValidSerializedString(serialized));

    AES256CipherAuth read_back(serialized, kKey, true);
    ASSERT_TRUE(read_back.isValid());
    EXPECT_EQ(read_back.getPlainText(), value);
    // The record keeps the IV it read, so serialising it again gives the same text and not a newly
    // enciphered one.
    EXPECT_EQ(read_back.serialize(), serialized);

    // Another reader, written from the documented layout, agrees.
    const auto independent = independentDecipher(serialized, kKey);
    ASSERT_TRUE(independent.has_value());
    // The raw plain text still carries its zero fill; getPlainText above gave the value without
    // it.
    EXPECT_EQ(*independent, zeroFilled(value));
  }
}

TEST(AES256CipherAuth, DeciphersWhatAnIndependentEncipherMade) {
  // The value is 43 bytes, since the accented letter takes two, so it fills up to 64 and tests the
  // second 32-byte step as well as bytes above 127.
  const std::string value = "caf\xC3\xA9 auth key with a length past one block";
  AES256CipherAuth record(independentEncipher(value, kKey), kKey, true);
  ASSERT_TRUE(record.isValid());
  EXPECT_EQ(record.getPlainText(), value);
}

TEST(AES256CipherAuth, WrongKeyIsRefusedAndResetsTheRecord) {
  const std::string serialized = AES256CipherAuth("manager secret", kKey, false).serialize();

  AES256CipherAuth record(serialized, kOtherKey, true);
  EXPECT_FALSE(record.isValid());
  EXPECT_EQ(record.getPlainText(), "");
  EXPECT_EQ(record.serialize(), "");
  EXPECT_FALSE(independentDecipher(serialized, kOtherKey).has_value());
  // The free function takes the IV apart from the rest, so the first 32 digits are split off. The
  // next line makes the same call with the right key, which shows that the key alone caused the
  // refusal.
  EXPECT_FALSE(Vexlo::aes256CanDecrypt(serialized.substr(32), kOtherKey, serialized.substr(0, 32)));
  EXPECT_TRUE(Vexlo::aes256CanDecrypt(serialized.substr(32), kKey, serialized.substr(0, 32)));
}

TEST(AES256CipherAuth, DamagedCipherTextOrTagIsRefused) {
  const std::string serialized = AES256CipherAuth("manager secret", kKey, false).serialize();
  // The value fills 32 bytes, so the text has 128 digits: position 0 lies in the IV, 40 in the
  // cipher text and the last one in the tag.
  for (std::size_t position : {std::size_t{0}, std::size_t{40}, serialized.size() - 1}) {
    SCOPED_TRACE(position);
    std::string damaged = serialized;
    // The replacement always differs from the old digit and is still hex, so the text passes the
    // format check and has to be caught by the tag.
    damaged[position] = damaged[position] == '0' ? '1' : '0';
    EXPECT_FALSE(AES256CipherAuth(damaged, kKey, true).isValid());
  }
}

TEST(AES256CipherAuth, EachEncipheringTakesAFreshIv) {
  AES256CipherAuth first("same value", kKey, false);
  AES256CipherAuth second("same value", kKey, false);
  ASSERT_TRUE(first.isValid());
  ASSERT_TRUE(second.isValid());
  EXPECT_NE(first.serialize(), second.serialize());
  EXPECT_NE(first.serialize().substr(0, 32), std::string(Vexlo::kBuiltInIvHex));
  // Both texts decipher with nothing but the key, because each carries its own IV in front.
  EXPECT_EQ(AES256CipherAuth(first.serialize(), kKey, true).getPlainText(), "same value");
  EXPECT_EQ(AES256CipherAuth(second.serialize(), kKey, true).getPlainText(), "same value");
}

TEST(AES256CipherAuth, EmptyValueOrBadKeyLeavesAnEmptyInvalidRecord) {
  // The three rows are an empty value under a good key, a key of 63 digits, and a key of the right
  // length with one character that is not hex.
  for (const auto& [value, key] : {std::pair<std::string, std::string>{"", kKey},
                                   {"value", kKey.substr(1)},
                                   {"value", "G" + kKey.substr(1)}}) {
    SCOPED_TRACE(value + " / " + key);
    AES256CipherAuth record(value, key, false);
    EXPECT_FALSE(record.isValid());
    EXPECT_EQ(record.getPlainText(), "");
    EXPECT_EQ(record.serialize(), "");
  }
}

TEST(AES256CipherAuth, ValueWithAZeroByteDeciphersToTheTextBeforeIt) {
  // The explicit length of 12 is needed, as a string built from the bare literal would already
  // stop at the zero byte. Once enciphered, a zero in the value cannot be told from the zero fill,
  // so reading back ends at the first one.
  const std::string value("before\0after", 12);
  AES256CipherAuth record(AES256CipherAuth(value, kKey, false).serialize(), kKey, true);
  ASSERT_TRUE(record.isValid());
  EXPECT_EQ(record.getPlainText(), "before");
}

TEST(AES256CipherAuth, SerializedTextMustBeLongEnoughAndAllHex) {
  const std::string good = AES256CipherAuth("x", kKey, false).serialize();
  // This is the shortest serialised text of a value: 32 IV digits, 64 for one filled 32-byte step
  // and 32 for the tag. One digit less is refused below.
  ASSERT_EQ(good.size(), 128u);
  std::string lower = good;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_TRUE(AES256CipherAuth::isValidSerializedString(lower));
  EXPECT_EQ(AES256CipherAuth(lower, kKey, true).getPlainText(), "x");

  std::string with_g = good;
  // Index 100 falls in the tag, so the hex check has to reach past the IV and the cipher text.
  with_g[100] = 'g';
  for (const std::string& bad : {good.substr(0, 127), with_g, std::string("plain key in clear")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AES256CipherAuth::isValidSerializedString(bad));
    AES256CipherAuth record(bad, kKey, true);
    EXPECT_FALSE(record.isValid());
    EXPECT_EQ(record.getPlainText(), "");
  }
}

// What is refused may be a secret: a plain key kept where an enciphered one belongs, or an
// enciphered one under the wrong key. No part of either, nor of a key, reaches the log.
TEST(AES256CipherAuth, RefusedValuesNeverReachTheLog) {
  Vexlo::log::setLevels("9");
  vexlo_test::LogCapture capture;
  const std::string plain_secret = "Plain-Manager-AuthKey-kept-in-clear";
  std::string hex_secret;  // passes the serialised-text check, then fails to decipher
  // Each round adds 10 hex digits, since the number stays at four digits from 1000 to 1555, and 16
  // rounds make 160. The changing number keeps the text from being one repeated pattern.
  for (int i = 0; hex_secret.size() < 160; ++i) {
    hex_secret += "c0ffee" + std::to_string(1000 + i * 37);
  }
  const std::string enciphered = AES256CipherAuth(plain_secret, kKey, false).serialize();

  EXPECT_FALSE(AES256CipherAuth(plain_secret, kKey, true).isValid());
  EXPECT_FALSE(AES256CipherAuth(hex_secret, kKey, true).isValid());
  EXPECT_FALSE(AES256CipherAuth(enciphered, kOtherKey, true).isValid());
  EXPECT_FALSE(AES256CipherAuth(plain_secret, kKey.substr(2), false).isValid());
  // These checks prove that the refusals were logged and captured. Without them the search for
  // leaks would also pass on an empty log.
  EXPECT_TRUE(capture.contains("AES256CipherAuth: Invalid serialized string: "));
  EXPECT_TRUE(
      capture.contains("AES256CipherAuth::isValidSerializedString: Invalid IV or Cipher: "));
  EXPECT_TRUE(capture.contains("AES256CipherAuth: Couldn't decrypt - Invalid encryption key."));
  EXPECT_TRUE(capture.contains("AES256CipherAuth: Couldn't encrypt - invalid encryption key"));

  std::string leaked;
  for (const std::string& value : {plain_secret, hex_secret, enciphered, kKey, kOtherKey}) {
    // Looks for every run of 8 characters, so a value that was logged shortened or only in part is
    // found too. The runs are collected so that one failure shows everything that leaked.
    for (std::size_t i = 0; i + 8 <= value.size(); ++i) {
      if (capture.contains(value.substr(i, 8))) {
        leaked += value.substr(i, 8) + " ";
      }
    }
  }
  EXPECT_EQ(leaked, "");
}

TEST(Aes256Encrypt, EmptyIvMeansTheBuiltInIvAndHexCaseDoesNotMatter) {
  const std::string value = "token text";
  const std::string with_empty_iv = Vexlo::aes256Encrypt(value, kKey, "");
  ASSERT_FALSE(with_empty_iv.empty());
  EXPECT_EQ(with_empty_iv, Vexlo::aes256Encrypt(value, kKey, std::string(Vexlo::kBuiltInIvHex)));

  std::string lower_key = kKey;
  for (char& c : lower_key) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(with_empty_iv, Vexlo::aes256Encrypt(value, lower_key, ""));

  std::vector<unsigned char> out;
  ASSERT_TRUE(Vexlo::aes256Decrypt(with_empty_iv, kKey, "", out));
  // aes256Decrypt hands back the bytes with their zero fill, whereas AES256DecryptCipher below
  // returns the text without it.
  EXPECT_EQ(out, zeroFilled(value));
  EXPECT_EQ(AES256DecryptCipher(with_empty_iv, lower_key, std::string(Vexlo::kBuiltInIvHex)),
            value);
  // aes256Encrypt leaves the IV out of its result, so the built-in one is put in front to complete
  // the serialised layout.
  EXPECT_EQ(independentDecipher(std::string(Vexlo::kBuiltInIvHex) + with_empty_iv, kKey),
            zeroFilled(value));
}

TEST(Aes256Encrypt, RefusesMalformedInput) {
  // Each row spoils a single argument. The short and long keys are one byte, two digits, off the
  // required 64.
  const struct {
    const char* name;
    std::string plaintext, key, iv;
  } cases[] = {
      {"EmptyPlaintext", "", kKey, ""},
      {"ShortKey", "v", kKey.substr(2), ""},
      {"LongKey", "v", kKey + "00", ""},
      {"ShortIv", "v", kKey, "00"},
      {"KeyNotHex", "v", "Z" + kKey.substr(1), ""},
      {"IvNotHex", "v", kKey, "0000000000000000000000000000000x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Vexlo::aes256Encrypt(c.plaintext, c.key, c.iv), "");
  }
}

TEST(Aes256Decrypt, RefusesMalformedInputAndLeavesTheOutputAlone) {
  const std::string good = Vexlo::aes256Encrypt("value", kKey, "");
  // The good text has 96 digits. TagOnly keeps just the last 32, a multiple of 32 with no cipher
  // text before the tag. OtherIv is well formed throughout and is refused because the tag does not
  // verify under a different IV.
  const struct {
    const char* name;
    std::string cipher, key, iv;
  } cases[] = {
      {"Empty", "", kKey, ""},
      {"NotAMultipleOf32", good.substr(1), kKey, ""},
      {"TagOnly", good.substr(good.size() - 32), kKey, ""},
      {"ShortKey", good, kKey.substr(2), ""},
      {"LongIv", good, kKey, std::string(34, '0')},
      {"CipherNotHex", "x" + good.substr(1), kKey, ""},
      {"TagNotHex", good.substr(0, good.size() - 1) + "x", kKey, ""},
      {"OtherIv", good, kKey, std::string(32, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with marker bytes so that an output cleared or partly written before the refusal
    // would show.
    std::vector<unsigned char> out{7, 7};
    EXPECT_FALSE(Vexlo::aes256Decrypt(c.cipher, c.key, c.iv, out));
    EXPECT_EQ(out, (std::vector<unsigned char>{7, 7}));
    EXPECT_EQ(AES256DecryptCipher(c.cipher, c.key, c.iv), "");
  }
}

TEST(DeriveKeyHex, AddsTheConstantBytewiseModulo256) {
  const std::string constant = "0102FF04" + std::string(56, '0');
  // 'A' + 1, 'B' + 2, 0xFF + 'C' wraps, zero fill + 4.
  EXPECT_EQ(Vexlo::deriveKeyHex("ABC", 4, constant), "42444204");
  // The text is cut to the count: 'A' + 0x0A is 4B and 'B' + 0x0B is 4D, with the other six
  // letters unused. Lower-case hex is accepted in the constant.
  EXPECT_EQ(Vexlo::deriveKeyHex("ABCDEFGH", 2, "0a0b"), "4B4D");
  // A count of 32 gives 64 digits, the length the cipher functions require of a key.
  EXPECT_EQ(Vexlo::deriveKeyHex("key text", 32, kKey).size(), 64u);
}

TEST(DeriveKeyHex, OutOfRangeInputGivesEmptyText) {
  // Each row has one fault only. TooManyBytes doubles the constant so that the count of 33 is what
  // gets refused, and "00zz" is long enough for its 2 bytes.
  const struct {
    const char* name;
    std::string text;
    std::size_t count;
    std::string constant;
  } cases[] = {
      {"NoBytes", "text", 0, kKey},          {"TooManyBytes", "text", 33, kKey + kKey},
      {"EmptyText", "", 32, kKey},           {"ShortConstant", "text", 32, kKey.substr(1)},
      {"ConstantNotHex", "text", 2, "00zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Vexlo::deriveKeyHex(c.text, c.count, c.constant), "");
  }
}

TEST(Aes256Gcm, TagThatDoesNotVerifyGivesZero) {
  const Bytes key = fromHex(kKey);
  const Bytes iv = fromHex(std::string(Vexlo::kBuiltInIvHex));
  const Bytes plain = zeroFilled("gcm");
  Bytes cipher(plain.size());
  unsigned char tag[16];
  // The return value is the number of bytes written, here 32 for the filled "gcm". The same AAD of
  // 5 bytes must be given again when deciphering, or the tag will not verify.
  ASSERT_EQ(Vexlo::aes256GcmEncrypt(plain.data(), plain.size(),
                                    reinterpret_cast<const unsigned char*>("Vexlo"), 5, key.data(),
                                    iv.data(), cipher.data(), tag),
            static_cast<int>(plain.size()));
  Bytes out(plain.size());
  // Deciphering with the untouched tag comes first, so the 0 expected below can only come from the
  // one bit flipped in it.
  EXPECT_EQ(Vexlo::aes256GcmDecrypt(cipher.data(), cipher.size(),
                                    reinterpret_cast<const unsigned char*>("Vexlo"), 5, tag,
                                    key.data(), iv.data(), out.data()),
            static_cast<int>(plain.size()));
  EXPECT_EQ(out, plain);
  tag[0] ^= 1;
  EXPECT_EQ(Vexlo::aes256GcmDecrypt(cipher.data(), cipher.size(),
                                    reinterpret_cast<const unsigned char*>("Vexlo"), 5, tag,
                                    key.data(), iv.data(), out.data()),
            0);
}

}  // namespace
