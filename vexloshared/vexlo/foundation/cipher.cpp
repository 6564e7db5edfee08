/*
 * Enciphers texts with AES-256-GCM into hex and turns such hex back into bytes, in three layers.
 * The raw functions work on byte buffers through OpenSSL EVP; above them aes256Encrypt and
 * aes256Decrypt check lengths, decode the hex and join or split the tag; AES256CipherAuth on top
 * pairs a cipher text with its own IV. Both directions begin in startGcm, which has to finish
 * before any text is fed in. The tag is read after the last encrypting step but has to be set
 * before the last decrypting step.
 */
#include "vexlo/foundation/cipher.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "oslayer/common/hex.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {
namespace {

// A byte takes two hex digits, so a key text has 64 digits and an IV or a tag has 32.
constexpr std::size_t kKeyHexDigits = 2 * kCipherKeyBytes;
constexpr std::size_t kIvHexDigits = 2 * kCipherIvBytes;
constexpr std::size_t kTagHexDigits = 2 * kCipherTagBytes;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The functions outside the namespace reach this helper as Vexlo::logDebug, which works only
// within this source file because it sits in an unnamed namespace.
void logDebug(std::string_view message) { VEXLO_LOG(log::general(), debug) << message; }

// 0, after logging `message`; the caller's context is freed on return.
int evpFailure(const char* message) {
  logDebug(message);
  return 0;
}

// Hex digits (either case) to bytes. On failure `error` names the fault, never the input.
std::optional<std::vector<unsigned char>> decodeHex(std::string_view hex, std::string& error) {
  // An empty text has an even length and decodes to an empty vector, not to a failure;
  // aes256Decrypt relies on that when a text holds a tag and no cipher bytes.
  if (hex.size() % 2 != 0) {
    error = "odd number of hex digits";
    return std::nullopt;
  }
  std::vector<unsigned char> bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = oslayer::hexDigitValue(hex[2 * i]);
    const int low = oslayer::hexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      // Names the first bad digit of the pair: "zz" at the start reports position 0, "0z" reports
      // position 1.
      error = "not a hex digit at position " + std::to_string(high < 0 ? 2 * i : 2 * i + 1);
      return std::nullopt;
    }
    // The first digit is the high half: "4F" gives 4 * 16 + 15 = 79.
    bytes[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return bytes;
}

// bytesToHex gives lower-case digits, so the letters are raised here. The result is appended,
// which lets the caller put the tag right behind the cipher bytes in one string.
void appendUpperHex(const unsigned char* data, std::size_t size, std::string& out) {
  std::string hex = bytesToHex(data, size);
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  out += hex;
}

// Key and IV bytes of a call, or nothing after the decoder's message was logged.
struct KeyAndIv {
  std::vector<unsigned char> key;
  std::vector<unsigned char> iv;
};

std::optional<KeyAndIv> decodeKeyAndIv(const std::string& key_hex, std::string_view iv_hex) {
  std::string error;
  auto key = decodeHex(key_hex, error);
  std::optional<std::vector<unsigned char>> iv;
  // The IV is decoded only after the key succeeded, so `error` still holds the key's message when
  // the key was at fault.
  if (key) {
    iv = decodeHex(iv_hex, error);
  }
  if (!key || !iv) {
    logDebug("Error decoding hex: " + error);
    return std::nullopt;
  }
  return KeyAndIv{std::move(*key), std::move(*iv)};
}

// Only the pointer type changes for the EVP calls; the bytes stay with the owner of `text`, which
// has to outlive their use.
const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// EVP_CipherInit_ex takes the direction as a number: 1 enciphers, 0 deciphers.
constexpr int kEncrypt = 1;
constexpr int kDecrypt = 0;

// A context set up for AES-256-GCM in one direction, with its 16-byte IV, key and additional data
// given; null (after the failing step's message) when a step fails.
CipherContext startGcm(int direction, const unsigned char* aad, int aad_len,
                       const unsigned char* key, const unsigned char* iv) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // The chain stops at its first failing step, and the order matters. The cipher is chosen first
  // without key or IV, because GCM expects a 12-byte IV until told otherwise and the length must
  // be 16 before the IV is read. The additional data goes in last but before any text; the null
  // output pointer is what marks it as additional data.
  const char* failure = nullptr;
  int len = 0;
  if (!ctx) {
    failure = "Error, failed to create EVP cipher contect.";
  } else if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                               direction) != 1) {
    failure = "Error, failed to initialize encryption operation.";
  } else if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kCipherIvBytes, nullptr) != 1) {
    failure = "Error, failed to set IV length.";
  } else if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, iv, direction) != 1) {
    failure = "Error, failed to initialize key and IV.";
  } else if (EVP_CipherUpdate(ctx.get(), nullptr, &len, aad, aad_len) != 1) {
    failure = "Error, failed to provide AAD data.";
  }
  if (failure != nullptr) {
    logDebug(failure);
    ctx.reset();
  }
  return ctx;
}

}  // namespace

