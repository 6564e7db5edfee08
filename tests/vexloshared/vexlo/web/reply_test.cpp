// Replies: the exact bytes a connection writes.
#include "vexlo/web/reply.h"

#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "vexlo/web/mime_types.h"

namespace http::server {
namespace {

// Compares replies with the bytes they put on the connection, by joining the buffers of to_buffers
// in order. The tests pin the order of the headers, which fields switch one on or off, and which
// body is sent for a given status. Stock pages, JSON content and the choice of a content type by
// file extension are checked directly on their functions.
std::string bytesOf(reply& rep) {
  std::string text;
  for (const auto& buffer : rep.to_buffers()) {
    text.append(static_cast<const char*>(buffer.data()), buffer.size());
  }
  return text;
}

// These stand between Content-Length and Content-Type in a plain reply. The first of them is left
// out when hsts is false, which is why the next test spells out the rest.
const std::string kFixedHeaders =
    "Strict-Transport-Security: max-age=31536000; includeSubDomains; "
    "preload\r\n"
    "X-Frame-Options: deny\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\n"
    "Pragma: no-cache\r\n"
    "Expires: 0\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-XSS-Protection: 1; mode=block\r\n";

TEST(Reply, WritesFixedHeadersInOrder) {
  reply rep;
  // This call also makes the reply a 200: a reply that only has its content filled in goes out
  // with the 500 line, as a later test shows.
  rep.setContentType("text/html; charset=utf-8");
  rep.content = "abc";
  EXPECT_EQ(bytesOf(rep), "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n" + kFixedHeaders +
                              "Content-Type: text/html; charset=utf-8\r\n\r\nabc");
}

TEST(Reply, WritesEveryOptionalHeaderInItsPlace) {
  reply rep;
  rep.redirect("/login");
  // Set after the redirect to show that it has no effect: a 302 is sent with its stock page, and
  // Content-Length counts that page.
  rep.content = "replaced";
  rep.www_authenticate = "Basic realm=\"x\"";
  rep.setRefresh("/status");
  rep.hsts = false;
  rep.setSecure();
  // The last field is an expiry in seconds since 1970, so 300 is written as 00:05:00 on 1 January
  // 1970.
  rep.cookies.push_back({"VexloWEC", "id", "/", 300});
  rep.headers.push_back({"X-Extra", "1"});
  rep.content_type = "application/json";
  const std::string page =
      "<html><head><title>Moved Temporarily</title></head><body><h1>302 Moved "
      "Temporarily</h1></body></html>";
  // Location and WWW-Authenticate come before the fixed headers; cookies, Refresh and the extra
  // headers follow them, and Content-Type closes the list. setSecure adds the "secure" attribute
  // to the cookie.
  EXPECT_EQ(bytesOf(rep),
            "HTTP/1.0 302 Moved Temporarily\r\nContent-Length: " + std::to_string(page.size()) +
                "\r\nLocation: /login\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                "X-Frame-Options: deny\r\n"
                "Cache-Control: no-cache, no-store, must-revalidate\r\n"
                "Pragma: no-cache\r\nExpires: 0\r\nX-Content-Type-Options: "
                "nosniff\r\n"
                "X-XSS-Protection: 1; mode=block\r\n"
                "Set-Cookie: VexloWEC=id; Path=/; Expires=Thu, 01-Jan-1970 00:05:00 "
                "GMT; "
                "secure; HTTPOnly; SameSite=Strict\r\n"
                "Refresh: 15;url=/status\r\nX-Extra: 1\r\nContent-Type: "
                "application/json\r\n\r\n" +
                page);
}

// Without setSecure the cookie lacks "secure" but keeps HTTPOnly and SameSite.
TEST(Reply, CookieOfPlainReplyIsNotSecure) {
  reply rep;
  rep.cookies.push_back({"n", "v", "/", 0});
  EXPECT_NE(bytesOf(rep).find("Set-Cookie: n=v; Path=/; Expires=Thu, 01-Jan-1970 00:00:00 GMT; "
                              "HTTPOnly; SameSite=Strict\r\n"),
            std::string::npos);
}

TEST(Reply, UnsetOrUnknownStatusUsesTheServerErrorLine) {
  reply unset;
  unset.content = "kept";
  const std::string text = bytesOf(unset);
  // Searching backwards from position 0 can only match at the start, so this is a prefix check.
  // The status line falls back to 500 while the reply's own content is still sent.
  EXPECT_EQ(text.rfind("HTTP/1.0 500 Internal Server Error\r\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), "kept");

  // The unknown number stays in status, but the page is the one for 500.
  const reply teapot = reply::stock_reply(418);
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.content, reply::stockBody(500));
}

TEST(Reply, StockPages) {
  EXPECT_EQ(reply::stockBody(200), "");
  EXPECT_EQ(reply::stockBody(404),
            "<html><head><title>Not Found</title></head><body><h1>404 Not "
            "Found</h1></body>"
            "</html>");
  const reply bad = reply::stock_reply(400);
  EXPECT_FALSE(bad.secure);
  EXPECT_TRUE(bad.hsts);
  EXPECT_EQ(reply::statusLine(413), "HTTP/1.0 413 Request Entity Too Large\r\n");
}

TEST(Reply, JsonContent) {
  boost::property_tree::ptree tree;
  tree.put("a", std::string("b"));
  reply rep;
  rep.setJson(tree);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.content_type, "application/json; charset=utf-8");
  // The tree is written in the indented form, four blanks a level, with a line feed at the end.
  EXPECT_EQ(rep.content, "{\n    \"a\": \"b\"\n}\n");
}

TEST(MimeTypes, ByExactExtension) {
  // The lookup is case-sensitive and takes the extension without its dot; whatever it does not
  // find, the empty extension included, becomes text/plain.
  const std::pair<const char*, const char*> cases[] = {
      {"html", "text/html; charset=utf-8"},
      {"HTML", "text/plain"},
      {"js", "application/javascript"},
      {"svg", "image/svg+xml"},
      {"", "text/plain"},
  };
  for (const auto& [extension, type] : cases) {
    EXPECT_EQ(mime_types::extension_to_type(extension), type) << extension;
  }
}

}  // namespace
}  // namespace http::server
