// The advanced objective form "/setAdvObjective": the events of an objective are picked from the
// system's audit subcategories (success and failure apart) in a tree, and the objective is stored
// as JSON. The request flow is the basic objective form's.
#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VexloEventCollector/eventlog/audit_objective.h"
#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/site/audit_category_labels.h"
#include "VexloEventCollector/site/form_page_support.h"
#include "VexloEventCollector/site/windows_agent_web_site.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/criticality_set.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/form.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/template.h"

namespace {

using boost::property_tree::ptree;
using form_page::fieldValue;
using form_page::isChecked;
using form_page::kIncludeExclude;
using form_page::mainLog;
using form_page::radioGroup;
using form_page::refuseSeparators;

// The end of this name is the name given to the tree control in buildAdvObjectiveEditForm; keep
// the two in step. The same constant names the hidden field there and the value read in
// saveAdvObjectiveForm.
constexpr char kSelectionField[] = "SELECTED_NODES_IDS_jstreeAuPolicy";
// This text is the node's id in the tree, the event text stored in an objective and an id looked
// up by the script below. A change in one place would leave stored objectives unticked or the
// script without its leaf.
constexpr char kUsbLeaf[] = "Vexlo USB";
constexpr char kAnyLeaf[] = "Any Events";
constexpr char kUnreadablePolicy[] = "Unable to fetch system audit policy information.";
// What a stored objective may hold (the engine refuses longer ones).
constexpr std::size_t kMaxSelected = AdvancedObjectiveLimits::kEvents;
// These limits serve twice: as the length of the form's input fields and as the bound checked or
// cut to when the form is saved.
constexpr std::size_t kMaxSelectionLength = AdvancedObjectiveLimits::kEventsLength;
constexpr std::size_t kMaxListLength = AdvancedObjectiveLimits::kListLength;
constexpr std::size_t kMaxGeneralLength = AdvancedObjectiveLimits::kGeneralLength;
// The four texts are used in two places: as the log line when saveAdvObjectiveForm cuts a term,
// and in the field table that setAdvObjectivePage hands to the shared form flow.
constexpr char kEventIdsCut[] = "Event id search string reaches maximum : ignoring the rest";
constexpr char kGeneralCut[] = "General match term string reaches maximum : ignoring the rest";
constexpr char kUsersCut[] = "User match term string reaches maximum : ignoring the rest";
constexpr char kSourcesCut[] = "Source match term string reaches maximum : ignoring the rest";

// The names between "@@@" are the keys that buildAdvObjectiveEditForm fills with body.set, so
// rename them together. The text is put together at program start, because objectiveTermRows is
// called for its last part.
const std::string kFormBody =
    "<link rel=\"stylesheet\" href=\"/jstree_style.min.css\">\n"
    "<script src=\"/jquery3.5.1.min.js\"></script>\n"
    "<script src=\"/jstree.min.js\"></script>\n"
    "<h1 class=\"main-header\">Audit Policy Configuration</h1>\n"
    "<p>The following parameters of the Vexlo audit policy may be set:</p>\n"
    "<table class=\"flex-width objective-form\">\n"
    "<tr><td>Identify the high level event</td><td><b>@@@CATEGORY_STATS@@@</b><br>"
    "@@@JSTREE_CATEGORY_LIST@@@</td></tr>\n" +
    form_page::objectiveTermRows(
        "Optional, Comma separated: For details about Event ID see user guide.");

// The USB group reports fixed events: it sets its own event types and logs and takes no event
// ids. Any other choice goes back to success audits of the Security log.
constexpr char kFormScript[] = R"(<script>
(function () {
  'use strict';
  var eventTypes = ['SuccessAudit', 'FailureAudit', 'Information', 'Warning', 'Error', 'Critical',
                    'Verbose', 'ActivityTracing'];
  var logs = ['Security', 'System', 'Application', 'DirectoryService', 'DNSServer',
              'DFSReplication', 'LegacyFRS', 'CustomEventLog', 'WindowsForwardedEvents'];
  function check(names, on) {
    $.each(names, function (i, name) { $('input[name=' + name + ']').prop('checked', on(name)); });
  }
  $(document).on('click', '.jstree', function () {
    // The group's state may be redrawn after this click; its one leaf's is current.
    var usb = $('#Vexlo').attr('aria-selected') === 'true' ||
              $(document.getElementById('Vexlo USB')).attr('aria-selected') === 'true';
    if (usb) {
      check(eventTypes, function (name) { return name !== 'ActivityTracing'; });
      check(logs, function (name) {
        return name === 'Security' || name === 'System' || name === 'CustomEventLog';
      });
    } else {
      check(eventTypes, function (name) { return name === 'SuccessAudit'; });
      check(logs, function (name) { return name === 'Security'; });
    }
    $('input[name=EventSearchVal], input[name=EventSearchType]').prop('disabled', usb);
  });
})();
</script>
)";

