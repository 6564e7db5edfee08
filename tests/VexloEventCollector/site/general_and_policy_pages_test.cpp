// The general settings page and the read-only system audit-policy view of the
// Windows site, through the site's own request handling with a session cookie.
#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "oslayer/security/audit_policy.h"
#include "oslayer/state/state_dir.h"
#include "site_fixture.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexloshared/vexlo/pages/console_requests.h"

namespace {

namespace sec = oslayer::security;
using Params = std::vector<std::pair<std::string, std::string>>;

// Settings come from two registry layers: the local key here and the policy key below. A value
// under the policy key wins over the local one and can't be changed through the page.
const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";
const std::string kAgentPolicy = "SOFTWARE\\Policies\\Quorvane\\VexloWEC";

// The site over the seeded settings, one browser session.
class Console {
 public:
  // site_ is built from the fixture's service and configuration, so fixture_ must stay declared
  // before it. The tests seed the registry before they create a Console, so that the configuration
  // finds the values.
  Console() : site_(fixture_.service(), fixture_.configuration()) {}

  http::server::reply get(const std::string& uri) {
    auto rep = vexlo_test::answer(site_, vexlo_test::consoleRequest(uri, session_));
    // Only the first reply's session is taken; later requests keep sending it. A test that
    // expected the site to change the session midway would not see that here.
    if (session_.empty()) {
      session_ = vexlo_test::sessionOf(rep);
    }
    // Kept for the next post, which takes its token from this text.
    last_ = rep.content;
    return rep;
  }
  // Posts `params` with the token of the page shown last (none when
  // `with_token` is false).
  http::server::reply post(const std::string& uri, Params params, bool with_token = true) {
    // The pattern stays inside one tag because [^>]* can't cross its end: name="nonce"
    // type="hidden" value="abc" yields abc. If the last page has no such field, the post goes out
    // without a token. After a redirect last_ is the redirect's own body, so tests get the page
    // again before the next post.
    boost::smatch token;
    if (with_token &&
        boost::regex_search(last_, token, boost::regex("name=\"nonce\"[^>]*value=\"([^\"]+)\""))) {
      // The match refers into last_, so the token is copied into params here, before last_ is
      // replaced at the end of the method.
      params.emplace_back("nonce", token[1]);
    }
    auto rep = vexlo_test::answer(
        site_, vexlo_test::consoleRequest(uri, session_, http::server::kMethodPost, params));
    if (session_.empty()) {
      session_ = vexlo_test::sessionOf(rep);
    }
    last_ = rep.content;
    return rep;
  }
  // Reads the live configuration that the site works on, not the registry, so an accepted post
  // shows up here without any restart.
  std::uint32_t number(const char* section, const char* key) {
    return fixture_.configuration().getIntLocked(section, key);
  }
  std::string text(const char* section, const char* key) {
    return fixture_.configuration().getStringLocked(section, key);
  }
  bool loaded() const { return fixture_.loaded(); }
  // Further requests come from another browser, with its own session and last page; the next
  // call comes back to the first.
  void switchBrowser() {
    // Session and last page move together, because a token is only of use with the session it was
    // issued to. On the first switch the other pair is empty, so the next request starts a new
    // session. Both browsers talk to the same site_ and share its settings.
    std::swap(session_, other_session_);
    std::swap(last_, other_last_);
  }

 private:
  vexlo_test::SiteFixture fixture_;
  WindowsVexloAgentWebSite site_;
  std::string session_;
  std::string last_;
  std::string other_session_;
  std::string other_last_;
};

// Must run after the TempStateRoot is created and before the Console. CacheSizeEventLog is
// deliberately absent from the seeds, so a 5 read for it without an accepted post is the value
// used when nothing is stored. TruncateList is in its stored form, with a tab after each entry.
void seedSettings() {
  vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
  vexlo_test::seedRegistry(kLocal, "Network", {{"TruncateList", "x\ty\t"}});
  vexlo_test::seedRegistryNumbers(kLocal, "Network", {{"CacheSizeSet", 1}});
  vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"Audit", 1}, {"AuditAll", 1}});
}

