// The basic objective form "/setobjective": entered only from the objective list, which leaves
// its choice (add or modify, and which objective) in the caller's session. A GET shows the form,
// a POST checks and stores it, a refused POST comes back to the form with the input kept.
#include <algorithm>
#include <any>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/audit_objective.h"
#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/site/form_page_support.h"
#include "VexloEventCollector/site/windows_agent_web_site.h"
#include "vexlo/foundation/character_boundary.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/settings/validators.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/form.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/session.h"
#include "vexlo/web/template.h"

namespace {

using form_page::fieldValue;
using form_page::isChecked;
using form_page::kEventTypeFieldOrder;
using form_page::kIncludeExclude;
using form_page::kInvalidSession;
using form_page::kLogFieldOrder;
using form_page::mainLog;
using form_page::Options;
using form_page::radioGroup;
using form_page::refuseSeparators;
using form_page::searchField;
using http::server::reply;
using http::server::request;
using Vexlo::NotificationArea;

// The first text of each pair is the value the radio button posts and, for a group, also the text
// saveObjectiveForm stores in place of event ids; the second is the label. Any_Events has to stay
// last: buildObjectiveEditForm leaves out the final entry when it looks for a group name in a
// stored objective, because that choice stands for typed ids and is not stored itself.
const Options kHighLevelEvents = {{"Logon_Logoff", "Logon or Logoff"},
                                  {"User_Group_Management_Events", "Account Administration"},
                                  {"Security_Policy_Events", "Change the security policy"},
                                  {"Process_Events", "Start or stop a process"},
                                  {"Reboot_Events", "Restart, shutdown and system"},
                                  {"User_Right_Events", "Use of user rights"},
                                  {"Filtering_Events", "Filtering platform events"},
                                  {"USB_Audit_Events", "USB event"},
                                  {"Other_Object_Access_Events", "Other object access events"},
                                  {"Any_Events", "Any event(s)"}};

// Ties a checkbox to its stored code. The name has to match both the posted field and an entry of
// the field order handed to add_boxes, while the code is what gets written and searched for. The
// search is a plain substring test, so no code may be contained in another code of the same table.
struct Box {
  const char* name;
  const char* code;  // what the stored objective holds for it; its presence checks the box
};

// In the byte order of the box names, which is the order of the stored codes.
constexpr Box kEventTypeBoxes[] = {{"ActivityTracing", "ActivityTracing"},
                                   {"Critical", "Critical"},
                                   {"Error", "Error"},
                                   {"FailureAudit", "Failure"},
                                   {"Information", "Info"},
                                   {"SuccessAudit", "Success"},
                                   {"Verbose", "Verbose"},
                                   {"Warning", "Warn"}};

// The codes are joined in table order, whatever the order on the form: ticking System, Application
// and DNSServer stores "App,DNS,Sys".
constexpr Box kLogBoxes[] = {{"Application", "App"},
                             {"CustomEventLog", "Cus"},
                             {"DFSReplication", "Rep"},
                             {"DNSServer", "DNS"},
                             {"DirectoryService", "Dir"},
                             {"LegacyFRS", "FRS"},
                             {"Security", "Sec"},
                             {"System", "Sys"},
                             {"WindowsForwardedEvents", "Fwd"}};

// The rows of the search terms are appended at start-up by objectiveTermRows, so this is a
// std::string and not a constexpr array. The text between the @@@ marks is the name of the field
// that fills it; renaming the field in buildObjectiveEditForm needs the same change here.
const std::string kFormBody =
    "<h1 class=\"main-header\">Audit Policy Configuration</h1>\n"
    "<p>The following parameters of the Vexlo audit policy may be set:</p>\n"
    "<table class=\"flex-width objective-form\">\n"
    "<tr><td>Identify the high level event</td><td>@@@EventIDMatch@@@</td></tr>\n" +
    form_page::objectiveTermRows("Optional, Comma separated: only used by the 'Any Event' setting "
                                 "above");

// The event-id inputs count only for "Any event(s)"; a predefined group preselects its boxes; the
// native level's selector wears its option's colour.
constexpr char kFormScript[] = R"(<script>
(function () {
  'use strict';
  var eventTypes = ['SuccessAudit', 'FailureAudit', 'Information', 'Warning', 'Error', 'Critical',
                    'Verbose', 'ActivityTracing'];
  var logs = ['Security', 'System', 'Application', 'DirectoryService', 'DNSServer',
              'DFSReplication', 'LegacyFRS', 'CustomEventLog', 'WindowsForwardedEvents'];
  function selected() { return $('input[name=EventIDMatch]:checked').val(); }
  function applyAnyEvents() {
    var any = selected() === 'Any_Events';
    $('input[name=EventSearchVal], input[name=EventSearchType]').prop('disabled', !any);
  }
  function check(names, on) {
    $.each(names, function (i, name) { $('input[name=' + name + ']').prop('checked', on(name)); });
  }
  $(function () {
    applyAnyEvents();
    $('input[name=EventIDMatch]').on('change', function () {
      applyAnyEvents();
      if (selected() === 'USB_Audit_Events') {
        check(eventTypes, function (name) { return name !== 'ActivityTracing'; });
        check(logs, function (name) {
          return name === 'Security' || name === 'System' || name === 'CustomEventLog';
        });
      } else {
        check(eventTypes, function (name) { return name === 'SuccessAudit'; });
        check(logs, function (name) { return name === 'Security'; });
      }
    });
    var level = $('select[name=VexloAlertLevel]');
    function colour() { level.attr('class', level.find('option:selected').attr('class') || ''); }
    colour();
    level.on('change', colour);
  });
})();
</script>
)";

}  // namespace

