// The console of the real agent: `vexlowec -c` in the test's own state root, seeded with a free
// console port, asked with curl on loopback. The status page, and applying the configuration
// through the restart page: only a post with the session's token starts a new run, whose console
// answers again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "support/child_process.h"
#include "support/console/agent_console.h"
#include "support/console/curl_console.h"
#include "support/console/in_process_console.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"

namespace {

using vexlo_test::AgentConsole;
using vexlo_test::occurrences;

std::string program() { return VEXLO_BINARY_DIR "/VexloEventCollector/vexlowec"; }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ConsoleAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    // Every Application record is an event.
    vexlo_test::seedRegistry(
        vexlo_test::kLocalSettingsKey, "Objective",
        {{"Objective1", "0,4,4,4,0,1,0,0,0,0\t255\t8\t*\t**\t0\t*\t0\t0\t*\t0\t0"}});
    console_ = std::make_unique<AgentConsole>(program(), root_.path());
    ASSERT_TRUE(console_->ready()) << console_->log();
  }
  void TearDown() override { console_.reset(); }

  std::string status(const std::string& path) { return console_->status(path); }
  std::string page(const std::string& path) { return console_->page(path); }

  vexlo_test::TempStateRoot root_;
  std::unique_ptr<AgentConsole> console_;
};

TEST_F(ConsoleAgentTest, StatusPageAtRootAndStatus) {
  for (const char* path : {"/", "/status"}) {
    const std::string text = page(path);
    std::size_t at = 0;
    for (const char* label :
         {"Agent Status", "Agent Name", "Version", "Build ID", "Architecture Type", "Machine",
          "Current User", "OS Version", "Current Time", "Build Date", "OpenSSL Version",
          "Managed Configuration Status"}) {
      const auto found = text.find(label, at);
      ASSERT_NE(found, std::string::npos) << path << ": " << label;
      at = found;
    }
    EXPECT_NE(text.find("AMD64 binary on 64 bit arch"), std::string::npos);
    EXPECT_NE(text.find("<td>Off</td>"), std::string::npos) << path;
  }
  // The release the build machine's openssl names ("OpenSSL 3.0.x <date>", before "(Library").
  std::string release = vexlo_test::commandOutput({"openssl", "version"});
  release = release.substr(0, release.find(" (Library"));
  ASSERT_FALSE(release.empty());
  EXPECT_NE(page("/status").find("<td>" + release + "</td>"), std::string::npos) << release;
}

