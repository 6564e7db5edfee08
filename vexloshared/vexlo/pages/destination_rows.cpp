// vexlo/pages/destination_rows.cpp
//
// The rows of the destinations page's two tables: one editable row per
// configured network or file destination and one empty row for a new entry.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexlo/events/destination_settings.h"
#include "vexlo/foundation/common.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/pages/detail/network_page_values.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/host_validators.h"
#include "vexlo/settings/path_validators.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/settings/settings_helpers.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/field.h"
#include "vexlo/web/form.h"

namespace Vexlo {
namespace {

// Each content cell names its field by placeholder: the form fills it when it
// renders, so a refused post shows the values as posted.
constexpr char kNetworkRow[] =
    "<tr>\n"
    "<td data-policy=\"@@@Destination_GPO@@@\">@@@Destination@@@</td>\n"
    "<td data-policy=\"@@@DestPort_GPO@@@\">@@@DestPort@@@</td>\n"
    "<td data-policy=\"@@@SocketType_GPO@@@\">@@@SocketType@@@</td>\n"
    "<td "
    "data-policy=\"@@@TLSAuthKey_GPO@@@\">@@@TLSAuthKey@@@@@@TLSAuthKeyEye@@@"
    "@@@TLSAuthKeyNote@@@</td>\n"
    "<td data-policy=\"@@@Format_GPO@@@\">@@@Format@@@</td>\n"
    "<td class=\"delimiter-select\" "
    "data-policy=\"@@@Delimiter_GPO@@@\">@@@Delimiter@@@</td>\n"
    "<td data-policy=\"@@@Delimiter_GPO@@@\">@@@Delimiter_custom@@@</td>\n"
    "</tr>\n";

// The select and the custom input share FileDelimiter_GPO because both edit the one delimiter
// setting.
constexpr char kFileRow[] =
    "<tr>\n"
    "<td data-policy=\"@@@FileOutput_GPO@@@\">@@@FileOutput@@@</td>\n"
    "<td "
    "data-policy=\"@@@FileOutputFormat_GPO@@@\">@@@FileOutputFormat@@@</td>\n"
    "<td class=\"delimiter-select\" "
    "data-policy=\"@@@FileDelimiter_GPO@@@\">@@@FileDelimiter@@@"
    "</td>\n"
    "<td "
    "data-policy=\"@@@FileDelimiter_GPO@@@\">@@@FileDelimiter_custom@@@</td>\n"
    "</tr>\n";

// Shown beside the key input, which is always empty: a stored key never reaches
// the page, and neither does the built-in default key that stands in for none.
constexpr char kKeySetNote[] =
    "<span class=\"key-set-note\">A key is set: leave empty to keep it</span>";
constexpr char kDefaultKeyNote[] =
    "<span class=\"key-set-note\">No key is set: the built-in default key is used</span>";
// The empty row's: a new TLS_AUTH destination needs a key typed in.
constexpr char kNoKeySetNote[] = "<span class=\"key-set-note\">No key is set</span>";

constexpr auto kOnce = Template::kOneRendering;

// Each pair is the option's value and its label. The value has to equal what
// OutputFormat::typeName returns, since the rows select by that text: JSON is the value behind the
// label "SYSLOG JSON".
std::vector<std::pair<std::string, std::string>> formatOptions() {
  return {{"VEXLO", "VEXLO"},
          {"VEXLO_V2", "VEXLO V2"},
          {"SYSLOG", "SYSLOG (RFC3164)"},
          {"SYSLOG_ALT", "SYSLOG Alt (RFC5424 Compatible)"},
          {"SYSLOG_5424", "SYSLOG (RFC5424)"},
          {"CEF", "CEF"},
          {"LEEF", "LEEF"},
          {"JSON", "SYSLOG JSON"}};
}

// The values are the delimiter characters themselves, matched against getDelimiter(). The flag
// changes only the label of the space.
std::vector<std::pair<std::string, std::string>> delimiterOptions(bool network) {
  return {{"\t", "Tab"},
          {",", "Comma [ , ]"},
          {"|", "Vertical Bar [ | ]"},
          {" ", network ? "Space [ ]" : "Space"}};
}

// For a field named NetworkOutput2_PORT this gives "@@@NetworkOutput2_PORT@@@", which stays in the
// rendered row until the form fills it.
std::string placeholder(const Field& field) { return "@@@" + field.name() + "@@@"; }

// The delimiter of `destination` (or TAB for the empty row) into the select and
// its companions: a custom text becomes the value of the "Custom" option, which
// is then the one selected.
void setDelimiter(ComboBox& select, TextField& custom, const DestinationSettings* destination) {
  std::string custom_text;
  if (destination == nullptr) {
    select.setValue(std::string("\t"));
  } else if (destination->format.delimiterKind == 4) {
    custom_text = destination->format.customDelimiter;
    select.setValue(custom_text);
    custom.setValue(custom_text);
  } else {
    select.setValue(destination->format.getDelimiter());
  }
  // The "Custom" option is added in each case, with an empty value unless a custom text is stored.
  // For a stored ";" the list ends with {";", "Custom"} and the select's value is ";" too. The
  // caller has to assign the other options first, as a later assignment would drop this one.
  select.options.emplace_back(custom_text, "Custom");
}

}  // namespace

namespace network_page {

// Tells whether the value is read-only, which the rows take as set by policy and show as a
// disabled input.
bool isPolicyValue(AgentSettings& settings, std::string_view section, const std::string& key) {
  try {
    return settings.isReadOnlyLocked(std::string(section), key);
  } catch (const SettingsException&) {
    // A lookup that throws counts as no policy, so the input stays editable and the page still
    // renders.
    return false;
  }
}

// The result goes into a data-policy attribute, and the callers escape it for that. A failed
// lookup gives "D" instead of ending the rendering.
std::string originOf(AgentSettings& settings, std::string_view section, const std::string& key) {
  try {
    return settings.getSourceLocked(std::string(section), key);
  } catch (const SettingsException&) {
    return "D";
  }
}

}  // namespace network_page

// Adds the row's seven fields to the form and returns HTML that holds only their placeholders, so
// the caller has to put that HTML into the same form's template. A null destination gives the
// empty row. The number n goes into both the field names and the settings keys, so it has to be
// the entry's own index and differ from row to row.
std::string AgentWebSite::renderDestinationRow(Form& form, std::uint32_t n,
                                               const DestinationSettings* destination) {
  Template row(kNetworkRow);
  // For n = 2 the fields are NetworkOutput2_DNSNAME, NetworkOutput2_PORT and so on. These are form
  // names; the settings keys are built separately by indexedKeyName.
  const std::string prefix = "NetworkOutput" + std::to_string(n) + "_";
  auto host = std::make_shared<TextField>(prefix + "DNSNAME", 0, 253);
  host->validators.push_back(
      std::make_shared<HostValidator>(HostValidator::kIPv4OrHostName, false));
  auto port = std::make_shared<TextField>(prefix + "PORT", 0, 5);
  // Five characters are enough for 65535 but also admit 0 and 65536 to 99999, which the range
  // check refuses.
  port->validators.push_back(std::make_shared<NumberValidator<>>(1, 65535));
  auto protocol = std::make_shared<ComboBox>(prefix + "PROTOCOL");
  // The values have to match the texts of destinationProtocolName, by which a configured row
  // selects its option.
  for (const char* name : {"UDP", "TCP", "TLS", "TLS_AUTH"}) {
    protocol->options.emplace_back(name, name);
  }
  protocol->setExtraAttributes("OnChange=\"onChangeProtocolSelect(this)\"");
  auto format = std::make_shared<ComboBox>(prefix + "FORMAT");
  format->options = formatOptions();
  // The key's check runs only for rows posted as TLS_AUTH (see the page's post
  // handling): other rows keep whatever key they hold, and a key left empty
  // keeps the stored one.
  auto key = std::make_shared<TextField>(prefix + "PROTOCOL_TLSAUTHKEY", 8, 4096);
  auto delimiter = std::make_shared<ComboBox>(prefix + "DELIMITER");
  delimiter->options = delimiterOptions(true);
  delimiter->setExtraAttributes("OnChange=\"onChangeDelimiterSelect(this)\"");
  auto custom = std::make_shared<TextField>(prefix + "DELIMITER_CUSTOM", 0, 1);
  // Comes after the options are assigned, because it appends the "Custom" entry to them.
  setDelimiter(*delimiter, *custom, destination);

  std::string key_note;
  if (destination != nullptr) {
    const NetworkDestinationSettings& network = destination->network;
    host->setValue(network.host);
    protocol->setValue(destinationProtocolName(network.protocol));
    format->setValue(OutputFormat::typeName(destination->format.code));
    port->setValue(std::uint64_t{network.port});
    key->setPasswordMode();
    // A key left empty is kept when the row comes back.
    if (network.authKey == kDestinationKeyPlaceholder) {
      key_note = kDefaultKeyNote;
    } else if (network.authKeyUsable && !network.authKey.empty()) {
      key_note = kKeySetNote;
    }
  } else {
    // The empty row has no settings of its own, so the host of destination 1 decides for it: if
    // that one is fixed by policy, no further destination can be entered here. The key's presence
    // is tested first, so with no destination configured the row stays open.
    const bool locked = settings_->hasNetworkKeyLocked(indexedKeyName(
                            network_key::kDestinationPrefix, 1, network_key::kHostSuffix)) &&
                        network_page::isPolicyValue(*settings_, section::kNetwork,
                                                    indexedKeyName(network_key::kDestinationPrefix,
                                                                   1, network_key::kHostSuffix));
    // The element type is spelled out because the pointers are of different classes, TextField and
    // ComboBox, from which no common type would be deduced.
    for (Field* field : std::initializer_list<Field*>{host.get(), protocol.get(), format.get(),
                                                      port.get(), delimiter.get()}) {
      field->setDisabled(locked ? 1 : 0);
    }
    // The empty row already carries a port, so a filled port input alone does not mean that a
    // destination was entered.
    port->setValue(std::uint64_t{6161});
    // No protocol is set for this row, so a browser preselects the first option, UDP, and the key
    // is for TLS_AUTH only. A change of protocol calls onChangeProtocolSelect.
    key->setDisabled(1);
    key_note = kNoKeySetNote;
  }
  // The form shares ownership of the fields with this function, so the setDisabled calls further
  // down still reach the fields it holds.
  for (const FieldPtr& field :
       std::initializer_list<FieldPtr>{host, port, protocol, format, key, delimiter, custom}) {
    form.fields.push_back(field);
  }

  std::string eye;
  std::string origin_host;
  std::string origin_port;
  std::string origin_protocol;
  std::string origin_format;
  std::string origin_key;
  std::string origin_delimiter;
  // For the empty row the origins and the eye toggle stay empty, which leaves its data-policy
  // attributes blank.
  if (destination != nullptr) {
    const auto keyName = [n](std::string_view suffix) {
      return indexedKeyName(network_key::kDestinationPrefix, n, suffix);
    };
    const auto policy = [&](std::string_view suffix) {
      return network_page::isPolicyValue(*settings_, section::kNetwork, keyName(suffix)) ? 1 : 0;
    };
    // Escaped here because the text lands inside a quoted attribute of the row.
    const auto origin = [&](std::string_view suffix) {
      return htmlEscapeWithApostrophe(
          network_page::originOf(*settings_, section::kNetwork, keyName(suffix)));
    };
    // Each input follows its own key, so a row can be partly locked, for example with the host
    // fixed by policy and the port still editable.
    host->setDisabled(policy(network_key::kHostSuffix));
    port->setDisabled(policy(network_key::kPortSuffix));
    format->setDisabled(policy(network_key::kFormatSuffix));
    protocol->setDisabled(policy(network_key::kSocketTypeSuffix));
    // The key can be edited only if the stored protocol is TLS_AUTH and no policy sets the key; a
    // TCP row gets 1 without the policy being asked.
    key->setDisabled(
        destination->network.protocol == TLS_AUTH ? policy(network_key::kTLSAuthKeySuffix) : 1);
    delimiter->setDisabled(policy(config_key::kDelimiter));
    origin_host = origin(network_key::kHostSuffix);
    origin_port = origin(network_key::kPortSuffix);
    origin_protocol = origin(network_key::kSocketTypeSuffix);
    origin_format = origin(network_key::kFormatSuffix);
    origin_key = origin(network_key::kTLSAuthKeySuffix);
    origin_delimiter = origin(config_key::kDelimiter);
    eye = passwordEyeToggle(key->name());
  }
  // Each placeholder of kNetworkRow is given a value, even an empty one. A placeholder added to
  // the row needs its own line here.
  row.set("Destination_GPO", origin_host, kOnce);
  row.set("DestPort_GPO", origin_port, kOnce);
  row.set("SocketType_GPO", origin_protocol, kOnce);
  row.set("Format_GPO", origin_format, kOnce);
  row.set("TLSAuthKey_GPO", origin_key, kOnce);
  row.set("Delimiter_GPO", origin_delimiter, kOnce);
  row.set("TLSAuthKeyEye", eye, kOnce);
  row.set("TLSAuthKeyNote", key_note, kOnce);
  // One placeholder is replaced by another: for n = 2, "@@@DestPort@@@" becomes
  // "@@@NetworkOutput2_PORT@@@", which the form replaces with the input when it renders.
  row.set("Destination", placeholder(*host), kOnce);
  row.set("DestPort", placeholder(*port), kOnce);
  row.set("SocketType", placeholder(*protocol), kOnce);
  row.set("Format", placeholder(*format), kOnce);
  row.set("TLSAuthKey", placeholder(*key), kOnce);
  row.set("Delimiter", placeholder(*delimiter), kOnce);
  row.set("Delimiter_custom", placeholder(*custom), kOnce);
  return row.render();
}

// Works like renderDestinationRow with four fields and the file output keys: the fields go into
// the form, and the returned HTML refers to them by name. A null destination gives the empty row.
std::string AgentWebSite::renderFileOutputRow(Form& form, std::uint32_t n,
                                              const DestinationSettings* destination) {
  Template row(kFileRow);
  const std::string prefix = "FileOutput" + std::to_string(n) + "_";
  auto path = std::make_shared<TextField>(prefix + "FILENAME", 40, 1023);
  path->validators.push_back(std::make_shared<PathValidator>());
  auto format = std::make_shared<ComboBox>(prefix + "FORMAT");
  format->options = formatOptions();
  auto delimiter = std::make_shared<ComboBox>(prefix + "DELIMITER");
  delimiter->options = delimiterOptions(false);
  delimiter->setExtraAttributes("OnChange=\"onChangeDelimiterSelect(this)\"");
  auto custom = std::make_shared<TextField>(prefix + "DELIMITER_CUSTOM", 0, 1);
  custom->setExtraAttributes("placeholder=\"Delimiter\"");
  // Without a destination this selects the tab, so the empty row starts with a delimiter chosen.
  setDelimiter(*delimiter, *custom, destination);

  std::string origin_path;
  std::string origin_format;
  std::string origin_delimiter;
  if (destination != nullptr) {
    path->setValue(toNarrowString(destination->file.path));
    format->setValue(OutputFormat::typeName(destination->format.code));
  } else {
    // File output 1 stands for the whole list here: if its name exists and is fixed by policy, the
    // empty row is disabled.
    const std::string first =
        indexedKeyName(network_key::kFileOutputPrefix, 1, network_key::kFileNameSuffix);
    const bool locked = settings_->hasNetworkKeyLocked(first) &&
                        network_page::isPolicyValue(*settings_, section::kNetwork, first);
    for (Field* field : std::initializer_list<Field*>{path.get(), format.get(), delimiter.get()}) {
      field->setDisabled(locked ? 1 : 0);
    }
  }
  for (const FieldPtr& field : std::initializer_list<FieldPtr>{path, format, delimiter, custom}) {
    form.fields.push_back(field);
  }
  if (destination != nullptr) {
    const auto keyName = [n](std::string_view suffix) {
      return indexedKeyName(network_key::kFileOutputPrefix, n, suffix);
    };
    const auto policy = [&](std::string_view suffix) {
      return network_page::isPolicyValue(*settings_, section::kNetwork, keyName(suffix)) ? 1 : 0;
    };
    const auto origin = [&](std::string_view suffix) {
      return htmlEscapeWithApostrophe(
          network_page::originOf(*settings_, section::kNetwork, keyName(suffix)));
    };
    // These calls act on fields that are already in the form, and each looks up the key of entry n
    // rather than entry 1.
    path->setDisabled(policy(network_key::kFileNameSuffix));
    format->setDisabled(policy(network_key::kFormatSuffix));
    delimiter->setDisabled(policy(config_key::kDelimiter));
    origin_path = origin(network_key::kFileNameSuffix);
    origin_format = origin(network_key::kFormatSuffix);
    origin_delimiter = origin(config_key::kDelimiter);
  }
  row.set("FileOutput_GPO", origin_path, kOnce);
  row.set("FileOutputFormat_GPO", origin_format, kOnce);
  row.set("FileDelimiter_GPO", origin_delimiter, kOnce);
  // As in the network row, the field placeholders put in here are left for the form to fill.
  row.set("FileOutput", placeholder(*path), kOnce);
  row.set("FileOutputFormat", placeholder(*format), kOnce);
  row.set("FileDelimiter", placeholder(*delimiter), kOnce);
  row.set("FileDelimiter_custom", placeholder(*custom), kOnce);
  return row.render();
}

}  // namespace Vexlo
