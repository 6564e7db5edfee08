/*
 * Converts between bytes and texts: digests, hex, Base64, UTF-8 and UTF-16, HTML and regex
 * escaping, random identifiers and readable sizes. Most functions stand alone; the digests share
 * digestHex and toHex, and wildmatch evaluates patterns of the form globToRegex builds. Failures
 * surface in different ways, so callers have to know which applies: base64Decode and generateUuid
 * throw, the one-shot digests and genRandHexString give an empty text, sha3_512Hex fills a result
 * record, and wildmatch answers true. The state kept between calls is the locale that
 * wideTextLocale makes once.
 */
#include "vexlo/foundation/common.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <boost/locale/encoding_utf.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <boost/regex.hpp>

#include "vexlo/foundation/log.h"

namespace Vexlo {
namespace {

// `digits` picks the letter case. The bytes are read as unsigned, because a negative char shifted
// right would give a negative index: 0x4F takes digits 4 and 15.
std::string toHex(const void* data, std::size_t size, const char* digits) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 0x0F];
  }
  return hex;
}

constexpr const char* kLowerDigits = "0123456789abcdef";
constexpr const char* kUpperDigits = "0123456789ABCDEF";

// One-shot digest as lower-case hex; empty only if OpenSSL itself is broken.
std::string digestHex(const EVP_MD* md, const void* data, std::size_t size) {
  // Sized for the longest digest OpenSSL knows; `length` then tells how many bytes were really
  // written.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, md, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return toHex(digest, length, kLowerDigits);
}

// UTF-16 code units digest as they lie in memory on Windows: two bytes each, low byte first.
std::string digestHex(const EVP_MD* md, std::u16string_view text) {
  // On a little-endian machine the units already lie in the wanted order and are digested in
  // place; otherwise a copy with the two bytes of each unit in that order is made first.
  if constexpr (std::endian::native == std::endian::little) {
    return digestHex(md, text.data(), text.size() * sizeof(char16_t));
  } else {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
      bytes += static_cast<char>(unit & 0xFF);
      bytes += static_cast<char>(unit >> 8);
    }
    return digestHex(md, bytes.data(), bytes.size());
  }
}

// The earliest error of this thread's OpenSSL queue (0 when empty); the rest is discarded so that
// it cannot be blamed on a later, unrelated call.
unsigned long takeOpenSslError() {
  // Has to be read before the clear, which empties the queue.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  return code;
}

// Gives -1 for characters outside the alphabet, '=' among them, so base64Decode refuses a pad
// character that stands among the data.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Searched in both directions, by number and by name. hashAlgorithmNumber answers 0 for an unknown
// name, so no entry may use 0 as its number.
constexpr std::array<HashAlgorithm, 2> kHashAlgorithms{{{1, "SHA256"}, {2, "SHA512"}}};

}  // namespace

// Both texts are literals, so nothing is allocated and the pointer stays valid after the exception
// is gone.
const char* Base64Error::what() const noexcept {
  return code_ == invalid_conversion ? "invalid multbyte/wide char conversion"
                                     : "attempt to decode a value not in base64 char set";
}

std::string generateUuid() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on asking for the remainder.
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Saved at once, because building the message may change errno.
      int status = errno;
      throw EntropyError(status, std::string("getrandom: ") + std::strerror(status));
    }
    filled += static_cast<std::size_t>(got);
  }
  // Clears the high half of the byte before setting it, which leaves the low half random: B7
  // becomes 47. The variant line does the same with the top two bits: FF becomes BF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits: 32 digits and 4 dashes make the
    // 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    text += toHex(&bytes[i], 1, kLowerDigits);
  }
  return text;
}

