/*
 * Builds the web forms that edit a file or registry scan directive, and reads a posted form back
 * into a directive. Both builders run the same chain: the body text gets the kind's selection
 * rows, shared fields are added and filled from the directive, the selection texts follow, and the
 * finished template is moved into the form. The readers go the other way, taking schedule,
 * algorithm and alert levels first, then the selection, and stop at the first refusal with one
 * message. Field names tie the parts together: the template placeholders, the script and the
 * readers use the same strings, so a rename must reach them all.
 */
#include "fim/directive_forms.h"

#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "fim/directive_status.h"
#include "fim/schedule.h"
#include "vexlo/foundation/log.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/settings/path_validators.h"
#include "vexlo/settings/validators.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/field.h"
#include "vexlo/web/form.h"
#include "vexlo/web/template.h"

namespace FIM {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// Stands for "take the text from custom_schedule". It is a choice value, not a schedule:
// readCommon replaces it with the typed text before makeSchedule is called.
constexpr char kCustom[] = "@custom";
// What each text field of the selection takes.
constexpr int kTextLength = 1023;

const Options& scheduleOptions() {
  // The form offers this list and readCommon accepts nothing outside it. Custom must stay last,
  // because the page script recognises it by its position and not by its value.
  static const Options options = {
      {"@midnight", "Midnight"}, {"@hourly", "Hourly"}, {kCustom, "Custom"}};
  return options;
}

// Serves as both the values and the labels of the root key choice. The posted name is checked by
// RegistryPathValidator, not against this array, so a name added here must be known there too.
constexpr std::array<const char*, 5> kRootKeyNames = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
                                                      "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                                      "HKEY_CURRENT_CONFIG"};

// The rows both forms share, around the rows of their own selection (put in place of
// "%SELECTION%" before the text becomes a template, so their placeholders are filled).
constexpr char kFormBody[] =
    "<h1 class=\"main-header\">@@@Title@@@</h1>\n"
    "<table class=\"no-head objective-configuration-table\">\n"
    "<tr><th colspan=\"2\">The following monitor inputs may be set:</th></tr>\n"
    "<tr><td>Select the Schedule<br><i>Choose the \"Custom\" option for a custom schedule, "
    "written in cron format: 15 10 * * * runs at 10:15 daily</i></td>"
    "<td>@@@schedule@@@ @@@custom_schedule@@@</td></tr>\n"
    "<!-- <tr><td>Checksum Hashing Algorithm<br><i>Modifying this setting will require a "
    "re-baseline of previously scanned files.</i></td><td>@@@algorithm@@@</td></tr> -->\n"
    "@@@Criticalities@@@\n"
    "%SELECTION%"
    "</table>\n"
    "@@@fim_count@@@\n"
    "<p>@@@ui_ChangeConfiguration@@@ @@@ui_reset@@@</p>\n"
    "@@@GPODescription@@@\n";

constexpr char kFileSelection[] =
    "<tr><td>File or Directory<br><i>An absolute path to the file or directory to monitor. "
    "Wildcards are supported. Recursion is supported using the @@@multiPlatformSlash@@@* "
    "wildcard.</i></td><td>@@@str_file_name@@@</td></tr>\n"
    "<tr><td>Inclusion Format<br><i>For example, *.exe matches on all executable files</i></td>"
    "<td>@@@str_inc_format@@@ (Only used with 'File or Directory')</td></tr>\n"
    "<tr><td>Exclusion Format<br><i>For example, *.log matches on all generated log files</i>"
    "</td><td>@@@str_exc_format@@@ (Only used with 'File or Directory')</td></tr>\n";

// Has one row more than the file selection: registryRootKeys, a field that
// buildRegistryDirectiveForm alone adds. Here the recursion wildcard reads \* because the kind's
// separator is a backslash.
constexpr char kRegistrySelection[] =
    "<tr><td>Registry Root Key<br><i>Windows Registry Root Key</i></td>"
    "<td>@@@registryRootKeys@@@</td></tr>\n"
    "<tr><td>Registry Key or Value<br><i>An absolute path to the Value or Registry Key to "
    "monitor. Wildcards are supported. Recursion is supported using the "
    "@@@multiPlatformSlash@@@* wildcard.</i></td><td>@@@str_file_name@@@</td></tr>\n"
    "<tr><td>Inclusion Format<br><i>A format for the value names to include in the scan. Use * "
    "to match on all values.</i></td><td>@@@str_inc_format@@@ (Only used with 'Registry Key or "
    "Value')</td></tr>\n"
    "<tr><td>Exclusion Format<br><i>A format for the value names to exclude from the scan. "
    "Wildcards are supported.</i></td><td>@@@str_exc_format@@@ (Only used with 'Registry Key or "
    "Value')</td></tr>\n";

// Needs jQuery on the page. The alert-level selector takes over the CSS class of its chosen
// option, and the custom text is hidden and disabled unless the last schedule option is chosen.
// Browsers do not send disabled inputs, so custom_schedule is posted only together with Custom.
constexpr char kFormScript[] = R"(<script>
(function () {
  'use strict';
  $(function () {
    var level = $('select[name=VexloAlertLevel]');
    function colour() { level.attr('class', level.find('option:selected').attr('class') || ''); }
    colour();
    level.on('change', colour);
    var schedule = $('select[name=schedule]');
    var custom = $('input[name=custom_schedule]');
    function showCustom() {
      var chosen = schedule.prop('selectedIndex') === schedule.find('option').length - 1;
      custom.toggleClass('hidden', !chosen).prop('disabled', !chosen);
    }
    showCustom();
    schedule.on('change', showCustom);
  });
})();
</script>
)";