int aes256GcmEncrypt(const unsigned char* plaintext, int plaintext_len, const unsigned char* aad,
                     int aad_len, const unsigned char* key, const unsigned char* iv,
                     unsigned char* ciphertext, unsigned char* tag) {
  const CipherContext ctx = startGcm(kEncrypt, aad, aad_len, key, iv);
  if (!ctx) {
    return 0;
  }
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), ciphertext, &len, plaintext, plaintext_len) != 1) {
    return evpFailure("Error, failed to obtain encrypted output.");
  }
  // `len` is reused by the final call, so the count so far is kept apart. GCM works as a stream:
  // the output is as long as the input, and the final step adds no bytes.
  int total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), ciphertext + total, &len) != 1) {
    return evpFailure("Error, failed to finalize encryption.");
  }
  total += len;
  // The tag covers the whole text and the additional data, so it can be read only after the final
  // step.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kCipherTagBytes, tag) != 1) {
    return evpFailure("Error, failed to get tag.");
  }
  return total;
}

int aes256GcmDecrypt(const unsigned char* ciphertext, int ciphertext_len, const unsigned char* aad,
                     int aad_len, const unsigned char* tag, const unsigned char* key,
                     const unsigned char* iv, unsigned char* plaintext) {
  const CipherContext ctx = startGcm(kDecrypt, aad, aad_len, key, iv);
  if (!ctx) {
    return 0;
  }
  int len = 0;
  // The plaintext buffer is filled before the tag has been checked, so its content must be
  // discarded when the result is 0.
  if (EVP_DecryptUpdate(ctx.get(), plaintext, &len, ciphertext, ciphertext_len) != 1) {
    return evpFailure("Error, failed to obtain plaintext output.");
  }
  const int total = len;
  // OpenSSL only reads the expected tag, despite the non-const parameter.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kCipherTagBytes,
                          const_cast<unsigned char*>(tag)) != 1) {
    return evpFailure("Error, failed to get tag.");
  }
  // Compares the tag set above with the one computed over the text, which is why setting it has to
  // come first.
  if (EVP_DecryptFinal_ex(ctx.get(), plaintext + total, &len) <= 0) {
    return 0;  // the tag does not verify: a wrong key or a damaged text
  }
  return total + len;
}

std::string aes256Encrypt(const std::string& plaintext, const std::string& key_hex,
                          const std::string& iv_hex) {
  // An empty plaintext would fill up to zero blocks, and an empty result already stands for
  // failure.
  if (plaintext.empty()) {
    logDebug("Empty plaintext is given.");
    return {};
  }
  // The raw functions take key and IV as bare pointers without a length, so the exact sizes have
  // to be settled here: 64 digits become the 32 bytes they read.
  if (key_hex.size() != kKeyHexDigits) {
    logDebug("Key length is different from " + std::to_string(kKeyHexDigits) + " bytes.");
    return {};
  }
  const std::string_view iv = iv_hex.empty() ? kBuiltInIvHex : std::string_view(iv_hex);
  if (iv.size() != kIvHexDigits) {
    logDebug("IV length is different from " + std::to_string(kIvHexDigits) + " bytes.");
    return {};
  }
  const auto key_and_iv = decodeKeyAndIv(key_hex, iv);
  if (!key_and_iv) {
    return {};
  }

  // Rounds up to whole blocks: 1 byte gives 32, 32 bytes stay 32, 33 bytes give 64.
  const std::size_t filled_len =
      (plaintext.size() + kCipherBlockBytes - 1) / kCipherBlockBytes * kCipherBlockBytes;
  // EVP lengths are int, so this test has to come before the casts below.
  if (filled_len > static_cast<std::size_t>(INT_MAX)) {
    logDebug("AES256 encryption operation failed.");
    return {};
  }
  std::vector<unsigned char> filled(filled_len, 0);
  std::copy(plaintext.begin(), plaintext.end(), filled.begin());
  std::vector<unsigned char> cipher(filled_len);
  unsigned char tag[kCipherTagBytes];
  const int written =
      aes256GcmEncrypt(filled.data(), static_cast<int>(filled_len), bytesOf(kCipherAad),
                       static_cast<int>(kCipherAad.size()), key_and_iv->key.data(),
                       key_and_iv->iv.data(), cipher.data(), tag);
  // Also catches the 0 that a failed step returns, as `filled_len` is at least 32 here.
  if (written != static_cast<int>(filled_len)) {
    logDebug("AES256 encryption operation failed.");
    return {};
  }
  // A 33-byte plaintext ends up as 64 cipher bytes and a 16-byte tag: 128 + 32 = 160 digits.
  std::string hex;
  appendUpperHex(cipher.data(), cipher.size(), hex);
  appendUpperHex(tag, sizeof(tag), hex);
  return hex;
}

