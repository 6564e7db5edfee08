// vexlo/web/request_parser.cpp
#include "vexlo/web/request_parser.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <locale>
#include <stdexcept>
#include <string_view>

#include <boost/regex.hpp>
#include <openssl/crypto.h>

#include "vexlo/web/request.h"

namespace http::server {
namespace {

// Bytes 0x80..0xFF are taken as signed, so they are neither chars nor controls.
bool isChar(char c) { return static_cast<signed char>(c) >= 0; }

// A byte of 0x80 or above is negative here and so is no control, which lets UTF-8 text through in
// paths, queries and header values; isToken still refuses it through isChar.
bool isControl(char c) {
  const int v = static_cast<signed char>(c);
  return (v >= 0 && v <= 31) || v == 127;
}

// HTTP's delimiters, which may not stand inside a method or header name. The ' ' that ends a
// method and the ':' that ends a header name are tested by consume before it asks isToken.
bool isSeparator(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
    case ' ':
    case '\t':
      return true;
    default:
      return false;
  }
}

bool isToken(char c) { return isChar(c) && !isControl(c) && !isSeparator(c); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -1 when `c` is not a hexadecimal digit.
int hexValue(char c) { return OPENSSL_hexchar2int(static_cast<unsigned char>(c)); }

// An unsigned 64-bit decimal with an optional sign; "-" negates modulo 2^64. False when the text is
// anything else, a number past 64 bits included.
bool readContentLength(std::string_view text, std::uint64_t& value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return false;
  }
  std::uint64_t number = 0;
  for (char c : text) {
    if (!isDigit(c)) {
      return false;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `number` cannot wrap: after 1844674407370955161 a digit 5
    // gives the 64-bit maximum and passes, while a digit 6 is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return false;
    }
    number = number * 10 + digit;
  }
  // "-1" becomes 18446744073709551615, which acceptsContentLength then refuses as past both
  // limits.
  value = negative ? std::uint64_t{0} - number : number;
  return true;
}

std::string lowered(const std::string& text) {
  std::string result(text);
  const std::locale locale;
  for (char& c : result) {
    c = std::tolower(c, locale);
  }
  return result;
}

const boost::regex& multipartTypeExpression() {
  static const boost::regex expression("multipart/form-data; boundary=([-a-zA-Z_0-9]+)");
  return expression;
}

// Group 1 is the field name, group 2 the file name, unmatched when the header has none. Both need
// at least one character, so filename="" does not match and parseMultipart refuses the body.
const boost::regex& dispositionExpression() {
  static const boost::regex expression(
      "form-data; name=\"([^\"]+)\"(?:; filename=\"([^\"]+)\"){0,1}$");
  return expression;
}

// Used for searching, not for matching the whole header: in "a=1; b=2" the first value stops at
// ';', and the space, being no name character, is skipped before "b". A value may be empty or
// contain '='.
const boost::regex& cookieExpression() {
  static const boost::regex expression("([-A-Za-z0-9!#$%&'*+-.^_`|~]+)=([^;]*)");
  return expression;
}

// Set while a connection reads a settings document.
std::atomic<bool> document_being_read{false};

}  // namespace

// Frees the place only when this parser took it; clearing the flag unconditionally would admit a
// second document while another connection still reads one. The place is held until destruction,
// not just to the last body byte.
request_parser::~request_parser() {
  if (reading_document_) {
    document_being_read.store(false);
  }
}

// Runs after each header value, so it must bear being asked again: a parser that already holds the
// document place keeps it without another exchange. It needs the request line parsed first, since
// method and path decide.
bool request_parser::acceptsContentLength(const request& req) {
  if (content_length_ <= kMaxContentLength) {
    return true;
  }
  if (content_length_ > kMaxDocumentLength || reading_part_ || req.method != kMethodPost ||
      req.path != kDocumentPath) {
    return false;
  }
  if (!reading_document_) {
    // The exchange lets one parser at a time turn the flag from false to true. A second one does
    // not wait: it gets false and its request ends as `bad`.
    bool expected = false;
    reading_document_ = document_being_read.compare_exchange_strong(expected, true);
  }
  return reading_document_;
}

