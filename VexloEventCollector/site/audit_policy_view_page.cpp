// VexloEventCollector/site/audit_policy_view_page.cpp
//
// "/ViewAdvAuditPolicy": the system's current advanced audit policy as a
// read-only tree, one branch per category, one leaf per subcategory with its
// setting. Read afresh on every request.
#include <algorithm>
#include <any>
#include <cctype>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "VexloEventCollector/eventlog/advanced_audit.h"
#include "VexloEventCollector/site/form_page_support.h"
#include "VexloEventCollector/site/windows_agent_web_site.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/form.h"
#include "vexlo/web/notification_area.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/session.h"
#include "vexlo/web/template.h"

namespace {

using http::server::reply;
using http::server::request;
using Vexlo::NotificationArea;

using form_page::kInvalidSession;
// Reads the system's audit policy and shows it as a tree that cannot change it.
// viewAdvAuditPolicyPage answers the request: a post is first checked against the form kept in the
// session under "Form", then the form is built anew, stored there and rendered.
// buildAdvAuditPolicyForm does the reading and fills templates from the inside out: the tree goes
// into kTreeView, and that into kPolicyBody. Failures while reading the policy become red text on
// the page, whereas a failed post check leads to a redirect to "/".
constexpr auto kOnce = Vexlo::Template::kOneRendering;

Vexlo::log::Logger& mainLog() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Main");
  return logger;
}

constexpr char kPolicyBody[] =
    "<!DOCTYPE html>\n<html>\n<head>\n"
    "<link rel=\"stylesheet\" href=\"jstree_style.min.css\" />\n"
    "</head>\n<body>\n"
    "<h1 class=\"main-header\">Advanced Audit Policy</h1>\n"
    "<script src=\"jquery3.5.1.min.js\"></script>\n"
    "<script src=\"jstree.min.js\"></script>\n"
    "<h3>List of Advanced Audit Policy Categories and Sub-Categories</h3>\n"
    "@@@JS_TREE_VIEW@@@\n"
    "</body>\n</html>\n";

// The page frame loads its own jQuery after the page's content, in place of the one the content
// loaded; the tree script runs when the document is ready and asks that one for the tree plugin.
constexpr char kFrameTreePlugin[] = "<script src=\"/jstree.min.js\"></script>\n";

constexpr char kTreeView[] =
    "<br>\nClick on the arrow(s) to open or close the tree branches.<br>\n"
    "<b>@@@TOTAL_CATETORY_SUBCATEGORY@@@</b><br>\n"
    "@@@JSTREE_USAGE_JAVASCRIPT@@@\n";

// Bit 0 stands for success and bit 1 for failure; other bits are ignored. So 3 gives "Success and
// Failure", 2 gives "Failure", and both 0 and 4 give "Not Configured".
std::string settingText(std::uint32_t auditing) {
  const bool success = (auditing & 1) != 0;
  const bool failure = (auditing & 2) != 0;
  if (!success && !failure) {
    return "Not Configured";
  }
  if (success && failure) {
    return "Success and Failure";
  }
  return success ? "Success" : "Failure";
}

