// The configuration document of the console over curl: read without a secret in it, and replaced
// only by a JSON post from the console itself that passes the settings' checks.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "console_forms.h"
#include "support/child_process.h"
#include "support/console/curl_console.h"
#include "support/console/in_process_console.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/web/password_auth.h"
#include "vexlo/web/request_parser.h"

namespace Vexlo {
namespace {

namespace fs = std::filesystem;
using vexlo_test::CurlConsole;
using vexlo_test::InProcessConsole;
using Values = vexlo_test::RegistryValues;

constexpr char kDestinationKey[] = "collector-key-4711";
constexpr char kManagerKey[] = "manager-key-4711";

std::uint16_t portOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

class ConfigApiTest : public testing::Test {
 protected:
  void SetUp() override {
    vexlo_test::seedConsoleSettings();
    // A password record with the password off: the console still answers this machine without
    // a log-in, and the record is there to be leaked.
    vexlo_test::seedRegistry(vexlo_test::kLocalSettingsKey, "Remote",
                             {{"AccessKeyAuth", PasswordAuth::fromPassword("secret").toString()}});
    vexlo_test::seedRegistry(vexlo_test::kLocalSettingsKey, "Network",
                             {{"Destination1TLSAuthKey", kDestinationKey}});
    console_ = std::make_unique<InProcessConsole>();
    VAMServer manager;
    manager.network.host = "127.0.0.1";
    manager.network.port = 6262;
    manager.authKey = kManagerKey;
    settings().setVAMServers({manager});
    ASSERT_TRUE(settings().save());
    curl_ = std::make_unique<CurlConsole>(root_.path() / "jar", portOf(console_->url()));
    record_ = settings().getStringLocked("Remote", "AccessKeyAuth");
    ASSERT_FALSE(record_.empty());
  }
  WindowsAgentConfiguration& settings() { return console_->settings(); }
  std::string allValues() { return vexlo_test::allValues(settings()); }
  // Posts `body` as JSON from the console's own pages, with `extra` curl arguments.
  CurlConsole::Answer postJson(const std::string& body, std::vector<std::string> extra = {}) {
    const fs::path file = root_.path() / "post.json";
    std::ofstream(file) << body;
    if (extra.empty()) {
      extra = {"-H", "Content-Type: application/json", "-H", "Origin: " + curl_->url()};
    }
    extra.insert(extra.end(), {"--data-binary", "@" + file.string()});
    return curl_->request("/api/v2/config", extra);
  }
  // The document with Config/Clientname replaced by `text` as it stands in the JSON text, bytes
  // that are no UTF-8 included.
  std::string withClientname(const std::string& document, const std::string& text) {
    boost::json::value parsed = boost::json::parse(document);
    parsed.at("Configuration").at("Config").as_object()["Clientname"] = "PLACEHOLDER";
    std::string body = boost::json::serialize(parsed);
    return body.replace(body.find("PLACEHOLDER"), 11, text);
  }
  // The document with Remote/WebPort replaced.
  std::string withWebPort(const std::string& document, const std::string& port) {
    boost::json::value parsed = boost::json::parse(document);
    parsed.at("Configuration").at("Remote").as_object()["WebPort"] = port;
    return boost::json::serialize(parsed);
  }