TEST_F(ConsoleAgentTest, LatestEventsReloadThroughTheirCompanion) {
  const std::string headers = vexlo_test::commandOutput(
      console_->curl({"-D-", "-o", "/dev/null", console_->url() + "/eventlog"}));
  EXPECT_NE(headers.find("Refresh: 15;url=/eventlogAutoRefresh"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Set-Cookie: VexloWEC_ModuleView=EventLog; Path=/; Expires="),
            std::string::npos)
      << headers;
  const std::string reload = vexlo_test::commandOutput(
      console_->curl({"-D-", "-o", "/dev/null", console_->url() + "/eventlogAutoRefresh"}));
  EXPECT_NE(reload.find(" 302 "), std::string::npos) << reload;
  EXPECT_NE(reload.find("Location: /eventlog"), std::string::npos) << reload;
}

TEST_F(ConsoleAgentTest, OnlyAPostWithTheTokenRestartsAndTheNextRunServes) {
  const std::string confirm = page("/restart");
  ASSERT_NE(confirm.find("restart-confirm"), std::string::npos) << confirm;
  const std::string marker = "name=\"token\" value=\"";
  const auto at = confirm.find(marker) + marker.size();
  const std::string token = confirm.substr(at, confirm.find('"', at) - at);
  const std::string runs_before = console_->log();
  ASSERT_EQ(occurrences(runs_before, "Service started"), 1u) << runs_before;
  const std::string url = console_->url();

  EXPECT_EQ(vexlo_test::commandOutput(console_->curl(
                {"-o", "/dev/null", "-w", "%{http_code}", "-d", "token=wrong", url + "/restart"})),
            "403");
  // Two posts at once: one commits and answers the waiting page, the other finds the restart
  // under way.
  std::string answers[2];
  {
    std::thread other([&] {
      answers[1] =
          vexlo_test::commandOutput(console_->curl({"-d", "token=" + token, url + "/restart"}));
    });
    answers[0] =
        vexlo_test::commandOutput(console_->curl({"-d", "token=" + token, url + "/restart"}));
    other.join();
  }
  EXPECT_EQ(occurrences(answers[0] + answers[1], "Applying Settings!"), 1u)
      << answers[0] << answers[1];
  ASSERT_TRUE(AgentConsole::waitFor([&] {
    return occurrences(console_->log(), "Service started") == 2;
  })) << console_->log();
  EXPECT_TRUE(AgentConsole::waitFor([&] { return status("/status") == "200"; })) << console_->log();
  EXPECT_EQ(occurrences(console_->log(), "Service started"), 2u);
}

// The value of the input `name` in a page.
std::string inputValue(const std::string& page, const std::string& name) {
  const auto at = page.find("name=\"" + name + "\"");
  if (at == std::string::npos) {
    return {};
  }
  const std::string marker = "value=\"";
  const auto begin = page.find(marker, at) + marker.size();
  return page.substr(begin, page.find('"', begin) - begin);
}

TEST_F(ConsoleAgentTest, AUdpDestinationAddedOnThePageReceivesTheObjectiveRecords) {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string udp_port = std::to_string(ntohs(address.sin_port));
  timeval wait{0, 200000};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  const std::string url = console_->url();

  const std::string form = page("/network");
  const std::string nonce = inputValue(form, "nonce");
  ASSERT_FALSE(nonce.empty()) << form;
  std::vector<std::string> post = {"-o", "/dev/null", "-w", "%{http_code}"};
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"nonce", nonce},
                                                        {"NetworkOutput2_DNSNAME", "127.0.0.1"},
                                                        {"NetworkOutput2_PORT", udp_port},
                                                        {"NetworkOutput2_PROTOCOL", "UDP"},
                                                        {"NetworkOutput2_FORMAT", "VEXLO"},
                                                        {"NetworkOutput2_DELIMITER", "\t"}}) {
    post.insert(post.end(), {"--data-urlencode", name + "=" + value});
  }
  post.push_back(url + "/network");
  ASSERT_EQ(vexlo_test::commandOutput(console_->curl(post)), "302");

  const std::string token = inputValue(page("/restart"), "token");
  ASSERT_FALSE(token.empty());
  vexlo_test::commandOutput(console_->curl({"-d", "token=" + token, url + "/restart"}));
  ASSERT_TRUE(AgentConsole::waitFor([&] {
    return occurrences(console_->log(), "EventLogSourceName[6]") == 2;
  })) << console_->log();

  const auto written = vexlo_test::runCommand(
      {VEXLO_BINARY_DIR "/tools/vexloevt/vexloevt", "write", "Application", "--provider",
       "Destination-Page-Test", "--event-id", "1000", "--level", "4", "--data", "Note=applied"});
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(written->exitCode, 0) << written->errorOutput;
  std::string received;
  EXPECT_TRUE(AgentConsole::waitFor([&] {
    char datagram[65536];
    const ssize_t size = ::recv(receiver, datagram, sizeof(datagram), 0);
    if (size > 0) {
      received.assign(datagram, static_cast<std::size_t>(size));
    }
    return received.find("Destination-Page-Test") != std::string::npos;
  })) << "last datagram: " << received << "\n"
      << console_->log();
  ::close(receiver);
}

TEST_F(ConsoleAgentTest, AnImportedConfigurationRunsOnItsWebPort) {
  vexlo_test::CurlConsole console(root_.path() / "jar", console_->port());
  boost::json::value document = boost::json::parse(console.get("/api/v2/config"));
  const std::uint16_t next = AgentConsole::freePort();
  document.at("Configuration").at("Remote").as_object()["WebPort"] = std::to_string(next);
  const std::filesystem::path file = root_.path() / "import.json";
  std::ofstream(file) << boost::json::serialize(document);
  const auto imported = console.request(
      "/api/v2/config",
      {"-H", "Content-Type: application/json", "--data-binary", "@" + file.string()});
  EXPECT_EQ(imported.body, "No content");
  ASSERT_TRUE(AgentConsole::waitFor(
      [&] { return occurrences(console_->log(), "Service started") == 2; }))
      << console_->log();
  console.setPort(next);
  EXPECT_TRUE(AgentConsole::waitFor([&] { return console.status("/status") == "200"; }))
      << console_->log();
}

