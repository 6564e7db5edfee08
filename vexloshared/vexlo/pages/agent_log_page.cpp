// vexlo/pages/agent_log_page.cpp
//
// The heartbeat and agent log page: the level of the agent's own log (applied at once) and how
// often, and where else, the agent sends its heartbeat.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexlo/foundation/log.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/pages/page_forms.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/path_validators.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/form.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/session.h"

namespace Vexlo {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;
using http::server::reply;
using http::server::request;

// The agent's log levels as the page offers them (value, label), in level order.
const Options& agentLogLevels() {
  // The list is built on the first call, which the language makes safe between threads, and the
  // returned reference stays valid for the rest of the run. The values are text because
  // buildHeartbeatForm compares them with the stored number as text: a stored 3 selects Info,
  // while a stored 5 matches nothing.
  static const Options levels = {
      {"1", "Error"}, {"2", "Warning"}, {"3", "Info"}, {"8", "Debug"}, {"9", "Trace"}};
  return levels;
}

// The form's validator, the check of a post and the input's placeholder all take their upper bound
// from here, so they cannot disagree.
constexpr std::uint32_t kMaxCustomMinutes = 65535;
// kHeartbeatScript compares the selector with the same word in its own text, so a change here has
// to be made there too.
constexpr char kCustom[] = "Custom";

// The heartbeat intervals in minutes, made once and shared by every request.
const Options& heartbeatFrequencies() {
  // The first caller fills the list while the others wait. After that it is only read, so no lock
  // is needed; a caller that wants more entries works on a copy, as agentLogPage does.
  static std::once_flag made;
  static Options frequencies;
  std::call_once(made, [] {
    frequencies = {{"0", "Disabled"},
                   {"15", "15 mins"},
                   {"60", "1 hour"},
                   {"360", "6 hours"},
                   {"1440", "1 day"}};
  });
  return frequencies;
}

// The names between the @@@ marks are either form fields or the values buildHeartbeatForm sets, so
// a rename must be made in both places. The custom interval has no policy cell of its own because
// it shares one setting with the selector.
constexpr char kHeartbeatBody[] =
    R"(<h1 class="main-header">HeartBeat &amp; Agent Log Configuration</h1>
<p>The heartbeat configuration parameters are set to the following values:</p>
<table class="settings-table">
<tr><th>Setting</th><th>Value</th><th>Policy</th></tr>
<tr><td>Agent Logging Options<br><span class="hint">Do not enable Debug/Trace log for an extended period of time as it can cause Vexlo to use high CPU/Memory </span></td><td>@@@AgentLog@@@</td><td>@@@AgentLog_GPO@@@</td></tr>
<tr><td>Agent Heartbeat Frequency</td><td>@@@HeartbeatFrequency@@@ @@@HeartbeatFrequency_custom@@@</td><td>@@@HeartbeatFrequency_GPO@@@</td></tr>
<tr><td>Export HeartBeats to file?</td><td>@@@HeartBeatFileExport@@@</td><td>@@@HeartBeatFileExport_GPO@@@</td></tr>
<tr><td>HeartBeats Export Path<br><span class="hint">Do not include filename</span></td><td>@@@HeartBeatOutputPath@@@</td><td>@@@HeartBeatOutputPath_GPO@@@</td></tr>
</table>
<div class="form-buttons">@@@ui_submit@@@ @@@ui_reset@@@</div>
@@@GPODescription@@@
)";

// The rules also run once on load, so the inputs agree with the stored values before the first
// click. frequencyRule sets the export box before it calls pathRule, because pathRule reads
// whether that box is disabled. An input marked data-policy is left as the server rendered it.
constexpr char kHeartbeatScript[] = R"(<script>
$(function () {
  function setEnabled(selector, on) {
    $(selector).each(function () {
      if (!$(this).is('[data-policy]')) { $(this).prop('disabled', !on); }
    });
  }
  function pathRule() {
    var box = $('#HeartBeatFileExport');
    setEnabled('#HeartBeatOutputPath', !box.prop('disabled') && box.is(':checked'));
  }
  function frequencyRule() {
    var chosen = $('#HeartbeatFrequency').val();
    setEnabled('#HeartbeatFrequency_custom', chosen === 'Custom');
    $('#HeartBeatFileExport').prop('disabled', chosen === '0');
    pathRule();
  }
  $('#HeartbeatFrequency').on('change', frequencyRule);
  $('#HeartBeatFileExport').on('click', pathRule);
  frequencyRule();
});
</script>)";

std::string name(std::string_view text) { return std::string(text); }

}  // namespace

