// VexloEventCollector/site/form_page_support.cpp
#include "VexloEventCollector/site/form_page_support.h"

#include <algorithm>
#include <any>
#include <set>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/advanced_audit.h"
#include "oslayer/common/utf.h"
#include "vexlo/foundation/character_boundary.h"
#include "vexlo/foundation/common.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/settings/validators.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/form.h"
#include "vexlo/web/session.h"

namespace form_page {

// Supplies what the configuration forms share: building fields, shortening over-long input and
// checking that a posted change still applies to the entry it was made from. changeTarget, called
// once a form is built, records the stored entry's text and the field values as shown. When the
// form comes back, postedAsShown compares its values with that record, cutToMaxLength can pass
// over the names it returns, and storedNumber gives the number to save under or refuses if the
// entry has changed.
const Options kIncludeExclude = {{"Include", "Include"}, {"Exclude", "Exclude"}};

// The text closes a table it does not open, so the caller's template must start one. The hint is
// inserted without escaping and has to be valid HTML already.
std::string objectiveTermRows(const std::string& event_id_hint) {
  return "<tr><td>Event ID Search Term<br><i>" + event_id_hint +
         "</i></td><td>@@@EventSearchType@@@ @@@EventSearchVal@@@</td></tr>\n"
         "<tr><td>General Search Term<br><i>Matched against the event's text; for file and "
         "registry auditing, the path of the object</i></td><td>@@@GeneralSearchType@@@ "
         "@@@GeneralSearchVal@@@<br><label>@@@GeneralSearchRegex@@@ Regular "
         "expression</label></td></tr>\n"
         "<tr><td>User Search Term<br><i>Usernames, comma separated. Wildcards accepted</i></td>"
         "<td>@@@UserSearchType@@@ @@@UserSearchVal@@@</td></tr>\n"
         "<tr><td>Source Search Term<br><i>Source Names, comma separated. Wildcards "
         "accepted</i></td><td>@@@SourceSearchType@@@ @@@SourceSearchVal@@@</td></tr>\n"
         "<tr><td>Identify the event types to be captured</td><td id=\"event_types_checkboxes\">"
         "<label>@@@SuccessAudit@@@ Success Audit</label><br>"
         "<label>@@@FailureAudit@@@ Failure Audit</label><br>"
         "<label>@@@Information@@@ Information</label><br>"
         "<label>@@@Warning@@@ Warning</label><br>"
         "<label>@@@Error@@@ Error</label><br>"
         "<label>@@@Critical@@@ Critical</label><br>"
         "<label>@@@Verbose@@@ Verbose</label><br>"
         "<label>@@@ActivityTracing@@@ Activity Tracing</label></td></tr>\n"
         "<tr><td>Identify log sources to capture events from<br><i>The predefined groups above "
         "preselect the logs they need</i></td><td id=\"event_log_checkboxes\">"
         "<label>@@@Security@@@ Security</label><br>"
         "<label>@@@System@@@ System</label><br>"
         "<label>@@@Application@@@ Application</label><br>"
         "<label>@@@DirectoryService@@@ Directory Service</label><br>"
         "<label>@@@DNSServer@@@ DNS Server</label><br>"
         "<label>@@@DFSReplication@@@ DFS Replication</label><br>"
         "<label>@@@LegacyFRS@@@ Legacy FRS</label><br>"
         "<label>@@@CustomEventLog@@@ Custom Event Log</label><br>"
         "<label>@@@WindowsForwardedEvents@@@ @@@WFELabel@@@</label></td></tr>\n"
         "@@@Criticalities@@@\n"
         "</table>\n"
         "@@@ui_ChangeConfiguration@@@ @@@ui_reset@@@ @@@objective_count@@@\n";
}

std::shared_ptr<Vexlo::RadioGroup> radioGroup(Vexlo::Form& form, const std::string& name,
                                              const Options& options, const std::string& value) {
  auto group = std::make_shared<Vexlo::RadioGroup>(name);
  group->options = options;
  group->setValue(value);
  form.fields.push_back(group);
  return group;
}

std::shared_ptr<Vexlo::TextField> searchField(Vexlo::Form& form, const std::string& name,
                                              bool non_empty, int max_length) {
  auto field = std::make_shared<Vexlo::TextField>(name, 80, max_length);
  field->setValue(std::string("*"));
  if (non_empty) {
    field->validators.push_back(std::make_shared<Vexlo::NonEmptyValidator>());
  }
  form.fields.push_back(field);
  return field;
}

// Shortens, in place, the listed text fields whose posted value is over their limit, and returns
// one notice for each list that was cut. Plain texts are cut without a notice.
std::vector<std::string> cutToMaxLength(Vexlo::Form& form, const std::vector<CutField>& fields,
                                        const std::vector<std::string>& as_shown) {
  std::vector<std::string> list_notices;
  for (const CutField& cut : fields) {
    const auto field = std::dynamic_pointer_cast<Vexlo::TextField>(form.getField(cut.name));
    // A name that is unknown or not a text field is skipped, and a limit of 0 or less counts as
    // none. Fields named in as_shown are left alone, so a stored value already longer than the
    // limit is not shortened just because the form was posted.
    if (!field || field->maxLength() <= 0 ||
        std::find(as_shown.begin(), as_shown.end(), cut.name) != as_shown.end()) {
      continue;
    }
    const std::string value = field->getValue();
    const auto limit = static_cast<std::size_t>(field->maxLength());
    // Text that is not valid UTF-8 keeps its full length here, as the cut relies on character
    // boundaries.
    if (value.size() > limit && oslayer::text::isValidUtf8(value)) {
      if (!cut.log_line.empty()) {
        VEXLO_LOG(Vexlo::log::general(), info) << cut.log_line;
      }
      // An empty list_label marks plain text, cut between characters; with a label the value is a
      // comma-separated list, cut between items.
      if (cut.list_label.empty()) {
        field->setValue(Vexlo::cutAtCharacterBoundary(value, limit));
        continue;
      }
      // If the boundary falls at a comma, the remainder begins with it. For "alice,bob" kept at 5
      // the remainder is ",bob", and removing the comma leaves "bob" for the notice.
      const std::size_t kept = Vexlo::listItemBoundary(value, limit, ',');
      std::string dropped = value.substr(kept);
      if (!dropped.empty() && dropped.front() == ',') {
        dropped.erase(0, 1);
      }
      list_notices.push_back(Vexlo::cutAtCharacterBoundary(
          cut.list_label + " is longer than " + std::to_string(limit) +
              " characters; not saved: " + dropped,
          1023));
      field->setValue(value.substr(0, kept));
    }
  }
  return list_notices;
}

FormTarget changeTarget(WindowsAgentConfiguration& settings, const std::string& section,
                        std::int32_t number, const Vexlo::Form& built) {
  FormTarget target;
  target.section = section;
  target.number = number;
  target.shown = entryText(settings, section, number);
  target.shown_fields = built.textValues();
  return target;
}

// The shown text and fields stay empty as there is nothing to compare with. storedNumber ignores
// the number given here and looks for a free one.
FormTarget newTarget(const std::string& section, std::int32_t number) {
  FormTarget target;
  target.section = section;
  target.number = number;
  target.is_new = true;
  return target;
}

std::vector<std::string> postedAsShown(const Vexlo::Form& form, const FormTarget& target) {
  return target.is_new ? std::vector<std::string>() : form.unchangedFields(target.shown_fields);
}

// The two button names match placeholders at the end of objectiveTermRows. The hidden field
// carries "1" or "0" so that the post itself tells a new entry from a change.
void addFormButtons(Vexlo::Form& form, const std::string& add_flag, bool is_new) {
  auto change = std::make_shared<Vexlo::Button>(Vexlo::Button::kSubmit, "ui_ChangeConfiguration");
  change->setValue(std::string("Change Configuration"));
  form.fields.push_back(change);
  auto reset = std::make_shared<Vexlo::Button>(Vexlo::Button::kReset, "ui_reset");
  reset->setValue(std::string("Reset Form"));
  form.fields.push_back(reset);
  auto add = std::make_shared<Vexlo::HiddenField>(add_flag);
  add->setValue(std::string(is_new ? "1" : "0"));
  form.fields.push_back(add);
}

Vexlo::log::Logger& mainLog() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Main");
  return logger;
}

