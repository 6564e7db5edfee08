// vexlo/pages/remote_page.cpp
//
// The access configuration page: who may reach the console, its password and lock-out, its port
// and TLS minimum, and the agent manager the agent talks to.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vexlo/events/destination_settings.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/pages/page_forms.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/host_validators.h"
#include "vexlo/settings/key_validators.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/form.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/session.h"

namespace Vexlo {
namespace {

using http::server::reply;
using http::server::request;

// Serves the form for the remote access settings: builds it from the stored settings, shows it,
// and writes a posted copy back. Each request builds a fresh form and a snapshot of its values.
// When that fresh form is the one shown, the snapshot goes into the session; a post is read into
// the session's form, validated, checked against the kept snapshot and only then saved. Building,
// the check for defaults and saving can all raise warnings in notifications_. Field names tie the
// parts together, since the template, the script and the save refer to fields by them.
constexpr std::uint32_t kDefaultManagerPort = 6262;
constexpr char kPasswordDisabled[] =
    "Password is set but remote control authentication is disabled";

// VAMC_DESTINATIONS is filled in before the template is made, because the rows put there bring
// field markers of their own. The other markers are filled by persistent template variables, such
// as the _GPO badges, or by the form's fields, so a renamed field needs its marker renamed too.
constexpr char kRemoteBody[] = R"(<h1 class="main-header">Access Configuration</h1>
<p>The remote control configuration parameters are set to the following values:</p>
<table class="settings-table">
<tr><th>Setting</th><th>Value</th><th>Policy</th></tr>
<tr><td>Restrict remote control of VEXLO agent to certain hosts</td><td>@@@Restrict@@@</td><td>@@@Restrict_GPO@@@</td></tr>
<tr><td>IP Address allowed to remote control VEXLO</td><td>@@@RestrictIP@@@</td><td>@@@RestrictIP_GPO@@@</td></tr>
<tr><td>Require a password for remote control?</td><td>@@@AccessKey@@@</td><td>@@@AccessKey_GPO@@@</td></tr>
<tr><td>Password to allow remote control of VEXLO<br><span class="hint" id="accesskey_auth">@@@accesskey_auth@@@</span></td><td>@@@AccessKeyAuth@@@ @@@AccessKeyAuthEye@@@</td><td>@@@AccessKeyAuth_GPO@@@</td></tr>
<tr><td>Max number of failed attempts allowed<br><span class="hint">Failed attempts must be between 3 to 6</span></td><td>@@@MaxFailAttempt@@@</td><td>@@@MaxFailAttempt_GPO@@@</td></tr>
<tr><td>Lock timeout (minutes) after max failed attempts<br><span class="hint">Lockout times must be between 15 to 60 minutes</span></td><td>@@@Locktime@@@</td><td>@@@Locktime_GPO@@@</td></tr>
<tr><td>Web Server Port</td><td>@@@WebPort@@@</td><td>@@@WebPort_GPO@@@</td></tr>
<tr><td>Require at least TLS 1.3 for browser connections to Agent Website<br><span class="hint">This option requires the service to be fully restarted</span></td><td>@@@TLS13Minimum@@@</td><td>@@@TLS13Minimum_GPO@@@</td></tr>
@@@VAMC_DESTINATIONS@@@
</table>
<div class="form-buttons">@@@ui_submit@@@ @@@ui_reset@@@</div>
@@@GPODescription@@@
)";

// The row's own values are filled in when the row is made; the fields' placeholders stay for the
// form's rendering.
constexpr char kManagerRow[] =
    R"(<tr><td>Vexlo Agent Manager IP<br><span class="hint">@@@vamcip_set@@@</span></td><td>@@@VAMCIP@@@</td><td>@@@VAMCIP_GPO@@@</td></tr>
<tr><td>Vexlo Agent Manager Port</td><td>@@@VAMCPort@@@</td><td>@@@VAMCPort_GPO@@@</td></tr>
<tr><td>Vexlo Agent Manager Authentication Key<br><span class="hint" id="vamc_key_set">@@@vamckey_set@@@</span></td><td>@@@VAMCAuthKey@@@ @@@VAMCAuthKeyEye@@@</td><td>@@@VAMCAuthKey_GPO@@@</td></tr>
)";