bool aes256Decrypt(const std::string& cipher_hex, const std::string& key_hex,
                   const std::string& iv_hex, std::vector<unsigned char>& out) {
  if (cipher_hex.empty()) {
    logDebug("Empty ciphertext length.");
    return false;
  }
  // Together with the test for an empty text this guarantees at least one whole tag, so the
  // subtraction that finds `cipher_digits` cannot wrap below zero.
  if (cipher_hex.size() % kTagHexDigits != 0) {
    logDebug("Invalid ciphertext length.");
    return false;
  }
  if (key_hex.size() != kKeyHexDigits) {
    logDebug("Key length is different from " + std::to_string(kKeyHexDigits) + " bytes.");
    return false;
  }
  const std::string_view iv = iv_hex.empty() ? kBuiltInIvHex : std::string_view(iv_hex);
  if (iv.size() != kIvHexDigits) {
    logDebug("iv is different from " + std::to_string(kIvHexDigits) + " bytes.");
    return false;
  }
  const auto key_and_iv = decodeKeyAndIv(key_hex, iv);
  if (!key_and_iv) {
    return false;
  }
  const std::string_view text(cipher_hex);
  // The tag is the last 32 digits: a text of 160 digits splits into 128 for the cipher bytes and
  // 32 for the tag.
  const std::size_t cipher_digits = text.size() - kTagHexDigits;
  std::string error;
  auto cipher = decodeHex(text.substr(0, cipher_digits), error);
  std::optional<std::vector<unsigned char>> tag;
  if (cipher) {
    tag = decodeHex(text.substr(cipher_digits), error);
  }
  if (!cipher || !tag) {
    logDebug("Error decoding hex: " + error);
    return false;
  }

  const std::size_t cipher_len = cipher->size();
  // Stays 0 when the text is too long for an int length, which leads into the failure branch
  // below.
  int result = 0;
  // An empty buffer still needs a valid output address.
  std::vector<unsigned char> plain(std::max<std::size_t>(cipher_len, 1));
  if (cipher_len <= static_cast<std::size_t>(INT_MAX)) {
    result = aes256GcmDecrypt(cipher->data(), static_cast<int>(cipher_len), bytesOf(kCipherAad),
                              static_cast<int>(kCipherAad.size()), tag->data(),
                              key_and_iv->key.data(), key_and_iv->iv.data(), plain.data());
  }
  // A text that is a tag alone ends here too: it has no cipher bytes, so the count is 0 even if
  // the tag verifies.
  if (result < 1) {
    logDebug("AES256 decryption operation failed. ");
    return false;
  }
  plain.resize(cipher_len);
  out = std::move(plain);
  return true;
}

bool aes256CanDecrypt(const std::string& cipher_hex, const std::string& key_hex,
                      const std::string& iv_hex) {
  // Runs the whole decryption and drops the bytes, because only the tag check at its end can tell
  // whether the key fits.
  std::vector<unsigned char> ignored;
  return aes256Decrypt(cipher_hex, key_hex, iv_hex, ignored);
}

std::string deriveKeyHex(const std::string& text, std::size_t count,
                         const std::string& constant_hex) {
  // Asking for 2 * count digits up front keeps the substr below at full length. Digits of the
  // constant beyond that are ignored, so a bad one there does no harm.
  if (text.empty() || count < 1 || count > kCipherKeyBytes || constant_hex.size() < 2 * count) {
    return {};
  }
  std::string error;
  const auto constant = decodeHex(std::string_view(constant_hex).substr(0, 2 * count), error);
  if (!constant) {
    logDebug("Error decoding hex: " + error);
    return {};
  }
  // Text "AB" with count 3 and constant "010203" starts as 41 42 00 and ends as "424403". A text
  // longer than `count` is cut.
  std::vector<unsigned char> key(count, 0);
  std::copy_n(text.begin(), std::min(count, text.size()), key.begin());
  for (std::size_t i = 0; i < count; ++i) {
    // The cast drops the carry, so no byte affects its neighbour: FF + 02 gives 01.
    key[i] = static_cast<unsigned char>(key[i] + (*constant)[i]);
  }
  std::string hex;
  appendUpperHex(key.data(), key.size(), hex);
  return hex;
}

}  // namespace Vexlo

