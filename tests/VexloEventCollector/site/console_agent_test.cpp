// The console of the real agent: `vexlowec -c` in the test's own state root, seeded with a free
// console port, asked with curl on loopback. The status page, and applying the configuration
// through the restart page: only a post with the session's token starts a new run, whose console
// answers again. Delivered records on the latest-events page, crafted destination posts, a kept
// TLS_AUTH key authenticating the next run, and in headless chromium the debug-log capture.
#include <gtest/gtest.h>
#include <signal.h>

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

#include "auth_collector.h"
#include "loopback_sinks.h"
#include "support/child_process.h"
#include "support/console/agent_console.h"
#include "support/console/browser_runner.h"
#include "support/console/curl_console.h"
#include "support/console/in_process_console.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "support/test_pki.h"
#include "support/test_paths.h"
#include "vexlo/foundation/common.h"

namespace {

using vexlo_test::AgentConsole;
using vexlo_test::occurrences;

// The path of the built agent; both the fixture and the tests that start their own agent pass it
// to AgentConsole.
std::string program() { return VEXLO_BINARY_DIR + "/VexloEventCollector/vexlowec"; }

// A file that cannot be opened gives an empty string and not an error, so a test can poll a file
// that another process is still about to write.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How many datagrams `sink` received so far hold `needle`.
std::size_t holding(const vexlo_test::UdpSink& sink, const std::string& needle) {
  // The count is of datagrams, not of hits: one that holds `needle` twice still counts once.
  const auto all = sink.datagrams();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& datagram) {
    return datagram.find(needle) != std::string::npos;
  }));
}

// Writes one record into `channel` through the event-log tool.
void writeRecord(const std::string& channel, const std::vector<std::string>& options) {
  // The channel is a positional argument after "write", so the options have to be appended behind
  // it.
  std::vector<std::string> command = {VEXLO_BINARY_DIR + "/tools/vexloevt/vexloevt", "write",
                                      channel};
  command.insert(command.end(), options.begin(), options.end());
  const auto written = vexlo_test::runCommand(command);
  // A failed ASSERT returns from this helper only. Callers therefore wrap the call in
  // ASSERT_NO_FATAL_FAILURE, or the test would go on waiting for a record that was never written.
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(written->exitCode, 0) << written->errorOutput;
}

// Gives each of its tests a state root and a running agent of its own, so restarts, stored
// settings and log counts of one test cannot reach another. Tests that need other seeds before the
// first start use plain TEST and build the same parts themselves.
class ConsoleAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    // Every Application record is an event.
    vexlo_test::seedRegistry(
        vexlo_test::kLocalSettingsKey, "Objective",
        {{"Objective1", "0,4,4,4,0,1,0,0,0,0\t255\t8\t*\t**\t0\t*\t0\t0\t*\t0\t0"}});
    // Comes after the seed, so that the first run already finds the objective in its registry.
    console_ = std::make_unique<AgentConsole>(program(), root_.path());
    // A fatal failure here keeps the test body from running, while TearDown still runs and drops
    // the console.
    ASSERT_TRUE(console_->ready()) << console_->log();
  }
  // gtest calls this before it destroys the fixture, so the console goes while its state root
  // still exists.
  void TearDown() override { console_.reset(); }

  std::string status(const std::string& path) { return console_->status(path); }
  std::string page(const std::string& path) { return console_->page(path); }

  // Declared before `console_`: members are destroyed in reverse order, so the root outlives the
  // console on every path.
  vexlo_test::TempStateRoot root_;
  std::unique_ptr<AgentConsole> console_;
};

// Both addresses must show the same page: the labels in their fixed order, then the values that
// are known in advance.
TEST_F(ConsoleAgentTest, StatusPageAtRootAndStatus) {
  for (const char* path : {"/", "/status"}) {
    const std::string text = page(path);
    std::size_t at = 0;
    for (const char* label :
         {"Agent Status", "Agent Name", "Version", "Build ID", "Architecture Type", "Machine",
          "Current User", "OS Version", "Current Time", "Build Date", "OpenSSL Version",
          "Managed Configuration Status"}) {
      // Each search begins where the previous label was found, so a label that appears only above
      // its predecessor fails the test. Order is checked along with presence.
      const auto found = text.find(label, at);
      ASSERT_NE(found, std::string::npos) << path << ": " << label;
      at = found;
    }
    EXPECT_NE(text.find("AMD64 binary on 64 bit arch"), std::string::npos);
    EXPECT_NE(text.find("<td>Off</td>"), std::string::npos) << path;
  }
  // The release the build machine's openssl names ("OpenSSL 3.0.x <date>", before "(Library").
  std::string release = vexlo_test::commandOutput({"openssl", "version"});
  // If the suffix is absent, find gives npos and substr keeps the entire output.
  release = release.substr(0, release.find(" (Library"));
  ASSERT_FALSE(release.empty());
  // The cell's tags are part of the needle, so the release has to fill the whole cell; a longer
  // text that merely contains it does not match.
  EXPECT_NE(page("/status").find("<td>" + release + "</td>"), std::string::npos) << release;
}

