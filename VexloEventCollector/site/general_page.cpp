// VexloEventCollector/site/general_page.cpp
//
// "/general": the agent-wide options of the event-log module in one form, built
// afresh from the settings on every request. A verified post writes them to the
// settings in memory; they reach the registry and take effect only through the
// restart page.
#include <any>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/site/form_page_support.h"
#include "VexloEventCollector/site/windows_agent_web_site.h"
#include "logaudit/sibling_agent_detector.h"
#include "vexlo/foundation/log.h"
#include "vexlo/pages/page_forms.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/field.h"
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
// Shows the agent-wide options as one form and writes a valid post back to the configuration.
// generalPage builds a fresh form and a snapshot of its values on each request; a POST then goes
// on with the form copy kept in the session, once the session proves to hold this form and its
// snapshot. The posted values are validated, compared with the current settings, saved by
// saveGeneralSettings and answered with a redirect. A refused post is shown again from that same
// copy, and the older snapshot stays in the session, so a retry is still checked against what the
// page first showed.
constexpr char kConfig[] = "Config";
constexpr char kNetwork[] = "Network";
constexpr auto kKeep = Vexlo::Template::kPersistent;

// A setting's key ties the parts together: it is the field's name, the placeholder here and, with
// "_GPO" added, the placeholder of its policy column. buildGeneralForm fills the "_GPO" ones and
// the two whole rows; those that carry only a field's name are left to the form that receives this
// template.
constexpr char kGeneralBody[] =
    "<h1 class=\"main-header\">General Configuration</h1>\n"
    "<p>The general configuration parameters are set to the following "
    "values:</p>\n"
    "<table class=\"flex-width general-table\">\n"
    "<tr><th></th><th></th><th>Policy</th></tr>\n"
    "<tr><td>Perform a scan of all audit policies, and display the maximum "
    "criticality?</td>"
    "<td>@@@CritAudit@@@</td><td>@@@CritAudit_GPO@@@</td></tr>\n"
    "<tr><td>Allow Vexlo to automatically set audit configuration?</td>"
    "<td>@@@Audit@@@<br>@@@AdvancedAudit@@@ Use advanced "
    "auditing<br>@@@AuditAll@@@ "
    "<b>Including for 'Any event(s)' audit policies.</b> Warning: May cause "
    "event flooding</td>"
    "<td>@@@Audit_GPO@@@ @@@AdvancedAudit_GPO@@@ @@@AuditAll_GPO@@@</td></tr>\n"
    "<tr><td>Allow Vexlo to automatically set auditing of file/folder and "
    "registry for FAM/RAM "
    "policies?</td><td>@@@FileAudit@@@</td><td>@@@FileAudit_GPO@@@</td></tr>\n"
    "<tr><td>Allow Vexlo to automatically set max event log cache size</td>"
    "<td>@@@CacheSizeSet@@@</td><td>@@@CacheSizeSet_GPO@@@</td></tr>\n"
    "<tr><td>Event Log Cache Size<br><span class=\"supporting-text\">Note that "
    "if you wish to "
    "shrink the size of the cache, you will need to clear each event "
    "log.</span></td>"
    "<td>@@@CacheSizeEventLog@@@ "
    "MB</td><td>@@@CacheSizeEventLog_GPO@@@</td></tr>\n"
    "<tr><td>Enable active USB auditing?<br><span "
    "class=\"supporting-text\">This option requires "
    "the service to be fully restarted</span></td><td>@@@EnableUSB@@@</td>"
    "<td>@@@EnableUSB_GPO@@@</td></tr>\n"
    "@@@IISLogFlushConfig@@@\n"
    "@@@LumbraSettingsImport@@@\n"
    "<tr><td>Truncate "
    "List</td><td>@@@TruncateList@@@</td><td>@@@TruncateList_GPO@@@</td></tr>\n"
    "</table>\n"
    "@@@ui_submit@@@ @@@ui_reset@@@\n"
    "@@@GPODescription@@@\n";

