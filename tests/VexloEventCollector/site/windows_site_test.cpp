// The status page's managed-configuration cell: the agent manager's texts come from server
// replies and are shown as text; only the status lines the client builds itself stay HTML.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <string>
#include <utility>
#include <vector>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/service/agent_service.h"
#include "VexloEventCollector/site/windows_agent_web_site.h"
#include "fim/configuration.h"
#include "fim/driver.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexlo/web/session.h"

namespace {

// Checks which text and menu entries the web site renders from seeded registry settings and
// registered modules. Each test seeds a temporary state root, registers the registry layers with a
// configuration, loads it, and builds a service and then a site over it; that order matters
// because each step reads what the one before it set up. The first test runs a table of stored
// states through the status cell and searches the returned HTML. The second hands the site fake
// page makers that write to a shared record, so it can tell which makers ran and when their pages
// were destroyed.
const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

// Stands in for a running agent: it reports no core, its stop does nothing, and it refuses remote
// configuration, so a site can be built without starting any event processing.
class TestService : public Vexlo::AgentService {
 public:
  using AgentService::AgentService;
  void StopCore() override {}
  bool HasCore() override { return false; }
  bool ApplyRemoteConfiguration(const boost::property_tree::ptree&) override { return false; }
};

struct CellCase {
  const char* name;
  // Name and data pairs seeded under the State key; an empty list leaves that key unseeded.
  std::vector<std::pair<std::string, std::string>> state;
  std::vector<std::string> shown;      // texts the cell holds
  std::vector<std::string> not_shown;  // texts it must not hold
};

// Holds all five characters that HTML escaping must replace: <, >, double quote, & and the
// apostrophe.
const std::string kHostile = "<img src=x onerror=\"window.__xss=1\">&'";
// The result of exactly one escaping pass. A second pass would turn &lt; into &amp;lt; and the
// search for this text would fail.
const std::string kHostileShown = "&lt;img src=x onerror=&quot;window.__xss=1&quot;&gt;&amp;&#39;";
// The ids are GUIDs (the settings drop any other text).
const std::string kAgentId = "11111111-2222-3333-4444-555555555555";
const std::string kGroupId = "21111111-2222-3333-4444-555555555555";
const std::string kMasterId = "31111111-2222-3333-4444-555555555555";
// Has both a group id and a master id, so the cell gets past its two "not assigned" texts and
// reaches the detail rows.
const std::vector<std::pair<std::string, std::string>> kAssigned = {
    {"AgentID", kAgentId},          {"ConfigGroupID", kGroupId},
    {"ConfigGroupName", "Group"},   {"MasterConfigID", kMasterId},
    {"MasterConfigName", "Master"}, {"MasterConfigVersion", "1.2.3"}};

std::vector<std::pair<std::string, std::string>> assignedWith(
    std::vector<std::pair<std::string, std::string>> changes) {
  auto values = kAssigned;
  // Changes are appended, not merged. Overriding ConfigGroupName leaves two pairs of that name,
  // "Group" first and the new value last, so the cases rely on the later pair winning when seeded.
  for (auto& change : changes) {
    values.push_back(std::move(change));
  }
  return values;
}

TEST(WindowsSiteStatus, ManagedConfigurationCell) {
  // The last two cases belong together: both errors are a styled paragraph, yet the green ACTIVE
  // line must stay markup while the red one must be escaped. Exempting everything that starts with
  // "<p style" would fail the last case.
  const std::vector<CellCase> cases = {
      {"Off", {}, {"Off"}, {"<tr>"}},
      {"NoGroup", {{"AgentID", kAgentId}}, {"Vexlo is not assigned a configuration group"}, {}},
      {"NoMaster",
       {{"AgentID", kAgentId},
        {"ConfigGroupID", kGroupId},
        {"ConfigGroupName", "G"},
        {"MasterConfigVersion", "0.0.0"}},
       {"Vexlo is not assigned a master configuration"},
       {}},
      {"FiveRowsEscaped",
       assignedWith({{"ConfigGroupName", kHostile},
                     {"MasterConfigName", kHostile},
                     {"MasterConfigVersion", "1.0 & <b>"},
                     {"LastMasterConfigCheckTime", "\"quoted\""},
                     {"LastMasterConfigApplyTime", "it's"},
                     {"MasterConfigError", kHostile}}),
       {"VAMC Configuration Group", kHostileShown + " : 1.0 &amp; &lt;b&gt;", "&quot;quoted&quot;",
        "it&#39;s", "<td>" + kHostileShown + "</td>"},
       {"<img", "<b>"}},
      {"OwnStatusLineStaysHtml",
       assignedWith({{"MasterConfigError", "<p style=\"color:green;\">ACTIVE</p>"}}),
       {"<p style=\"color:green;\">ACTIVE</p>"},
       {}},
      {"OtherRedLineIsText",
       assignedWith({{"MasterConfigError", "<p style=\"color:red;\">Refused</p>"}}),
       {"&lt;p style=&quot;color:red;&quot;&gt;Refused&lt;/p&gt;"},
       {"<p style"}},
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state root for each case, so values seeded by one case cannot show up in the next.
    vexlo_test::TempStateRoot root;
    vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
    if (!c.state.empty()) {
      vexlo_test::seedRegistry(kLocal, "State", c.state);
    }
    WindowsAgentConfiguration configuration;
    RegistryLayers layers;
    layers.registerWith(configuration);
    ASSERT_TRUE(configuration.load(0));
    TestService service(configuration);
    WindowsVexloAgentWebSite site(service, configuration);
    const std::string cell = site.renderVamcStatus();
    for (const std::string& text : c.shown) {
      EXPECT_NE(cell.find(text), std::string::npos) << text << " in " << cell;
    }
    // Finding the escaped text is not enough: a raw copy elsewhere in the cell would still be live
    // markup.
    for (const std::string& text : c.not_shown) {
      EXPECT_EQ(cell.find(text), std::string::npos) << text << " in " << cell;
    }
  }
}

// Page handlers that only say they exist and when they went.
class FakeModulePages : public ModuleWebHandlers {
 public:
  // Keeps a reference to the record, which must therefore outlive the site that owns these pages.
  FakeModulePages(std::string name, std::vector<std::string>& record)
      : name_(std::move(name)), record_(record) {
    record_.push_back("made " + name_);
  }
  ~FakeModulePages() override { record_.push_back("gone " + name_); }
  std::string menuItem(bool selected) override { return name_ + (selected ? "*" : ""); }
  std::string latestEventsTable() override { return name_ + " table"; }

