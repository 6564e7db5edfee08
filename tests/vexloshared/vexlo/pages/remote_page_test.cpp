// The access configuration page: what a post stores and what it refuses before writing anything,
// the agent manager's row (no manager made and no key stored from a row left as it came; the key
// never sent back and kept when the field comes back empty), the advisories, and the console
// password stored as a record the openssl command accepts and never sent to a browser.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "console_forms.h"
#include "support/child_process.h"
#include "support/console/in_process_console.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/foundation/common.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/web/form.h"
#include "vexlo/web/password_auth.h"

namespace Vexlo {
namespace {

using http::server::reply;
using vexlo_test::Fields;
using vexlo_test::InProcessConsole;
using vexlo_test::PageSession;

// Shown on the page after the redirect of a stored post. The refusal cases also check that it is
// absent.
constexpr char kUpdated[] = "Configuration Settings updated successfully";
// Sixteen characters long, so it meets the 8 to 4096 length rule that the page applies to a
// manager key.
constexpr char kManagerKey[] = "manager-key-4711";

// What a browser posts from the page as it came, nothing changed (the boxes unchecked, the
// disabled fields left out).
Fields unchangedPage(const std::string& web_port) {
  // The address, the manager key and the password are posted as empty strings, not left out, so
  // the tests built on this also cover what an empty field does to a stored value.
  return {{"VAM1_IP", ""},       {"VAM1_Port", "6262"}, {"VAM1_AuthKey", ""},
          {"AccessKeyAuth", ""}, {"WebPort", web_port}, {"ui_submit", "Change Configuration"}};
}

// The changes may name a field the page already posts, such as WebPort, or one it leaves out, such
// as Restrict. The base list is not modified, so one page can serve several posts.
Fields with(const Fields& fields, const Fields& changes) {
  return vexlo_test::withChanges(fields, changes);
}

// Each test gets its own state root, console and browser session. Tests post forms through
// browser_ and then read the settings behind the same console, so a stored value is checked
// directly and not just through what the page says.
class RemotePageTest : public testing::Test {
 protected:
  void SetUp() override {
    vexlo_test::seedConsoleSettings();
    console_ = std::make_unique<InProcessConsole>(false);
    browser_ = std::make_unique<PageSession>(console_->site());
    // Read back from the seeded settings so that an unchanged page posts the port already stored.
    // A fixed number here could turn every post into a port change.
    web_port_ = settings().getStringLocked("Remote", "WebPort");
  }
  WindowsAgentConfiguration& settings() { return console_->settings(); }
  std::string remote(const std::string& key) { return settings().getStringLocked("Remote", key); }
  // One string for the whole of the settings, so comparing it before and after a post reveals a
  // change to any value in it, not just to the field under test.
  std::string allValues() { return vexlo_test::allValues(settings()); }
  // Sets address, port and key together and saves them, which clears the conditions behind all
  // three manager advisories. ASSERT_TRUE is possible here because the helper returns void.
  void setManager(const std::string& host, const std::string& key) {
    VAMServer server;
    server.network.host = host;
    server.network.port = 6262;
    server.authKey = key;
    settings().setVAMServers({server});
    ASSERT_TRUE(settings().save());
  }
  // The local layer's VAM key as the registry tool exports it.
  std::string exportedManagerSection() {
    // The export runs in another process and goes to standard output, so callers save the settings
    // first; otherwise it would not reflect what the console holds in memory.
    const auto result = vexlo_test::runCommand(
        {vexlo_test::builtProgram("tools/vexloreg/vexloreg"), "export",
         std::string("HKLM\\") + vexlo_test::kLocalSettingsKey + "\\VAM", "-", "--utf8"});
    // EXPECT is used because a function returning a string cannot use ASSERT. When the command
    // could not be run, the result is empty and the caller gets an empty string.
    EXPECT_TRUE(result && result->exitCode == 0) << (result ? result->errorOutput : "no vexloreg");
    return result ? result->output : std::string();
  }