// Rendered on its own and put into the body as finished text, so its box and policy badge have to
// be set in this template; setting them in the body would leave them unfilled here.
constexpr char kIisRow[] =
    "<tr><td>IIS Log Flushing?<br><span class=\"supporting-text\">Warning: may "
    "cause performance "
    "impacts</span></td><td>@@@IISLogFlush@@@ "
    "Enable</td><td>@@@IISLogFlush_GPO@@@</td></tr>";

constexpr char kSiblingRow[] =
    "<tr><td>Import settings from Vexlo Lumbra "
    "Agent?<br><span>@@@LumbraImportMsg@@@</span></td>"
    "<td>@@@LumbraImport@@@</td><td>@@@LumbraImport_GPO@@@</td></tr>";

// Looks the boxes up by ids equal to the field names. The size can be edited only while
// CacheSizeSet is ticked, and AuditAll and AdvancedAudit only while Audit is. Browsers do not post
// a disabled control, so the server code has to cope with these values being absent.
constexpr char kGeneralScript[] =
    "<script>\n"
    "function vexloGeneralRules() {\n"
    "  var cacheSet = document.getElementById('CacheSizeSet');\n"
    "  var cacheSize = document.getElementById('CacheSizeEventLog');\n"
    "  if (cacheSet && cacheSize) {\n"
    "    cacheSize.disabled = !cacheSet.checked;\n"
    "  }\n"
    "  var audit = document.getElementById('Audit');\n"
    "  ['AuditAll', 'AdvancedAudit'].forEach(function (name) {\n"
    "    var box = document.getElementById(name);\n"
    "    if (audit && box) { box.disabled = !audit.checked; }\n"
    "  });\n"
    "}\n"
    "document.addEventListener('DOMContentLoaded', function () {\n"
    "  ['CacheSizeSet', 'Audit'].forEach(function (name) {\n"
    "    var box = document.getElementById(name);\n"
    "    if (box) { box.addEventListener('change', vexloGeneralRules); }\n"
    "  });\n"
    "  vexloGeneralRules();\n"
    "});\n"
    "</script>\n";

// The stored truncate list keeps each entry followed by a TAB; the form shows
// one per line.
std::string truncateListForForm(const std::string& stored) {
  // Each TAB becomes a line break, the last one too: "a<TAB>b<TAB>" is shown as "a" and "b", each
  // ending its line.
  std::string shown;
  for (const char c : stored) {
    if (c == '\t') {
      shown += "\r\n";
    } else {
      shown += c;
    }
  }
  return shown;
}

// The reverse, for a posted text: lines become entries each ended by a TAB; an
// empty text stays empty.
std::string truncateListForStore(const std::string& posted) {
  if (posted.empty()) {
    return posted;
  }
  std::string stored;
  for (const char c : posted) {
    // Only the line feed ends an entry and carriage returns are dropped, so both line-ending
    // styles store the same text: "a" CR LF "b" gives "a<TAB>b" before the final TAB is added
    // below.
    if (c == '\n') {
      stored += '\t';
    } else if (c != '\r') {
      stored += c;
    }
  }
  // A last line typed without a line break still needs its TAB, while one that has it must not get
  // a second. The empty test also guards back(), since a text of carriage returns alone leaves
  // nothing stored.
  if (!stored.empty() && stored.back() != '\t') {
    stored += '\t';
  }
  return stored;
}

}  // namespace

