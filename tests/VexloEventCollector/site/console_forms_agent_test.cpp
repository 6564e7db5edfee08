// Every settings form of the real agent's console refuses a typed control character and bytes that
// are no UTF-8 text: `vexlowec -c` in the test's state root, asked with curl on loopback. NUL,
// \x01, DEL and ill-formed UTF-8 (a stray byte, a lead byte without its follower, a surrogate, an
// overlong form) are posted in a text field of each form (the rest of the post as the browser
// would send it); each post is answered with the field's refusal, and after the restart page
// applied the configuration no value of the agent's key holds the posted text. Texts of a request
// with a line feed write no line of the agent's log.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "support/agent_log_lines.h"
#include "support/child_process.h"
#include "support/console/agent_console.h"
#include "support/console/curl_console.h"
#include "support/polling.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"

namespace {

using vexlo_test::AgentConsole;
using vexlo_test::CurlConsole;
using Fields = CurlConsole::Fields;

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

// Part of every refused value: the registry must never hold it.
constexpr char kMark[] = "vexlomark";

std::string percentEncoded(const std::string& text) {
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0) {
      encoded += c;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      encoded += escape;
    }
  }
  return encoded;
}

// The agent's settings as the registry holds them, in the .reg text form.
std::string registryExport() {
  return vexlo_test::commandOutput({vexlo_test::builtProgram("tools/vexloreg/vexloreg"), "export",
                                    "HKLM\\SOFTWARE\\Quorvane", "-", "--utf8"});
}

struct FormCase {
  const char* name;
  bool advanced_audit;  // the objective list offers the advanced form only in that mode
  // The list page and its button that open the form; no list for a page that is its own form.
  const char* list;
  Fields open;
  const char* form;
  Fields post;          // `field` holds "@" where the control character goes
  const char* field;
};

const std::vector<FormCase>& formCases() {
  const Fields change = {{"ui_ChangeConfiguration", "Change Configuration"}};
  const auto with = [](Fields fields, const Fields& more) {
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
  };
  const Fields scan = {{"schedule", "@custom"},     {"custom_schedule", "* * * * *"},
                       {"VexloAlertLevel", "1"},    {"SyslogAlertLevel", "4"},
                       {"CefAlertLevel", "0"},      {"LeefAlertLevel", "1"},
                       {"str_inc_format", "*"},     {"str_exc_format", ""}};
  static const std::vector<FormCase> cases = {
      {"Objective", false, "/objective", {{"ui_add_objectives", "Add Audit Policy"}},
       "/setobjective",
       with({{"EventIDMatch", "Any_Events"}, {"GeneralSearchVal", "a@b"},
             {"UserSearchVal", "*"}, {"SourceSearchVal", "*"}, {"SuccessAudit", "1"},
             {"Security", "1"}},
            change),
       "GeneralSearchVal"},
      {"AdvancedObjective", true, "/objective", {{"ui_Adv_add_objectives", "Add Advanced Policy"}},
       "/setAdvObjective",
       with({{"SELECTED_NODES_IDS_jstreeAuPolicy", "Logon.Success"}, {"EventSearchVal", "*"},
             {"GeneralSearchVal", "*"}, {"UserSearchVal", "*"}, {"SourceSearchVal", "a@b"},
             {"SuccessAudit", "1"}, {"Security", "1"}},
            change),
       "SourceSearchVal"},
      {"FilePolicy", false, "/objective", {{"ui_add_FAM", "Add FAM Policy"}}, "/setfam",
       with({{"FAMObjectTypes", "Folder"}, {"FAMObjectValue", "/srv/a@b"},
             {"EventTypes", "Both"},
             {"FAMInheritanceFlags", "FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE"},
             {"FAM_DELETE", "1"}, {"GeneralSearchVal", "*"}, {"UserSearchVal", "*"}},
            change),
       "FAMObjectValue"},
      {"RegistryPolicy", false, "/objective", {{"ui_add_RAM", "Add RAM Policy"}}, "/setram",
       with({{"GeneralSearchVal", "*"}, {"UserSearchVal", "a@b"}}, change), "UserSearchVal"},
      {"General", false, nullptr, {}, "/general",
       {{"TruncateList", "a@b"}, {"ui_submit", "Change Configuration"}}, "TruncateList"},
      {"LogWatch", false, "/log", {{"ui_add", "Add"}}, "/setlog",
       with({{"str_log_name", "/var/log/a@b"}}, change), "str_log_name"},
      {"LogFilter", false, "/filter", {{"ui_add", "Add"}}, "/setfilter",
       with({{"str_match", "*a@b*"}, {"str_match_type", "1"}}, change), "str_match"},
      {"FileDirective", false, "/fim", {{"ui_add", "Add"}}, "/setfim",
       with(with(scan, {{"str_file_name", "/srv/a@b"}}), change), "str_file_name"},
      {"RegistryDirective", false, "/rim", {{"ui_add", "Add"}}, "/setrim",
       with(with(scan, {{"registryRootKeys", "HKEY_LOCAL_MACHINE"},
                        {"str_file_name", "SOFTWARE\\a@b"}}),
            change),
       "str_file_name"},
      {"Destination", false, nullptr, {}, "/network",
       {{"NetworkOutput1_DNSNAME", "a@b.example"}, {"ui_submit", "Change Configuration"}},
       "NetworkOutput1_DNSNAME"},
      {"Access", false, nullptr, {}, "/remote",
       {{"Restrict", "1"}, {"RestrictIP", "127.0.0.1,a@b"}, {"ui_submit", "Change Configuration"}},
       "RestrictIP"},
      {"Heartbeat", false, nullptr, {}, "/agentlog",
       {{"HeartBeatOutputPath", "/srv/a@b"}, {"ui_submit", "Change Configuration"}},
       "HeartBeatOutputPath"},
      {"Manager", false, nullptr, {}, "/remote",
       {{"VAM1_IP", "a@b.example"}, {"ui_submit", "Change Configuration"}}, "VAM1_IP"},
  };
  return cases;
}