  // Members are destroyed in reverse order: the session goes before the console whose site it
  // uses, and the state root goes last.
  vexlo_test::TempStateRoot root_;
  std::unique_ptr<InProcessConsole> console_;
  std::unique_ptr<PageSession> browser_;
  std::string web_port_;
};

TEST_F(RemotePageTest, APostIsStoredOrRefusedWithNothingWritten) {
  struct Case {
    const char* name;
    Fields changes;
    std::string shown;  // the error, or empty for a stored post
  };
  const std::string bounds = "Number not in bounds. The valid range is:";
  // The one case that is stored comes last, so the checks after the loop see its values and the
  // refused cases before it run on the seeded settings. The two attempt cases fail at different
  // checks: "7" is a single character and reaches the range check of 3 to 6, while "10" is already
  // refused for having two characters.
  const std::vector<Case> cases = {
      {"password required, none posted or stored",
       {{"AccessKey", "1"}, {"MaxFailAttempt", "3"}, {"Locktime", "15"}},
       "You must have a password set to enable Authentication"},
      {"restriction without an address",
       {{"Restrict", "1"}, {"RestrictIP", ""}},
       "Empty IP/Hostname list"},
      {"restriction with a blank entry",
       {{"Restrict", "1"}, {"RestrictIP", "127.0.0.1,,"}},
       "Empty or null IP/Hostname"},
      {"seven failed attempts",
       {{"AccessKey", "1"}, {"AccessKeyAuth", "pw"}, {"MaxFailAttempt", "7"}, {"Locktime", "15"}},
       bounds + "3 <=  x  <= 6"},
      {"ten failed attempts",
       {{"AccessKey", "1"}, {"AccessKeyAuth", "pw"}, {"MaxFailAttempt", "10"}, {"Locktime", "15"}},
       "Number of characters not in bound. Must be less than '1' characters"},
      {"web port out of range", {{"WebPort", "70000"}}, bounds + "1 <=  x  <= 65535"},
      {"manager key too short",
       {{"VAM1_IP", "127.0.0.1"}, {"VAM1_AuthKey", "short"}},
       "Apikey must be 8-4096 characters long"},
      {"addresses with blanks", {{"Restrict", "1"}, {"RestrictIP", "127.0.0.1, 10.1.2.3"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = allValues();
    const reply answer = browser_->post("/remote", with(unchangedPage(web_port_), c.changes));
    const std::string page = browser_->follow(answer, "/remote");
    if (c.shown.empty()) {
      EXPECT_EQ(answer.status, 302);
      EXPECT_NE(page.find(kUpdated), std::string::npos) << page;
    } else {
      // The range messages contain "<=", which the page carries escaped, so the expected text has
      // to be escaped the same way before the search.
      EXPECT_NE(page.find(htmlEscapeWithApostrophe(c.shown)), std::string::npos) << page;
      EXPECT_EQ(page.find(kUpdated), std::string::npos);
      EXPECT_EQ(allValues(), before);
    }
  }
  EXPECT_EQ(remote("Restrict"), "1");
  EXPECT_EQ(remote("RestrictIP"), "127.0.0.1,10.1.2.3");
}

TEST_F(RemotePageTest, TheManagerAdvisoriesShowOnEveryView) {
  settings().setIntLocked("VAM", "VAM1Port", 6263);
  // The second view shows that the advisories are not used up by being displayed once.
  for (int view = 0; view < 2; ++view) {
    const std::string page = browser_->get("/remote").content;
    EXPECT_NE(page.find("You have configured Vexlo Agent Manager port to 6263, whereas Vexlo "
                        "Agent Manager uses port 6262 as the default port."),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("You have not configured Vexlo Agent Manager Authentication key yet. "
                        "Using default Authentication key PLACEHOLDER_CODE_SET_BY_OPERATOR."),
              std::string::npos);
    EXPECT_NE(page.find("VAM IP is not set"), std::string::npos);
  }
  // Port 6262, an address and a key remove the cause of each advisory, so the next view must show
  // none of them.
  setManager("127.0.0.1", kManagerKey);
  const std::string page = browser_->get("/remote").content;
  EXPECT_EQ(page.find("You have configured Vexlo Agent Manager port"), std::string::npos);
  EXPECT_EQ(page.find("You have not configured Vexlo Agent Manager"), std::string::npos);
  EXPECT_EQ(page.find("VAM IP is not set"), std::string::npos);
}

TEST_F(RemotePageTest, ARowLeftAsItCameMakesNoManagerAndStoresNoKey) {
  // Saving first puts whatever a save writes by itself into the baseline, so a later difference
  // can come only from the post.
  ASSERT_TRUE(settings().save());
  const std::string before = exportedManagerSection();
  // Guards the comparison below: two empty exports would be equal and prove nothing.
  ASSERT_NE(before.find("VAM1AuthKey"), std::string::npos) << before;

  ASSERT_EQ(browser_->post("/remote", unchangedPage(web_port_)).status, 302);
  ASSERT_TRUE(settings().save());  // what the commit does first
  EXPECT_TRUE(settings().getVAMServers().empty());
  EXPECT_EQ(exportedManagerSection(), before);
  // The empty key field was not taken as a new key: reading the key still gives the same default.
  EXPECT_EQ(settings().getVAMAuthKey(), kManagerKeyPlaceholder);
  EXPECT_NE(browser_->get("/remote").content.find("VAM IP is not set"), std::string::npos);
}

TEST_F(RemotePageTest, TheManagerKeyIsNeverSentAndAnEmptyFieldKeepsIt) {
  setManager("127.0.0.1", kManagerKey);
  // Collects a page from each stage (first view, stored move, refused post, view after the key
  // change) so that the loop at the end can search them all for both keys.
  std::vector<std::string> pages;
  pages.push_back(browser_->get("/remote").content);
  EXPECT_NE(pages.back().find("A key is set"), std::string::npos) << pages.back();

  // A new address with the key left empty keeps the stored key.
  const Fields moved = with(unchangedPage(web_port_), {{"VAM1_IP", "127.0.0.2"}});
  pages.push_back(browser_->follow(browser_->post("/remote", moved), "/remote"));
  ASSERT_TRUE(settings().save());
  ASSERT_EQ(settings().getVAMServers().size(), 1u);
  EXPECT_EQ(settings().getVAMServers().front().network.host, "127.0.0.2");
  EXPECT_EQ(settings().getVAMAuthKey(), kManagerKey);

  // A refused post shows the page again, still without the key.
  pages.push_back(browser_->post("/remote", with(moved, {{"WebPort", "0"}})).content);
  // A key typed replaces it.
  browser_->post("/remote", with(moved, {{"VAM1_AuthKey", "manager-key-0815"}}));
  ASSERT_TRUE(settings().save());
  EXPECT_EQ(settings().getVAMAuthKey(), "manager-key-0815");
  pages.push_back(browser_->get("/remote").content);
  for (const std::string& page : pages) {
    EXPECT_EQ(page.find(kManagerKey), std::string::npos);
    EXPECT_EQ(page.find("manager-key-0815"), std::string::npos);
  }
}

TEST_F(RemotePageTest, APasswordSetOnThePageIsARecordOpensslAcceptsAndNeverShown) {
  const std::string password = "Pa55 word!";
  const reply saved =
      browser_->post("/remote", with(unchangedPage(web_port_), {{"AccessKey", "1"},
                                                                {"AccessKeyAuth", password},
                                                                {"MaxFailAttempt", "4"},
                                                                {"Locktime", "20"}}));
  ASSERT_EQ(saved.status, 302) << saved.content;
  EXPECT_EQ(remote("AccessKey"), "1");
  EXPECT_EQ(remote("MaxFailAttempt"), "4");
  EXPECT_EQ(remote("LockTime"), "20");
  const std::string record = remote("AccessKeyAuth");
  // The layout used below is one leading character, 128 characters of salt from position 1, 128 of
  // derived key from position 129, and five more at the end.
  ASSERT_EQ(record.size(), 262u);
  // The salt is passed as the text found in the record, not decoded from hex first. A key length
  // of 64 bytes gives the 128 hex digits compared below.
  std::string derived = vexlo_test::commandOutput({"openssl", "kdf", "-keylen", "64", "-kdfopt",
                                                   "digest:SHA3-512", "-kdfopt", "pass:" + password,
                                                   "-kdfopt", "salt:" + record.substr(1, 128),
                                                   "-kdfopt", "iter:100500", "PBKDF2"});
  // openssl prints the bytes separated by colons, which the record does not have.
  std::erase(derived, ':');
  EXPECT_EQ(record.substr(129, 128), derived);

  // The record of this run's password is not shown (it is set once the site is built again),
  // and a post with the password field empty keeps it.
  const std::string page = browser_->get("/remote").content;
  EXPECT_EQ(page.find(record.substr(1, 128)), std::string::npos);
  EXPECT_EQ(page.find(record.substr(129, 128)), std::string::npos);
  // Authentication is switched on with an empty password here too, yet this is accepted because a
  // password is already stored; with none stored the same post is refused.
  browser_->post("/remote",
                 with(unchangedPage(web_port_),
                      {{"AccessKey", "1"}, {"MaxFailAttempt", "4"}, {"Locktime", "20"}}));
  EXPECT_EQ(remote("AccessKeyAuth"), record);
}

TEST_F(RemotePageTest, AStoredPasswordIsNeverSentAndItsStateIsShown) {
  // The password is seeded without switching AccessKey on, which is the state the second message
  // reports. Console and session are then both made anew, as the old session belongs to the old
  // console's site.
  vexlo_test::seedRegistry(vexlo_test::kLocalSettingsKey, "Remote",
                           {{"AccessKeyAuth", PasswordAuth::fromPassword("secret").toString()}});
  console_ = std::make_unique<InProcessConsole>(false);
  browser_ = std::make_unique<PageSession>(console_->site());
  const std::string record = remote("AccessKeyAuth");
  ASSERT_FALSE(record.empty());
  const std::string page = browser_->get("/remote").content;
  EXPECT_NE(page.find("Password is set"), std::string::npos);
  EXPECT_NE(page.find("Password is set but remote control authentication is disabled"),
            std::string::npos);
  // "x" is not a port number, so the form comes back with the refusal; that page is built on
  // another path than a plain view and is searched for the record as well.
  const std::string refused =
      browser_->post("/remote", with(unchangedPage(web_port_), {{"WebPort", "x"}})).content;
  for (const std::string& text : {page, refused}) {
    EXPECT_EQ(text.find(record.substr(1, 128)), std::string::npos);
    EXPECT_EQ(text.find(record.substr(129, 128)), std::string::npos);
  }
}

TEST_F(RemotePageTest, AStaleFormOrNoneIsRefused) {
  const std::string stale = vexlo_test::nonceOf(browser_->get("/remote").content);
  // Viewing the page again gives the session a new form, which makes the nonce taken from the
  // first view stale.
  browser_->get("/remote");
  // Port 6100 is within range, so the refusal can come only from the nonce. The nonce has to stay
  // the last field, because it is replaced through back() below.
  Fields fields = with(unchangedPage(web_port_), {{"WebPort", "6100"}, {"nonce", stale}});
  EXPECT_NE(browser_->postAsIs("/remote", fields).content.find(Form::kVerificationMessage),
            std::string::npos);
  // The session now holds another page's form: the post cannot be read into it.
  fields.back().second = vexlo_test::nonceOf(browser_->get("/agentlog").content);
  EXPECT_NE(browser_->postAsIs("/remote", fields)
                .content.find("Your session has become invalid, please try again"),
            std::string::npos);
  // This session has not viewed any page, so it holds no form at all and gets the same answer as
  // one holding another page's form.
  PageSession fresh(console_->site());
  EXPECT_NE(fresh.postAsIs("/remote", fields)
                .content.find("Your session has become invalid, please try again"),
            std::string::npos);
  // None of the three posts stored its port 6100.
  EXPECT_EQ(remote("WebPort"), web_port_);
}

}  // namespace
}  // namespace Vexlo
