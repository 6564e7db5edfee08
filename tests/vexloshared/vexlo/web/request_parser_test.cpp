// Request parsing: every case runs through one parse() call and one byte at a time, since the
// result must not depend on how a connection's reads split the bytes.
#include "vexlo/web/request_parser.h"

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexlo/web/request.h"

namespace http::server {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Map = std::map<std::string, std::string>;

// One row of the table that both parameterised tests run: the input bytes, the result expected at
// the end of them, and an optional look at the parsed request. A null check means that only the
// result matters.
struct ParseCase {
  const char* name;
  std::string input;
  request_parser::result_type expected;
  std::function<void(const request&)> check;  // what the request holds when `good`
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. It prints the case name in place of a dump of the object's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Content-Length is taken from the body, so the request is complete and the outcome depends only
// on the body's format.
std::string post(const std::string& type, const std::string& body) {
  return "POST /f HTTP/1.0\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The value goes in unchecked, so that malformed lengths can be written. No body follows; a case
// that needs one appends it, and without it a valid non-zero length leaves the parser waiting.
std::string withLength(const std::string& value) {
  return "POST / HTTP/1.0\r\nContent-Length: " + value + "\r\n\r\n";
}

// The line break before a delimiter belongs to the delimiter, so the first part's data is "value
// one" without it, while the break inside "line\r\nnext" stays in the data.
const std::string kMultipartBody =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"field\"\r\n"
    "\r\n"
    "value one\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line\r\nnext\r\n"
    "--XyZ--\r\n";

// A request of exactly `total` characters: the padding sits in a header value.
std::string requestOfSize(std::size_t total) {
  const std::string head = "GET / HTTP/1.0\r\nX: ";
  const std::string tail = "\r\n\r\n";
  // total must be at least 23, the 19 characters of head and 4 of tail; a smaller one would wrap
  // around in the unsigned subtraction and ask for a huge string.
  return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

std::vector<ParseCase> parseCases() {
  return {
      {"RequestLineWithQuery", "GET /a/b?x=1&y=2 HTTP/1.0\r\n\r\n", request_parser::good,
       [](const request& r) {
         EXPECT_EQ(r.method, kMethodGet);
         EXPECT_EQ(r.path, "/a/b");
         // uri keeps the target as it was sent, while path ends before the question mark and
         // query_string starts after it.
         EXPECT_EQ(r.uri, "/a/b?x=1&y=2");
         EXPECT_EQ(r.query_string, "x=1&y=2");
         EXPECT_EQ(r.query_parameters, (Map{{"x", "1"}, {"y", "2"}}));
         EXPECT_EQ(r.http_version_major, 1);
         EXPECT_EQ(r.http_version_minor, 0);
       }},
      {"QueryNameWithoutValue", "GET /?flag HTTP/1.0\r\n\r\n", request_parser::good,
       [](const request& r) { EXPECT_TRUE(r.query_parameters.empty()); }},
      {"QueryNameRunsOnOverAmpersand", "GET /?a&b=1 HTTP/1.0\r\n\r\n", request_parser::good,
       [](const request& r) {
         // A name in the query runs up to the equals sign, so the ampersand becomes part of it and
         // no separate "a" appears.
         EXPECT_EQ(r.query_parameters, (Map{{"a&b", "1"}}));
       }},
      {"QueryStaysRaw", "GET /?q=a%20b+c&q=2 HTTP/1.0\r\n\r\n", request_parser::good,
       [](const request& r) {
         // The map holds one value a name, and the later q replaces the earlier one.
         EXPECT_EQ(r.query_parameters, (Map{{"q", "2"}}));
       }},
      {"UnknownMethod", "HEAD / HTTP/1.0\r\n\r\n", request_parser::good,
       [](const request& r) { EXPECT_EQ(r.method, 0u); }},
      {"LowerCaseMethod", "get / HTTP/1.0\r\n\r\n", request_parser::good,
       [](const request& r) { EXPECT_EQ(r.method, 0u); }},
      {"Methods", "DELETE / HTTP/1.1\r\n\r\n", request_parser::good,
       [](const request& r) { EXPECT_EQ(r.method, kMethodDelete); }},
      {"LowerCaseVersion", "GET / http/1.0\r\n\r\n", request_parser::bad, nullptr},
      {"ControlByteInUri", "GET /a\x01 HTTP/1.1\r\n\r\n", request_parser::bad, nullptr},
      {"SeparatorInMethod", "GE:T / HTTP/1.0\r\n\r\n", request_parser::bad, nullptr},
      {"VersionOverflow", "GET / HTTP/99999999999.0\r\n\r\n", request_parser::bad, nullptr},
      {"HeadersNotFinished", "GET / HTTP/1.1\r\nHost: a\r\n", request_parser::indeterminate,
       nullptr},
      {"TabInHeaderValue", "GET / HTTP/1.0\r\nX: a\tb\r\n\r\n", request_parser::bad, nullptr},
      {"ContinuationLine", "GET / HTTP/1.0\r\nX: a\r\n  b\r\n \r\n\r\n", request_parser::good,
       [](const request& r) {
         // A line that starts with a blank continues the header before it. Its leading blanks are
         // dropped and the rest is joined without a space, so "a" and "  b" give "ab", and the
         // line with just a blank adds nothing.
         ASSERT_EQ(r.headers.size(), 1u);
         EXPECT_EQ(r.headers[0].value, "ab");
       }},
      {"LastHeadersWin",
       "GET / HTTP/1.0\r\ncontent-TYPE: a\r\nContent-Type: b\r\nAuthorization: "
       "Basic x\r\n\r\n",
       request_parser::good,
       [](const request& r) {
         // The later Content-Type fills the field, but the header list still has the earlier one
         // first, with its name in the case it was sent.
         EXPECT_EQ(r.content_type, "b");
         EXPECT_EQ(r.authorization, "Basic x");
         EXPECT_EQ(r.headers[0].name, "content-TYPE");
       }},
      {"ContentLengthFive", withLength("5") + "abcde", request_parser::good,
       [](const request& r) { EXPECT_EQ(r.body, "abcde"); }},
      {"ContentLengthFiveShort", withLength("5") + "abcd", request_parser::indeterminate, nullptr},
      {"ContentLengthOne", withLength("1") + "xyz", request_parser::good,
       [](const request& r) { EXPECT_EQ(r.body, "x"); }},
      {"ContentLengthSigned", withLength("+1") + "x", request_parser::good, nullptr},
      {"ContentLengthAtLimit", withLength("131072"), request_parser::indeterminate, nullptr},
      {"ContentLengthOverLimit", withLength("131073"), request_parser::bad, nullptr},
      {"ContentLengthNegative", withLength("-1"), request_parser::bad, nullptr},
      {"ContentLengthPastSixtyFourBits", withLength("18446744073709551617"), request_parser::bad,
       nullptr},
      {"ContentLengthLeadingBlank", withLength(" 5"), request_parser::bad, nullptr},
      {"ContentLengthEmpty", withLength(""), request_parser::bad, nullptr},
      {"ContentLengthLetters", withLength("5a"), request_parser::bad, nullptr},
      {"RequestAtSizeLimit", requestOfSize(kMaxRequestChars), request_parser::good, nullptr},
      {"RequestOverSizeLimit", requestOfSize(kMaxRequestChars + 1), request_parser::bad, nullptr},
      {"BodyFillsRequestLimit",
       [] {
         // The length by itself is allowed, as ContentLengthAtLimit shows, but header and body
         // together go past the limit for the whole request.
         const std::string head = withLength("131072");
         return head + std::string(kMaxContentLength, 'b');
       }(),
       request_parser::bad, nullptr},
      {"FormUrlEncoded", post("application/x-www-form-urlencoded; charset=UTF-8", "a=1&b=x+y%21&c"),
       request_parser::good,
       [](const request& r) {
         // Unlike the query, a form body is decoded: plus becomes a blank and %21 an exclamation
         // mark. The final "c" has no equals sign and is dropped.
         EXPECT_EQ(r.form_parameters, (Pairs{{"a", "1"}, {"b", "x y!"}}));
       }},
      {"FormEmptyPairs", post("application/x-www-form-urlencoded", "&&"), request_parser::good,
       [](const request& r) {
         // Each ampersand closes a pair even when it is empty, and nothing is added for the empty
         // rest after the last one.
         EXPECT_EQ(r.form_parameters, (Pairs{{"", ""}, {"", ""}}));
       }},
      {"FormSecondEquals", post("application/x-www-form-urlencoded", "a=1=2"), request_parser::good,
       [](const request& r) {
         // The outcome is as if each equals sign swapped the name and the text read so far: "a"
         // becomes the name, then "1" does and "a" returns as the value, to which "2" is added.
         EXPECT_EQ(r.form_parameters, (Pairs{{"1", "a2"}}));
       }},
      {"FormBrokenEscape", post("application/x-www-form-urlencoded", "a=%4g%4"),
       request_parser::good,
       [](const request& r) {
         // An escape with a wrong digit or cut off by the end stays in the value as written and
         // does not make the request bad. decodedPath is stricter with a cut-off escape in a path.
         EXPECT_EQ(r.form_parameters, (Pairs{{"a", "%4g%4"}}));
       }},
      {"JsonBodyKept", post("application/json", "{\"a\":1}"), request_parser::good,
       [](const request& r) {
         // The parser leaves JSON in the body; it is read only when readJsonBody is called.
         EXPECT_TRUE(r.isJson());
         EXPECT_EQ(r.readJsonBody().get<int>("a"), 1);
       }},
      {"Multipart", post("multipart/form-data; boundary=XyZ", kMultipartBody), request_parser::good,
       [](const request& r) {
         ASSERT_EQ(r.multipart_parts.size(), 2u);
         EXPECT_EQ(r.multipart_parts[0].name, "field");
         EXPECT_EQ(r.multipart_parts[0].filename, "");
         EXPECT_EQ(r.multipart_parts[0].data, "value one");
         EXPECT_EQ(r.multipart_parts[1].name, "upload");
         EXPECT_EQ(r.multipart_parts[1].filename, "a.txt");
         EXPECT_EQ(r.multipart_parts[1].content_type, "text/plain");
         EXPECT_EQ(r.multipart_parts[1].data, "line\r\nnext");
       }},
      {"MultipartQuotedBoundary", post("multipart/form-data; boundary=\"XyZ\"", kMultipartBody),
       request_parser::bad, nullptr},
      {"MultipartWithoutDisposition",
       post("multipart/form-data; boundary=B", "--B\r\nContent-Type: a\r\n\r\nx\r\n--B--\r\n"),
       request_parser::bad, nullptr},
      {"MultipartWithoutParts", post("multipart/form-data; boundary=B", "--B--\r\n"),
       request_parser::bad, nullptr},
      {"MultipartPartDeclaringMultipart",
       post("multipart/form-data; boundary=B",
            "--B\r\nContent-Disposition: form-data; name=\"n\"\r\n"
            "Content-Type: multipart/form-data; "
            "boundary=C\r\n\r\n--C\r\n--B--\r\n"),
       request_parser::good,
       [](const request& r) {
         // A part's own multipart type is not followed: its content "--C" is kept as plain data,
         // and the outer boundary B alone ends the part.
         ASSERT_EQ(r.multipart_parts.size(), 1u);
         EXPECT_EQ(r.multipart_parts[0].data, "--C");
       }},
      {"Cookies", "GET / HTTP/1.0\r\nCookie: a=1; b=; c=3\r\nCookie: c=4\r\n\r\n",
       request_parser::good,
       [](const request& r) {
         // Pairs from both Cookie headers land in one map. The second c replaces the first, and b
         // is kept with an empty value.
         EXPECT_EQ(r.cookies, (Map{{"a", "1"}, {"b", ""}, {"c", "4"}}));
         std::string value;
         EXPECT_TRUE(r.getCookie("a", value));
         EXPECT_EQ(value, "1");
         EXPECT_FALSE(r.getCookie("z", value));
       }},
  };
}

class RequestParserTest : public testing::TestWithParam<ParseCase> {};

TEST_P(RequestParserTest, ParsesWholeBuffer) {
  request req;
  request_parser parser;
  const std::string& input = GetParam().input;
  auto [result, stop] = parser.parse(req, input.begin(), input.end());
  EXPECT_EQ(result, GetParam().expected);
  // A request is complete only when the result is good, so the check is skipped for the others; a
  // wrong result has been reported by the line above.
  if (result == request_parser::good && GetParam().check) {
    GetParam().check(req);
  }
  if (result != request_parser::indeterminate) {
    // Parsing stops at the character that decided, one past the limit at most.
    EXPECT_LE(stop - input.begin(), static_cast<std::ptrdiff_t>(kMaxRequestChars + 1));
  }
}

// The parser and the request live across the calls, since the position within the request has to
// survive from one byte to the next.
TEST_P(RequestParserTest, ParsesOneByteAtATime) {
  request req;
  request_parser parser;
  auto result = request_parser::indeterminate;
  for (char c : GetParam().input) {
    // Passes a range of exactly one character; the returned position is not needed, as that
    // character is the whole input.
    std::tie(result, std::ignore) = parser.parse(req, &c, &c + 1);
    if (result != request_parser::indeterminate) {
      // Bytes after the decision must not reach a finished parser. ContentLengthOne, for example,
      // is good at "x" and still has "yz" to come.
      break;
    }
  }
  EXPECT_EQ(result, GetParam().expected);
  if (result == request_parser::good && GetParam().check) {
    GetParam().check(req);
  }
}

// The case name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, RequestParserTest, testing::ValuesIn(parseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestParser, StopsRightAfterTheRequest) {
  request req;
  request_parser parser;
  const std::string input = "GET / HTTP/1.0\r\n\r\nGET /next HTTP/1.0\r\n\r\n";
  auto [result, stop] = parser.parse(req, input.begin(), input.end());
  EXPECT_EQ(result, request_parser::good);
  // The returned position is the first character not consumed, so a following request is left
  // untouched for the caller.
  EXPECT_EQ(std::string(stop, input.end()), "GET /next HTTP/1.0\r\n\r\n");
  EXPECT_EQ(req.path, "/");
}

// A settings document posted back may be longer than any other request, one connection at a
// time; every other request keeps the limit.
TEST(RequestParser, OneSettingsDocumentAtATimeMayPassTheLimit) {
  // The body is a run of 'd', which is not JSON: the parser judges by request line, type and
  // length and does not look into the document.
  const auto request_of = [](const std::string& line, std::uint64_t body) {
    return line + " HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body) + "\r\n\r\n" + std::string(body, 'd');
  };
  const std::uint64_t document = 3 * kMaxContentLength;
  // The request is gone when this returns but the parser belongs to the caller, so what keeps a
  // second long document out below lasts as long as the parser.
  const auto parse = [](request_parser& parser, const std::string& input) {
    request req;
    return std::get<0>(parser.parse(req, input.begin(), input.end()));
  };
  {
    request_parser first;
    EXPECT_EQ(parse(first, request_of("POST /api/v2/config", document)), request_parser::good);
    request_parser second;  // while the first connection still holds its document
    EXPECT_EQ(parse(second, request_of("POST /api/v2/config", document)), request_parser::bad);
    // A document within the ordinary limit does not need the single place for a long one, so it
    // passes while first still has it.
    request_parser small;
    EXPECT_EQ(parse(small, request_of("POST /api/v2/config", 100)), request_parser::good);
  }
  {
    // The parsers of the block above are destroyed by now, which frees the place. The largest
    // allowed length is itself accepted.
    request_parser again;
    EXPECT_EQ(parse(again, request_of("POST /api/v2/config", kMaxDocumentLength)),
              request_parser::good);
  }
  // Each differs from an accepted request in one respect: one byte too long, a path that merely
  // begins like the right one, another method, and another path.
  for (const std::string& refused :
       {request_of("POST /api/v2/config", kMaxDocumentLength + 1),
        request_of("POST /api/v2/configs", document), request_of("GET /api/v2/config", document),
        request_of("POST /restart", document)}) {
    request_parser parser;
    // Only the start of the request is printed on failure, since the body is very long.
    EXPECT_EQ(parse(parser, refused), request_parser::bad) << refused.substr(0, 40);
  }
}

TEST(RequestPath, DecodesEscapesAndPlus) {
  struct Case {
    std::string path;
    bool ok;
    std::string decoded;
  };
  // An escape needs two characters after the percent sign that begin with a hexadecimal number,
  // not two digits: "%2x" gives the byte 2 and "%-1" gives -1, stored as 0xff. "%zz" has no number
  // and "%2" is too short, so both fail.
  const Case cases[] = {
      {"/a%20b+c", true, "/a b c"}, {"/a%2", false, ""},
      {"/%zz", false, ""},          {"/a%2x", true, std::string("/a\x02", 3)},
      {"/%41%6a", true, "/Aj"},     {"/%-1", true, "/\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    request req;
    req.path = c.path;
    std::string decoded;
    EXPECT_EQ(req.decodedPath(decoded), c.ok);
    // After a failure the output string is left unchecked, so callers should not rely on what it
    // holds.
    if (c.ok) {
      EXPECT_EQ(decoded, c.decoded);
    }
  }
}

TEST(RequestContentType, MatchesByPrefixOnly) {
  request req;
  EXPECT_FALSE(req.isJson());
  req.content_type = "application/json; charset=utf-8";
  EXPECT_TRUE(req.isJson());
  EXPECT_FALSE(req.isFormUrlEncoded());
  // The comparison is case-sensitive, so a capital letter is enough to miss the type, while
  // parameters after it do no harm.
  req.content_type = "Application/json";
  EXPECT_FALSE(req.isJson());
  req.body = "{";
  req.content_type = "application/json";
  // Broken JSON reaches the caller as the property tree library's exception, not as an empty tree.
  EXPECT_THROW(req.readJsonBody(), boost::property_tree::json_parser_error);
}

}  // namespace
}  // namespace http::server
