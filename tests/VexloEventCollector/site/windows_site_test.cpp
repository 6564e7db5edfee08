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
#include "support/registry_seed.h"
#include "support/temp_state_root.h"

namespace {

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

class TestService : public Vexlo::AgentService {
 public:
  using AgentService::AgentService;
  void StopCore() override {}
  bool HasCore() override { return false; }
  bool ApplyRemoteConfiguration(const boost::property_tree::ptree&) override { return false; }
};

struct CellCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> state;
  std::vector<std::string> shown;      // texts the cell holds
  std::vector<std::string> not_shown;  // texts it must not hold
};

const std::string kHostile = "<img src=x onerror=\"window.__xss=1\">&'";
const std::string kHostileShown = "&lt;img src=x onerror=&quot;window.__xss=1&quot;&gt;&amp;&#39;";
// The ids are GUIDs (the settings drop any other text).
const std::string kAgentId = "11111111-2222-3333-4444-555555555555";
const std::string kGroupId = "21111111-2222-3333-4444-555555555555";
const std::string kMasterId = "31111111-2222-3333-4444-555555555555";
const std::vector<std::pair<std::string, std::string>> kAssigned = {
    {"AgentID", kAgentId},          {"ConfigGroupID", kGroupId},
    {"ConfigGroupName", "Group"},   {"MasterConfigID", kMasterId},
    {"MasterConfigName", "Master"}, {"MasterConfigVersion", "1.2.3"}};

std::vector<std::pair<std::string, std::string>> assignedWith(
    std::vector<std::pair<std::string, std::string>> changes) {
  auto values = kAssigned;
  for (auto& change : changes) {
    values.push_back(std::move(change));
  }
  return values;
}

TEST(WindowsSiteStatus, ManagedConfigurationCell) {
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
    for (const std::string& text : c.not_shown) {
      EXPECT_EQ(cell.find(text), std::string::npos) << text << " in " << cell;
    }
  }
}

}  // namespace
