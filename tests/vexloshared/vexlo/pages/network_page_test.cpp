// The destinations page inside the test's process: rows, the save's refusals
// and what a refused post leaves, crafted posts, the advisories, the
// host-address choice, stored keys and the event-source-id script data.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "console_forms.h"
#include "console_requests.h"
#include "support/console/in_process_console.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/foundation/common.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/pages/event_source_id_options.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/web/form.h"

namespace Vexlo {
namespace {

using http::server::kMethodPost;
using http::server::reply;
using vexlo_test::answer;
using vexlo_test::consoleRequest;
using vexlo_test::InProcessConsole;
using vexlo_test::kLocalSettingsKey;
using vexlo_test::sessionOf;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The name of each adapter built here, and so also the HostGUID expected once such an adapter is
// chosen.
constexpr char kAdapterGuid[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// Host facts whose adapters the test chooses.
class ChosenAdapters : public WinSystem {
 public:
  // The argument is ignored, and the list is read at each call, so a test fills it before the page
  // is opened.
  std::vector<NetworkAdapter> getNetworkAdapters(bool) override { return adapters; }
  // Collected from the same adapters, so the two answers cannot disagree. With no adapter the
  // result is empty, which is the host without addresses that one test needs.
  std::vector<boost::asio::ip::address> getIpAddresses(bool) override {
    std::vector<boost::asio::ip::address> all;
    for (const NetworkAdapter& adapter : adapters) {
      all.insert(all.end(), adapter.addresses.begin(), adapter.addresses.end());
    }
    return all;
  }
  std::vector<NetworkAdapter> adapters;
};

// The address has to be valid text, since make_address throws on anything else.
NetworkAdapter adapterOf(const std::string& description, const std::string& address) {
  NetworkAdapter adapter;
  adapter.name = kAdapterGuid;
  adapter.description = description;
  adapter.dhcpEnabled = true;
  adapter.addresses.push_back(boost::asio::ip::make_address(address));
  return adapter;
}

// Gives the text after the first `begin` up to the next `end`. Without `begin` the result is
// empty; without `end` the length computed from npos is larger than what is left, so substr gives
// the rest of the text. For example, the text a value="7" b, cut between value=" and the next
// quote, gives 7.
std::string between(const std::string& text, const std::string& begin, const std::string& end) {
  const auto start = text.find(begin);
  if (start == std::string::npos) {
    return {};
  }
  const auto from = start + begin.size();
  return text.substr(from, text.find(end, from) - from);
}

// Finds the token's field by name first and only then its value, because other fields of the page
// have value attributes too. This relies on the value standing after the name in the tag. A page
// without the field gives an empty token.
std::string nonceOf(const std::string& page) {
  const auto at = page.find("name=\"nonce\"");
  return at == std::string::npos ? std::string() : between(page.substr(at), "value=\"", "\"");
}

// The form as the page shows it, without its one-time token.
std::string formOf(const std::string& page) {
  // The cut ends before the token's field because the token differs from page to page; with it,
  // two renderings of the same settings would never compare equal.
  std::string form = between(page, "<form name=\"NetworkConfig\"", "name=\"nonce\"");
  // Two pages without a form would give two empty strings, and a comparison of before and after
  // would pass without having compared anything.
  EXPECT_FALSE(form.empty()) << "no destinations form in the page";
  return form;
}

// The texts of the banner's notifications, as the page escaped them.
std::vector<std::string> notificationsOf(const std::string& page) {
  std::vector<std::string> texts;
  std::size_t at = 0;
  // This text stands directly before each message in the banner, so the search finds the messages
  // by it. It has to follow the banner's markup: if that changes, the list comes back empty.
  const std::string open = "&nbsp;</span>";
  while ((at = page.find(open, at)) != std::string::npos) {
    // Moves past the marker just found, which both gives the start of the message and lets the
    // next search go on to a later one.
    at += open.size();
    texts.push_back(page.substr(at, page.find("<br/></div>", at) - at));
  }
  return texts;
}

// A test seeds the registry and the adapters, calls start(), and only then uses site(),
// settings(), get() or post(), which all go through console_ and would dereference a null pointer
// before. Requests are answered inside the process, so a test can compare the page with the stored
// settings directly.
class NetworkPageTest : public testing::Test {
 protected:
  // Tests that loop over several cases call this again by hand for each case, after making a new
  // TempStateRoot, so it has to set up everything a console needs to start.
  void SetUp() override {
    cache_dir_ = root_.path() / "cache";
    std::filesystem::create_directories(cache_dir_);
    vexlo_test::seedConsoleSettings();
    // The host address and GUID are values that no adapter of these tests has. A later check can
    // therefore tell a kept choice from a newly stored one.
    vexlo_test::seedRegistry(kLocalSettingsKey, "Config",
                             {{"CachePath", cache_dir_.string()},
                              {"HostIP", "10.9.9.9"},
                              {"HostGUID", "{11111111-2222-3333-4444-555555555555}"}});
  }
  // Kept apart from SetUp so that a test can seed more settings first. The console gets a pointer
  // to system_, which has to outlive it.
  void start() { console_ = std::make_unique<InProcessConsole>(false, &system_); }
  vexlo_test::TestConsoleSite& site() { return console_->site(); }
  AgentSettings& settings() { return console_->settings(); }

  // Without a session this opens the page as a new visitor; with one it shows what waits in that
  // session, such as the message after a save.
  reply get(const std::string& session = {}) {
    return answer(site(), consoleRequest("/network", session));
  }
  // Opens the page in a new session and posts `fields` with its token.
  reply post(Fields fields) {
    // The token is valid only together with the session whose page carried it, so both are taken
    // from the same reply. The session is kept in session_ for tests that go on to read the page
    // after the post.
    const reply page = get();
    session_ = sessionOf(page);
    fields.emplace_back("nonce", nonceOf(page.content));
    return answer(site(), consoleRequest("/network", session_, kMethodPost, fields));
  }
  // What a fresh session's page shows of the settings.
  std::string shownSettings() { return formOf(get().content); }
  // Reads the stored text and not what the page shows. An entry that was never written is expected
  // to read as an empty string.
  std::string stored(const char* section, const char* key) {
    return settings().getStringLocked(section, key);
  }

  vexlo_test::TempStateRoot root_;
  std::filesystem::path cache_dir_;
  // Declared before console_ and so destroyed after it, which keeps the pointer given to the
  // console valid for the console's whole life. The same order keeps root_ until the console is
  // gone.
  ChosenAdapters system_;
  std::unique_ptr<InProcessConsole> console_;
  std::string session_;
};

TEST_F(NetworkPageTest, RowsAreNumberedPerKindWithOneEmptyRowEach) {
  start();
  DestinationSettings file;
  file.kind = 0;
  file.file.path = toWideString((root_.path() / "out.log").string());
  DestinationSettings second;
  second.network.host = "collector.example";
  second.network.port = 514;
  // The seeded settings already hold one network destination. With the file put in front and the
  // second destination at the end, the order is file, network, network.
  std::vector<DestinationSettings> list = settings().getDestinations();
  ASSERT_EQ(list.size(), 1u);
  list.insert(list.begin(), file);
  list.push_back(second);
  settings().setDestinations(list);

  const std::string form = formOf(get().content);
  // Two network destinations fill the rows 1 and 2 and leave 3 as the empty one; one file fills
  // row 1 and leaves 2. The file at the head of the list does not use up a network number.
  for (const char* present :
       {"NetworkOutput1_DNSNAME", "NetworkOutput2_DNSNAME", "NetworkOutput3_DNSNAME",
        "FileOutput1_FILENAME", "FileOutput2_FILENAME"}) {
    EXPECT_NE(form.find(std::string("name=\"") + present + "\""), std::string::npos) << present;
  }
  // Searched without the name attribute around it, so the row's number may not turn up elsewhere
  // in the form either.
  for (const char* absent : {"NetworkOutput4_DNSNAME", "FileOutput3_FILENAME"}) {
    EXPECT_EQ(form.find(absent), std::string::npos) << absent;
  }
  // The cache of 10 MB holds 640 events of at most 16384 bytes; 1024 MB would
  // hold 65536.
  EXPECT_NE(form.find("id=\"CacheSize\"  value=\"640\""), std::string::npos);
  // The last number is the size of one event in megabytes: 16384 / 1048576 = 0.015625.
  EXPECT_NE(form.find("data-max-cache-size=\"65536\" data-msg-size-m-str=\"0.015625\""),
            std::string::npos);
}

// The row markup as the form renders it (between the form's start and its
// token).
std::string renderedRows(const std::function<std::string(Form&)>& render) {
  Form form("NetworkConfig", "/network");
  // The row is rendered with the form first, and its result then becomes the form's template, so
  // the fields it uses belong to the form that renders them. The cut afterwards drops the form's
  // own opening tag and its hidden token, which would differ on each run.
  form.setTemplate(Template(render(form)));
  return between(form.render(), "/network\">", " <input type=\"hidden\"");
}

// Compares with data/rows/<file>; a differing rendering is written beside the
// test's temporary files for review.
void expectGoldenRow(const std::string& file, const std::string& rendered) {
  // A missing file reads as empty and so counts as a difference. For a new row the test fails once
  // and leaves the rendering in the temporary folder, from where it can be checked and copied.
  std::ifstream in(std::filesystem::path(VEXLO_TEST_DATA_DIR) / "rows" / file);
  std::stringstream expected;
  expected << in.rdbuf();
  // The file is written before the expectation below, so that it is already there when the failure
  // names its folder.
  if (expected.str() != rendered) {
    std::ofstream(std::filesystem::path(::testing::TempDir()) / file) << rendered;
  }
  EXPECT_EQ(rendered, expected.str()) << file << ": actual written to " << ::testing::TempDir();
}

TEST_F(NetworkPageTest, LocalRowsRenderAsTheirGoldenMarkup) {
  start();
  DestinationSettings custom;
  // The three records differ in what the row has to show: a delimiter of its own, the default
  // delimiter with another format, and another protocol together with the placeholder key.
  custom.network.host = "collector.example";
  custom.network.port = 6161;
  custom.format.setDelimiter(";");
  DestinationSettings tab;
  tab.network.host = "10.0.0.5";
  tab.network.port = 514;
  tab.format.code = SYSLOG;
  DestinationSettings tcp;
  tcp.network.host = "tcp.example";
  tcp.network.port = 6161;
  tcp.network.protocol = TCP;
  tcp.network.authKey = std::string(kDestinationKeyPlaceholder);
  settings().setDestinations({custom, tab, tcp});
  // Read back from the settings, so the rows are rendered from what the agent would use and not
  // from the records built above.
  const std::vector<DestinationSettings> list = settings().getDestinations();
  ASSERT_EQ(list.size(), 3u);
  const char* files[] = {"custom_delimiter.html", "tab_delimiter.html", "tcp.html"};
  // Rows are numbered from 1 and the vectors from 0, hence n - 1 for both the file and the record.
  for (std::uint32_t n = 1; n <= 3; ++n) {
    expectGoldenRow(files[n - 1], renderedRows([&](Form& f) {
                      return site().renderDestinationRow(f, n, &list[n - 1]);
                    }));
  }
}

TEST_F(NetworkPageTest, PolicyRowsRenderLocked) {
  // Agent group policy supplies the network destinations; its row's format is
  // its own.
  const std::string policy_key = "SOFTWARE\\Policies\\Quorvane\\VexloWEC\\5.0.0.0";
  // Seeded before start(), under the policy key and not the local one. The local destination that
  // the settings otherwise hold must then disappear from the list, which the size of 1 and the
  // host below confirm.
  vexlo_test::seedRegistry(policy_key, "Network", {{"Destination1Host", "policy.example"}});
  vexlo_test::seedRegistryNumbers(policy_key, "Network",
                                  {{"Destination1Port", 6161}, {"Destination1Format", 2}});
  start();
  const std::vector<DestinationSettings> policy = settings().getDestinations();
  // An assertion and not an expectation, since policy[0] is used below and needs an element.
  ASSERT_EQ(policy.size(), 1u);
  ASSERT_EQ(policy[0].network.host, "policy.example");
  expectGoldenRow("policy_row.html", renderedRows([&](Form& f) {
                    return site().renderDestinationRow(f, 1, &policy[0]);
                  }));
  // A null record asks for the empty row. Under policy it has to be locked as well, or the page
  // would offer a new destination that policy does not allow.
  expectGoldenRow("policy_locked_empty_row.html", renderedRows([&](Form& f) {
                    return site().renderDestinationRow(f, 2, nullptr);
                  }));
}

// The message may be just a part of what the page shows, because the test searches for it inside
// each notification. Some cases give only the field's name and the colon.
struct RefusalCase {
  const char* name;
  Fields fields;
  std::string message;
};

// Found by GoogleTest through the type's namespace; it names the case in place of printing the
// fields.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Fills row 2, the first empty network row while the settings hold one destination. The defaults
// for host and port leave a case to name only the parts it is about.
Fields newRow(const std::string& protocol, const std::string& format, const std::string& key,
              const std::string& delimiter, const std::string& host = "collector.example",
              const std::string& port = "6164") {
  return {{"NetworkOutput2_DNSNAME", host},
          {"NetworkOutput2_PORT", port},
          {"NetworkOutput2_PROTOCOL", protocol},
          {"NetworkOutput2_FORMAT", format},
          {"NetworkOutput2_PROTOCOL_TLSAUTHKEY", key},
          {"NetworkOutput2_DELIMITER", delimiter}};
}

// The base is already a testing::Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base and make the fixture ambiguous.
class NetworkPageRefusal : public NetworkPageTest,
                           public testing::WithParamInterface<RefusalCase> {};

// Every refusal answers the page with its message and changes nothing the page
// shows, though the post also changed general options that pass their own
// checks.
TEST_P(NetworkPageRefusal, ShowsTheMessageAndChangesNothing) {
  // Gives file row 1 a stored file, so that row 2 is the empty one the file cases fill in, and
  // SameFileTwice can change row 1 to clash with it.
  const std::string out_log = (root_.path() / "out.log").string();
  vexlo_test::seedRegistry(kLocalSettingsKey, "Network", {{"FileOutput1FileName", out_log}});
  start();
  // Taken before the post, from a session of its own, to compare with the page of another new
  // session afterwards.
  const std::string before = shownSettings();
  Fields fields = GetParam().fields;
  // These two changes are valid by themselves. A save that stored the general options before it
  // checked the destinations would leave them behind, and the comparisons below would show it.
  fields.emplace_back("Clientname", "renamed-host");
  fields.emplace_back("RateLimit", "77");
  const reply page = post(fields);
  // A refused post answers with the page itself, while a stored one answers with a redirect, 302.
  ASSERT_EQ(page.status, 200);
  const std::vector<std::string> shown = notificationsOf(page.content);
  bool found = false;
  for (const std::string& text : shown) {
    // The banner holds escaped text, so the expected message is escaped in the same way before it
    // is searched for.
    found = found || text.find(htmlEscapeWithApostrophe(GetParam().message)) != std::string::npos;
  }
  EXPECT_TRUE(found) << "message not shown; the banner holds: " << testing::PrintToString(shown);
  // Opens a new session, because the refused page may still show the values as typed and would not
  // prove what is stored.
  EXPECT_EQ(shownSettings(), before);
  EXPECT_EQ(stored("Config", "Clientname"), "");
  EXPECT_EQ(page.content.find("Configuration Settings updated successfully"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Posts, NetworkPageRefusal,
    testing::Values(
        // The format check comes before the key check.
        RefusalCase{"TlsAuthSyslogWithoutKey", newRow("TLS_AUTH", "SYSLOG", "", "\t"),
                    "Must specify VEXLO or VEXLO V2 format with TLS_AUTH for "
                    "destination: "
                    "collector.example"},
        RefusalCase{"TlsAuthWithoutKey", newRow("TLS_AUTH", "VEXLO", "", "\t"),
                    "Must specify TLS Auth Key with TLS_AUTH for destination: "
                    "collector.example"},
        RefusalCase{"EmptyDelimiter", newRow("UDP", "VEXLO", "", ""),
                    "Must specify a single character delimiter for destination: "
                    "collector.example"},
        RefusalCase{"TwoCharacterDelimiter", newRow("UDP", "CEF", "", "ab"),
                    "NetworkOutput2_DELIMITER: is not one of the offered choices"},
        RefusalCase{"LetterWithSyslog", newRow("UDP", "SYSLOG", "", "x"),
                    "Must specify non-alphanumeric delimiter for SYSLOG "
                    "(RFC3164) destination: "
                    "collector.example"},
        RefusalCase{"DuplicateWithSpaces", newRow("UDP", "CEF", "", "\t", " 127.0.0.1 ", "6161"),
                    "Invalid destination - A destination with this address, "
                    "port and protocol "
                    "has already been configured.127.0.0.1:6161"},
        RefusalCase{"FileWithoutDelimiter",
                    {{"FileOutput2_FILENAME", "/tmp/vexlo-other.log"},
                     {"FileOutput2_FORMAT", "VEXLO"},
                     {"FileOutput2_DELIMITER", ""}},
                    "Must specify a delimiter for destination: /tmp/vexlo-other.log"},
        RefusalCase{"FileLetterWithSyslog",
                    {{"FileOutput2_FILENAME", "/tmp/vexlo-other.log"},
                     {"FileOutput2_FORMAT", "SYSLOG"},
                     {"FileOutput2_DELIMITER", "7"}},
                    "Must specify non-alphanumeric delimiter for SYSLOG "
                    "(RFC3164) destination: "
                    "/tmp/vexlo-other.log"},
        RefusalCase{"SameFileTwice",
                    {{"FileOutput2_FILENAME", "/tmp/vexlo-same.log"},
                     {"FileOutput2_FORMAT", "VEXLO"},
                     {"FileOutput2_DELIMITER", "\t"},
                     {"FileOutput1_FILENAME", "/tmp//vexlo-same.log"}},
                    "Invalid File Output - A file output with this name has "
                    "already been "
                    "configured./tmp/vexlo-same.log"},
        // The file output writes "<name>_YYYYMMDD.log": 250 bytes of name leave no room for the
        // date in the 255 a file name may take, so the file could never be opened.
        RefusalCase{"FileNameTooLongWithItsDate",
                    {{"FileOutput2_FILENAME", "/tmp/" + std::string(246, 'n') + ".log"},
                     {"FileOutput2_FORMAT", "VEXLO"},
                     {"FileOutput2_DELIMITER", "\t"}},
                    "Invalid File Output - The file name is too long once the date is added (259 "
                    "bytes, at most 255): /tmp/" +
                        std::string(246, 'n') + ".log"},
        // Crafted posts: values no list offers are refused, never a failed
        // page.
        RefusalCase{"UnknownProtocol", newRow("SCTP", "VEXLO", "", "\t"),
                    "NetworkOutput2_PROTOCOL: is not one of the offered choices"},
        RefusalCase{"UnknownFormat", newRow("UDP", "XML", "", "\t"),
                    "NetworkOutput2_FORMAT: is not one of the offered choices"},
        RefusalCase{"UnknownFacility", {{"SyslogFacility", "99"}}, "SyslogFacility: "},
        RefusalCase{
            "EventSourceIdKindNoNumber", {{"EventSourceIdType", "abc"}}, "EventSourceIdType: "},
        RefusalCase{"HostAddressIpv6", {{"HostIP", "G|D|1|::1"}}, "Invalid IPv4 address: ::1"},
        // Below the 10 MB the agent runs with at least: it would refuse the stored value at its
        // next start and run on the default instead.
        RefusalCase{"CacheMemoryBelowTenMegabytes",
                    {{"CacheSizeM", "9"}},
                    "CacheSizeM: Number not in bounds. The valid range is:10 <="},
        RefusalCase{"CacheEventsBelowTenMegabytes",
                    {{"CacheSize", "639"}},
                    "CacheSize: Number not in bounds. The valid range is:640 <="},
        RefusalCase{"BadTypedKey", newRow("TLS_AUTH", "VEXLO", "short", "\t"),
                    "NetworkOutput2_PROTOCOL_TLSAUTHKEY: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkPageTest, AValidPostStoresEverythingAndOffersANewRow) {
  start();
  // The spaces around the host are there to be trimmed: the stored host is compared without them
  // below.
  const reply saved = post({{"NetworkOutput2_DNSNAME", " collector.example "},
                            {"NetworkOutput2_PORT", "514"},
                            {"NetworkOutput2_PROTOCOL", "TCP"},
                            {"NetworkOutput2_FORMAT", "SYSLOG"},
                            {"NetworkOutput2_DELIMITER", ";"},
                            {"Clientname", "renamed-host"},
                            {"CacheSizeM", "20"},
                            {"EventSourceIdType", "1"},
                            {"EventSourceIdInput", "site-7"}});
  // On a failure the banner's messages are printed, as they say which field was refused.
  ASSERT_EQ(saved.status, 302) << testing::PrintToString(notificationsOf(saved.content));
  const std::vector<DestinationSettings> list = settings().getDestinations();
  // Stops the test before list[1] is read if the row was not added.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].network.host, "collector.example");
  EXPECT_EQ(list[1].network.port, 514);
  EXPECT_EQ(list[1].network.protocol, TCP);
  EXPECT_EQ(list[1].format.code, SYSLOG);
  // A semicolon is not one of the delimiters with a kind of their own, so it is held as the custom
  // delimiter under kind 4. Both fields are checked, because the text alone does not select it.
  EXPECT_EQ(list[1].format.delimiterKind, 4);
  EXPECT_EQ(list[1].format.customDelimiter, ";");
  EXPECT_EQ(stored("Config", "Clientname"), "renamed-host");
  EXPECT_EQ(stored("Network", "CacheSizeM"), "20");
  EXPECT_EQ(stored("Config", "EventSourceIdText"), "site-7");
  // Nothing was posted for the host address: the stored choice stays.
  EXPECT_EQ(stored("Config", "HostIP"), "10.9.9.9");

  // Uses the session of the post, since the success message waits there for the page that follows
  // the redirect. A new session would not show it.
  const std::string page = get(session_).content;
  const std::vector<std::string> shown = notificationsOf(page);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Configuration Settings updated successfully"),
            shown.end());
  EXPECT_NE(page.find("Changes have been updated but not yet applied"), std::string::npos);
  // Row 2 is filled now, so the empty row has moved on to number 3.
  EXPECT_NE(page.find("name=\"NetworkOutput3_DNSNAME\""), std::string::npos);
}

// A stored port the agent refuses runs as its default and stays stored as written through the
// agent's own saves; the page shows the default, and posting the page stores what it shows.
TEST_F(NetworkPageTest, PostingThePageStoresTheDefaultOverARefusedStoredPort) {
  // A port has 16 bits and ends at 65535, so 70000 cannot be one.
  vexlo_test::seedRegistryNumbers(kLocalSettingsKey, "Network", {{"Destination1Port", 70000}});
  // Reads the number directly from the registry, because the settings would answer with the
  // default they run on. If the value is missing, the expectation fails and 0 is returned.
  const auto stored_port = [] {
    namespace reg = oslayer::registry;
    const WinRegistry key(reg::HKEY_LOCAL_MACHINE, std::string(kLocalSettingsKey) + "\\Network");
    const reg::KeyHandle handle = key.openKey(false);
    std::uint32_t port = 0;
    EXPECT_TRUE(key.getDwordValue(handle, "Destination1Port", port));
    // The handle is closed on each call, as the lambda runs several times in this test.
    reg::closeKey(handle);
    return port;
  };
  start();
  EXPECT_EQ(settings().getDestinations().at(0).network.port, 6161);
  // A save by the agent without a change to the port must not replace the stored 70000 with the
  // default.
  ASSERT_TRUE(settings().save());
  EXPECT_EQ(stored_port(), 70000u);
  EXPECT_NE(get().content.find("value=\"6161\""), std::string::npos);
  // An empty list of fields still posts the form as the page shows it, with 6161 in the port's
  // field. That makes the default the user's own choice, and the next save keeps it.
  ASSERT_EQ(post({}).status, 302);
  ASSERT_TRUE(settings().save());
  EXPECT_EQ(stored_port(), 6161u);
}

// A destination's host and file name that the post leaves as shown stay as stored, byte for
// byte, at and over what the field takes (another writer may store longer ones), with a
// character of two bytes across it; another change of the same post is stored. Changed, the
// same text is refused with its field named.
TEST_F(NetworkPageTest, UnchangedDestinationTextsStayAsStored) {
  // One character that takes two bytes in UTF-8, so that a limit counted in bytes can fall into
  // the middle of it.
  const std::string e_acute = "\xC3\xA9";
  // 63 is the longest label a host name may have. Three of them with their dots and 61 more
  // characters give 3 * 63 + 3 + 61 = 253, the field's maximum; four labels with three dots give
  // 255, two over it.
  const std::string label(63, 'h');
  const std::string base = (root_.path() / "out").string() + "/";
  // A file in folders of 200-byte names, `total` bytes long; with `across`, a character of two
  // bytes on the field's last byte and the one after.
  const auto file_of = [&](std::size_t total, bool across) {
    std::string path = base + std::string(total - base.size(), 'f');
    // A single file name of this length would be over the 255 bytes file systems commonly allow,
    // so slashes divide it into folders. The condition at + 1 < total keeps a slash off the last
    // byte, so the path still ends in a file name.
    for (std::size_t at = base.size() + 200; at + 1 < total; at += 200) {
      path[at] = '/';
    }
    if (across) {
      // Positions count from 0, so the field's 1023 bytes are 0 to 1022. The character takes 1022
      // and 1023, and a cut at the maximum would split it.
      path.replace(1022, 2, e_acute);
    }
    // Only the folders are created; the file itself does not have to exist for the post to be
    // accepted.
    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
    return path;
  };
  struct Case {
    const char* name;
    const char* key;    // of section Network
    const char* field;  // of the page
    std::string text;
    std::size_t length;  // the field's maximum
  };
  const std::vector<Case> cases = {
      {"HostAtTheLength", "Destination1Host", "NetworkOutput1_DNSNAME",
       label + "." + label + "." + label + "." + std::string(61, 'h'), 253},
      {"HostOverTheLength", "Destination1Host", "NetworkOutput1_DNSNAME",
       label + "." + label + "." + label + "." + label, 253},
      {"FileAtTheLength", "FileOutput1FileName", "FileOutput1_FILENAME",
       file_of(1023, false), 1023},
      {"FileCharacterAcrossTheLength", "FileOutput1FileName", "FileOutput1_FILENAME",
       file_of(1500, true), 1023},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a state root of its own, so nothing stored by the case before is left.
    // SetUp() then seeds it again before the console starts.
    vexlo_test::TempStateRoot root;
    SetUp();
    vexlo_test::seedRegistry(kLocalSettingsKey, "Network", {{c.key, c.text}});
    start();
    // Names only the client name; the long text goes back as the page showed it and has to count
    // as unchanged.
    const reply saved = post({{"Clientname", "renamed-host"}});
    EXPECT_EQ(saved.status, 302) << testing::PrintToString(notificationsOf(saved.content));
    EXPECT_EQ(stored("Network", c.key), c.text);
    EXPECT_EQ(stored("Config", "Clientname"), "renamed-host");

    // One more byte makes the text a changed one, and it is then measured: the host of 253 becomes
    // 254 and is refused, although it passed unchanged. The client name in the same post must not
    // be stored either.
    const reply refused = post({{c.field, c.text + "x"}, {"Clientname", "other-host"}});
    EXPECT_EQ(refused.status, 200);
    // Written with the apostrophes already escaped, since it is compared with the banner's text as
    // the page holds it.
    const std::string message = std::string(c.field) +
                                ": Number of characters not in bound. Must be less than &#39;" +
                                std::to_string(c.length) + "&#39; characters";
    const std::vector<std::string> shown = notificationsOf(refused.content);
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const std::string& text) {
      return text.starts_with(message);
    })) << testing::PrintToString(shown);
    EXPECT_EQ(stored("Network", c.key), c.text);
    // The console has to go before the case's state root does, which happens at the end of this
    // pass of the loop.
    console_.reset();
  }
}

TEST_F(NetworkPageTest, APostWithoutAFormInTheSessionStoresNothing) {
  start();
  const std::string before = shownSettings();
  // The row itself is one that could be stored, but the request has neither a session nor a token.
  const reply page =
      answer(site(), consoleRequest("/network", "", kMethodPost, newRow("UDP", "VEXLO", "", "\t")));
  // A successful save answers with the same status, so the comparison of the settings below is
  // what proves that nothing was stored.
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(shownSettings(), before);
}

TEST_F(NetworkPageTest, AHostWithoutAddressesSavesAndKeepsTheHostAddress) {
  start();
  const std::string page = get().content;
  // No adapter was added to system_, so the host has no address to offer.
  EXPECT_NE(page.find("<font color=\"red\"> No IP address found for the host </font>"),
            std::string::npos);
  // The click handler returns false, which keeps the browser from changing the control while there
  // is nothing to choose.
  EXPECT_NE(page.find("id=\"UseHostIP\" value=\"1\" onclick=\"return false\""), std::string::npos);
  const reply saved = post({{"Clientname", "renamed-host"}});
  ASSERT_EQ(saved.status, 302) << testing::PrintToString(notificationsOf(saved.content));
  EXPECT_EQ(stored("Config", "Clientname"), "renamed-host");
  // Still the values of SetUp. A save that wrote the empty choice would have cleared both of them.
  EXPECT_EQ(stored("Config", "HostIP"), "10.9.9.9");
  EXPECT_EQ(stored("Config", "HostGUID"), "{11111111-2222-3333-4444-555555555555}");
}

TEST_F(NetworkPageTest, TheHostAddressIsChosenFromTheAdaptersWithTheirTextsEscaped) {
  // The description carries markup, so the page shows whether the adapter's text is escaped in the
  // option.
  system_.adapters.push_back(adapterOf("eth0 <b>x</b>", "10.1.2.3"));
  start();
  const std::string page = get().content;
  EXPECT_NE(page.find(">eth0 &lt;b&gt;x&lt;/b&gt; DHCP 10.1.2.3</option>"), std::string::npos);
  EXPECT_EQ(page.find("<b>x</b>"), std::string::npos);
  // Posted unescaped, as a browser sends an option's value back. The four parts are name,
  // description, DHCP digit and address; only the address and the name are stored, as HostIP and
  // HostGUID.
  const reply saved = post({{"HostIP", std::string(kAdapterGuid) + "|eth0 <b>x</b>|1|10.1.2.3"}});
  ASSERT_EQ(saved.status, 302) << testing::PrintToString(notificationsOf(saved.content));
  EXPECT_EQ(stored("Config", "HostIP"), "10.1.2.3");
  EXPECT_EQ(stored("Config", "HostGUID"), kAdapterGuid);
}

TEST_F(NetworkPageTest, AStoredKeyNeverReachesThePageAndAnEmptyFieldKeepsIt) {
  constexpr char kKey[] = "StoredKey-4711-secret";
  start();
  std::vector<DestinationSettings> list = settings().getDestinations();
  list[0].network.protocol = TLS_AUTH;
  list[0].network.port = 6164;
  list[0].network.authKey = kKey;
  settings().setDestinations(list);
  // Read as the registry holds it. The assertion that it differs from the key makes the second
  // search below a check of its own.
  const std::string enciphered = stored("Network", "Destination1TLSAuthKey");
  ASSERT_NE(enciphered, kKey);

  const std::string page = get().content;
  EXPECT_EQ(page.find(kKey), std::string::npos);
  // The enciphered form must stay out of the page as well, not only the readable one.
  EXPECT_EQ(page.find(enciphered), std::string::npos);
  EXPECT_NE(page.find("A key is set: leave empty to keep it"), std::string::npos);

  // Unchanged, then with another port and the key left empty: the key stays.
  ASSERT_EQ(post({}).status, 302);
  ASSERT_EQ(
      post({{"NetworkOutput1_PORT", "6165"}, {"NetworkOutput1_PROTOCOL_TLSAUTHKEY", ""}}).status,
      302);
  // Read through the settings, which give the key in readable form. The changed port shows that
  // the second post was really stored and the key was not kept just because nothing was saved.
  EXPECT_EQ(settings().getDestinations()[0].network.authKey, kKey);
  EXPECT_EQ(settings().getDestinations()[0].network.port, 6165);
  // A typed key replaces it.
  ASSERT_EQ(post({{"NetworkOutput1_PROTOCOL_TLSAUTHKEY", "TypedKey-0815-new"}}).status, 302);
  // The same field that keeps the key when empty replaces it when filled, so the two outcomes
  // depend only on whether something was typed.
  EXPECT_EQ(settings().getDestinations()[0].network.authKey, "TypedKey-0815-new");
  // Rows of other protocols do not check the key they carry.
  ASSERT_EQ(post({{"NetworkOutput1_PROTOCOL", "UDP"},
                  {"NetworkOutput1_PORT", "6161"},
                  {"NetworkOutput1_PROTOCOL_TLSAUTHKEY", "no key!"}})
                .status,
            302);
}

TEST_F(NetworkPageTest, AnEventSourceIdIsScriptDataThatCannotEndTheScript) {
  // Split between "</" and "script>" only in the source; the compiler joins the pieces into one
  // text with a backslash, a quote and a closing script tag.
  const std::string hostile =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\\"</"
      "script><script>window.__xss=1</script>";
  vexlo_test::seedRegistryNumbers(kLocalSettingsKey, "Config", {{"EventSourceIdType", 2}});
  vexlo_test::seedRegistry(kLocalSettingsKey, "Config", {{"EventSourceId", hostile}});
  start();
  const std::string page = get().content;
  EXPECT_EQ(page.find("</script><script>window.__xss"), std::string::npos);
  // The value has to be present in its escaped form. Without this check, a page that dropped the
  // value altogether would pass the one above.
  EXPECT_NE(page.find(javascriptStringLiteral(hostile)), std::string::npos);

  // The text of a refused post comes back as script data too.
  const reply refused = post({{"EventSourceIdType", "1"}, {"EventSourceIdInput", "a\"</script>"}});
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(refused.content.find("a\"</script>"), std::string::npos);
  EXPECT_NE(refused.content.find(javascriptStringLiteral("a\"</script>")), std::string::npos);
}

TEST(JavascriptStringLiteral, EscapesWhatCouldEndTheStringOrTheScript) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "\"plain text\""},
      {"C:\\path\\", "\"C:\\\\path\\\\\""},
      {"\"'", "\"\\\"\\'\""},
      {"</script>&", "\"\\u003C/script\\u003E\\u0026\""},
      {"a\nb\tc\x01", "\"a\\u000Ab\\u0009c\\u0001\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const auto& [text, literal] : cases) {
    EXPECT_EQ(javascriptStringLiteral(text), literal) << text;
  }
}

// The warnings are listed unescaped and in the order they must appear. An empty list means that
// the banner has to stay empty.
struct AdvisoryCase {
  const char* name;
  std::vector<DestinationSettings> destinations;
  std::vector<std::string> warnings;
};

void PrintTo(const AdvisoryCase& c, std::ostream* os) { *os << c.name; }

// The default key is a real one and not the placeholder, so a TLS_AUTH case gets the warning about
// an unset key only when it asks for it. The kind is left at its default, a network destination.
DestinationSettings destination(const std::string& host, std::uint16_t port,
                                DestinationProtocol protocol, OutputFormatType format,
                                const std::string& key = "Real-Key-123456") {
  DestinationSettings record;
  record.network.host = host;
  record.network.port = port;
  record.network.protocol = protocol;
  record.format.code = format;
  record.network.authKey = key;
  return record;
}

const std::string kPlaceholder(kDestinationKeyPlaceholder);

std::vector<AdvisoryCase> advisoryCases() {
  // Expected where a local destination stands beside a remote one, not for a local destination
  // alone.
  const std::string local_note =
      "You have configured to send logs to a non-local network destination. "
      "Please remove "
      "127.0.0.1/localhost when a valid network destination is configured.";
  DestinationSettings file;
  file.kind = 0;
  file.file.path = u"/tmp/out.log";
  // A comma in place of the tab is what the delimiter warning is about.
  file.format.setDelimiter(",");
  // Several cases differ in one point to show where a warning begins. On port 6161 of the local
  // host TCP is warned about, because the agent's own page is served there, but UDP is not. CEF on
  // port 514 is warned about, while JSON on 6514 over TLS is accepted. The placeholder key is
  // silent for localhost alone and reported once a remote destination stands before it.
  return {
      {"UdpSyslogOn6161Remote",
       {destination("collector.example", 6161, UDP, SYSLOG)},
       {"You have configured to send SYSLOG format logs for host "
        "collector.example to a port "
        "6161 that normally is VEXLO format",
        "You have configured to send SYSLOG format logs for host "
        "collector.example to a port "
        "6161, whereas SYSLOG normally uses port 514 for UDP/TCP or port 6514 "
        "for TLS."}},
      {"UdpOn6163Remote",
       {destination("collector.example", 6163, UDP, VEXLO)},
       {"You have configured 6163 as the port for host collector.example to "
        "use protocol UDP, "
        "whereas Vexlo Central uses protocol TLS for port 6163",
        "You have configured to send VEXLO format logs for UDP host "
        "collector.example to a port "
        "6163, whereas Vexlo Central uses port 6161"}},
      {"TlsOn6161Remote",
       {destination("collector.example", 6161, TLS, VEXLO_V2)},
       {"You have configured TLS as the protocol for host collector.example to "
        "connect to a port "
        "6161 that is normally a 'UDP/TCP port' in Vexlo Central",
        "You have configured to send VEXLO_V2 format logs for TLS host "
        "collector.example to a "
        "port 6161, whereas Vexlo Central uses port 6163 for TLS"}},
      {"TcpLocalOn6161",
       {destination("127.0.0.1", 6161, TCP, VEXLO)},
       {"You have configured TCP/TLS/TLS_AUTH as the protocol for host "
        "127.0.0.1 to connect to a "
        "port 6161, this is the port the webUI of the agent is running on and "
        "may render the "
        "webUI inaccessible."}},
      {"UdpLocalOn6161", {destination("127.0.0.1", 6161, UDP, VEXLO)}, {}},
      {"TlsAuthOffPort",
       {destination("collector.example", 6163, TLS_AUTH, VEXLO)},
       {"You have configured 6163 as the port for host collector.example to "
        "use protocol "
        "TLS_AUTH, whereas Vexlo Central uses protocol TLS for port 6163",
        "You have configured TLS_AUTH as the protocol for host "
        "collector.example to a port 6163, "
        "whereas Vexlo Central uses port 6164 for TLS_AUTH"}},
      {"TcpOn6164",
       {destination("collector.example", 6164, TCP, VEXLO)},
       {"You have configured 6164 as the port for host collector.example to "
        "use protocol TCP, "
        "whereas Vexlo Central uses protocol TLS_AUTH for port 6164",
        "You have configured to send VEXLO format logs for TCP host "
        "collector.example to a port "
        "6164, whereas Vexlo Central uses port 6161"}},
      {"CefOnSyslogPort",
       {destination("collector.example", 514, UDP, CEF)},
       {"You have configured to send CEF format logs for host "
        "collector.example to ports 514 or "
        "6514 that is normally SYSLOG format"}},
      {"JsonOnItsPort", {destination("collector.example", 6514, TLS, JSON)}, {}},
      {"DefaultKeyToLocalhostAlone",
       {destination("localhost", 6164, TLS_AUTH, VEXLO, kPlaceholder)},
       {}},
      {"DefaultKeyAfterARemoteDestination",
       {destination("collector.example", 6161, UDP, VEXLO),
        destination("localhost", 6164, TLS_AUTH, VEXLO, kPlaceholder)},
       {"You have not configured TLS Authentication Key yet for destination "
        "localhost. Using "
        "default Authentication Key.",
        local_note}},
      {"NativeFileWithComma",
       {file},
       {"You have specified VEXLO or VEXLO V2 format for destination . If this "
        "destination is "
        "going to a Vexlo Central the delimiter should be set to TAB."}},
  };
}

// Builds on the page fixture for its console and settings, and takes each case through the
// parameter interface.
class PortAdvisories : public NetworkPageTest, public testing::WithParamInterface<AdvisoryCase> {};

TEST_P(PortAdvisories, WarnInTheirOrder) {
  start();
  // A page of its own carries the banner, so the warnings are read without what the destinations
  // page might add while it is rendered.
  site().addTestPage("/probe", "probe");
  settings().setDestinations(GetParam().destinations);
  // Removes what starting up and setting the destinations may have left, so the banner holds only
  // the results of the two calls below.
  site().notifications().clear();
  // The port warnings are added before the delimiter warnings. The comparison covers the order, so
  // exchanging the calls would matter for a case that has both.
  site().addDestinationPortWarnings();
  site().addVexloDelimiterWarnings();
  std::vector<std::string> expected;
  for (const std::string& text : GetParam().warnings) {
    expected.push_back(htmlEscapeWithApostrophe(text));
  }
  // Compares the whole list, so a missing, an additional or a misplaced warning fails.
  EXPECT_EQ(notificationsOf(answer(site(), consoleRequest("/probe")).content), expected);
}

INSTANTIATE_TEST_SUITE_P(Destinations, PortAdvisories, testing::ValuesIn(advisoryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// "host:port" of each network destination the settings hold, in order.
std::vector<std::string> networkTargets(AgentSettings& settings) {
  std::vector<std::string> targets;
  for (const DestinationSettings& destination : settings.getDestinations()) {
    // File outputs are skipped, as they have no host and port to show.
    if (destination.kind == 1) {
      targets.push_back(destination.network.host + ":" + std::to_string(destination.network.port));
    }
  }
  return targets;
}

bool refusedAsChangedElsewhere(const reply& page) {
  const std::vector<std::string> shown = notificationsOf(page.content);
  // The status alone would also fit other refusals, so the ending of the message is checked too.
  // The text before the colon is left open.
  return page.status == 200 && std::any_of(shown.begin(), shown.end(), [](const std::string& t) {
           return t.ends_with(": changed elsewhere, reload the page");
         });
}

// Two sessions with the page open: the first adds, deletes or changes a destination, the second
// then changes only the client name on its older page. The older page is refused and stores
// nothing, also when posted again from the refused page; reloaded, its change is stored beside
// the first session's.
TEST_F(NetworkPageTest, AnOlderPageIsRefusedAndTheOtherSessionsChangeStays) {
  struct Case {
    const char* name;
    // The key is left empty for these, and the hosts become the rows 1, 2 and so on of the page.
    std::vector<std::string> hosts;  // the destinations on port 6161 at first
    Fields first_change;
    std::vector<std::string> kept;
  };
  // With one host at first, newRow's row 2 is the empty row and adds a destination. In the second
  // case row 2 is filled, and an empty host deletes it. The third changes row 1 in place, so the
  // number of rows stays the same and cannot be what gives the change away.
  const std::vector<Case> cases = {
      {"AddedDestination",
       {"127.0.0.1"},
       newRow("UDP", "SYSLOG", "", "\t", "collector.example", "514"),
       {"127.0.0.1:6161", "collector.example:514"}},
      {"DeletedDestination",
       {"127.0.0.1", "collector.example"},
       {{"NetworkOutput2_DNSNAME", ""}},
       {"127.0.0.1:6161"}},
      {"ChangedPort", {"127.0.0.1"}, {{"NetworkOutput1_PORT", "6162"}}, {"127.0.0.1:6162"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::TempStateRoot root;
    SetUp();
    start();
    std::vector<DestinationSettings> list;
    for (const std::string& host : c.hosts) {
      list.push_back(destination(host, 6161, UDP, VEXLO, ""));
    }
    settings().setDestinations(list);
    vexlo_test::PageSession first(site());
    vexlo_test::PageSession older(site());
    // The older page's token is taken before the first session posts. That order is what makes the
    // page older; taken later, it would belong to a page that already shows the change.
    const std::string older_token = nonceOf(older.get("/network").content);
    ASSERT_EQ(first.post("/network", c.first_change).status, 302);
    // Confirms that the first session's change was stored, as the checks after the refusals
    // compare with the same list.
    ASSERT_EQ(networkTargets(settings()), c.kept);

    const reply refused = older.postWithToken("/network", older_token, {{"Clientname", "older"}});
    EXPECT_TRUE(refusedAsChangedElsewhere(refused))
        << testing::PrintToString(notificationsOf(refused.content));
    // Uses the new token from the refused page. A fresh token must not make the old contents count
    // as current, or posting twice would get round the refusal.
    const reply again =
        older.postWithToken("/network", nonceOf(refused.content), {{"Clientname", "older"}});
    EXPECT_TRUE(refusedAsChangedElsewhere(again))
        << testing::PrintToString(notificationsOf(again.content));
    EXPECT_EQ(networkTargets(settings()), c.kept);
    EXPECT_EQ(stored("Config", "Clientname"), "");

    // This post opens the page anew, so it starts from the first session's change and is accepted.
    ASSERT_EQ(older.post("/network", {{"Clientname", "older"}}).status, 302);
    EXPECT_EQ(networkTargets(settings()), c.kept);
    EXPECT_EQ(stored("Config", "Clientname"), "older");
    // Ends the console while the state root of this case still exists.
    console_.reset();
  }
}

// Three destinations with keys of their own, the third removed. One session deletes the first and
// adds the third again; another then posts its older page, whose rows showed the first two with
// their key fields left empty. It is refused: no row gets the key of the destination that now
// stands at its number, and the deleted destination does not come back.
TEST_F(NetworkPageTest, AnOlderPageNeverHandsARowAnotherDestinationsKey) {
  start();
  // Distinct keys make it visible whose key a row ends up with.
  settings().setDestinations(
      {destination("127.0.0.10", 6164, TLS_AUTH, VEXLO, "KeyXXXXXXXXXXXX1"),
       destination("127.0.0.11", 6164, TLS_AUTH, VEXLO, "KeyYYYYYYYYYYYY2")});
  vexlo_test::PageSession first(site());
  vexlo_test::PageSession older(site());
  const std::string older_token = nonceOf(older.get("/network").content);
  ASSERT_EQ(first
                .post("/network", {{"NetworkOutput1_DNSNAME", ""},
                                   {"NetworkOutput3_DNSNAME", "127.0.0.12"},
                                   {"NetworkOutput3_PORT", "6164"},
                                   {"NetworkOutput3_PROTOCOL", "TLS_AUTH"},
                                   {"NetworkOutput3_FORMAT", "VEXLO"},
                                   {"NetworkOutput3_PROTOCOL_TLSAUTHKEY", "KeyZZZZZZZZZZZZ3"},
                                   {"NetworkOutput3_DELIMITER", "\t"}})
                .status,
            302);
  // Puts host and key together in one text, so a key that moved to another host shows as a
  // difference even when the set of keys is the same.
  const auto keys = [&] {
    std::vector<std::string> held;
    for (const DestinationSettings& destination : settings().getDestinations()) {
      held.push_back(destination.network.host + " " + destination.network.authKey);
    }
    return held;
  };
  const std::vector<std::string> kept = {"127.0.0.11 KeyYYYYYYYYYYYY2",
                                         "127.0.0.12 KeyZZZZZZZZZZZZ3"};
  ASSERT_EQ(keys(), kept);

  const reply refused = older.postWithToken("/network", older_token, {{"Clientname", "older"}});
  EXPECT_TRUE(refusedAsChangedElsewhere(refused))
      << testing::PrintToString(notificationsOf(refused.content));
  EXPECT_EQ(keys(), kept);

  // Reloaded, each row keeps its own destination's key.
  ASSERT_EQ(older.post("/network", {{"Clientname", "older"}}).status, 302);
  EXPECT_EQ(keys(), kept);
}

}  // namespace
}  // namespace Vexlo
