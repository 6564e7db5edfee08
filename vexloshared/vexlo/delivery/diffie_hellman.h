// vexlo/delivery/diffie_hellman.h
//
// The key agreement and the enciphered message of the authentication exchange that the
// authenticated TLS destination runs with its collector.
//
// `DiffieHellman<T>` is one key pair over unsigned integers of one fixed width: 64 bits (the
// collectors' "legacy" exchange) or 1024 bits. Generator and modulus are fixed per width and shared
// with the collectors. The private key comes from the system's random source (OpenSSL), never from
// a clock-seeded generator: whoever knows roughly when a connection was made must not be able to
// recompute it.
//
// `DiffieHellmanMessage` carries one value across the exchange as a single line: the value, a
// random uuid and the SHA-256 of value and uuid, enciphered under a 64-hex-digit key with the
// built-in IV of the AES-256 helpers (the collectors know that IV; it is not transmitted), as
// upper-case hex ended by "\n". Its failure lines never carry a key, a value or a token.
//
// Neither type does any I/O or keeps shared state; neither is shared between threads.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Vexlo {

using DiffieHellmanUint1024 = boost::multiprecision::uint1024_t;

// The constant operand of the key derivation of the exchange's keys (64 lower-case hex digits), the
// same in every agent and collector.
inline constexpr std::string_view kLegacyAuthenticationConstant =
    "f6cfb47276f189b59740c0de34584995d6a2c537f7af90b1f289cbf313fdd0d0";

template <typename T>
class DiffieHellman {
public:
  // Draws the private key (from 1 to the largest T; a 1024-bit key is always above 2^64 - 1) and
  // computes the public value. Throws EntropyError when the random source fails.
  DiffieHellman();

  T getPublicKey() const { return publicKey_; }
  // Stores and returns peer^private mod modulus.
  T computeSharedSecret(const T& peerPublicKey);
  T getSharedSecret() const { return sharedSecret_; }

  static T generator();
  static T modulus();
  // base^exponent mod modulus, exactly (no intermediate product is truncated).
  static T modularPower(const T& base, const T& exponent, const T& modulus);
  // The decimal text of `value`.
  static std::string toText(const T& value);
  // A decimal text of digits only that fits T; nothing for anything else.
  static std::optional<T> fromText(std::string_view text);

private:
  T privateKey_;
  T publicKey_;
  T sharedSecret_{0};
};

using DiffieHellman64 = DiffieHellman<std::uint64_t>;
using DiffieHellman1024 = DiffieHellman<DiffieHellmanUint1024>;

extern template class DiffieHellman<std::uint64_t>;
extern template class DiffieHellman<DiffieHellmanUint1024>;

class DiffieHellmanMessage {
public:
  DiffieHellmanMessage() = default;
  // With `encipher`, enciphers the value `text`; otherwise deciphers and checks the received
  // `text`. The outcome is in `ok`.
  DiffieHellmanMessage(const std::string& text, const std::string& key, bool encipher);

  // Builds the token of `value` under `key`. False (logged at DEBUG) when it cannot be enciphered.
  bool encrypt(const std::string& value, const std::string& key);
  // Deciphers `text` up to its first "\n" and checks its three fields. False (logged at DEBUG) when
  // it does not decipher, a field is missing or extra, or the digest does not match.
  bool decrypt(const std::string& text, const std::string& key);

  bool ok = false;
  std::string value;
  std::string uuid;
  std::string messageHash;
  // After encrypt the line to send ("\n" included); after decrypt the deciphered plaintext.
  std::string token;
};

}  // namespace Vexlo
