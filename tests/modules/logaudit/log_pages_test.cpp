// The log-file module's pages over the real module (configuration, driver,
// latest-events buffer) and the agent's site, asked as the web server asks
// them, with one session cookie per browser.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/service/agent_service.h"
#include "VexloEventCollector/site/windows_agent_web_site.h"
#include "fim/configuration.h"
#include "fim/driver.h"
#include "logaudit/configuration.h"
#include "logaudit/driver.h"
#include "logaudit/filter.h"
#include "logaudit/log_event.h"
#include "logaudit/web_handlers.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/common.h"
#include "vexlo/pages/module_web_handlers.h"
#include "vexlo/web/form.h"
#include "vexloshared/vexlo/pages/console_forms.h"
#include "vexloshared/vexlo/pages/console_requests.h"

namespace LogAudit {
namespace {

using vexlo_test::answer;
using vexlo_test::consoleRequest;
using vexlo_test::Fields;
using vexlo_test::nonceOf;

// Entries seeded under this key are the agent's own settings, which the pages may change, save and
// move. Entries under the policy key below are listed by the same pages but refuse every change
// posted in these tests.
const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";
// The agent's group policy in the current settings layout.
const std::string kAgentPolicy = "SOFTWARE\\Policies\\Quorvane\\VexloWEC\\5.0.0.0";
// Shown once a page has changed the loaded configuration. The tests look for it after a watch is
// added or removed and after a filter is moved.
constexpr char kPending[] = "Changes have been updated but not yet applied";
// A legal file name on Linux, since it holds no slash, that is also live markup if a page prints
// it raw. In the escaped form below only the angle brackets and double quotes change; the spaces
// and the equals sign stay as they are.
constexpr char kHostileName[] = "<img src=x onerror=\"window.__xss=1\">.log";
constexpr char kHostileShown[] = "&lt;img src=x onerror=&quot;window.__xss=1&quot;&gt;.log";

// A concrete service with its core hooks stubbed out, so that modules and event buffers can be
// registered and a site built over them with no core running. Remote configuration is always
// answered with false.
class TestService : public Vexlo::AgentService {
 public:
  using AgentService::AgentService;
  void StopCore() override {}
  bool HasCore() override { return false; }
  bool ApplyRemoteConfiguration(const boost::property_tree::ptree&) override { return false; }
};

// What the integrity modules' pages give the latest-events page: their menu entry.
class IntegrityPagesStandIn : public ModuleWebHandlers {
 public:
  // One word serves as all three text arguments of the menu entry, so the menu test can find the
  // entry by that word both in the link and in the expected order.
  explicit IntegrityPagesStandIn(std::string view) : view_(std::move(view)) {}
  std::string menuItem(bool selected) override {
    return Vexlo::AgentModule::menuItem(view_, view_, view_, selected);
  }
  std::string latestEventsTable() override { return {}; }

 private:
  std::string view_;
};

// The agent's site over a service running the log-file module (or, `with_module` false, none)
// and, `with_integrity`, the two integrity modules with stand-ins for their pages.
class Console {
 public:
  // The order here matters: buffer and modules are registered first, then loaded together, and the
  // site is built over the finished service. With `with_module` false nothing is loaded and
  // driver_ stays null.
  explicit Console(bool with_module = true, bool with_integrity = false) {
    service_.registerEventBuffer<Event>("LogAudit");
    ModuleWebHandlerMakers makers;
    if (with_integrity) {
      // The integrity modules are registered before the log-file module, yet the menu test expects
      // LogAudit ahead of FIM and RIM. That test therefore shows that the menu does not simply
      // follow the order of registration.
      service_.registerModule(
          "FIM", std::make_shared<FIM::FileDriver>(std::make_shared<FIM::FileConfiguration>()));
      service_.registerModule("RIM", std::make_shared<FIM::RegistryDriver>(
                                         std::make_shared<FIM::RegistryConfiguration>()));
      makers.file = [](auto, auto&, auto&) {
        return std::make_unique<IntegrityPagesStandIn>("FIM");
      };
      makers.registry = [](auto, auto&, auto&) {
        return std::make_unique<IntegrityPagesStandIn>("RIM");
      };
    }
    if (with_module) {
      // The driver gets the same Configuration object that was registered with the settings and
      // that logs() returns, so a watch saved on a page, the driver and the test's checks all
      // refer to one set of lists.
      driver_ = std::make_shared<Driver>(logs_);
      service_.registerModule("LogAudit", driver_);
      Vexlo::Loadable::loadAll(service_.getModules());
    }
    // The maker is supplied even when the module is not registered. The test without the module
    // relies on this: its 404 answers come from the absent module and not from an absent maker.
    makers.log_audit = makeWebHandlers;
    site_ = std::make_unique<WindowsVexloAgentWebSite>(service_, configuration_, makers);
  }
  // Members are destroyed only after this body has run, so the site is reset by hand first.
  // Without that, the modules would be unloaded while the site over them still existed.
  ~Console() {
    site_.reset();
    Vexlo::Loadable::unloadAll(service_.getModules());
  }
  WindowsVexloAgentWebSite& site() { return *site_; }
  Configuration& logs() { return *logs_; }
  WindowsAgentConfiguration& settings() { return configuration_; }
  TestService& service() { return service_; }
  // Valid only for a Console made with the module; otherwise driver_ is null and this dereferences
  // it.
  Driver& driver() { return *driver_; }

