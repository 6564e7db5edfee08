// The integrity modules' pages over the real modules (configurations, drivers, latest-events
// buffers) and the agent's site, asked as the web server asks them, with one session cookie per
// browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/service/agent_service.h"
#include "VexloEventCollector/site/site_fixture.h"
#include "VexloEventCollector/site/windows_agent_web_site.h"
#include "fim/configuration.h"
#include "fim/driver.h"
#include "fim/integrity_event.h"
#include "fim/schedule.h"
#include "fim/web_handlers.h"
#include "oslayer/registry/registry.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexlo/pages/module_web_handlers.h"
#include "vexlo/platform/win_registry.h"
#include "vexloshared/vexlo/pages/console_forms.h"

namespace FIM {
namespace {

namespace fs = std::filesystem;
namespace reg = oslayer::registry;
using vexlo_test::Fields;
using vexlo_test::nonceOf;

// Tests seed the agent's own settings here, and read back from here what a save has written.
const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";
// The agent group policy layer of the settings version the integrity modules write.
const std::string kAgentPolicy = "SOFTWARE\\Policies\\Quorvane\\VexloWEC\\5.0.0.0";
constexpr char kPending[] = "Changes have been updated but not yet applied";
constexpr char kInvalidSession[] = "Your session has become invalid, please try again";

// The agent's site over a service with both integrity modules; `loaded` false leaves them in the
// service without starting them.
class Console {
 public:
  // The steps depend on each other. Buffers and modules are registered first, loadAll then starts
  // the modules if asked, and the site comes last because it takes the service, the configuration
  // and the makers. Since the settings are read while the members are built, a test has to seed
  // the registry before it makes a Console.
  explicit Console(bool loaded = true) {
    service_.registerEventBuffer<FileEvent>("FIM");
    service_.registerEventBuffer<RegistryEvent>("RIM");
    service_.registerModule("FIM", std::make_shared<FileDriver>(files_));
    service_.registerModule("RIM", std::make_shared<RegistryDriver>(keys_));
    if (loaded) {
      Vexlo::Loadable::loadAll(service_.getModules());
    }
    ModuleWebHandlerMakers makers;
    // The site is given ownership of the handlers; the test keeps a plain pointer to reach the
    // hooks for the clock and the scan status. It is taken before the move, which leaves handlers
    // null, and must not be used once the site is gone.
    makers.file = [this](auto module, auto& site, auto& buffers) {
      auto handlers = std::make_unique<FileWebHandlers>(std::move(module), site, buffers);
      file_pages_ = handlers.get();
      return std::unique_ptr<ModuleWebHandlers>(std::move(handlers));
    };
    makers.registry = [this](auto module, auto& site, auto& buffers) {
      auto handlers = std::make_unique<RegistryWebHandlers>(std::move(module), site, buffers);
      registry_pages_ = handlers.get();
      return std::unique_ptr<ModuleWebHandlers>(std::move(handlers));
    };
    site_ = std::make_unique<WindowsVexloAgentWebSite>(service_, configuration_, makers);
  }
  ~Console() {
    // The site goes first because it was built on the service and the configuration, and its pages
    // must not outlive the running modules. This body runs before any member is destroyed, so the
    // modules are unloaded while the service still exists.
    site_.reset();
    Vexlo::Loadable::unloadAll(service_.getModules());
  }
  WindowsVexloAgentWebSite& site() { return *site_; }
  FileConfiguration& files() { return *files_; }
  RegistryConfiguration& keys() { return *keys_; }
  Configuration& of(const std::string& list) {
    return list == "/fim" ? static_cast<Configuration&>(*files_) : *keys_;
  }
  vexlo_test::TestService& service() { return service_; }
  WindowsAgentConfiguration& settings() { return configuration_; }
  const fs::path& appData() const { return app_data_.path(); }
  FileWebHandlers& filePages() { return *file_pages_; }
  RegistryWebHandlers& registryPages() { return *registry_pages_; }