// What is posted in the marked field, and the refusal it gets.
struct BadText {
  const char* name;
  std::string bytes;
  const char* refusal;
};

const std::vector<BadText>& badTexts() {
  static const std::vector<BadText> texts = {
      {"NUL", std::string(1, '\0'), "cannot hold control characters"},
      {"0x01", "\x01", "cannot hold control characters"},
      {"DEL", "\x7f", "cannot hold control characters"},
      {"a stray byte", "\xff", "is not valid text"},
      {"a lead byte without its follower", "\xc3\x28", "is not valid text"},
      {"a surrogate", "\xed\xa0\x80", "is not valid text"},
      {"an overlong form", "\xc0\xaf", "is not valid text"},
  };
  return texts;
}

// The form's post with `bad` in the marked field, URL-encoded by hand: a NUL cannot travel in
// curl's arguments.
std::string body(const FormCase& c, const std::string& bad) {
  std::string text;
  for (auto [name, value] : c.post) {
    if (name == c.field) {
      value.replace(value.find('@'), 1, kMark + bad);
    }
    text += (text.empty() ? "" : "&") + percentEncoded(name) + "=" + percentEncoded(value);
  }
  return text;
}

TEST(ConsoleFormsAgentTest, EveryFormRefusesControlCharactersAndIllFormedTextAndStoresNothing) {
  for (const bool advanced_audit : {false, true}) {
    SCOPED_TRACE(advanced_audit ? "advanced auditing" : "basic auditing");
    vexlo_test::TempStateRoot root;
    vexlo_test::seedRegistryNumbers(kLocal, "Config",
                                    {{"Audit", 1}, {"AdvancedAudit", advanced_audit ? 1u : 0u}});
    auto console = std::make_unique<AgentConsole>(
        vexlo_test::builtProgram("VexloEventCollector/vexlowec"), root.path());
    ASSERT_TRUE(console->ready()) << console->log();
    const CurlConsole curl(root.path() / "jar", console->port());
    for (const FormCase& c : formCases()) {
      if (c.advanced_audit != advanced_audit) {
        continue;
      }
      for (const BadText& bad : badTexts()) {
        SCOPED_TRACE(std::string(c.name) + " with " + bad.name);
        if (c.list != nullptr) {
          ASSERT_EQ(curl.post(c.list, c.open).status, "302");
        }
        const std::string nonce =
            CurlConsole::valueAfter(curl.get(c.form), CurlConsole::nonceMarker());
        ASSERT_FALSE(nonce.empty());
        // Followed as the browser would: a refused post leads back to the form with the reason.
        const auto answer = curl.request(
            c.form, {"-L", "--data-raw", body(c, bad.bytes) + "&nonce=" + percentEncoded(nonce)});
        EXPECT_NE(answer.body.find(std::string(c.field) + ": " + bad.refusal), std::string::npos)
            << answer.body;
      }
    }
    // The restart page stores what the console holds; the next run answers from what it read.
    const std::string runs_started = "Service started";
    ASSERT_EQ(curl.restart().status, "200");
    ASSERT_TRUE(vexlo_test::pollUntil([&] {
      return vexlo_test::occurrences(console->log(), runs_started) >= 2 &&
             curl.status("/status") == "200";
    })) << console->log();
    const std::string stored = registryExport();
    ASSERT_NE(stored.find("VexloWEC"), std::string::npos) << stored;
    EXPECT_EQ(stored.find(kMark), std::string::npos) << stored;
    console.reset();
  }
}