std::string sha1Hex(std::string_view text) {
  return digestHex(EVP_sha1(), text.data(), text.size());
}
// The same text gives another digest here than in the UTF-8 overload: "A" is digested as the bytes
// 41 00 instead of 41.
std::string sha1Hex(std::u16string_view text) { return digestHex(EVP_sha1(), text); }
std::string sha256Hex(std::string_view text) {
  return digestHex(EVP_sha256(), text.data(), text.size());
}
std::string sha512Hex(std::string_view text) {
  return digestHex(EVP_sha512(), text.data(), text.size());
}
std::string sha512Hex(std::u16string_view text) { return digestHex(EVP_sha512(), text); }

// Uses a context step by step instead of digestHex so that the OpenSSL error code can be handed
// back. That code is 0 when OpenSSL queued nothing, so callers should judge by `ok`, which is set
// only after the last step.
DigestResult sha3_512Hex(std::string_view text) {
  DigestResult result;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  const EVP_MD* md = EVP_sha3_512();
  if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1) {
    result.error = takeOpenSslError();
    return result;
  }
  // Asked of the library because the buffer is allocated from it; zero or less cannot size a
  // buffer and counts as a failure.
  int size = EVP_MD_get_size(md);
  if (size <= 0) {
    result.error = takeOpenSslError();
    return result;
  }
  std::vector<unsigned char> digest(static_cast<std::size_t>(size));
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    result.error = takeOpenSslError();
    return result;
  }
  result.ok = true;
  result.hex = bytesToHex(digest.data(), length);
  return result;
}

std::string bytesToHex(const void* data, std::size_t size) {
  return toHex(data, size, kLowerDigits);
}

// "a*.txt" becomes "^a.*\.txt$", and with `substring` "^.*a.*\.txt.*$". A lone "*" becomes "^.*$"
// or "^.*.*.*$", the two patterns wildmatch answers without running a regex, so a change to the
// text built here has to be matched there.
std::string globToRegex(std::string_view glob, bool substring) {
  std::string regex = substring ? "^.*" : "^";
  for (char c : glob) {
    switch (c) {
      case '*':
        regex += ".*";
        break;
      case '?':
        regex += '.';
        break;
      // These characters have a meaning in a regex, so a backslash makes them match themselves.
      case '$':
      case '(':
      case ')':
      case '+':
      case '.':
      case '/':
      case '[':
      case ']':
      case '^':
      case '{':
      case '|':
      case '}':
      case '\\':
        regex += '\\';
        regex += c;
        break;
      default:
        regex += c;
    }
  }
  regex += substring ? ".*$" : "$";
  return regex;
}

