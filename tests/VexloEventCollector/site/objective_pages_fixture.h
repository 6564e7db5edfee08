// tests/VexloEventCollector/site/objective_pages_fixture.h
//
// The objective list and form pages driven inside the test's process as a browser would: each
// post carries the token of the page it came from. The site reads and writes objectives and
// policies through a test engine over the real settings, seeded in the test's state root.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <boost/regex.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/audit_objective.h"
#include "VexloEventCollector/eventlog/test_core.h"
#include "VexloEventCollector/service/agent_service.h"
#include "VexloEventCollector/site/windows_agent_web_site.h"
#include "support/registry_seed.h"
#include "support/tab_fields.h"
#include "support/temp_state_root.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/web/session.h"
#include "vexloshared/vexlo/pages/console_requests.h"

namespace vexlo_test {

using Params = std::vector<std::pair<std::string, std::string>>;
using Page = void (WindowsVexloAgentWebSite::*)(const http::server::request&, http::server::reply&,
                                                Vexlo::Session&);

inline const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";
inline const std::string kAgentPolicy = "SOFTWARE\\Policies\\Quorvane\\VexloWEC";
constexpr Page kList = &WindowsVexloAgentWebSite::objectivePage;
constexpr Page kForm = &WindowsVexloAgentWebSite::setObjectivePage;

class EngineService : public Vexlo::AgentService {
 public:
  using AgentService::AgentService;
  void StopCore() override {}
  bool HasCore() override { return true; }
  bool ApplyRemoteConfiguration(const boost::property_tree::ptree&) override { return false; }
};

// The site over a test engine in place of the service's.
class EngineSite : public WindowsVexloAgentWebSite {
 public:
  EngineSite(Vexlo::AgentService& service, WindowsAgentConfiguration& settings, Core& engine)
      : WindowsVexloAgentWebSite(service, settings), engine_(engine) {}
  bool engine_gone = false;

 protected:
  // A run without an engine: the pages' stores fail with an error that is no validation.
  Core* eventLogCore() override { return engine_gone ? nullptr : &engine_; }

 private:
  Core& engine_;
};

// A stored basic objective: Success, Security, the given ids and user term.
inline std::string objective(const std::string& ids, const std::string& user = "*") {
  return "0,4,4,4,0,1,0,0,0,0\t16\t32\t" + ids + "\t**\t0\t" + user + "\t0\t0\t*\t0\t0";
}

inline std::string advancedObjective(const std::vector<std::string>& events) {
  std::string list;
  for (const std::string& event : events) {
    list += (list.empty() ? "\"" : ", \"") + event + "\"";
  }
  return "{\"events\": [" + list +
         "], \"general_match\": {\"data\": \"a<b\", \"exclude\": \"1\"}, "
         "\"general_match_regex\": \"0\", \"event_id_match\": {\"data\": "
         "[\"4624\", \"-7\"], \"exclude\": \"0\"}, \"user_match\": {\"data\": [\"o'neil\"], "
         "\"exclude\": \"0\"}, \"source_match\": {\"data\": [], \"exclude\": "
         "\"0\"}, \"event_type\": {\"SuccessAudit\": \"1\"}, \"log_type\": "
         "{\"Security\": \"1\"}, \"criticality\": {\"vexlo_alert_level\": "
         "\"3\", \"syslog3164_alert_level\": \"4\", \"cef_alert_level\": "
         "\"4\", \"leef_alert_level\": \"1\"}}";
}

inline std::string folderPolicy(const std::string& path, const std::string& event_type = "Both") {
  return "Folder\t" + path + "\t" + event_type +
         "\tFAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE\t"
         "FAM_GENERIC_ALL=1\tInclude\t*\tInclude\t*\t0\tInclude\t*\t"
         "3,5,5,5,2,3,0,0,0,0";
}

// What the browser posts: `posted` with the values of `changes` replacing or added.
inline Params withChanges(Params posted, const Params& changes) {
  for (const auto& [name, value] : changes) {
    bool replaced = false;
    for (auto& entry : posted) {
      if (entry.first == name) {
        entry.second = value;
        replaced = true;
      }
    }
    if (!replaced) {
      posted.emplace_back(name, value);
    }
  }
  return posted;
}

// The value the form shows in the text field `name` (texts here need no HTML escape).
inline std::string shownValue(const std::string& page, const std::string& name) {
  boost::smatch value;
  EXPECT_TRUE(boost::regex_search(
      page, value, boost::regex("name=\"" + name + "\"[^>]*value=\"([^\"]*)\"")))
      << name;
  return value[1];
}

inline std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t found = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

// The settings of the agent, whose writes into one section can be made to fail as a store that
// refuses them would.
class FailingConfiguration : public WindowsAgentConfiguration {
 public:
  std::string failing_section;