// The texts of the children of `node`, empty ones skipped, joined by ",".
std::string joinedItems(const ptree& node) {
  // The joined text is for display and cannot be split back with certainty. Stored items "a,b" and
  // "c" are shown as "a,b,c", which itemArray would read as three items. For this reason
  // saveAdvObjectiveForm keeps the stored items when the shown text comes back unchanged.
  std::string joined;
  for (const auto& [key, child] : node) {
    if (!child.data().empty()) {
      joined += (joined.empty() ? "" : ",") + child.data();
    }
  }
  return joined;
}

// The items of a comma list, each trimmed, empty ones dropped, as a JSON array node.
ptree itemArray(const std::string& list) {
  // For "a,,b" the pieces are "a" at 0, an empty one at 2, which is dropped, and "b" at 3. The
  // next start is 5, beyond the size of 4, and ends the loop.
  ptree array;
  std::size_t start = 0;
  while (start <= list.size()) {
    // find gives npos after the last comma; the min turns that into the end of the list, so the
    // last piece needs no code of its own.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string item =
        Vexlo::AgentWebSite::reformatCommaList(list.substr(start, comma - start));
    if (!item.empty()) {
      ptree entry;
      entry.put_value(item);
      // Entries with an empty key are what the property tree's JSON writer puts out as an array.
      array.push_back({"", entry});
    }
    start = comma + 1;
  }
  return array;
}

// Any value without "Exclude", an empty one included, counts as include and gives "0".
std::string excludeFlag(const Vexlo::Form& form, const std::string& name) {
  return fieldValue(form, name).find("Exclude") != std::string::npos ? "1" : "0";
}

// A list cut to what a stored objective holds, never inside a character; the cut is logged.
std::string cutList(const std::string& list, std::size_t limit, const char* log_line) {
  // A list of exactly `limit` bytes still fits and is returned unchanged, without a log line.
  if (list.size() <= limit) {
    return list;
  }
  VEXLO_LOG(Vexlo::log::general(), info) << log_line;
  return Vexlo::cutAtCharacterBoundary(list, limit);
}

// A missing key throws, so it does not pass for 0. Text that does not start with a number reads as
// 0 and therefore as false.
bool nonZero(const ptree& tree, const std::string& key) {
  return std::atoi(tree.get<std::string>(key).c_str()) != 0;
}

}  // namespace