std::string base64Decode(std::string_view text) {
  // Padding is mandatory, since the loop below reads whole groups of four. An empty text passes
  // and decodes to nothing.
  if (text.size() % 4 != 0) {
    throw Base64Error(Base64Error::invalid_conversion);
  }
  // Pad characters count only at the very end, at most two of them: anything else would ask to
  // drop bytes that were never decoded.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') {
    ++pad;
  }
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  // Positions from here on are pad characters and count as zero bits, so the last group still
  // fills 24 bits.
  const std::size_t data_end = text.size() - pad;
  for (std::size_t group = 0; group < text.size(); group += 4) {
    std::uint32_t bits = 0;
    for (std::size_t i = group; i < group + 4; ++i) {
      int value = i < data_end ? base64Value(text[i]) : 0;
      if (value < 0) {
        throw Base64Error(Base64Error::invalid_base64_character);
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    }
    // The last group yields one byte less per pad character.
    const std::size_t count = group + 4 == text.size() ? 3 - pad : 3;
    // Takes bytes from the top of the 24 bits. "Zg==" has the values 25 and 32, which make
    // 0x660000; with two pads one byte is taken, 0x66, the letter "f".
    for (std::size_t k = 0; k < count; ++k) {
      bytes += static_cast<char>((bits >> (16 - 8 * k)) & 0xFF);
    }
  }
  return bytes;
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Three bytes or a part of them make four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t take = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = 0;
    // Shifts in three bytes even when fewer are left; the absent ones stay zero so that the bits
    // still line up from the top.
    for (std::size_t k = 0; k < 3; ++k) {
      bits <<= 8;
      if (k < take) {
        bits |= static_cast<unsigned char>(bytes[i + k]);
      }
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // `take` bytes need take + 1 characters and the rest is padding: the single byte "f" gives
      // "Z", "g" and then "==".
      text += k <= take ? kAlphabet[(bits >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return text;
}

std::string formatByteSize(double bytes) {
  // Only fractions strictly between 0 and 1 are caught here; 0 goes on and becomes "0B".
  if (bytes > 0 && bytes < 1) {
    return "<1B";
  }
  static constexpr std::array<const char*, 8> kUnits{"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB"};
  std::size_t index = 0;
  double value = bytes;
  // Stops at the last unit, so larger values grow in front of "ZB" instead of running off the
  // table. Negative values are not scaled.
  while (value >= 1024 && index + 1 < kUnits.size()) {
    value /= 1024;
    ++index;
  }
  char buffer[64];
  // Four significant digits without trailing zeros, with a point as the decimal mark whatever the
  // locale: 1536 gives "1.5kB", 1234567 gives "1.177MB".
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 4);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::string();
  return text + kUnits[index];
}

// Reads the source once, character by character, so the "&" of an inserted entity is not escaped
// again. Bytes outside ASCII pass unchanged, which keeps UTF-8 sequences whole.
std::string htmlEscape(std::string_view text, bool apostrophe) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        escaped += "&quot;";
        break;
      case '%':
        escaped += "&#37;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '\'':
        escaped += apostrophe ? "&#39;" : "'";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string htmlEscapeWithApostrophe(std::string_view text) { return htmlEscape(text, true); }

namespace {

// What boost::locale's utf_to_utf does with `skip` (an ill-formed sequence is dropped), written
// into a result sized once to `room` code units, enough for every unit it can give: the library's
// own appends one unit at a time. Runs of ASCII are copied without decoding.
template <typename Out, typename In>
std::basic_string<Out> convertUtf(const In* begin, const In* end, std::size_t room) {
  namespace utf = boost::locale::utf;
  std::basic_string<Out> out(room, Out{});
  // Writes go through this pointer without a bounds test, so `room` must never be less than the
  // units produced.
  Out* next = out.data();
  while (begin != end) {
    // A char of 0x80 or above may be negative; the cast then makes it a huge number, so it still
    // goes to the decoder.
    if (static_cast<std::uint32_t>(*begin) < 0x80) {
      *next++ = static_cast<Out>(*begin++);
      continue;
    }
    // Moves `begin` past what it read even when the sequence is ill-formed, so the loop always
    // gets on.
    const utf::code_point c = utf::utf_traits<In>::decode(begin, end);
    if (c != utf::illegal && c != utf::incomplete) {
      next = utf::utf_traits<Out>::encode(c, next);
    }
  }
  // Cuts off the unused room, which is there whenever `room` was an upper bound and not the exact
  // count.
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

}  // namespace

// A two-byte sequence gives one unit and a four-byte sequence gives two, so the byte count is room
// enough.
std::u16string toWideString(std::string_view text) {
  // No UTF-8 byte gives more than one UTF-16 unit.
  return convertUtf<char16_t>(text.data(), text.data() + text.size(), text.size());
}

std::string toNarrowString(std::u16string_view text) {
  namespace utf = boost::locale::utf;
  // The exact length first: the result is usually kept, and a unit may take up to three bytes.
  std::size_t length = 0;
  // Has to skip the same ill-formed units as convertUtf, or the length would not fit what is
  // written. The euro sign counts 3 bytes for one unit; a surrogate pair counts 4 for two.
  for (const char16_t* at = text.data(); at != text.data() + text.size();) {
    if (*at < 0x80) {
      ++length;
      ++at;
      continue;
    }
    const utf::code_point c = utf::utf_traits<char16_t>::decode(at, text.data() + text.size());
    if (c != utf::illegal && c != utf::incomplete) {
      length += static_cast<std::size_t>(utf::utf_traits<char>::width(c));
    }
  }
  return convertUtf<char>(text.data(), text.data() + text.size(), length);
}

// `count` is in bytes, so the text has twice as many digits: 16 gives 32. Failure gives an empty
// text, which AES256CipherAuth detects by the length.
std::string genRandHexString(std::size_t count) {
  int length = 0;
  try {
    // RAND_bytes takes an int, and numeric_cast throws where a plain cast would change a larger
    // count without notice. This comes before the buffer is allocated.
    length = boost::numeric_cast<int>(count);
  } catch (const boost::numeric::bad_numeric_cast& e) {
    VEXLO_LOG(log::general(), error) << "Positive overflow: Casting size_t to int. " << e.what();
    return {};
  }
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), length) != 1) {
    VEXLO_LOG(log::general(), debug)
        << "genRandHexString: Error generating random bytes. Error code: " << takeOpenSslError();
    return {};
  }
  return toHex(bytes.data(), bytes.size(), kUpperDigits);
}