void refuseSeparators(const std::string& label, const std::string& text) {
  if (text.find_first_of("\t\r\n") != std::string::npos) {
    throw Vexlo::ValidationException(label + " cannot hold a tab or a line break");
  }
}

// The key is the section name followed by the number, so section "Item" and number 3 read "Item3".
// A settings exception turns into empty text, which makes a missing entry look the same as an
// empty one.
std::string entryText(WindowsAgentConfiguration& settings, const std::string& section,
                      std::int32_t number) {
  try {
    return settings.getStringLocked(section, section + std::to_string(number));
  } catch (const Vexlo::SettingsException&) {
    return std::string();
  }
}

std::int32_t firstFreeNumber(WindowsAgentConfiguration& settings, const std::string& section) {
  std::set<std::string> taken;
  try {
    Vexlo::Settings::Lock lock(settings);
    taken = settings.getKeys(lock, section, section);
  } catch (const Vexlo::SettingsException&) {
    return 1;  // no such section yet
  }
  std::int32_t number = 1;
  // Gaps are reused: with numbers 1, 2 and 4 taken the answer is 3.
  while (taken.contains(section + std::to_string(number))) {
    ++number;
  }
  return number;
}

std::int32_t storedNumber(WindowsAgentConfiguration& settings, const FormTarget& target) {
  if (target.is_new) {
    return firstFreeNumber(settings, target.section);
  }
  // An entry deleted since the form was shown reads as empty text and so differs from any
  // non-empty shown text. Numbers below 1 are refused without a look-up.
  if (target.number < 1 ||
      entryText(settings, target.section, target.number) != target.shown) {
    throw Vexlo::ValidationException(target.section + std::to_string(target.number) + ": " +
                                     kChangedElsewhere);
  }
  return target.number;
}