// The latest-events page asks the browser to load a second address after 15 seconds, and that
// address does nothing but redirect back to the page.
TEST_F(ConsoleAgentTest, LatestEventsReloadThroughTheirCompanion) {
  // With -D- the headers go to standard output and with -o the body is dropped, so the searches
  // below see header lines only.
  const std::string headers = vexlo_test::commandOutput(
      console_->curl({"-D-", "-o", "/dev/null", console_->url() + "/eventlog"}));
  EXPECT_NE(headers.find("Refresh: 15;url=/eventlogAutoRefresh"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Set-Cookie: VexloWEC_ModuleView=EventLog; Path=/; Expires="),
            std::string::npos)
      << headers;
  const std::string reload = vexlo_test::commandOutput(
      console_->curl({"-D-", "-o", "/dev/null", console_->url() + "/eventlogAutoRefresh"}));
  // The redirect is visible here because curl reports the 302 itself and does not go on to its
  // target.
  EXPECT_NE(reload.find(" 302 "), std::string::npos) << reload;
  EXPECT_NE(reload.find("Location: /eventlog"), std::string::npos) << reload;
}

TEST_F(ConsoleAgentTest, OnlyAPostWithTheTokenRestartsAndTheNextRunServes) {
  const std::string confirm = page("/restart");
  // Stops the test unless this is the confirmation page, since the token is cut out of it next.
  ASSERT_NE(confirm.find("restart-confirm"), std::string::npos) << confirm;
  const std::string marker = "name=\"token\" value=\"";
  const auto at = confirm.find(marker) + marker.size();
  // The token runs from behind the marker to the next quote. If the marker, 20 characters long,
  // stood at 0 and the token were abc, `at` would be 20, the quote at 23 and the length 3.
  const std::string token = confirm.substr(at, confirm.find('"', at) - at);
  const std::string runs_before = console_->log();
  // The baseline for the counts below: the log holds the lines of every run, so after exactly one
  // restart it shows two starts.
  ASSERT_EQ(occurrences(runs_before, "Service started"), 1u) << runs_before;
  const std::string url = console_->url();

  // The options reduce the output to the bare status code, so it can be compared as a whole.
  EXPECT_EQ(vexlo_test::commandOutput(console_->curl(
                {"-o", "/dev/null", "-w", "%{http_code}", "-d", "token=wrong", url + "/restart"})),
            "403");
  // Two posts at once: the first to reach the restart commits and answers the waiting page. The
  // other reached it at the same moment (the waiting page too, without a commit), met the restart
  // under way (503) or found this run's console gone.
  std::string answers[2];
  {
    // Each thread writes its own element of `answers`, so the two posts need no lock between them.
    std::thread other([&] {
      answers[1] =
          vexlo_test::commandOutput(console_->curl({"-d", "token=" + token, url + "/restart"}));
    });
    answers[0] =
        vexlo_test::commandOutput(console_->curl({"-d", "token=" + token, url + "/restart"}));
    // Has to come before the answers are read, as the other thread writes answers[1]; destroying a
    // thread that was not joined would also end the test program.
    other.join();
  }
  EXPECT_GE(occurrences(answers[0] + answers[1], "Applying Settings!"), 1u)
      << answers[0] << answers[1];
  // The answer arrives before the next run has started, so the second start is waited for and not
  // checked at once.
  ASSERT_TRUE(AgentConsole::waitFor([&] {
    return occurrences(console_->log(), "Service started") == 2;
  })) << console_->log();
  // A second commit would have ended the next run too before its console answered.
  EXPECT_TRUE(AgentConsole::waitFor([&] { return status("/status") == "200"; })) << console_->log();
  // Read only after the next run has answered, so a second stop request would have had time to
  // reach the log.
  EXPECT_EQ(occurrences(console_->log(), "Service stop request received"), 1u) << console_->log();
  // The wait above ended at the moment the count was two; counting again shows that no third start
  // followed.
  EXPECT_EQ(occurrences(console_->log(), "Service started"), 2u);
}

// The value of the input `name` in a page.
std::string inputValue(const std::string& page, const std::string& name) {
  // Finds the name first and then the first value attribute behind it, so in the page's markup the
  // name has to stand before the value. An unknown name gives an empty string, which callers check
  // for. The value is returned as the page writes it, with no entities decoded.
  const auto at = page.find("name=\"" + name + "\"");
  if (at == std::string::npos) {
    return {};
  }
  const std::string marker = "value=\"";
  // Searching from `at` skips the values of the inputs further up the page.
  const auto begin = page.find(marker, at) + marker.size();
  return page.substr(begin, page.find('"', begin) - begin);
}

// Follows a setting all the way: posted on the page, taken up by the next run, and proven by a
// record that arrives at the new destination. The receiver is opened first because its port goes
// into the form.
TEST_F(ConsoleAgentTest, AUdpDestinationAddedOnThePageReceivesTheObjectiveRecords) {
  vexlo_test::UdpSink receiver("127.0.0.1");
  const std::string url = console_->url();

  const std::string form = page("/network");
  // The form is only accepted with the one-time value of a page just fetched, so it is read from
  // this page and posted back with the fields.
  const std::string nonce = inputValue(form, "nonce");
  ASSERT_FALSE(nonce.empty()) << form;
  std::vector<std::string> post = {"-o", "/dev/null", "-w", "%{http_code}"};
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"nonce", nonce},
           {"NetworkOutput2_DNSNAME", "127.0.0.1"},
           {"NetworkOutput2_PORT", std::to_string(receiver.port())},
           {"NetworkOutput2_PROTOCOL", "UDP"},
           {"NetworkOutput2_FORMAT", "VEXLO"},
           {"NetworkOutput2_DELIMITER", "\t"}}) {
    // curl encodes what follows the first equals sign and sends the name as it stands. The tab of
    // the delimiter field needs this encoding to arrive unchanged.
    post.insert(post.end(), {"--data-urlencode", name + "=" + value});
  }
  post.push_back(url + "/network");
  // An accepted post is answered with a redirect, while a refused one gets the page again with
  // status 200, as the crafted posts below show.
  ASSERT_EQ(vexlo_test::commandOutput(console_->curl(post)), "302");

  const std::string token = inputValue(page("/restart"), "token");
  ASSERT_FALSE(token.empty());
  vexlo_test::commandOutput(console_->curl({"-d", "token=" + token, url + "/restart"}));
  // A run logs this line once, so the second one shows that the next run has got as far as its
  // event logs. A record written earlier could be met by the run that is ending, which does not
  // know the new destination.
  ASSERT_TRUE(AgentConsole::waitFor([&] {
    return occurrences(console_->log(), "Event logs this host does not have, not read") == 2;
  })) << console_->log();

  // The channel is the one the fixture's objective covers; another channel's record would not
  // count as an event here.
  ASSERT_NO_FATAL_FAILURE(writeRecord("Application", {"--provider", "Destination-Page-Test",
                                                      "--event-id", "1000", "--level", "4",
                                                      "--data", "Note=applied"}));
  EXPECT_TRUE(
      AgentConsole::waitFor([&] { return holding(receiver, "Destination-Page-Test") > 0; }))
      << testing::PrintToString(receiver.datagrams()) << "\n"
      << console_->log();
}

