// vexlo/foundation/common.h
//
// Free helpers shared by the whole agent: random identifiers, digests as hex text, glob patterns,
// Base64, byte-size texts, HTML escaping and UTF-8/UTF-16 conversion. All are re-entrant; none
// keeps state but the digest-name table. "Bytes" are carried in std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <locale>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Vexlo {

// The platform's random source failed: the text names the failing call and its reason, `status`
// is the call's error number.
class EntropyError : public std::runtime_error {
public:
  EntropyError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

private:
  int status_;
};

// A Base64 text that cannot be decoded. Deliberately not a std::runtime_error: callers that
// handle runtime errors let a decoding failure pass on.
class Base64Error : public std::exception {
public:
  enum Code { invalid_conversion, invalid_base64_character };
  explicit Base64Error(Code code) : code_(code) {}
  Code code() const { return code_; }
  // "invalid multbyte/wide char conversion" or "attempt to decode a value not in base64 char set".
  const char* what() const noexcept override;

private:
  Code code_;
};

// A version-4 UUID in canonical lower-case form (36 characters). Throws EntropyError.
std::string generateUuid();

// Lower-case hex digests. The UTF-16 forms digest the code units as they lie in memory, low byte
// first (UTF-16LE), without converting to UTF-8.
std::string sha1Hex(std::string_view text);
std::string sha1Hex(std::u16string_view text);
std::string sha256Hex(std::string_view text);
std::string sha512Hex(std::string_view text);
std::string sha512Hex(std::u16string_view text);

// SHA3-512 through OpenSSL's streaming interface: either the hex text or the earliest OpenSSL
// error code of the thread (0 when the queue was empty).
struct DigestResult {
  bool ok = false;
  std::string hex;
  unsigned long error = 0;
};
DigestResult sha3_512Hex(std::string_view text);

std::string bytesToHex(const void* data, std::size_t size);
inline std::string bytesToHex(std::string_view bytes) {
  return bytesToHex(bytes.data(), bytes.size());
}

// `substring` wraps the expression so it matches anywhere.
std::string globToRegex(std::string_view glob, bool substring);

// Base64, standard alphabet. Decoding refuses (throws Base64Error) a length that is not a multiple
// of 4, any character outside the alphabet, and "=" anywhere but as one or two final pad
// characters. The empty text decodes to nothing.
std::string base64Decode(std::string_view text);
std::string base64Encode(std::string_view bytes);

// "1.5kB", "117.7MB", "<1B": steps of 1024 with the decimal unit words.
std::string formatByteSize(double bytes);

std::string htmlEscape(std::string_view text, bool apostrophe = false);
std::string htmlEscapeWithApostrophe(std::string_view text);

// UTF-8 <-> UTF-16; ill-formed input is skipped, never an error.
std::u16string toWideString(std::string_view text);
std::string toNarrowString(std::u16string_view text);

// `count` random bytes from OpenSSL as 2*count upper-case hex digits; empty (after a log record)
// when the generator fails.
std::string genRandHexString(std::size_t count);

// The digest-name table: 1 "SHA256", 2 "SHA512", looked up either way (names exactly, with case).
// Empty text / 0 when absent.
struct HashAlgorithm {
  int number;
  std::string_view name;
};
// The whole table in number order.
std::span<const HashAlgorithm> hashAlgorithms();
std::string hashAlgorithmName(int number);
int hashAlgorithmNumber(std::string_view name);

// The locale case-insensitive wide expressions are compiled with (imbued, never made global): its
// case folding knows the letters beyond ASCII, so "MÜLLER" and "müller" are one name. The "C"
// locale when the system has no UTF-8 one.
const std::locale& wideTextLocale();

}  // namespace Vexlo

// Case-insensitive search of `source` for the regular expression `pattern`; true when the pattern
// cannot be evaluated (the failure is logged).
bool wildmatch(const std::string& pattern, const std::string& source);