 protected:
  void setString(const Lock& lock, const std::string& section, const std::string& key,
                 const std::string& value) override {
    if (section == failing_section) {
      throw Vexlo::SettingsPermissionDeniedException(section, key);
    }
    WindowsAgentConfiguration::setString(lock, section, key, value);
  }
};

class ObjectivePages : public testing::Test {
 protected:
  void SetUp() override { seedDestination(); }
  // The one setting every agent needs.
  static void seedDestination() {
    vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
  }

  void seedObjectives(int count) {
    vexlo_test::RegistryValues values;
    for (int i = 1; i <= count; ++i) {
      values.emplace_back("Objective" + std::to_string(i), objective(std::to_string(4620 + i)));
    }
    vexlo_test::seedRegistry(kLocal, "Objective", values);
  }

  // The site over the settings seeded so far (a new one for every case of a table).
  struct Console {
    Console() {
      layers.registerWith(configuration);
      loaded = configuration.load(0);
      service = std::make_unique<EngineService>(configuration);
      engine = std::make_unique<vexlo_test::TestCore>(configuration, nullptr);
      site = std::make_unique<EngineSite>(*service, configuration, *engine);
    }
    FailingConfiguration configuration;
    RegistryLayers layers;
    bool loaded = false;
    std::unique_ptr<EngineService> service;
    std::unique_ptr<vexlo_test::TestCore> engine;
    std::unique_ptr<EngineSite> site;
  };

  void start() {
    console_.reset();
    last_page_.clear();
    console_ = std::make_unique<Console>();
    ASSERT_TRUE(console_->loaded);
  }

  http::server::reply show(Page page, Vexlo::Session& session) {
    http::server::reply rep;
    (console_->site.get()->*page)(vexlo_test::consoleRequest("/"), rep, session);
    last_page_[&session] = rep.content;
    return rep;
  }
  http::server::reply show(Page page) { return show(page, session_); }

  // Posts `params` with the token of the page the session was shown last.
  http::server::reply post(Page page, Params params, Vexlo::Session& session) {
    boost::smatch token;
    const std::string& shown = last_page_[&session];
    if (boost::regex_search(shown, token, boost::regex("name=\"nonce\"[^>]*value=\"([^\"]+)\""))) {
      params.emplace_back("nonce", token[1]);
    }
    http::server::reply rep;
    (console_->site.get()->*page)(
        vexlo_test::consoleRequest("/", "", http::server::kMethodPost, params), rep, session);
    return rep;
  }
  http::server::reply post(Page page, Params params) {
    return post(page, std::move(params), session_);
  }

  // The list page as it shows now in a session of its own (it carries the banner).
  std::string listPage() {
    Vexlo::Session viewer;
    return show(kList, viewer).content;
  }

  std::string stored(const std::string& section, const std::string& key) {
    try {
      return console_->configuration.getStringLocked(section, key);
    } catch (const Vexlo::SettingsException&) {
      return "<none>";
    }
  }

  static std::string location(const http::server::reply& rep) { return rep.location; }

  // The list's "Add Audit Policy" hand-over, then the form.
  void openAddForm(Vexlo::Session& session) {
    show(kList, session);
    ASSERT_EQ(location(post(kList, {{"ui_add_objectives", "Add Audit Policy"}}, session)),
              "/setobjective");
    show(kForm, session);
  }
  void openModifyForm(const std::string& key, Vexlo::Session& session) {
    show(kList, session);
    ASSERT_EQ(location(post(kList, {{key, "Modify"}}, session)), "/setobjective");
    show(kForm, session);
  }

  vexlo_test::TempStateRoot root_;
  std::unique_ptr<Console> console_;
  Vexlo::Session session_;
  std::map<Vexlo::Session*, std::string> last_page_;
};

}  // namespace vexlo_test