// Builds the audit tree, then each field with the defaults of a new objective, and last overwrites
// those defaults from `tree` when an objective is edited. `tree` is read only when `is_new` is
// false, so it may be empty for a new one. A required key that is missing from a stored objective
// throws to the caller.
Vexlo::Form WindowsVexloAgentWebSite::buildAdvObjectiveEditForm(const ptree& tree,
                                                                const std::string& number,
                                                                const std::string&, bool is_new) {
  Vexlo::Form form("AdvObjective", "/setAdvObjective");
  Vexlo::JSTree control("jstreeAuPolicy", "", "Selected: ", true, true, false);
  // The stored events are compared with the leaf ids below; a leaf is ticked when its id is in
  // this set.
  std::set<std::string> selection;
  if (!is_new) {
    for (const auto& [key, event] : tree.get_child("events")) {
      if (!event.data().empty()) {
        selection.insert(event.data());
      }
    }
  }

  Vexlo::Template body(kFormBody);
  constexpr auto kKeep = Vexlo::Template::kPersistent;
  bool usb_chosen = false;
  // When the system's audit policy cannot be read, the page still appears, with the error in place
  // of the tree. The read comes first in the block, so after its failure `usb_chosen` is still
  // false and the event id field stays enabled.
  try {
    const std::vector<form_page::AuditCategoryNames> categories =
        form_page::readSystemAuditCategories();
    std::size_t subcategory_count = 0;
    for (std::size_t i = 0; i < categories.size(); ++i) {
      // Categories are numbered from "1", subcategories use their own name as id, and leaves hang
      // below that name. The parent given to addChild must therefore be the exact id used one
      // level up.
      const std::string id = std::to_string(i + 1);
      control.addRoot({id, categories[i].name, "", false, false});
      for (const std::string& name : categories[i].subcategories) {
        ++subcategory_count;
        control.addChild({name, name, "", false, false}, id);
        for (const char* result : {"Success", "Failure"}) {
          // The leaf id is built from the subcategory and the result, "Logon" and "Success" giving
          // "Logon.Success" before sanitising. The same text is compared with the stored events,
          // so another way of building it would show saved objectives without their ticks.
          const std::string leaf = sanitiseNodeId(name + "." + result);
          control.addChild({leaf, result, "", false, selection.contains(leaf)}, name);
        }
      }
    }
    usb_chosen = selection.contains(kUsbLeaf);
    control.addRoot({"Vexlo", "Vexlo Custom", "", false, false});
    control.addChild({kUsbLeaf, "USB Event", "", false, usb_chosen});
    control.addRoot({"AnyEvent", "Any Events", "", false, false});
    control.addChild({kAnyLeaf, "Any Available Events", "", false, selection.contains(kAnyLeaf)});
    body.set("CATEGORY_STATS",
             "Advanced Auditing Categories: " + std::to_string(categories.size()) +
                 ", Sub-Categories : " + std::to_string(subcategory_count),
             kKeep);
    body.set("JSTREE_CATEGORY_LIST", control.render(), kKeep);
  } catch (const std::exception& e) {
    // An exception may carry no text; the general sentence then stands in, both in the log and on
    // the page.
    const std::string text = e.what();
    if (text.empty()) {
      VEXLO_LOG(mainLog(), error) << kUnreadablePolicy;
    } else {
      VEXLO_LOG(mainLog(), error) << "Unable to fetch system audit policy information: " << text;
    }
    body.set("CATEGORY_STATS", "", kKeep);
    // The exception's text is escaped because it goes into the page as HTML.
    body.set("JSTREE_CATEGORY_LIST",
             "<p style=\"color:red\"> " +
                 Vexlo::htmlEscapeWithApostrophe(text.empty() ? kUnreadablePolicy : text) + "</p>",
             kKeep);
  }

  auto selected = std::make_shared<Vexlo::HiddenField>(kSelectionField);
  form.fields.push_back(selected);
  auto event_search_type = radioGroup(form, "EventSearchType", kIncludeExclude, "Include");
  // Each term takes what a stored objective holds of it.
  const auto list_length = static_cast<int>(kMaxListLength);
  auto event_search = form_page::searchField(form, "EventSearchVal", false, list_length);
  auto general_type = radioGroup(form, "GeneralSearchType", kIncludeExclude, "Include");
  auto general = form_page::searchField(form, "GeneralSearchVal", true,
                                        static_cast<int>(kMaxGeneralLength));
  auto regex = std::make_shared<Vexlo::CheckBox>("GeneralSearchRegex");
  regex->setValue(std::string("0"));
  form.fields.push_back(regex);
  auto user_type = radioGroup(form, "UserSearchType", kIncludeExclude, "Include");
  auto user = form_page::searchField(form, "UserSearchVal", true, list_length);
  auto source_type = radioGroup(form, "SourceSearchType", kIncludeExclude, "Include");
  auto source = form_page::searchField(form, "SourceSearchVal", true, list_length);
  // The script disables these fields only on a click in the tree. When the USB event is already
  // chosen as the page loads, they must start out disabled.
  if (usb_chosen) {
    event_search->setExtraAttributes("disabled size=80");
    event_search_type->setExtraAttributes("disabled");
  }
  // The boxes are kept in a vector so that the stored values can be set further down. The
  // defaults, SuccessAudit here and Security among the logs, are the ones the script returns to
  // when the USB event is not chosen.
  std::vector<std::shared_ptr<Vexlo::CheckBox>> event_type_boxes;
  for (const char* name : form_page::kEventTypeFieldOrder) {
    auto box = std::make_shared<Vexlo::CheckBox>(name);
    box->setValue(std::string(std::string(name) == "SuccessAudit" ? "1" : "0"));
    form.fields.push_back(box);
    event_type_boxes.push_back(box);
  }
  std::vector<std::shared_ptr<Vexlo::CheckBox>> log_boxes;
  for (const char* name : form_page::kLogFieldOrder) {
    auto box = std::make_shared<Vexlo::CheckBox>(name);
    box->setValue(std::string(std::string(name) == "Security" ? "1" : "0"));
    form.fields.push_back(box);
    log_boxes.push_back(box);
  }

  body.set("WFELabel", "Windows Forwarded Events", kKeep);
  // The alert-level row is rendered once, here: a refused post shows the levels the form was
  // built with.
  const auto keys = CriticalitySet::kJsonKeys;
  const CriticalitySet defaults;
  // For a new objective the levels come from the defaults, for a stored one from its JSON keys.
  // Only 0, 1, 4 and 5 are shown: 2 and 3 are saved with the same syslog level as 1.
  const auto level = [&](std::size_t index) {
    return is_new ? defaults[index] : tree.get<std::string>(std::string(keys[index]));
  };
  body.set("Criticalities", renderAlertLevels(form, level(0), level(1), level(4), level(5)), kKeep);
  auto count = std::make_shared<Vexlo::HiddenField>("objective_count");
  count->setValue(number);
  form.fields.push_back(count);
  form_page::addFormButtons(form, "addObjective", is_new);

  // From here on the stored values replace the defaults set above, so this part must stay after
  // all fields have been made.
  if (!is_new) {
    const auto mode = [&](const char* key) {
      return std::string(nonZero(tree, key) ? "Exclude" : "Include");
    };
    event_search_type->setValue(mode("event_id_match.exclude"));
    general_type->setValue(mode("general_match.exclude"));
    user_type->setValue(mode("user_match.exclude"));
    source_type->setValue(mode("source_match.exclude"));
    event_search->setValue(joinedItems(tree.get_child("event_id_match.data")));
    user->setValue(joinedItems(tree.get_child("user_match.data")));
    source->setValue(joinedItems(tree.get_child("source_match.data")));
    // Held as one text and not as a list, so a comma in it is part of the search term.
    general->setValue(tree.get<std::string>("general_match.data"));
    regex->setValue(std::string(nonZero(tree, "general_match_regex") ? "1" : "0"));
    // A box whose key is missing from the stored objective is cleared, even one that is ticked by
    // default.
    for (const auto& box : event_type_boxes) {
      box->setValue(
          std::string(tree.get<std::string>("event_type." + box->name(), "") == "1" ? "1" : "0"));
    }
    for (const auto& box : log_boxes) {
      box->setValue(
          std::string(tree.get<std::string>("log_type." + box->name(), "") == "1" ? "1" : "0"));
    }
  }
  // The template is moved into the form, so all its values must be set before this line.
  form.setTemplate(std::move(body));
  return form;
}