// The destinations form as a page shows it, without its one-time token.
std::string networkForm(const std::string& page) {
  // Cuts the page from the form's opening tag to its nonce field. The nonce differs from page to
  // page, so leaving it out lets two views be compared with ==. A missing form makes both searches
  // give npos, and either npos gives an empty string.
  const auto begin = page.find("<form name=\"NetworkConfig\"");
  const auto end = page.find("name=\"nonce\"", begin);
  return begin == std::string::npos || end == std::string::npos
             ? std::string()
             : page.substr(begin, end - begin);
}

// A new second destination row as the destinations page posts it.
vexlo_test::CurlConsole::Fields newRow(const std::string& protocol, const std::string& format,
                                       const std::string& key, const std::string& port = "6164") {
  // The host stays the first entry: the kept-key test replaces row[0].second with its own address.
  // The key field is sent for every protocol, and left empty where none is used.
  return {{"NetworkOutput2_DNSNAME", "collector.example"},
          {"NetworkOutput2_PORT", port},
          {"NetworkOutput2_PROTOCOL", protocol},
          {"NetworkOutput2_FORMAT", format},
          {"NetworkOutput2_PROTOCOL_TLSAUTHKEY", key},
          {"NetworkOutput2_DELIMITER", "\t"}};
}

// Each case posts one bad value and expects the page back with a message naming the field, no
// script from the posted text, and the stored settings as they were.
TEST_F(ConsoleAgentTest, CraftedDestinationPostsAreRefusedWithTheirMessage) {
  vexlo_test::CurlConsole console(root_.path() / "jar", console_->port());
  const std::string before = networkForm(console.get("/network"));
  // Two empty strings would compare equal, so without this check every later comparison with
  // `before` could pass without having compared a form.
  ASSERT_FALSE(before.empty());
  const struct {
    // Serves only to name the case in a failure; `message` is searched for as part of the page, so
    // an entry that ends after the colon pins the field but not the wording.
    const char* name;
    vexlo_test::CurlConsole::Fields fields;
    const char* message;
  } cases[] = {
      // A choice the page never offered is refused by the form before the page's own checks.
      {"UnknownProtocol", newRow("SCTP", "VEXLO", ""), "NetworkOutput2_PROTOCOL: is not one of the offered choices"},
      {"UnknownFormat", newRow("UDP", "XML", ""), "NetworkOutput2_FORMAT: is not one of the offered choices"},
      {"UnknownFacility", {{"SyslogFacility", "99"}}, "SyslogFacility: "},
      {"EventSourceIdKindNoNumber", {{"EventSourceIdType", "abc"}}, "EventSourceIdType: "},
      {"HostAddressIpv6", {{"HostIP", "G|D|1|::1"}}, "HostIP: is not one of the offered choices"},
      {"BadTypedKey", newRow("TLS_AUTH", "VEXLO", "short"), "NetworkOutput2_PROTOCOL_TLSAUTHKEY: "},
      {"HostileHost",
       {{"NetworkOutput2_DNSNAME", "<script>window.__xss=1</script>"},
        {"NetworkOutput2_PORT", "99999"},
        {"NetworkOutput2_PROTOCOL", "UDP"},
        {"NetworkOutput2_FORMAT", "VEXLO"},
        {"NetworkOutput2_DELIMITER", "\t"}},
       "NetworkOutput2_PORT: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = c.fields;
    // A valid change travels with every bad value. The comparison with `before` then also tells
    // whether the acceptable part of a refused post was stored.
    fields.emplace_back("Clientname", "renamed-host");
    const auto answer = console.post("/network", fields);
    EXPECT_EQ(answer.status, "200");
    // Escaped in the same way as the page's text, so that a message with a quote or an apostrophe
    // would still be found.
    EXPECT_NE(answer.body.find(Vexlo::htmlEscapeWithApostrophe(c.message)), std::string::npos)
        << answer.body;
    // Matters for HostileHost: its port, above 65535, has the post refused, and the refused page
    // shows what was typed, which must not come back as markup.
    EXPECT_EQ(answer.body.find("<script>window"), std::string::npos);
    EXPECT_EQ(answer.body.find("Configuration Settings updated successfully"), std::string::npos);
    // Fetched afresh, because the answer to the post may show the refused input while this page
    // shows what is stored.
    EXPECT_EQ(networkForm(console.get("/network")), before);
  }
}

// The key of a TLS_AUTH destination typed once on the page is stored enciphered, never sent back
// in any reply, kept by a post that leaves its field empty, and is the key the next run
// authenticates with.
TEST_F(ConsoleAgentTest, AKeptTlsAuthKeyAuthenticatesTheNextRun) {
  // One literal serves as the collector's key, the value typed on the page and the needle of every
  // search, so the searches look for exactly the key in use.
  constexpr char kKey[] = "Kept-Collector-Key-5521";
  vexlo_test::AuthCollector collector(kKey, vexlo_test::AuthCollector::Behaviour::Answer,
                                      vexlo_test::peerCertificate("leaf"),
                                      vexlo_test::peerKey("leaf"));
  const std::string port = std::to_string(collector.port());
  vexlo_test::CurlConsole console(root_.path() / "jar", console_->port());
  auto row = newRow("TLS_AUTH", "VEXLO", kKey, port);
  // Replaces the example host by loopback, where the collector listens; the row already carries
  // its port.
  row[0].second = "127.0.0.1";
  ASSERT_EQ(console.post("/network", row).status, "302");

  const std::vector<std::string> pages = {"/",       "/status", "/network", "/eventlog",
                                          "/stats",  "/remote", "/vexlolog", "/api/v2/config"};
  // Called twice: once the key is stored, and again after the next run has authenticated with it.
  const auto expectNoKeyInAnyReply = [&] {
    for (const std::string& path : pages) {
      // With -D- curl puts the response headers into its output too, so a key in a cookie or a
      // redirect address would also be found.
      const auto answer = console.request(path, {"-D-"});
      EXPECT_EQ(answer.body.find(kKey), std::string::npos) << path;
    }
  };
  expectNoKeyInAnyReply();
  const std::string shown = console.get("/network");
  EXPECT_NE(shown.find("A key is set: leave empty to keep it"), std::string::npos) << shown;

  // The form posted as it stands: the key's field is empty.
  ASSERT_EQ(console.post("/network", {{"NetworkOutput2_PROTOCOL_TLSAUTHKEY", ""}}).status, "302");
  // Only now does the changed configuration go live, after the post with the empty key field. If
  // that post had cleared the key, the next run could not authenticate.
  EXPECT_NE(console.restart().body.find("Applying Settings!"), std::string::npos);
  ASSERT_TRUE(AgentConsole::waitFor(
      [&] { return occurrences(console_->log(), "Service started") == 2; }))
      << console_->log();

  // Reads the stored value from outside the agent, through the registry tool, and so independently
  // of what the console chooses to show.
  const auto stored = vexlo_test::runCommand(
      {VEXLO_BINARY_DIR + "/tools/vexloreg/vexloreg", "query",
       std::string("HKLM\\") + vexlo_test::kLocalSettingsKey + "\\Network", "-v",
       "Destination2TLSAuthKey"});
  // `stored` is empty when the command could not be run, so it is tested before its members are
  // used, in the message as well.
  ASSERT_TRUE(stored && stored->exitCode == 0) << (stored ? stored->errorOutput : "");
  EXPECT_EQ(stored->output.find(kKey), std::string::npos) << stored->output;
  // Shows that the query really printed the value; on an empty output the check above would pass
  // without meaning anything.
  EXPECT_NE(stored->output.find("Destination2TLSAuthKey"), std::string::npos) << stored->output;

  ASSERT_TRUE(AgentConsole::waitFor([&] {
    return occurrences(console_->log(), "Event logs this host does not have, not read") == 2;
  })) << console_->log();
  ASSERT_NO_FATAL_FAILURE(writeRecord("Application", {"--provider", "Kept-Key-Test",
                                                      "--event-id", "1000", "--data",
                                                      "Note=authenticated"}));
  EXPECT_TRUE(AgentConsole::waitFor([&] {
    const auto lines = collector.lines();
    // Any line will do: the collector may also have received other records of this run.
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Kept-Key-Test") != std::string::npos;
    });
  })) << console_->log();
  // A lower bound, since the agent may connect, and so authenticate, more than once.
  EXPECT_GE(collector.authenticated(), 1);
  expectNoKeyInAnyReply();
  EXPECT_EQ(console_->log().find(kKey), std::string::npos);
}