 private:
  // Members are initialised in the order they are declared, and the ones below depend on it: the
  // loading step needs the configuration, the layers and the log lists, and the service is handed
  // a configuration that is already loaded. Keep this order when adding members.
  WindowsAgentConfiguration configuration_;
  RegistryLayers layers_;
  std::shared_ptr<Configuration> logs_ = std::make_shared<Configuration>(1);
  // This member exists for its initialiser, which has to run between the construction of logs_ and
  // that of service_. The layers and the module's lists are registered before load, so that the
  // load fills them. Whatever a test seeds in the registry must therefore be there before its
  // Console is made.
  bool loaded_ = [this] {
    layers_.registerWith(configuration_);
    configuration_.addModuleConfiguration("LogAudit", logs_);
    return configuration_.load(0);
  }();
  TestService service_{configuration_};
  std::shared_ptr<Driver> driver_;
  std::unique_ptr<WindowsVexloAgentWebSite> site_;
};

// One browser: its session cookie, taken on the module's list page, and forms posted with the
// token they carry.
class Browser : public vexlo_test::PageSession {
 public:
  // Each Browser is a session of its own, so two of them on one Console act as two users with
  // separate forms and messages over the same lists.
  explicit Browser(Console& console) : PageSession(console.site()) { get("/log"); }
};

// A plain substring search, so the expected markup must match to the character, including the
// doubled spaces between some attributes and the missing space in value="Delete"disabled.
bool has(const std::string& page, const std::string& text) {
  return page.find(text) != std::string::npos;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The part must not be empty, as an empty one is found at every position and once
// more at the end.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

// The seeding names no root and goes to the state root in force, so a test that makes a second
// TempStateRoot has to call this again before it makes its Console.
void seedSettings() {
  vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
}

class LogPages : public ::testing::Test {
 protected:
  // root_ is a member and so is built before this body runs, which puts the seeded destination in
  // the test's own root. Tests can add further seeds afterwards, as long as they do so before
  // making a Console.
  LogPages() { seedSettings(); }
  // A folder of the test with files of these names.
  std::filesystem::path folder(const std::string& name, const std::vector<std::string>& files) {
    // Every file gets one line of text, and its name is used as given, which is how the hostile
    // name gets onto the disk. An empty list gives an empty folder.
    const auto path = root_.path() / name;
    std::filesystem::create_directories(path);
    for (const auto& file : files) {
      std::ofstream(path / file) << "a line\n";
    }
    return path;
  }
  vexlo_test::TempStateRoot root_;
};

TEST_F(LogPages, AWatchIsAddedListedWithItsFilesChangedAndRemoved) {
  const auto logs = folder("logs", {"a.log", "b.log", "c.txt"});
  Console console;
  Browser browser(console);
  EXPECT_TRUE(has(browser.get("/log").content, "There are no current log monitors active."));

  EXPECT_EQ(browser.post("/log", {{"ui_add", "Add"}}).location, "/setlog");
  std::string page = browser.get("/setlog").content;
  EXPECT_TRUE(has(page, "<option value=\"0\" selected>Generic log format(default)</option>"))
      << page;
  // The new form starts on the first choice of each group. The save further down posts neither
  // group, and the stored watch still has choice 0 for both, with "1" as its value.
  EXPECT_TRUE(has(page, "id=\"multiline_0\" value=\"0\" checked"));
  EXPECT_TRUE(has(page, "id=\"directory_files_options_0\" value=\"0\" checked"));
  EXPECT_TRUE(has(page, "name=\"number_of_files\"  id=\"number_of_files\"  value=\"1\""));
  EXPECT_TRUE(has(page, "var multiLineFormatNoInput = [0];"));
  EXPECT_TRUE(has(page, "var logNameFormatShowNumberOfFilesForIds = [3, 4];"));

  // Only the path is posted, with its pattern in the same field. The log type, line type and watch
  // type checked below are therefore the form's defaults and not values sent by the browser.
  auto rep = browser.post("/setlog", {{"str_log_name", logs.string() + "/*.log"},
                                      {"ui_ChangeConfiguration", "Change Configuration"}});
  EXPECT_EQ(rep.location, "/log");
  ASSERT_EQ(console.logs().getWatchDirectives().size(), 1u);
  const auto saved = console.logs().getWatchDirectives()[0];
  EXPECT_EQ(saved->getLogType(), (WatchDirective::Pair{0, ""}));
  EXPECT_EQ(saved->getLineType(), (WatchDirective::Pair{0, "1"}));
  EXPECT_EQ(saved->getWatchType(), (WatchDirective::Pair{0, "1"}));
  page = browser.get("/log").content;
  EXPECT_TRUE(has(page,
                  "<td><span class='success'>LR</span></td><td>GenericLog</td>"
                  "<td>Single Line</td>"))
      << page;
  // The saved watch's reader lists its files at once.
  EXPECT_TRUE(has(page, (logs / "a.log").string() + ","));
  // A comma follows each file in the list, so the searched text is a listed file and not merely
  // the watched path. The third file lies in the same folder but does not match *.log, so it must
  // not appear.
  EXPECT_TRUE(has(page, (logs / "b.log").string() + ","));
  EXPECT_FALSE(has(page, "c.txt"));
  EXPECT_TRUE(has(page, kPending));
  EXPECT_TRUE(has(page, "Log configuration updated successfully"));

  // The buttons of a row carry the watch's uuid in their names, as in "modify-" followed by the
  // uuid, so the posts below need it to address this row.
  const std::string uuid = saved->getUuid();
  EXPECT_EQ(browser.post("/log", {{"modify-" + uuid, "Modify"}}).location, "/setlog");
  // No path is posted here and the save still succeeds, while the next test has an empty path
  // refused. A field left out of the post is thus treated differently from one sent empty.
  rep = browser.post("/setlog", {{"multiline", "1"},
                                 {"multiline_input", "3"},
                                 {"ui_ChangeConfiguration", "Change Configuration"}});
  EXPECT_EQ(rep.location, "/log");
  ASSERT_EQ(console.logs().getWatchDirectives().size(), 1u);
  // The same uuid in a list that still has one entry shows that the change replaced the watch in
  // place and did not add a second one.
  EXPECT_EQ(console.logs().getWatchDirectives()[0]->getUuid(), uuid);
  EXPECT_TRUE(has(browser.get("/log").content, "<td>Fixed (3)</td>"));

  EXPECT_EQ(browser.post("/log", {{"delete-" + uuid, "Delete"}}).location, "/log");
  EXPECT_TRUE(console.logs().getWatchDirectives().empty());
  page = browser.get("/log").content;
  EXPECT_TRUE(has(page, "The log monitor has been removed"));
  EXPECT_TRUE(has(page, kPending));
}

struct RefusedWatch {
  const char* name;
  Fields fields;
  // Written as the page holds it, after escaping, so a quotation mark around a field's label
  // appears as &#39; in the expected text.
  std::string message;
  std::string shown;  // a posted value the form shows again
};

TEST_F(LogPages, RefusedSavesComeBackWithTheirMessageAndThePostedValues) {
  const auto logs = folder("logs", {"a.log"});
  const std::string path = logs.string() + "/*.log";
  // Each case breaks one rule and leaves the other posted fields acceptable, so the message can
  // only come from that field. For the line count the range is 1 to 65535, and the cases take 0
  // just below it and 70000 above it.
  const std::vector<RefusedWatch> cases = {
      {"CustomWithoutName",
       {{"str_log_type", "12"}, {"custom_log_type", ""}, {"str_log_name", path}},
       "Custom event name cannot be empty",
       "<option value=\"12\" selected>"},
      {"NoFixedLines",
       {{"multiline", "1"}, {"multiline_input", "0"}, {"str_log_name", path}},
       "Give valid numeric value between (1-65535) for &#39;Fixed number of "
       "lines&#39;",
       "id=\"multiline_1\" value=\"1\" checked"},
      {"TooManyFixedLines",
       {{"multiline", "1"}, {"multiline_input", "70000"}, {"str_log_name", path}},
       "Give valid numeric value between (1-65535) for &#39;Fixed number of "
       "lines&#39;",
       "value=\"70000\""},
      {"EmptySeparator",
       {{"multiline", "2"}, {"multiline_input", ""}, {"str_log_name", path}},
       "No or invalid input given for &#39;Line separating events&#39;",
       "id=\"multiline_2\" value=\"2\" checked"},
      {"EmptyPath",
       {{"str_log_name", ""}, {"str_log_format", "app*.log"}},
       "&#39;Log File or Directory&#39; must contain 1-1023 characters",
       "value=\"app*.log\""},
      {"NoFiles",
       {{"directory_files_options", "3"}, {"number_of_files", "0"}, {"str_log_name", path}},
       "number_of_files",
       "id=\"directory_files_options_3\" value=\"3\" checked"},
  };
  Console console;
  for (const RefusedWatch& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh session for each case keeps the messages and half-filled form of the case before out
    // of the page. The Console is shared, so the check for an empty watch list at the end of each
    // round covers all the cases so far.
    Browser browser(console);
    browser.post("/log", {{"ui_add", "Add"}});
    Fields fields = test.fields;
    fields.emplace_back("ui_ChangeConfiguration", "Change Configuration");
    EXPECT_EQ(browser.post("/setlog", fields).location, "/setlog");
    const std::string page = browser.get("/setlog").content;
    EXPECT_TRUE(has(page, test.message)) << page;
    EXPECT_TRUE(has(page, test.shown)) << page;
    EXPECT_TRUE(has(page, "service-action.applied"));
    EXPECT_TRUE(console.logs().getWatchDirectives().empty());
  }
  // The bounds themselves are accepted.
  Browser browser(console);
  browser.post("/log", {{"ui_add", "Add"}});
  EXPECT_EQ(browser
                .post("/setlog", {{"multiline", "1"},
                                  {"multiline_input", "65535"},
                                  {"str_log_name", path},
                                  {"ui_ChangeConfiguration", "Change Configuration"}})
                .location,
            "/log");
  // Exactly one watch: the accepted one. None of the refused saves before it left anything in the
  // list.
  EXPECT_EQ(console.logs().getWatchDirectives().size(), 1u);
}

TEST_F(LogPages, MatchedFileNamesAreShownAsText) {
  const auto logs = folder("hostile", {kHostileName, "plain.log"});
  Console console;
  Browser browser(console);
  browser.post("/log", {{"ui_add", "Add"}});
  // Folder and pattern go in separate fields here, whereas the first test put the pattern at the
  // end of the path. The file names read from the folder then reach the list page.
  browser.post("/setlog", {{"str_log_name", logs.string()},
                           {"str_log_format", "*.log"},
                           {"ui_ChangeConfiguration", "Change Configuration"}});
  const std::string page = browser.get("/log").content;
  EXPECT_TRUE(has(page, kHostileShown)) << page;
  // The escaped name alone would not be enough, because a page that also printed the name raw
  // somewhere else would still run its script.
  EXPECT_FALSE(has(page, "<img src=x"));
}

// A watch and a filter from the agent's group policy.
void seedPolicyEntries() {
  // The entries are built as objects and written with toString, so the seeded text follows the
  // stored format without the test spelling it out.
  WatchDirective watch;
  watch.set(0, {0, ""}, {0, "1"}, {0, "1"}, "/var/log/policy", "*.log");
  watch.setState(Vexlo::EntityState::Active);
  Filter first;
  first.setMatch("policy*", false);
  first.setState(Vexlo::EntityState::Active);
  // The copy has the first filter's uuid as well, so it needs a new one; otherwise the uuid in a
  // button's name would not tell the two rows apart. Two filters are needed so that a move has a
  // neighbour to swap with.
  Filter second = first;
  second.setUuid(Vexlo::generateUuid());
  vexlo_test::seedRegistry(kAgentPolicy, "Log", {{"Log1", watch.toString()}});
  vexlo_test::seedRegistry(kAgentPolicy, "Filter",
                           {{"Filter1", first.toString()}, {"Filter2", second.toString()}});
}

TEST_F(LogPages, PolicyEntriesCannotBeChangedWhateverIsPosted) {
  // Seeded before the Console is made, because its configuration is loaded only once, during
  // construction.
  seedPolicyEntries();
  Console console;
  ASSERT_EQ(console.logs().getWatchDirectives().size(), 1u);
  ASSERT_EQ(console.logs().getFilters().size(), 2u);
  const std::string watch = console.logs().getWatchDirectives()[0]->getUuid();
  const std::string filter = console.logs().getFilters()[0]->getUuid();
  const std::string later = console.logs().getFilters()[1]->getUuid();
  Browser browser(console);
  const std::string list = browser.get("/log").content;
  EXPECT_TRUE(has(list, "value=\"Delete\"disabled")) << list;
  EXPECT_TRUE(has(list, "fa-exclamation-triangle'></i>AGP</span>"));
  const std::string filters = browser.get("/filter").content;
  EXPECT_TRUE(has(filters, "id=\"movedown-" + filter + "\" value=\"Down\"disabled")) << filters;
  EXPECT_TRUE(has(filters, "id=\"ui_add\" value=\"Add\"disabled"));

  // A disabled button only stops the browser, so the same requests are now posted directly. The
  // move down of the first filter and the move up of the second would each swap the pair if
  // honoured, and the check of the first uuid after every post catches both.
  const std::vector<std::pair<std::string, Fields>> posts = {
      {"/log", {{"delete-" + watch, "Delete"}}},     {"/log", {{"modify-" + watch, "Modify"}}},
      {"/filter", {{"delete-" + filter, "Delete"}}}, {"/filter", {{"modify-" + filter, "Modify"}}},
      {"/filter", {{"movedown-" + filter, "Down"}}}, {"/filter", {{"moveup-" + later, "Up"}}},
  };
  for (const auto& [path, fields] : posts) {
    SCOPED_TRACE(fields[0].first);
    const auto rep = browser.post(path, fields);
    // A refused request leads back to the list it came from. An accepted Modify would have gone on
    // to the form page instead.
    EXPECT_EQ(rep.location, path);
    // "/log" gives its policy notice through the banner's replace, which drops the one-shot
    // messages of the request before; the filter list keeps them.
    if (path == "/filter") {
      EXPECT_TRUE(has(browser.get(path).content, Vexlo::AgentModule::kReadOnlyText));
    }
    EXPECT_EQ(console.logs().getWatchDirectives().size(), 1u);
    ASSERT_EQ(console.logs().getFilters().size(), 2u);
    EXPECT_EQ(console.logs().getFilters()[0]->getUuid(), filter);
  }
}

std::string storedText(const std::string& section, const std::string& name) {
  return vexlo_test::storedRegistryText(kLocal, section, name);
}

// A stored watch the module does not load (malformed, or after a gap) is listed with why, and
// can be deleted there; the save closes the deleted one's place.
TEST_F(LogPages, AWatchTheModuleDoesNotLoadIsListedWithWhyAndCanBeDeleted) {
  const auto stored_watch = [](const std::string& folder) {
    WatchDirective directive;
    directive.set(0, {0, ""}, {0, "1"}, {0, "1"}, folder, "*.log");
    directive.setState(Vexlo::EntityState::Active);
    return directive;
  };
  const WatchDirective first = stored_watch("/var/log/first");
  const WatchDirective third = stored_watch("/var/log/third");
  const WatchDirective fifth = stored_watch("/var/log/fifth");
  vexlo_test::seedRegistry(kLocal, "Log",
                           {{"Log1", first.toString()},
                            {"Log2", "not a watch <b>"},
                            {"Log3", third.toString()},
                            {"Log5", fifth.toString()}});
  Console console;
  // Log1 and Log3 are loaded. The malformed Log2 is passed over and reading goes on after it, but
  // the missing Log4 ends it, so Log5 is left out although its text is well formed.
  ASSERT_EQ(console.logs().getWatchDirectives().size(), 2u);
  Browser browser(console);
  std::string list = browser.get("/log").content;
  EXPECT_TRUE(has(list, "Log2 is not loaded: ")) << list;
  EXPECT_TRUE(has(list, "not a watch &lt;b&gt;")) << list;
  EXPECT_TRUE(has(list, "Log5 is not loaded: it follows a gap at Log4"))
      << list;
  // This entry never became a watch with a uuid, so its button is named after the registry value
  // that holds it.
  EXPECT_TRUE(has(list, "name=\"delete-stored:Log2\"")) << list;
  EXPECT_TRUE(has(list, "/var/log/third"));

  EXPECT_EQ(browser.post("/log", {{"delete-stored:Log2", "Delete"}}).location, "/log");
  list = browser.get("/log").content;
  EXPECT_FALSE(has(list, "Log2 is not loaded")) << list;
  EXPECT_TRUE(has(list, "The log monitor has been removed"));
  ASSERT_TRUE(console.settings().save());
  // The save numbers the loaded watches anew from 1: the first stays Log1, the third moves from
  // Log3 to Log2, and Log3 is removed so that no stale copy remains.
  EXPECT_EQ(storedText("Log", "Log1"), first.toString());
  EXPECT_EQ(storedText("Log", "Log2"), third.toString());
  EXPECT_EQ(storedText("Log", "Log3"), "<none>");
  // Still after a gap: still listed with why, to be deleted there.
  EXPECT_EQ(storedText("Log", "Log5"), fifth.toString());
}

// The filter list's rows: the search term and the order button of each, in list
// order.
std::vector<std::pair<std::string, std::string>> filterRows(const std::string& page) {
  std::vector<std::pair<std::string, std::string>> rows;
  // Captures the term cell and the first button after it. The term is returned as the page holds
  // it, so a posted ^x<y'$ comes back as ^x&lt;y&#39;$; since escaping leaves no angle bracket in
  // it, [^<]* takes the whole cell. A row that does not fit the pattern is skipped, which makes
  // the comparison of the lists fail.
  const std::regex row(
      "severity-text\">[A-Z]+</td><td>[A-Za-z]+</td><td>([^<]*)</td><td>"
      "<input[^>]*value=\"(Up|Down)\"");
  for (std::sregex_iterator at(page.begin(), page.end(), row), end; at != end; ++at) {
    rows.emplace_back((*at)[1], (*at)[2]);
  }
  return rows;
}

TEST_F(LogPages, FiltersAreAddedOrderedAndCheckedAsTheyAreSaved) {
  Console console;
  // getFilters gives the live list, so this removes the default filter directly and the test
  // starts from an empty one.
  console.logs().getFilters().clear();
  Browser browser(console);
  std::string page = browser.get("/filter").content;
  EXPECT_TRUE(has(page, "There are no current log filters active."));
  EXPECT_TRUE(has(page, "Events will not be generated until a matching filter is configured."));
  EXPECT_TRUE(has(page, "name=\"filter_count\"  id=\"filter_count\"  value=\"0\""));

  // Goes through the list's Add button every time, so each filter starts from a new form. The
  // fields are taken by value because the submit button is appended to them.
  const auto add = [&](Fields fields) {
    EXPECT_EQ(browser.post("/filter", {{"ui_add", "Add"}}).location, "/setfilter");
    fields.emplace_back("ui_ChangeConfiguration", "Change Configuration");
    return browser.post("/setfilter", fields);
  };
  browser.post("/filter", {{"ui_add", "Add"}});
  page = browser.get("/setfilter").content;
  EXPECT_TRUE(has(page, "name=\"str_match\"  id=\"str_match\"  value=\"*\"")) << page;
  EXPECT_TRUE(has(page, "id=\"str_match_type_0\" value=\"0\" checked"));

  EXPECT_EQ(add({{"str_match", "*"}}).location, "/filter");
  ASSERT_EQ(console.logs().getFilters().size(), 1u);
  // The wildcard is turned into an expression anchored at both ends, with the asterisk as .*
  // inside it.
  EXPECT_EQ(console.logs().getFilters()[0]->expression().str(), "^.*$");
  EXPECT_EQ(add({{"str_match", "a.b[1]"}, {"str_match_type", "1"}}).location, "/filter");
  EXPECT_EQ(add({{"str_match", "^x<y'$"}, {"dw_regex", "1"}, {"SyslogAlertLevel", "6"}}).location,
            "/filter");
  ASSERT_EQ(console.logs().getFilters().size(), 3u);
  const Filter& third = *console.logs().getFilters()[2];
  // One posted level sets the entries 1 to 3 together. Entry 0 has a field of its own, which the
  // Modify test posts as VexloAlertLevel.
  EXPECT_EQ(third.getCriticalities()[1], 6);
  EXPECT_EQ(third.getCriticalities()[2], 6);
  EXPECT_EQ(third.getCriticalities()[3], 6);
  // Without dw_regex, the dot and brackets stand for themselves. The literal text "a.b[1]" matches
  // and is dropped by this excluding filter, while "aXb1", which the same term would match as a
  // regular expression, is left undecided.
  EXPECT_TRUE(console.logs().getFilters()[1]->match("a.b[1]") == Filter::kDropped);
  EXPECT_TRUE(console.logs().getFilters()[1]->match("aXb1") == Filter::kUndecided);

  page = browser.get("/filter").content;
  // The first row offers Down and each later row Up, so any two neighbours can be swapped from one
  // of their rows.
  EXPECT_EQ(filterRows(page), (std::vector<std::pair<std::string, std::string>>{
                                  {"*", "Down"}, {"a.b[1]", "Up"}, {"^x&lt;y&#39;$", "Up"}}))
      << page;
  const std::string second = console.logs().getFilters()[1]->getUuid();
  EXPECT_EQ(browser.post("/filter", {{"moveup-" + second, "Up"}}).location, "/filter");
  EXPECT_EQ(console.logs().getFilters()[0]->getUuid(), second);
  EXPECT_TRUE(has(browser.get("/filter").content, kPending));

  // A regular expression that does not compile: refused, with the wildcard
  // reading offered.
  auto rep = add({{"str_match", "*.exe("}, {"dw_regex", "1"}});
  EXPECT_EQ(rep.location, "/setfilter");
  page = browser.get("/setfilter").content;
  // The offer is the wildcard reading of the refused term: the asterisk becomes .*, the dot and
  // the parenthesis are escaped, and anchors are added, so *.exe( turns into ^.*\.exe\($.
  EXPECT_TRUE(has(page, "Do you mean this &#39;^.*\\.exe\\($&#39; in Regular Expression?")) << page;
  EXPECT_TRUE(has(page, "service-action.applied"));
  EXPECT_EQ(console.logs().getFilters().size(), 3u);
}

TEST_F(LogPages, ARepostedFilterFormLeavesTheStoredFilterInStep) {
  Console console;
  Browser browser(console);
  browser.post("/filter", {{"ui_add", "Add"}});
  // The token is read once and sent with both posts below, as a browser does when the user goes
  // back to the old page and submits it again.
  const std::string nonce = nonceOf(browser.get("/setfilter").content);
  const auto send = [&](const std::string& term) {
    return browser.postWithToken("/setfilter", nonce,
                                 {{"str_match", term},
                                  {"dw_regex", "1"},
                                  {"ui_ChangeConfiguration", "Change Configuration"}});
  };
  EXPECT_EQ(send("^kept$").location, "/filter");
  // A reference to the live list, so that back() after the second post shows the state at that
  // time. The pointer copied next allows a check that the filter is still the same object.
  const auto& filters = console.logs().getFilters();
  const std::shared_ptr<Filter> stored = filters.back();
  // The old form again (Back, then submit), with a term that does not compile.
  EXPECT_EQ(send("(").location, "/setfilter");
  EXPECT_EQ(filters.back(), stored);
  // The text and the compiled expression are checked separately. If the new text were stored
  // before it was compiled, the filter would show "(" while still matching by ^kept$.
  EXPECT_EQ(stored->getMatchText(), "^kept$");
  EXPECT_EQ(stored->expression().str(), "^kept$");
}

// A stored watch or filter for the texts table: `watch` set with these, or `filter` matching
// `match`; each active.
std::shared_ptr<WatchDirective> storedWatch(const WatchDirective::Pair& log,
                                            const WatchDirective::Pair& line,
                                            const WatchDirective::Pair& files,
                                            const std::string& folder, const std::string& format) {
  auto watch = std::make_shared<WatchDirective>();
  // The line type comes before the files here, but set takes the watch type first and the line
  // type after it, so the two are swapped in this call. Both are the same Pair type, and the
  // compiler would not notice a mix-up.
  watch->set(0, log, files, line, folder, format);
  watch->setState(Vexlo::EntityState::Active);
  return watch;
}

std::shared_ptr<Filter> storedFilter(const std::string& match, bool regex) {
  auto filter = std::make_shared<Filter>();
  filter->setMatch(match, regex);
  filter->setState(Vexlo::EntityState::Active);
  return filter;
}

// Texts the user does not change stay as stored, byte for byte, through a Modify posted as a
// browser sends the form with another change, and a filter's through a move: at and over each
// field's length, with a character of two bytes across it, with bytes the form refuses in what is
// typed (a TAB) or a browser drops (a line break).
TEST_F(LogPages, UnchangedTextsStayAsStoredThroughAModifyAndAMove) {
  const std::string e_acute = "\xC3\xA9";
  const WatchDirective::Pair single{0, "1"};
  const WatchDirective::Pair generic{0, ""};
  const auto base = root_.path() / "logs";
  std::filesystem::create_directories(base);
  // Exactly one of the two pointers is set in each case, and the loop tells a watch case from a
  // filter case by whether the watch is null.
  struct Case {
    const char* name;
    const char* field;  // that shows the text
    std::shared_ptr<WatchDirective> watch;
    std::shared_ptr<Filter> filter;
  };
  // The lengths put a two-byte character across the byte limit. In the separator, 1022 letters are
  // followed by bytes 1023 and 1024 of the accented one, against a limit of 1023. In the filter,
  // the asterisk and 510 letters make 511 bytes, so the character takes bytes 512 and 513, against
  // a limit of 512.
  const std::vector<Case> cases = {
      {"PathAtTheLength", "str_log_name",
       storedWatch(generic, single, single, vexlo_test::deepFolder(base, 1023, ""), "*.log"),
       nullptr},
      {"PathCharacterAcrossTheLength", "str_log_name",
       storedWatch(generic, single, single,
                   vexlo_test::deepFolder(base, 1044, e_acute + std::string(20, 'd')), "*.log"),
       nullptr},
      {"PathWithATabAndALineBreak", "str_log_name",
       storedWatch(generic, single, single, base.string() + "/a\tb\nc", "*.log"), nullptr},
      {"FormatOverTheLength", "str_log_format",
       storedWatch(generic, single, single, base.string(), std::string(1100, 'f') + "*.log"),
       nullptr},
      {"SeparatorCharacterAcrossTheLength", "multiline_input",
       storedWatch(generic, {2, std::string(1022, 's') + e_acute + "t"}, single, base.string(),
                   "*.log"),
       nullptr},
      {"CustomNameOverTheLength", "custom_log_type",
       storedWatch({12, std::string(1100, 'c')}, single, single, base.string(), "*.log"), nullptr},
      {"FileCountOverTheLength", "number_of_files",
       storedWatch(generic, single, {3, "000012"}, base.string(), "*.log"), nullptr},
      {"MatchAtTheLength", "str_match", nullptr, storedFilter(std::string(512, 'm'), false)},
      {"MatchCharacterAcrossTheLength", "str_match", nullptr,
       storedFilter("*" + std::string(510, 'm') + e_acute + "n*", false)},
      {"ExpressionOverTheLength", "str_match", nullptr,
       storedFilter("^" + std::string(700, 'r') + "$", true)},
      {"MatchWithATab", "str_match", nullptr, storedFilter("*a\tb*", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an empty store, so entries saved by the case before are not loaded again. The
    // folder that the watches name stays in the fixture's root.
    vexlo_test::TempStateRoot root;
    seedSettings();
    const bool watch = c.watch != nullptr;
    const std::string section = watch ? "Log" : "Filter";
    const std::string list = watch ? "/log" : "/filter";
    const std::string form = watch ? "/setlog" : "/setfilter";
    const std::string uuid = watch ? c.watch->getUuid() : c.filter->getUuid();
    const auto other = storedFilter("other*", false);
    // The change posted with the texts: comments kept, or the native level.
    std::string changed;
    if (watch) {
      // The expected text comes from a copy that keeps the uuid and differs only in the first
      // argument of set. Comparing whole stored strings then shows that the one posted change was
      // made and nothing else moved.
      WatchDirective expected = *c.watch;
      expected.set(1, expected.getLogType(), expected.getWatchType(), expected.getLineType(),
                   expected.getDirFilter(), expected.getFileFilter());
      expected.setState(Vexlo::EntityState::Active);
      changed = expected.toString();
      vexlo_test::seedRegistry(kLocal, section, {{"Log1", c.watch->toString()}});
    } else {
      Filter expected = *c.filter;
      expected.setCriticalities({3, 4, 4, 4, 0, 1});
      expected.setState(Vexlo::EntityState::Active);
      changed = expected.toString();
      vexlo_test::seedRegistry(kLocal, section,
                               {{"Filter1", c.filter->toString()}, {"Filter2", other->toString()}});
    }
    Console console;
    Browser browser(console);
    ASSERT_EQ(browser.post(list, {{"modify-" + uuid, "Modify"}}).location, form);
    const std::string page = browser.get(form).content;
    // These are the texts as a browser would send them, which need not equal the stored ones: the
    // path with a line break comes back without it. The save must still recognise such a text as
    // unchanged and keep the stored bytes.
    Fields sent = vexlo_test::sentTextInputs(page);
    if (watch) {
      sent.emplace_back("send_comments", "on");
    } else {
      sent.emplace_back("VexloAlertLevel", "3");
      // A browser sends a checkbox only when it is ticked, so the field is added just for filters
      // stored as regular expressions. Left out there, it would ask for the wildcard reading of
      // the term.
      if (c.filter->isRegex()) {
        sent.emplace_back("dw_regex", "on");
      }
    }
    sent.emplace_back("ui_ChangeConfiguration", "Change Configuration");
    EXPECT_EQ(browser.postWithToken(form, nonceOf(page), sent).location, list)
        << browser.get(form).content;
    ASSERT_TRUE(console.settings().save());
    EXPECT_EQ(storedText(section, section + "1"), changed);
    if (!watch) {
      // Moving the other filter up pushes the tested one down to Filter2, which is where the last
      // check of this loop looks for it.
      EXPECT_EQ(browser.post(list, {{"moveup-" + other->getUuid(), "Up"}}).location, list);
      ASSERT_TRUE(console.settings().save());
      EXPECT_EQ(storedText(section, "Filter1"), other->toString());
      EXPECT_EQ(storedText(section, "Filter2"), changed);
    }

    // The text changed, one character longer: refused, with the field named.
    ASSERT_EQ(browser.post(list, {{"modify-" + uuid, "Modify"}}).location, form);
    const std::string again = browser.get(form).content;
    const Fields shown = vexlo_test::sentTextInputs(again);
    // Once the text differs from the one shown, it counts as typed and the field's rules apply:
    // 512 letters plus one make 513 and are too long, and the short term with a TAB is refused for
    // that character.
    EXPECT_EQ(browser
                  .postWithToken(form, nonceOf(again),
                                 vexlo_test::withChanges(
                                     shown, {{c.field, vexlo_test::valueOf(shown, c.field) + "z"},
                                             {"ui_ChangeConfiguration", "Change Configuration"}}))
                  .location,
              form);
    EXPECT_TRUE(has(browser.get(form).content, std::string(c.field) + ": ")) << c.field;
    ASSERT_TRUE(console.settings().save());
    EXPECT_EQ(storedText(section, watch ? "Log1" : "Filter2"), changed);
  }
}

// A field takes as many characters as the browser lets a user type, whatever their bytes: the
// length the field names, in two-byte characters, is stored; one more is refused with the field
// named.
TEST_F(LogPages, AFieldTakesItsLengthInCharactersNotBytes) {
  const std::string e_acute = "\xC3\xA9";
  const auto repeated = [&](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      text += e_acute;
    }
    return text;
  };
  const auto logs = folder("logs", {});
  Console console;
  // Removes the default filter, so that the count of one at the end can only be the filter stored
  // by this test.
  console.logs().getFilters().clear();
  struct Case {
    const char* list;
    const char* field;
    std::size_t length;
    Fields others;
  };
  for (const Case& c :
       std::vector<Case>{{"/log", "str_log_format", 1023, {{"str_log_name", logs.string()}}},
                         {"/filter", "str_match", 512, {}}}) {
    SCOPED_TRACE(c.field);
    // Builds the form's path from the list's: "/log" without its slash, after "/set", gives
    // "/setlog".
    const std::string form = "/set" + std::string(c.list).substr(1);
    Browser browser(console);
    for (const std::size_t length : {c.length, c.length + 1}) {
      ASSERT_EQ(browser.post(c.list, {{"ui_add", "Add"}}).location, form);
      Fields fields = c.others;
      // The closing asterisk counts as one of the characters. At 1023 characters that is 1022
      // accented ones and the asterisk, 2045 bytes in all, which a limit counted in bytes would
      // refuse.
      fields.emplace_back(c.field, repeated(length - 1) + "*");
      fields.emplace_back("ui_ChangeConfiguration", "Change Configuration");
      EXPECT_EQ(browser.post(form, fields).location, length == c.length ? c.list : form);
    }
    // The longer text was posted last, so the form now shows that refusal.
    EXPECT_TRUE(has(browser.get(form).content, std::string(c.field) + ": Number of characters"));
  }
  ASSERT_EQ(console.logs().getWatchDirectives().size(), 1u);
  EXPECT_EQ(console.logs().getWatchDirectives()[0]->getFileFilter(), repeated(1022) + "*");
  ASSERT_EQ(console.logs().getFilters().size(), 1u);
  EXPECT_EQ(console.logs().getFilters()[0]->getMatchText(), repeated(511) + "*");
}

TEST_F(LogPages, ModifyOfAFilterDeletedElsewhereReturnsToTheList) {
  Console console;
  Browser first(console);
  Browser second(console);
  ASSERT_FALSE(console.logs().getFilters().empty());
  const std::string uuid = console.logs().getFilters()[0]->getUuid();
  // A second filter keeps the list from being empty (whose own warning would replace the one
  // looked for).
  console.logs().addFilter(std::make_shared<Filter>());
  EXPECT_EQ(first.post("/filter", {{"modify-" + uuid, "Modify"}}).location, "/setfilter");
  EXPECT_EQ(second.post("/filter", {{"delete-" + uuid, "Delete"}}).location, "/filter");
  // The form was opened while the filter still existed, but the other session has deleted it
  // since. Asking for the form now leads back to the list with a notice, and no form is shown for
  // a filter that is gone.
  EXPECT_EQ(first.get("/setfilter").location, "/filter");
  EXPECT_TRUE(has(first.get("/filter").content, Vexlo::AgentModule::kSessionInvalidText));
}

TEST_F(LogPages, WithoutTheModuleThereAreNoPagesAndNoMenuEntry) {
  Console console(false);
  for (const char* path : {"/log", "/setlog", "/filter", "/setfilter"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(answer(console.site(), consoleRequest(path)).status, 404);
  }
  // The latest-events page belongs to the site and not to the module, so it is still served and
  // has to leave out the module's entry and link.
  const std::string page = answer(console.site(), consoleRequest("/eventlog")).content;
  EXPECT_FALSE(has(page, "Log Audit"));
  EXPECT_FALSE(has(page, "href=\"/log\""));
}

TEST_F(LogPages, TheSiblingWarningNeedsTheSiblingsKeyAndItsImportedSettings) {
  constexpr char kSibling[] = "An Lumbra installation currently exists.";
  struct Case {
    const char* name;
    bool installed;
    bool imported;
  };
  // All four combinations are tried, and the warning may appear only in the last. The fresh root
  // in each round keeps a key seeded in one case from being seen by the next.
  for (const Case& test : {Case{"Neither", false, false}, Case{"OnlyInstalled", true, false},
                           Case{"OnlyImported", false, true}, Case{"Both", true, true}}) {
    SCOPED_TRACE(test.name);
    vexlo_test::TempStateRoot root;
    seedSettings();
    if (test.installed) {
      // An empty list of values is given, so it is the key's presence that counts as installed and
      // not anything stored in it.
      vexlo_test::seedRegistry("SOFTWARE\\Quorvane", "Lumbra", {});
    }
    vexlo_test::seedRegistryNumbers(kLocal, "Config",
                                    {{"LumbraImportComplete", test.imported ? 1u : 0u}});
    Console console;
    Browser browser(console);
    for (const char* path : {"/log", "/filter"}) {
      EXPECT_EQ(has(browser.get(path).content, kSibling), test.installed && test.imported) << path;
    }
  }
}

TEST_F(LogPages, TheModuleMenuListsEveryModuleInItsOrderWithOnlyTheViewSelected) {
  Console console(true, true);
  const std::string page = answer(console.site(), consoleRequest("/eventlog?LogAudit")).content;
  std::vector<std::string> entries;
  // Captures the view's name and the class after "btn ", which is empty for an entry that is not
  // selected. The expected list therefore has "FIM:" with nothing after the colon and
  // "LogAudit:selected" for the view asked for.
  const std::regex entry("<a href=\"\\?([A-Za-z]+)\" class=\"btn ([a-z]*)\">");
  for (std::sregex_iterator at(page.begin(), page.end(), entry), end; at != end; ++at) {
    entries.push_back((*at)[1].str() + ":" + (*at)[2].str());
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"EventLog:", "LogAudit:selected", "FIM:", "RIM:"}))
      << page;
}

std::shared_ptr<Event> logEvent(const std::string& line, bool sent = true) {
  // The host name holds a quotation mark and an angle bracket, so that the table's host column is
  // checked for escaping along with the event's text.
  auto event = std::make_shared<Event>("GenericLog", "/var/log/app.log", line,
                                       Vexlo::Event::Criticalities{4, 4, 4, 4, 0, 1}, "host's<");
  if (sent) {
    event->setSent();
  }
  return event;
}

TEST_F(LogPages, LatestEventsNewestFirstSentOnlyAndNewOnce) {
  Console console;
  auto& handlers = console.site();
  const auto table = [&] { return answer(handlers, consoleRequest("/eventlog?LogAudit")).content; };
  // Started but paused (no destination took events yet).
  EXPECT_TRUE(has(table(), "No events will be generated. Please check network destinations."));
  console.driver().resume();
  EXPECT_TRUE(has(table(), "No events are currently available"));

  // An event no destination took yet: in the buffer, never shown.
  Vexlo::recordLatestEvent(console.service().getEventBuffers(), "LogAudit",
                           logEvent("not delivered", false));
  for (int n = 1; n <= 21; ++n) {
    Vexlo::recordLatestEvent(console.service().getEventBuffers(), "LogAudit",
                             logEvent("line " + std::to_string(n) + " it's <b>"));
  }
  // Fetched once and kept for all the checks below, because showing the events uses up their mark
  // as new.
  std::string page = table();
  EXPECT_EQ(count(page, "<tr class=\"is-new row-CRITICAL\">"), 20u) << page;
  EXPECT_FALSE(has(page, "not delivered"));
  EXPECT_FALSE(has(page, "line 1 "));
  EXPECT_LT(page.find("line 21 it&#39;s &lt;b&gt;"), page.find("line 2 it&#39;s &lt;b&gt;"));
  EXPECT_TRUE(has(page, "<td>host&#39;s&lt;</td>"));
  EXPECT_FALSE(has(page, "<b>"));
  // The second request lists the same twenty rows, now without the mark; the class attribute keeps
  // its leading space where the mark stood.
  page = table();
  EXPECT_EQ(count(page, "is-new"), 0u);
  EXPECT_EQ(count(page, "<tr class=\" row-CRITICAL\">"), 20u);
}

}  // namespace
}  // namespace LogAudit
