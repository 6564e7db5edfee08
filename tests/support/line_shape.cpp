#include "support/line_shape.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cctype>
#include <string_view>
#include <system_error>

namespace vexlo_test {
namespace {

// The eight format codes (vexlo/events/output_format.h).
enum Code { kNative = 0, kSyslog, kSyslogAlt, kCef, kLeef, kSyslog5424, kNativeV2, kJson };

// The pieces of `text` between separators, found from the left as a reader splits them.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    parts.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

bool isLetterOrDigit(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// rsyslog's RFC 3164 parser reads a token as the HOSTNAME only when it is made of letters,
// digits, ".", "_" and "-" and ends in a letter or digit; any other token it reads as the tag.
void expectRfc3164Host(const std::string& host, const std::string& line) {
  ASSERT_FALSE(host.empty()) << line;
  for (const char c : host) {
    EXPECT_TRUE(isLetterOrDigit(c) || c == '.' || c == '_' || c == '-')
        << "RFC 3164 host \"" << host << "\" in " << line;
  }
  EXPECT_TRUE(isLetterOrDigit(host.back())) << "RFC 3164 host \"" << host << "\" in " << line;
  EXPECT_LE(host.size(), 255u) << "RFC 3164 host \"" << host << "\" in " << line;
}

// Takes `count` space-separated tokens off the front of `rest`.
std::vector<std::string> takeTokens(std::string_view& rest, std::size_t count) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t space = rest.find(' ');
    tokens.emplace_back(rest.substr(0, space));
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  }
  return tokens;
}

bool isWellFormedUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3
                                         : (byte >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

void expectTokens(const std::vector<std::string>& tokens, const std::string& line) {
  for (const std::string& token : tokens) {
    EXPECT_FALSE(token.empty()) << "an empty header token in " << line;
    for (const char c : token) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte >= 33 && byte <= 126) << "header token \"" << token << "\" in " << line;
    }
  }
}

void expectJson(std::string_view body, const std::string& line) {
  EXPECT_TRUE(isWellFormedUtf8(body)) << "ill-formed UTF-8 in the JSON body of " << line;
  std::error_code error;
  (void)boost::json::parse(body, error);
  EXPECT_FALSE(error) << "the JSON body does not parse (" << error.message() << "): " << line;
}

// CEF: seven header fields split at unescaped "|" (escapes "\\" and "\|" only), then the extension
// as key=value pairs: a key is a word that starts the extension or follows a space and ends at an
// unescaped "="; inside values only "\\", "\=", "\n" and "\r" are escapes and no "=" is bare.
void parseCef(std::string_view rest, const std::string& line, LineShape& shape) {
  ASSERT_EQ(rest.substr(0, 4), "CEF:") << line;
  rest.remove_prefix(4);
  std::size_t bars = 0;
  std::size_t i = 0;
  for (; i < rest.size() && bars < 7; ++i) {
    if (rest[i] == '\\') {
      ASSERT_TRUE(i + 1 < rest.size() && (rest[i + 1] == '\\' || rest[i + 1] == '|'))
          << "a header escape CEF does not have: " << line;
      ++i;
    } else if (rest[i] == '|') {
      ++bars;
    }
  }
  ASSERT_EQ(bars, 7u) << "CEF header fields: " << line;
  const std::string_view extension = rest.substr(i);
  std::size_t pairStart = 0;  // where the current key starts
  for (std::size_t k = 0; k < extension.size(); ++k) {
    const char c = extension[k];
    if (c == '\\') {
      ASSERT_TRUE(k + 1 < extension.size() &&
                  std::string_view("\\=nr").find(extension[k + 1]) != std::string_view::npos)
          << "an extension escape CEF does not have: " << line;
      ++k;
    } else if (c == '=') {
      // The key is the word before "=": from the last space (or the extension start).
      std::size_t keyStart = extension.rfind(' ', k);
      keyStart = keyStart == std::string_view::npos || keyStart < pairStart ? pairStart : keyStart + 1;
      const std::string key(extension.substr(keyStart, k - keyStart));
      ASSERT_FALSE(key.empty()) << "a bare \"=\" in a CEF value: " << line;
      for (const char letter : key) {
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(letter)) || letter == '_')
            << "CEF key \"" << key << "\" in " << line;
      }
      shape.keys.push_back(key);
      pairStart = k + 1;
    }
  }
}

