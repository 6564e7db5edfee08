// The form framework in a real browser: a demo form served by the console's
// server on loopback, driven by Debian's chromium through puppeteer-core
// (form_browser.cjs). The page must load with no script error, submit, and
// refuse an older copy of itself; screenshots go to the test's output folder.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/console/browser_runner.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"
#include "vexlo/platform/win_certificate_store.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/field.h"
#include "vexlo/web/form.h"
#include "vexlo/web/notification_area.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/template.h"
#include "vexlo/web/web_server.h"
#include "vexlo/web/web_site.h"
#include "web/web_assets.h"

namespace Vexlo {
namespace {

using namespace std::chrono_literals;
using http::server::reply;
using http::server::request;

// jQuery comes before jstree, which needs it when it loads. The two notification placeholders must
// match the names given to notifications_, and demo() fills FORM.
constexpr char kPage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Demo</title>"
    "<link rel=\"stylesheet\" href=\"/jstree_style.min.css\">"
    "<script src=\"/jquery3.5.1.min.js\"></script><script "
    "src=\"/jstree.min.js\"></script>"
    "</head><body>@@@NOTIFICATIONAREA_PERSIST@@@@@@NOTIFICATIONAREA_NPERSIST@@@"
    "@@@FORM@@@</body></html>";

// A console page as the agent's pages build theirs: the form is kept in the
// session between the page and its post.
class DemoSite : public WebSite {
public:
  // notifications_ is built from page_, so page_ must stay declared before it: members are
  // initialised in the order of their declaration.
  DemoSite()
      : WebSite("VexloWEC"), page_(kPage),
        notifications_(page_, "NOTIFICATIONAREA_PERSIST",
                       "NOTIFICATIONAREA_NPERSIST") {
    // Puts each asset under its own path on this server, so that the local links in kPage can be
    // answered without outside access.
    for (const WebAsset &asset : webAssets()) {
      addStatic(std::string(asset.path), asset.bytes.data(), asset.bytes.size(),
                std::string(asset.content_type));
    }
    // The handler captures this, so the site must outlive the server that calls it; the test
    // declares the site first for that reason.
    addPage(
        "/demo",
        [this](const request &req, reply &rep, Session &session) {
          demo(req, rep, session);
        },
        "text/html");
  }

private:
  // Makes new field objects on each call. Copies of the returned form share those objects, since
  // fields holds shared pointers.
  static Form makeForm() {
    Form form("demo", "/demo");
    auto name = std::make_shared<TextField>("name", 30, 40);
    name->label = "Name";
    form.fields.push_back(name);
    form.fields.push_back(std::make_shared<TextArea>("notes", 40, 3));
    form.fields.push_back(std::make_shared<CheckBox>("enabled"));
    auto tree =
        std::make_shared<JSTree>("events", "", "Selected: ", true, true, false);
    tree->addRoot({"logon", "Logon events", "", false, false});
    tree->addChild({"4624", "Logon", "An account logged on", true, true});
    tree->addChild({"4625", "Failed logon", "", false, false});
    form.fields.push_back(tree);
    form.fields.push_back(std::make_shared<Button>(Button::kSubmit, "save"));
    return form;
  }

  // A GET shows a new form. A POST goes on with the form kept in the session, because only that
  // one knows the token of the page last sent; the outcome becomes a notification above the form.
  void demo(const request &req, reply &rep, Session &session) {
    // One page template and notification area serve every request.
    std::lock_guard<std::mutex> lock(mutex_);
    Form form = makeForm();
    if (req.method == http::server::kMethodPost) {
      // The notification area outlives the request, so messages from an earlier post would
      // otherwise appear beside this one's result.
      notifications_.removeLevel(NotificationArea::kWarning);
      notifications_.removeLevel(NotificationArea::kError);
      // The pointer form of any_cast gives null when the session holds no form, and the post is
      // then ignored and a new form shown. The value is kept in a local because previous points
      // into it.
      const std::any stored = session.value("Form");
      if (const Form *previous = std::any_cast<Form>(&stored)) {
        form = *previous;
        try {
          form.readPostedValues(req);
          form.validate();
          notifications_.replace("Saved: " + form.getField("name")->getValue(),
                                 NotificationArea::kSuccess);
        } catch (const ValidationException &failure) {
          notifications_.replace(failure.what(), NotificationArea::kError);
        }
      }
    }
    // Stored before render() makes the new token. This works because copies of a form share the
    // token, so the stored copy accepts the page sent here.
    session.setValue("Form", form);
    page_.set("FORM", form.render(), Template::kOneRendering);
    rep.content = page_.render();
  }

  std::mutex mutex_;
  Template page_;                  // guarded by mutex_
  NotificationArea notifications_; // used under mutex_
};

TEST(FormInBrowser, LoadsSubmitsAndRefusesAnOldCopy) {
  vexlo_test::TempStateRoot root;
  WinCertificateStore store;
  const auto certificate = store.findCertificateById(
      store.createSelfSignedCertificate("Vexlo Agent"));
  DemoSite site;
  // Port "0" lets the system choose a free port, which boundPort() reports once the server
  // listens.
  WebServer server("0", site, 0, "127.0.0.1", "Web");
  server.useCertificate(certificate.certificatePem);
  server.usePrivateKey(certificate.privateKeyPem);
  server.start();
  // Limits the wait, so that a server that never binds fails the assertion below and does not hang
  // the run.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (server.boundPort() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(server.boundPort(), 0);

  const std::filesystem::path output = VEXLO_TEST_OUTPUT_DIR + "/form-browser";
  vexlo_test::runBrowserScript(VEXLO_TEST_SOURCE_DIR + "/form_browser.cjs", output,
                               {"https://127.0.0.1:" + std::to_string(server.boundPort())});
  server.stop();
  // The picture of the refused form shows that the script got as far as posting the old copy.
  EXPECT_TRUE(std::filesystem::exists(output / "form-refused.png"));
}

} // namespace
} // namespace Vexlo