request_parser::result_type request_parser::consume(request& req, char input) {
  // The larger limit applies once a header has won the document place, so whatever comes before
  // must fit the smaller one. The count is compared before it is raised: 131073 characters pass
  // and the next is refused.
  const std::uint64_t most =
      reading_document_ ? kMaxDocumentLength + kMaxContentLength : kMaxContentLength;
  if (total_count_++ > most) {
    return bad;
  }
  // Counted down before the switch, so it already reads 0 while the last character of a part is
  // handled and the body state can finish on it. It stays 0 for an outer request.
  if (forced_body_count_ != 0) {
    --forced_body_count_;
  }
  switch (state_) {
    case method_start:
      if (!isToken(input)) {
        return bad;
      }
      method_text_.push_back(input);
      state_ = method;
      return indeterminate;
    case method:
      if (input == ' ') {
        // Must happen before the headers: acceptsContentLength looks at req.method when a large
        // length is declared.
        setMethod(req);
        state_ = uri;
        return indeterminate;
      }
      if (!isToken(input)) {
        return bad;
      }
      method_text_.push_back(input);
      return indeterminate;
    case uri:
      if (input == ' ') {
        state_ = http_version_h;
        return indeterminate;
      }
      if (isControl(input)) {
        return bad;
      }
      // The '?' goes to req.uri alone: req.path ends before it and req.query_string begins after
      // it. Nothing is percent-decoded in the request line.
      if (input == '?') {
        req.uri.push_back(input);
        state_ = query_name;
        return indeterminate;
      }
      req.path.push_back(input);
      req.uri.push_back(input);
      return indeterminate;
    case query_name:
      // A name that never got its '=' stays in query_string and uri but makes no parameter:
      // "?a=1&b" yields a alone.
      if (input == ' ') {
        state_ = http_version_h;
        return indeterminate;
      }
      if (isControl(input)) {
        return bad;
      }
      if (input == '=') {
        req.query_string.push_back(input);
        req.uri.push_back(input);
        state_ = query_value;
        return indeterminate;
      }
      query_name_.push_back(input);
      req.query_string.push_back(input);
      req.uri.push_back(input);
      return indeterminate;
    case query_value:
      if (input == ' ') {
        // The last pair is stored only when both halves have text, whereas a pair ended by '&' is
        // stored as it is: "?a=&b=" yields an empty a and no b.
        if (!query_name_.empty() && !query_value_.empty()) {
          req.query_parameters[query_name_] = query_value_;
        }
        state_ = http_version_h;
        return indeterminate;
      }
      if (isControl(input)) {
        return bad;
      }
      if (input == '&') {
        req.query_parameters[query_name_] = query_value_;
        // Both buffers must be emptied, or the next pair would be appended to this one.
        query_name_.clear();
        query_value_.clear();
        req.query_string.push_back(input);
        req.uri.push_back(input);
        state_ = query_name;
        return indeterminate;
      }
      query_value_.push_back(input);
      req.query_string.push_back(input);
      req.uri.push_back(input);
      return indeterminate;
    case http_version_h:
      if (input != 'H') {
        return bad;
      }
      state_ = http_version_t_1;
      return indeterminate;
    case http_version_t_1:
      if (input != 'T') {
        return bad;
      }
      state_ = http_version_t_2;
      return indeterminate;
    case http_version_t_2:
      if (input != 'T') {
        return bad;
      }
      state_ = http_version_p;
      return indeterminate;
    case http_version_p:
      if (input != 'P') {
        return bad;
      }
      state_ = http_version_slash;
      return indeterminate;
    case http_version_slash:
      if (input != '/') {
        return bad;
      }
      // The digits are accumulated onto these fields, so they must start from 0.
      req.http_version_major = 0;
      req.http_version_minor = 0;
      state_ = http_version_major_start;
      return indeterminate;
    case http_version_major_start:
    case http_version_major:
      // The '.' is accepted only after at least one digit, so "HTTP/.1" is refused.
      if (state_ == http_version_major && input == '.') {
        state_ = http_version_minor_start;
        return indeterminate;
      }
      // A version number that would pass the range of its field is no HTTP version.
      if (!isDigit(input) || req.http_version_major > 99999) {
        return bad;
      }
      // The test above lets a value of up to 99999 take one more digit, so 999999 is the largest
      // result.
      req.http_version_major = req.http_version_major * 10 + (input - '0');
      state_ = http_version_major;
      return indeterminate;
    case http_version_minor_start:
    case http_version_minor:
      if (state_ == http_version_minor && input == '\r') {
        state_ = expecting_newline_1;
        return indeterminate;
      }
      if (!isDigit(input) || req.http_version_minor > 99999) {
        return bad;
      }
      req.http_version_minor = req.http_version_minor * 10 + (input - '0');
      state_ = http_version_minor;
      return indeterminate;
    case expecting_newline_1:
      if (input != '\n') {
        return bad;
      }
      state_ = header_line_start;
      return indeterminate;
    case header_line_start:
      if (input == '\r') {
        state_ = expecting_newline_3;
        return indeterminate;
      }
      // A leading blank continues the previous header's value. With no header yet there is nothing
      // to continue, and the blank fails isToken below.
      if ((input == ' ' || input == '\t') && !req.headers.empty()) {
        state_ = header_lws;
        return indeterminate;
      }
      if (!isToken(input)) {
        return bad;
      }
      req.headers.push_back(header{std::string(1, input), std::string()});
      state_ = header_name;
      return indeterminate;
    case header_lws:
      if (input == ' ' || input == '\t') {
        return indeterminate;
      }
      if (input == '\r') {
        state_ = expecting_newline_2;
        return indeterminate;
      }
      if (isControl(input)) {
        return bad;
      }
      // Continuation text is joined without the line break or the blanks: "a" followed by a line "
      // b" gives "ab". The header_value state then passes the joined value to handleHeader again,
      // so a folded length is judged as a whole.
      req.headers.back().value.push_back(input);
      state_ = header_value;
      return indeterminate;
    case header_name:
      if (input == ':') {
        state_ = space_before_header_value;
        return indeterminate;
      }
      if (!isToken(input)) {
        return bad;
      }
      req.headers.back().name.push_back(input);
      return indeterminate;
    case space_before_header_value:
      // One space is required after the colon. Further ones become part of the value, which makes
      // a Content-Length malformed.
      if (input != ' ') {
        return bad;
      }
      state_ = header_value;
      return indeterminate;
    case header_value:
      if (input == '\r') {
        // The order matters: handleHeader stores the declared length, and acceptsContentLength
        // judges it before memory is reserved for the body.
        if (!handleHeader(req) || !acceptsContentLength(req)) {
          return bad;
        }
        state_ = expecting_newline_2;
        return indeterminate;
      }
      if (isControl(input)) {
        return bad;
      }
      req.headers.back().value.push_back(input);
      return indeterminate;
    case expecting_newline_2:
      if (input != '\n') {
        return bad;
      }
      state_ = header_line_start;
      return indeterminate;
    case expecting_newline_3:
      if (input != '\n') {
        return bad;
      }
      // With no length declared, an outer request is complete here with an empty body. A part need
      // not declare one: its remaining character count opens the body state instead.
      if (content_length_ >= 1 || forced_body_count_ != 0) {
        req.body.reserve(content_length_);
        state_ = body;
        return indeterminate;
      }
      return good;
    case body:
      req.body.push_back(input);
      // body_count_ starts at 1 and so numbers the byte just stored: for a length of 3 the tests
      // are 1 < 3, 2 < 3 and 3 < 3, and the third byte completes the body. In a part, the forced
      // count keeps the state going to the end of the text.
      if (body_count_ < content_length_ || forced_body_count_ != 0) {
        ++body_count_;
        return indeterminate;
      }
      // A multipart part's own body is kept as it is: only the outer request is read by type.
      if (reading_part_) {
        return good;
      }
      return parseBody(req) ? good : bad;
  }
  return bad;
}