// Exports the configuration, changes only the port and imports it again. The import restarts the
// agent by itself, so no restart page is posted here.
TEST_F(ConsoleAgentTest, AnImportedConfigurationRunsOnItsWebPort) {
  vexlo_test::CurlConsole console(root_.path() / "jar", console_->port());
  // Starting from the agent's own export keeps every other setting valid, the rest of the document
  // being returned as it came.
  boost::json::value document = boost::json::parse(console.get("/api/v2/config"));
  const std::uint16_t next = AgentConsole::freePort();
  // at() and as_object() throw if the export lacks these parts, which fails the test instead of
  // importing a document without the port. The port is written as a string.
  document.at("Configuration").at("Remote").as_object()["WebPort"] = std::to_string(next);
  const std::filesystem::path file = root_.path() / "import.json";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // curl reads it.
  std::ofstream(file) << boost::json::serialize(document);
  const auto imported = console.request(
      "/api/v2/config",
      {"-H", "Content-Type: application/json", "--data-binary", "@" + file.string()});
  EXPECT_EQ(imported.body, "No content");
  ASSERT_TRUE(AgentConsole::waitFor(
      [&] { return occurrences(console_->log(), "Service started") == 2; }))
      << console_->log();
  // `console_` still points at the port of the first run, so from here on only this client, moved
  // to the new port, can reach the agent.
  console.setPort(next);
  EXPECT_TRUE(AgentConsole::waitFor([&] { return console.status("/status") == "200"; }))
      << console_->log();
}