 private:
  vexlo_test::TempDir app_data_;
  WindowsAgentConfiguration configuration_;
  RegistryLayers layers_;
  std::shared_ptr<FileConfiguration> files_ = std::make_shared<FileConfiguration>(app_data_.path());
  std::shared_ptr<RegistryConfiguration> keys_ =
      std::make_shared<RegistryConfiguration>(app_data_.path());
  // The work is in the initializer. Members are built in the order they are declared, so the
  // layers and both module configurations already exist when the lambda registers and loads them,
  // and service_ below is handed a configuration that has been through its load. Moving this
  // declaration would break one side or the other.
  bool loaded_ = [this] {
    layers_.registerWith(configuration_);
    configuration_.addModuleConfiguration("FIM", files_);
    configuration_.addModuleConfiguration("RIM", keys_);
    return configuration_.load(0);
  }();
  vexlo_test::TestService service_{configuration_};
  FileWebHandlers* file_pages_ = nullptr;
  RegistryWebHandlers* registry_pages_ = nullptr;
  std::unique_ptr<WindowsVexloAgentWebSite> site_;
};

// One browser: its session cookie, taken on the module's list page, and forms posted with the
// token they carry.
class Browser : public vexlo_test::PageSession {
 public:
  // The first request brings the session cookie and a page with a form token, so a test can post
  // at once, to /rim as well.
  explicit Browser(Console& console) : PageSession(console.site()) { get("/fim"); }
};

bool has(const std::string& page, const std::string& text) {
  return page.find(text) != std::string::npos;
}

// The table row of the directive whose buttons carry `uuid`; empty when there is none.
std::string rowOf(const std::string& page, const std::string& uuid) {
  // Searches outwards from the delete button, back to the start of its row and on to its end; the
  // closing tag is not part of the result. Policy rows are found too, since their button is
  // disabled, not left out.
  const auto button = page.find("delete-" + uuid);
  if (button == std::string::npos) {
    return {};
  }
  const auto start = page.rfind("<tr>", button);
  return page.substr(start, page.find("</tr>", button) - start);
}

// A directive text of either kind, as the settings hold it.
std::string fileDirective(const std::string& dir_filter, const std::string& uuid,
                          const std::string& algorithm = "1") {
  // Ten criticalities make this the current form, and state=1 makes the directive active. An
  // algorithm of 0 reads as SHA256.
  return "type=0,alg=" + algorithm +
         ",criticality=2,4,4,4,0,1,0,0,0,0,schedule=@hourly,dirfilter=\"" + dir_filter +
         "\",filefilter=\"*\",exclusions=\"\",features=0,state=1,uuid=" + uuid;
}
std::string registryDirective(const std::string& path_filter, const std::string& uuid,
                              const std::string& algorithm = "1") {
  return "type=1,alg=" + algorithm +
         ",criticality=2,4,4,4,0,1,0,0,0,0,schedule=@hourly,regrootkey=\"HKEY_LOCAL_MACHINE\","
         "pathfilter=\"" +
         path_filter +
         "\",inclusions=\"*\",exclusions=\"\",features=0,"
         "state=1,uuid=" +
         uuid;
}

constexpr char kPolicyFile[] = "0a0a0a0a-1111-4111-8111-000000000001";
constexpr char kPolicyKey[] = "0a0a0a0a-1111-4111-8111-000000000002";
constexpr char kLocalFile[] = "0a0a0a0a-1111-4111-8111-000000000003";
constexpr char kLocalKey[] = "0a0a0a0a-1111-4111-8111-000000000004";

class ScanPages : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the seed is written with the temporary state
  // root already in place. gtest makes a new fixture object for every test, so each starts from a
  // fresh root with this one setting in it.
  ScanPages() { vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}}); }
  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir tree_;
};

TEST_F(ScanPages, AnEmptyListSaysSoAndOffersAdd) {
  Console console;
  Browser browser(console);
  for (const char* list : {"/fim", "/rim"}) {
    SCOPED_TRACE(list);
    const std::string page = browser.get(list).content;
    EXPECT_TRUE(has(page, "<tr><td colspan='8'>There are no current monitors active.</td></tr>"));
    EXPECT_TRUE(has(page, "name=\"fim_count\"  id=\"fim_count\"  value=\"0\"")) << page;
    EXPECT_TRUE(has(page, "name=\"ui_add\"")) << page;
  }
}

TEST_F(ScanPages, TheLayerOfEachDirectiveDecidesItsBadgeAndButtons) {
  vexlo_test::seedRegistry(kAgentPolicy, "FIM",
                           {{"FIM1", fileDirective(tree_.path().string() + "/*", kPolicyFile)}});
  vexlo_test::seedRegistry(kAgentPolicy, "RIM",
                           {{"RIM1", registryDirective("SOFTWARE\\Policy\\*", kPolicyKey)}});
  Console console;
  auto fallback = std::make_shared<FileScanDirective>();
  fallback->setFilters(0, tree_.path().string() + "/*", "*", "");
  // The origin text appears as it is in the row's cell, and such a directive keeps its buttons,
  // unlike the policy one.
  fallback->setOrigin("D");
  fallback->setState(Vexlo::EntityState::Active);
  console.files().addScanDirective(fallback);
  Browser browser(console);

  const std::string files = browser.get("/fim").content;
  const std::string policy = rowOf(files, kPolicyFile);
  EXPECT_TRUE(has(policy, "<span class='error'><i class='fa fa-exclamation-triangle'></i>AGP"))
      << policy;
  EXPECT_TRUE(has(policy, "value=\"Delete\"disabled")) << policy;
  EXPECT_TRUE(has(policy, "value=\"Modify\"disabled")) << policy;
  EXPECT_TRUE(has(rowOf(files, fallback->getUuid()), "<td>D</td>"));
  EXPECT_FALSE(has(rowOf(files, fallback->getUuid()), "disabled"));
  EXPECT_TRUE(has(rowOf(browser.get("/rim").content, kPolicyKey), "AGP</span>"));

  // Whatever a hand-made post presses, a policy directive stays as it is, and no form is opened.
  for (const auto& [list, uuid] : std::vector<std::pair<std::string, std::string>>{
           {"/fim", kPolicyFile}, {"/rim", kPolicyKey}}) {
    // Each policy directive gets two posts, a delete and a modify, although its buttons are
    // disabled, because the server must refuse by itself. A refused Modify leaves no form open, so
    // asking for the form page leads back to the list.
    for (const Fields& pressed :
         std::vector<Fields>{{{"delete-" + uuid, "Delete"}}, {{"modify-" + uuid, "Modify"}}}) {
      SCOPED_TRACE(pressed[0].first);
      EXPECT_EQ(browser.post(list, pressed).location, list);
      EXPECT_EQ(browser.get("/set" + list.substr(1)).location, list);
      // The policy layer's notice takes the banner's place on every list request.
      EXPECT_TRUE(has(browser.get(list).content,
                      "Displaying both local registry and GPO FIM configurations"));
      EXPECT_EQ(console.of(list).getScanDirectives().size(), list == "/fim" ? 2u : 1u);
    }
  }
}