// LEEF 1.0: five header fields split at "|" (no escape), then TAB-separated key=value attributes.
void parseLeef(std::string_view rest, const std::string& line, LineShape& shape) {
  ASSERT_EQ(rest.substr(0, 5), "LEEF:") << line;
  std::size_t at = 0;
  for (int bar = 0; bar < 5; ++bar) {
    at = rest.find('|', at);
    ASSERT_NE(at, std::string_view::npos) << "LEEF header fields: " << line;
    ++at;
  }
  for (const std::string& piece : split(rest.substr(at), "\t")) {
    const std::size_t equals = piece.find('=');
    if (piece.empty()) {
      shape.keys.push_back("<empty>");  // the trailing TAB after the last attribute
      continue;
    }
    ASSERT_NE(equals, std::string::npos) << "LEEF attribute \"" << piece << "\" in " << line;
    const std::string key = piece.substr(0, equals);
    ASSERT_FALSE(key.empty()) << "LEEF attribute \"" << piece << "\" in " << line;
    for (const char letter : key) {
      ASSERT_TRUE(isLetterOrDigit(letter) || letter == '_')
          << "LEEF key \"" << key << "\" in " << line;
    }
    shape.keys.push_back(key);
  }
}

}  // namespace

std::string syslogToken(const std::string& text) {
  std::string token = text;
  for (char& c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) {
      c = '_';
    }
  }
  return token;
}

std::string hostileTextFor(const std::string& delimiter) {
  return delimiter.substr(0, 1) + kHostileText + delimiter + "o" + delimiter.substr(0, 1);
}

LineShape parseLineShape(int code, const std::string& line, const std::string& delimiter) {
  LineShape shape;
  EXPECT_TRUE(!line.empty() && line.back() == '\n') << "no line end: " << line;
  const std::string_view body(line.data(), line.empty() ? 0 : line.size() - 1);
  EXPECT_EQ(body.find_first_of("\r\n"), std::string_view::npos) << "more than one line: " << line;
  std::string_view rest = body;
  switch (code) {
    case kNative:
      shape.fields = split(rest, delimiter).size();
      break;
    case kNativeV2: {
      const std::size_t brace = rest.find('{');
      EXPECT_NE(brace, std::string_view::npos) << line;
      // The native head's fields, then the body as the last one.
      shape.fields = split(rest.substr(0, brace), delimiter).size();
      if (brace != std::string_view::npos) {
        expectJson(rest.substr(brace), line);
      }
      break;
    }
    case kSyslog: {
      const std::size_t tagEnd = rest.find(delimiter);
      std::string_view head = rest.substr(0, tagEnd);
      shape.header = takeTokens(head, 5);
      EXPECT_TRUE(head.empty()) << "more header tokens: " << line;
      shape.fields = split(rest, delimiter).size() - 1;
      expectRfc3164Host(shape.header[3], line);
      break;
    }
    case kSyslogAlt: {
      shape.header = takeTokens(rest, 4);
      const std::size_t tagEnd = rest.find("]:");
      EXPECT_NE(tagEnd, std::string_view::npos) << line;
      shape.header.emplace_back(rest.substr(0, tagEnd + 2));
      shape.fields = split(rest.substr(tagEnd + 2), delimiter).size();
      expectRfc3164Host(shape.header[3], line);
      break;
    }
    case kSyslog5424:
      shape.header = takeTokens(rest, 7);
      shape.fields = split(rest, delimiter).size();
      EXPECT_LE(shape.header[5].size(), 32u) << "MSGID: " << line;
      break;
    case kJson:
      shape.header = takeTokens(rest, 7);
      EXPECT_LE(shape.header[5].size(), 32u) << "MSGID: " << line;
      shape.fields = split(rest.substr(0, rest.find('{')), delimiter).size();
      expectJson(rest.substr(rest.find('{')), line);
      break;
    case kCef:
    case kLeef:
      EXPECT_TRUE(isWellFormedUtf8(body)) << "ill-formed UTF-8: " << line;
      shape.header = takeTokens(rest, 4);
      // Their syslog-style prefix is read as an RFC 3164 header.
      expectRfc3164Host(shape.header[3], line);
      if (code == kCef) {
        parseCef(rest, line, shape);
      } else {
        parseLeef(rest, line, shape);
      }
      break;
    default:
      ADD_FAILURE() << "format code " << code;
  }
  expectTokens(shape.header, line);
  return shape;
}

void expectSameShape(int code, const std::string& plainLine, const std::string& hostileLine,
                     const std::string& hostToken, const std::string& delimiter) {
  SCOPED_TRACE("format code " + std::to_string(code));
  const LineShape plain = parseLineShape(code, plainLine, delimiter);
  const LineShape hostile = parseLineShape(code, hostileLine, delimiter);
  EXPECT_EQ(hostile.fields, plain.fields) << plainLine << hostileLine;
  EXPECT_EQ(hostile.keys, plain.keys) << plainLine << hostileLine;
  ASSERT_EQ(hostile.header.size(), plain.header.size()) << hostileLine;
  // Host: the third token of RFC 5424. The RFC 3164 host, also that of the CEF and LEEF prefix,
  // has its own form, which parseLineShape checks.
  constexpr std::size_t kHostAt = 2;
  if (!hostToken.empty() && (code == kSyslog5424 || code == kJson) &&
      hostile.header.size() > kHostAt) {
    EXPECT_EQ(hostile.header[kHostAt], hostToken) << hostileLine;
  }
}

}  // namespace vexlo_test