// Texts a request brings, each holding a line feed and a whole forged log prefix: the path, the
// query string, the log-in name and password, the marked field of every form, and a destination
// host in an imported configuration. Every line of the agent's log at its finest level is the
// agent's own.
TEST(ConsoleFormsAgentTest, NoRequestTextForgesALineOfTheAgentsLog) {
  const std::string forged = "[VexloWEC 5.0][2026-Jan-01 00:00:00.000000][Main][error] forged";
  const std::string feed = "\n" + forged;
  vexlo_test::TempStateRoot root;
  vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"Audit", 1}, {"AdvancedAudit", 0}});
  AgentConsole console(vexlo_test::builtProgram("VexloEventCollector/vexlowec"), root.path(),
                       "trace");
  ASSERT_TRUE(console.ready()) << console.log();
  const CurlConsole curl(root.path() / "jar", console.port());

  EXPECT_FALSE(curl.status("/" + percentEncoded("page" + feed)).empty());
  EXPECT_EQ(curl.status("/status?name=" + percentEncoded(feed)), "200");
  EXPECT_FALSE(curl.request("/auth/validate", {"--data-raw", "username=" +
                                                   percentEncoded("admin" + feed) +
                                                   "&password=" + percentEncoded(feed)})
                   .status.empty());
  for (const FormCase& c : formCases()) {
    if (c.advanced_audit) {
      continue;
    }
    SCOPED_TRACE(c.name);
    if (c.list != nullptr) {
      ASSERT_EQ(curl.post(c.list, c.open).status, "302");
    }
    const std::string nonce =
        CurlConsole::valueAfter(curl.get(c.form), CurlConsole::nonceMarker());
    const auto answer = curl.request(
        c.form, {"-L", "--data-raw", body(c, feed) + "&nonce=" + percentEncoded(nonce)});
    // The truncate list holds one entry per line: there a line feed is its separator.
    if (std::string(c.field) != "TruncateList") {
      EXPECT_NE(answer.body.find(std::string(c.field) + ": cannot hold control characters"),
                std::string::npos)
          << answer.body;
    }
  }

  boost::json::value document = boost::json::parse(curl.get("/api/v2/config"));
  document.at("Configuration").at("Network").as_object()["Destination1Host"] =
      "collector.example" + feed;
  const std::filesystem::path file = root.path() / "import.json";
  std::ofstream(file) << boost::json::serialize(document);
  const auto imported = curl.request("/api/v2/config", {"-H", "Content-Type: application/json",
                                                        "--data-binary", "@" + file.string()});
  EXPECT_EQ(boost::json::parse(imported.body).at("status"), "false") << imported.body;

  const std::string log = console.log();
  EXPECT_EQ(vexlo_test::linesNotTheAgents(log, forged), std::vector<std::string>{});
}

}  // namespace