TEST_F(ScanPages, ANewDirectiveWaitsForTheRestartLoadedOrNot) {
  // The save works on the configuration, not on the running module, so the result must be the same
  // when the modules were not started.
  for (const bool loaded : {true, false}) {
    SCOPED_TRACE(loaded);
    Console console(loaded);
    Browser browser(console);
    EXPECT_EQ(browser.post("/rim", {{"ui_add", "Add"}}).location, "/setrim");
    // The custom schedule is typed without CRON and its parentheses; the row shows it as CRON(15
    // 10 * * *).
    const auto saved =
        browser.post("/setrim", {{"schedule", "@custom"},
                                 {"custom_schedule", "15 10 * * *"},
                                 {"registryRootKeys", "HKEY_USERS"},
                                 {"str_file_name", "S-1-5-18\\Console\\*"},
                                 {"str_inc_format", "*"},
                                 {"ui_ChangeConfiguration", "Change Configuration"}});
    EXPECT_EQ(saved.location, "/rim");
    ASSERT_EQ(console.keys().getScanDirectives().size(), 1u);
    const auto directive =
        std::dynamic_pointer_cast<RegistryScanDirective>(console.keys().getScanDirectives()[0]);
    ASSERT_TRUE(directive);
    // 0x80000003 is the Windows value of HKEY_USERS, so this shows that the name chosen in the
    // form became the right handle.
    EXPECT_EQ(directive->getRootKey(), reg::KeyHandle{0x80000003});
    EXPECT_EQ(directive->getAlgorithm(), ScanDirective::SHA512);
    const std::string page = browser.get("/rim").content;
    const std::string row = rowOf(page, directive->getUuid());
    for (const char* part : {"<span class='success'>LR</span>", "<td>CRON(15 10 * * *)</td>",
                             "<td>HKEY_USERS</td>", "<td>-</td><td>Restart to Activate</td>"}) {
      EXPECT_TRUE(has(row, part)) << part << "\n" << row;
    }
    EXPECT_TRUE(has(page, kPending));
    EXPECT_TRUE(has(page, "RIM directive updated successfully"));
  }
}

TEST_F(ScanPages, TheNextScanCellFollowsTheDriversScanStatus) {
  vexlo_test::seedRegistry(kLocal, "FIM",
                           {{"FIM1", fileDirective(tree_.path().string() + "/*", kLocalFile)}});
  Console console;
  const auto utc_now = boost::posix_time::time_from_string("2026-05-04 10:00:00.250000");
  // A fixed clock makes the elapsed time exact: a start five seconds before it must read 00:00:05.
  console.filePages().setClockForTest([utc_now] { return utc_now; });
  ScanInfo reported;
  std::string asked;
  // The hook answers with whatever reported holds at that moment and notes the uuid asked for, so
  // one console serves all three states.
  console.filePages().setScanStatusForTest([&](const std::string& uuid, ScanInfo& info) {
    asked = uuid;
    info = reported;
  });
  Browser browser(console);
  // Cuts out the text of the cell before the one that begins with a span. With the cell's opening
  // tag at 100, the 13 characters of Not Scheduled start at 104, so end is 117 and the length is
  // 117 - 100 - 4 = 13. It rests on the column order: a change there makes the cut wrong.
  const auto next_scan = [&](const ScanInfo& info) {
    reported = info;
    const std::string row = rowOf(browser.get("/fim").content, kLocalFile);
    const auto end = row.rfind("</td><td><span");
    return row.substr(row.rfind("<td>", end) + 4, end - row.rfind("<td>", end) - 4);
  };
  ScanInfo idle;
  EXPECT_EQ(next_scan(idle), "Not Scheduled");
  EXPECT_EQ(asked, kLocalFile);
  ScanInfo scanning;
  // Status 1 is a running scan and uses its start time; status 2 is one held back by the scan
  // limit.
  scanning.status = 1;
  scanning.running_scan_start = utc_now - boost::posix_time::seconds(5);
  EXPECT_EQ(next_scan(scanning), "Scanning (Time: 00:00:05)");
  ScanInfo full;
  full.status = 2;
  EXPECT_EQ(next_scan(full), "Paused - maximum scan limit reached");
}

TEST_F(ScanPages, ASetAsideStoreIsNoticedOnItsListAfterARestart) {
  vexlo_test::seedRegistry(kLocal, "FIM",
                           {{"FIM1", fileDirective(tree_.path().string() + "/*", kLocalFile)}});
  vexlo_test::seedRegistry(kLocal, "RIM",
                           {{"RIM1", registryDirective("SOFTWARE\\Example\\*", kLocalKey)}});
  Console console(false);
  // What an earlier run set aside, as the modules start again.
  for (const auto& [folder, uuid] : {std::pair{"fim", kLocalFile}, std::pair{"rim", kLocalKey}}) {
    fs::create_directories(console.appData() / folder);
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the modules load. Each name is the directive's uuid plus .damaged, in a folder per
    // module.
    std::ofstream(console.appData() / folder / (std::string(uuid) + ".damaged")) << "damaged";
  }
  Vexlo::Loadable::loadAll(console.service().getModules());
  Browser browser(console);
  for (const auto& [list, uuid] : {std::pair{"/fim", kLocalFile}, std::pair{"/rim", kLocalKey}}) {
    SCOPED_TRACE(list);
    const std::string page = browser.get(list).content;
    EXPECT_TRUE(has(page, std::string(uuid) + ".damaged")) << page;
    EXPECT_TRUE(has(page, "was found damaged")) << page;
  }
}