Vexlo::log::Logger& formLog() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("---");
  return logger;
}

// A field the form lacks reads as an empty string, just like one left blank. The callers rely on
// this: a missing required text is refused, and a missing alert level fails to convert and leaves
// the defaults.
std::string fieldValue(const Vexlo::Form& form, const std::string& name) {
  const Vexlo::FieldPtr field = form.getField(name);
  return field ? field->getValue() : std::string();
}

// The form and the caller share the new field, so the caller can still set its value, options and
// validators after it was appended. Fields stand in the form in the order of these calls.
template <class FieldType, class... Args>
std::shared_ptr<FieldType> addField(Vexlo::Form& form, Args&&... args) {
  auto field = std::make_shared<FieldType>(std::forward<Args>(args)...);
  form.fields.push_back(field);
  return field;
}

// What differs between the two forms.
struct Kind {
  const char* form_name;
  const char* action;
  const char* title;
  const char* selection;
  // Recursion is written with the separator of the paths the form takes.
  const char* separator;
  // First number given to the str_file_name text field: 58 for files, 0 for the registry. The
  // other text fields pass 0.
  int path_size;
};

constexpr Kind kFileKind{"FIM",          "/setfim", "File Integrity Monitor Configuration",
                         kFileSelection, "/",       58};
constexpr Kind kRegistryKind{
    "RIM", "/setrim", "Registry Integrity Monitor Configuration", kRegistrySelection, "\\", 0};

// The body template of the kind's form.
Vexlo::Template formBody(const Kind& kind) {
  std::string text = kFormBody;
  const std::string marker = "%SELECTION%";
  // The marker must stay in kFormBody: without it find returns npos and replace throws
  // std::out_of_range. The constant itself is untouched, since the replacement works on a copy.
  text.replace(text.find(marker), marker.size(), kind.selection);
  return Vexlo::Template(std::move(text));
}

// The form up to the selection's own fields: alert levels, schedule and algorithm.
Vexlo::Form startForm(const Kind& kind, const ScanDirective& directive, Vexlo::Template& body) {
  Vexlo::Form form(kind.form_name, kind.action);
  constexpr auto kKeep = Vexlo::Template::kPersistent;
  body.set("Title", kind.title, kKeep);
  body.set("multiPlatformSlash", kind.separator, kKeep);
  // The alert-level row is rendered once, here: a refused post shows the levels the form was
  // built with.
  const ScanDirective::Criticality& levels = directive.getCriticality();
  // Four levels are passed for six numbers. Levels 1, 2 and 3 are filled from the one syslog
  // selector when a form is read, so level 1 speaks for the three.
  body.set("Criticalities",
           Vexlo::AgentWebSite::renderAlertLevels(
               form, std::to_string(levels[0]), std::to_string(levels[1]),
               std::to_string(levels[4]), std::to_string(levels[5])),
           kKeep);
  // A directive without a schedule is shown as Midnight. That text has no "CRON" in it, so custom
  // being true also proves that the schedule pointer is set, which the toText call below depends
  // on.
  const std::string schedule_text =
      directive.getSchedule() ? scheduleToText(*directive.getSchedule()) : "@midnight";
  const bool custom = schedule_text.find("CRON") != std::string::npos;
  auto schedule = addField<Vexlo::ComboBox>(form, "schedule");
  schedule->options = scheduleOptions();
  schedule->setValue(custom ? std::string(kCustom) : schedule_text);
  auto custom_schedule = addField<Vexlo::TextField>(form, "custom_schedule", 0, 20);
  custom_schedule->setValue(custom ? directive.getSchedule()->toText() : std::string());
  // Starts disabled even when the directive has a custom schedule. The page script enables it in
  // the browser, and enableCustomSchedule does so on the form object.
  custom_schedule->setDisabled(1);
  custom_schedule->css_class = "add-gap-top";
  custom_schedule->setExtraAttributes("placeholder = \"Custom Schedule\"");
  return form;
}