// Names are compared without regard to case. An empty Content-Length counts as malformed and ends
// the request, while headers not named here are simply kept in req.headers.
bool request_parser::handleHeader(request& req) {
  const header& last = req.headers.back();
  const std::string name = lowered(last.name);
  if (name == "content-length") {
    return readContentLength(last.value, content_length_);
  }
  if (name == "content-type") {
    req.content_type = last.value;
  } else if (name == "cookie") {
    parseCookies(req, last.value);
  } else if (name == "authorization") {
    req.authorization = last.value;
  }
  return true;
}

// The comparison is case-sensitive, and any other method is no error: req.method then keeps the
// value it came with.
void request_parser::setMethod(request& req) const {
  if (method_text_ == "GET") {
    req.method = kMethodGet;
  } else if (method_text_ == "POST") {
    req.method = kMethodPost;
  } else if (method_text_ == "PUT") {
    req.method = kMethodPut;
  } else if (method_text_ == "DELETE") {
    req.method = kMethodDelete;
  }
}

// A body of any other content type succeeds and stays raw in req.body.
bool request_parser::parseBody(request& req) {
  if (req.isFormUrlEncoded()) {
    parseFormUrlEncoded(req);
    return true;
  }
  if (req.isMultipartFormData()) {
    try {
      return parseMultipart(req);
    } catch (const std::exception&) {
      // The expression library gives up on input it cannot match in bounded resources.
      return false;
    }
  }
  return true;
}