// A complete post of the form: every box ticked unless listed in `unticked`.
Params generalPost(const std::string& cache_size, const std::string& truncate,
                   const std::vector<std::string>& unticked = {}) {
  // Only the boxes can be left out. The list and the cache size are sent every time, so each call
  // sets both, even in tests about something else.
  Params params;
  for (const char* box : {"AdvancedAudit", "Audit", "AuditAll", "CritAudit", "FileAudit",
                          "EnableUSB", "IISLogFlush", "LumbraImport", "CacheSizeSet"}) {
    // A browser sends nothing for an unticked box, so unticking means leaving the name out, not
    // sending 0.
    if (std::find(unticked.begin(), unticked.end(), box) == unticked.end()) {
      params.emplace_back(box, "1");
    }
  }
  params.emplace_back("TruncateList", truncate);
  params.emplace_back("CacheSizeEventLog", cache_size);
  params.emplace_back("ui_submit", "Change Configuration");
  return params;
}

TEST(GeneralPage, CacheSizeBoundsAndMessages) {
  vexlo_test::TempStateRoot root;
  seedSettings();
  Console console;
  ASSERT_TRUE(console.loaded());
  ASSERT_NE(console.get("/general").content.find("General Configuration"), std::string::npos);
  struct Case {
    // Kept as text so that the same table can hold input that is no number, and so that the stored
    // number can be compared after std::to_string.
    const char* value;
    const char* message;  // nullptr: accepted
  };
  // Both ends of the range are accepted, 0 and 1024, and 1025 is the first value refused. The long
  // value has 11 characters and would also exceed 1024, but the message expected for it is the one
  // about length.
  const Case cases[] = {
      // The banner shows the message as text.
      {"1025", "Number not in bounds. The valid range is:0 &lt;=  x  &lt;= 1024"},
      {"abc", "Value is not a number"},
      {"12345678901",
       "Number of characters not in bound. Must be less than "
       "&#39;10&#39; characters"},
      {"1024", nullptr},
      {"0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Loads the page anew for every case, since an accepted post leaves only a redirect behind,
    // with no form to take a token from.
    console.get("/general");
    const auto rep = console.post("/general", generalPost(c.value, ""));
    if (c.message == nullptr) {
      // An accepted post answers with a redirect to the page, so reloading in the browser doesn't
      // send the form again. A refused one shows the page directly with status 200 and the
      // message.
      EXPECT_EQ(rep.status, 302);
      EXPECT_EQ(rep.location, "/general");
      EXPECT_EQ(std::to_string(console.number("Network", "CacheSizeEventLog")), c.value);
    } else {
      EXPECT_EQ(rep.status, 200);
      EXPECT_NE(rep.content.find(c.message), std::string::npos) << rep.content;
    }
  }
}

TEST(GeneralPage, TruncateListAndAuditRules) {
  vexlo_test::TempStateRoot root;
  seedSettings();
  Console console;
  ASSERT_TRUE(console.loaded());
  // Stored entries show one per line.
  EXPECT_NE(console.get("/general").content.find("x\r\ny\r\n</textarea>"), std::string::npos);

  // The two lines become "a\tb\t", replacing the seeded "x\ty\t" as a whole. Audit is left out of
  // the form while AuditAll is still sent.
  auto rep = console.post("/general", generalPost("5", "a\r\nb", {"Audit"}));
  ASSERT_EQ(rep.status, 302);
  EXPECT_EQ(console.text("Network", "TruncateList"), "a\tb\t");
  EXPECT_EQ(console.number("Config", "Audit"), 0u);
  // AuditAll depends on Audit: it was seeded as 1 and posted as ticked, yet is stored as 0 because
  // Audit is off.
  EXPECT_EQ(console.number("Config", "AuditAll"),
            0u);  // ticked, but Audit is not
  EXPECT_EQ(console.number("Config", "EnableUSB"), 1u);
  EXPECT_NE(console.get("/general").content.find("a\r\nb\r\n</textarea>"), std::string::npos);

  // The list is markup-free text inside its area.
  rep =
      console.post("/general", generalPost("5", "</textarea><script>window.__xss=1</script>", {}));
  // Markup is not refused as input. It is saved like any other entry, and the protection lies in
  // escaping it when the page is written, which the next two checks look at from both sides.
  ASSERT_EQ(rep.status, 302);
  const std::string shown = console.get("/general").content;
  EXPECT_EQ(shown.find("<script>window.__xss"), std::string::npos);
  EXPECT_NE(shown.find("&lt;/textarea&gt;&lt;script&gt;"), std::string::npos);

  // An empty area must give an empty string, not a single tab that would stand for one empty
  // entry.
  console.post("/general", generalPost("5", ""));
  EXPECT_EQ(console.text("Network", "TruncateList"), "");
}

// Two browsers with the page open: the second stores a change, the first then posts its older
// page. The older page is refused and stores nothing; reloaded, its change is stored beside the
// second's.
TEST(GeneralPage, AnOlderPageIsRefusedAndTheOtherBrowsersChangeStays) {
  vexlo_test::TempStateRoot root;
  seedSettings();
  Console console;
  ASSERT_TRUE(console.loaded());
  // Both browsers load the page while the list is still x and y. The second then saves a and 5,
  // which makes the first browser's page out of date.
  console.get("/general");
  console.switchBrowser();
  console.get("/general");
  ASSERT_EQ(console.post("/general", generalPost("5", "a")).status, 302);
  console.switchBrowser();

  // The token is valid for this session, so the refusal comes from the changed settings alone.
  // Storing this post would have put x and y back over the other browser's a.
  const auto refused = console.post("/general", generalPost("7", "x\r\ny"));
  EXPECT_EQ(refused.status, 200);
  EXPECT_NE(refused.content.find(": changed elsewhere, reload the page"), std::string::npos)
      << refused.content;
  EXPECT_EQ(console.text("Network", "TruncateList"), "a\t");
  // The cache size 7 is not stored either, although the other browser left that field at 5: a
  // refused post is dropped as a whole, not field by field.
  EXPECT_EQ(console.number("Network", "CacheSizeEventLog"), 5u);

  console.get("/general");
  ASSERT_EQ(console.post("/general", generalPost("7", "a")).status, 302);
  EXPECT_EQ(console.text("Network", "TruncateList"), "a\t");
  EXPECT_EQ(console.number("Network", "CacheSizeEventLog"), 7u);
}

TEST(GeneralPage, PostWithoutTheFormWritesNothing) {
  vexlo_test::TempStateRoot root;
  seedSettings();
  Console console;
  ASSERT_TRUE(console.loaded());
  // The very first request of this Console is a post, so there is neither a session nor a token.
  // The form page still answers with 200 and the message, and the seeded list stays.
  auto rep = console.post("/general", generalPost("7", "zzz"), false);
  EXPECT_EQ(rep.status, 200);
  EXPECT_NE(rep.content.find("Your session has become invalid, please try again"),
            std::string::npos);
  EXPECT_EQ(console.text("Network", "TruncateList"), "x\ty\t");
  // A post whose token is not the page's own is refused as well.
  console.get("/general");
  // Now a session exists and the page was loaded, but the token is left out of the post. Having a
  // session is not enough to save.
  rep = console.post("/general", generalPost("7", "zzz"), false);
  EXPECT_NE(rep.content.find(Vexlo::Form::kVerificationMessage), std::string::npos);
  EXPECT_EQ(console.number("Network", "CacheSizeEventLog"), 5u);
}

TEST(GeneralPage, PolicyValuesAndTheCompletedImport) {
  vexlo_test::TempStateRoot root;
  seedSettings();
  // The local key has no EnableUSB here, so the 0 can only come from the policy key. This must be
  // seeded before the Console is built.
  vexlo_test::seedRegistryNumbers(kAgentPolicy, "Config", {{"EnableUSB", 0}});
  vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"LumbraImportComplete", 1}});
  Console console;
  ASSERT_TRUE(console.loaded());
  const std::string page = console.get("/general").content;
  EXPECT_NE(page.find("Lumbra settings has already been imported."), std::string::npos);
  // Cuts the text from the name attribute to the end of that tag, so a hit in a neighbouring field
  // can't count. Attributes written before the name are not part of it, and an absent field gives
  // an empty string.
  const auto box = [&page](const std::string& name) {
    const auto at = page.find("name=\"" + name + "\"");
    return at == std::string::npos ? std::string() : page.substr(at, page.find('>', at) - at);
  };
  EXPECT_NE(box("LumbraImport").find("disabled"), std::string::npos) << box("LumbraImport");
  // The two locks differ: the finished import disables its box, while a value set by policy keeps
  // an active box whose handler returns false.
  EXPECT_NE(box("EnableUSB").find("return false"), std::string::npos) << box("EnableUSB");
  // The policy layer's red badge stands in the field's row.
  const auto row = page.substr(page.find("name=\"EnableUSB\""));
  // The badge is outside the input tag, so the search runs to the end of the table row and stops
  // there, before any later field's badge.
  EXPECT_TRUE(row.substr(0, row.find("</tr>")).find("<span class='error'>") != std::string::npos &&
              row.substr(0, row.find("</tr>")).find("AGP</span>") != std::string::npos)
      << row.substr(0, row.find("</tr>"));
  EXPECT_EQ(box("FileAudit").find("return false"), std::string::npos) << box("FileAudit");

  // This form ticks EnableUSB against the policy's 0. The post is not refused for that: the policy
  // value simply stays, and the other fields, such as FileAudit, are saved.
  const auto rep = console.post("/general", generalPost("5", ""));
  ASSERT_EQ(rep.status, 302);
  EXPECT_EQ(console.number("Config", "EnableUSB"),
            0u);  // the policy's value stays
  EXPECT_EQ(console.number("Config", "FileAudit"), 1u);
}

