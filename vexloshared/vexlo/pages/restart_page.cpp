// vexlo/pages/restart_page.cpp
//
// The restart of the service's run from the console, and the check of the console's certificate
// that the commit runs before it.
#include <exception>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/platform/certificate_info.h"
#include "vexlo/platform/certificate_store.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "web/web_assets.h"

namespace Vexlo {
namespace {

using http::server::reply;
using http::server::request;

// Restarts the service in two steps: a GET shows a confirmation form carrying the session's token,
// and a POST that brings the token back commits the settings. The restart page is sent whether
// this request began the restart or one was already under way; a failed commit ends the restart
// state and redirects instead. The restart flag and the creation of the token are guarded by
// separate mutexes. The certificate check falls back to the certificate in use when the configured
// one is not found.
constexpr char kApplied[] = "All changes have been applied to the running system";

// Gives the first posted field named token, or an empty string for another content type or when
// there is no such field. restartPage then refuses the request, since the session's token is a
// generated UUID.
std::string postedToken(const request& req) {
  if (!req.isFormUrlEncoded()) {
    return {};
  }
  for (const auto& [name, value] : req.form_parameters) {
    if (name == "token") {
      return value;
    }
  }
  return {};
}

}  // namespace

std::string AgentWebSite::restartToken(Session& session) {
  // Held over both look-up and creation: two first requests of one session could otherwise each
  // make a token, and the page holding the overwritten one would be refused.
  std::lock_guard<std::mutex> lock(token_mutex_);
  const std::any stored = session.value("RestartToken");
  if (const std::string* token = std::any_cast<std::string>(&stored)) {
    return *token;
  }
  const std::string token = generateUuid();
  session.setValue("RestartToken", token);
  return token;
}

void AgentWebSite::restartPage(const request& req, reply& rep, Session& session) {
  const std::string token = restartToken(session);
  if (req.method != http::server::kMethodPost) {
    // A link or an image on another page must not restart the agent: a GET only asks.
    rep.content = renderPage(
        session,
        "<h1 class=\"main-header\">Restart Service</h1>\n"
        "<p>The saved configuration is applied by restarting the service; the console is back "
        "in a few moments.</p>\n"
        "<form class=\"restart-confirm\" method=\"post\" action=\"/restart\">"
        "<input type=\"hidden\" name=\"token\" value=\"" +
            token +
            "\"><input type=\"submit\" id=\"restart-confirm\" class=\"button\" "
            "value=\"Apply Configuration &amp; Restart Service\"></form>\n");
    return;
  }
  if (postedToken(req) != token) {
    VEXLO_LOG(log::general(), warning)
        << "A restart request without this session's token was refused";
    rep = reply::stock_reply(403);
    return;
  }

  Template page(std::string(webTemplate("restart_page")));
  constexpr auto once = Template::kOneRendering;
  page.set("PROTOCOL", "https", once);
  page.set("PORT",
           htmlEscape(settings_->getStringLocked(std::string(section::kRemote),
                                                 std::string(remote_key::kWebPort))),
           once);
  page.set("agent_product_name", htmlEscape(settings_->getProductName()), once);
  setConfigStatus(false);
  VEXLO_LOG(log::general(), info) << kApplied;
  notifications_.replace(kApplied, NotificationArea::kSuccess);
  // Only a request that gets true here commits. One that arrives while a restart is under way
  // skips the commit and still gets the page.
  if (beginRestart()) {
    try {
      commitSettings();
    } catch (const std::exception& failure) {
      // The commit fails before it asks the service to end the run, so this run goes on: the
      // console must stay in service to show why.
      endRestart();
      VEXLO_LOG(log::general(), error)
          << "Failed to apply changes: " << escapeControlCharacters(failure.what())
          << " (the console stays in service)";
      notifications_.replace(std::string("Failed to apply changes: ") + failure.what(),
                             NotificationArea::kError);
      rep.redirect("/eventlog");
      return;
    }
  } else {
    notifications_.replace("Restart already in progress", NotificationArea::kSuccess);
  }
  rep.content = page.render();
}

// restartPage calls this when the commit throws; without it the flag would stay set and a later
// attempt would be told that a restart is in progress.
void AgentWebSite::endRestart() {
  std::lock_guard<std::mutex> lock(restart_mutex_);
  restarting_ = false;
}

void AgentWebSite::verifyWebCertificate() {
  const std::string section_name(section::kCertificate);
  const std::string key(certificate_key::kWebCertID);
  const std::string id = settings_->getStringLocked(section_name, key);
  // The inner handler deals with an id missing from the store by saving the id in use in its
  // place. The outer one also covers that write: a ValidationException from it, or from the
  // look-up, is logged and goes no further.
  try {
    try {
      System::instance()->getCertificateStore().findCertificateById(id);
    } catch (const CertificateStoreException&) {
      VEXLO_LOG(log::general(), warning)
          << "The console certificate '" << id << "' is not in the store: the certificate '"
          << web_cert_id_ << "' stays in use";
      settings_->setStringLocked(section_name, key, web_cert_id_);
      settings_->save();
    }
  } catch (const ValidationException& failure) {
    VEXLO_LOG(log::general(), error)
        << "cannot find the newWebCertId:" << id
        << " Reverting to existingWebCertID: " << web_cert_id_ << " Error: " << failure.what();
  }
}

}  // namespace Vexlo