// Checks the input, builds the objective's JSON tree and writes it as the last step, so a refused
// form changes nothing in the store. Refusals and failed writes are reported by
// ValidationException; a normal return is true.
bool WindowsVexloAgentWebSite::saveAdvObjectiveForm(Vexlo::Form& form,
                                                    const form_page::FormTarget& target) {
  const std::string selection = fieldValue(form, kSelectionField);
  if (selection.empty()) {
    throw Vexlo::ValidationException(
        "You have configured an audit policy without a high level event.");
  }
  const std::string kept = selectLeafEvents(selection);
  // The number of events is the number of commas plus one: "A,B,C" has two commas and counts as 3.
  std::size_t kept_count = 1;
  for (const char c : kept) {
    kept_count += c == ',' ? 1 : 0;
  }
  if (kept.size() > kMaxSelectionLength || kept_count > kMaxSelected) {
    throw Vexlo::ValidationException(
        "You have configured an audit policy with more than acceptable events.");
  }
  // The custom leaves must stand alone. "Vexlo USB" by itself passes, while "Vexlo USB,Any Events"
  // counts as 2 and is refused.
  if ((kept.find(kUsbLeaf) != std::string::npos || kept.find(kAnyLeaf) != std::string::npos) &&
      kept_count > 1) {
    throw Vexlo::ValidationException(
        "Audit policy containing Vexlo Custom events or Any Events can not contain other high "
        "level event.");
  }
  // A change keeps each term the form shows as it was read, and the events when the same ones
  // are chosen: the objective's stored items, which the form shows joined (and the tree in its
  // own order), are not read again from what was shown.
  ptree shown;
  // The stored text is parsed only for a change that has one. If parsing fails, `changing` is
  // false and each term is read from the posted fields, as for a new objective.
  const bool changing = !target.is_new && !target.shown.empty() &&
                        core().parseAdvObjective(target.number, target.shown, shown) == 0;
  // True only when the field was recorded as shown and comes back with exactly the same text; a
  // single changed character makes the whole term be read anew.
  const auto as_shown = [&](const char* field) {
    const auto value = target.shown_fields.find(field);
    return changing && value != target.shown_fields.end() &&
           fieldValue(form, field) == value->second;
  };
  ptree tree;
  ptree events;
  for (const auto& [key, item] : itemArray(kept)) {
    events.push_back({"", item});
  }
  // A multiset ignores order but counts repeats: A,B equals B,A, while A,A differs from a single
  // A.
  const auto items = [](const ptree& list) {
    std::multiset<std::string> texts;
    for (const auto& [key, item] : list) {
      texts.insert(item.data());
    }
    return texts;
  };
  // With the same events chosen, the stored list is taken over in its stored order instead of the
  // order of the tree.
  if (changing && items(events) == items(shown.get_child("events"))) {
    events = shown.get_child("events");
  }
  tree.put_child("events", events);

  // The include or exclude choice is taken from the form in any case; only the term's data can be
  // kept as stored.
  tree.put("event_id_match.exclude", excludeFlag(form, "EventSearchType"));
  if (as_shown("EventSearchVal")) {
    tree.put_child("event_id_match.data", shown.get_child("event_id_match.data"));
  } else {
    std::string event_ids = reformatCommaList(fieldValue(form, "EventSearchVal"));
    // The check sees what was typed, before an empty list is turned into "*". A stored "*" that
    // comes back unchanged takes the branch above and is not checked as a number list.
    if (!Vexlo::isNumberListString(event_ids)) {
      throw Vexlo::ValidationException(
          "You have configured an audit policy with an invalid event id string.");
    }
    if (event_ids.empty()) {
      event_ids = "*";
    }
    event_ids = cutList(event_ids, kMaxListLength, kEventIdsCut);
    tree.put_child("event_id_match.data", itemArray(event_ids));
  }

  tree.put("general_match.exclude", excludeFlag(form, "GeneralSearchType"));
  if (as_shown("GeneralSearchVal")) {
    tree.put("general_match.data", shown.get<std::string>("general_match.data"));
  } else {
    std::string general = fieldValue(form, "GeneralSearchVal");
    // Separators are refused on the whole text, before it is cut, so one beyond the limit is
    // reported too.
    refuseSeparators("General Search Term", general);
    if (general.empty()) {
      general = "*";
    }
    general = cutList(general, kMaxGeneralLength, kGeneralCut);
    tree.put("general_match.data", general);
  }
  tree.put("general_match_regex", std::to_string(isChecked(form, "GeneralSearchRegex") ? 1 : 0));

  // Handles the user and source terms alike: `key` picks the part of the tree, `label` names the
  // term in a refusal and `log_line` reports a cut. An empty list is stored as "*".
  const auto terms = [&](const char* type_field, const char* value_field, const char* key,
                         const char* label, const char* log_line) {
    tree.put(std::string(key) + ".exclude", excludeFlag(form, type_field));
    const std::string data = std::string(key) + ".data";
    if (as_shown(value_field)) {
      tree.put_child(data, shown.get_child(data));
      return;
    }
    std::string list = fieldValue(form, value_field);
    refuseSeparators(label, list);
    if (list.empty()) {
      list = "*";
    }
    list = cutList(list, kMaxListLength, log_line);
    tree.put_child(data, itemArray(list));
  };
  terms("UserSearchType", "UserSearchVal", "user_match", "User Search Term", kUsersCut);
  terms("SourceSearchType", "SourceSearchVal", "source_match", "Source Search Term", kSourcesCut);

  // In the byte order of the box names.
  bool any_event_type = false;
  for (const char* name : {"ActivityTracing", "Critical", "Error", "FailureAudit", "Information",
                           "SuccessAudit", "Verbose", "Warning"}) {
    const bool on = isChecked(form, name);
    any_event_type = any_event_type || on;
    // Unticked boxes are written as "0" and not left out, so the stored objective names each type.
    tree.put(std::string("event_type.") + name, on ? "1" : "0");
  }
  bool any_log = false;
  for (const char* name :
       {"Application", "CustomEventLog", "DFSReplication", "DNSServer", "DirectoryService",
        "LegacyFRS", "Security", "System", "WindowsForwardedEvents"}) {
    const bool on = isChecked(form, name);
    any_log = any_log || on;
    tree.put(std::string("log_type.") + name, on ? "1" : "0");
  }
  // At least one box is needed in both groups; an event type without a log, or a log without an
  // event type, is refused.
  if (!any_event_type || !any_log) {
    throw Vexlo::ValidationException(
        "You have configured an audit policy without an event type and/or event log selected");
  }
  const auto keys = CriticalitySet::kJsonKeys;
  // The form has one syslog level, but the objective stores it under three keys, 1 to 3. The edit
  // form reads back key 1 only, so the three must be written alike.
  const std::string syslog = fieldValue(form, "SyslogAlertLevel");
  tree.put(std::string(keys[0]), fieldValue(form, "VexloAlertLevel"));
  tree.put(std::string(keys[1]), syslog);
  tree.put(std::string(keys[2]), syslog);
  tree.put(std::string(keys[3]), syslog);
  tree.put(std::string(keys[4]), fieldValue(form, "CefAlertLevel"));
  tree.put(std::string(keys[5]), fieldValue(form, "LeefAlertLevel"));
  // The remaining keys have no field on this form and get "0", so that the stored set of levels is
  // complete.
  for (std::size_t i = CriticalitySet::kUsed; i < CriticalitySet::kCount; ++i) {
    tree.put(std::string(keys[i]), "0");
  }

  Core& engine = core();
  const std::int32_t number = form_page::storedNumber(configuration_, target);
  // A failed write returns to the filled form, new objective or not, so no input is lost.
  std::string error;
  try {
    // The text the form was built from goes along only when it could be parsed; otherwise an empty
    // text is passed, as for a new objective.
    if (!engine.writeAdvObjective(number, tree, &error, changing ? target.shown : "")) {
      throw Vexlo::ValidationException("Saving audit policy failed: " + error);
    }
  } catch (const Vexlo::ValidationException&) {
    // Passed on as it is, because its text already starts with the prefix that the next handler
    // puts before other errors.
    throw;
  } catch (const std::exception& e) {
    throw Vexlo::ValidationException(std::string("Saving audit policy failed: ") + e.what());
  }
  return true;
}