// Makes a certificate, selects it on the page, restarts, and compares the fingerprint of what the
// port then serves with the one that was selected.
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
    // The 10 characters compared are the closing quote, a blank and the word selected. The length
    // 59 is that of a SHA-1 fingerprint with separators: 20 bytes give 40 hex digits and 19
    // separators. This passes over options of other lengths, such as short keywords.
    if (page.compare(end, 10, "\" selected") != 0 && end - begin == 59) {
      chosen = page.substr(begin, end - begin);
    }
  }
  // Without a match the form would be posted with an empty choice, and the comparison at the end
  // would be about nothing.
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
  // The start is logged before the console is sure to answer, and s_client below connects only
  // once, so an answer is waited for first.
  ASSERT_TRUE(AgentConsole::waitFor([&] { return console.status("/status") == "200"; }))
      << console_->log();

  // s_client with an empty input: it shows the server's certificate and ends.
  const std::filesystem::path shown = root_.path() / "s_client.txt";
  vexlo_test::ChildProcess client(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(console_->port())}, shown);
  // The output grows while the client runs; waiting for the end marker ensures that the cut below
  // does not take half a certificate.
  ASSERT_TRUE(AgentConsole::waitFor([&] {
    return readFile(shown).find("-----END CERTIFICATE-----") != std::string::npos;
  })) << readFile(shown);
  client.stop(SIGTERM);
  const std::string served = readFile(shown);
  const auto begin = served.find("-----BEGIN CERTIFICATE-----");
  const auto end = served.find("-----END CERTIFICATE-----");
  const std::filesystem::path pem = root_.path() / "served.pem";
  // The end marker is 25 characters long (two runs of 5 dashes around 15 characters), so adding 25
  // keeps it in the file. The stream closes with the statement, before openssl reads it.
  std::ofstream(pem) << served.substr(begin, end + 25 - begin) << "\n";
  std::string fingerprint = vexlo_test::commandOutput(
      {"openssl", "x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha1"});
  // openssl prints a label, an equals sign and then the fingerprint; only the last part is kept.
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  // Brings both fingerprints to one form, so that separators and case do not matter: "AB:0F" and
  // "ab 0f" both become "ab0f".
  const auto hexOnly = [](std::string text) {
    std::erase_if(text, [](char c) { return c == ':' || c == ' '; });
    // tolower is undefined for negative values other than EOF, hence the parameter of type
    // unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  EXPECT_EQ(hexOnly(fingerprint), hexOnly(chosen));
}

