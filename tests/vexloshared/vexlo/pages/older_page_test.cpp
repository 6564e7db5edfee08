// Two sessions with the same settings page open, on the pages that store their whole form
// (access, heartbeat and agent log, certificates): the first stores a change, the second then
// posts its older page. The older page is refused and stores nothing, so the first session's
// change stays; it stays refused when posted again from the refused page, and once reloaded the
// same change is stored.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "console_forms.h"
#include "support/console/in_process_console.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {
namespace {

using http::server::reply;
using vexlo_test::Fields;
using vexlo_test::PageSession;
using vexlo_test::withChanges;

struct StoredValue {
  const char* section;
  const char* key;
  const char* value;
};

struct OlderPageCase {
  const char* path;
  Fields page;  // what a browser posts from the page as it came
  Fields first_change;
  Fields older_change;
  const char* refused;  // the refusal the older page gets
  StoredValue first_stored;
  StoredValue older_stored;  // once the older session reloaded its page
  const char* older_before;  // the value older_stored names before that
};

void PrintTo(const OlderPageCase& c, std::ostream* os) { *os << c.path; }

std::vector<OlderPageCase> olderPageCases() {
  return {
      // The console restricted to this machine is never silently opened again.
      {"/remote",
       {{"VAM1_IP", ""},
        {"VAM1_Port", "6262"},
        {"VAM1_AuthKey", ""},
        {"AccessKeyAuth", ""},
        {"WebPort", "6169"},
        {"ui_submit", "Change Configuration"}},
       {{"Restrict", "1"}, {"RestrictIP", "127.0.0.1"}},
       {{"WebPort", "6170"}},
       "Restrict: changed elsewhere, reload the page",
       {"Remote", "Restrict", "1"},
       {"Remote", "WebPort", "6170"},
       "6169"},
      {"/agentlog",
       {{"AgentLog", "3"},
        {"HeartbeatFrequency", "0"},
        {"HeartBeatOutputPath", ""},
        {"ui_submit", "Change Configuration"}},
       {{"AgentLog", "2"}},
       {{"HeartbeatFrequency", "15"}},
       "AgentLog: changed elsewhere, reload the page",
       {"Config", "AgentLog", "2"},
       {"Config", "HeartBeat", "15"},
       "0"},
      {"/certificate",
       {{"web_select", ""},
        {"destination_preference", "ANY"},
        {"destination_preference_VAM", "ANY"},
        {"ui_submit", "Submit"}},
       {{"destination_preference", "STRICT"}},
       {{"destination_preference_VAM", "STRICT"}},
       "destination_preference: changed elsewhere, reload the page",
       {"Certificate", "DestinationCertPreference", "STRICT"},
       {"Certificate", "DestinationCertPreferenceVAM", "STRICT"},
       "ANY"},
  };
}

class OlderPage : public testing::TestWithParam<OlderPageCase> {
 protected:
  void SetUp() override {
    vexlo_test::seedConsoleSettings();
    console_ = std::make_unique<vexlo_test::InProcessConsole>(false);
  }
  void TearDown() override { log::resetLevelsForTest(); }
  std::string stored(const StoredValue& value) {
    return console_->settings().getStringLocked(value.section, value.key);
  }

  vexlo_test::TempStateRoot root_;
  std::unique_ptr<vexlo_test::InProcessConsole> console_;
};

TEST_P(OlderPage, IsRefusedAndTheOtherSessionsChangeStays) {
  const OlderPageCase& c = GetParam();
  PageSession first(console_->site());
  PageSession older(console_->site());
  const std::string older_token = vexlo_test::nonceOf(older.get(c.path).content);
  const Fields first_post = withChanges(c.page, c.first_change);
  first.post(c.path, first_post);
  ASSERT_EQ(stored(c.first_stored), c.first_stored.value);

  const std::string before = vexlo_test::allValues(console_->settings());
  const Fields older_post = withChanges(c.page, c.older_change);
  const reply refused = older.postWithToken(c.path, older_token, older_post);
  EXPECT_NE(refused.content.find(c.refused), std::string::npos) << refused.content;
  EXPECT_EQ(stored(c.first_stored), c.first_stored.value);
  EXPECT_EQ(stored(c.older_stored), c.older_before);
  EXPECT_EQ(vexlo_test::allValues(console_->settings()), before);

  // The refused page still stands for what it showed when it was built.
  const reply again = older.postWithToken(c.path, vexlo_test::nonceOf(refused.content), older_post);
  EXPECT_NE(again.content.find(c.refused), std::string::npos) << again.content;
  EXPECT_EQ(vexlo_test::allValues(console_->settings()), before);

  // Reloaded, it shows the first session's change, and posting it stores both.
  const reply reloaded = older.post(c.path, withChanges(first_post, c.older_change));
  EXPECT_EQ(reloaded.content.find("changed elsewhere"), std::string::npos) << reloaded.content;
  EXPECT_EQ(stored(c.first_stored), c.first_stored.value);
  EXPECT_EQ(stored(c.older_stored), c.older_stored.value);
}

INSTANTIATE_TEST_SUITE_P(Pages, OlderPage, testing::ValuesIn(olderPageCases()),
                         [](const auto& info) { return std::string(info.param.path + 1); });

}  // namespace
}  // namespace Vexlo
