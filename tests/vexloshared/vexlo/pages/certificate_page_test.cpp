// The security certificates page over the certificate store of the test's state root: the
// choices it lists (none, generated ones, a hostile name shown as text, a store that cannot be
// read) and the choices a post may store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "console_forms.h"
#include "oslayer/state/state_dir.h"
#include "support/child_process.h"
#include "support/console/in_process_console.h"
#include "support/temp_state_root.h"
#include "vexlo/platform/win_certificate_store.h"

namespace Vexlo {
namespace {

namespace fs = std::filesystem;
using http::server::reply;
using vexlo_test::Fields;
using vexlo_test::InProcessConsole;
using vexlo_test::PageSession;

// Drives the certificate page end to end: a browser session fetches the page, posts its form with
// the token found there, and the outcome is read from the returned HTML and from the console's
// settings. The store lives under the temporary state root, so each test begins with no
// certificates and fills the store through the page, through WinCertificateStore or by writing
// files. A post made through the session opens the page first, so a certificate created just
// before is already on offer when the form is checked.
constexpr char kSaved[] = "Certificate Settings updated successfully";

// The search resumes one character after a hit, so overlapping hits count too: "aa" is found twice
// in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t found = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

// web_select has to stay the first field: one test erases the first entry to imitate a disabled
// list, and another prints the first two values when a case fails.
Fields submit(const std::string& web, const std::string& preference,
              const std::string& manager_preference) {
  return {{"web_select", web},
          {"destination_preference", preference},
          {"destination_preference_VAM", manager_preference},
          {"ui_submit", "Submit"}};
}

class CertificatePageTest : public testing::Test {
 protected:
  // The settings are seeded before the console is built over them, and the session comes last
  // because it keeps a reference to the console's site.
  void SetUp() override {
    vexlo_test::seedConsoleSettings();
    console_ = std::make_unique<InProcessConsole>(false);
    browser_ = std::make_unique<PageSession>(console_->site());
  }
  std::string certificate(const std::string& key) {
    return console_->settings().getStringLocked("Certificate", key);
  }