// Creates each field with the value a new objective starts with, then overwrites those values from
// the record when is_new is false. The unnamed third parameter has no effect. The number text ends
// up in the hidden objective_count field: the count of the list for an addition, the objective's
// own number for a change.
Vexlo::Form WindowsVexloAgentWebSite::buildObjectiveEditForm(const AuditObjective& record,
                                                             const std::string& number,
                                                             const std::string&, bool is_new) {
  // objectiveFormPage compares this name with the section to decide whether the form kept in the
  // session can take a post. The list page's form carries the same name, so the addObjective
  // button added below is what tells the two apart.
  Vexlo::Form form("Objective", "/setobjective");
  auto event_id_match = radioGroup(form, "EventIDMatch", kHighLevelEvents, "Logon_Logoff");
  event_id_match->css_class = "splitRadioButtons";
  auto event_search_type = radioGroup(form, "EventSearchType", kIncludeExclude, "Include");
  // Each term takes what the stored objective holds of it.
  const auto length = [](std::size_t capacity) { return static_cast<int>(capacity) - 1; };
  // The field limit is the capacity less one, the same length saveObjectiveForm cuts to; a
  // capacity of 256 would give a limit of 255.
  auto event_search =
      searchField(form, "EventSearchVal", false, length(AuditObjective::kEventIdCapacity));
  auto general_type = radioGroup(form, "GeneralSearchType", kIncludeExclude, "Include");
  auto general =
      searchField(form, "GeneralSearchVal", true, length(AuditObjective::kGeneralCapacity));
  auto regex = std::make_shared<Vexlo::CheckBox>("GeneralSearchRegex");
  regex->setValue(std::string("0"));
  form.fields.push_back(regex);
  auto user_type = radioGroup(form, "UserSearchType", kIncludeExclude, "Include");
  auto user = searchField(form, "UserSearchVal", true, length(AuditObjective::kUserCapacity));
  auto source_type = radioGroup(form, "SourceSearchType", kIncludeExclude, "Include");
  auto source =
      searchField(form, "SourceSearchVal", true, length(AuditObjective::kSourceCapacity));
  using Boxes = std::vector<std::pair<std::shared_ptr<Vexlo::CheckBox>, const Box*>>;
  // Adds one checkbox per name in order, which fixes the order of the fields, and returns each box
  // paired with its table entry. A name without a table entry still becomes a field but is not in
  // the result, so the stored codes would not reach it.
  const auto add_boxes = [&](const auto& order, const auto& table, const char* checked_one) {
    Boxes added;
    for (const char* name : order) {
      auto box = std::make_shared<Vexlo::CheckBox>(name);
      // This preset lasts for a new objective; for a change, the check lambda below sets each
      // paired box again from the stored names.
      box->setValue(std::string(std::string(name) == checked_one ? "1" : "0"));
      form.fields.push_back(box);
      for (const Box& entry : table) {
        if (std::string(entry.name) == name) {
          added.emplace_back(box, &entry);
        }
      }
    }
    return added;
  };
  // Both results are kept because the branch for an existing objective needs the box and its code
  // together.
  const Boxes event_type_boxes = add_boxes(kEventTypeFieldOrder, kEventTypeBoxes, "SuccessAudit");
  const Boxes log_boxes = add_boxes(kLogFieldOrder, kLogBoxes, "Security");

  Vexlo::Template body(kFormBody);
  constexpr auto kKeep = Vexlo::Template::kPersistent;
  body.set("WFELabel", "Windows Forwarded Events", kKeep);
  // The alert-level row is rendered once, here: a refused post shows the levels the form was
  // built with.
  const CriticalitySet& levels = record.criticality;
  // Indexes 2 and 3 are left out because saveObjectiveForm gives them the same syslog level as
  // index 1, so index 1 stands for all three.
  body.set("Criticalities",
           renderAlertLevels(form, levels[0], levels[1], levels[4], levels[5]), kKeep);
  auto count = std::make_shared<Vexlo::HiddenField>("objective_count");
  count->setValue(number);
  form.fields.push_back(count);
  form_page::addFormButtons(form, "addObjective", is_new);

  if (is_new) {
    // A new objective starts on the Logon_Logoff group, where typed ids do not count, so the input
    // starts disabled until the script sees Any_Events chosen.
    event_search->setExtraAttributes("disabled");
  } else {
    const std::string& event_ids = record.eventIdDisplay;
    bool category = false;
    // The bound stops one short of the end to leave out Any_Events. With "Reboot_Events" stored,
    // the fifth entry matches and category becomes true; with "4624,4634" none does, and the text
    // is taken as typed ids.
    for (std::size_t i = 0; i + 1 < kHighLevelEvents.size(); ++i) {
      category = category || event_ids.find(kHighLevelEvents[i].first) != std::string::npos;
    }
    // A group selects its own radio button and leaves the id input empty and disabled. Anything
    // else selects Any_Events and shows the stored ids in the input.
    if (category) {
      event_id_match->setValue(event_ids);
      event_search->setValue(std::string());
      event_search->setExtraAttributes("disabled size=80");
      event_search_type->setExtraAttributes("disabled");
    } else {
      event_id_match->setValue(std::string("Any_Events"));
      // The stored name File_Events is not among the radio choices, so it is shown as the wildcard
      // "*" under Any_Events.
      event_search->setValue(event_ids == "File_Events" ? std::string("*") : event_ids);
    }
    event_search_type->setValue(record.eventIdMatchMode);
    general_type->setValue(record.generalMatchMode);
    user_type->setValue(record.userMatchMode);
    source_type->setValue(record.sourceMatchMode);
    general->setValue(record.generalMatch);
    user->setValue(record.userMatch);
    source->setValue(record.sourceMatch);
    regex->setValue(std::to_string(record.generalRegex));
    // A box is ticked when its code occurs anywhere in the stored text. "Failure,Success" ticks
    // FailureAudit and SuccessAudit and clears the other six, including any preset from add_boxes.
    const auto check = [](const Boxes& family, const std::string& stored) {
      for (const auto& [box, entry] : family) {
        box->setValue(std::string(stored.find(entry->code) != std::string::npos ? "1" : "0"));
      }
    };
    check(event_type_boxes, record.eventTypeNames);
    check(log_boxes, record.logTypeNames);
  }
  // The template is moved into the form, so each body.set call has to come before this line.
  form.setTemplate(std::move(body));
  return form;
}