// An exception from one of the calls goes to the caller, so the result is the complete list or
// nothing. A category without subcategories stays in it with an empty list.
std::vector<AuditCategoryNames> readSystemAuditCategories() {
  std::vector<AuditCategoryNames> names;
  AuditCategoryList list;
  enumerateAuditCategories(list);
  for (AuditCategory& category : list.categories) {
    AuditCategoryNames entry{Vexlo::toNarrowString(getAuditCategoryName(category)), {}};
    for (AuditSubCategory& subcategory : enumerateAuditSubCategories(category)) {
      entry.subcategories.push_back(Vexlo::toNarrowString(getAuditSubCategoryName(subcategory)));
      // The form opens only when the agent may read the policy it is about to change.
      queryAuditSubCategoryPolicy(subcategory);
    }
    names.push_back(std::move(entry));
  }
  return names;
}

std::string fieldValue(const Vexlo::Form& form, const std::string& name) {
  const Vexlo::FieldPtr field = form.getField(name);
  return field ? field->getValue() : std::string();
}

bool isChecked(const Vexlo::Form& form, const std::string& name) {
  const Vexlo::FieldPtr field = form.getField(name);
  return field && field->getIntValue() != 0;
}

// Throws std::bad_any_cast when the value is not a std::string, an empty std::any included. The
// stored type must match exactly: a literal stored as const char* does not count.
std::string sessionText(const Vexlo::Session& session, const std::string& name) {
  return std::any_cast<std::string>(session.value(name));
}

}  // namespace form_page