TEST_F(ConsoleAgentTest, AChosenCertificateIsTheOneTheNextRunServes) {
  vexlo_test::CurlConsole console(root_.path() / "jar", console_->port());
  ASSERT_EQ(console.post("/certificate", {{"web_generate", "Generate"}}).status, "302");
  const std::string page = console.get("/certificate");
  // The option that is not chosen now: the certificate just made.
  std::string chosen;
  const std::string marker = "<option value=\"";
  for (auto at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
    const auto begin = at + marker.size();
    const auto end = page.find('"', begin);
    if (page.compare(end, 10, "\" selected") != 0 && end - begin == 59) {
      chosen = page.substr(begin, end - begin);
    }
  }
  ASSERT_FALSE(chosen.empty()) << page;
  const auto saved = console.post("/certificate", {{"web_select", chosen},
                                                   {"destination_preference", "ANY"},
                                                   {"destination_preference_VAM", "ANY"},
                                                   {"ui_submit", "Submit"}});
  ASSERT_NE(saved.body.find("Certificate Settings updated successfully"), std::string::npos)
      << saved.body;
  EXPECT_NE(console.restart().body.find("Applying Settings!"), std::string::npos);
  ASSERT_TRUE(AgentConsole::waitFor(
      [&] { return occurrences(console_->log(), "Service started") == 2; }))
      << console_->log();
  ASSERT_TRUE(AgentConsole::waitFor([&] { return console.status("/status") == "200"; }))
      << console_->log();

  // s_client with an empty input: it shows the server's certificate and ends.
  const std::filesystem::path shown = root_.path() / "s_client.txt";
  vexlo_test::ChildProcess client(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(console_->port())}, shown);
  ASSERT_TRUE(AgentConsole::waitFor([&] {
    return readFile(shown).find("-----END CERTIFICATE-----") != std::string::npos;
  })) << readFile(shown);
  client.stop(SIGTERM);
  const std::string served = readFile(shown);
  const auto begin = served.find("-----BEGIN CERTIFICATE-----");
  const auto end = served.find("-----END CERTIFICATE-----");
  const std::filesystem::path pem = root_.path() / "served.pem";
  std::ofstream(pem) << served.substr(begin, end + 25 - begin) << "\n";
  std::string fingerprint = vexlo_test::commandOutput(
      {"openssl", "x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha1"});
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  const auto hexOnly = [](std::string text) {
    std::erase_if(text, [](char c) { return c == ':' || c == ' '; });
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  EXPECT_EQ(hexOnly(fingerprint), hexOnly(chosen));
}

TEST_F(ConsoleAgentTest, AccessPagesInChromium) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
      << "chromium is missing: run scripts/setup";
  const std::filesystem::path node_modules = VEXLO_SOURCE_DIR "/node_modules";
  ASSERT_TRUE(std::filesystem::exists(node_modules / "puppeteer-core"))
      << "puppeteer-core is missing: run scripts/setup";
  const std::filesystem::path output = VEXLO_TEST_OUTPUT_DIR "/access-browser";
  std::filesystem::create_directories(output);
  const auto result = vexlo_test::runCommand(
      {"node", VEXLO_TEST_SOURCE_DIR "/access_browser.cjs", node_modules.string(),
       VEXLO_SOURCE_DIR "/tests/support/console", output.string(), console_->url()});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0) << result->output << result->errorOutput << console_->log();
}


// The hostile value of console_browser.cjs, as a stored managed-configuration name.
constexpr char kHostile[] = "\"><img src=x onerror=\"window.__xss=1\">&'\xc3\xa9";

TEST(ConsoleAgentInBrowser, StatusPageAndRestartThroughTheSidebar) {
  const std::filesystem::path node_modules = VEXLO_SOURCE_DIR "/node_modules";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
      << "chromium is missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(node_modules / "puppeteer-core"))
      << "puppeteer-core is missing: run scripts/setup";
  vexlo_test::TempStateRoot root;
  const std::string password = "Correct horse 1";
  vexlo_test::seedConsolePassword(password);
  // GUIDs as the agent manager stores them, so the cell shows its rows.
  vexlo_test::seedStateValues({{"AgentID", "11111111-2222-3333-4444-555555555555"},
                               {"ConfigGroupID", "21111111-2222-3333-4444-555555555555"},
                               {"ConfigGroupName", "Group"},
                               {"MasterConfigID", "31111111-2222-3333-4444-555555555555"},
                               {"MasterConfigName", kHostile},
                               {"MasterConfigVersion", "1.2.3"}});
  AgentConsole console(program(), root.path());
  ASSERT_TRUE(console.ready()) << console.log();

  const std::filesystem::path output = VEXLO_TEST_OUTPUT_DIR "/agent-browser";
  std::filesystem::create_directories(output);
  const auto result =
      vexlo_test::runCommand({"node", VEXLO_TEST_SOURCE_DIR "/agent_browser.cjs",
                              node_modules.string(), VEXLO_SOURCE_DIR "/tests/support/console",
                              output.string(), console.url(), password, kHostile});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0) << result->output << result->errorOutput << console.log();
  EXPECT_EQ(occurrences(console.log(), "Service started"), 2u) << console.log();
}

}  // namespace