namespace {

// The shortest record is an IV, one filled block and a tag: 2 * (16 + 32 + 16) = 128 digits.
constexpr std::size_t kMinSerializedLength =
    2 * (Vexlo::kCipherIvBytes + Vexlo::kCipherBlockBytes + Vexlo::kCipherTagBytes);

// A rejected text may be a secret kept in the clear, so records name its length only.
std::string describeRejected(const std::string& text) {
  return std::to_string(text.size()) + " characters";
}

}  // namespace

std::string AES256DecryptCipher(const std::string& cipher_hex, const std::string& key_hex,
                                const std::string& iv_hex) {
  std::vector<unsigned char> bytes;
  if (!Vexlo::aes256Decrypt(cipher_hex, key_hex, iv_hex, bytes)) {
    Vexlo::logDebug("AES256DecryptCipher: Cannot decrypt the cipher");
    return {};
  }
  // Cuts off the zero fill. A plaintext of exactly 32 bytes has none and is kept whole; one with a
  // zero byte inside ends at that byte.
  const auto end = std::find(bytes.begin(), bytes.end(), 0);
  return std::string(bytes.begin(), end);
}

AES256CipherAuth::AES256CipherAuth(const std::string& text, const std::string& key_hex,
                                   bool serialized)
    : key_(key_hex) {
  if (!serialized) {
    plain_text_ = text;
    // Never fall back to the built-in IV here: a fixed nonce under the agent's key would expose
    // every value enciphered with it.
    iv_ = Vexlo::genRandHexString(Vexlo::kCipherIvBytes);
    // genRandHexString answers with an empty text on failure, and aes256Encrypt would take an
    // empty IV as a request for the built-in one, so the length is tested before the call.
    if (iv_.size() != 2 * Vexlo::kCipherIvBytes) {
      reset();
      Vexlo::logDebug("AES256CipherAuth: Couldn't encrypt - no random IV");
      return;
    }
    cipher_ = Vexlo::aes256Encrypt(plain_text_, key_, iv_);
    if (cipher_.empty()) {
      reset();
      Vexlo::logDebug("AES256CipherAuth: Couldn't encrypt - invalid encryption key");
      return;
    }
    valid_ = true;
    return;
  }

  if (!isValidSerializedString(text)) {
    Vexlo::logDebug("AES256CipherAuth: Invalid serialized string: " + describeRejected(text));
    return;
  }
  // The first 32 digits are the IV and the rest is a cipher hex text: a record of 128 digits
  // leaves 96, which is one block and its tag.
  iv_ = text.substr(0, 2 * Vexlo::kCipherIvBytes);
  cipher_ = text.substr(2 * Vexlo::kCipherIvBytes);
  plain_text_ = AES256DecryptCipher(cipher_, key_, iv_);
  // aes256Encrypt refuses empty plaintexts, so an empty result is taken as a failed decryption.
  if (plain_text_.empty()) {
    reset();
    Vexlo::logDebug("AES256CipherAuth: Couldn't decrypt - Invalid encryption key.");
    return;
  }
  valid_ = true;
}

// Tests only the shape. 129 hex digits pass here and fail later in aes256Decrypt, since the 97
// left after the IV are not a multiple of 32.
bool AES256CipherAuth::isValidSerializedString(const std::string& text) {
  static constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";
  if (text.size() >= kMinSerializedLength &&
      text.find_first_not_of(kHexDigits) == std::string::npos) {
    return true;
  }
  Vexlo::logDebug("AES256CipherAuth::isValidSerializedString: Invalid IV or Cipher: " +
                  describeRejected(text));
  return false;
}

// getPlainText and serialize do not look at `valid_`, so the fields themselves have to be emptied
// for a failed record to give nothing away.
void AES256CipherAuth::reset() {
  iv_.clear();
  plain_text_.clear();
  cipher_.clear();
  key_.clear();
  valid_ = false;
}
