// vexlo/pages/module_web_handlers.cpp
#include "vexlo/pages/module_web_handlers.h"

#include <algorithm>
#include <any>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "vexlo/foundation/common.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/pages/page_forms.h"
#include "vexlo/settings/agent_entity.h"
#include "vexlo/settings/criticality_set.h"
#include "vexlo/settings/unloaded_entries.h"
#include "vexlo/web/field.h"
#include "vexlo/web/form.h"
#include "vexlo/web/notification_area.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/session.h"
#include "vexlo/web/template.h"

namespace Vexlo::AgentModule {

namespace {

using http::server::reply;
using http::server::request;

// The link holds only a query string, so choosing an entry stays on the current page's path and
// changes just the view. menuItem() fills the four placeholders.
constexpr char kMenuItem[] =
    "<li title=\"@@@EVENT_MODULE_TOOLTIP@@@\"><a "
    "href=\"?@@@EVENT_MODULE_URL@@@\" "
    "class=\"btn "
    "@@@EVENT_MODULE_SELECTED@@@\">@@@EVENT_MODULE_TITLE@@@</a></li>\r\n";

std::string placeholder(const std::string& name) { return "@@@" + name + "@@@"; }

// What a list post asks for: the action, the entry it names and the page's
// extra action, if any.
struct PostedAction {
  std::string action;
  // Empty for "Add", which names no entry.
  std::string uuid;
  // Points into ListPage::actions, so it is valid only while that page object lives.
  const ListAction* extra = nullptr;
};

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The action of the pressed button: its value, which must be the one its name
// stands for, so a button posted with another button's value does nothing.
// False for anything else.
bool pressedAction(const Form& form, const ListPage& page, PostedAction& posted) {
  if (!form.pressed_button) {
    return false;
  }
  const std::string name = form.pressed_button->name();
  const std::string value = form.pressed_button->getValue();
  if (name == "ui_add") {
    posted.action = kActionAdd;
    // The action is already set here even when the value does not match, so `posted` counts only
    // when the function returns true.
    return value == kActionAdd;
  }
  // Fills `posted` only on a full match. A button "delete-42" with the value "Delete" gives the
  // uuid "42"; a bare "delete-" is refused because no uuid is left after the prefix.
  const auto named = [&](const std::string& prefix, const std::string& expected) {
    if (startsWith(name, prefix) && value == expected && name.size() > prefix.size()) {
      posted.action = expected;
      posted.uuid = name.substr(prefix.size());
      return true;
    }
    return false;
  };
  if (named("delete-", kActionDelete) || named("modify-", kActionModify)) {
    return true;
  }
  for (const ListAction& extra : page.actions) {
    if (named(extra.prefix, extra.value)) {
      posted.extra = &extra;
      return true;
    }
  }
  return false;
}

void runListPost(AgentWebSite& site, const ListPage& page, const request& req, reply& rep,
                 Session& session) {
  // Throws std::bad_any_cast when the session holds no form of this name; serveListPage turns that
  // into the warning and a redirect.
  Form form = detail::storedForm(session, page.form_name);
  form.readPostedValues(req);
  form.validate();
  PostedAction posted;
  // A button the page does not offer, or none, changes nothing and leaves the
  // status alone.
  if (!pressedAction(form, page, posted)) {
    rep.redirect(page.path);
    return;
  }
  if (posted.action == kActionAdd) {
    // Nothing is configured yet: the choice only travels in the session. "false" for the retry
    // value makes the form page build a new form instead of showing the stored one again.
    session.setValue(kSessionAction, std::string(kActionAdd));
    session.setValue(kSessionAddRetry, std::string("false"));
    rep.redirect(page.form_page);
    return;
  }
  // A null result is not refused here, because each path copes with an entry that is gone: the
  // form page warns when it gets no copy, and the delete and the extra actions accept a missing
  // entry.
  const AgentEntity* entry = page.find(posted.uuid);
  if (entry != nullptr && entry->isReadOnly()) {
    detail::redirectWithError(site, page.path, kReadOnlyText, rep);
    return;
  }
  if (posted.action == kActionModify) {
    session.setValue(kSessionUuid, posted.uuid);
    session.setValue(kSessionAction, std::string(kActionModify));
    session.setValue(kSessionAddRetry, std::string("false"));
    rep.redirect(page.form_page);
    return;
  }
  // The uuid may also be a name made by addUnloadedEntryRow, which uses the same button prefix:
  // "delete-stored:Log3" arrives here as "stored:Log3", and page.remove receives it whole.
  if (posted.action == kActionDelete) {
    // An entry that is gone already leaves the list as it is; the list is still
    // marked.
    page.remove(posted.uuid);
    detail::markStatus(site, true, {{page.removed_text, NotificationArea::kSuccess}});
    rep.redirect(page.path);
    return;
  }
  // `extra` is set here because the three built-in actions have returned above. Those branches
  // compare the action's value, so an extra action must not use "Add", "Modify" or "Delete" as its
  // value.
  if (posted.extra->run(posted.uuid)) {
    detail::markStatus(site, true, {});
  }
  rep.redirect(page.path);
}

}  // namespace

std::string menuItem(const std::string& view, const std::string& title, const std::string& tooltip,
                     bool selected) {
  Template item(kMenuItem);
  constexpr auto once = Template::kOneRendering;
  item.set("EVENT_MODULE_URL", view, once);
  item.set("EVENT_MODULE_SELECTED", selected ? "selected" : "", once);
  item.set("EVENT_MODULE_TITLE", title, once);
  item.set("EVENT_MODULE_TOOLTIP", tooltip, once);
  return item.render();
}

std::string originBadge(const AgentEntity& entry) {
  // The state is tested first, so a new entry shows "LR" whatever origin it carries.
  return AgentWebSite::moduleStatusBadge(
      entry.getState() == EntityState::New ? std::string("LR") : entry.getOrigin(), false);
}

std::string addEntryButton(Form& form, const std::string& prefix, const std::string& uuid,
                           const std::string& value, bool disabled) {
  auto button = std::make_shared<Button>(Button::kSubmit, prefix + uuid);
  button->setValue(value);
  button->setDisabled(disabled ? 1 : 0);
  // The form shares ownership of the button, so the form kept in the session still knows it when
  // the next post names it.
  form.fields.push_back(button);
  // Rendered here: a button's name holds the uuid's "-", which no placeholder
  // name may.
  return button->render();
}

std::string addRowButtons(Form& form, const AgentEntity& entry) {
  // The concatenation fixes the order in the HTML, but C++ does not fix which call runs first, so
  // nothing may rely on the order of the two buttons in form.fields.
  return addEntryButton(form, "modify-", entry.getUuid(), kActionModify, entry.isReadOnly()) +
         addEntryButton(form, "delete-", entry.getUuid(), kActionDelete, entry.isReadOnly());
}

std::string addUnloadedEntryRow(Form& form, const UnloadedEntry& entry, int columns,
                                bool read_only) {
  // `columns` counts the button's cell too, so the text cell spans one less: 9 columns give a
  // colspan of 8. The key, the reason and the stored text are escaped because they are shown as
  // plain text in HTML.
  return "<tr class=\"row-malformed\"><td>" +
         addEntryButton(form, "delete-", kUnloadedEntryPrefix + entry.key, kActionDelete,
                        read_only) +
         "</td><td colspan=\"" + std::to_string(columns - 1) + "\"><div class=\"error\">" +
         htmlEscapeWithApostrophe(entry.key + " is not loaded: " + entry.reason) + "</div>" +
         htmlEscapeWithApostrophe(entry.text) + "</td></tr>\n";
}

std::string unloadedEntryKey(const std::string& uuid) {
  // "stored:Log3" gives "Log3". An ordinary uuid and a bare "stored:" both give an empty key, so
  // callers cannot tell those two apart.
  return startsWith(uuid, kUnloadedEntryPrefix)
             ? uuid.substr(std::string_view(kUnloadedEntryPrefix).size())
             : std::string();
}

std::string addAddButton(Form& form, bool disabled) {
  // pressedAction() looks for exactly this name. It has no "-", so unlike the entry buttons it can
  // be returned as a placeholder, "@@@ui_add@@@".
  auto button = std::make_shared<Button>(Button::kSubmit, "ui_add");
  button->setValue(std::string(kActionAdd));
  button->setDisabled(disabled ? 1 : 0);
  form.fields.push_back(button);
  return placeholder(button->name());
}

std::string addCountField(Form& form, const std::string& name, std::size_t count) {
  auto field = std::make_shared<HiddenField>(name);
  field->setValue(static_cast<std::uint64_t>(count));
  form.fields.push_back(field);
  // The field's name doubles as the placeholder's, so it must not contain a "-".
  return placeholder(name);
}

void serveListPage(AgentWebSite& site, const ListPage& page, const request& req, reply& rep,
                   Session& session) {
  detail::refreshStatus(site);
  if (page.notices) {
    page.notices();
  }
  if (!detail::isPost(req)) {
    // Built anew on each GET, so the list follows the current configuration and its form replaces
    // whichever page's form the session held before.
    Form form = page.build();
    const std::string content = form.render();
    // The copy shares the fields and the token just rendered, so the next post
    // verifies.
    session.setValue(kSessionForm, form);
    rep.content = site.renderPage(session, content, page.script ? page.script() : std::string());
    return;
  }
  // Only the post is guarded; an exception thrown while building or rendering the list goes on to
  // the caller. A validation failure keeps its own text, while other standard exceptions, such as
  // a missing session form, are reported as an invalid session.
  try {
    runListPost(site, page, req, rep, session);
  } catch (const ValidationException& e) {
    detail::redirectWithError(site, page.path, e.what(), rep);
  } catch (const std::exception&) {
    detail::redirectWithWarning(site, page.path, kSessionInvalidText, rep);
  }
}

std::string latestEventsMessageRow(const std::string& text) {
  // One empty cell and a cell spanning nine make the row ten columns wide, which the table it is
  // put into has to match.
  return "<tr><td>&nbsp;</td><td colspan='9'>" + text + "</td></tr>";
}

namespace detail {

std::string criticalityClass(int criticality) { return ::criticalityToText(criticality); }

std::string sessionText(const Session& session, const char* name) {
  const std::any value = session.value(name);
  // The pointer form of any_cast gives null instead of throwing, so a missing value and one of
  // another type both read as empty. Values meant for this function must therefore be stored as
  // std::string, not as a character pointer.
  const auto* text = std::any_cast<std::string>(&value);
  return text != nullptr ? *text : std::string();
}

std::string formAction(AgentWebSite& site, const std::string& list_path, reply& rep,
                       Session& session) {
  const std::string action = sessionText(session, kSessionAction);
  // `rep` already holds the redirect when the result is empty, so the caller must return without
  // touching it. Other texts are passed on unchecked; serveFormPage decides which actions it
  // knows.
  if (action.empty()) {
    redirectWithWarning(site, list_path, kSessionInvalidText, rep);
  }
  return action;
}

Form storedForm(const Session& session, const std::string& form_name) {
  // Turning the missing form into std::bad_any_cast lets callers handle it together with a session
  // value of the wrong type.
  try {
    return sessionForm(session, form_name);
  } catch (const SessionFormMissing&) {
    // The same as a session value of the wrong kind: the session no longer fits this page.
    throw std::bad_any_cast();
  }
}

void renderForm(AgentWebSite& site, Form& form, const std::string& script, reply& rep,
                Session& session) {
  // The form is not put into the session here: serveFormPage has stored it before and passes a
  // copy.
  const std::string content = form.render();
  rep.content = site.renderPage(session, content, script);
}

void redirectWithWarning(AgentWebSite& site, const std::string& target, const std::string& text,
                         reply& rep) {
  site.notifications().replace(text, NotificationArea::kWarning);
  // Drops whatever the request had already written to the reply. It must come before the redirect,
  // which it would otherwise wipe out.
  rep = reply{};
  rep.redirect(target);
}

void redirectWithError(AgentWebSite& site, const std::string& target, const std::string& text,
                       reply& rep) {
  site.notifications().replace(text, NotificationArea::kError);
  rep = reply{};
  rep.redirect(target);
}

bool isPost(const request& req) { return req.method == http::server::kMethodPost; }

void validateChangedFields(Form& posted, const Form& shown) {
  // A browser sends a text input's value without its line breaks.
  const auto as_sent = [](std::string text) {
    // A stored "one\r\ntwo" becomes "onetwo", the form in which an untouched field comes back.
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return text;
  };
  // A copy shares the fields and the verification of the post, not the list of fields.
  Form changed = posted;
  std::vector<FieldPtr> kept;
  // Moves the untouched text fields from `changed` to `kept`. Fields of other kinds, and text
  // fields the shown form lacks, stay in `changed` for the full validation.
  std::erase_if(changed.fields, [&](const FieldPtr& field) {
    const FieldPtr as_shown = shown.getField(field->name());
    if (dynamic_cast<const TextField*>(field.get()) == nullptr || !as_shown) {
      return false;
    }
    const std::string& text = as_shown->getValue();
    if (field->getValue() != text && field->getValue() != as_sent(text)) {
      return false;
    }
    // The field object is shared with `posted`, so this also puts the stored text back into the
    // caller's form, from which the entry is read later.
    field->setValue(text);
    kept.push_back(field);
    return true;
  });
  std::vector<std::pair<FieldPtr, std::string>> failures;
  try {
    changed.validate();
  } catch (const FormValidationException& refusal) {
    if (refusal.failures().empty()) {
      throw;  // the post does not verify: no field counts
    }
    // Held back rather than rethrown, so the kept fields are checked too and the user sees all
    // failures at once.
    failures = refusal.failures();
  }
  // A kept text still meets the field's validators; the length and the characters a user may
  // type are checks of typing, not of what is stored.
  for (const FieldPtr& field : kept) {
    try {
      // The qualified name bypasses the virtual call, so the checks a text field adds in its own
      // validate() do not run.
      field->Field::validate();
    } catch (const ValidationException& refusal) {
      failures.emplace_back(field, refusal.what());
    }
  }
  if (!failures.empty()) {
    const auto place = [&](const FieldPtr& field) {
      // Finds the field by pointer, which works because the copied form shares the field objects.
      return std::find(posted.fields.begin(), posted.fields.end(), field) - posted.fields.begin();
    };
    // Restores the form's order. With fields A, B, C, where B is kept and all three fail, the list
    // arrives as A, C, B and leaves as A, B, C. The stable sort keeps several failures of one
    // field in their order.
    std::stable_sort(failures.begin(), failures.end(),
                     [&](const auto& a, const auto& b) { return place(a.first) < place(b.first); });
    throw FormValidationException(std::move(failures));
  }
}

Form withLengthsInCharacters(Form form) {
  // The fields are shared between copies of a form, so this changes the caller's fields as well,
  // although the form is passed by value.
  for (const FieldPtr& field : form.fields) {
    if (auto* text = dynamic_cast<TextField*>(field.get())) {
      text->countLengthInCharacters();
    }
  }
  return form;
}

void refreshStatus(AgentWebSite& site) { site.updateServiceStatus(); }

void markStatus(AgentWebSite& site, bool pending, const Messages& messages) {
  // The status is set even when there are no messages, as after an extra list action.
  site.setConfigStatus(pending);
  for (const auto& [text, level] : messages) {
    site.notifications().add(text, level, 0);
  }
}

}  // namespace detail
}  // namespace Vexlo::AgentModule
