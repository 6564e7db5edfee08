// vexlo/vocabulary/web_console.h
//
// The process-wide constants and objects of the embedded web console: the HTTP/1.0 status lines
// every reply begins with, the password-hash schemes of the console's password record, the one
// login user name, and the two locks shared by all web sites and by the HTTP server.
//
// The status lines, the scheme table and the login name are compile-time constants; the locks are
// built on first use. All are safe to use from any request thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace http::server {

// The status line ("HTTP/1.0 200 OK" and CR LF) of a reply status. A status outside the nineteen
// known ones, 0 (never set) included, gives the 500 line. The text lives as long as the program.
std::string_view statusLine(std::int32_t status);

}  // namespace http::server

namespace Vexlo {

// One password-hash scheme of the console's password record. `derive` returns the derived key as
// 2 * keyLength upper-case hex digits. The salt and password bytes are used as they are (a hex
// salt text is used as its characters, not decoded). Empty text when the library refuses the
// derivation, or when an input is longer than a signed 32-bit length (logged).
struct PasswordHashType {
  std::int32_t number;  // the type number stored in password records; equals the position
  std::string_view name;
  std::int32_t keyLength;  // bytes
  std::string (*derive)(std::int32_t iterations, std::string_view salt, std::string_view password);
};

std::string derivePbkdf2Sha3_512(std::int32_t iterations, std::string_view salt,
                                 std::string_view password);
std::string derivePbkdf2Sha3_256(std::int32_t iterations, std::string_view salt,
                                 std::string_view password);

// Indexed by the type number read from a password record; new records take row 0.
inline constexpr std::array<PasswordHashType, 2> passwordHashTypes{{
    {0, "PBKDF2_SHA3_512", 64, &derivePbkdf2Sha3_512},
    {1, "PBKDF2_SHA3_256", 32, &derivePbkdf2Sha3_256},
}};

// The only user name the web console accepts (compared ignoring letter case).
inline constexpr std::string_view loginUserName = "qorth";

// Held by every operation of every session manager, so the session lists of all web sites share
// one lock; held for one list operation only.
std::mutex& sessionListMutex();
// Held by the HTTP server's connection manager while it adds a connection to its set, or stops and
// removes one; held for one set operation only.
std::mutex& connectionSetMutex();

}  // namespace Vexlo
