// The HTTPS transport of the manager client against the test manager.
#include "vexlo/remote/curl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "support/test_manager.h"
#include "support/test_pki.h"

namespace {

using vexlo_test::TestManager;

// One transfer slot talks to a manager on the loopback address, driven by the test's own
// io_context. A test calls prepare, then sets further curl options, then runs perform; options set
// before prepare are lost in its reset, while the certificate check and the reply limit stay with
// the slot.
class CurlTest : public testing::Test {
protected:
  CurlTest()
      : manager_(vexlo_test::peerCertificate("direct"), vexlo_test::peerKey("direct"), "secret") {
    // Accepts whatever certificate the manager presents. Set once for all transfers, since a slot
    // without a check reaches nothing.
    easy_.setCertificateCheck([](X509_STORE_CTX*) { return true; });
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(manager_.port()) + path;
  }
  // Starts from a reset slot and sets the login and the address again each time, so requests of
  // one test do not inherit each other's method, body or headers.
  void prepare(const std::string& path) {
    easy_.reset();
    // curl reads this option as a long from a variable argument list, while the constant is
    // unsigned, hence the cast.
    easy_.setOption(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    easy_.setOption(CURLOPT_USERPWD, "Qorth:secret");
    const std::string target = url(path);
    easy_.setOption(CURLOPT_URL, target.c_str());
  }
  // Runs one transfer to its end; the handler's outcome.
  boost::system::error_code perform() {
    // An error to start with: if the handler never ran, the outcome would still count as a failure
    // and not as success.
    boost::system::error_code outcome = boost::asio::error::would_block;
    easy_.perform([&outcome](const boost::system::error_code& code) { outcome = code; });
    io_.run();
    // After run has returned for lack of work the context counts as stopped, and the next run
    // would return at once without this.
    io_.restart();
    return outcome;
  }

  TestManager manager_;
  // The order matters: the slot is built on the multi handle and that on the context, so they are
  // destroyed in the reverse order.
  boost::asio::io_context io_;
  Curl::Multi multi_{io_};
  Curl::Easy easy_{multi_};
};

TEST_F(CurlTest, AJsonGetCarriesItsBodyAndTheThreeHeaders) {
  prepare("/api/v1/connect");
  // The body is sent even with GET, and the method stays GET although curl would turn a request
  // with a body into a POST by default.
  easy_.setJsonRequest("{\"agentToken\": \"A\"}", "GET");
  EXPECT_FALSE(perform());
  EXPECT_EQ(easy_.responseCode(), 200);
  const auto requests = manager_.requests();
  ASSERT_EQ(requests.size(), 1U);
  const TestManager::Request& request = requests.front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.body, "{\"agentToken\": \"A\"}");
  EXPECT_EQ(request.header("Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(request.header("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(request.header("charsets"), std::vector<std::string>{"utf-8"});
  EXPECT_TRUE(request.authorised);
  EXPECT_NE(easy_.responseBody().find("\"token\""), std::string::npos);
}

TEST_F(CurlTest, AResetAfterAJsonPostLeavesAPlainGetWithoutBodyAndOneMoreHeaderDoublesIt) {
  prepare("/api/v1/T/A/agents");
  easy_.setJsonRequest("{}", "POST");
  // Adds to the header that setJsonRequest has already set and does not replace it, so the manager
  // sees two.
  easy_.addHeader("Content-Type", "application/json");
  EXPECT_FALSE(perform());
  prepare("/api/version");
  EXPECT_FALSE(perform());
  const auto requests = manager_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type").size(), 2U);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_TRUE(requests[1].body.empty());
  EXPECT_TRUE(requests[1].header("Content-Type").empty());
  EXPECT_TRUE(requests[1].authorised);  // the credentials survive the reset
}

// A 404 completes without an error code and keeps its body, so callers must look at responseCode
// as well as at the outcome.
TEST_F(CurlTest, AnHttpErrorStatusIsNoTransferError) {
  manager_.script("version", {404, "{\"error\":\"not here\"}"});
  prepare("/api/version");
  EXPECT_FALSE(perform());
  EXPECT_EQ(easy_.responseCode(), 404);
  EXPECT_EQ(easy_.responseBody(), "{\"error\":\"not here\"}");
}

TEST_F(CurlTest, ASecondPerformAbortsTheFirstWhoseHandlerRunsFirst) {
  manager_.script("version", {.silent = true});
  prepare("/api/version");
  std::vector<std::string> order;
  easy_.perform([&order](const boost::system::error_code& code) {
    order.push_back(code == boost::asio::error::operation_aborted ? "first aborted" : "first");
  });
  // Waits until the first request has reached the manager, so that the second perform meets a
  // transfer in flight. Each wait is bounded so that the condition is looked at again.
  while (manager_.requests().empty()) {
    io_.run_one_for(std::chrono::milliseconds(100));
  }
  prepare("/api/version");
  easy_.perform([&order](const boost::system::error_code& code) {
    order.push_back(code ? "second failed" : "second");
  });
  io_.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first aborted", "second"}));
}

TEST_F(CurlTest, CancelOnAnIdleSlotCallsNoHandler) {
  easy_.cancel();
  // poll returns the number of handlers it ran; zero shows that cancel queued nothing.
  EXPECT_EQ(io_.poll(), 0U);
}

TEST_F(CurlTest, ASilentServerEndsInATimeOut) {
  manager_.script("version", {.silent = true});
  prepare("/api/version");
  // Must follow prepare, whose reset would clear it. The silent manager then ends the transfer
  // after one second, with curl's own code and not an asio error.
  easy_.setOption(CURLOPT_TIMEOUT_MS, 1000L);
  const boost::system::error_code outcome = perform();
  EXPECT_EQ(outcome.category(), Curl::curlcode_category());
  EXPECT_EQ(outcome.value(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_STREQ(outcome.category().name(), "curlcode");
}

TEST_F(CurlTest, ARefusingCertificateCheckFailsTheHandshake) {
  easy_.setCertificateCheck([](X509_STORE_CTX*) { return false; });
  prepare("/api/version");
  const boost::system::error_code outcome = perform();
  EXPECT_EQ(outcome.category(), Curl::curlcode_category());
  // The check fails during the TLS handshake, before any HTTP request goes out, so the manager has
  // recorded none.
  EXPECT_TRUE(manager_.requests().empty());
  // With no check at all nothing is reached either.
  easy_.setCertificateCheck({});
  EXPECT_TRUE(perform());
  EXPECT_TRUE(manager_.requests().empty());
}

// A reply is taken up to the slot's limit and refused past it, whether its length is announced
// or it runs until the connection closes; a refused reply's body is not kept.
TEST_F(CurlTest, AReplyPastItsLimitIsRefusedWhetherItsLengthIsAnnouncedOrNot) {
  constexpr std::size_t kLimit = 1 << 20;
  const std::string head = R"({"status":"success","data":{"padding":")";
  struct Case {
    const char* name;
    std::uint64_t filler;  // after the head
    bool announced;
    bool refused;
  };
  // The head has 39 bytes, so a filler of 1,048,576 - 39 = 1,048,537 makes a reply of exactly the
  // limit, and one byte more must be refused. Without an announced length the excess shows only
  // while the data arrives.
  const Case cases[] = {
      {"AtTheLimitAnnounced", kLimit - head.size(), true, false},
      {"AtTheLimitUntilClosed", kLimit - head.size(), false, false},
      {"OneOverAnnounced", kLimit - head.size() + 1, true, true},
      {"OneOverUntilClosed", kLimit - head.size() + 1, false, true},
      {"FarOverUntilClosed", std::uint64_t{64} << 20, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.script(
        "version",
        {.status = 200, .body = head, .filler = c.filler, .announce_length = c.announced});
    prepare("/api/version");
    easy_.setReplyLimit(kLimit);
    const boost::system::error_code outcome = perform();
    if (c.refused) {
      EXPECT_EQ(outcome, Curl::makeErrorCode(CURLE_FILESIZE_EXCEEDED)) << outcome.message();
      EXPECT_TRUE(easy_.responseBody().empty());
    } else {
      EXPECT_FALSE(outcome) << outcome.message();
      EXPECT_EQ(easy_.responseBody().size(), kLimit);
    }
  }
  // The limit stays with the slot across a reset.
  prepare("/api/version");
  EXPECT_EQ(easy_.replyLimit(), kLimit);
}

TEST_F(CurlTest, EveryRequestUsesANewConnection) {
  for (int i = 0; i < 3; ++i) {
    prepare("/api/version");
    ASSERT_FALSE(perform());
  }
  const auto requests = manager_.requests();
  ASSERT_EQ(requests.size(), 3U);
  // A reused connection would keep its client port, so different ports in consecutive requests
  // show that a new one was opened.
  EXPECT_NE(requests[0].peer_port, requests[1].peer_port);
  EXPECT_NE(requests[1].peer_port, requests[2].peer_port);
}

}  // namespace