// The row for this field sits inside an HTML comment in kFormBody, so the page does not show the
// choice. readCommon does not read it either and sets the default algorithm.
void addAlgorithm(Vexlo::Form& form, const ScanDirective& directive) {
  auto algorithm = addField<Vexlo::RadioGroup>(form, "algorithm");
  algorithm->options = {{"0", "SHA256"}, {"1", "SHA512"}};
  algorithm->setValue(std::to_string(directive.getAlgorithm()));
}

// The three texts of the selection; the file form checks them as paths and name formats.
void addSelectionTexts(Vexlo::Form& form, const Kind& kind, const std::string& path,
                       const std::string& inclusions, const std::string& exclusions,
                       bool file_checks) {
  auto name = addField<Vexlo::TextField>(form, "str_file_name", kind.path_size, kTextLength);
  name->setValue(path);
  auto include = addField<Vexlo::TextField>(form, "str_inc_format", 0, kTextLength);
  include->setValue(inclusions);
  auto exclude = addField<Vexlo::TextField>(form, "str_exc_format", 0, kTextLength);
  exclude->setValue(exclusions);
  if (file_checks) {
    name->validators.push_back(std::make_shared<Vexlo::PathValidator>(std::string()));
    name->validators.push_back(std::make_shared<Vexlo::DirFilterValidator>());
    include->validators.push_back(std::make_shared<Vexlo::FileFilterValidator>());
    exclude->validators.push_back(std::make_shared<Vexlo::FileFilterValidator>());
  }
}

// Takes form and body by value, so callers move theirs in and must not use them afterwards. The
// policy text has to be set before the body is moved into the form.
Vexlo::Form finishForm(Vexlo::Form form, Vexlo::Template body,
                       const std::string& policy_description) {
  auto count = addField<Vexlo::HiddenField>(form, "fim_count");
  count->setValue(std::string("0"));
  auto change =
      addField<Vexlo::Button>(form, Vexlo::Button::kSubmit, std::string("ui_ChangeConfiguration"));
  change->setValue(std::string("Change Configuration"));
  auto reset = addField<Vexlo::Button>(form, Vexlo::Button::kReset, std::string("ui_reset"));
  reset->setValue(std::string("Reset Form"));
  body.set("GPODescription", policy_description, Vexlo::Template::kPersistent);
  form.setTemplate(std::move(body));
  return form;
}

// The steps both kinds take before their selection: schedule, algorithm, criticalities. False
// with `error` set when the schedule cannot be taken.
bool readCommon(const Vexlo::Form& form, ScanDirective& directive, std::string& error) {
  // From here on the directive is changed step by step. A later refusal, such as an empty path,
  // leaves the new schedule and levels in it, so the caller should pass a directive it can discard
  // when the result is false.
  std::string schedule = fieldValue(form, "schedule");
  bool offered = false;
  for (const auto& [value, label] : scheduleOptions()) {
    offered = offered || schedule == value;
  }
  if (!offered) {
    // Only a hand-made post sends another choice; nothing of it is taken.
    error = "'Select the Schedule' must be one of Midnight, Hourly or Custom";
    return false;
  }
  try {
    // Only typed text goes through the validator. Midnight and Hourly come from the fixed list and
    // go straight to makeSchedule.
    if (schedule == kCustom) {
      schedule = fieldValue(form, "custom_schedule");
      ScheduleValidator validator;
      validator.setText(schedule);
      validator.validate();
    }
    directive.setSchedule(makeSchedule(schedule));
  } catch (const Vexlo::ValidationException& refusal) {
    error = std::string("Custom Schedule - ") + refusal.what();
    return false;
  } catch (const Vexlo::schedule_error& refusal) {
    error = std::string("Custom Schedule - ") + refusal.what();
    return false;
  }
  directive.useDefaultAlgorithm();

  ScanDirective::Criticality levels{0, 4, 4, 4, 0, 1};
  // Each selector fills its numbers in turn; the first that does not convert stops the rest,
  // which keep their defaults.
  const std::pair<const char*, std::vector<std::size_t>> sources[] = {
      {"VexloAlertLevel", {0}},
      {"SyslogAlertLevel", {1, 2, 3}},
      {"CefAlertLevel", {4}},
      {"LeefAlertLevel", {5}},
  };
  // A level that does not convert is logged but does not refuse the post. With "2" for
  // VexloAlertLevel and an empty SyslogAlertLevel, stoi throws on the second, and the result is 2,
  // 4, 4, 4, 0, 1.
  try {
    for (const auto& [name, targets] : sources) {
      const int level = std::stoi(fieldValue(form, name));
      for (const std::size_t target : targets) {
        levels[target] = level;
      }
    }
  } catch (const std::invalid_argument& e) {
    VEXLO_LOG(formLog(), error) << "Criticality conversion error - Invalid Argument: " << e.what()
                                << "Default criticalities will be used.";
  } catch (const std::out_of_range& e) {
    VEXLO_LOG(formLog(), error) << "Criticality conversion error - Out of Range: " << e.what()
                                << "Default criticalities will be used.";
  }
  directive.setCriticality(levels);
  return true;
}

