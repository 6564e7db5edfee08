// vexlo/vocabulary/web_console.cpp
#include "vexlo/vocabulary/web_console.h"

#include <algorithm>
#include <cctype>

#include <openssl/evp.h>
#include <boost/numeric/conversion/cast.hpp>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace http::server {

// Supplies the web console with HTTP/1.0 status lines, PBKDF2 password hashes as hex text, and two
// process-wide mutexes. The two public hash functions only choose a digest and a key length; one
// shared helper does the derivation and reports failure as an empty string. The status lines are
// literals, so the returned views never dangle.
std::string_view statusLine(std::int32_t status) {
  switch (status) {
    case 200:
      return "HTTP/1.0 200 OK\r\n";
    case 201:
      return "HTTP/1.0 201 Created\r\n";
    case 202:
      return "HTTP/1.0 202 Accepted\r\n";
    case 204:
      return "HTTP/1.0 204 No Content\r\n";
    case 300:
      return "HTTP/1.0 300 Multiple Choices\r\n";
    case 301:
      return "HTTP/1.0 301 Moved Permanently\r\n";
    case 302:
      return "HTTP/1.0 302 Moved Temporarily\r\n";
    case 304:
      return "HTTP/1.0 304 Not Modified\r\n";
    case 400:
      return "HTTP/1.0 400 Bad Request\r\n";
    case 401:
      return "HTTP/1.0 401 Unauthorized\r\n";
    case 403:
      return "HTTP/1.0 403 Forbidden\r\n";
    case 404:
      return "HTTP/1.0 404 Not Found\r\n";
    case 406:
      return "HTTP/1.0 406 Not Acceptable\r\n";
    case 413:
      return "HTTP/1.0 413 Request Entity Too Large\r\n";
    case 422:
      return "HTTP/1.0 422 Unprocessable Entity\r\n";
    case 501:
      return "HTTP/1.0 501 Not Implemented\r\n";
    case 502:
      return "HTTP/1.0 502 Bad Gateway\r\n";
    case 503:
      return "HTTP/1.0 503 Service Unavailable\r\n";
    // Status 500 has no case of its own and lands here, as does any unlisted code, for example
    // 418.
    default:
      return "HTTP/1.0 500 Internal Server Error\r\n";
  }
}

}  // namespace http::server

namespace Vexlo {
namespace {

std::string derivePbkdf2(const EVP_MD* digest, std::size_t key_length, std::int32_t iterations,
                         std::string_view salt, std::string_view password) {
  int salt_length = 0;
  int password_length = 0;
  try {
    // OpenSSL takes both lengths as int; numeric_cast throws when a size exceeds INT_MAX, where a
    // plain cast would silently change the value.
    salt_length = boost::numeric_cast<int>(salt.size());
    password_length = boost::numeric_cast<int>(password.size());
  } catch (const boost::numeric::bad_numeric_cast& e) {
    VEXLO_LOG(log::general(), error) << "Positive overflow: Casting size_t to int. " << e.what();
    return {};
  }
  std::string key(key_length, '\0');
  // OpenSSL returns 1 on success; anything else yields the empty string, which callers must read
  // as failure and not as a hash.
  if (PKCS5_PBKDF2_HMAC(password.data(), password_length,
                        reinterpret_cast<const unsigned char*>(salt.data()), salt_length,
                        iterations, digest, static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return {};
  }
  std::string hex = bytesToHex(key);
  // Fixes the digits to upper case, so equal keys give equal text. Each byte becomes two digits: a
  // 32-byte key gives 64 characters.
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return hex;
}

}  // namespace

// Relies on record 0 of passwordHashTypes describing SHA3-512; reordering that table would change
// the key length used here.
std::string derivePbkdf2Sha3_512(std::int32_t iterations, std::string_view salt,
                                 std::string_view password) {
  return derivePbkdf2(EVP_sha3_512(), passwordHashTypes[0].keyLength, iterations, salt, password);
}

// Takes its length from record 1, which must stay the SHA3-256 entry.
std::string derivePbkdf2Sha3_256(std::int32_t iterations, std::string_view salt,
                                 std::string_view password) {
  return derivePbkdf2(EVP_sha3_256(), passwordHashTypes[1].keyLength, iterations, salt, password);
}

std::mutex& sessionListMutex() {
  static std::mutex mutex;
  return mutex;
}

// Separate from the session list's mutex, so holding one does not block users of the other.
std::mutex& connectionSetMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace Vexlo