TEST_F(ScanPages, UnanswerableBaseDirectoryListsAsMissing) {
  // A link to itself: the question below it fails with a loop, for any account; a folder of mode
  // 000 stops every account but the super-user.
  fs::create_symlink(tree_.path() / "loop", tree_.path() / "loop");
  // Both levels are made before the mode is taken away, since an ordinary account can create
  // nothing inside the closed folder afterwards.
  fs::create_directories(tree_.path() / "closed" / "inner");
  fs::permissions(tree_.path() / "closed", fs::perms::none);
  std::vector<std::string> filters = {(tree_.path() / "loop" / "inner" / "*").string()};
  if (::geteuid() != 0) {
    filters.push_back((tree_.path() / "closed" / "inner" / "*").string());
  }
  Console console;
  for (const std::string& filter : filters) {
    auto directive = std::make_shared<FileScanDirective>();
    directive->setFilters(0, filter, "*", "");
    console.files().addScanDirective(directive);
  }
  Browser browser(console);
  const auto rep = browser.get("/fim");
  // A path that cannot be examined must cost only its own cell, not the page: the list still
  // answers 200 with no redirect.
  EXPECT_EQ(rep.status, 200);
  EXPECT_TRUE(rep.location.empty());
  for (const auto& directive : console.files().getScanDirectives()) {
    EXPECT_TRUE(has(rowOf(rep.content, directive->getUuid()),
                    "<span class='warning'>Path does not exist</span>"));
  }
  // Opened again so that an ordinary account can empty the folder when the temporary tree is
  // removed.
  fs::permissions(tree_.path() / "closed", fs::perms::owner_all);
}

TEST_F(ScanPages, AButtonThePageDoesNotOfferChangesNothing) {
  vexlo_test::seedRegistry(kLocal, "RIM",
                           {{"RIM1", registryDirective("SOFTWARE\\Example\\*", kLocalKey)}});
  Console console;
  Browser browser(console);
  // Two posts use a known button name with a value the page does not offer, and the third presses
  // nothing. The server has to check name and value together, or the first would delete the
  // directive.
  for (const Fields& pressed : std::vector<Fields>{
           {{"delete-" + std::string(kLocalKey), "Explode"}}, {{"ui_add", "Explode"}}, {}}) {
    const auto rep = browser.post("/rim", pressed);
    EXPECT_EQ(rep.status, 302);
    EXPECT_EQ(rep.location, "/rim");
    EXPECT_EQ(console.keys().getScanDirectives().size(), 1u);
    EXPECT_FALSE(has(browser.get("/rim").content, kPending));
  }
}

// Reads what the registry holds, not what the configuration has in memory. A value that does not
// exist comes back as the word none in angle brackets.
std::string storedText(const std::string& section, const std::string& name) {
  return vexlo_test::storedRegistryText(kLocal, section, name);
}

// Both lists show every stored directive: one the module does not load (malformed, or after a
// gap) as a row with why and a Delete control, and a delete there closes its place at the save.
TEST_F(ScanPages, ADirectiveTheModuleDoesNotLoadIsListedWithWhyAndCanBeDeleted) {
  const std::string tree = tree_.path().string();
  // The names give the places: first, third and fifth can be loaded by themselves, the second is
  // broken, and the fourth is left out to make the gap.
  struct Case {
    std::string list;  // "/fim" or "/rim"
    std::string section;
    std::string first;
    std::string third;
    std::string fifth;
  };
  const std::vector<Case> cases = {
      {"/fim", "FIM", fileDirective(tree + "/one/*", "0a0a0a0a-1111-4111-8111-00000000000a"),
       fileDirective(tree + "/three/*", "0a0a0a0a-1111-4111-8111-00000000000b"),
       fileDirective(tree + "/five/*", "0a0a0a0a-1111-4111-8111-00000000000c")},
      {"/rim", "RIM", registryDirective("SOFTWARE\\One\\*", "0a0a0a0a-1111-4111-8111-00000000000d"),
       registryDirective("SOFTWARE\\Three\\*", "0a0a0a0a-1111-4111-8111-00000000000e"),
       registryDirective("SOFTWARE\\Five\\*", "0a0a0a0a-1111-4111-8111-00000000000f")}};
  for (const Case& c : cases) {
    vexlo_test::seedRegistry(kLocal, c.section,
                             {{c.section + "1", c.first},
                              {c.section + "2", "type=0,alg=1,<b>broken"},
                              {c.section + "3", c.third},
                              {c.section + "5", c.fifth}});
  }
  Console console;
  Browser browser(console);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // Places 1 and 3 load. A broken text is skipped and reading goes on, but the empty place 4
    // ends it, so 5 is not loaded though its text is well formed.
    ASSERT_EQ(console.of(c.list).getScanDirectives().size(), 2u);
    std::string page = browser.get(c.list).content;
    EXPECT_TRUE(has(page, c.section + "2 is not loaded: ")) << page;
    // The stored text is shown escaped, so the tag in this registry value does not become part of
    // the page.
    EXPECT_TRUE(has(page, "type=0,alg=1,&lt;b&gt;broken")) << page;
    EXPECT_TRUE(has(page, c.section + "5 is not loaded: it follows a gap at " + c.section + "4"))
        << page;
    // A broken text may have no usable uuid, so the button carries the name of the stored value
    // instead, after the prefix stored:.
    EXPECT_TRUE(has(page, "name=\"delete-stored:" + c.section + "2\"")) << page;
    EXPECT_TRUE(has(page, "name=\"delete-stored:" + c.section + "5\"")) << page;
    // The count covers the loaded directives, not the two extra rows.
    EXPECT_TRUE(has(page, "name=\"fim_count\"  id=\"fim_count\"  value=\"2\"")) << page;

    // The deletion shows on the list at once, before anything is saved. Place 5 stays unloaded,
    // since the gap at 4 is still there.
    EXPECT_EQ(browser.post(c.list, {{"delete-stored:" + c.section + "2", "Delete"}}).location,
              c.list);
    page = browser.get(c.list).content;
    EXPECT_FALSE(has(page, c.section + "2 is not loaded")) << page;
    EXPECT_TRUE(has(page, c.section + "5 is not loaded")) << page;
  }
  // One save writes both sections. With 2 deleted, the third text moves from place 3 to 2, and 3
  // is left empty; 5 was not loaded, so its text stays where it is, unchanged.
  ASSERT_TRUE(console.settings().save());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // The module writes what it loaded in its own form; the uuid names the directive.
    const auto uuid = [](const std::string& text) { return text.substr(text.rfind("uuid=")); };
    EXPECT_EQ(uuid(storedText(c.section, c.section + "1")), uuid(c.first));
    EXPECT_EQ(uuid(storedText(c.section, c.section + "2")), uuid(c.third));
    EXPECT_EQ(storedText(c.section, c.section + "3"), "<none>");
    // Still after a gap: still listed with why, to be deleted there.
    EXPECT_EQ(storedText(c.section, c.section + "5"), c.fifth);
  }
}