// The span refers to the constant table, so it stays valid for the whole run.
std::span<const HashAlgorithm> hashAlgorithms() { return kHashAlgorithms; }

std::string hashAlgorithmName(int number) {
  for (const HashAlgorithm& algorithm : kHashAlgorithms) {
    if (algorithm.number == number) {
      return std::string(algorithm.name);
    }
  }
  return {};
}

const std::locale& wideTextLocale() {
  // Made once, on the first call, and the language guards that against concurrent callers.
  // std::locale throws when the system has no "C.UTF-8"; the classic locale then takes its place.
  static const std::locale locale = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
      return std::locale::classic();
    }
  }();
  return locale;
}

int hashAlgorithmNumber(std::string_view name) {
  for (const HashAlgorithm& algorithm : kHashAlgorithms) {
    // The comparison is exact, so "sha256" in lower case is unknown and gives 0.
    if (algorithm.name == name) {
      return algorithm.number;
    }
  }
  return 0;
}

}  // namespace Vexlo

bool wildmatch(const std::string& pattern, const std::string& source) {
  // What globToRegex makes of a lone "*", without and with `substring`; answering here spares the
  // conversion and the compilation.
  if (pattern == "^.*$" || pattern == "^.*.*.*$") {
    return true;
  }
  try {
    // Boost.Regex has no UTF-16 character type; the wide texts go in as code points, skipping
    // ill-formed UTF-8 exactly as the UTF-16 conversion does.
    const std::wstring wide_pattern = boost::locale::conv::utf_to_utf<wchar_t>(
        pattern.data(), pattern.data() + pattern.size(), boost::locale::conv::skip);
    const std::wstring wide_source = boost::locale::conv::utf_to_utf<wchar_t>(
        source.data(), source.data() + source.size(), boost::locale::conv::skip);
    boost::wregex expression;
    // The locale has to be set before the pattern is assigned, because the expression is compiled
    // with it and a later imbue would discard the pattern.
    expression.imbue(Vexlo::wideTextLocale());
    expression.assign(wide_pattern, boost::regex::perl | boost::regex::icase);
    // A search finds the pattern anywhere in the text, so covering the whole text is up to the "^"
    // and "$" in the pattern.
    return boost::regex_search(wide_source, expression);
  } catch (const boost::regex_error& e) {
    // boost::regex_error derives from std::runtime_error, so its handler has to come first to be
    // reached.
    VEXLO_LOG(Vexlo::log::general(), error)
        << "wildmatch threw exception : regex_error : pattern " << pattern << " : source " << source
        << " : Exception " << e.what();
  } catch (const std::runtime_error& e) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "wildmatch threw exception : runtime_error : pattern " << pattern << " : source "
        << source << " : Exception " << e.what();
  }
  // A pattern that cannot be evaluated counts as matching.
  return true;
}