// Fields a policy supplies carry data-policy: the script never enables them.
constexpr char kRemoteScript[] = R"(<script>
$(function () {
  function setEnabled(selector, on) {
    $(selector).each(function () {
      if (!$(this).is('[data-policy]')) { $(this).prop('disabled', !on); }
    });
  }
  function accessRule() { setEnabled('#MaxFailAttempt, #Locktime', $('#AccessKey').is(':checked')); }
  $('#Restrict').on('change', function () { setEnabled('#RestrictIP', this.checked); });
  $('#AccessKey').on('change', accessRule);
  accessRule();
  $('.toggle-password').on('click', function () {
    $(this).toggleClass('fa-eye fa-eye-slash');
    var input = $($(this).attr('toggle'));
    input.attr('type', input.attr('type') === 'password' ? 'text' : 'password');
  });
});
</script>)";

std::string name(std::string_view text) { return std::string(text); }

std::string removeBlanks(std::string text) {
  std::erase(text, ' ');
  return text;
}

// rowPrefix(1) is "VAM1_", which gives the fields VAM1_IP, VAM1_Port and VAM1_AuthKey. The closing
// underscore keeps a search for row 1 from also matching a row 10, whose prefix is "VAM10_".
std::string rowPrefix(int n) { return "VAM" + std::to_string(n) + "_"; }

// What the page built as `built` shows of the settings, with the stored secrets it never shows
// but keeps when their fields come back empty: the console password and the manager's key.
ShownValues remoteShownValues(const Form& built, AgentSettings& settings) {
  ShownValues shown = shownValues(built);
  // This overwrites the entry shownValues made for the password field, which has the same name and
  // starts empty at each build. With the stored text in its place, a password changed by another
  // session shows up as a difference; two empty fields would compare equal.
  shown.values[name(remote_key::kAccessKeyAuth)] =
      settings.getStringLocked(name(section::kRemote), name(remote_key::kAccessKeyAuth));
  shown.values[rowPrefix(1) + "AuthKey"] = settings.getVAMAuthKey();
  return shown;
}

}  // namespace

void AgentWebSite::remotePage(const request& req, reply& rep, Session& session) {
  // Old warnings go first, since buildRemoteForm and checkAgentManagerDefaults raise again those
  // that still hold; clearing later would drop the new ones.
  notifications_.removeLevel(NotificationArea::kWarning);
  updateServiceStatus();
  Form form("RemoteConfig", "/remote");
  buildRemoteForm(form);
  checkAgentManagerDefaults(form);
  // Taken for a post too: there it is the current side of the comparison in
  // refuseChangedElsewhere, while the session's snapshot is the older side. It must be taken
  // before save replaces `form` with the session's copy.
  ShownValues shown_now = remoteShownValues(form, *settings_);
  bool built = true;
  const auto save = [&] {
    const std::optional<ShownValues> shown = sessionShownValues(session, "RemoteConfig");
    if (!shown) {
      throw SessionFormMissing{};
    }
    form = sessionForm(session, "RemoteConfig");
    // Cleared only after sessionForm has returned: if that throws, `form` is still the fresh build
    // and its snapshot may be kept.
    built = false;
    form.readPostedValues(req);
    form.validate();
    // The post stores the whole form: over a value changed since the page was built it would
    // undo that change unseen.
    refuseChangedElsewhere(*shown, shown_now);
    saveRemoteForm(form);
    return true;
  };
  // A GET skips postSettingsForm. A post gets past here only when that returns false, and the page
  // is then rendered from whatever `form` holds by now: the session's copy with the posted values,
  // or the fresh build.
  if (req.method == http::server::kMethodPost && postSettingsForm("Remote", "/remote", rep, save)) {
    return;
  }
  if (built) {
    keepShownValues(session, std::move(shown_now));
  }
  // The next post reads its values into this copy, which sessionForm hands back, so it is stored
  // on each path that renders the page.
  session.setValue("Form", form);
  rep.content = renderPage(session, form.render(), kRemoteScript);
}