// `current` collects decoded text, '=' moves it to `name`, and '&' emits the pair. "a=1&b=%41"
// gives (a, 1) and then (b, A). Order and repeated names are kept, and raw spaces are dropped.
void request_parser::parseFormUrlEncoded(request& req) {
  const std::string& text = req.body;
  std::string name;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case ' ':
        break;
      case '+':
        current.push_back(' ');
        break;
      case '%':
        // An escape needs two hexadecimal digits still in the text: "%41" gives 4 * 16 + 1 = 65,
        // 'A', while "%4" at the end or "%zz" keeps its '%' and the rest is read as plain text.
        if (i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
          current.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
          i += 2;
        } else {
          current.push_back('%');
        }
        break;
      case '=':
        std::swap(name, current);
        break;
      case '&':
        req.form_parameters.emplace_back(std::move(name), std::move(current));
        // A moved-from string has unspecified content, so both are emptied before they are used
        // again.
        name.clear();
        current.clear();
        break;
      default:
        current.push_back(c);
        break;
    }
  }
  // No '&' follows the last pair, so it is added here, unless its name is empty.
  if (!name.empty()) {
    req.form_parameters.emplace_back(std::move(name), std::move(current));
  }
}

bool request_parser::parseMultipart(request& req) {
  boost::smatch type_match;
  // The whole header value must match, so a quoted boundary or a further parameter refuses the
  // body.
  if (!boost::regex_match(req.content_type, type_match, multipartTypeExpression())) {
    return false;
  }
  // The boundary holds only letters, digits, "-" and "_", none of which is special here.
  const boost::regex delimiter("(?:\r\n){0,1}--" + type_match[1].str() +
                               "(?:(?:--){0,1}(?:\r){0,1}(\n){0,1}){0,1}");
  bool taken = false;
  // The -1 selects the text between delimiters. A body that opens with its boundary yields an
  // empty first piece, skipped below. The iterators point into req.body, which must not change
  // during the loop.
  boost::sregex_token_iterator piece(req.body.begin(), req.body.end(), delimiter, -1);
  for (const boost::sregex_token_iterator end; piece != end; ++piece) {
    const std::string text = piece->str();
    if (text.empty()) {
      continue;
    }
    // The part's header lines are read as a request's headers, the rest of the text as its body.
    request scratch;
    request_parser parser;
    parser.state_ = header_line_start;
    parser.reading_part_ = true;
    // Makes the body end with the text: of 40 characters with 30 up to the blank line, 10 are left
    // when the body begins, and the tenth brings the count to 0.
    parser.forced_body_count_ = text.size();
    parser.parse(scratch, text.begin(), text.end());

    multipart_part part;
    for (const header& line : scratch.headers) {
      if (line.name == "Content-Type") {
        part.content_type = line.value;
      } else if (line.name == "Content-Disposition") {
        part.content_disposition = line.value;
      } else if (line.name == "Content-Transfer-Encoding") {
        part.content_transfer_encoding = line.value;
      }
    }
    part.data = std::move(scratch.body);
    boost::smatch disposition;
    // A part without a Content-Disposition has an empty string here, which does not match, so one
    // such part refuses the whole body.
    if (!boost::regex_match(part.content_disposition, disposition, dispositionExpression())) {
      return false;
    }
    part.name = disposition[1].str();
    if (disposition[2].matched) {
      part.filename = disposition[2].str();
    }
    req.multipart_parts.push_back(std::move(part));
    taken = true;
  }
  // A body that yields no part at all is refused too.
  return taken;
}

void request_parser::parseCookies(request& req, const std::string& value) {
  if (value.empty()) {
    return;
  }
  boost::sregex_iterator match(value.begin(), value.end(), cookieExpression());
  for (const boost::sregex_iterator end; match != end; ++match) {
    // A cookie name that occurs again replaces the earlier value.
    req.cookies[(*match)[1].str()] = (*match)[2].str();
  }
}

}  // namespace http::server