// Fills the form's fields and the body template side by side, reading the configuration for both.
// The template is moved into the form at the very end, so every badge and prepared row has to be
// set before that. The page script goes back through `scripts`.
Vexlo::Form WindowsVexloAgentWebSite::buildGeneralForm(std::string& scripts) {
  Vexlo::Form form("GeneralConfig", "/general");
  Vexlo::Template body(kGeneralBody);
  // A value that comes from a policy makes its field disabled, and the badge tells where the value
  // comes from. `into` must be the template that holds the setting's row: the body for most, the
  // separate row template for IIS and Lumbra.
  const auto fromSetting = [&](Vexlo::Field& field, const char* section, const std::string& key,
                               Vexlo::Template& into) {
    field.setDisabled(isPolicyValue(section, key) ? 1 : 0);
    into.set(key + "_GPO", originBadge(section, key), kKeep);
  };
  // The returned pointer shares the box already in form.fields, so a later change through it also
  // changes the form.
  const auto checkBox = [&](const char* section, const std::string& key, Vexlo::Template& into) {
    auto box = std::make_shared<Vexlo::CheckBox>(key);
    // The braces refuse a narrowing conversion: were getIntLocked to return a signed type, this
    // would stop compiling instead of turning a negative value into a huge one.
    box->setValue(std::uint64_t{configuration_.getIntLocked(section, key)});
    fromSetting(*box, section, key, into);
    form.fields.push_back(box);
    return box;
  };
  namespace key = Vexlo::event_log_key;
  // A braced list in a range-for needs one element type, hence the string_view conversions.
  for (const std::string_view name :
       {key::kAdvancedAudit, std::string_view(Vexlo::config_key::kAudit),
        std::string_view(Vexlo::config_key::kAuditAll), key::kCritAudit, key::kFileAudit,
        key::kEnableUSB}) {
    checkBox(kConfig, std::string(name), body);
  }

  Vexlo::Template iis_row(kIisRow);
  const auto iis = checkBox(kConfig, std::string(Vexlo::config_key::kIISLogFlush), iis_row);
  // The box is drawn at this point, so its value and disabled state have to be in place; checkBox
  // has just set both.
  iis_row.set("IISLogFlush", iis->render(), kKeep);
  body.set("IISLogFlushConfig", iis_row.render(), kKeep);

  const Vexlo::SiblingAgentDetector detector;
  const bool imported =
      configuration_.getIntLocked(kConfig, std::string(key::kLumbraImportComplete)) != 0;
  Vexlo::Template sibling_row(kSiblingRow);
  const auto sibling = checkBox(kConfig, std::string(key::kLumbraImport), sibling_row);
  // A finished import takes precedence over detection, so the detector is not asked then. Each of
  // the three branches sets the message, which has to happen before the row is rendered below.
  if (imported) {
    // Imported once already: the browser neither changes nor posts the box.
    sibling->checkbox_disabled_text = "1";
    sibling_row.set("LumbraImportMsg",
                    "Lumbra settings can be imported only ONCE. Lumbra "
                    "settings has already been "
                    "imported.",
                    kKeep);
  } else if (detector.isInstalled()) {
    sibling_row.set("LumbraImportMsg", "Lumbra settings can be imported only ONCE.", kKeep);
  } else {
    // The box stays as checkBox made it, so the import can be requested before there are any
    // Lumbra settings to take.
    sibling_row.set("LumbraImportMsg",
                    "Lumbra settings can be imported only ONCE. No Lumbra settings "
                    "detected. "
                    "Import will be performed when Lumbra settings are detected.",
                    kKeep);
  }
  // Drawn only after the branches above, because the imported case changes how the box is
  // rendered.
  sibling_row.set("LumbraImport", sibling->render(), kKeep);
  body.set("LumbraSettingsImport", sibling_row.render(), kKeep);

  const std::string truncate_key(key::kTruncateList);
  auto truncate = std::make_shared<Vexlo::TextArea>(truncate_key, 30, 10);
  truncate->setValue(truncateListForForm(configuration_.getStringLocked(kNetwork, truncate_key)));
  fromSetting(*truncate, kNetwork, truncate_key, body);
  form.fields.push_back(truncate);

  const std::string cache_set_key(key::kCacheSizeSet);
  const auto cache_set = checkBox(kNetwork, cache_set_key, body);

  const std::string cache_key(key::kCacheSizeEventLog);
  auto cache = std::make_shared<Vexlo::TextField>(cache_key, 0, 10);
  cache->validators.push_back(std::make_shared<Vexlo::NumberValidator<>>(0, 4294967295u));
  // Narrows the range of the validator before it: 5000 fits the first one but not this one, so
  // 1024 is the limit that counts.
  cache->validators.push_back(std::make_shared<Vexlo::NumberValidator<>>(0, 1024));
  cache->setValue(std::uint64_t{configuration_.getIntLocked(kNetwork, cache_key)});
  fromSetting(*cache, kNetwork, cache_key, body);
  // Unless automatic sizing is exactly 1, the field shows 0 and is disabled, whatever size is
  // stored. This has to follow fromSetting, whose own setDisabled call would otherwise enable the
  // field again when no policy sets the size. generalPage lifts the disabling for a post that
  // ticks the box.
  if (configuration_.getIntLocked(kNetwork, cache_set_key) != 1) {
    cache->setDisabled(1);
    cache->setValue("0");
  }
  form.fields.push_back(cache);

  auto submit = std::make_shared<Vexlo::Button>(Vexlo::Button::kSubmit, "ui_submit");
  submit->setValue("Change Configuration");
  form.fields.push_back(submit);
  auto reset = std::make_shared<Vexlo::Button>(Vexlo::Button::kReset, "ui_reset");
  reset->setValue("Reset Form");
  form.fields.push_back(reset);
  body.set("GPODescription", renderPolicyDescription(), kKeep);
  scripts = kGeneralScript;
  form.setTemplate(std::move(body));
  return form;
}