// The size check comes first because std::equal reads b up to the length of a. The casts to
// unsigned char matter because std::tolower is undefined for negative values other than EOF, which
// a plain char can hold for non-ASCII bytes.
bool equalsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Takes the form by value, adds the tree and the body template and hands it back. A non-empty
// selection marks a leaf whose name matches it without regard to case; an empty one marks none.
Vexlo::Form WindowsVexloAgentWebSite::buildAdvAuditPolicyForm(Vexlo::Form form,
                                                              const std::string& selection) {
  auto tree = std::make_shared<Vexlo::JSTree>("jstreeAuPolicy", selection,
                                              "Selected Sub-Categories: ", false, false, false);
  form.fields.push_back(tree);
  updateServiceStatus();
  Vexlo::Template view(kTreeView);
  try {
    AuditCategoryList list;
    enumerateAuditCategories(list);
    std::size_t categories = 0;
    std::size_t subcategories = 0;
    for (AuditCategory& category : list.categories) {
      ++categories;
      tree->addRoot({std::to_string(categories),
                     Vexlo::toNarrowString(getAuditCategoryName(category)), "", false, false});
      for (AuditSubCategory& subcategory : enumerateAuditSubCategories(category)) {
        ++subcategories;
        const std::string name = Vexlo::toNarrowString(getAuditSubCategoryName(subcategory));
        const std::uint32_t auditing = queryAuditSubCategoryPolicy(subcategory).auditingInformation;
        tree->addChild({name, name, settingText(auditing), false,
                        !selection.empty() && equalsNoCase(name, selection)});
      }
    }
    // Both placeholders are filled only once the whole walk has succeeded. If reading a
    // subcategory throws, the handlers below fill them instead, and no half-built tree reaches the
    // page.
    view.set("JSTREE_USAGE_JAVASCRIPT", tree->render(), kOnce);
    view.set("TOTAL_CATETORY_SUBCATEGORY",
             "Categories: " + std::to_string(categories) +
                 ", Sub-Categories : " + std::to_string(subcategories),
             kOnce);
  } catch (const std::exception& e) {
    VEXLO_LOG(mainLog(), error) << "Unable to fetch system audit policy information: "
                                << Vexlo::escapeControlCharacters(e.what());
    view.set("TOTAL_CATETORY_SUBCATEGORY", "", kOnce);
    // The same message is escaped for HTML here and for control characters in the log, since each
    // place has its own special characters.
    view.set("JSTREE_USAGE_JAVASCRIPT",
             "<p style=\"color:red\"> " + Vexlo::htmlEscapeWithApostrophe(e.what()) + "</p>",
             kOnce);
  } catch (...) {
    VEXLO_LOG(mainLog(), error) << "Unable to fetch system audit policy information.";
    view.set("TOTAL_CATETORY_SUBCATEGORY", "", kOnce);
    view.set("JSTREE_USAGE_JAVASCRIPT",
             "<p style=\"color:red\"> Unable to fetch system audit policy "
             "information. </p>",
             kOnce);
  }
  Vexlo::Template body(kPolicyBody);
  body.set("JS_TREE_VIEW", view.render(), kOnce);
  form.setTemplate(std::move(body));
  return form;
}

// Validation failures and bad casts are handled here; other exceptions go on to the caller.
void WindowsVexloAgentWebSite::viewAdvAuditPolicyPage(const request& req, reply& rep,
                                                      Vexlo::Session& session) {
  updateServiceStatus();
  try {
    if (req.method == http::server::kMethodPost) {
      const std::any stored = session.value("Form");
      const auto* kept = std::any_cast<Vexlo::Form>(&stored);
      // The pointer form of any_cast gives null for a missing or differently typed value instead
      // of throwing. The throw below brings that case to the bad_any_cast handler, which reports
      // an invalid session.
      if (kept == nullptr) {
        throw std::bad_any_cast();
      }
      // Posted selections change nothing: the post only has to verify.
      Vexlo::Form posted = *kept;
      posted.readPostedValues(req);
      posted.validate();
    }
    // Runs for a post as well, so the answer shows the policy as it is now, and the form stored
    // next replaces the one just checked.
    Vexlo::Form form =
        buildAdvAuditPolicyForm(Vexlo::Form("ViewAdvAuditPolicy", "/ViewAdvAuditPolicy"), "");
    session.setValue("Form", form);
    rep.content = renderPage(session, form.render(), kFrameTreePlugin);
  } catch (const Vexlo::ValidationException& e) {
    VEXLO_LOG(mainLog(), debug) << "ValidationException: "
                                << Vexlo::escapeControlCharacters(e.what());
    notifications().replace(e.what(), NotificationArea::kError);
    rep.redirect("/");
  } catch (const std::bad_any_cast& e) {
    VEXLO_LOG(mainLog(), debug) << "bad_any_cast Exception: "
                                << Vexlo::escapeControlCharacters(e.what());
    notifications().replace(kInvalidSession, NotificationArea::kWarning);
    rep.redirect("/");
  }
}