TEST_F(ConsoleAgentTest, AccessPagesInChromium) {
  // The last argument lets the runner fetch the agent's log when it needs it, rather than a copy
  // taken before the script has run.
  vexlo_test::runBrowserScript(VEXLO_TEST_SOURCE_DIR + "/access_browser.cjs",
                               VEXLO_TEST_OUTPUT_DIR + "/access-browser", {console_->url()},
                               [this] { return console_->log(); });
}

TEST(ConsoleAgentInBrowser, EveryPageFitsAWindow1280PixelsWide) {
  vexlo_test::TempStateRoot root;
  // Real values at their real lengths: an objective of ten event ids (one token without a blank),
  // a watched folder of 120 characters with underscores, a host name of 55 characters, and a
  // destination in every format, TLS_AUTH among them.
  const std::string folder =
      "/srv/application_logs/payment_gateway_production/eu_west_primary_cluster/"
      "transaction_audit_records_2026/node_042_archive";
  // The test is only worth something at these lengths. The two checks keep a later edit of the
  // strings from quietly making the page easier to fit.
  ASSERT_EQ(folder.size(), 120U);
  const std::string host = "audit-collector-primary.security-operations.example.org";
  ASSERT_EQ(host.size(), 55U);
  vexlo_test::seedRegistry(
      vexlo_test::kLocalSettingsKey, "Objective",
      {{"Objective1", "2,4,4,4,6,7,0,0,0,0\t24\t32\t4624,4625,4634,4647,4648,4672,4720,4722,4724,"
                      "4738\t**\t0\t*\t0\t0\t*\t0\t0"}});
  vexlo_test::seedRegistry(
      vexlo_test::kLocalSettingsKey, "Log",
      {{"Log1", "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
                    folder +
                    "\"filefilter=\"*.log\"features=0state=1uuid=3f6c2a10-5d1e-4b7a-9c21-"
                    "7e0d4a5b6c01"}});
  // Kept apart because hosts are stored as strings, and ports and formats as numbers, each through
  // its own seeding function.
  std::vector<std::pair<std::string, std::string>> hosts;
  std::vector<std::pair<std::string, std::uint32_t>> numbers;
  // Destinations count from 1 and formats from 0: format 0 becomes Destination1 on port 6161,
  // format 7 becomes Destination8 on port 6168. The long host goes to Destination2 alone.
  for (int format = 0; format < 8; ++format) {
    const std::string n = std::to_string(format + 1);
    hosts.emplace_back("Destination" + n + "Host",
                       format == 1 ? host : "collector-" + n + ".example.org");
    numbers.emplace_back("Destination" + n + "Port", 6161 + format);
    numbers.emplace_back("Destination" + n + "Format", format);
  }
  numbers.emplace_back("Destination3SocketType", 3);
  vexlo_test::seedRegistry(vexlo_test::kLocalSettingsKey, "Network", hosts);
  vexlo_test::seedRegistryNumbers(vexlo_test::kLocalSettingsKey, "Network", numbers);
  AgentConsole console(program(), root.path());
  ASSERT_TRUE(console.ready()) << console.log();
  // Makes sure the agent took up the seeded rows; otherwise the script would measure pages without
  // the long values.
  ASSERT_NE(console.page("/network").find(host), std::string::npos);
  vexlo_test::runBrowserScript(VEXLO_TEST_SOURCE_DIR + "/page_width_browser.cjs",
                               VEXLO_TEST_OUTPUT_DIR + "/page-width-browser", {console.url()},
                               [&] { return console.log(); });
}

