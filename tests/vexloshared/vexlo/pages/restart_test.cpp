// Applying the configuration through the restart page: only a post carrying the session's token
// restarts, once, and a commit that fails leaves the console in service.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "console_requests.h"
#include "support/console/in_process_console.h"
#include "support/temp_state_root.h"
#include "vexlo/pages/agent_web_site.h"

namespace Vexlo {
namespace {

using http::server::kMethodGet;
using http::server::kMethodPost;
using http::server::reply;
using vexlo_test::answer;
using vexlo_test::consoleRequest;
using vexlo_test::InProcessConsole;
using vexlo_test::sessionOf;

// The token the page's restart forms post.
std::string tokenOf(const std::string& page) {
  const std::string marker = "name=\"token\" value=\"";
  const auto at = page.find(marker);
  if (at == std::string::npos) {
    return {};
  }
  const auto begin = at + marker.size();
  return page.substr(begin, page.find('"', begin) - begin);
}

class RestartTest : public testing::Test {
 protected:
  void SetUp() override {
    vexlo_test::seedConsoleSettings();
    console_ = std::make_unique<InProcessConsole>(false);
    const reply page = answer(site(), consoleRequest("/restart"));
    session_ = sessionOf(page);
    token_ = tokenOf(page.content);
    ASSERT_EQ(page.status, 200);
    ASSERT_FALSE(token_.empty());
  }
  vexlo_test::TestConsoleSite& site() { return console_->site(); }
  reply post(const std::string& token) {
    return answer(site(), consoleRequest("/restart", session_, kMethodPost, {{"token", token}}));
  }

  vexlo_test::TempStateRoot root_;
  std::unique_ptr<InProcessConsole> console_;
  std::string session_;
  std::string token_;
};

TEST_F(RestartTest, AGetOnlyAsksAndTheFrameCarriesTheSameToken) {
  EXPECT_EQ(site().commits.load(), 0);
  EXPECT_FALSE(site().isRestarting());
  const reply status = answer(site(), consoleRequest("/status", session_));
  EXPECT_EQ(tokenOf(status.content), token_);
  // Another session has a token of its own.
  EXPECT_NE(tokenOf(answer(site(), consoleRequest("/status")).content), token_);
}

TEST_F(RestartTest, APostWithoutTheTokenIsRefused) {
  for (const std::string& token : {std::string(), std::string("not-the-token"),
                                   tokenOf(answer(site(), consoleRequest("/status")).content)}) {
    EXPECT_EQ(post(token).status, 403) << token;
  }
  EXPECT_EQ(site().commits.load(), 0);
  EXPECT_EQ(answer(site(), consoleRequest("/status", session_)).status, 200);
}

TEST_F(RestartTest, APostWithTheTokenCommitsOnceAndTheConsoleAnswers503) {
  const reply page = post(token_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.content.find("Applying Settings!"), std::string::npos);
  EXPECT_EQ(site().commits.load(), 1);
  for (const char* path : {"/status", "/style.css", "/restart"}) {
    EXPECT_EQ(answer(site(), consoleRequest(path, session_)).status, 503) << path;
  }
  EXPECT_EQ(post(token_).status, 503);
  EXPECT_EQ(site().commits.load(), 1);
}

// A commit that could not store some changes still restarts the run with what it stored; the page
// names the changes left out (as text) instead of saying the settings are applied.
TEST_F(RestartTest, ChangesTheCommitCouldNotStoreAreNamed) {
  site().unapplied = {"Log/Log2: the registry refused the write",
                      "Objective/Objective3: changed elsewhere, reload the page <b>"};
  const reply page = post(token_);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(site().commits.load(), 1);
  EXPECT_EQ(page.content.find("Applying Settings!"), std::string::npos);
  EXPECT_NE(page.content.find("These changes were not stored and are not applied:"),
            std::string::npos)
      << page.content;
  EXPECT_NE(page.content.find("<li>Log/Log2: the registry refused the write</li>"),
            std::string::npos);
  EXPECT_NE(page.content.find("changed elsewhere, reload the page &lt;b&gt;</li>"),
            std::string::npos);
}

TEST_F(RestartTest, TwoPostsAtOnceCommitOnce) {
  std::vector<std::thread> posts;
  for (int i = 0; i < 2; ++i) {
    posts.emplace_back([&] { post(token_); });
  }
  for (auto& thread : posts) {
    thread.join();
  }
  EXPECT_EQ(site().commits.load(), 1);
}

TEST_F(RestartTest, AFailedCommitLeavesTheConsoleInServiceAndShowsWhy) {
  site().fail_commit = true;
  const reply failed = post(token_);
  EXPECT_EQ(failed.status, 302);
  EXPECT_EQ(failed.location, "/eventlog");
  EXPECT_FALSE(site().isRestarting());
  const reply status = answer(site(), consoleRequest("/status", session_));
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.content.find("Failed to apply changes: the store refused the save"),
            std::string::npos);
}

}  // namespace
}  // namespace Vexlo