struct RefusedSave {
  const char* name;
  std::string list;
  Fields fields;
  std::string message;  // as the banner shows it
  std::string shown;    // a posted value the form shows again; empty when the form is as before
};

TEST_F(ScanPages, RefusedSavesComeBackWithTheirMessage) {
  const std::string tree = tree_.path().string();
  // The limit for these texts is 1023 characters, so LongKey uses 1024. A case fills in the last
  // value when the form must keep what was typed: EmptyCustom gets its path back though it was the
  // schedule that was refused.
  const std::vector<RefusedSave> cases = {
      {"EmptyCustom",
       "/fim",
       {{"schedule", "@custom"},
        {"custom_schedule", ""},
        {"str_file_name", tree + "/kept*"},
        {"str_inc_format", "*"}},
       "Custom Schedule - Invalid CRON format (",
       "value=\"" + tree + "/kept*\""},
      {"EmptyPath",
       "/fim",
       {{"str_file_name", ""}, {"str_inc_format", "*.conf"}},
       "&#39;File or Directory&#39; must contain 1-1023 characters",
       "value=\"*.conf\""},
      {"EmptyInclusions",
       "/fim",
       {{"str_file_name", tree + "/*"}, {"str_inc_format", ""}},
       "&#39;Inclusion Format&#39; must contain 1-1023 characters",
       ""},
      {"ForbiddenCharacter",
       "/fim",
       {{"str_file_name", tree + "/a|b"}, {"str_inc_format", "*"}},
       "Input cannot contain any of",
       ""},
      {"RelativePath",
       "/fim",
       {{"str_file_name", "etc/*"}, {"str_inc_format", "*"}},
       " is not absolute, only absolute paths are supported",
       ""},
      {"EmptyKey",
       "/rim",
       {{"registryRootKeys", "HKEY_LOCAL_MACHINE"},
        {"str_file_name", ""},
        {"str_inc_format", "Run*"}},
       "&#39;Registry Key or Value&#39; must contain 1-1023 characters",
       "value=\"Run*\""},
      {"LongKey",
       "/rim",
       {{"registryRootKeys", "HKEY_LOCAL_MACHINE"},
        {"str_file_name", std::string(1024, 'k')},
        {"str_inc_format", "*"}},
       "Must be less than &#39;1023&#39; characters",
       ""},
      {"RootKeyNotOffered",
       "/rim",
       {{"registryRootKeys", "HKEY_PERFORMANCE_DATA"},
        {"str_file_name", "SOFTWARE\\*"},
        {"str_inc_format", "*"}},
       "registryRootKeys: is not one of the offered choices",
       ""},
      {"ScheduleNotOffered",
       "/rim",
       {{"schedule", "@weekly"},
        {"registryRootKeys", "HKEY_LOCAL_MACHINE"},
        {"str_file_name", "SOFTWARE\\*"},
        {"str_inc_format", "*"}},
       "schedule: is not one of the offered choices",
       ""},
  };
  Console console;
  for (const RefusedSave& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case has a browser and so a session of its own, which keeps a refused form from showing
    // in the next case.
    Browser browser(console);
    const std::string form_page = "/set" + test.list.substr(1);
    ASSERT_EQ(browser.post(test.list, {{"ui_add", "Add"}}).location, form_page);
    Fields fields = test.fields;
    fields.emplace_back("ui_ChangeConfiguration", "Change Configuration");
    // The refusal is a redirect to the form itself; the message and the values typed appear on the
    // request that follows.
    EXPECT_EQ(browser.post(form_page, fields).location, form_page);
    const std::string page = browser.get(form_page).content;
    EXPECT_TRUE(has(page, test.message)) << page;
    if (!test.shown.empty()) {
      EXPECT_TRUE(has(page, test.shown)) << page;
    }
    EXPECT_FALSE(has(page, kPending));
    // The console is shared by all cases, so an empty list here also proves that no earlier case
    // added anything.
    EXPECT_TRUE(console.of(test.list).getScanDirectives().empty());
  }
}