// Turns the posted form into a record and has the engine write it. A refusal leaves by
// ValidationException, which objectiveFormPage answers by showing the form again with its input;
// the return value is true on each normal exit. Nothing is written until the separators and the
// selected types and logs have been checked.
bool WindowsVexloAgentWebSite::saveObjectiveForm(Vexlo::Form& form,
                                                 const form_page::FormTarget& target) {
  AuditObjective record;
  // A change keeps each term the form shows as it was read: the writer then keeps its stored
  // text, which may be longer than the form shows or not in the list form typed terms take.
  AuditObjective shown;
  // True when an existing objective is changed and the text it had when the form was built still
  // parses. If the target has no such text or it does not parse, shown is not used and each term
  // is treated as newly typed.
  const bool changing = !target.is_new && !target.shown.empty() &&
                        core().parseObjective(target.number, target.shown, shown) == 0;
  // Gives back an untouched term exactly as it was shown and passes other input through
  // reformatCommaList when it is a list. Without the comparison, saving a form with one changed
  // field would also rewrite the terms nobody touched.
  const auto term = [&](const char* name, const std::string& as_shown, bool list) {
    const std::string posted = fieldValue(form, name);
    if (changing && posted == as_shown) {
      return as_shown;
    }
    return list ? reformatCommaList(posted) : posted;
  };
  const std::string event_id_match = fieldValue(form, "EventIDMatch");
  // Typed ids count for Any_Events and when no radio value was posted. For any other choice the
  // group name itself becomes the stored event id text, for example "Process_Events", which
  // buildObjectiveEditForm later recognises.
  const std::string event_ids =
      event_id_match.find("Any_Events") != std::string::npos || event_id_match.empty()
          ? term("EventSearchVal", shown.eventIdDisplay, true)
          : event_id_match;
  // The general term is free text or a regular expression, so it bypasses the list formatting;
  // commas and blanks in it are part of the pattern.
  const std::string general = fieldValue(form, "GeneralSearchVal");
  const std::string users = term("UserSearchVal", shown.userMatch, true);
  const std::string sources = term("SourceSearchVal", shown.sourceMatch, true);
  // The checks run on the full texts, before the cuts below, so a separator is looked for in
  // everything that was entered and not just in the part that fits.
  refuseSeparators("Event ID Search Term", event_ids);
  refuseSeparators("General Search Term", general);
  refuseSeparators("User Search Term", users);
  refuseSeparators("Source Search Term", sources);
  // Longer texts are cut to what the stored objective holds, never inside a character; a list
  // keeps its whole items (a number cut in two would select another id).
  const auto whole_items = [](const std::string& list, std::size_t capacity) {
    return list.substr(0, Vexlo::listItemBoundary(list, capacity - 1, ','));
  };
  record.eventIdDisplay =
      whole_items(event_ids, AuditObjective::kEventIdCapacity);
  // The general term has no items to keep whole, so it is cut at a character boundary and not at a
  // comma.
  record.generalMatch =
      Vexlo::cutAtCharacterBoundary(general, AuditObjective::kGeneralCapacity - 1);
  record.userMatch = whole_items(users, AuditObjective::kUserCapacity);
  record.sourceMatch = whole_items(sources, AuditObjective::kSourceCapacity);
  // The mode texts are posted values as well, so they are held to the record's capacity like the
  // terms.
  const auto mode = [&](const char* name) {
    return Vexlo::cutAtCharacterBoundary(fieldValue(form, name),
                                         AuditObjective::kModeCapacity - 1);
  };
  record.eventIdMatchMode = mode("EventSearchType");
  record.generalMatchMode = mode("GeneralSearchType");
  record.userMatchMode = mode("UserSearchType");
  record.sourceMatchMode = mode("SourceSearchType");
  const Vexlo::FieldPtr regex = form.getField("GeneralSearchRegex");
  // A form without the checkbox counts as plain text matching. The number and the mode text below
  // are both set from this flag, so they cannot disagree.
  const bool is_regex = regex && regex->getIntValue() == 1;
  record.generalRegex = is_regex ? 1 : 0;
  record.generalRegexMode = is_regex ? "Regex" : "";

  // Joins the codes of the ticked boxes with commas and no trailing one: Error and Warning give
  // "Error,Warn". No ticked box gives an empty string, which the check below refuses.
  const auto codes = [&](const auto& table) {
    std::string joined;
    for (const Box& box : table) {
      if (isChecked(form, box.name)) {
        joined += (joined.empty() ? "" : ",") + std::string(box.code);
      }
    }
    return joined;
  };
  record.eventTypeNames = codes(kEventTypeBoxes);
  record.logTypeNames = codes(kLogBoxes);
  // An objective without an event type or without a log would select nothing, so it is refused
  // here before the engine is asked to write.
  if (record.eventTypeNames.empty() || record.logTypeNames.empty()) {
    throw Vexlo::ValidationException(
        "You have configured an audit policy without an event type and/or event log selected");
  }
  // The order of the levels is fixed: index 0 is the native level, 1 to 3 share the syslog level,
  // 4 is CEF and 5 is LEEF. buildObjectiveEditForm reads the same positions back.
  record.criticality[0] = fieldValue(form, "VexloAlertLevel");
  const std::string syslog = fieldValue(form, "SyslogAlertLevel");
  record.criticality[1] = syslog;
  record.criticality[2] = syslog;
  record.criticality[3] = syslog;
  record.criticality[4] = fieldValue(form, "CefAlertLevel");
  record.criticality[5] = fieldValue(form, "LeefAlertLevel");

  Core& engine = core();
  // The number is worked out from the target kept in the session when the form was built, not from
  // the posted objective_count.
  const std::int32_t number = form_page::storedNumber(configuration_, target);
  std::string error;
  try {
    // The text shown at the start goes along for a change, so that the writer can keep the stored
    // text of untouched terms; an addition passes an empty text. A result other than 0 is a
    // refusal, and error then holds the reason for the notice.
    if (engine.writeObjective(number, record, &error, changing ? target.shown : "") != 0) {
      throw Vexlo::ValidationException("Saving audit policy failed: " + error);
    }
  } catch (const Vexlo::SettingsException& e) {
    // A settings failure is turned into a ValidationException so that objectiveFormPage brings the
    // form back with its input. Left as it is, it would not reach the handler that keeps the form.
    throw Vexlo::ValidationException(std::string("Saving audit policy failed: ") + e.what());
  }
  return true;
}