// Describes this form to the shared objective page flow and leaves the request to it. The two
// callbacks capture `this`: the first builds the form for a new or stored objective, the second
// saves a posted one. The table after them pairs each search field with its cut message and, for
// the list terms, a label.
void WindowsVexloAgentWebSite::setAdvObjectivePage(const http::server::request& req,
                                                   http::server::reply& rep,
                                                   Vexlo::Session& session) {
  const form_page::ObjectiveFormKind kind{
      "/setAdvObjective",
      "AdvObjective",
      "Add Advanced Policy",
      kFormScript,
      false,
      [this](std::int32_t number, const std::string& number_text, bool is_new) {
        // Stays empty for a new objective; buildAdvObjectiveEditForm does not read it in that
        // case.
        ptree tree;
        if (!is_new) {
          core().readAdvObjective(number, tree);
        }
        return buildAdvObjectiveEditForm(tree, number_text, is_new ? "0" : number_text, is_new);
      },
      [this](Vexlo::Form& form, const form_page::FormTarget& target) {
        // The result can be dropped, since a failure leaves this call as an exception.
        saveAdvObjectiveForm(form, target);
      },
      {{"EventSearchVal", kEventIdsCut, "Event ID Search Term"},
       {"GeneralSearchVal", kGeneralCut},
       {"UserSearchVal", kUsersCut, "User Search Term"},
       {"SourceSearchVal", kSourcesCut, "Source Search Term"}}};
  objectiveFormPage(req, rep, session, kind);
}