TEST_F(ScanPages, HourlyTypedAsCustomAndAStoredAlgorithmBecomeTheDefaults) {
  // The last argument stores algorithm 0, which is SHA256, so the switch to the default can be
  // seen at the end.
  vexlo_test::seedRegistry(
      kLocal, "FIM", {{"FIM1", fileDirective(tree_.path().string() + "/*", kLocalFile, "0")}});
  Console console;
  ASSERT_EQ(console.files().getScanDirectives().size(), 1u);
  ASSERT_EQ(console.files().getScanDirectives()[0]->getAlgorithm(), ScanDirective::SHA256);
  Browser browser(console);
  EXPECT_EQ(browser.post("/fim", {{"modify-" + std::string(kLocalFile), "Modify"}}).location,
            "/setfim");
  EXPECT_TRUE(has(browser.get("/setfim").content, "<option value=\"@hourly\" selected>"));
  EXPECT_EQ(browser
                .post("/setfim", {{"schedule", "@custom"},
                                  {"custom_schedule", "@hourly"},
                                  {"ui_ChangeConfiguration", "Change Configuration"}})
                .location,
            "/fim");
  ASSERT_EQ(console.files().getScanDirectives().size(), 1u);
  // Read anew after the save. The uuid and the size of the list show that the directive was
  // modified, not added a second time. The schedule is kept as @hourly, not as a CRON text, and
  // the algorithm becomes SHA512 though the fields posted here do not name one.
  const auto saved = console.files().getScanDirectives()[0];
  EXPECT_EQ(saved->getUuid(), kLocalFile);
  EXPECT_EQ(scheduleToText(*saved->getSchedule()), "@hourly");
  EXPECT_EQ(saved->getAlgorithm(), ScanDirective::SHA512);
  EXPECT_TRUE(has(browser.get("/fim").content, "FIM directive updated successfully"));
}

TEST_F(ScanPages, ARepostedFormNeverChangesTheStoredDirective) {
  Console console;
  for (const std::string list : {"/fim", "/rim"}) {
    SCOPED_TRACE(list);
    const std::string form_page = "/set" + list.substr(1);
    const std::string path = list == "/fim" ? tree_.path().string() + "/*" : "SOFTWARE\\A\\*";
    Browser browser(console);
    browser.post(list, {{"ui_add", "Add"}});
    // The token is taken by hand because the same one has to be sent twice, as the Back button
    // would do.
    const std::string nonce = nonceOf(browser.get(form_page).content);
    const Fields saved = {{"schedule", "@hourly"},
                          {"registryRootKeys", "HKEY_LOCAL_MACHINE"},
                          {"str_file_name", path},
                          {"str_inc_format", "*"},
                          {"ui_ChangeConfiguration", "Change Configuration"}};
    ASSERT_EQ(browser.postWithToken(form_page, nonce, saved).location, list);
    ASSERT_EQ(console.of(list).getScanDirectives().size(), 1u);
    const auto stored = console.of(list).getScanDirectives()[0];
    // A text copy, because a pointer to the stored directive would follow any change made in
    // place. The second post mixes a valid schedule, 5 5 * * *, with empty inclusions, so a save
    // that applied the fields one by one before refusing would show here.
    const std::string before = stored->toString();
    // The browser's Back button and a second submit of the same form, now refused.
    EXPECT_EQ(browser
                  .postWithToken(form_page, nonce,
                                 vexlo_test::withChanges(saved, {{"schedule", "@custom"},
                                                                 {"custom_schedule", "5 5 * * *"},
                                                                 {"str_inc_format", ""}}))
                  .location,
              form_page);
    EXPECT_EQ(console.of(list).getScanDirectives()[0]->toString(), before);
  }
}

// A stored directive for the texts table, active, with the midnight schedule unless `schedule`.
ScanDirectivePtr storedFileDirective(const std::string& dir_filter, const std::string& file_filter,
                                     const std::string& exclusions,
                                     const std::string& schedule = "@midnight") {
  auto directive = std::make_shared<FileScanDirective>();
  directive->setFilters(0, dir_filter, file_filter, exclusions);
  directive->setSchedule(makeSchedule(schedule));
  directive->setState(Vexlo::EntityState::Active);
  return directive;
}

// No schedule is given, so the directive keeps the one it was made with; the test below reads it
// and needs it not to be null.
ScanDirectivePtr storedRegistryDirective(const std::string& path_filter,
                                         const std::string& inclusions,
                                         const std::string& exclusions) {
  auto directive = std::make_shared<RegistryScanDirective>();
  directive->setFilters(reg::HKEY_LOCAL_MACHINE, 0, path_filter, inclusions, exclusions);
  directive->setState(Vexlo::EntityState::Active);
  return directive;
}

