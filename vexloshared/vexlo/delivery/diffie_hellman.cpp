/*
 * Does the arithmetic of the key agreement and builds and checks the enciphered messages that
 * carry its values. Constructing a key pair draws a random private key and raises the generator to
 * it; the peer's public value raised to the same private key then gives the shared secret. Each
 * width picks its constants and its power routine at compile time. Independently of the key pairs,
 * a message is packed by encrypt as three newline-separated fields and taken apart by decrypt,
 * which recomputes the digest before it accepts them.
 */
#include "vexlo/delivery/diffie_hellman.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <limits>
#include <type_traits>
#include <vector>

#include "vexlo/delivery/detail/delivery_log.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/common.h"

namespace Vexlo {
namespace {

using Uint1024 = DiffieHellmanUint1024;

// The 1024-bit MODP group of RFC 2409 (the "Second Oakley Group") with generator 2.
constexpr const char* kModulus1024 =
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E34"
    "04DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F4"
    "06B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
// The largest prime below 2^64 with generator 5.
constexpr std::uint64_t kModulus64 = 18446744073709551557ULL;  // 2^64 - 59

void randomBytes(unsigned char* bytes, std::size_t count) {
  if (RAND_bytes(bytes, static_cast<int>(count)) != 1) {
    // Takes the oldest entry off this thread's OpenSSL error queue. The mask keeps the code
    // non-negative as an int, while the message has it in full.
    const unsigned long code = ERR_get_error();
    throw EntropyError(static_cast<int>(code & 0x7fffffff), "RAND_bytes: " + std::to_string(code));
  }
}

template <typename T>
T drawPrivateKey();

template <>
std::uint64_t drawPrivateKey<std::uint64_t>() {
  std::uint64_t key = 0;
  // Zero is drawn again, because any base to the power 0 is 1 and the public value would give the
  // key away.
  while (key == 0) {
    std::array<unsigned char, 8> bytes{};
    randomBytes(bytes.data(), bytes.size());
    for (unsigned char byte : bytes) {
      key = (key << 8) | byte;
    }
  }
  return key;
}

template <>
Uint1024 drawPrivateKey<Uint1024>() {
  Uint1024 key = 0;
  while (key == 0) {
    std::array<unsigned char, 128> bytes{};
    randomBytes(bytes.data(), bytes.size());
    boost::multiprecision::import_bits(key, bytes.begin(), bytes.end());
  }
  // A 1024-bit key is never one a 64-bit exchange could have used.
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  // The key is at least 1 here, so the smallest result is 1 + (2^64 - 1) = 2^64, just past the
  // 64-bit range.
  if (key <= kMax64) {
    key += kMax64;
  }
  return key;
}

}  // namespace

template <typename T>
T DiffieHellman<T>::generator() {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return 5;
  } else {
    return 2;
  }
}

template <typename T>
T DiffieHellman<T>::modulus() {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return kModulus64;
  } else {
    // Parsed from the hex text once, on the first call, and then reused.
    static const Uint1024 value(kModulus1024);
    return value;
  }
}

template <typename T>
T DiffieHellman<T>::modularPower(const T& base, const T& exponent, const T& modulus) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    // Square and multiply from the lowest exponent bit, each product in 128 bits.
    using Wide = unsigned __int128;
    std::uint64_t result = 1 % modulus;
    std::uint64_t square = base % modulus;
    // For 5^5 mod 23 the exponent bits are 101: result becomes 5, the square goes 5, 2, 4, the
    // middle bit is skipped, and the last gives 5 * 4 mod 23 = 20.
    for (std::uint64_t bits = exponent; bits != 0; bits >>= 1) {
      if (bits & 1) {
        result = static_cast<std::uint64_t>(static_cast<Wide>(result) * square % modulus);
      }
      square = static_cast<std::uint64_t>(static_cast<Wide>(square) * square % modulus);
    }
    return result;
  } else {
    return static_cast<T>(boost::multiprecision::powm(base, exponent, modulus));
  }
}

template <typename T>
std::string DiffieHellman<T>::toText(const T& value) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return std::to_string(value);
  } else {
    return value.str();
  }
}

