// tests/vexloshared/vexlo/vocabulary/web_console_test.cpp
#include "vexlo/vocabulary/web_console.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

// Checks the console's HTTP status lines against literals and its password hashes against the
// openssl command-line tool. opensslPbkdf2() runs that tool and strips its output down to bare hex
// digits, the form that derive() returns, so the two can be compared as strings. The hash
// comparison therefore needs an openssl program with the kdf command.
TEST(StatusLine, GivesTheLineOfEachKnownStatus) {
  struct Case {
    int status;
    std::string_view line;
  };
  const Case cases[] = {
      {200, "HTTP/1.0 200 OK\r\n"},
      {201, "HTTP/1.0 201 Created\r\n"},
      {202, "HTTP/1.0 202 Accepted\r\n"},
      {204, "HTTP/1.0 204 No Content\r\n"},
      {300, "HTTP/1.0 300 Multiple Choices\r\n"},
      {301, "HTTP/1.0 301 Moved Permanently\r\n"},
      {302, "HTTP/1.0 302 Moved Temporarily\r\n"},
      {304, "HTTP/1.0 304 Not Modified\r\n"},
      {400, "HTTP/1.0 400 Bad Request\r\n"},
      {401, "HTTP/1.0 401 Unauthorized\r\n"},
      {403, "HTTP/1.0 403 Forbidden\r\n"},
      {404, "HTTP/1.0 404 Not Found\r\n"},
      {406, "HTTP/1.0 406 Not Acceptable\r\n"},
      {413, "HTTP/1.0 413 Request Entity Too Large\r\n"},
      {422, "HTTP/1.0 422 Unprocessable Entity\r\n"},
      {500, "HTTP/1.0 500 Internal Server Error\r\n"},
      {501, "HTTP/1.0 501 Not Implemented\r\n"},
      {502, "HTTP/1.0 502 Bad Gateway\r\n"},
      {503, "HTTP/1.0 503 Service Unavailable\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(http::server::statusLine(c.status), c.line);
  }
  // The carriage return and line feed count: "HTTP/1.0 200 OK" has 15 characters, and 2 more make
  // 17.
  EXPECT_EQ(http::server::statusLine(200).size(), 17u);
  EXPECT_EQ(http::server::statusLine(413).size(), 39u);
}

TEST(StatusLine, GivesThe500LineForAnyOtherStatus) {
  // Some of these lie right beside known codes, such as 303 and 504, and others far outside the
  // HTTP range, so neither a match by class of hundred nor unchecked indexing by status would do.
  for (int status : {418, 205, 0, -1, 100, 303, 499, 504, 599, 2147483647}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(http::server::statusLine(status), "HTTP/1.0 500 Internal Server Error\r\n");
  }
}

// The same derivation by the openssl command-line tool: upper-case hex pairs joined by colons.
std::string opensslPbkdf2(const char* digest, int key_length, const std::string& password,
                          const std::string& salt, int iterations) {
  const auto result = vexlo_test::runCommand(
      {"openssl", "kdf", "-keylen", std::to_string(key_length), "-kdfopt",
       std::string("digest:") + digest, "-kdfopt", "pass:" + password, "-kdfopt", "salt:" + salt,
       "-kdfopt", "iter:" + std::to_string(iterations), "PBKDF2"});
  if (!result || result->exitCode != 0) {
    ADD_FAILURE() << "openssl kdf did not run";
    return {};
  }
  std::string hex;
  // Drops colons and line ends, so "AB:CD" becomes "ABCD"; letter case is kept. The parameter is
  // an unsigned char because isxdigit() is undefined for negative values other than EOF.
  std::copy_if(result->output.begin(), result->output.end(), std::back_inserter(hex),
               [](unsigned char c) { return std::isxdigit(c); });
  return hex;
}

TEST(PasswordHashTypes, DeriveWhatOpensslDerives) {
  // The rows below index the table with 0 and 1, so a shorter table must end the test here.
  ASSERT_EQ(Vexlo::passwordHashTypes.size(), 2u);
  // A hex salt as the password record keeps it: its characters are the salt, not decoded bytes.
  const std::string salt = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  const std::string password = "correct horse";
  const int iterations = 100500;  // what new password records use
  struct Row {
    int number;
    std::string_view name;
    int key_length;
    const char* digest;
  };
  const Row rows[] = {{0, "PBKDF2_SHA3_512", 64, "SHA3-512"},
                      {1, "PBKDF2_SHA3_256", 32, "SHA3-256"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& type = Vexlo::passwordHashTypes[row.number];
    // An entry's number must equal its position in the table.
    EXPECT_EQ(type.number, row.number);
    EXPECT_EQ(type.name, row.name);
    EXPECT_EQ(type.keyLength, row.key_length);
    // The salt comes before the password here but after it in opensslPbkdf2(). Both are strings,
    // so swapped arguments would still compile.
    const std::string derived = type.derive(iterations, salt, password);
    // Each key byte becomes two hex digits: 64 bytes give 128 characters and 32 bytes give 64.
    EXPECT_EQ(derived.size(), static_cast<std::size_t>(2 * row.key_length));
    EXPECT_EQ(derived, opensslPbkdf2(row.digest, row.key_length, password, salt, iterations));
  }
}

// The two salts differ only in letter case. Decoded as hex they would be the same five bytes and
// give the same key, so different results show that the characters themselves go in.
TEST(PasswordHashTypes, UseTheSaltCharactersAsTheyAre) {
  const auto& row = Vexlo::passwordHashTypes[0];
  const std::string upper = row.derive(100, "ABCDEF0123", "pw");
  // Repeating the call must give the same text, so the result may depend on nothing but the
  // arguments.
  EXPECT_EQ(upper, row.derive(100, "ABCDEF0123", "pw"));
  EXPECT_NE(upper, row.derive(100, "abcdef0123", "pw"));
  EXPECT_TRUE(std::all_of(upper.begin(), upper.end(), [](unsigned char c) {
    return std::isdigit(c) || (c >= 'A' && c <= 'F');
  }));
}

}  // namespace