// Replaces what `form` held with one field per setting, showing its stored value (the secrets
// excepted) and disabled where a policy supplies it. The template gets the origin badges and
// notes, while the fields go into form.fields. It also raises the warning about a password that is
// set while authentication is off.
void AgentWebSite::buildRemoteForm(Form& form) {
  const std::string remote = name(section::kRemote);
  const std::string config = name(section::kConfig);
  form = Form("RemoteConfig", "/remote");
  // The page's own values, kept by the form's template (and its copy in the session).
  std::vector<std::pair<std::string, std::string>> values;
  const auto policy = [this](std::string_view section_name, std::string_view key) {
    return isPolicyValue(section_name, key) ? 1 : 0;
  };
  // A policy field is marked, so that the page script leaves it disabled.
  const auto markPolicy = [](Field& field, int read_only) {
    if (read_only != 0) {
      field.setExtraAttributes("data-policy=\"1\"");
    }
  };

  auto restrict_box = std::make_shared<CheckBox>(name(remote_key::kRestrict));
  const std::uint32_t restricted = settings_->getIntLocked(remote, name(remote_key::kRestrict));
  restrict_box->setValue(restricted);
  restrict_box->setDisabled(policy(section::kRemote, remote_key::kRestrict));
  values.emplace_back("Restrict_GPO", originBadge(section::kRemote, remote_key::kRestrict));

  auto restrict_ip = std::make_shared<TextField>(name(remote_key::kRestrictIP), 0, 64009);
  restrict_ip->setValue(settings_->getStringLocked(remote, name(remote_key::kRestrictIP)));
  const int restrict_ip_policy = policy(section::kRemote, remote_key::kRestrictIP);
  // The field is disabled for two reasons that the page must tell apart. With Restrict at 0 and no
  // policy it is disabled but unmarked, so ticking the box enables it; with a policy it is also
  // marked and stays disabled.
  restrict_ip->setDisabled(restrict_ip_policy != 0 || restricted == 0 ? 1 : 0);
  markPolicy(*restrict_ip, restrict_ip_policy);
  values.emplace_back("RestrictIP_GPO", originBadge(section::kRemote, remote_key::kRestrictIP));

  auto access_key = std::make_shared<CheckBox>(name(remote_key::kAccessKey));
  const std::uint32_t access = settings_->getIntLocked(remote, name(remote_key::kAccessKey));
  access_key->setValue(access);
  access_key->setDisabled(policy(section::kRemote, remote_key::kAccessKey));
  values.emplace_back("AccessKey_GPO", originBadge(section::kRemote, remote_key::kAccessKey));

  // The stored password never reaches the browser: the field always starts empty.
  auto password = std::make_shared<PasswordField>(name(remote_key::kAccessKeyAuth));
  password->max_length = static_cast<int>(kPasswordMaxLength);
  password->setDisabled(policy(section::kRemote, remote_key::kAccessKeyAuth));
  password->setExtraAttributes("autocomplete=\"off\"");
  if (password_auth_.isSet()) {
    values.emplace_back("accesskey_auth", "Password is set");
    if (access != 1) {
      notifications_.replace(kPasswordDisabled, NotificationArea::kWarning);
    }
  } else {
    values.emplace_back("accesskey_auth", "No Password is set");
  }
  values.emplace_back("AccessKeyAuthEye", passwordEyeToggle(name(remote_key::kAccessKeyAuth)));
  values.emplace_back("AccessKeyAuth_GPO",
                      originBadge(section::kRemote, remote_key::kAccessKeyAuth));

  auto max_fail = std::make_shared<TextField>(name(remote_key::kMaxFailAttempt), 0, 1);
  max_fail->setValue(settings_->getStringLocked(remote, name(remote_key::kMaxFailAttempt)));
  const int max_fail_policy = policy(section::kRemote, remote_key::kMaxFailAttempt);
  max_fail->setDisabled(max_fail_policy != 0 || access == 0 ? 1 : 0);
  markPolicy(*max_fail, max_fail_policy);
  values.emplace_back("MaxFailAttempt_GPO",
                      originBadge(section::kRemote, remote_key::kMaxFailAttempt));

  // The field name is the literal "Locktime", also used by the script, the template and
  // saveRemoteForm, while the setting is addressed by kLockTime. Changing the literal here alone
  // would make the save look for a field the form lacks.
  auto lock_time = std::make_shared<TextField>("Locktime", 0, 2);
  lock_time->setValue(settings_->getStringLocked(remote, name(remote_key::kLockTime)));
  const int lock_time_policy = policy(section::kRemote, remote_key::kLockTime);
  lock_time->setDisabled(lock_time_policy != 0 || access == 0 ? 1 : 0);
  markPolicy(*lock_time, lock_time_policy);
  values.emplace_back("Locktime_GPO", originBadge(section::kRemote, remote_key::kLockTime));

  auto web_port = std::make_shared<TextField>(name(remote_key::kWebPort), 0, 5);
  web_port->setValue(settings_->getStringLocked(remote, name(remote_key::kWebPort)));
  web_port->validators.push_back(std::make_shared<NumberValidator<>>(1, 65535));
  web_port->setDisabled(policy(section::kRemote, remote_key::kWebPort));
  values.emplace_back("WebPort_GPO", originBadge(section::kRemote, remote_key::kWebPort));

  auto tls13 = std::make_shared<CheckBox>(name(config_key::kTLS13Minimum));
  tls13->setValue(settings_->getIntLocked(config, name(config_key::kTLS13Minimum)));
  tls13->setDisabled(policy(section::kConfig, config_key::kTLS13Minimum));
  values.emplace_back("TLS13Minimum_GPO", originBadge(section::kConfig, config_key::kTLS13Minimum));
  form.fields.push_back(tls13);

  auto submit = std::make_shared<Button>(Button::kSubmit, "ui_submit");
  submit->setValue(std::string("Change Configuration"));
  auto reset = std::make_shared<Button>(Button::kReset, "ui_reset");
  reset->setValue(std::string("Reset Form"));
  // The last argument is false here and true in saveRemoteForm, which repeats the check only when
  // the restriction is on. An empty list therefore passes form validation while Restrict is off.
  restrict_ip->validators.push_back(std::make_shared<HostValidatorList>(true, ",", false));
  // These ranges repeat the hints in kRemoteBody, 3 to 6 attempts here and 15 to 60 minutes below,
  // so a changed limit has to be changed in both places.
  max_fail->validators.push_back(std::make_shared<NumberValidator<>>(3, 6));
  lock_time->validators.push_back(std::make_shared<NumberValidator<>>(15, 60));

  std::string rows;
  const std::vector<VAMServer> servers = settings_->getVAMServers();
  for (const VAMServer& server : servers) {
    rows += renderAgentManagerRow(form, 1, &server);
  }
  // With no manager configured the page still gets one row, without which there would be no fields
  // to enter the first manager in.
  if (servers.empty()) {
    rows += renderAgentManagerRow(form, 1, nullptr);
  }
  values.emplace_back("GPODescription", renderPolicyDescription());

  Template body(fillPlaceholders(kRemoteBody, {{"VAMC_DESTINATIONS", rows}}));
  // Persistent values stay in the template after a rendering, so a refused post can render the
  // session's copy again with its badges and notes without building them anew.
  for (const auto& [variable, value] : values) {
    body.set(variable, value, Template::kPersistent);
  }
  form.setTemplate(body);
  for (const FieldPtr& field :
       std::initializer_list<FieldPtr>{restrict_box, restrict_ip, max_fail, lock_time, access_key,
                                       password, web_port, submit, reset}) {
    form.fields.push_back(field);
  }
}

