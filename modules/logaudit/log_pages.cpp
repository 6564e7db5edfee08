// logaudit/log_pages.cpp
//
// "/log" lists the log-file watches with the files each currently reads and its
// reader's errors;
// "/setlog" adds or changes one watch. A saved watch gets its reader at once,
// so the list shows what it matches straight away; it is read only once the
// settings are applied (a new watch) or at once with its new settings (a
// changed active one).
#include <boost/lexical_cast.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "logaudit/log_type_table.h"
#include "logaudit/page_texts.h"
#include "logaudit/web_handlers.h"
#include "vexlo/foundation/common.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/settings/path_validators.h"
#include "vexlo/settings/validators.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/field.h"
#include "vexlo/web/notification_area.h"
#include "vexlo/web/template.h"

namespace LogAudit {

namespace {

using Vexlo::NotificationArea;
using Vexlo::AgentModule::Messages;

// The list's row template is filled and rendered again for each watch, so its values are set for
// one rendering and given anew every time round the loop.
constexpr auto kOnce = Vexlo::Template::kOneRendering;
// The log type whose journals have no multi-line layout and no comments.
constexpr std::int32_t kJournalLogType = 14;
// What each text field of the watch form takes.
constexpr int kTextLength = 1023;

// Watch settings, file names and reader errors can hold markup characters, so the list's text
// cells are escaped here before they go into a template.
std::string text(const std::string& value) { return Vexlo::htmlEscapeWithApostrophe(value); }

// Each item escaped before joining: the escapes hold no comma, so the page's
// script splits the text where the list had its commas.
std::string escapedList(const std::vector<std::string>& items) {
  // Each item is followed by a comma, the last one too: "a" and "b" give "a,b,", and an empty list
  // gives an empty text. The page's script has to expect that trailing comma.
  std::string joined;
  for (const std::string& item : items) {
    joined += text(item) + ",";
  }
  return joined;
}

// Passes 0 as the lower length, since whether a text may be empty depends on the options chosen
// beside it: a custom name is needed only for the custom type, a separator only for separated
// events. `readWatchForm` makes those checks once it knows the options.
std::shared_ptr<Vexlo::TextField> textField(const std::string& name, const std::string& value,
                                            int max_length = kTextLength) {
  auto field = std::make_shared<Vexlo::TextField>(name, 0, max_length);
  field->setValue(value);
  return field;
}

// The selection is set as the decimal text of `value`, so the option keys must be the same decimal
// numbers. With `value` 2 the option whose key is "2" is the one chosen.
std::shared_ptr<Vexlo::RadioGroup> radioGroup(
    const std::string& name, std::vector<std::pair<std::string, std::string>> options,
    std::int32_t value) {
  auto group = std::make_shared<Vexlo::RadioGroup>(name);
  group->options = std::move(options);
  group->line_break = true;
  group->setValue(std::to_string(value));
  return group;
}

std::shared_ptr<Vexlo::Button> button(int type, const std::string& name, const std::string& value) {
  auto field = std::make_shared<Vexlo::Button>(type, name);
  field->setValue(value);
  return field;
}

// The field's whole value as a number; a hand-made post of anything else is
// refused like any other bad value.
std::int32_t number(const Vexlo::Form& form, const std::string& name) {
  // The failed conversion becomes a `ValidationException`, which names the field. `readWatchForm`
  // calls this outside its own try block, so the exception leaves that method and reaches its
  // caller, unlike the refusals it reports as messages with a false result.
  try {
    return form.getField(name)->getIntValue();
  } catch (const boost::bad_lexical_cast&) {
    throw Vexlo::ValidationException("'" + name + "' must be a number");
  }
}

// The number the C library's atoi reads at the start of `value`.
long leadingNumber(const std::string& value) { return std::strtol(value.c_str(), nullptr, 10); }

}  // namespace

// Fills in the callbacks of a list page and lets `serveListPage` run the request with them. The
// configuration lock is taken first and held until the method returns, so the lookup, a removal
// and the list built during that call all work on one state of the configuration.
void WebHandlers::logPage(const http::server::request& req, http::server::reply& rep,
                          Vexlo::Session& session) {
  const auto lock = lockConfiguration();
  Vexlo::AgentModule::ListPage page;
  page.path = "/log";
  page.form_name = "Log";
  page.form_page = "/setlog";
  page.removed_text = "The log monitor has been removed";
  page.build = [this] { return buildWatchList(); };
  // Gives a pointer without ownership, or null when no watch has this uuid. It is good only while
  // the configuration keeps the directive, so it must not be held beyond the request.
  page.find = [this](const std::string& uuid) -> const Vexlo::AgentEntity* {
    for (const auto& directive : configuration_->getWatchDirectives()) {
      if (directive->getUuid() == uuid) {
        return directive.get();
      }
    }
    return nullptr;
  };
  page.remove = [this](const std::string& uuid) {
    // The posted id may belong to a stored watch that did not load and so has no directive.
    // `unloadedEntryKey` gives a key for such an id and an empty text for an ordinary uuid, which
    // decides between dropping the stored entry and removing a directive.
    if (const std::string key = Vexlo::AgentModule::unloadedEntryKey(uuid); !key.empty()) {
      configuration_->dropUnloadedWatch(key);
    } else {
      configuration_->removeWatchDirective(uuid);
    }
  };
  page.notices = [this] {
    if (configuration_->hasLocalAndGpoLogs()) {
      site_->notifications().replace("Displaying both local registry and GPO log configurations",
                                     NotificationArea::kNotice);
    }
    if (configuration_->hasPreV5GpoLogs()) {
      site_->notifications().replace(
          "Pre v5 GPO logs were found. Please "
          "update to latest Lumbra GPO files",
          NotificationArea::kWarning);
    }
    siblingWarning();
  };
  page.script = [] { return std::string(page_text::kWatchListScript); };
  Vexlo::AgentModule::serveListPage(*site_, page, req, rep, session);
}

// Builds the form and its table side by side: `addEntryButton` is given the form and returns the
// text for the row's cell, so the buttons and the rows come from the same pass. The rendered rows
// are gathered in one string, which then becomes a single value of the body template.
Vexlo::Form WebHandlers::buildWatchList() {
  Vexlo::Form form("Log", "/log");
  // A copy: the rows show the list as it was when the page began.
  const Configuration::DirectiveList directives = configuration_->getWatchDirectives();
  std::string rows;
  Vexlo::Template row(page_text::kWatchRow);
  // The rows are made inside the call so that the driver pointer is used only while `withDriver`
  // lends it. The pointer may be null; the settings of each watch are listed even then, and only
  // the two cells that need the driver stay empty.
  module_->withDriver([&](Driver* driver) {
    for (const auto& directive : directives) {
      // A read-only watch still gets both buttons; its flag is handed to `addEntryButton` along
      // with the uuid that ties the button to this entry.
      row.set("Modify",
              Vexlo::AgentModule::addEntryButton(form, "modify-", directive->getUuid(), "Modify",
                                                 directive->isReadOnly()),
              kOnce);
      row.set("Delete",
              Vexlo::AgentModule::addEntryButton(form, "delete-", directive->getUuid(), "Delete",
                                                 directive->isReadOnly()),
              kOnce);
      row.set("Log_GPO", Vexlo::AgentModule::originBadge(*directive), kOnce);
      row.set("LogType", text(WatchDirective::logTypeName(directive->getLogType())), kOnce);
      row.set("LinesEvent", text(WatchDirective::lineTypeText(directive->getLineType())), kOnce);
      row.set("LogFileDirectory", text(directive->getDirFilter()), kOnce);
      row.set("LogFileFormat", text(directive->getFileFilter()), kOnce);
      // Without a running driver nothing is matched or read: the cells say so.
      row.set("MatchingFile",
              driver != nullptr ? escapedList(driver->getMatchingFileList(*directive)) : "", kOnce);
      row.set("LogErrors",
              driver != nullptr ? escapedList(driver->getWatchErrorList(*directive)) : "", kOnce);
      rows += row.render();
    }
  });
  // A stored watch the load did not take is listed too, with why, so it can be deleted here.
  for (const Vexlo::UnloadedEntry& entry : configuration_->getUnloadedWatches()) {
    rows += Vexlo::AgentModule::addUnloadedEntryRow(form, entry, 8, false);
  }
  Vexlo::Template body(page_text::kWatchList);
  // The "no watches" text appears only when there are neither directives nor unloaded entries,
  // since both kinds of row are already in `rows` here. A list with nothing but an unloaded entry
  // therefore still shows it.
  body.set("LOGS", rows.empty() ? std::string(page_text::kNoWatches) : rows, kOnce);
  body.set("GPODescription", site_->renderPolicyDescription(), kOnce);
  Vexlo::AgentModule::addAddButton(form, false);
  // Counts the loaded directives only: with three of them and one unloaded entry the table has
  // four rows and the field says 3.
  Vexlo::AgentModule::addCountField(form, "log_count", directives.size());
  form.setTemplate(std::move(body));
  return form;
}

// Describes the watch form to `serveFormPage` through callbacks: where the directive to edit comes
// from, how the form is built from it, how a post is read back into it, and how the result is
// stored and started. The configuration lock covers the whole request, so the directive found and
// the one stored belong to the same state.
void WebHandlers::saveLog(const http::server::request& req, http::server::reply& rep,
                          Vexlo::Session& session) {
  const auto lock = lockConfiguration();
  Vexlo::AgentModule::FormPage<WatchDirective> page;
  page.path = "/setlog";
  page.list_path = "/log";
  page.form_name = "Log";
  page.entry_value = Vexlo::AgentModule::kSessionDirective;
  page.saved_text = "Log configuration updated successfully";
  page.make_new = [] { return std::make_shared<WatchDirective>(); };
  // Editing works on a copy because `readWatchForm` changes the directive before its last check.
  // If that check refuses the values, the configuration's own directive is still as it was.
  page.copy_of = [this](const std::string& uuid) {
    return configuration_->getWatchDirectiveCopy(uuid);
  };
  page.find = [this](const std::string& uuid) -> const Vexlo::AgentEntity* {
    for (const auto& directive : configuration_->getWatchDirectives()) {
      if (directive->getUuid() == uuid) {
        return directive.get();
      }
    }
    return nullptr;
  };
  page.build = [this](const WatchDirective& directive) { return buildWatchForm(directive); };
  page.script = [] {
    // The script gets the journal type's number, 14, from the constant, so the number is kept in
    // one place and not repeated in the script text.
    Vexlo::Template script(page_text::kWatchFormScript);
    script.set("ncr_log_id", std::to_string(kJournalLogType), kOnce);
    return script.render();
  };
  page.enable_dependents = [](Vexlo::Form& form) {
    // A retry shows the custom name's field open when the custom type was
    // posted.
    if (form.getField("str_log_type")->getValue() == std::to_string(kCustomLogType)) {
      // `buildWatchForm` opens or closes this field by the directive's type, which can differ from
      // the type just posted, so the posted value has to be looked at as well.
      form.getField("custom_log_type")->setDisabled(0);
    }
  };
  page.read_and_save = [this](Vexlo::Form& form, WatchDirective& directive, Messages& messages) {
    return readWatchForm(form, directive, messages);
  };
  page.put = [this](const std::shared_ptr<WatchDirective>& directive) {
    configuration_->addWatchDirective(directive);
  };
  page.after_save = [this](const std::shared_ptr<WatchDirective>& directive) {
    startWatch(directive);
  };
  Vexlo::AgentModule::serveFormPage(*site_, page, req, rep, session);
}

// Turns a directive into form fields. Each of the three pairs holds the chosen option's number
// first and the text belonging to it second. `readWatchForm` finds the fields by the names given
// here, so a name must be changed in both places.
Vexlo::Form WebHandlers::buildWatchForm(const WatchDirective& directive) {
  Vexlo::Form form("Log", "/setlog");
  const auto log_type = directive.getLogType();
  const auto line_type = directive.getLineType();
  const auto watch_type = directive.getWatchType();

  auto types = std::make_shared<Vexlo::ComboBox>("str_log_type");
  types->options = WatchDirective::logTypeList();
  types->setValue(std::to_string(log_type.first));
  form.fields.push_back(types);

  auto custom = textField("custom_log_type", log_type.second);
  custom->setDisabled(log_type.first == kCustomLogType ? 0 : 1);
  custom->css_class = "add-gap-top";
  custom->setExtraAttributes("placeholder=\"Custom Event Name\"");
  custom->validators.push_back(std::make_shared<Vexlo::SimpleFileNameValidator>());
  form.fields.push_back(custom);

  // The keys are the line type numbers that a post sends back and `readWatchForm` compares with
  // the `WatchDirective` constants. Renumbering an option would change what a saved watch means.
  form.fields.push_back(radioGroup("multiline",
                                   {{"0", "Single line only"},
                                    {"1", "Fixed number of lines"},
                                    {"2", "Line separating events (case sensitive)"}},
                                   line_type.first));
  auto line_input = textField("multiline_input", line_type.second);
  // Single-line records need no further input; the other two options use this one field, either
  // for the number of lines or for the separator.
  line_input->setDisabled(line_type.first == WatchDirective::kSingleLine ? 1 : 0);
  form.fields.push_back(line_input);

  auto comments = std::make_shared<Vexlo::CheckBox>("send_comments");
  // Only the lowest feature bit decides the box: features of 1 or 3 give "on", 0 or 2 give "0".
  // `readWatchForm` sets the same bit when the box is ticked.
  comments->setValue(std::string((directive.getFeatures() & 0x1U) != 0 ? "on" : "0"));
  form.fields.push_back(comments);

  auto path = textField("str_log_name", directive.getDirFilter());
  path->setSize(58);
  path->validators.push_back(std::make_shared<Vexlo::PathValidator>(std::string()));
  path->validators.push_back(std::make_shared<Vexlo::DirFilterValidator>());
  form.fields.push_back(path);

  auto file_format = textField("str_log_format", directive.getFileFilter());
  file_format->validators.push_back(std::make_shared<Vexlo::FileFilterValidator>());
  form.fields.push_back(file_format);

  form.fields.push_back(radioGroup("directory_files_options",
                                   {{"0", "All matching files"},
                                    {"1", "Last matching file"},
                                    {"2", "First matching file"},
                                    {"3", "Fixed number of first matching files"},
                                    {"4", "Fixed number of last matching files"}},
                                   watch_type.first));
  // The pair's second part is shown as a file count only for the two options that take a number.
  // For the others the field is closed and shows "1", a value inside its range of 1 to 65535. Five
  // characters are enough for the largest count.
  const bool counted =
      watch_type.first == WatchDirective::kFirstN || watch_type.first == WatchDirective::kLastN;
  auto files = textField("number_of_files", counted ? watch_type.second : "1", 5);
  files->setDisabled(counted ? 0 : 1);
  files->validators.push_back(std::make_shared<Vexlo::NumberValidator<>>(1, 65535));
  form.fields.push_back(files);

  auto count = std::make_shared<Vexlo::HiddenField>("log_count");
  count->setValue(std::string("0"));
  form.fields.push_back(count);
  form.fields.push_back(
      button(Vexlo::Button::kSubmit, "ui_ChangeConfiguration", "Change Configuration"));
  form.fields.push_back(button(Vexlo::Button::kReset, "ui_reset", "Reset Form"));

  // The values stay with the form: a retry renders it again without building
  // it.
  Vexlo::Template body(page_text::kWatchForm);
  constexpr auto kept = Vexlo::Template::kPersistent;
  // The script receives the option numbers as JSON arrays made from the constants, so it opens and
  // closes the dependent fields by the same numbers this method uses. The second array holds both
  // counted options.
  body.set("JSON_MULTI_LINE_FORMAT_NO_INPUT",
           "[" + std::to_string(WatchDirective::kSingleLine) + "]", kept);
  body.set("JSON_LOG_NAME_FORMAT_NUM_FILES_REQUIRED",
           "[" + std::to_string(WatchDirective::kFirstN) + ", " +
               std::to_string(WatchDirective::kLastN) + "]",
           kept);
  body.set("GPODescription", site_->renderPolicyDescription(), kept);
  form.setTemplate(std::move(body));
  return form;
}

// Reads a post into `directive` and returns true when it may be stored; the storing itself is left
// to the page's `put`. A refusal adds one error message and returns false, so only the first
// problem found is reported. Until `set` is called the directive is untouched.
bool WebHandlers::readWatchForm(Vexlo::Form& form, WatchDirective& directive, Messages& messages) {
  const auto error = [&](const std::string& message) {
    messages.emplace_back(message, NotificationArea::kError);
    return false;
  };
  const bool keep_comments = form.getField("send_comments")->getIntValue() != 0;
  const std::int32_t log_type = number(form, "str_log_type");
  const std::string custom_name = form.getField("custom_log_type")->getValue();
  if (log_type == kCustomLogType && custom_name.empty()) {
    return error("Custom event name cannot be empty");
  }
  // The custom name is kept only with the custom type. A post of type 14 that also carries the
  // name "abc" gives the pair 14 and an empty text.
  const WatchDirective::Pair log{log_type, log_type == kCustomLogType ? custom_name : ""};
  const WatchDirective::Pair watch{number(form, "directory_files_options"),
                                   form.getField("number_of_files")->getValue()};
  const std::string file_filter = form.getField("str_log_format")->getValue();
  const std::string dir_filter = form.getField("str_log_name")->getValue();
  // The form's text field is built with a lower length of 0, so the empty path is refused here.
  // The upper figure in the message is the field's own limit, 1023.
  if (dir_filter.empty()) {
    return error("'Log File or Directory' must contain 1-" + std::to_string(kTextLength) +
                 " characters");
  }
  const std::int32_t line_type = number(form, "multiline");
  const std::string line_text = form.getField("multiline_input")->getValue();
  if (line_type == WatchDirective::kFixedLines) {
    // Reads the digits at the start, so "250" gives 250 and "12 lines" gives 12. A text without
    // leading digits gives 0, and one too large for a long gives that type's limit, so both fall
    // outside the range and are refused.
    const long lines = leadingNumber(line_text);
    if (lines < 1 || lines > 65535) {
      return error(
          "Give valid numeric value between (1-65535) for 'Fixed "
          "number of lines': " +
          line_text);
    }
  }
  if (line_type == WatchDirective::kSeparated && line_text.empty()) {
    return error(
        "No or invalid input given for 'Line separating events': the "
        "separator is empty");
  }
  // From here on the directive holds the posted values, even if the check below refuses them. The
  // caller must store it only after a true result.
  directive.set(keep_comments ? 0x1U : 0U, log, watch, {line_type, line_text}, dir_filter,
                file_filter);
  // The stored text is read back with the directive checks at every start: a
  // value posted by hand that they would refuse is refused now, not lost at the
  // next start.
  try {
    WatchValidator check;
    check.setText(directive.toString());
    check.validate();
  } catch (const Vexlo::ValidationException& e) {
    // A refusal by the directive checks is turned into a message like the others. Only
    // `ValidationException` is caught; any other exception passes on to the caller.
    return error(std::string("Error saving log configuration: ") + e.what());
  }
  return true;
}

}  // namespace LogAudit
