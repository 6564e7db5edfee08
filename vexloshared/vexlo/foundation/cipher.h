// vexlo/foundation/cipher.h
//
// AES-256-GCM over OpenSSL EVP, with hex texts for keys, IVs and cipher texts, and the enciphered
// value record `AES256CipherAuth` that the settings store keeps for secret values.
//
// Layout of a cipher hex text: the cipher bytes, then the 16-byte tag, both as upper-case hex. The
// plaintext is zero-filled to the next multiple of 32 bytes before enciphering, so a cipher hex
// text is always 64 * k + 32 digits long. A serialised record is its 32-digit IV followed by that.
//
// Nothing here throws or keeps shared state; every call makes and frees its own cipher context, so
// calls on different threads run in parallel. Failures give 0, false or an empty text, after a
// debug record on channel "---" that never carries a key, a plaintext or a cipher text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Vexlo {

inline constexpr std::size_t kCipherKeyBytes = 32;
inline constexpr std::size_t kCipherIvBytes = 16;
inline constexpr std::size_t kCipherTagBytes = 16;
// Plaintexts are zero-filled to a multiple of this many bytes.
inline constexpr std::size_t kCipherBlockBytes = 32;

// The IV used when a caller passes an empty IV text, and the additional authenticated data of every
// encryption and decryption. Both are fixed for good: values stored in policy layers and tokens
// exchanged with peers were made with them, and change either and those no longer decipher. The
// built-in IV is a fixed nonce, so anything that must stay secret under a reused key is enciphered
// with a fresh random IV instead (AES256CipherAuth always does).
inline constexpr std::string_view kBuiltInIvHex = "5665786C6F2D47434D2D49562D763031";
inline constexpr std::string_view kCipherAad = "Vexlo";
static_assert(kBuiltInIvHex.size() == 2 * kCipherIvBytes);
static_assert(kCipherAad.size() == 5);

// Raw AES-256-GCM with a 16-byte IV. `key` holds 32 bytes, `iv` 16, `tag` receives / supplies 16.
// The output buffer must hold `plaintext_len` (or `ciphertext_len`) bytes.
// Encrypt: the number of cipher bytes written; 0 when an EVP step fails (logged).
int aes256GcmEncrypt(const unsigned char* plaintext, int plaintext_len, const unsigned char* aad,
                     int aad_len, const unsigned char* key, const unsigned char* iv,
                     unsigned char* ciphertext, unsigned char* tag);
// Decrypt: the number of plaintext bytes; 0 when an EVP step fails or the tag does not verify.
int aes256GcmDecrypt(const unsigned char* ciphertext, int ciphertext_len, const unsigned char* aad,
                     int aad_len, const unsigned char* tag, const unsigned char* key,
                     const unsigned char* iv, unsigned char* plaintext);

// Enciphers `plaintext` (zero-filled) under `key_hex` (64 digits, either case) and `iv_hex` (32
// digits, or empty for the built-in IV). The cipher hex text, or empty on failure.
std::string aes256Encrypt(const std::string& plaintext, const std::string& key_hex,
                          const std::string& iv_hex);

// Deciphers a cipher hex text. True with all deciphered bytes (zero fill included) in `out`; false
// with `out` untouched when the text, key or IV is malformed or the tag does not verify.
bool aes256Decrypt(const std::string& cipher_hex, const std::string& key_hex,
                   const std::string& iv_hex, std::vector<unsigned char>& out);

// True when aes256Decrypt succeeds with these arguments.
bool aes256CanDecrypt(const std::string& cipher_hex, const std::string& key_hex,
                      const std::string& iv_hex);

// Key material built at run time: the first `count` bytes of `text` (zero-filled when shorter),
// each added modulo 256 to the matching byte of `constant_hex`; 2 * count upper-case digits. Empty
// when `text` is empty, `count` is outside 1..32, or `constant_hex` has fewer than 2 * count
// digits or a bad one.
std::string deriveKeyHex(const std::string& text, std::size_t count,
                         const std::string& constant_hex);

}  // namespace Vexlo

// The plaintext of a cipher hex text up to its first zero byte; empty when it does not decipher.
std::string AES256DecryptCipher(const std::string& cipher_hex, const std::string& key_hex,
                                const std::string& iv_hex);

// One enciphered value: IV, plain text, cipher hex text and key, consistent when valid.
// Not shared between threads. The plain text is a secret: it is never logged.
class AES256CipherAuth {
public:
  // `text` is a plain value (`serialized` false), enciphered under `key_hex` with a fresh random
  // IV; or a serialised value (`serialized` true), deciphered under `key_hex`. On failure the
  // record is invalid: a value that cannot be enciphered or deciphered empties every field, the
  // key too; a text that is not a serialised value keeps the key.
  AES256CipherAuth(const std::string& text, const std::string& key_hex, bool serialized);

  bool isValid() const { return valid_; }
  std::string getPlainText() const { return plain_text_; }
  // The IV followed by the cipher hex text, whatever the valid flag.
  std::string serialize() const { return iv_ + cipher_; }

  // True for at least 128 characters, all hex digits (either case). Logs on false, without the
  // text: what fails this test may be a secret stored in the clear.
  static bool isValidSerializedString(const std::string& text);

private:
  void reset();

  std::string iv_;
  std::string plain_text_;
  std::string cipher_;
  std::string key_;
  bool valid_ = false;
};
