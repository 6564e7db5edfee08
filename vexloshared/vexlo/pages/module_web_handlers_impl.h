// vexlo/pages/module_web_handlers_impl.h
//
// The form-page protocol of module_web_handlers.h; included only by it.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "vexlo/settings/agent_entity.h"
#include "vexlo/settings/validators.h"
#include "vexlo/web/notification_area.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/session.h"
#include "vexlo/web/template.h"

namespace Vexlo::AgentModule {

template <class Entry>
void serveFormPage(AgentWebSite& site, const FormPage<Entry>& page,
                   const http::server::request& req, http::server::reply& rep, Session& session) {
  if (page.refresh_status) {
    detail::refreshStatus(site);
  }
  const std::string action = detail::formAction(site, page.list_path, rep, session);
  if (action.empty()) {
    return;
  }
  const std::string uuid = detail::sessionText(session, kSessionUuid);

  if (!detail::isPost(req)) {
    try {
      if (detail::sessionText(session, kSessionAddRetry) != "true") {
        std::shared_ptr<Entry> entry;
        if (action == kActionAdd) {
          entry = page.make_new();
        } else if (action == kActionModify) {
          entry = page.copy_of(uuid);
        }
        // The entry was deleted meanwhile (in another session), or the action
        // is no form page's: there is nothing to edit.
        if (!entry) {
          detail::redirectWithWarning(site, page.list_path, kSessionInvalidText, rep);
          return;
        }
        session.setValue(kSessionForm, detail::withLengthsInCharacters(page.build(*entry)));
        session.setValue(kSessionUuid, entry->getUuid());
        session.setValue(page.entry_value, entry);
      }
      Form form = detail::storedForm(session, page.form_name);
      detail::renderForm(site, form, page.script ? page.script() : std::string(), rep, session);
    } catch (const ValidationException& e) {
      detail::redirectWithError(site, "/", e.what(), rep);
    } catch (const std::bad_any_cast&) {
      detail::redirectWithWarning(site, "/", kSessionInvalidText, rep);
    }
    return;
  }

  std::shared_ptr<Entry> stored;
  Form form("", "");
  try {
    form = detail::storedForm(session, page.form_name);
    stored = std::any_cast<std::shared_ptr<Entry>>(session.value(page.entry_value));
    if (!stored) {
      throw std::bad_any_cast();
    }
  } catch (const std::bad_any_cast&) {
    detail::redirectWithWarning(site, "/", kSessionInvalidText, rep);
    return;
  }
  const AgentEntity* configured = page.find(stored->getUuid());
  if (stored->isReadOnly() || (configured != nullptr && configured->isReadOnly())) {
    detail::redirectWithError(site, page.list_path, kReadOnlyText, rep);
    return;
  }
  // A change stores over the entry the form was opened on: another session may have deleted or
  // changed it since, and its deletion must not be undone nor its change replaced unseen.
  if (action == kActionModify) {
    const std::shared_ptr<Entry> current = page.copy_of(stored->getUuid());
    if (!current || current->toString() != stored->toString()) {
      detail::redirectWithError(site, page.list_path, kChangedElsewhereText, rep);
      return;
    }
  }
  try {
    form.readPostedValues(req);
    // Each text field posted as the entry shows it keeps the entry's text as stored.
    detail::validateChangedFields(form, page.build(*stored));
  } catch (const ValidationException& e) {
    // The stored form stays: it still verifies, and shares the fields that hold
    // what was posted.
    detail::markStatus(site, false, {{e.what(), NotificationArea::kError}});
    session.setValue(kSessionAddRetry, std::string("true"));
    rep.redirect(page.path);
    return;
  }
  if (page.enable_dependents) {
    page.enable_dependents(form);
  }
  // Each post edits a fresh copy, and the configuration gets that copy: a
  // refused post never touches the stored entry, nor the session's, which a
  // later post starts from again.
  auto edited = std::make_shared<Entry>(*stored);
  Messages messages;
  bool saved = false;
  try {
    saved = page.read_and_save(form, *edited, messages);
  } catch (const ValidationException& e) {
    messages.emplace_back(e.what(), NotificationArea::kError);
  }
  if (saved) {
    page.put(edited);
    if (page.after_save) {
      page.after_save(edited);
    }
    messages.emplace_back(page.saved_text, NotificationArea::kSuccess);
    detail::markStatus(site, true, messages);
    rep.redirect(page.list_path);
    return;
  }
  detail::markStatus(site, false, messages);
  session.setValue(kSessionForm, form);
  session.setValue(kSessionAddRetry, std::string("true"));
  rep.redirect(page.path);
}

template <class Event, class Fill>
std::string latestEventRows(const std::vector<std::shared_ptr<Event>>& events,
                            const std::string& row_template, Fill&& fill) {
  std::string rows;
  Template row(row_template);
  constexpr auto once = Template::kOneRendering;
  for (auto at = events.rbegin(); at != events.rend(); ++at) {
    Event& event = **at;
    if (!event.isSent()) {
      continue;
    }
    // The flag lives in the shared event: of the pages that render it at once,
    // one shows it new.
    row.set("CLASS_IS_NEW", event.markDisplayed() ? "is-new" : "", once);
    row.set("CLASS_CRITICALITY", detail::criticalityClass(event.getCriticalities()[0]), once);
    fill(event, row);
    rows += row.render() + "\n";
  }
  return rows;
}

}  // namespace Vexlo::AgentModule