// The required texts of the selection; false with the message when one is empty.
bool readRequired(const Vexlo::Form& form, const char* path_label, std::string& error) {
  // Starts with the quote that closes the label, so the full message reads: 'File or Directory'
  // must contain 1-1023 characters. The test here is for empty text alone.
  const std::string bounds = "' must contain 1-" + std::to_string(kTextLength) + " characters";
  if (fieldValue(form, "str_file_name").empty()) {
    error = std::string("'") + path_label + bounds;
    return false;
  }
  // Exclusions have no such check, because a directive may exclude nothing.
  if (fieldValue(form, "str_inc_format").empty()) {
    error = "'Inclusion Format" + bounds;
    return false;
  }
  return true;
}

}  // namespace

Vexlo::Form buildFileDirectiveForm(const FileScanDirective& directive,
                                   const std::string& policy_description) {
  Vexlo::Template body = formBody(kFileKind);
  Vexlo::Form form = startForm(kFileKind, directive, body);
  addAlgorithm(form, directive);
  addSelectionTexts(form, kFileKind, directive.getDirFilter(), directive.getFileFilter(),
                    directive.getExclusions(), true);
  return finishForm(std::move(form), std::move(body), policy_description);
}

Vexlo::Form buildRegistryDirectiveForm(const RegistryScanDirective& directive,
                                       const std::string& policy_description) {
  Vexlo::Template body = formBody(kRegistryKind);
  Vexlo::Form form = startForm(kRegistryKind, directive, body);
  auto root_keys = addField<Vexlo::ComboBox>(form, "registryRootKeys");
  // Value and label are the same name, so the post carries the name itself, which
  // readRegistryDirectiveForm turns back into a root key handle.
  for (const char* name : kRootKeyNames) {
    root_keys->options.emplace_back(name, name);
  }
  root_keys->setValue(rootKeyText(directive.getRootKey()));
  addAlgorithm(form, directive);
  addSelectionTexts(form, kRegistryKind, directive.getPathFilter(), directive.getInclusions(),
                    directive.getExclusions(), false);
  return finishForm(std::move(form), std::move(body), policy_description);
}

bool readFileDirectiveForm(const Vexlo::Form& form, FileScanDirective& directive,
                           std::string& error) {
  // The order decides which message the user sees: a schedule error hides an empty path. The
  // filters are set after both checks, so a refused post leaves them as they were.
  if (!readCommon(form, directive, error) || !readRequired(form, "File or Directory", error)) {
    return false;
  }
  directive.setFilters(0, fieldValue(form, "str_file_name"), fieldValue(form, "str_inc_format"),
                       fieldValue(form, "str_exc_format"));
  return true;
}

bool readRegistryDirectiveForm(const Vexlo::Form& form, RegistryScanDirective& directive,
                               std::string& error) {
  if (!readCommon(form, directive, error) || !readRequired(form, "Registry Key or Value", error)) {
    return false;
  }
  const std::string root_name = fieldValue(form, "registryRootKeys");
  if (!Vexlo::RegistryPathValidator::isRootKeyName(root_name)) {
    // Only a hand-made post names another root; the directive keeps the root it had.
    error = "'Registry Root Key' must be one of the five registry root keys";
    return false;
  }
  // The name has passed isRootKeyName by now, so rootKeyHandle is asked only about a known root.
  // Root and texts are replaced together in one call.
  directive.setFilters(Vexlo::RegistryPathValidator::rootKeyHandle(root_name), 0,
                       fieldValue(form, "str_file_name"), fieldValue(form, "str_inc_format"),
                       fieldValue(form, "str_exc_format"));
  return true;
}

// Undoes the disabling from startForm when the form's schedule field holds Custom. With another
// choice, or without a custom_schedule field, the form stays as it is.
void enableCustomSchedule(Vexlo::Form& form) {
  if (fieldValue(form, "schedule") == kCustom) {
    if (const Vexlo::FieldPtr custom = form.getField("custom_schedule")) {
      custom->setDisabled(0);
    }
  }
}

std::string directiveFormScript() { return kFormScript; }

}  // namespace FIM