// Follows three records through message formatting, delivery and display. It needs its own agent
// because the objective here covers Security and not Application, and because the destination has
// to be seeded before the start.
TEST(ConsoleAgentEvents, DeliveredSecurityRecordsShowNewestFirstAsText) {
  vexlo_test::TempStateRoot root;
  // Opened before the seeds, as its port is only known then.
  vexlo_test::UdpSink receiver("127.0.0.1");
  // Every Security record is an event, delivered to the receiver.
  vexlo_test::seedRegistry(
      vexlo_test::kLocalSettingsKey, "Objective",
      {{"Objective1", "0,4,4,4,0,1,0,0,0,0\t255\t32\t*\t**\t0\t*\t0\t0\t*\t0\t0"}});
  vexlo_test::seedRegistryNumbers(vexlo_test::kLocalSettingsKey, "Network",
                                  {{"Destination1Port", receiver.port()}});
  AgentConsole console(program(), root.path());
  ASSERT_TRUE(console.ready()) << console.log();
  // This is the first run, so one such line is enough; the records are written only after it.
  ASSERT_TRUE(AgentConsole::waitFor([&] {
    return occurrences(console.log(), "Event logs this host does not have, not read") == 1;
  })) << console.log();

  // The provider's message puts the record's values into the event's text.
  const std::filesystem::path messages = root.path() / "messages.json";
  std::ofstream(messages) << R"({"messageFiles": [{"path": "console-test.dll", "locale": 1033,
      "messages": {"4624": "%1 note=%2 lines=%3"}}],
      "publishers": [{"name": "Console-Event-Test", "messageFile": "console-test.dll"}]})";
  const auto imported = vexlo_test::runCommand(
      {VEXLO_BINARY_DIR + "/tools/vexloevt/vexloevt", "import-messages", messages.string()});
  ASSERT_TRUE(imported && imported->exitCode == 0) << (imported ? imported->errorOutput : "");
  // Holds every character that HTML gives a meaning to, and a two-byte UTF-8 letter, which has to
  // pass through unchanged.
  const std::string hostile = "<script>window.__xss=1</script>\"quoted\" & it's \xc3\xa9";
  for (const char* sequence : {"first-record", "second-record", "third-record"}) {
    // The three --data values fill %1, %2 and %3 in this order, so the first text reads:
    // first-record, then note= with the hostile value, then lines= with upper and lower on two
    // lines.
    ASSERT_NO_FATAL_FAILURE(writeRecord(
        "Security", {"--provider", "Console-Event-Test", "--event-id", "4624", "--data",
                     std::string("Sequence=") + sequence, "--data", "Note=" + hostile, "--data",
                     "Lines=upper\nlower"}));
  }
  ASSERT_TRUE(
      AgentConsole::waitFor([&] { return holding(receiver, "Console-Event-Test") == 3; }))
      << testing::PrintToString(receiver.datagrams()) << "\n"
      << console.log();

  // An event shows once its delivery is counted, a moment after the datagram left.
  std::string shown;
  ASSERT_TRUE(AgentConsole::waitFor([&] {
    // Stored outside the lambda, so the checks below look at the very page that ended the wait.
    shown = console.page("/eventlog");
    return occurrences(shown, "Console-Event-Test") == 3;
  })) << shown;
  const auto third = shown.find("third-record");
  const auto second = shown.find("second-record");
  const auto first = shown.find("first-record");
  // One check covers all three: npos is the largest position, so with third < second < first and
  // first found, the others must have been found too.
  ASSERT_NE(first, std::string::npos) << shown;
  EXPECT_LT(third, second);
  EXPECT_LT(second, first);
  // The escaped form is counted next; this makes sure that no raw copy stands beside it.
  EXPECT_EQ(shown.find("<script>window"), std::string::npos) << shown;
  EXPECT_EQ(occurrences(shown,
                        "&lt;script&gt;window.__xss=1&lt;/script&gt;&quot;quoted&quot; &amp; "
                        "it&#39;s \xc3\xa9"),
            3u)
      << shown;
  // The two words are counted separately, so the test does not depend on how the page writes the
  // line break between them. Three of each means one per record.
  EXPECT_EQ(occurrences(shown, "upper"), 3u);
  EXPECT_EQ(occurrences(shown, "lower"), 3u);
}