  // Members are destroyed in reverse order: the session goes before the console it refers to, and
  // the state root goes last, once nothing uses its files.
  vexlo_test::TempStateRoot root_;
  std::unique_ptr<InProcessConsole> console_;
  std::unique_ptr<PageSession> browser_;
};

TEST_F(CertificatePageTest, AnEmptyStoreOffersNothingAndStoresNoCertificate) {
  const std::string page = browser_->get("/certificate").content;
  EXPECT_NE(page.find("id=\"web_select\" disabled=\"disabled\""), std::string::npos) << page;
  EXPECT_NE(page.find("<option value=\"\" selected>The agent could not find any certificates "
                      "with private keys available</option>"),
            std::string::npos);
  // The disabled list is not posted.
  Fields fields = submit("", "ANY", "STRICT");
  // Drops web_select, the first field submit() builds. Leaving the field out is accepted here,
  // whereas an empty web_select is refused once the store holds a certificate.
  fields.erase(fields.begin());
  EXPECT_NE(browser_->post("/certificate", fields).content.find(kSaved), std::string::npos);
  EXPECT_EQ(certificate("WebCertID"), "");
  // STRICT differs from the ANY sent for the other preference, so this also shows that the two
  // fields are not mixed up.
  EXPECT_EQ(certificate("DestinationCertPreferenceVAM"), "STRICT");
}

TEST_F(CertificatePageTest, GenerateAddsAVexloAgentCertificateWithItsKeyEachTime) {
  // The second round shows that generating adds a certificate and does not replace the earlier
  // one: the page lists one entry, then two.
  for (int time = 1; time <= 2; ++time) {
    const reply generated = browser_->post("/certificate", {{"web_generate", "Generate"}});
    ASSERT_EQ(generated.status, 302) << generated.content;
    const std::string page = browser_->get("/certificate").content;
    EXPECT_NE(page.find("Self Signed certificate successfully created and installed"),
              std::string::npos);
    // The leading ">" ties the match to the start of an option's text, so the same name elsewhere
    // on the page is not counted.
    EXPECT_EQ(count(page, ">Vexlo Agent ("), static_cast<std::size_t>(time)) << page;
  }
  const std::string page = browser_->get("/certificate").content;
  // The option's value is a thumbprint of 20 hex pairs with spaces between them. The text in
  // brackets must be the same thumbprint with colons, so "0a 1b ..." goes with "0a:1b ...".
  const std::regex option(
      R"re(<option value="([0-9a-f]{2}( [0-9a-f]{2}){19})"[^>]*>Vexlo Agent \(([0-9a-f:]+)\)</option>)re");
  std::size_t listed = 0;
  for (std::sregex_iterator match(page.begin(), page.end(), option), end; match != end;
       ++match, ++listed) {
    std::string colons = (*match)[1].str();
    std::replace(colons.begin(), colons.end(), ' ', ':');
    EXPECT_EQ((*match)[3].str(), colons);
  }
  // Without this count the loop would pass on a page where the pattern matches nothing.
  EXPECT_EQ(listed, 2u);
  // The key pairs are the owner's alone.
  std::size_t keys = 0;
  for (const auto& entry : fs::directory_iterator(oslayer::state::certStoreDir() / "keys")) {
    // Masking with perms::all leaves the nine read, write and execute bits, which must come to
    // 0600.
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << entry.path();
    ++keys;
  }
  EXPECT_GE(keys, 1u);
}

TEST_F(CertificatePageTest, ACertificateNameIsShownAsText) {
  const fs::path store = oslayer::state::certStoreDir();
  fs::create_directories(store / "MY");
  fs::create_directories(store / "keys");
  const fs::path pem = root_.path() / "hostile.pem";
  // openssl splits the subject at "/", so the slash of the closing tag is escaped with a
  // backslash. The resulting common name is <b>x</b> followed by a double quote.
  const auto made =
      vexlo_test::runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                              "30", "-keyout", (store / "keys" / "Hostile.key").string(), "-out",
                              pem.string(), "-subj", "/CN=<b>x<\\/b>\""});
  ASSERT_TRUE(made && made->exitCode == 0) << (made ? made->errorOutput : "no openssl");
  fs::permissions(store / "keys" / "Hostile.key", fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(pem);
  // The entry is the PEM text behind a KeyContainer line, whose value is the name of the key file
  // without its extension: Hostile for keys/Hostile.key.
  std::ofstream(store / "MY" / "hostile.crt")
      << "KeyContainer: Hostile\n"
      << std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

  const std::string page = browser_->get("/certificate").content;
  // The closing quote is part of the check because an unescaped one could end an attribute that
  // held the name.
  EXPECT_NE(page.find(">&lt;b&gt;x&lt;/b&gt;&quot; ("), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>x</b>"), std::string::npos);
}

TEST_F(CertificatePageTest, AStoreThatCannotBeReadIsSaidSoAndThePageStillSaves) {
  const fs::path store = oslayer::state::certStoreDir();
  fs::create_directories(store);
  // A folder at this path would keep the stream from opening, so it is removed before a plain file
  // takes its place.
  fs::remove_all(store / "MY");
  std::ofstream(store / "MY") << "not a folder";
  const std::string page = browser_->get("/certificate").content;
  EXPECT_NE(page.find(">Certificate Store Unavailable</option>"), std::string::npos) << page;
  EXPECT_NE(page.find("id=\"web_select\" disabled=\"disabled\""), std::string::npos);
  // web_select is left out because the list is disabled, and a browser does not send disabled
  // fields.
  EXPECT_NE(browser_
                ->post("/certificate", {{"destination_preference", "STRICT"},
                                        {"destination_preference_VAM", "ANY"},
                                        {"ui_submit", "Submit"}})
                .content.find(kSaved),
            std::string::npos);
  EXPECT_EQ(certificate("DestinationCertPreference"), "STRICT");
}

TEST_F(CertificatePageTest, AChoiceThePageDidNotOfferIsRefused) {
  WinCertificateStore store;
  const std::string listed = store.createSelfSignedCertificate("Vexlo Agent");
  // This accepted post proves that the listed thumbprint and ANY are valid, so each case below
  // fails only for the one value it changes. It also sets the values that must survive.
  ASSERT_NE(browser_->post("/certificate", submit(listed, "ANY", "ANY")).content.find(kSaved),
            std::string::npos);
  ASSERT_EQ(certificate("WebCertID"), listed);
  // Has the right shape, 20 lowercase hex pairs, so it can only be refused for not being in the
  // store.
  const std::string unknown = "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 00 11 22 33";
  // The last case shows that preferences are compared with regard to case: "strict" is not STRICT.
  const std::vector<Fields> crafted = {submit(unknown, "ANY", "ANY"), submit("", "ANY", "ANY"),
                                       submit(listed, "MAYBE", "ANY"),
                                       submit(listed, "ANY", "strict")};
  for (const Fields& fields : crafted) {
    const std::string page = browser_->post("/certificate", fields).content;
    EXPECT_EQ(page.find(kSaved), std::string::npos) << fields[0].second << fields[1].second;
    EXPECT_NE(page.find("not one of the offered choices"), std::string::npos);
  }
  EXPECT_EQ(certificate("WebCertID"), listed);
  EXPECT_EQ(certificate("DestinationCertPreference"), "ANY");
  EXPECT_EQ(certificate("DestinationCertPreferenceVAM"), "ANY");
}

// What a browser posts for the certificate list: the option marked selected, or the first when
// none is.
std::string postedChoice(const std::string& page) {
  // The search is confined to this one list, since the preference fields may have options of their
  // own. On a page without the list, substr throws and the test fails.
  const std::size_t begin = page.find("id=\"web_select\"");
  const std::string list = page.substr(begin, page.find("</select>", begin) - begin);
  const std::regex option(R"re(<option value="([^"]*)"( selected)?)re");
  std::string first;
  for (std::sregex_iterator match(list.begin(), list.end(), option), end; match != end; ++match) {
    // Group 2 takes part only if " selected" directly follows the value's closing quote, so the
    // page must write the attributes in that order.
    if ((*match)[2].matched) {
      return (*match)[1].str();
    }
    if (first.empty()) {
      first = (*match)[1].str();
    }
  }
  return first;
}

TEST_F(CertificatePageTest, AThumbprintStoredInAnotherFormIsShownChosenAndKept) {
  WinCertificateStore store;
  const std::string first = store.createSelfSignedCertificate("Vexlo Agent");
  // With two certificates in the store, a page that fails to recognise the stored form could end
  // up posting the wrong one.
  const std::string chosen = store.createSelfSignedCertificate("Vexlo Agent");
  std::string upper_colons = chosen;
  std::string upper_digits;
  // Builds both forms in one pass: "0a 1b" becomes "0A:1B" in place, and its digits are collected
  // as "0A1B". The cast matters because toupper is undefined for negative char values.
  for (char& c : upper_colons) {
    c = c == ' ' ? ':' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c != ':') {
      upper_digits += c;
    }
  }
  // As openssl x509 -fingerprint prints it, and as 40 digits side by side.
  for (const std::string& stored : {upper_colons, upper_digits}) {
    SCOPED_TRACE(stored);
    // Written straight to the settings, because the page itself offers thumbprints in the spaced
    // lowercase form.
    console_->settings().setStringLocked("Certificate", "WebCertID", stored);
    const std::string page = browser_->get("/certificate").content;
    // The selected option must carry the stored text itself, not the store's spelling, so that
    // saving the form untouched leaves the setting as it was.
    EXPECT_EQ(postedChoice(page), stored) << "the page shows " << postedChoice(page);
    EXPECT_NE(browser_->post("/certificate", submit(postedChoice(page), "STRICT", "ANY"))
                  .content.find(kSaved),
              std::string::npos);
    EXPECT_EQ(certificate("WebCertID"), stored) << "the other certificate is " << first;
  }
}

}  // namespace
}  // namespace Vexlo