// Makes one manager's three fields, appends them to `form` and returns the table rows that show
// them. The returned HTML carries no field values, only markers named after the fields, so it
// belongs in the template of that same form. A null `server` stands for no manager configured: the
// host is blank, nothing is disabled and the badges are empty.
std::string AgentWebSite::renderAgentManagerRow(Form& form, int n, const VAMServer* server) {
  const std::string prefix = rowPrefix(n);
  auto host = std::make_shared<TextField>(prefix + "IP", 0, 253);
  auto port = std::make_shared<TextField>(prefix + "Port", 0, 5);
  // The key is never sent back: the field starts empty and a post that leaves it empty keeps
  // the stored key.
  auto key = std::make_shared<PasswordField>(prefix + "AuthKey");
  key->max_length = 4096;
  key->setExtraAttributes("autocomplete=\"off\"");
  std::string ip_note;
  if (server != nullptr) {
    host->setValue(server->network.host);
    port->setValue(std::uint64_t{server->network.port});
  } else {
    // The port is prefilled from the indexed setting even without a server, so a new manager
    // starts from the stored port.
    port->setValue(settings_->getStringLocked(name(section::kVAM),
                                              Settings::makeIndexedName("VAM", 1, "Port")));
    ip_note = "VAM IP is not set";
  }
  const std::string stored_key = settings_->getVAMAuthKey();
  const std::string key_note = stored_key.empty() ? "The stored key cannot be read: enter it again"
                               : stored_key == kManagerKeyPlaceholder
                                   ? "No key is set: the built-in default key is used"
                                   : "A key is set (leave empty to keep it)";
  host->validators.push_back(
      std::make_shared<HostValidator>(HostValidator::kIPv4OrHostName, false));
  port->validators.push_back(std::make_shared<NumberValidator<>>(1, 65535));
  // Empty keeps the stored key; anything typed must be a valid key.
  key->validators.push_back(
      std::make_shared<DisjunctionValidator<VAMAuthKeyValidator, EmptyValidator>>());
  // The form shares these field objects through the pointers, so the setDisabled calls further
  // down still take effect on it.
  form.fields.push_back(host);
  form.fields.push_back(port);
  form.fields.push_back(key);

  std::string host_badge;
  std::string port_badge;
  std::string key_badge;
  if (server != nullptr) {
    const std::string vam = name(section::kVAM);
    const auto value = [&](const char* suffix) {
      return Settings::makeIndexedName("VAM", static_cast<std::uint16_t>(n), suffix);
    };
    host->setDisabled(isPolicyValue(vam, value("IP")) ? 1 : 0);
    port->setDisabled(isPolicyValue(vam, value("Port")) ? 1 : 0);
    key->setDisabled(isPolicyValue(vam, value("AuthKey")) ? 1 : 0);
    host_badge = originBadge(vam, value("IP"));
    port_badge = originBadge(vam, value("Port"));
    key_badge = originBadge(vam, value("AuthKey"));
  }
  // Two stages of markers meet here: for row 1, @@@VAMCIP@@@ becomes @@@VAM1_IP@@@, which is left
  // for the form to fill when it renders. The notes, the eye toggle and the badges are final text
  // at once.
  return fillPlaceholders(kManagerRow, {{"vamcip_set", ip_note},
                                        {"vamckey_set", key_note},
                                        {"VAMCIP", "@@@" + host->name() + "@@@"},
                                        {"VAMCPort", "@@@" + port->name() + "@@@"},
                                        {"VAMCAuthKey", "@@@" + key->name() + "@@@"},
                                        {"VAMCAuthKeyEye", passwordEyeToggle(key->name())},
                                        {"VAMCIP_GPO", host_badge},
                                        {"VAMCPort_GPO", port_badge},
                                        {"VAMCAuthKey_GPO", key_badge}});
}

