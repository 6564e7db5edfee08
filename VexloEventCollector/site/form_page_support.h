// VexloEventCollector/site/form_page_support.h
//
// What the objective and policy form pages of the site share: the broken-session warning, their
// log channel, the target a form stores into (kept in the session, never posted), the refusal of
// separators inside stored texts, the refusal of an addition over a changed list, and small
// look-ups of form fields and session texts.
//
// Thread: the page's request thread; nothing here keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexlo/foundation/log.h"

class WindowsAgentConfiguration;
namespace Vexlo {
class Form;
class RadioGroup;
class Session;
class TextField;
}  // namespace Vexlo

namespace form_page {

inline constexpr char kInvalidSession[] = "Your session has become invalid, please try again";

Vexlo::log::Logger& mainLog();

using Options = std::vector<std::pair<std::string, std::string>>;  // (value, label)
extern const Options kIncludeExclude;

// The objectives' event-type and log boxes in the order the forms add them.
inline constexpr const char* kEventTypeFieldOrder[] = {
    "SuccessAudit", "FailureAudit", "Information", "Warning",
    "Error",        "Critical",     "Verbose",     "ActivityTracing"};
inline constexpr const char* kLogFieldOrder[] = {
    "Security",       "System",    "Application",    "DirectoryService",      "DNSServer",
    "DFSReplication", "LegacyFRS", "CustomEventLog", "WindowsForwardedEvents"};

// The body of both objective forms from the event-id search term (its hint `event_id_hint`) to
// the end: the search terms, the event-type and log boxes, the alert levels, the buttons and the
// count. Closes the table the caller opened.
std::string objectiveTermRows(const std::string& event_id_hint);

// Adds the field to `form` and returns it.
std::shared_ptr<Vexlo::RadioGroup> radioGroup(Vexlo::Form& form, const std::string& name,
                                              const Options& options, const std::string& value);
// A search term's text field, 80 wide, at most `max_length` bytes, "*" at first.
inline constexpr int kSearchTermLength = 1023;
std::shared_ptr<Vexlo::TextField> searchField(Vexlo::Form& form, const std::string& name,
                                              bool non_empty,
                                              int max_length = kSearchTermLength);
// A text field whose longer posts are cut to the field's maximum rather than refused, and the
// line logged when one is (none when empty). A field with a list label holds a comma list: it keeps
// its whole items only (an id cut in two would select another event), and the items it leaves out
// are reported under that label.
struct CutField {
  CutField(const char* field_name, const char* cut_log_line = "", const char* label = "")
      : name(field_name), log_line(cut_log_line), list_label(label) {}
  std::string name;
  std::string log_line;
  std::string list_label;
};
// Cuts each of the named text fields that holds more bytes than its maximum to that maximum,
// between characters: a longer term is cut to what is stored, not refused. Text that is no UTF-8
// is left for the form's check to refuse; a field named in `as_shown` holds the stored text and
// is left whole. Returns a notice for each list that lost items, naming them.
[[nodiscard]] std::vector<std::string> cutToMaxLength(Vexlo::Form& form,
                                                      const std::vector<CutField>& fields,
                                                      const std::vector<std::string>& as_shown);

// Which entry the form in the session stores, decided when the form was built from what the list
// handed over. Kept beside the form and never taken from a post: a number a browser sends could
// name another administrator's entry.
struct FormTarget {
  std::string section;  // "Objective", "AdvObjective", "FAM" or "RAM"
  std::int32_t number = 0;
  bool is_new = false;
  std::string shown;  // the entry's stored text when the form was built (a change)
  // A change: the value each text field of the form showed, by field name.
  std::map<std::string, std::string> shown_fields;
};
// The target of a change of <section><number>, whose form `built` shows; of a new entry.
FormTarget changeTarget(WindowsAgentConfiguration& settings, const std::string& section,
                        std::int32_t number, const Vexlo::Form& built);
FormTarget newTarget(const std::string& section, std::int32_t number);
// The text fields of the posted `form` that hold what the form showed when it was built: their
// stored text is kept as it is, even where a typed text could not be as long or hold such bytes.
std::vector<std::string> postedAsShown(const Vexlo::Form& form, const FormTarget& target);

inline constexpr char kChangedElsewhere[] = "changed elsewhere, reload the page";

// Adds the submit and reset buttons ("Change Configuration", "Reset Form") and the hidden flag
// `add_flag` ("1" for a new entry). The flag's body template has no placeholder, so it never
// reaches the browser: its value lives only in the form kept in the session.
void addFormButtons(Vexlo::Form& form, const std::string& add_flag, bool is_new);

// What differs between the basic and the advanced objective form, whose requests run the same
// flow (WindowsVexloAgentWebSite::objectiveFormPage).
struct ObjectiveFormKind {
  const char* page;        // the form's own route, where a refused post returns
  const char* section;     // the objectives' section, the prefix of their keys
  const char* add_action;  // the list's "Action" that asks for a new objective
  const char* script;      // the page script, given with every rendering
  // Only the basic form checks the event ids before the save; the advanced one's save does.
  bool check_event_ids;
  // The form of objective `number` (modify, read from the settings) or of a new one, showing
  // `number_text` as its objective_count.
  std::function<Vexlo::Form(std::int32_t number, const std::string& number_text, bool is_new)>
      build;
  // Stores the validated form; throws Vexlo::ValidationException with the text to show.
  std::function<void(Vexlo::Form& form, const FormTarget& target)> save;
  // Text fields whose longer posts are cut to the field's maximum rather than refused.
  std::vector<CutField> cut_fields;
};

// Stored values are TAB-separated lines (objectives, policies) or single registry values: a tab
// or a line break inside a term would split it into other fields or lines. Throws
// Vexlo::ValidationException "<label> cannot hold a tab or a line break".
void refuseSeparators(const std::string& label, const std::string& text);

// The stored text of <section><number>; empty when there is none.
std::string entryText(WindowsAgentConfiguration& settings, const std::string& section,
                      std::int32_t number);
// The number an addition to the list takes: the first that no value <section><n> holds, so an
// addition never replaces an entry another addition stored meanwhile, and fills a gap the
// readers would stop at.
std::int32_t firstFreeNumber(WindowsAgentConfiguration& settings, const std::string& section);
// The number the form stores into: for a new entry the first free one; for a change the entry
// the form was built from, which must still hold what was shown, else Vexlo::ValidationException
// "<section><number>: changed elsewhere, reload the page".
std::int32_t storedNumber(WindowsAgentConfiguration& settings, const FormTarget& target);

// The system's audit categories with their subcategories' names, in the system's order. Throws
// what the audit-policy wrappers throw (std::runtime_error with the failure's text) when the
// categories cannot be enumerated or a subcategory's policy cannot be queried.
struct AuditCategoryNames {
  std::string name;
  std::vector<std::string> subcategories;
};
std::vector<AuditCategoryNames> readSystemAuditCategories();

// The field's value; empty when the form has no such field.
std::string fieldValue(const Vexlo::Form& form, const std::string& name);
bool isChecked(const Vexlo::Form& form, const std::string& name);

// The session's text value; std::bad_any_cast when it has none or one of another type.
std::string sessionText(const Vexlo::Session& session, const std::string& name);

}  // namespace form_page