// Expects a form that has passed validation and the comparison with the current settings, since
// nothing is checked here. It writes all the settings of the page, not only the changed ones,
// which is why the caller first refuses a post over values changed elsewhere.
void WindowsVexloAgentWebSite::saveGeneralSettings(Vexlo::Form& form) {
  namespace key = Vexlo::event_log_key;
  // A field missing from the form counts as 0, so its setting is cleared rather than left at its
  // old value.
  const auto box = [&form](std::string_view name) -> std::uint64_t {
    const Vexlo::FieldPtr field = form.getField(std::string(name));
    return field ? static_cast<std::uint64_t>(field->getIntValue()) : 0;
  };
  const auto write = [this](const char* section, std::string_view name, std::uint64_t value) {
    configuration_.setIntLocked(section, std::string(name), value);
  };
  write(kConfig, key::kAdvancedAudit, box(key::kAdvancedAudit));
  write(kConfig, key::kCritAudit, box(key::kCritAudit));
  write(kConfig, Vexlo::config_key::kAudit, box(Vexlo::config_key::kAudit));
  // Everything-auditing only rides on automatic audit configuration.
  const bool audit =
      configuration_.getIntLocked(kConfig, std::string(Vexlo::config_key::kAudit)) != 0;
  // Audit is read back after its write above instead of being taken from the box, so the value the
  // configuration now reports decides; the order of the two writes matters. With Audit at 0, a
  // posted AuditAll of 1 is stored as 0.
  write(kConfig, Vexlo::config_key::kAuditAll, audit ? box(Vexlo::config_key::kAuditAll) : 0);
  write(kConfig, key::kFileAudit, box(key::kFileAudit));
  write(kConfig, key::kEnableUSB, box(key::kEnableUSB));
  write(kConfig, Vexlo::config_key::kIISLogFlush, box(Vexlo::config_key::kIISLogFlush));
  write(kConfig, key::kLumbraImport, box(key::kLumbraImport));
  const Vexlo::FieldPtr truncate = form.getField(std::string(key::kTruncateList));
  // A form without this field stores an empty list.
  configuration_.setStringLocked(kNetwork, std::string(key::kTruncateList),
                                 truncateListForStore(truncate ? truncate->getValue() : ""));
  write(kNetwork, key::kCacheSizeSet, box(key::kCacheSizeSet));
  write(kNetwork, key::kCacheSizeEventLog, box(key::kCacheSizeEventLog));
}