// Adds a warning when row 1 has a port other than the default, and another when the stored key is
// the placeholder. The port is read from the form, so the form must already be built: with 7000
// the first warning appears, with 6262 or a text that yields no number it does not.
void AgentWebSite::checkAgentManagerDefaults(const Form& form) {
  for (int n = 1; !form.getFieldsWithPrefix(rowPrefix(n)).empty(); ++n) {
    if (n != 1) {
      continue;
    }
    const FieldPtr port_field = form.getField(rowPrefix(n) + "Port");
    const auto port = port_field ? readUnsigned32(port_field->getValue()) : std::nullopt;
    if (port && *port != kDefaultManagerPort) {
      notifications_.add("You have configured Vexlo Agent Manager port to " +
                             std::to_string(*port) + ", whereas Vexlo Agent Manager uses port " +
                             std::to_string(kDefaultManagerPort) + " as the default port.",
                         NotificationArea::kWarning, 0);
    }
    // The key field is never filled, so the stored key decides whether the default is in use.
    const std::string key = settings_->getVAMAuthKey();
    if (key == kManagerKeyPlaceholder) {
      notifications_.add(
          "You have not configured Vexlo Agent Manager Authentication key yet. Using default "
          "Authentication key " +
              key + ".",
          NotificationArea::kWarning, 0);
    }
  }
}