template <typename T>
std::optional<T> DiffieHellman<T>::fromText(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const T largest = std::numeric_limits<T>::max();
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Checked before multiplying, since unsigned arithmetic would wrap silently. In 64 bits,
    // 1844674407370955161 may still take the digit 5, which gives the largest value, but 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (value > (largest - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// The public key is computed from the private one, so privateKey_ must stay declared before
// publicKey_: members are initialised in declaration order.
template <typename T>
DiffieHellman<T>::DiffieHellman()
    : privateKey_(drawPrivateKey<T>()),
      publicKey_(modularPower(generator(), privateKey_, modulus())) {}

// Both ends reach the same number because (g^a)^b equals (g^b)^a. Until this has run,
// getSharedSecret returns 0.
template <typename T>
T DiffieHellman<T>::computeSharedSecret(const T& peerPublicKey) {
  sharedSecret_ = modularPower(peerPublicKey, privateKey_, modulus());
  return sharedSecret_;
}

// The member templates are defined in this source file, so only the widths instantiated here can
// be linked by other sources.
template class DiffieHellman<std::uint64_t>;
template class DiffieHellman<Uint1024>;

DiffieHellmanMessage::DiffieHellmanMessage(const std::string& text, const std::string& key,
                                           bool encipher) {
  // Only this constructor sets `ok`; after a direct call to encrypt or decrypt the return value is
  // the outcome.
  ok = encipher ? encrypt(text, key) : decrypt(text, key);
}

bool DiffieHellmanMessage::encrypt(const std::string& text, const std::string& key) {
  // The key, the value and the token stay out of every line: the key authenticates this agent, and
  // the value of the last message is the digest of the agreed secret.
  std::string id;
  try {
    id = generateUuid();
  } catch (const EntropyError& error) {
    VEXLO_LOG(detail::diffieHellmanLog(), debug)
        << "Cannot encrypt provided token : no uuid : " << error.what();
    return false;
  }
  // The digest covers value and uuid joined without a separator, and decrypt must join them the
  // same way. The text itself must hold no newline, which would split it into extra fields at the
  // receiver.
  const std::string hash = sha256Hex(text + id);
  std::string cipher = aes256Encrypt(text + "\n" + id + "\n" + hash, key, "");
  if (cipher.empty()) {
    VEXLO_LOG(detail::diffieHellmanLog(), debug)
        << "Cannot encrypt provided token of " << text.size() << " characters";
    return false;
  }
  // The members change only once enciphering has succeeded, so a failed call leaves the earlier
  // message intact.
  value = text;
  uuid = id;
  messageHash = hash;
  token = std::move(cipher) + "\n";
  return true;
}

bool DiffieHellmanMessage::decrypt(const std::string& text, const std::string& key) {
  // Without a newline find returns npos, and substr then takes the whole text.
  const std::string cipher = text.substr(0, text.find('\n'));
  std::vector<unsigned char> plain;
  if (!aes256Decrypt(cipher, key, "", plain)) {
    VEXLO_LOG(detail::diffieHellmanLog(), debug)
        << "Cannot decrypt token of " << cipher.size() << " characters";
    return false;
  }
  std::size_t length = 0;
  // The plaintext ends at its first zero byte; zeros left after the text would otherwise count as
  // part of the last field and spoil the digest comparison.
  while (length < plain.size() && plain[length] != 0) {
    ++length;
  }
  token.assign(reinterpret_cast<const char*>(plain.data()), length);

  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= token.size()) {
    std::size_t end = token.find('\n', start);
    if (end == std::string::npos) {
      end = token.size();
    }
    // Empty pieces are dropped, so a trailing newline adds no field. An empty field in front moves
    // the others up: "\nid\nhash" yields two pieces, and the digest is then the one found missing.
    if (end > start) {
      pieces.push_back(token.substr(start, end - start));
    }
    start = end + 1;
  }
  if (pieces.size() > 3) {
    VEXLO_LOG(detail::diffieHellmanLog(), debug)
        << "Invalid DiffieHellmanMessage : a fourth field of " << pieces[3].size() << " characters";
    return false;
  }
  // Pads a short list with empty strings, so the three reads below stay in range and a missing
  // field shows up as empty.
  pieces.resize(3);
  // The fields are stored before they are checked, so after a false return they may hold
  // unverified content.
  value = pieces[0];
  uuid = pieces[1];
  messageHash = pieces[2];
  if (value.empty() || uuid.empty() || messageHash.empty()) {
    VEXLO_LOG(detail::diffieHellmanLog(), debug)
        << "One of the required information missing from DiffieHellmanMessage token => value of "
        << value.size() << " characters : uuid => " << escapeControlCharacters(uuid)
        << " : message hash => " << escapeControlCharacters(messageHash);
    return false;
  }
  const std::string computed = sha256Hex(value + uuid);
  if (messageHash != computed) {
    VEXLO_LOG(detail::diffieHellmanLog(), debug)
        << "DiffieHellmanMessage message hash does not match "
        << escapeControlCharacters(messageHash) << " , " << computed;
    return false;
  }
  return true;
}

}  // namespace Vexlo
