// The account pages, the system audit-policy view, the general settings page and the heartbeat and
// agent log page of the real agent: `vexlowec -c` in the test's state root, asked with curl and a
// cookie jar on loopback, and in headless chromium.
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/console/agent_console.h"
#include "support/console/curl_console.h"
#include "support/registry_seed.h"
#include "support/tab_fields.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"

namespace {

using vexlo_test::AgentConsole;
using vexlo_test::CurlConsole;

// Path of the real agent binary in the build tree. The fixture starts this program as its own
// process, so the tests here reach it only through HTTP and the registry tools.
std::string program() { return VEXLO_BINARY_DIR + "/VexloEventCollector/vexlowec"; }

// Splits on line feeds only. A closing line feed adds no empty last entry, so "a\nb\n" gives {"a",
// "b"}, and empty text gives no lines at all. A carriage return would stay at the end of its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    result.push_back(line);
  }
  return result;
}

// The agent's settings as the registry holds them, in the .reg text form.
std::string registryExport() {
  // Each call runs the export tool again, so the text is the registry at that moment. Polling
  // loops rely on this, and two calls in a row may differ while the agent is writing.
  return vexlo_test::commandOutput({vexlo_test::builtProgram("tools/vexloreg/vexloreg"), "export",
                                    "HKLM\\SOFTWARE\\Quorvane", "-", "--utf8"});
}

// Every test gets its own state root, agent process and cookie jar, so settings, sessions and
// audit policy from one test can't reach the next. root_ is declared first because the agent and
// the jar both live below its path, and members are destroyed in reverse order.
class GeneralAgentTest : public testing::Test {
 protected:
  // The port is known only once the agent is up, so curl_ is built after the readiness check. If
  // that check fails, gtest skips the test body, and curl_ is never used while null.
  void SetUp() override {
    console_ = std::make_unique<AgentConsole>(program(), root_.path());
    ASSERT_TRUE(console_->ready()) << console_->log();
    curl_ = std::make_unique<CurlConsole>(root_.path() / "jar", console_->port());
  }
  // Lets go of the agent before the members are destroyed, so its state root still exists at that
  // point. After a failed SetUp this also works, since resetting an empty pointer does nothing.
  void TearDown() override { console_.reset(); }

  vexlo_test::TempStateRoot root_;
  std::unique_ptr<AgentConsole> console_;
  std::unique_ptr<CurlConsole> curl_;
};

TEST_F(GeneralAgentTest, AccountTextPages) {
  std::vector<std::string> shown;
  const std::string users = curl_->get("/LocalUsers");
  for (const std::string& line : lines(users)) {
    shown.push_back(vexlo_test::tabField(line, 0));
  }
  // The page and getent may list accounts in different orders, so both sides are sorted and only
  // the set of names, duplicates included, is compared.
  std::sort(shown.begin(), shown.end());
  std::vector<std::string> expected = lines(vexlo_test::commandOutput({"getent", "passwd"}));
  for (std::string& entry : expected) {
    // Keeps the part before the first colon, so "root:x:0:0:..." becomes "root".
    entry = entry.substr(0, entry.find(':'));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shown, expected) << users;
  for (const std::string& line : lines(users)) {
    const std::string name = vexlo_test::tabField(line, 0);
    // The result points into static storage that the next getpwnam call overwrites. It is used
    // only within this pass of the loop.
    const passwd* account = ::getpwnam(name.c_str());
    ASSERT_NE(account, nullptr) << name;
    // The third column is a SID made from the Unix uid. Uid 0 maps to the Local System SID
    // S-1-5-18, and any other uid is appended to S-1-22-1-, so uid 1000 gives S-1-22-1-1000.
    EXPECT_EQ(vexlo_test::tabField(line, 2), account->pw_uid == 0 ? std::string("S-1-5-18")
                                                   : "S-1-22-1-" + std::to_string(account->pw_uid))
        << line;
  }

  const std::string groups = curl_->get("/LocalGroupMembers");
  std::vector<std::string> group_names;
  for (const std::string& line : lines(groups)) {
    group_names.push_back(vexlo_test::tabField(line, 0));
    EXPECT_EQ(vexlo_test::tabField(line, 1), "-") << line;
  }
  std::vector<std::string> expected_groups = lines(vexlo_test::commandOutput({"getent", "group"}));
  for (std::string& entry : expected_groups) {
    entry = entry.substr(0, entry.find(':'));
  }
  std::sort(group_names.begin(), group_names.end());
  std::sort(expected_groups.begin(), expected_groups.end());
  EXPECT_EQ(group_names, expected_groups);

  for (const char* route : {"/DomainUsers", "/DomainGroupMembers"}) {
    SCOPED_TRACE(route);
    // curl drops the body and writes the response headers to standard output, so answer.body holds
    // the headers here, and the Location line can be searched for in it.
    const auto answer = curl_->request(route, {"-o", "/dev/null", "-D", "-"});
    EXPECT_EQ(answer.status, "302");
    EXPECT_NE(answer.body.find("Location: /"), std::string::npos) << answer.body;
    // The redirect itself carries no explanation. The message appears on the start page asked for
    // next with the same cookie jar, and each of the two routes must produce it anew.
    EXPECT_NE(curl_->get("/").find("Could not find domain controller for this domain."),
              std::string::npos);
  }
}

