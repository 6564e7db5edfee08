// The console's web site: the allow-list, the path checks, routing, the session
// cookie and the session lifetimes, driven through dispatch with a chosen time;
// then over TLS on loopback with curl keeping its cookies in a jar.
#include "vexlo/web/web_site.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/win_certificate_store.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/web_server.h"

namespace Vexlo {
namespace {

using namespace std::chrono_literals;
using http::server::reply;
using http::server::request;
using Clock = Session::Clock;

// Whole seconds, because cookie expiries are compared after a round trip through time_t, which
// must lose nothing.
const Clock::time_point kStart = Clock::from_time_t(1'700'000'000);
constexpr char kCookie[] = "VexloWEC";

// The routes of a console: a redirect, pages, a static style sheet and the
// event-log page pair.
class TestSite : public WebSite {
public:
  TestSite() : WebSite(kCookie) {
    addRedirect("/", "/status");
    addPage(
        "/status",
        [](const request &, reply &rep, Session &) { rep.content = "status"; },
        "text/html");
    addPage(
        "/count",
        [](const request &, reply &rep, Session &session) {
          // The value is empty on the first visit, so counting starts at 1. A restarted count
          // therefore reveals a new session. The stored type must stay int, or any_cast throws and
          // the page answers 500.
          const std::any seen = session.value("n");
          const int n = seen.has_value() ? std::any_cast<int>(seen) + 1 : 1;
          session.setValue("n", n);
          rep.content = std::to_string(n);
        },
        "text/plain");
    addPage(
        "/eventlog", [](const request &, reply &, Session &) {}, "text/html");
    addPage(
        "/eventlogAutoRefresh", [](const request &, reply &, Session &) {},
        "text/html");
    // The lifetime is in seconds: a visit at 10s moves the expiry to 910s. The second member names
    // the companion path, whose requests leave the expiry alone.
    addSessionLifetimeRule("/eventlog", {900, "/eventlogAutoRefresh"});
    addPage(
        "/throw",
        [](const request &, reply &, Session &) {
          throw std::runtime_error("page failed");
        },
        "text/html");
    addPage(
        "/moved",
        [](const request &, reply &rep, Session &) { rep.redirect("/status"); },
        "text/html");
    // The handler's content type replaces the one given at registration, which the route table
    // test checks.
    addPage(
        "/typed",
        [](const request &, reply &rep, Session &) {
          rep.content_type = "application/json";
        },
        "text/html");
    // Registered in its escaped form: a request for "/a%20b" finds it, while one for "/a b" gets
    // 404.
    addPage(
        "/a%20b",
        [](const request &, reply &rep, Session &) { rep.content = "blank"; },
        "text/html");
    // The last argument decides whether the page is available. When it returns false, the path
    // answers 404 as if it were not registered.
    addPage(
        "/off", [](const request &, reply &, Session &) {}, "text/html",
        [] { return false; });
    addPage(
        "/on", [](const request &, reply &, Session &) {}, "text/html",
        [] { return true; });
    static const char kCss[] = "body{}";
    // The size leaves out the terminating zero. The array is static, so its bytes outlive this
    // constructor.
    addStatic("/style.css", kCss, sizeof kCss - 1, "text/css");
    addPage(
        "/login",
        [this](const request &, reply &rep, Session &session) {
          // The user is stored in the session that renewSession returns, not in the one passed to
          // the handler, since the renewed session is the one to be used from here on.
          renewSession(session, rep)->setValue("User", std::string("admin"));
        },
        "text/html");
  }
};

// An empty cookie argument means that the request carries no cookie at all, not one with an empty
// value. The client address is loopback, which the allow-list tests either admit or overwrite.
request makeRequest(const std::string &path, const std::string &cookie = "",
                    std::uint32_t method = http::server::kMethodGet) {
  request req;
  req.method = method;
  req.path = path;
  req.uri = path;
  req.client_address = "127.0.0.1";
  if (!cookie.empty()) {
    req.cookies[kCookie] = cookie;
  }
  return req;
}

// The result points into rep.cookies, so it is valid only while that reply lives and its cookie
// list is unchanged. Null means that no session cookie was set.
const http::server::cookie *sessionCookie(const reply &rep) {
  for (const auto &c : rep.cookies) {
    if (c.name == kCookie) {
      return &c;
    }
  }
  return nullptr;
}

class WebSiteTest : public testing::Test {
protected:
  void SetUp() override { log::setLevels("9"); }
  // Undoes the level set above, so that it does not carry over into later tests.
  void TearDown() override { log::resetLevelsForTest(); }

  // Calls dispatch directly because it takes the time as an argument. Tests of the allow-list and
  // of handle_request's own error handling must not use this helper.
  reply get(const std::string &path, Clock::time_point now,
            const std::string &cookie = "",
            std::uint32_t method = http::server::kMethodGet) {
    reply rep;
    site_.dispatch(makeRequest(path, cookie, method), rep, now);
    return rep;
  }
  // The session id and cookie expiry a request leaves, relative to kStart.
  std::pair<std::string, Clock::duration> visit(const std::string &path,
                                                Clock::duration at,
                                                const std::string &cookie) {
    const reply rep = get(path, kStart + at, cookie);
    const auto *c = sessionCookie(rep);
    if (c == nullptr) {
      // ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded and an empty pair lets the caller run on.
      ADD_FAILURE() << path << " answered without a session cookie";
      return {};
    }
    return {c->value, Clock::from_time_t(c->expires) - kStart};
  }

  TestSite site_;
};

TEST_F(WebSiteTest, AnswersEachPathByItsRoute) {
  struct Case {
    const char *path;
    std::uint32_t method;
    std::int32_t status;
    bool cookie;
    std::string content_type;
    std::string location;
  };
  const std::uint32_t get = http::server::kMethodGet;
  const std::uint32_t post = http::server::kMethodPost;
  // Malformed paths give 400, well-formed ones without a route 404. Two dots in a row are refused
  // anywhere, even inside a name as in "/x..y", and "%2e%2e" shows that escaped dots count too.
  // "/a b" passes the path check and fails only at the route lookup.
  const Case cases[] = {
      {"a", get, 400, false, "", ""},
      {"/%zz", get, 400, false, "", ""},
      {"/a/../b", get, 400, false, "", ""},
      {"/x..y", get, 400, false, "", ""},
      {"/...", get, 400, false, "", ""},
      {"/%2e%2e/status", get, 400, false, "", ""},
      {"", get, 400, false, "", ""},
      {"/nothing", get, 404, false, "", ""},
      {"/a b", get, 404, false, "", ""},
      {"/off", get, 404, false, "", ""},
      {"/throw", get, 500, false, "", ""},
      // Without a session only a page that stores something sets the cookie.
      {"/a%20b", get, 200, false, "text/html", ""},
      {"/on", get, 200, false, "text/html", ""},
      {"/status", post, 200, false, "text/html", ""},
      {"/typed", get, 200, false, "text/html", ""},
      {"/style.css", get, 200, false, "text/css", ""},
      {"/", get, 302, false, "", "/status"},
      {"/", post, 302, false, "", "/status"},
      {"/moved", get, 302, false, "", "/status"},
      {"/count", get, 200, true, "text/plain", ""},
      {"/login", post, 200, true, "text/html", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("path ") + c.path);
    // The qualified name is needed because the local constant get hides the fixture's method.
    const reply rep = WebSiteTest::get(c.path, kStart, "", c.method);
    EXPECT_EQ(rep.status, c.status);
    EXPECT_EQ(sessionCookie(rep) != nullptr, c.cookie);
    // Rows with an empty type make no claim about the content type, whereas the location below is
    // compared in every row.
    if (!c.content_type.empty()) {
      EXPECT_EQ(rep.content_type, c.content_type);
    }
    EXPECT_EQ(rep.location, c.location);
    if (c.status >= 400) {
      EXPECT_EQ(rep.content, reply::stockBody(c.status));
    }
  }
}

TEST_F(WebSiteTest, ThrowingPageAnswers500AndLogsOnce) {
  vexlo_test::LogCapture capture;
  const reply rep = get("/throw", kStart);
  EXPECT_EQ(rep.status, 500);
  // Counting the records, instead of only looking for one, catches a failure that is logged twice
  // on its way up.
  int lines = 0;
  for (const auto &record : capture.records()) {
    if (record.message == "Internal Website Error: page failed") {
      EXPECT_EQ(record.severity, log::error);
      EXPECT_EQ(record.channel, "---");
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1);
  // The site serves on.
  EXPECT_EQ(get("/status", kStart).status, 200);
}

TEST_F(WebSiteTest, ThrowingFilterAnswers500FromHandleRequest) {
  // Throws for one path only, so that the second request can show the site still serving with the
  // same filter installed.
  site_.setRequestFilter([](const request &req, reply &, Session &) -> bool {
    if (req.path == "/status") {
      throw std::logic_error("filter failed");
    }
    return false;
  });
  vexlo_test::LogCapture capture;
  reply rep;
  // Goes through handle_request because the exception comes from the filter and not from a page.
  // No time is passed here, so the site uses its own clock.
  site_.handle_request(makeRequest("/status"), rep);
  EXPECT_EQ(rep.status, 500);
  EXPECT_TRUE(capture.contains("Internal Website Error: filter failed"));
  reply next;
  site_.handle_request(makeRequest("/style.css"), next);
  EXPECT_EQ(next.status, 200);
}

TEST_F(WebSiteTest, FilterThatAnswersEndsTheRequestWithTheCookie) {
  // The session has to exist before the filter is installed, since afterwards "/count" would be
  // redirected as well and store nothing.
  const auto [id, expiry] = visit("/count", 0s, "");
  site_.setRequestFilter([](const request &, reply &rep, Session &) {
    rep.redirect("/login");
    return true;
  });
  const reply rep = get("/status", kStart + 1s, id);
  EXPECT_EQ(rep.status, 302);
  EXPECT_EQ(rep.location, "/login");
  // ASSERT stops the test here, because the next line dereferences the pointer.
  ASSERT_NE(sessionCookie(rep), nullptr);
  EXPECT_EQ(sessionCookie(rep)->value, id);
}

TEST_F(WebSiteTest, PagesTouchSessionsByTheirLifetimeRules) {
  // One browser walking through the pages; the cookie's expiry shows the
  // session's lifetime.
  auto [id, expiry] = visit("/count", 0s, "");
  EXPECT_EQ(expiry, 300s);
  struct Step {
    const char *path;
    Clock::duration at;
    Clock::duration expiry;
  };
  // Each expiry is relative to kStart. The visit at 30s would give 930s if it counted, but it
  // follows the refresh at 20s and leaves 910s. The ordinary page at 60s sets 60 + 300 = 360s,
  // which shortens the lifetime. With that page in between, the event log at 70s counts again: 70
  // + 900 = 970s. The order of the steps therefore matters.
  const Step steps[] = {
      {"/eventlog", 10s, 910s}, // the event-log page grants 900 seconds
      {"/eventlogAutoRefresh", 20s,
       910s},                    // its refresh never touches the session
      {"/eventlog", 30s, 910s},  // nor does the page right after its refresh
      {"/style.css", 40s, 910s}, // static content never touches it
      {"/", 50s, 910s},          // nor does a redirect
      {"/status", 60s, 360s},    // the next ordinary page: 300 seconds again
      {"/eventlog", 70s, 970s},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.path);
    // Every step must answer with a cookie, even those that do not touch the session, because
    // visit reports a missing one as a failure.
    const auto [next_id, next_expiry] = visit(step.path, step.at, id);
    EXPECT_EQ(next_id, id);
    EXPECT_EQ(next_expiry, step.expiry);
  }
  EXPECT_EQ(site_.companionPathOf("/eventlog"), "/eventlogAutoRefresh");
  // A path without a lifetime rule has an empty companion.
  EXPECT_EQ(site_.companionPathOf("/status"), "");
}

TEST_F(WebSiteTest, SessionsAreKeptOnlyWhenAPageStoresSomething) {
  // Static files, pages that store nothing, a 404 and an unknown cookie leave
  // no session behind and set no cookie.
  for (const auto &[path, cookie] :
       std::initializer_list<std::pair<const char *, const char *>>{
           {"/style.css", ""},
           {"/status", ""},
           {"/nothing", ""},
           {"/status", "no-such-session"}}) {
    SCOPED_TRACE(path);
    // The unknown cookie must not be adopted as a new session's id either, so it gets no cookie
    // back.
    EXPECT_EQ(sessionCookie(get(path, kStart, cookie)), nullptr);
  }
  EXPECT_EQ(site_.sessions().size(), 0u);

  const auto [id, expiry] = visit("/count", 0s, "");
  EXPECT_EQ(expiry, 300s);
  EXPECT_EQ(site_.sessions().size(), 1u);
  // Valid at its expiry time, replaced one second later.
  EXPECT_EQ(visit("/count", 300s, id).first, id);
  EXPECT_EQ(visit("/count", 600s, id).first, id);
  const auto [late_id, late_expiry] = visit("/count", 901s, id);
  EXPECT_NE(late_id, id);
  // The expired session is gone from the table, so the single entry counted next is its
  // replacement.
  EXPECT_EQ(site_.sessions().find(id), nullptr);
  EXPECT_EQ(site_.sessions().size(), 1u);
}

TEST_F(WebSiteTest, FiftyThousandCookielessRequestsLeaveTheTableBounded) {
  // Must stay above the table's capacity, or the second loop would not fill it and the comparison
  // with capacity() would fail.
  constexpr int kRequests = 50'000;
  // Made first and not visited during the loops, so this is the oldest session in the table.
  // Dropping entries by age alone would remove it first. Its 300 seconds have not run out at 3s,
  // so expiry plays no part.
  const auto [logged_in, expiry] = visit("/login", 0s, "");
  for (int i = 0; i < kRequests; ++i) {
    get("/status", kStart + 1s);
  }
  EXPECT_EQ(site_.sessions().size(), 1u);

  // Pages that store something in a new session each time fill the table to
  // its capacity and no further; the logged-in session outlives them all.
  for (int i = 0; i < kRequests; ++i) {
    get("/count", kStart + 2s);
  }
  EXPECT_EQ(site_.sessions().size(), site_.sessions().capacity());
  EXPECT_NE(site_.sessions().find(logged_in), nullptr);
  EXPECT_EQ(visit("/status", 3s, logged_in).first, logged_in);
}

TEST_F(WebSiteTest, RegisteringAPathAgainReplacesItsRoute) {
  static const char kText[] = "static";
  // 6 is the length of the text without its terminating zero.
  site_.addStatic("/x", kText, 6, "text/plain");
  site_.addPage(
      "/x",
      [](const request &, reply &rep, Session &) { rep.content = "page"; },
      "text/html");
  const reply rep = get("/x", kStart);
  EXPECT_EQ(rep.content, "page");
  EXPECT_EQ(rep.content_type, "text/html");
}

TEST_F(WebSiteTest, AllowListRefusesOtherClientsWithoutASession) {
  vexlo_test::LogCapture capture;
  // The literal address comes first in the resolved list, as front() checks. How many addresses
  // localhost adds depends on the machine, so the list's size is not compared.
  site_.resolveAllowedHosts({"127.0.0.1", "localhost"});
  ASSERT_FALSE(site_.allowedIps().empty());
  EXPECT_EQ(site_.allowedIps().front(), "127.0.0.1");
  EXPECT_TRUE(capture.contains("Resolving ip(s) for hostname: localhost"));
  EXPECT_TRUE(capture.contains("Found ip: 127.0.0.1"));

  // Only the client address differs from the request served at the end, so the refusal can come
  // from nothing else.
  request outsider = makeRequest("/status");
  outsider.client_address = "10.0.0.5";
  reply refused;
  site_.handle_request(outsider, refused);
  EXPECT_EQ(refused.status, 403);
  // Refusal comes before any session work: no cookie is set and the table stays empty.
  EXPECT_TRUE(refused.cookies.empty());
  EXPECT_EQ(site_.sessions().size(), 0u);
  int lines = 0;
  for (const auto &record : capture.records()) {
    if (record.message == "Connection refused from forbidden ip: 10.0.0.5") {
      EXPECT_EQ(record.severity, log::info);
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1);

  reply served;
  site_.handle_request(makeRequest("/status"), served);
  EXPECT_EQ(served.status, 200);
}

TEST_F(WebSiteTest, AllowListThatResolvesToNothingRefusesEveryClient) {
  vexlo_test::LogCapture capture;
  // The top-level domain "invalid" is reserved and does not resolve. A list that was given but
  // came out empty refuses everyone, while a site on which no list was ever set serves loopback
  // clients, as the filter tests rely on.
  site_.resolveAllowedHosts({"no-such-host.invalid", "also missing.invalid"});
  EXPECT_TRUE(site_.allowedIps().empty());
  EXPECT_TRUE(capture.contains("Unable to resolve ip(s) for hostname: "
                               "no-such-host.invalid - Ignoring address"));
  EXPECT_TRUE(capture.contains("Unable to resolve ip(s) for hostname: also "
                               "missing.invalid - Ignoring address"));
  reply rep;
  site_.handle_request(makeRequest("/status"), rep);
  EXPECT_EQ(rep.status, 403);
  EXPECT_TRUE(
      capture.contains("Connection refused from forbidden ip: 127.0.0.1"));
}

// Over TLS with curl: the site behind the console's server, curl keeping the
// cookie in a jar.
class WebSiteServerTest : public testing::Test {
protected:
  void SetUp() override {
    WinCertificateStore store;
    const auto certificate = store.findCertificateById(
        store.createSelfSignedCertificate("Vexlo Agent"));
    // What the agent's filter does first: the console is served over TLS only.
    site_.setRequestFilter([](const request &, reply &rep, Session &) {
      rep.setSecure();
      return false;
    });
    // The site's time stands still unless the test moves it.
    const Clock::time_point base = Clock::now();
    site_.setClock(
        [this, base] { return base + std::chrono::seconds(offset_.load()); });
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The port is known
    // only once boundPort() is no longer 0.
    server_ = std::make_unique<WebServer>("0", site_, 0, "127.0.0.1", "Web");
    server_->useCertificate(certificate.certificatePem);
    server_->usePrivateKey(certificate.privateKeyPem);
    server_->start();
    // Waits for the port for at most 30 seconds. The steady clock keeps a change of the system
    // time from stretching or cutting the wait.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (server_->boundPort() == 0 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(server_->boundPort(), 0);
    url_ = "https://127.0.0.1:" + std::to_string(server_->boundPort());
  }
  // Stops the server while the site and the offset that its requests use still exist.
  void TearDown() override { server_->stop(); }

  // curl with the jar; the headers, then the body.
  std::string curl(const std::string &path) {
    const std::string jar = (dir_.path() / "jar").string();
    // The option -k accepts the self-signed certificate, -D- writes the headers to standard output
    // ahead of the body, and -b and -c read and update the same jar, which carries the session
    // from call to call.
    return vexlo_test::commandOutput({"curl", "-sk", "--max-time", "20", "-D-",
                                      "-c", jar, "-b", jar, url_ + path});
  }

  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir dir_;
  TestSite site_;
  // Atomic because the test changes it while the server may be reading it through the site's
  // clock.
  std::atomic<long> offset_{0};
  std::unique_ptr<WebServer> server_;
  std::string url_;
};

std::string body(const std::string &answer) {
  // The blank line ends the headers, and its four characters are skipped. An answer without one,
  // such as the empty output of a failed curl, gives an empty body.
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST_F(WebSiteServerTest, CurlKeepsItsSessionUntilTheLifetimeEnds) {
  const std::string first = curl("/count");
  EXPECT_EQ(body(first), "1");
  EXPECT_NE(first.find("Set-Cookie: VexloWEC="), std::string::npos) << first;
  EXPECT_NE(first.find("; Path=/; Expires="), std::string::npos) << first;
  EXPECT_NE(first.find("; secure; HTTPOnly; SameSite=Strict\r\n"), std::string::npos) << first;
  EXPECT_EQ(body(curl("/count")), "2");
  // Only the site's clock moves. curl judges the cookie by the real time and goes on sending it,
  // so it is the server that decides when the session ends. This visit moves the end to 300 + 300
  // = 600.
  offset_ = 300; // at the edge of the lifetime the session is still valid
  EXPECT_EQ(body(curl("/count")), "3");
  offset_ = 601; // 301 seconds after the last page
  EXPECT_EQ(body(curl("/count")), "1");

  const std::string missing = curl("/nothing");
  // A search backwards from position 0 can match only at the start, so this checks the status
  // line.
  EXPECT_EQ(missing.rfind("HTTP/1.0 404", 0), 0u) << missing;
  EXPECT_EQ(missing.find("Set-Cookie"), std::string::npos) << missing;
  // The count goes on from the new session's 1, so the 404 in between neither ended nor replaced
  // it.
  EXPECT_EQ(body(curl("/count")), "2");
}

} // namespace
} // namespace Vexlo