// Supplies what is special to the basic form and leaves the request handling to objectiveFormPage.
// The action text "Add Audit Policy" has to equal the add button's value on the list page, because
// that value arrives here as the session's Action.
void WindowsVexloAgentWebSite::setObjectivePage(const request& req, reply& rep,
                                                Vexlo::Session& session) {
  const form_page::ObjectiveFormKind kind{
      "/setobjective", "Objective", "Add Audit Policy", kFormScript, true,
      [this](std::int32_t number, const std::string& number_text, bool is_new) {
        // For an addition the record keeps its default values, and the form then shows the presets
        // of buildObjectiveEditForm.
        AuditObjective record;
        if (!is_new) {
          core().readObjective(number, record, 0);
        }
        return buildObjectiveEditForm(record, number_text, is_new ? "0" : number_text, is_new);
      },
      [this](Vexlo::Form& form, const form_page::FormTarget& target) {
        saveObjectiveForm(form, target);
      },
      {{"EventSearchVal", "", "Event ID Search Term"},
       {"GeneralSearchVal"},
       {"UserSearchVal", "", "User Search Term"},
       {"SourceSearchVal", "", "Source Search Term"}}};
  objectiveFormPage(req, rep, session, kind);
}

// Serves both kinds of objective form, with kind supplying the differences. A GET builds the form
// and its target and keeps both in the session; the POST works on that kept pair. After a refused
// POST the next GET shows the kept form again and does not build a new one.
void WindowsVexloAgentWebSite::objectiveFormPage(const request& req, reply& rep,
                                                 Vexlo::Session& session,
                                                 const form_page::ObjectiveFormKind& kind) {
  // objectivePage takes the same mutex, so while a form is built or saved no deletion or move on
  // the list page can renumber the entries.
  const std::lock_guard lists(lists_mutex_);
  updateServiceStatus();
  // The list page sets both values before it sends the browser here. Without them there is nothing
  // to say which objective is meant, so the browser goes back to the list.
  if (!session.value("Action").has_value() || !session.value("objective_count").has_value()) {
    notifications().replace(kInvalidSession, NotificationArea::kWarning);
    rep.redirect("/objective");
    return;
  }
  const std::string form_name = std::string(kind.section) == "Objective" ? "Objective"
                                                                         : "AdvObjective";
  if (req.method == http::server::kMethodPost) {
    const std::any stored = session.value("Form");
    // The pointer form of any_cast gives null for an empty or differently typed value and does not
    // throw, so the checks below can handle each case in one place.
    const auto* kept = std::any_cast<Vexlo::Form>(&stored);
    const std::any target_value = session.value("ObjectiveTarget");
    const auto* target = std::any_cast<form_page::FormTarget>(&target_value);
    // Another page's form (or a target of the other mode) cannot take this page's post.
    if (kept == nullptr || kept->name() != form_name || !kept->getField("addObjective") ||
        target == nullptr ||
        target->section != kind.section) {
      VEXLO_LOG(mainLog(), debug) << "bad_any_cast Exception: the session holds no "
                                  << form_name << " form";
      notifications().replace(kInvalidSession, NotificationArea::kWarning);
      rep.redirect("/");
      return;
    }
    // The form is a working copy that retry captures by reference: when it stores the form, the
    // values just posted are in it.
    Vexlo::Form form = *kept;
    const form_page::FormTarget into = *target;
    // Setting AddRetry to "true" makes the next GET skip building, so the input survives the
    // redirect. The list page sets it back to "false" when it hands over a new action.
    const auto retry = [&] {
      session.setValue("Form", form);
      session.setValue("AddRetry", std::string("true"));
      rep.redirect(kind.page);
    };
    // Notices about shortened fields are held back until the save has succeeded; a refused post
    // does not show them.
    std::vector<std::string> list_notices;
    try {
      form.readPostedValues(req);
      // This has to follow readPostedValues, since it compares the posted values with the shown
      // ones. The fields it names are left out of the validation below, so an old value the user
      // did not touch does not block the save.
      const std::vector<std::string> as_shown = form_page::postedAsShown(form, into);
      list_notices = form_page::cutToMaxLength(form, kind.cut_fields, as_shown);
      form.validateExcept(as_shown);
      // The pattern is tried when the box is ticked. If it does not validate, a second notice
      // offers the text translated from wildcard form to a regular expression, since that is a
      // likely mix-up.
      if (isChecked(form, "GeneralSearchRegex")) {
        const std::string general = fieldValue(form, "GeneralSearchVal");
        Vexlo::RegexValidator check;
        check.setText(general);
        try {
          check.validate();
        } catch (const Vexlo::ValidationException& e) {
          notifications().replace(e.what(), NotificationArea::kError);
          std::string notice = "Do you mean this '" + Vexlo::globToRegex(general, false) +
                               "' in Regular Expression?";
          notifications().add(Vexlo::cutAtCharacterBoundary(notice, 1023),
                              NotificationArea::kNotice, 0);
          retry();
          return;
        }
      }
      if (kind.check_event_ids) {
        // The ids are brought into list form before the test, the same way saveObjectiveForm
        // treats typed ids.
        const std::string event_ids = reformatCommaList(fieldValue(form, "EventSearchVal"));
        if (!Vexlo::isNumberListString(event_ids)) {
          notifications().replace(
              "You have configured an audit policy with an invalid event id string " + event_ids,
              NotificationArea::kError);
          retry();
          return;
        }
      }
      kind.save(form, into);
    } catch (const Vexlo::ValidationException& e) {
      // Handlers are tried in order, so this one has to stay ahead of the general one: a refusal
      // keeps the form and its input, while any other exception ends the visit with the
      // invalid-session warning.
      notifications().replace(e.what(), NotificationArea::kError);
      retry();
      return;
    } catch (const std::exception&) {
      notifications().replace(kInvalidSession, NotificationArea::kWarning);
      rep.redirect("/");
      return;
    }
    setConfigStatus(true);
    VEXLO_LOG(Vexlo::log::general(), info)
        << "New audit policy added : agent restart required to apply changes";
    notifications().add("Audit Policy Settings updated successfully", NotificationArea::kSuccess,
                        0);
    for (const std::string& notice : list_notices) {
      notifications().add(notice, NotificationArea::kNotice, 0);
    }
    rep.redirect("/objective");
    return;
  }

  try {
    const std::string action = form_page::sessionText(session, "Action");
    const std::string count = form_page::sessionText(session, "objective_count");
    const std::any retry_value = session.value("AddRetry");
    // A missing or differently typed AddRetry gives null and counts as a first visit.
    const auto* retry_text = std::any_cast<std::string>(&retry_value);
    const bool retrying = retry_text != nullptr && *retry_text == "true";
    if (action == "Modify" && !retrying) {
      const std::string name = form_page::sessionText(session, "objective_name");
      // The section name is cut off the button name: "Objective3" leaves "3" and "AdvObjective12"
      // leaves "12". A name shorter than the section makes substr throw, which the general handler
      // below answers. Without digits atoi gives 0, refused on the next lines.
      const std::int32_t number =
          std::atoi(name.substr(std::string(kind.section).size()).c_str());
      if (number <= 0) {
        notifications().add("Invalid Audit Policy number", NotificationArea::kError, 0);
        rep.redirect("/objective");
        return;
      }
      const Vexlo::Form built = kind.build(number, std::to_string(number), false);
      // Form and target are stored together because a POST needs both, and the target describes
      // the entry this form was built from.
      session.setValue("Form", built);
      session.setValue("ObjectiveTarget",
                       form_page::changeTarget(configuration_, kind.section, number, built));
    } else if (action == kind.add_action && !retrying) {
      // A new objective is built for the number after the last listed one: a count of "4" gives 5.
      // The count text itself goes into the hidden field unchanged.
      const std::int32_t listed = std::atoi(count.c_str());
      session.setValue("Form", kind.build(listed + 1, count, true));
      session.setValue("ObjectiveTarget", form_page::newTarget(kind.section, listed + 1));
    }
    const std::any stored = session.value("Form");
    // Both a newly built form and a kept one are read back from the session here. If it holds
    // something else, this form of any_cast throws and the general handler below redirects.
    Vexlo::Form form = std::any_cast<Vexlo::Form>(stored);
    rep.content = renderPage(session, form.render(), kind.script);
  } catch (const Vexlo::ValidationException& e) {
    notifications().replace(e.what(), NotificationArea::kError);
    rep.redirect("/");
  } catch (const std::exception&) {
    notifications().replace(kInvalidSession, NotificationArea::kWarning);
    rep.redirect("/");
  }
}