// The hostile value of console_browser.cjs, as a stored managed-configuration name.
constexpr char kHostile[] = "\"><img src=x onerror=\"window.__xss=1\">&'\xc3\xa9";

// The password and the stored values are seeded before the start. The script gets the address, the
// password to log in with and the hostile name it has to find shown as text.
TEST(ConsoleAgentInBrowser, StatusPageAndRestartThroughTheSidebar) {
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

  vexlo_test::runBrowserScript(VEXLO_TEST_SOURCE_DIR + "/agent_browser.cjs",
                               VEXLO_TEST_OUTPUT_DIR + "/agent-browser",
                               {console.url(), password, kHostile}, [&] { return console.log(); });
  // The script restarts the agent once from the sidebar, which makes one start on top of the
  // first.
  EXPECT_EQ(occurrences(console.log(), "Service started"), 2u) << console.log();
}

// The capture files in `folder`, by name.
std::vector<std::filesystem::path> captureFiles(const std::filesystem::path& folder) {
  // The directory is read in no particular order, so a caller may rely on an element only after
  // checking that there is just one.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("VexloDebug_")) {
      files.push_back(entry.path());
    }
  }
  return files;
}

TEST(ConsoleAgentInBrowser, DebugLogCapturesStartedAndStoppedFromThePage) {
  vexlo_test::TempStateRoot root;
  const std::filesystem::path default_folder = root.path() / "log";
  // Quotes, angle brackets and an ampersand are all allowed in a Linux file name, and the value
  // holds no slash, so this is a single folder. Unlike the default one it has to be created here.
  const std::filesystem::path hostile_folder = root.path() / (std::string("capture") + kHostile);
  std::filesystem::create_directories(hostile_folder);
  AgentConsole console(program(), root.path());
  ASSERT_TRUE(console.ready()) << console.log();
  // The default folder of the capture is made when the agent starts.
  EXPECT_TRUE(std::filesystem::is_directory(default_folder));

  vexlo_test::runBrowserScript(
      VEXLO_TEST_SOURCE_DIR + "/debuglog_browser.cjs", VEXLO_TEST_OUTPUT_DIR + "/debuglog-browser",
      {console.url(), default_folder.string() + "/", hostile_folder.string()},
      [&] { return console.log(); });
  for (const auto& folder : {default_folder, hostile_folder}) {
    SCOPED_TRACE(folder.string());
    const auto files = captureFiles(folder);
    // Fatal, since files[0] is used next.
    ASSERT_EQ(files.size(), 1u);
    const std::string capture = readFile(files[0]);
    // Exactly one start and one stop line in each file: every capture was ended properly, and
    // neither run wrote into the other's file.
    EXPECT_EQ(occurrences(capture, "Vexlo debug log started"), 1u) << capture;
    EXPECT_EQ(occurrences(capture, "Vexlo debug log stopped"), 1u) << capture;
  }
}

}  // namespace
