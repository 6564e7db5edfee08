// The console of the real agent: `vexlowec -c` in the test's own state root, seeded with a free
// console port, asked with curl on loopback. The status page, and applying the configuration
// through the restart page: only a post with the session's token starts a new run, whose console
// answers again. An imported configuration and a chosen certificate hold in the next run; the
// access pages in headless chromium.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/child_process.h"
#include "support/console/curl_console.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"

namespace {

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

std::string program() { return VEXLO_BINARY_DIR "/VexloEventCollector/vexlowec"; }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::uint16_t freePort() { return vexlo_test::freeLoopbackPort(); }

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t found = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

class ConsoleAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
    vexlo_test::seedRegistryNumbers(kLocal, "Remote", {{"Allow", 1}, {"WebPort", port_}});
    url_ = "https://127.0.0.1:" + std::to_string(port_);
    log_ = root_.path() / "agent.log";
    agent_ = std::make_unique<vexlo_test::ChildProcess>(
        std::vector<std::string>{program(), "-c", "-d", "info"}, log_);
    ASSERT_TRUE(waitFor([&] { return status("/status") == "200"; })) << readFile(log_);
  }
  void TearDown() override { agent_.reset(); }

  std::vector<std::string> curl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"curl", "-sk", "-c", (root_.path() / "jar").string(), "-b",
                                         (root_.path() / "jar").string()});
    return arguments;
  }
  std::string status(const std::string& path) {
    return vexlo_test::commandOutput(curl({"-o", "/dev/null", "-w", "%{http_code}", url_ + path}));
  }
  std::string page(const std::string& path) {
    return vexlo_test::commandOutput(curl({url_ + path}));
  }

  vexlo_test::TempStateRoot root_;
  std::uint16_t port_ = 0;
  std::string url_;
  std::filesystem::path log_;
  std::unique_ptr<vexlo_test::ChildProcess> agent_;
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

TEST_F(ConsoleAgentTest, OnlyAPostWithTheTokenRestartsAndTheNextRunServes) {
  const std::string confirm = page("/restart");
  ASSERT_NE(confirm.find("restart-confirm"), std::string::npos) << confirm;
  const std::string marker = "name=\"token\" value=\"";
  const auto at = confirm.find(marker) + marker.size();
  const std::string token = confirm.substr(at, confirm.find('"', at) - at);
  const std::string runs_before = readFile(log_);
  ASSERT_EQ(count(runs_before, "Service started"), 1u) << runs_before;

  EXPECT_EQ(vexlo_test::commandOutput(curl(
                {"-o", "/dev/null", "-w", "%{http_code}", "-d", "token=wrong", url_ + "/restart"})),
            "403");
  const std::string applying =
      vexlo_test::commandOutput(curl({"-d", "token=" + token, url_ + "/restart"}));
  EXPECT_NE(applying.find("Applying Settings!"), std::string::npos) << applying;
  ASSERT_TRUE(waitFor([&] { return count(readFile(log_), "Service started") == 2; }))
      << readFile(log_);
  EXPECT_TRUE(waitFor([&] { return status("/status") == "200"; })) << readFile(log_);
  EXPECT_EQ(count(readFile(log_), "Service started"), 2u);
}

TEST_F(ConsoleAgentTest, AnImportedConfigurationRunsOnItsWebPort) {
  vexlo_test::CurlConsole console(root_.path() / "jar", port_);
  boost::json::value document = boost::json::parse(console.get("/api/v2/config"));
  const std::uint16_t next = freePort();
  document.at("Configuration").at("Remote").as_object()["WebPort"] = std::to_string(next);
  const std::filesystem::path file = root_.path() / "import.json";
  std::ofstream(file) << boost::json::serialize(document);
  const auto imported = console.request(
      "/api/v2/config",
      {"-H", "Content-Type: application/json", "--data-binary", "@" + file.string()});
  EXPECT_EQ(imported.body, "No content");
  ASSERT_TRUE(waitFor([&] { return count(readFile(log_), "Service started") == 2; }))
      << readFile(log_);
  console.setPort(next);
  EXPECT_TRUE(waitFor([&] { return console.status("/status") == "200"; })) << readFile(log_);
}

TEST_F(ConsoleAgentTest, AChosenCertificateIsTheOneTheNextRunServes) {
  vexlo_test::CurlConsole console(root_.path() / "jar", port_);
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
  ASSERT_TRUE(waitFor([&] { return count(readFile(log_), "Service started") == 2; }))
      << readFile(log_);
  ASSERT_TRUE(waitFor([&] { return console.status("/status") == "200"; })) << readFile(log_);

  // s_client with an empty input: it shows the server's certificate and ends.
  const std::filesystem::path shown = root_.path() / "s_client.txt";
  vexlo_test::ChildProcess client(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_)}, shown);
  ASSERT_TRUE(waitFor([&] {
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
       VEXLO_SOURCE_DIR "/tests/support/console", output.string(), url_});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0) << result->output << result->errorOutput << readFile(log_);
}

}  // namespace