  vexlo_test::TempStateRoot root_;
  std::unique_ptr<InProcessConsole> console_;
  std::unique_ptr<CurlConsole> curl_;
  std::string record_;
};

TEST_F(ConfigApiTest, TheDocumentIsJsonWithoutASecretInIt) {
  const CurlConsole::Answer answer = curl_->request("/api/v2/config");
  ASSERT_EQ(answer.status, "200");
  const fs::path file = root_.path() / "config.json";
  std::ofstream(file) << answer.body;
  const auto checked = vexlo_test::runCommand(
      {"jq", "-e", ".APIVersion == \"2\" and (.Configuration.Remote.WebPort | length > 0)",
       file.string()});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->exitCode, 0) << answer.body;
  EXPECT_EQ(answer.body.find(record_.substr(1, 128)), std::string::npos);
  EXPECT_EQ(answer.body.find(record_.substr(129, 128)), std::string::npos);
  EXPECT_EQ(answer.body.find("AccessKeyAuth"), std::string::npos);
  EXPECT_EQ(answer.body.find(kDestinationKey), std::string::npos);
  EXPECT_EQ(answer.body.find(kManagerKey), std::string::npos);
}

TEST_F(ConfigApiTest, ARefusedPostChangesNothing) {
  const std::string document = curl_->get("/api/v2/config");
  const std::string valid = withWebPort(document, "6170");
  const std::string json = "Content-Type: application/json";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> curl;  // empty: JSON from the console itself
    std::string status;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"port out of range",
       withWebPort(document, "70000"),
       {},
       "200",
       "Number not in bounds. The valid range is:1 <=  x  <= 65535"},
      {"a form's content type", valid, {"-H", "Content-Type: text/plain"}, "403", ""},
      {"no content type", valid, {"-H", "Content-Type:"}, "403", ""},
      {"from another site",
       valid,
       {"-H", json, "-H", "Origin: https://example.invalid"},
       "403",
       ""},
      {"referred by another site",
       valid,
       {"-H", json, "-H", "Referer: https://example.invalid/config"},
       "403",
       ""},
      {"another version",
       boost::json::serialize([&] {
         boost::json::value parsed = boost::json::parse(valid);
         parsed.as_object()["APIVersion"] = "3";
         return parsed;
       }()),
       {},
       "500",
       ""},
      {"not JSON", "APIVersion=2", {}, "500", ""},
      // Text that is not UTF-8 is named before anything is imported.
      {"an overlong sequence",
       withClientname(document, "ab\xC0\xAF" "cd"),
       {},
       "200",
       "Config/Clientname: is not valid text"},
      {"a lone continuation byte",
       withClientname(document, "ab\x80"),
       {},
       "200",
       "Config/Clientname: is not valid text"},
      {"a truncated sequence",
       withClientname(document, "ab\xE2\x82"),
       {},
       "200",
       "Config/Clientname: is not valid text"},
      // The store ends a text at a NUL: such text is named too, and nothing is stored.
      {"a NUL character",
       withClientname(document, "ab\\u0000cd"),
       {},
       "200",
       "Config/Clientname: cannot hold a NUL character"},
      {"PUT", valid, {"-X", "PUT", "-H", json}, "400", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = allValues();
    const CurlConsole::Answer answer = postJson(c.body, c.curl);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.shown.empty()) {
      boost::system::error_code error;
      const boost::json::value status = boost::json::parse(answer.body, error);
      ASSERT_FALSE(error) << answer.body;
      EXPECT_EQ(status.at("status"), "false");
      EXPECT_NE(std::string(status.at("msg").as_string().c_str()).find(c.shown), std::string::npos)
          << answer.body;
    }
    EXPECT_EQ(allValues(), before);
  }
  EXPECT_EQ(console_->site().commits.load(), 0);
}

TEST_F(ConfigApiTest, AnImportFromTheConsoleIsStoredAndApplied) {
  const std::string document = curl_->get("/api/v2/config");
  const CurlConsole::Answer answer = postJson(withWebPort(document, "6170"));
  EXPECT_EQ(answer.status, "200");
  EXPECT_EQ(answer.body, "No content");
  EXPECT_EQ(console_->site().commits.load(), 1);
  EXPECT_EQ(settings().getStringLocked("Remote", "WebPort"), "6170");
  // The password is not part of the document, so an import keeps it; the keys come back as the
  // document carried them.
  EXPECT_EQ(settings().getStringLocked("Remote", "AccessKeyAuth"), record_);
  EXPECT_EQ(settings().getVAMAuthKey(), kManagerKey);
  // The restart has begun: everything answers 503 until the next run.
  EXPECT_EQ(curl_->status("/api/v2/config"), "503");
}

// A thousand objectives make a document past the console's limit for other requests: what the
// GET hands out, the POST takes back.
TEST_F(ConfigApiTest, ADocumentOfRealSizeGoesBackIn) {
  Values objectives;
  for (int n = 1; n <= 1000; ++n) {
    objectives.emplace_back("Objective" + std::to_string(n),
                            "2,4,4,4,6,7,0,0,0,0\t24\t32\t4624,4625,4634,4647,4648,4672,4720,4722,"
                            "4723,4724,4725,4726\t*C:\\Program Files\\Application " +
                                std::to_string(n) + "\\*\t0\t*\t0\t0\t*\t0\t0");
  }
  vexlo_test::seedRegistry(vexlo_test::kLocalSettingsKey, "Objective", objectives);
  ASSERT_TRUE(settings().load(0));
  const std::string document = curl_->get("/api/v2/config");
  ASSERT_GT(document.size(), http::server::kMaxContentLength);

  const CurlConsole::Answer answer = postJson(withWebPort(document, "6170"));
  EXPECT_EQ(answer.status, "200");
  EXPECT_EQ(answer.body, "No content");
  EXPECT_EQ(settings().getStringLocked("Remote", "WebPort"), "6170");
  EXPECT_EQ(settings().getStringLocked("Objective", "Objective1000"), objectives.back().second);
}

}  // namespace
}  // namespace Vexlo