// Every request first builds a form from the current settings. A GET shows it; a post uses it to
// see what the settings hold now, then works on the session's copy.
void AgentWebSite::agentLogPage(const request& req, reply& rep, Session& session) {
  updateServiceStatus();
  Form form("HeartBeatConfig", "/agentlog");
  buildHeartbeatForm(form);
  ShownValues shown_now = shownValues(form);
  // True while `form` is still the one just built from the settings; it decides below whether the
  // session's record of shown values may be renewed.
  bool built = true;
  // Reads, checks and stores the posted form; false when it answered the post itself.
  const auto save = [&] {
    // Without a record in the session there is nothing to compare the post with. The throw leaves
    // the fresh form in place, and postSettingsForm turns it into a notice.
    const std::optional<ShownValues> shown = sessionShownValues(session, "HeartBeatConfig");
    if (!shown) {
      throw SessionFormMissing{};
    }
    form = sessionForm(session, "HeartBeatConfig");
    // From here on a failed check shows the user's own input again instead of the stored values.
    built = false;
    form.readPostedValues(req);
    form.validate();
    // A crafted post may name a level or an interval the page never offered.
    checkChoice(*form.getField("AgentLog"), agentLogLevels());
    // Custom is not in the shared list, so it is added to a copy; without it this check would turn
    // down every custom interval.
    Options frequencies = heartbeatFrequencies();
    frequencies.emplace_back(kCustom, kCustom);
    checkChoice(*form.getField("HeartbeatFrequency"), frequencies);

    const auto refuse = [&](const char* message) {
      // The posted values are shown again; the session keeps the form it had.
      notifications_.replace(message, NotificationArea::kError);
      rep.content = renderPage(session, form.render(), kHeartbeatScript);
      return false;
    };
    if (form.getField("HeartBeatFileExport")->getIntValue() != 0 &&
        form.getField("HeartBeatOutputPath")->getValue().empty()) {
      return refuse("Set HearBeat Export Path");
    }
    const bool custom = form.getField("HeartbeatFrequency")->getValue() == kCustom;
    const std::string custom_minutes = form.getField("HeartbeatFrequency_custom")->getValue();
    if (custom && custom_minutes.empty()) {
      return refuse("Set HeartBeat Custom Frequency");
    }
    // The form carries a range validator for the custom field only if the stored interval was no
    // preset. Going from a stored 60 to Custom with 70000 is therefore caught only here.
    if (custom) {
      NumberValidator<> bounds(1, kMaxCustomMinutes);
      bounds.setText(custom_minutes);
      bounds.validate();
    }
    // The post stores the whole form: over a value changed since the page was built it would
    // undo that change unseen.
    refuseChangedElsewhere(*shown, shown_now);
    // The first write comes after the last check, so a refused post leaves the settings as they
    // were.
    saveHeartbeatForm(form);
    return true;
  };
  // True means the reply is complete, be it a redirect or the page that `refuse` rendered. False
  // means a notice was set and the page is still to be shown.
  if (req.method == http::server::kMethodPost &&
      postSettingsForm("Heartbeat", "/agentlog", rep, save)) {
    return;
  }
  // After a failed post the older record must stay. Renewing it would let the next post pass
  // refuseChangedElsewhere over a change the user has never been shown.
  if (built) {
    keepShownValues(session, std::move(shown_now));
  }
  session.setValue("Form", form);
  rep.content = renderPage(session, form.render(), kHeartbeatScript);
}

