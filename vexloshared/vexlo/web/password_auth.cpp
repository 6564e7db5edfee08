// vexlo/web/password_auth.cpp
#include "vexlo/web/password_auth.h"

#include <cstddef>
#include <string_view>

#include <openssl/crypto.h>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/vocabulary/web_console.h"

namespace Vexlo {
namespace {

// Creates, serialises, parses and checks password records, with the derivation taken from the
// passwordHashTypes entry that the record's type selects. SetFromString splits a text by fixed
// offsets and relies on isValidSerializedString to have checked them first; toString joins the
// same parts in the same order. matches derives the given password again with the stored salt and
// count, then compares the hex texts.
constexpr std::size_t kSaltBytes = 64;
// Hex digits of the largest iteration count, 7FFFFFFF.
constexpr std::size_t kMaxIterationDigits = 8;

// Gives 0 to 15 for a digit of either case and -1 for any other character, which is what the
// validation loop tests for.
int hexDigit(char c) { return OPENSSL_hexchar2int(static_cast<unsigned char>(c)); }

std::string upperHex(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Tests at the end so that 0 still yields "0", the digit scheme 0 needs. Digits come out lowest
  // first, hence the insertion at the front: 100500 becomes "18894".
  do {
    text.insert(text.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return text;
}

// The record's text is a secret, so the failure names only what was wrong.
bool refuse(std::string_view reason) {
  VEXLO_LOG(log::general(), debug) << "PasswordAuth::isValidSerializedString: " << reason;
  return false;
}

}  // namespace

PasswordAuth PasswordAuth::fromPassword(const std::string& password) {
  PasswordAuth record;
  record.type_ = 0;
  record.iterations_ = kIterations;
  // The serialised text stores no lengths, so this salt must have as many characters as scheme 0's
  // hash in hex, or the text cannot be split again.
  record.salt_ = genRandHexString(kSaltBytes);
  record.hash_ = passwordHashTypes[0].derive(kIterations, record.salt_, password);
  record.set_ = true;
  return record;
}

bool PasswordAuth::isValidSerializedString(const std::string& text) {
  if (text.empty()) {
    return refuse("Empty or invalid string");
  }
  for (char c : text) {
    if (hexDigit(c) < 0) {
      return refuse("Empty or invalid string");
    }
  }
  const int type = hexDigit(text.front());
  if (type >= static_cast<int>(passwordHashTypes.size())) {
    return refuse("Invalid type");
  }
  const auto key_length = static_cast<std::size_t>(passwordHashTypes[type].keyLength);
  // One type digit, 2 * keyLength characters each for salt and hash, then 1 to 8 count digits: a
  // keyLength of 32 would allow 130 to 137 characters.
  if (text.size() < 4 * key_length + 2 || text.size() > 4 * key_length + 1 + kMaxIterationDigits) {
    return refuse("Invalid length");
  }
  // A count the signed field cannot hold, or none at all, is no record that can ever be used.
  std::uint64_t iterations = 0;
  // At most eight digits reach here, so the sum stays within FFFFFFFF and cannot overflow 64 bits
  // before the range check.
  for (char c : std::string_view(text).substr(1 + 4 * key_length)) {
    iterations = iterations * 16 + static_cast<std::uint64_t>(hexDigit(c));
  }
  if (iterations == 0 || iterations > 0x7FFFFFFF) {
    return refuse("Invalid iteration count");
  }
  return true;
}

void PasswordAuth::SetFromString(const std::string& text) {
  *this = PasswordAuth();
  if (!isValidSerializedString(text)) {
    VEXLO_LOG(log::general(), error) << "PasswordAuth::SetFromString: Serialized string not valid";
    return;
  }
  type_ = hexDigit(text.front());
  const auto hex_length = static_cast<std::size_t>(passwordHashTypes[type_].keyLength) * 2;
  salt_ = text.substr(1, hex_length);
  hash_ = text.substr(1 + hex_length, hex_length);
  std::int32_t iterations = 0;
  for (char c : std::string_view(text).substr(1 + 2 * hex_length)) {
    iterations = iterations * 16 + hexDigit(c);  // at most 7FFFFFFF, checked above
  }
  iterations_ = iterations;
  set_ = true;
}

std::string PasswordAuth::toString() const {
  if (!set_) {
    return {};
  }
  return upperHex(static_cast<std::uint32_t>(type_)) + salt_ + hash_ +
         upperHex(static_cast<std::uint32_t>(iterations_));
}

bool PasswordAuth::matches(const std::string& password) const {
  if (!set_ || type_ < 0 || type_ >= static_cast<std::int32_t>(passwordHashTypes.size())) {
    return false;
  }
  // An empty result counts as a failed derivation and matches nothing. The sizes are compared
  // first because CRYPTO_memcmp takes one length for both buffers.
  const std::string derived = passwordHashTypes[type_].derive(iterations_, salt_, password);
  // Compared in constant time: how far a guess matched is nothing an attacker should learn.
  return !derived.empty() && derived.size() == hash_.size() &&
         CRYPTO_memcmp(derived.data(), hash_.data(), derived.size()) == 0;
}

}  // namespace Vexlo