// Asks the audit API for the subcategories of all categories, so the expected total follows the
// table in use instead of being a fixed number in the test.
std::size_t subcategoryCount() {
  std::vector<sec::Guid> all;
  EXPECT_EQ(sec::auditEnumerateSubCategories(nullptr, true, all), oslayer::ERROR_SUCCESS);
  return all.size();
}

TEST(AuditPolicyView, TreeCounterAndSettings) {
  vexlo_test::TempStateRoot root;
  seedSettings();
  std::vector<sec::Guid> logon;
  sec::Guid category;
  // Names are looked up through the API instead of being written out. The check for 'LogonLogoff'
  // further down shows which category the id 1 stands for.
  ASSERT_EQ(sec::auditLookupCategoryGuidFromCategoryId(1, category), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(sec::auditEnumerateSubCategories(&category, false, logon), oslayer::ERROR_SUCCESS);
  std::string first_name;
  std::string second_name;
  ASSERT_EQ(sec::auditLookupSubCategoryName(logon[0], first_name), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(sec::auditLookupSubCategoryName(logon[1], second_name), oslayer::ERROR_SUCCESS);
  // Only the first subcategory is set, to 3, which the page must show as "Success and Failure".
  // The second is left alone and has to read "Not Configured", so the two together show that
  // settings are matched to the right rows.
  const sec::AuditPolicyInformation both{logon[0], 3, {}};
  ASSERT_EQ(sec::auditSetSystemPolicy({&both, 1}), oslayer::ERROR_SUCCESS);

  Console console;
  ASSERT_TRUE(console.loaded());
  const std::string page = console.get("/ViewAdvAuditPolicy").content;
  EXPECT_NE(page.find("<b>Categories: 9, Sub-Categories : " + std::to_string(subcategoryCount()) +
                      "</b>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("'text' : '" + first_name + " - Success and Failure'"), std::string::npos);
  EXPECT_NE(page.find("'text' : '" + second_name + " - Not Configured'"), std::string::npos);
  // A category hangs directly below the root '#' and carries no setting in its text, unlike the
  // subcategories.
  EXPECT_NE(page.find("'parent' : '#' , 'text' : 'LogonLogoff' }"), std::string::npos) << page;

  // A post of the page's own form changes nothing and shows the page again.
  const auto rep = console.post("/ViewAdvAuditPolicy", {});
  EXPECT_EQ(rep.status, 200);
  EXPECT_NE(rep.content.find("Sub-Categories : "), std::string::npos);
}

TEST(AuditPolicyView, UnreadablePolicyAndPostWithoutAForm) {
  vexlo_test::TempStateRoot root;
  seedSettings();
  // Puts a directory where the policy file belongs, so opening it as a file fails even for root,
  // which a change of permissions would not achieve.
  std::filesystem::create_directories(oslayer::state::securityFile());  // cannot be opened
  Console console;
  ASSERT_TRUE(console.loaded());
  // Unlike the general page, which shows the message at once with status 200, this view redirects
  // to the start page, and the message appears there on the next request of the same session.
  auto rep = console.post("/ViewAdvAuditPolicy", {}, false);
  EXPECT_EQ(rep.status, 302);
  EXPECT_EQ(rep.location, "/");
  EXPECT_NE(console.get("/").content.find("Your session has become invalid, please try again"),
            std::string::npos);

  const std::string page = console.get("/ViewAdvAuditPolicy").content;
  // A policy that can't be read gives a red error line and no counter, so the failure can't be
  // mistaken for a policy with nothing configured.
  EXPECT_NE(page.find("<p style=\"color:red\"> "), std::string::npos) << page;
  EXPECT_EQ(page.find("Sub-Categories : "), std::string::npos);
}

}  // namespace
