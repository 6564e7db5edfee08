// vexlo/web/reply.cpp
#include "vexlo/web/reply.h"

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "vexlo/vocabulary/web_console.h"

namespace http::server {
namespace {

// Fills in replies and lays them out for writing. The setters and stock_reply only store fields;
// to_buffers reads them, collects the header lines in header_lines_ and returns buffers that refer
// to those strings, the separators and the content without copying. Fields can therefore be set in
// any order before to_buffers, but a change after it needs a new call.
constexpr char kNameValueSeparator[] = {':', ' '};
// Both separators are char arrays, not string literals, because asio's buffer covers the whole
// array and would send a literal's closing NUL as well.
constexpr char kCrlf[] = {'\r', '\n'};
constexpr std::string_view kDefaultContentType = "text/html; charset=utf-8";

// "Thu, 01-Jan-1970 00:05:00 GMT" with English names, whatever the global locale.
std::string cookieDate(std::int64_t expires) {
  const auto seconds = static_cast<std::time_t>(expires);
  std::tm parts{};
  // gmtime_r returns null when the year does not fit its int field; the cookie then carries the
  // epoch, a date long past.
  if (gmtime_r(&seconds, &parts) == nullptr) {
    const std::time_t epoch = 0;
    gmtime_r(&epoch, &parts);
  }
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::put_time(&parts, "%a, %d-%b-%Y %H:%M:%S GMT");
  return text.str();
}

}  // namespace

void reply::reset() { *this = reply(); }

reply reply::stock_reply(std::int32_t status) {
  reply answer;
  answer.status = status;
  answer.content = stockBody(status);
  return answer;
}

// The call is qualified because the plain name would find this member again and recurse without
// end.
std::string_view reply::statusLine(std::int32_t status) { return http::server::statusLine(status); }

std::string reply::stockBody(std::int32_t status) {
  if (status == 200) {
    return {};
  }
  // "HTTP/1.0 404 Not Found\r\n": the code at 9, the reason after it up to the line end.
  const std::string_view line = statusLine(status);
  const std::string_view code = line.substr(9, 3);
  // 15 is the 13 characters before the reason plus the closing CR LF: the 404 line has 24
  // characters, which leaves 9 for "Not Found".
  const std::string_view reason = line.substr(13, line.size() - 15);
  std::string page = "<html><head><title>";
  page.append(reason);
  page += "</title></head><body><h1>";
  page.append(code);
  page += ' ';
  page.append(reason);
  page += "</h1></body></html>";
  return page;
}

void reply::redirect(const std::string& target) {
  location = target;
  status = 302;
  content = stockBody(302);
}

void reply::setRefresh(const std::string& target) { refresh = "15;url=" + target; }

void reply::setContentType(const std::string& type) {
  status = 200;
  content_type = type;
}

void reply::setJson(const boost::property_tree::ptree& tree) {
  std::ostringstream text;
  // Written to a local stream first, so if the writer throws, the content, status and type are
  // still as they were.
  boost::property_tree::write_json(text, tree, true);
  content = text.str();
  setContentType("application/json; charset=utf-8");
}

std::vector<boost::asio::const_buffer> reply::to_buffers() {
  // Has to come before Content-Length, which is taken from the final content.
  if (!location.empty()) {
    content = stockBody(302);
  }
  // Cleared so that a second call does not repeat the lines of the first.
  header_lines_.clear();
  header_lines_.push_back({"Content-Length", std::to_string(content.size())});
  if (!location.empty()) {
    header_lines_.push_back({"Location", location});
  }
  if (!www_authenticate.empty()) {
    header_lines_.push_back({"WWW-Authenticate", www_authenticate});
  }
  if (hsts) {
    header_lines_.push_back(
        {"Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload"});
  }
  header_lines_.push_back({"X-Frame-Options", "deny"});
  header_lines_.push_back({"Cache-Control", "no-cache, no-store, must-revalidate"});
  header_lines_.push_back({"Pragma", "no-cache"});
  header_lines_.push_back({"Expires", "0"});
  header_lines_.push_back({"X-Content-Type-Options", "nosniff"});
  header_lines_.push_back({"X-XSS-Protection", "1; mode=block"});
  for (const cookie& entry : cookies) {
    std::string value = entry.name + "=" + entry.value + "; Path=" + entry.path +
                        "; Expires=" + cookieDate(entry.expires);
    if (secure) {
      value += "; secure";
    }
    // Strict: no other site can make the browser send the session along (a
    // link or form elsewhere then reaches the console without it).
    value += "; HTTPOnly; SameSite=Strict";
    header_lines_.push_back({"Set-Cookie", std::move(value)});
  }
  if (!refresh.empty()) {
    header_lines_.push_back({"Refresh", refresh});
  }
  // Appended without merging: an entry named like a fixed header goes out as a second line.
  for (const header& extra : headers) {
    header_lines_.push_back(extra);
  }
  header_lines_.push_back(
      {"Content-Type", content_type.empty() ? std::string(kDefaultContentType) : content_type});

  // header_lines_ must not change from here on: the buffers point at its strings, and a
  // reallocation would move them.
  std::vector<boost::asio::const_buffer> buffers;
  // Four buffers per header line, plus the status line, the empty line and the body. A reply with
  // default fields has 9 header lines, so 39 buffers.
  buffers.reserve(header_lines_.size() * 4 + 3);
  const std::string_view line = statusLine(status);
  // The status line brings its own CR LF, so no separator follows it.
  buffers.push_back(boost::asio::buffer(line.data(), line.size()));
  // Iterates by reference, since buffers made from a copied entry would dangle after each turn.
  for (const header& entry : header_lines_) {
    buffers.push_back(boost::asio::buffer(entry.name));
    buffers.push_back(boost::asio::buffer(kNameValueSeparator));
    buffers.push_back(boost::asio::buffer(entry.value));
    buffers.push_back(boost::asio::buffer(kCrlf));
  }
  buffers.push_back(boost::asio::buffer(kCrlf));
  buffers.push_back(boost::asio::buffer(content));
  return buffers;
}

}  // namespace http::server