// Stores a form that has already been read from the post and validated. The two checks on the
// restriction and the password stand before the first write, so a refusal by either leaves the
// settings untouched. The plain settings follow, and the manager list is rebuilt from its rows and
// stored last.
void AgentWebSite::saveRemoteForm(Form& form) {
  const std::string remote = name(section::kRemote);
  const auto text = [&](const std::string& field) { return form.getField(field)->getValue(); };
  const auto number = [&](const std::string& field) {
    return static_cast<std::uint64_t>(form.getField(field)->getIntValue());
  };
  const int access = form.getField(name(remote_key::kAccessKey))->getIntValue();
  const std::string password = text(name(remote_key::kAccessKeyAuth));
  const int restricted = form.getField(name(remote_key::kRestrict))->getIntValue();
  const std::string allowed = removeBlanks(text(name(remote_key::kRestrictIP)));

  // Checked before anything is written: a restriction without a single address would admit no
  // one the page shows and is refused here rather than found at the next start.
  if (restricted != 0) {
    HostValidatorList required(true, ",", true);
    required.setText(allowed);
    required.validate();
  }
  // Switching authentication on with the password field empty is accepted when a password is
  // already stored, because an empty field means keep it. It is refused only when there is neither
  // a typed nor a stored one.
  if (password.empty() && access != 0 &&
      settings_->getStringLocked(remote, name(remote_key::kAccessKeyAuth)).empty()) {
    throw ValidationException("You must have a password set to enable Authentication");
  }

  if (!password.empty()) {
    // What is stored is the text form of the PasswordAuth made from the typed password, not the
    // typed text. An empty field skips this block and so keeps the stored value.
    settings_->setStringLocked(remote, name(remote_key::kAccessKeyAuth),
                               PasswordAuth::fromPassword(password).toString());
    // Emptied so that the form does not go on holding the typed password once it is stored.
    form.getField(name(remote_key::kAccessKeyAuth))->setValue(std::string());
    if (access == 0) {
      notifications_.replace(kPasswordDisabled, NotificationArea::kWarning);
    }
  }
  settings_->setIntLocked(remote, name(remote_key::kRestrict),
                          static_cast<std::uint64_t>(restricted));
  settings_->setStringLocked(remote, name(remote_key::kRestrictIP), allowed);
  settings_->setIntLocked(remote, name(remote_key::kAccessKey), static_cast<std::uint64_t>(access));
  settings_->setIntLocked(remote, name(remote_key::kWebPort), number(name(remote_key::kWebPort)));
  settings_->setIntLocked(remote, name(remote_key::kMaxFailAttempt),
                          number(name(remote_key::kMaxFailAttempt)));
  settings_->setIntLocked(remote, name(remote_key::kLockTime), number("Locktime"));
  settings_->setIntLocked(name(section::kConfig), name(config_key::kTLS13Minimum),
                          number(name(config_key::kTLS13Minimum)));

  // Read before the list is replaced: rows are matched to these servers by position, row 1 to
  // current[0], and a row past the end counts as new.
  const std::vector<VAMServer> current = settings_->getVAMServers();
  std::vector<VAMServer> servers;
  for (int n = 1; !form.getFieldsWithPrefix(rowPrefix(n)).empty(); ++n) {
    const std::string host = removeBlanks(text(rowPrefix(n) + "IP"));
    const std::string key = text(rowPrefix(n) + "AuthKey");
    const auto index = static_cast<std::size_t>(n - 1);
    const VAMServer* existing = index < current.size() ? &current[index] : nullptr;
    // A row left as it came, with no manager configured, configures none: no server with an
    // empty host and no built-in key stored as if it were the administrator's.
    if (host.empty() && key.empty() && existing == nullptr) {
      continue;
    }
    // Starting from a copy of the existing server keeps whatever the page does not edit, and also
    // its key when the key field came back empty.
    VAMServer server = existing != nullptr ? *existing : VAMServer{};
    server.network.host = host;
    server.network.port = static_cast<std::uint16_t>(number(rowPrefix(n) + "Port"));
    if (!key.empty()) {
      server.authKey = key;
      server.network.authKeyUsable = true;
    } else if (existing == nullptr) {
      // Nothing typed: whatever key is stored stays as it is.
      server.authKey.clear();
      server.network.authKeyUsable = false;
    }
    servers.push_back(std::move(server));
  }
  settings_->setVAMServers(servers);
}

}  // namespace Vexlo