void AgentWebSite::buildHeartbeatForm(Form& form) {
  const std::string config = name(section::kConfig);
  const std::uint32_t level = settings_->getIntLocked(config, name(config_key::kAgentLog));
  const std::uint32_t heartbeat = settings_->getIntLocked(config, name(config_key::kHeartBeat));
  // The selector and the custom field edit the same setting, so one policy flag disables both.
  const bool heartbeat_policy = isPolicyValue(section::kConfig, config_key::kHeartBeat);
  form = Form("HeartBeatConfig", "/agentlog");
  std::vector<std::pair<std::string, std::string>> values;

  auto log_level = std::make_shared<ComboBox>("AgentLog");
  log_level->setDisabled(isPolicyValue(section::kConfig, config_key::kAgentLog) ? 1 : 0);
  values.emplace_back("AgentLog_GPO", originBadge(section::kConfig, config_key::kAgentLog));
  form.fields.push_back(log_level);
  // No option has this value; it stands when the stored level is none of those offered.
  log_level->setValue(std::string("0"));
  for (const auto& option : agentLogLevels()) {
    log_level->options.push_back(option);
    if (option.first == std::to_string(level)) {
      log_level->setValue(option.first);
    }
  }

  auto frequency = std::make_shared<ComboBox>("HeartbeatFrequency");
  frequency->setDisabled(heartbeat_policy ? 1 : 0);
  values.emplace_back("HeartbeatFrequency_GPO",
                      originBadge(section::kConfig, config_key::kHeartBeat));
  form.fields.push_back(frequency);

  auto file_export = std::make_shared<CheckBox>("HeartBeatFileExport");
  file_export->setValue(settings_->getIntLocked(config, name(config_key::kHeartBeatFileExport)));
  if (heartbeat == 0) {
    file_export->checkbox_disabled_text = "true";
  }
  values.emplace_back("HeartBeatFileExport_GPO",
                      originBadge(section::kConfig, config_key::kHeartBeatFileExport));
  form.fields.push_back(file_export);

  bool matched = false;
  for (const auto& option : heartbeatFrequencies()) {
    frequency->options.push_back(option);
    if (option.first == std::to_string(heartbeat)) {
      frequency->setValue(option.first);
      matched = true;
    }
  }
  // Added after the loop, so it comes last in the list and is never compared with the stored
  // interval.
  frequency->options.emplace_back(kCustom, kCustom);

  auto custom = std::make_shared<TextField>("HeartbeatFrequency_custom", 0, 10);
  custom->css_class = "add-gap-top";
  custom->setDisabled(heartbeat_policy ? 1 : 0);
  // A stored 90 is no preset, so Custom is selected and the field shows 90. A stored 60 selects "1
  // hour" and the custom field stays empty and disabled.
  if (!matched) {
    frequency->setValue(std::string(kCustom));
    custom->validators.push_back(std::make_shared<NumberValidator<>>(1, kMaxCustomMinutes));
    custom->setValue(std::uint64_t{heartbeat});
  } else {
    custom->setDisabled(1);
  }
  // The data-policy mark keeps the script from enabling a field that policy has disabled.
  custom->setExtraAttributes(std::string(heartbeat_policy ? "data-policy=\"1\" " : "") +
                             "placeholder=\"1-" + std::to_string(kMaxCustomMinutes) + " minutes\"");
  form.fields.push_back(custom);

  auto path = std::make_shared<TextField>("HeartBeatOutputPath", 0, 1023);
  path->validators.push_back(
      std::make_shared<PathValidator>("", PathValidator::kDirectory, false, true));
  path->setDisabled(heartbeat == 0 ? 1 : 0);
  path->setValue(settings_->getStringLocked(config, name(config_key::kHeartBeatOutputPath)));
  values.emplace_back("HeartBeatOutputPath_GPO",
                      originBadge(section::kConfig, config_key::kHeartBeatOutputPath));
  form.fields.push_back(path);

  auto submit = std::make_shared<Button>(Button::kSubmit, "ui_submit");
  submit->setValue(std::string("Change Configuration"));
  auto reset = std::make_shared<Button>(Button::kReset, "ui_reset");
  reset->setValue(std::string("Reset Form"));
  form.fields.push_back(submit);
  form.fields.push_back(reset);
  values.emplace_back("GPODescription", renderPolicyDescription());

  // The values are persistent because the form goes into the session and may be rendered again
  // after a failed post; values for one rendering would be gone by then.
  Template body(kHeartbeatBody);
  for (const auto& [variable, value] : values) {
    body.set(variable, value, Template::kPersistent);
  }
  form.setTemplate(body);
}

// Expects a form that agentLogPage has checked: neither the level nor the interval is tested again
// before it is written.
void AgentWebSite::saveHeartbeatForm(Form& form) {
  const std::string config = name(section::kConfig);
  const int level = form.getField("AgentLog")->getIntValue();
  settings_->setIntLocked(config, name(config_key::kAgentLog), static_cast<std::uint64_t>(level));
  // The level holds from now on, not only from the next run.
  log::setLevels(std::to_string(level));

  // Picks the field that holds the minutes: with Custom and 90 typed in it is the custom field,
  // with "1 day" it is the selector itself, whose value is 1440.
  const FieldPtr chosen = form.getField("HeartbeatFrequency");
  const FieldPtr frequency =
      chosen->getValue() == kCustom ? form.getField("HeartbeatFrequency_custom") : chosen;
  settings_->setIntLocked(config, name(config_key::kHeartBeat),
                          static_cast<std::uint64_t>(frequency->getIntValue()));
  // With heartbeats off, the export settings keep what they were.
  if (frequency->getValue() != "0") {
    settings_->setIntLocked(
        config, name(config_key::kHeartBeatFileExport),
        static_cast<std::uint64_t>(form.getField("HeartBeatFileExport")->getIntValue()));
    settings_->setStringLocked(config, name(config_key::kHeartBeatOutputPath),
                               form.getField("HeartBeatOutputPath")->getValue());
  }
}

}  // namespace Vexlo