// Texts the user does not change stay as stored, byte for byte, through a Modify posted as a
// browser sends the form with another change: at and over each field's length, with a character
// of two bytes across it, with a TAB the form refuses in what is typed, and a custom schedule
// longer than its field.
TEST_F(ScanPages, UnchangedTextsStayAsStoredThroughAModify) {
  // One character of two bytes in UTF-8, so a cut at a byte count can split it.
  const std::string e_acute = "\xC3\xA9";
  const auto base = tree_.path() / "scanned";
  struct Case {
    const char* name;
    const char* list;
    const char* field;  // that shows the text
    ScanDirectivePtr directive;
  };
  const std::vector<Case> cases = {
      {"PathAtTheLength", "/fim", "str_file_name",
       storedFileDirective(vexlo_test::deepFolder(base, 1023, ""), "*", "")},
      {"PathCharacterAcrossTheLength", "/fim", "str_file_name",
       storedFileDirective(vexlo_test::deepFolder(base, 1044, e_acute + std::string(20, 'd')), "*",
                           "")},
      {"InclusionsOverTheLength", "/fim", "str_inc_format",
       storedFileDirective(tree_.path().string(), std::string(1100, 'i') + "*", "")},
      {"ExclusionsCharacterAcrossTheLength", "/fim", "str_exc_format",
       storedFileDirective(tree_.path().string(), "*", std::string(1022, 'x') + e_acute + "*")},
      {"CustomScheduleOverTheLength", "/fim", "custom_schedule",
       storedFileDirective(tree_.path().string(), "*", "", "CRON(5-55/10 8-18/2 1-28 2-11 *)")},
      {"KeyCharacterAcrossTheLength", "/rim", "str_file_name",
       storedRegistryDirective("SOFTWARE\\" + std::string(1013, 'k') + e_acute + "\\*", "*", "")},
      {"InclusionsWithATab", "/rim", "str_inc_format",
       storedRegistryDirective("SOFTWARE\\*", "a\tb*", "")},
      {"ExclusionsOverTheLength", "/rim", "str_exc_format",
       storedRegistryDirective("SOFTWARE\\*", "*", std::string(1100, 'x'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a state root of its own, over the fixture's, so no directive of an earlier
    // case is left; the destination has to be seeded again for it.
    vexlo_test::TempStateRoot root;
    vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
    const std::string list = c.list;
    const std::string section = list == "/fim" ? "FIM" : "RIM";
    const std::string form_page = "/set" + list.substr(1);
    vexlo_test::seedRegistry(kLocal, section, {{section + "1", c.directive->toString()}});
    // The change posted with the texts: the native level.
    const ScanDirectivePtr expected = c.directive->clone();
    expected->setCriticality({3, 4, 4, 4, 0, 1});
    // A clone keeps the uuid and the texts but starts as New, so the state has to be set before
    // its text can serve as the expected value.
    expected->setState(Vexlo::EntityState::Active);
    Console console;
    Browser browser(console);
    ASSERT_EQ(browser.post(list, {{"modify-" + c.directive->getUuid(), "Modify"}}).location,
              form_page);
    // The page's script enables the custom schedule's field when it is chosen.
    const bool custom = scheduleToText(*c.directive->getSchedule()).find("CRON") == 0;
    // Gives what a browser would send from the page. A disabled field is not sent, and the custom
    // schedule's field is disabled until the script enables it, so it is added by hand.
    const auto sentTexts = [&](const std::string& page) {
      Fields texts = vexlo_test::sentTextInputs(page);
      if (custom) {
        texts.emplace_back("custom_schedule", c.directive->getSchedule()->toText());
      }
      return texts;
    };
    // Token and texts must come from one request: a newer page would make this token stale.
    const std::string page = browser.get(form_page).content;
    Fields sent = sentTexts(page);
    sent.emplace_back("VexloAlertLevel", "3");
    sent.emplace_back("ui_ChangeConfiguration", "Change Configuration");
    EXPECT_EQ(browser.postWithToken(form_page, nonceOf(page), sent).location, list)
        << browser.get(form_page).content;
    // The save brings the result into the registry, where the whole text is compared, so a field
    // cut at its length or changed on the way would show.
    ASSERT_TRUE(console.settings().save());
    const std::string stored = expected->toString();
    EXPECT_EQ(vexlo_test::storedRegistryText(kLocal, section, section + "1"), stored);

    // The text changed, one character longer: refused, with the field named.
    ASSERT_EQ(browser.post(list, {{"modify-" + c.directive->getUuid(), "Modify"}}).location,
              form_page);
    const std::string again = browser.get(form_page).content;
    const Fields shown = sentTexts(again);
    // One added z makes the text a typed one: what spared the unchanged text no longer applies,
    // and the field's own rules count again. The other texts are sent as shown, so the refusal has
    // to come from this field.
    EXPECT_EQ(browser
                  .postWithToken(form_page, nonceOf(again),
                                 vexlo_test::withChanges(
                                     shown, {{c.field, vexlo_test::valueOf(shown, c.field) + "z"},
                                             {"ui_ChangeConfiguration", "Change Configuration"}}))
                  .location,
              form_page);
    EXPECT_TRUE(has(browser.get(form_page).content, std::string(c.field) + ": ")) << c.field;
    // Saved once more, so a refused change left in memory would reach the registry and be caught.
    ASSERT_TRUE(console.settings().save());
    EXPECT_EQ(vexlo_test::storedRegistryText(kLocal, section, section + "1"), stored);
  }
}

TEST_F(ScanPages, AModifyOfAVanishedDirectiveReturnsToTheList) {
  vexlo_test::seedRegistry(kLocal, "FIM",
                           {{"FIM1", fileDirective(tree_.path().string() + "/*", kLocalFile)}});
  vexlo_test::seedRegistry(kLocal, "RIM",
                           {{"RIM1", registryDirective("SOFTWARE\\Example\\*", kLocalKey)}});
  Console console;
  for (const auto& [list, uuid] : std::vector<std::pair<std::string, std::string>>{
           {"/fim", kLocalFile}, {"/rim", kLocalKey}}) {
    SCOPED_TRACE(list);
    const std::string form_page = "/set" + list.substr(1);
    // Two sessions on one console: the first opens the form, and the second deletes the directive
    // under it. The first then has a form for a uuid that is gone, and is sent back to the list
    // with a message instead of being shown the form.
    Browser first(console);
    Browser second(console);
    EXPECT_EQ(first.post(list, {{"modify-" + uuid, "Modify"}}).location, form_page);
    EXPECT_EQ(second.post(list, {{"delete-" + uuid, "Delete"}}).location, list);
    EXPECT_EQ(first.get(form_page).location, list);
    EXPECT_TRUE(has(first.get(list).content, kInvalidSession));
  }
}

TEST_F(ScanPages, AStaleFormIsRefused) {
  Console console;
  Browser browser(console);
  const std::string stale = nonceOf(browser.get("/fim").content);
  browser.get("/fim");  // a newer form in the same session, as a second tab would
  // An accepted Add would lead to /setfim, so the list as the target already shows the refusal.
  EXPECT_EQ(browser.postWithToken("/fim", stale, {{"ui_add", "Add"}}).location, "/fim");
  EXPECT_TRUE(has(browser.get("/fim").content,
                  "The posted form does not verify with the generated form, please try again"));
}

TEST_F(ScanPages, TheLatestEventsTablesShowDeliveredChangesNewestFirst) {
  Console unloaded(false);
  EXPECT_TRUE(has(Browser(unloaded).get("/eventlog?FIM").content, "FIM driver is not running"));

  Console console;
  Browser browser(console);
  // Loaded, and paused while no destination takes events.
  EXPECT_TRUE(has(browser.get("/eventlog?RIM").content,
                  "No events will be generated. Please check network destinations."));
  // Once the modules are resumed, the notice about destinations gives way to the one for an empty
  // buffer.
  Vexlo::Loadable::resumeAll(console.service().getModules());
  EXPECT_TRUE(has(browser.get("/eventlog?FIM").content, "No events are currently available"));

  // The buffers are registered for the concrete event types, so the common pointer is cast back
  // first. The buffer name decides the cast, and the name FIM must come with a FileEvent, as
  // static_pointer_cast checks nothing.
  const auto deliver = [&](const char* buffer, std::shared_ptr<Vexlo::Event> event, bool sent) {
    if (sent) {
      event->setSent();
    }
    if (std::string(buffer) == "FIM") {
      Vexlo::recordLatestEvent(console.service().getEventBuffers(), buffer,
                               std::static_pointer_cast<FileEvent>(event));
    } else {
      Vexlo::recordLatestEvent(console.service().getEventBuffers(), buffer,
                               std::static_pointer_cast<RegistryEvent>(event));
    }
  };
  const ScanDirective::Criticality critical{4, 2, 2, 2, 10, 10};
  const auto file_change = [](const std::string& action, const std::string& name) {
    Change change;
    change.action = action;
    change.filename = name;
    return change;
  };
  deliver("FIM", std::make_shared<FileEvent>(file_change("NEW", "/srv/a<b>'.txt"), critical, "h"),
          true);
  deliver("FIM",
          std::make_shared<FileEvent>(file_change("CHANGE", "/srv/second.txt"), critical, "h"),
          true);
  // Not marked as sent, so it must stay out of the table, which shows delivered events.
  deliver("FIM",
          std::make_shared<FileEvent>(file_change("DELETE", "/srv/unsent.txt"), critical, "h"),
          false);
  // A registry change carries its name in keyname as UTF-16, not in filename; the page has to
  // convert it and escape the angle brackets.
  Change key;
  key.action = "CHANGE";
  key.keyname = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\<Run>";
  deliver("RIM", std::make_shared<RegistryEvent>(key, critical, "h"), true);

  // This one response is kept for the checks on the file table, because showing the events also
  // marks them as seen: is-new appears here and is gone on the next request.
  const std::string files = browser.get("/eventlog?FIM").content;
  EXPECT_TRUE(has(files, "<h3>File Integrity Monitoring Events</h3>"));
  const auto first = files.find("<td>/srv/a&lt;b&gt;&#39;.txt</td>");
  const auto second = files.find("<td>/srv/second.txt</td>");
  ASSERT_NE(first, std::string::npos) << files;
  ASSERT_NE(second, std::string::npos) << files;
  // The second file was delivered later and so has to stand earlier in the page.
  EXPECT_LT(second, first);
  EXPECT_FALSE(has(files, "unsent.txt"));
  EXPECT_TRUE(has(files, "<tr class=\"is-new row-CRITICAL\">")) << files;
  EXPECT_FALSE(has(browser.get("/eventlog?FIM").content, "is-new"));
  const std::string keys = browser.get("/eventlog?RIM").content;
  EXPECT_TRUE(has(keys, "<h3>Registry Integrity Monitoring Events</h3>"));
  EXPECT_TRUE(has(keys, "<td>HKEY_LOCAL_MACHINE\\SOFTWARE\\&lt;Run&gt;</td>")) << keys;
}

}  // namespace
}  // namespace FIM