void WindowsVexloAgentWebSite::generalPage(const request& req, reply& rep,
                                           Vexlo::Session& session) {
  updateServiceStatus();
  try {
    std::string scripts;
    // Built for a POST too: its values stand for the current settings, against which the snapshot
    // from the session is compared.
    Vexlo::Form form = buildGeneralForm(scripts);
    Vexlo::ShownValues shown_now = Vexlo::shownValues(form);
    // True while `form` is the fresh one; false once the session's copy has taken its place. It
    // decides below whether the snapshot in the session may be replaced.
    bool built = true;
    if (req.method == http::server::kMethodPost) {
      // `stored` is a local copy that must outlive `kept`, which points into it. The pointer form
      // of any_cast gives null for an empty value or another type instead of throwing.
      const std::any stored = session.value("Form");
      const auto* kept = std::any_cast<Vexlo::Form>(&stored);
      const std::optional<Vexlo::ShownValues> shown =
          Vexlo::sessionShownValues(session, form.name());
      // The name is compared because the session entry is simply called "Form" and may hold
      // another page's form. On a mismatch the fresh form is shown with a new snapshot, so the
      // next post can succeed.
      if (kept == nullptr || kept->name() != form.name() || !shown) {
        // A post of a form this session never loaded writes nothing.
        notifications().replace(kInvalidSession, NotificationArea::kWarning);
      } else {
        form = *kept;
        built = false;
        try {
          form.readPostedValues(req);
          const Vexlo::FieldPtr cache_set =
              form.getField(std::string(Vexlo::event_log_key::kCacheSizeSet));
          const Vexlo::FieldPtr cache =
              form.getField(std::string(Vexlo::event_log_key::kCacheSizeEventLog));
          // The kept form has its size field disabled if automatic sizing was off when it was
          // built. When the user turns it on and enters, say, 64 in the same post, the field has
          // to be enabled before validation. A size set by policy stays disabled.
          if (cache_set && cache && cache_set->getIntValue() == 1 &&
              !isPolicyValue(kNetwork, std::string(Vexlo::event_log_key::kCacheSizeEventLog))) {
            cache->setDisabled(0);
          }
          form.validate();
          // The post stores the whole form: over a value changed since the page was built it
          // would undo that change unseen.
          Vexlo::refuseChangedElsewhere(*shown, shown_now);
          {
            // The form shows what it stores, a default in force over a refused value too.
            Vexlo::PostedValues posted;
            // `posted` has to be alive during this call; the enclosing block ends it as soon as
            // the values are stored.
            saveGeneralSettings(form);
          }
          setConfigStatus(true);
          VEXLO_LOG(Vexlo::log::general(), info)
              << " General configurations updated : agent restart required to "
                 "apply changes";
          notifications().replace("Configuration Settings updated successfully",
                                  NotificationArea::kSuccess);
          // Answering with a redirect makes the browser load the page anew, so reloading it does
          // not repeat the post, and the form and snapshot are rebuilt from the settings just
          // saved.
          rep.redirect("/general");
          return;
        } catch (const Vexlo::ValidationException& e) {
          // Execution goes on to the rendering below with the session's copy, so the user gets the
          // form back with the message instead of losing the input.
          notifications().replace(e.what(), NotificationArea::kError);
        }
      }
    }
    // After a refused post the old snapshot stays. Replacing it would let a second try pass the
    // comparison and overwrite a change the user has not seen. A refusal for such a change
    // therefore repeats until the page is loaded afresh.
    if (built) {
      Vexlo::keepShownValues(session, std::move(shown_now));
    }
    // The next post starts from this copy, so it has to be stored for a redisplayed form as well
    // as for a new one.
    session.setValue("Form", form);
    rep.content = renderPage(session, form.render(), scripts);
  } catch (const Vexlo::ValidationException& e) {
    notifications().replace(e.what(), NotificationArea::kError);
    rep.redirect("/");
  } catch (const std::exception&) {
    // Any other standard exception is reported as an invalid session. The redirect leads to the
    // start page because "/general" would run the same failing steps again.
    notifications().replace(kInvalidSession, NotificationArea::kWarning);
    rep.redirect("/");
  }
}