 private:
  std::string name_;
  std::vector<std::string>& record_;
};

TEST(WindowsSiteModules, PagesAndMenusOnlyForModulesOfTheirDriver) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
  WindowsAgentConfiguration configuration;
  RegistryLayers layers;
  layers.registerWith(configuration);
  ASSERT_TRUE(configuration.load(0));
  TestService service(configuration);
  // A file-integrity module; the registry module's name holds a module of another driver; no
  // log-file module.
  service.registerModule(
      "FIM", std::make_shared<FIM::FileDriver>(std::make_shared<FIM::FileConfiguration>()));
  // Registered under the registry module's name but with the file driver, so a site that went by
  // the name alone would wrongly make pages for it.
  service.registerModule(
      "RIM", std::make_shared<FIM::FileDriver>(std::make_shared<FIM::FileConfiguration>()));

  std::vector<std::string> record;
  ModuleWebHandlerMakers makers;
  makers.file = [&](auto module, Vexlo::AgentWebSite&, Vexlo::EventBufferRegistry&) {
    // The maker must receive the very module registered as "FIM", not the other file driver.
    EXPECT_EQ(module, service.getModules().at("FIM"));
    return std::make_unique<FakeModulePages>("FIM", record);
  };
  // Must not run; if it did, "made RIM" would appear in the record and fail the comparisons.
  makers.registry = [&](auto, Vexlo::AgentWebSite&, Vexlo::EventBufferRegistry&) {
    return std::make_unique<FakeModulePages>("RIM", record);
  };
  makers.log_audit = [&](auto, Vexlo::AgentWebSite&, Vexlo::EventBufferRegistry&) {
    return std::make_unique<FakeModulePages>("LogAudit", record);
  };
  {
    // The inner block destroys the site before the record is read again, which is what makes "gone
    // FIM" observable.
    WindowsVexloAgentWebSite site(service, configuration, makers);
    EXPECT_EQ(record, (std::vector<std::string>{"made FIM"}));
    auto session = Vexlo::Session::create(site.sessions());
    const std::string frame = site.renderPage(*session, "body");
    EXPECT_NE(frame.find("href=\"/fim\""), std::string::npos);
    for (const char* absent : {"href=\"/rim\"", "href=\"/log\"", "href=\"/filter\""}) {
      EXPECT_EQ(frame.find(absent), std::string::npos) << absent;
    }
  }
  // Comparing the whole list also shows that rendering made no further pages and that the one set
  // was destroyed once.
  EXPECT_EQ(record, (std::vector<std::string>{"made FIM", "gone FIM"}));

  // Without makers no module gets pages, so none gets a menu entry either.
  WindowsVexloAgentWebSite plain(service, configuration);
  // The session comes from this site's own store; the earlier one ended with its block.
  auto session = Vexlo::Session::create(plain.sessions());
  EXPECT_EQ(plain.renderPage(*session, "body").find("href=\"/fim\""), std::string::npos);
}

}  // namespace
