// VexloEventCollector/site/users_and_members_page.cpp
//
// "/UsersAndMembers" and the four account pages it links to, which answer with
// tab-separated text that the browser opens in a window of its own.
#include <exception>
#include <optional>
#include <string>

#include "VexloEventCollector/site/account_pages.h"
#include "VexloEventCollector/site/form_page_support.h"
#include "VexloEventCollector/site/windows_agent_web_site.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/validators.h"
#include "vexlo/web/notification_area.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"

namespace {

using http::server::reply;
using http::server::request;
using Vexlo::NotificationArea;

using form_page::kInvalidSession;

constexpr char kUsersAndMembersBody[] =
    "<h1 class=\"main-header\">Users and Members</h1>\n"
    "<p>Retrieve local and domain users, groups and group membership from "
    "accounts local to the "
    "host.</p>\n"
    "<ul>\n"
    "<li><a href=\"/LocalUsers\" target=\"_blank\">Local Users</a></li>\n"
    "<li><a href=\"/DomainUsers\" target=\"_blank\">Domain Users</a></li>\n"
    "<li><a href=\"/LocalGroupMembers\" target=\"_blank\">Local Group "
    "Members</a></li>\n"
    "<li><a href=\"/DomainGroupMembers\" target=\"_blank\">Domain Group "
    "Members</a></li>\n"
    "</ul>\n";

// Answers with the page's text; without one (a host in no domain) back to "/"
// with the system's text for the error. A failure of the page goes back to "/"
// too, with its reason.
template <class Build>
void answerText(NotificationArea& notifications, reply& rep, Build build) {
  try {
    oslayer::Status error = 0;
    std::optional<std::string> text = build(error);
    if (text) {
      rep.content = std::move(*text);
      return;
    }
    notifications.replace(Vexlo::systemErrorText(error), NotificationArea::kWarning);
  } catch (const Vexlo::ValidationException& e) {
    notifications.replace(e.what(), NotificationArea::kError);
  } catch (const std::exception&) {
    notifications.replace(kInvalidSession, NotificationArea::kWarning);
  }
  rep.redirect("/");
}

}  // namespace

void WindowsVexloAgentWebSite::ShowUsersAndMembers(const request&, reply& rep,
                                                   Vexlo::Session& session) {
  updateServiceStatus();
  rep.content = renderPage(session, kUsersAndMembersBody);
}

void WindowsVexloAgentWebSite::ShowLocalUsers(const request&, reply& rep, Vexlo::Session&) {
  answerText(notifications(), rep, [](oslayer::Status&) {
    return std::optional<std::string>(account_pages::localUsersText());
  });
}

void WindowsVexloAgentWebSite::ShowLocalGroupMembers(const request&, reply& rep, Vexlo::Session&) {
  answerText(notifications(), rep, [](oslayer::Status&) {
    return std::optional<std::string>(account_pages::localGroupMembersText());
  });
}

void WindowsVexloAgentWebSite::ShowDomainUsers(const request&, reply& rep, Vexlo::Session&) {
  answerText(notifications(), rep, account_pages::domainUsersText);
}

void WindowsVexloAgentWebSite::ShowDomainGroupMembers(const request&, reply& rep, Vexlo::Session&) {
  answerText(notifications(), rep, account_pages::domainGroupMembersText);
}