TEST_F(GeneralAgentTest, AuditPolicyViewFollowsAuditpol) {
  // The policy is changed by a separate tool while the agent is already running, so the page has
  // to read the current policy when it is asked for. Logon isn't touched and serves as the
  // contrast below.
  const auto result =
      vexlo_test::runCommand({vexlo_test::builtProgram("tools/auditpol/auditpol"), "/set",
                              "/subcategory:\"Logoff\"", "/success:enable", "/failure:enable"});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->exitCode, 0) << result->output;
  const std::string page = curl_->get("/ViewAdvAuditPolicy");
  EXPECT_NE(page.find("Categories: 9, Sub-Categories : "), std::string::npos) << page;
  EXPECT_NE(page.find("'text' : 'Logoff - Success and Failure'"), std::string::npos);
  EXPECT_NE(page.find("'text' : 'Logon - Not Configured'"), std::string::npos);

  CurlConsole fresh(root_.path() / "other-jar", console_->port());
  // The data option turns the request into a POST. This jar has no session yet, so the token can't
  // belong to one, and the answer is a redirect instead of the tree.
  const auto answer = fresh.request("/ViewAdvAuditPolicy", {"--data-urlencode", "nonce=x"});
  EXPECT_EQ(answer.status, "302");
}

TEST_F(GeneralAgentTest, GeneralSettingsReachTheRegistryOnlyThroughTheRestart) {
  ASSERT_NE(curl_->get("/general").find("General Configuration"), std::string::npos);
  // 0x4d is 4 * 16 + 13 = 77, the number posted below.
  const std::string kCacheSize = "\"CacheSizeEventLog\"=dword:0000004d";  // 77
  // The text area sends "a\r\nb", while the stored form ends each entry with a tab, which gives
  // "a\tb\t".
  const std::string kTruncateList = "\"TruncateList\"=\"a\tb\t\"";
  // Proves that the export works and covers the agent's key. Without it, the checks below that a
  // value is absent would also pass on an empty export.
  ASSERT_NE(registryExport().find("VexloWEC"), std::string::npos) << registryExport();
  const auto answer = curl_->post("/general", {{"Audit", "1"},
                                               {"FileAudit", "1"},
                                               {"CacheSizeSet", "1"},
                                               {"CacheSizeEventLog", "77"},
                                               {"TruncateList", "a\r\nb"},
                                               {"ui_submit", "Change Configuration"}});
  EXPECT_EQ(answer.status, "302");
  // The page already shows the new list while the registry still lacks it: a saved change lives in
  // the running agent until the restart writes it out.
  EXPECT_NE(curl_->get("/general").find("a\r\nb\r\n</textarea>"), std::string::npos);
  EXPECT_EQ(registryExport().find(kCacheSize), std::string::npos);
  EXPECT_EQ(registryExport().find(kTruncateList), std::string::npos);

  // A session that never loaded the page writes nothing.
  CurlConsole fresh(root_.path() / "other-jar", console_->port());
  const auto refused = fresh.request(
      "/general", {"--data-urlencode", "CacheSizeEventLog=9", "--data-urlencode", "nonce=forged"});
  EXPECT_NE(refused.body.find("Your session has become invalid, please try again"),
            std::string::npos);

  EXPECT_EQ(curl_->restart().status, "200");
  // The answer to the restart request doesn't mean that the values are already written, so the
  // registry is polled until the number appears.
  ASSERT_TRUE(AgentConsole::waitFor([&] {
    return registryExport().find(kCacheSize) != std::string::npos;
  })) << registryExport();
  EXPECT_NE(registryExport().find(kTruncateList), std::string::npos) << registryExport();
}

// On a fresh agent the heartbeat export path is its default folder, shown disabled while
// heartbeats are off; a change of the log level and the heartbeat, posted as the browser posts it
// (without the disabled fields), is saved, and the restart stores it.
TEST_F(GeneralAgentTest, TheAgentLogPageSavesOnAFreshAgent) {
  const auto answer = curl_->post("/agentlog", {{"AgentLog", "8"},
                                                {"HeartbeatFrequency", "60"},
                                                {"ui_submit", "Change Configuration"}});
  EXPECT_EQ(answer.status, "302") << answer.body;
  EXPECT_NE(curl_->get("/agentlog").find("Configuration Settings updated successfully"),
            std::string::npos);
  EXPECT_EQ(curl_->restart().status, "200");
  // The form's HeartbeatFrequency is stored under the name HeartBeat, and 60 is 0x3c. Both values
  // are looked for in one export, so they must be present at the same time.
  EXPECT_TRUE(AgentConsole::waitFor([&] {
    const std::string stored = registryExport();
    return stored.find("\"AgentLog\"=dword:00000008") != std::string::npos &&
           stored.find("\"HeartBeat\"=dword:0000003c") != std::string::npos;
  })) << registryExport();
}

TEST_F(GeneralAgentTest, PagesInChromium) {
  // A missing browser or node package fails the test instead of skipping it, with the setup script
  // named in the message.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
      << "chromium is missing: run scripts/setup";
  const std::filesystem::path node_modules = VEXLO_SOURCE_DIR + "/node_modules";
  ASSERT_TRUE(std::filesystem::exists(node_modules / "puppeteer-core"))
      << "puppeteer-core is missing: run scripts/setup";
  const std::filesystem::path output = VEXLO_TEST_OUTPUT_DIR + "/general-browser";
  std::filesystem::create_directories(output);
  // The browser checks live in the node script, which receives the module folder, the shared
  // console helpers, the output folder and the agent's address in this order. Only its exit code
  // decides here; its output and the agent's log are printed on failure.
  const auto result = vexlo_test::runCommand(
      {"node", VEXLO_TEST_SOURCE_DIR + "/general_browser.cjs", node_modules.string(),
       VEXLO_SOURCE_DIR + "/tests/support/console", output.string(), console_->url()});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0) << result->output << result->errorOutput << console_->log();
}

}  // namespace
