// vexlo/pages/network_page.cpp
//
// The destinations page ("/network"): its form with the destination rows, the
// host-name and delivery options and the event options; its script; and the
// handling of a post.
#include <any>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexlo/events/destination_settings.h"
#include "vexlo/events/output_format.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/pages/detail/network_page_values.h"
#include "vexlo/pages/event_source_id_options.h"
#include "vexlo/pages/page_forms.h"
#include "vexlo/pages/network_adapter_text.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/event_source_id.h"
#include "vexlo/settings/host_validators.h"
#include "vexlo/settings/key_validators.h"
#include "vexlo/settings/path_validators.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/field.h"
#include "vexlo/web/form.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/session.h"
#include "web/web_assets.h"

namespace Vexlo {
namespace {

using http::server::reply;
using http::server::request;

// Answers requests for the destinations page. A request first builds a form from the settings in
// force; a post then switches to the form kept in the session, fills and checks it, and stores it
// after a comparison with the values the page had shown. A refused post shows its form again, a
// stored one ends in a redirect. The session carries the form and a snapshot of the shown values
// between requests, and a post needs both. Fields, placeholders and snapshot entries are matched
// by name, so a name must change everywhere at once.
constexpr auto kKeep = Template::kPersistent;
constexpr char kHostIPError[] = "<font color=\"red\"> No IP address found for the host </font>";
// This text and the limit below go only into the hints of the page's script. The validators are
// not given them, so a change here alters what the user reads, not what is accepted.
constexpr char kAllowedCharacters[] = "a-zA-Z0-9,:&_~!@%/.*?+-()^$";
constexpr int kFreeTextLimit = 128;
// The agent refuses a smaller cache per destination at its start and runs on its default.
constexpr std::uint32_t kLeastCacheMegabytes = 10;

// A number as a text stream writes it by default (at most six significant
// digits).
std::string streamText(double number) {
  // From a million up the default format turns to an exponent: 1048576 gives "1.04858e+06", while
  // 16384 stays "16384".
  std::ostringstream text;
  text << number;
  return text.str();
}

// One entry of the script's event-source-id array.
std::string scriptObject(const std::string& value, const std::string& footer,
                         const std::string& reg_value, int disabled, const std::string& err_msg,
                         const std::string& validation_err, int sanitised) {
  // Texts go through javascriptStringLiteral, which adds the quotes, so a quote or a "<" in a
  // stored value cannot end the string or the script element. The two numbers are written bare. No
  // comma follows the object; the caller places it.
  return "{value: " + javascriptStringLiteral(value) +
         ", footer: " + javascriptStringLiteral(footer) +
         ", reg_value: " + javascriptStringLiteral(reg_value) +
         ", disabled: " + std::to_string(disabled) +
         ", err_msg: " + javascriptStringLiteral(err_msg) +
         ", validation_err: " + javascriptStringLiteral(validation_err) +
         ", is_value_sanitised: " + std::to_string(sanitised) + "}";
}

// A value of the settings the page shows; empty when the settings do not hold
// it.
std::string storedText(AgentSettings& settings, std::string_view section_name,
                       std::string_view key) {
  // Only a SettingsException counts as "not held"; any other exception goes on to the caller. The
  // caller cannot tell a missing value from one stored empty.
  try {
    return settings.getStringLocked(std::string(section_name), std::string(key));
  } catch (const SettingsException&) {
    return {};
  }
}

// After a refused post the page shows the posted form again, but no typed key:
// what the browser sent as a secret is not sent back. A delimiter typed as
// The page's script gives the "Custom" option of a delimiter list the typed character as its
// value: one printable character posted there is that option, anything else stays unoffered.
void offerCustomDelimiters(Form& form) {
  // Works on posted values, so it runs after they are read, and before validation so that the
  // typed character is among the options by then. A posted ";" becomes the value of option 4, the
  // fifth and last; ";;" or a space changes nothing.
  for (const FieldPtr& field : form.fields) {
    auto* select = dynamic_cast<ComboBox*>(field.get());
    const std::string value = field->getValue();
    // Five options are four named ones and "Custom" at index 4. The size is tested before value[0]
    // is read, and the cast keeps bytes from 0x80 up from counting as negative where char is
    // signed.
    if (select != nullptr && field->name().ends_with("_DELIMITER") &&
        select->options.size() == 5 && value.size() == 1 &&
        static_cast<unsigned char>(value[0]) > 0x20 && value[0] != 0x7F) {
      select->options[4].first = value;
    }
  }
}

// "Custom" stays the chosen option.
void prepareRefusedForm(Form& form) {
  for (const FieldPtr& field : form.fields) {
    const std::string& name = field->name();
    // The key is emptied whatever protocol the row has chosen, since the form is about to be
    // rendered into the reply.
    if (name.ends_with("_PROTOCOL_TLSAUTHKEY")) {
      field->setValue(std::string());
    }
    auto* select = dynamic_cast<ComboBox*>(field.get());
    if (select != nullptr && name.ends_with("_DELIMITER") && select->options.size() == 5) {
      // Only the four named options are compared. A value that is none of them becomes the value
      // of the fifth option, which is thereby the selected one, and is copied into the field of
      // the same name with "_CUSTOM" added, if the form has one.
      bool named = false;
      for (std::size_t i = 0; i < 4; ++i) {
        named = named || select->options[i].first == select->getValue();
      }
      if (!named) {
        select->options[4].first = select->getValue();
        if (const FieldPtr custom = form.getField(name + "_CUSTOM")) {
          custom->setValue(select->getValue());
        }
      }
    }
  }
}

// The host and file fields of the destination rows posted as `current` shows them: they hold
// the stored text, which the save keeps as it is, even where a typed one could not be as long.
std::vector<std::string> destinationTextsAsStored(const Form& form, const Form& current) {
  // The snapshot is cut down to the two kinds of field before the comparison, so no other
  // unchanged field is exempted from validation. The result holds the fields that networkPage
  // hands to validateExcept.
  std::map<std::string, std::string> shown = current.textValues();
  std::erase_if(shown, [](const auto& entry) {
    return !entry.first.ends_with("_DNSNAME") && !entry.first.ends_with("_FILENAME");
  });
  return form.unchangedFields(shown);
}

// What the page built as `built` shows of the settings, with what it keeps without showing: each
// network row's stored key, which a key field left empty keeps, and the stored event source id
// texts, which the script shows.
ShownValues networkShownValues(const Form& built, AgentSettings& settings, bool event_source_id) {
  ShownValues shown = shownValues(built);
  // Counts network destinations only, in step with the row numbers buildNetworkForm gives out: for
  // network, file, network the keys belong to NetworkOutput1 and NetworkOutput2. If the two counts
  // drifted apart, a stored key would be kept under another row's name.
  std::uint32_t n = 0;
  for (const DestinationSettings& destination : settings.getDestinations()) {
    if (destination.kind != 1) {
      continue;
    }
    const std::string key_field = "NetworkOutput" + std::to_string(++n) + "_PROTOCOL_TLSAUTHKEY";
    shown.values[key_field] = destination.network.authKey;
    // A key that cannot be used gets an entry of its own beside the key's, so the snapshot records
    // that state as well as the text.
    if (!destination.network.authKeyUsable) {
      shown.values[key_field + network_page::kUnreadableKeySuffix] = "1";
    }
  }
  if (event_source_id) {
    // Both texts are recorded whichever type is chosen, because the script receives the stored
    // text of each type and not just that of the current one.
    for (const std::string_view key :
         {config_key::kEventSourceIdText, config_key::kEventSourceId}) {
      shown.values[std::string(key)] = storedText(settings, section::kConfig, key);
    }
  }
  return shown;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The page

void AgentWebSite::networkPage(const request& req, reply& rep, Session& session) {
  // The form is built from the settings even for a post: it serves as the picture of the present
  // state, against which the posted form is compared, and as the page to show when the session has
  // no usable form.
  updateServiceStatus();
  Form form("NetworkConfig", "/network");
  buildNetworkForm(form);
  std::int32_t id_type = 0;
  std::string id_text;
  std::string id_message;
  if (event_source_id_mode_ != 0) {
    getEventSourceIdText(id_type, id_text);
  }
  // Messages of the success level are left alone. The note of a stored post is added just before a
  // redirect and so is still there when the browser asks for the page again.
  notifications_.removeLevel(NotificationArea::kWarning);
  notifications_.removeLevel(NotificationArea::kError);
  if (settings_->localNetworkDestinationsIgnored()) {
    notifications_.add(
        "Local registry network destinations were found and "
        "ignored due to GPO network "
        "desinations",
        NotificationArea::kWarning, 0);
  }
  if (settings_->localFileDestinationsIgnored()) {
    notifications_.add(
        "Local registry file destinations were found and "
        "ignored due to GPO file desinations",
        NotificationArea::kWarning, 0);
  }
  addDestinationPortWarnings();
  addVexloDelimiterWarnings();

  // What the page shows of the settings as they are now: kept for a page built here, compared
  // with what the session's page showed for a post.
  ShownValues shown_now = networkShownValues(form, *settings_, event_source_id_mode_ != 0);
  // Stays true while the reply shows the form built above, and turns false once the session's form
  // takes its place.
  bool built = true;
  if (req.method == http::server::kMethodPost) {
    const std::any stored = session.value("Form");
    // The pointer form of any_cast gives null for another type instead of throwing. The pointer
    // leads into the local any, which therefore has to live as long as it is used.
    const Form* previous = std::any_cast<Form>(&stored);
    if (!stored.has_value()) {
      notifications_.replace(kSessionInvalid, NotificationArea::kWarning);
      rep.redirect("/network");
      return;
    }
    const std::optional<ShownValues> shown = sessionShownValues(session, form.name());
    // Every page keeps its form under one name: a form of another page is no
    // form of this one.
    if (previous == nullptr || previous->name() != form.name() || !shown) {
      // Nothing of the post is read in this case: the reply is the freshly built page with the
      // warning, and its snapshot is kept as for a plain request.
      notifications_.replace(kSessionInvalid, NotificationArea::kWarning);
    } else {
      // Copied before the next line overwrites the form, because the check of unchanged
      // destination texts needs the present values beside the posted ones.
      const Form current = form;  // the destinations as stored now
      // The posted fields are read into the form the browser was given, so the row numbers in
      // their names mean the rows the user saw, even if destinations were added or removed since.
      form = *previous;
      built = false;
      try {
        form.readPostedValues(req);
        offerCustomDelimiters(form);
        if (event_source_id_mode_ != 0) {
          // Has to follow the reading of the post, as it picks the check for the text by the
          // posted type, and precede the validation that runs this check.
          updateValidatorEventSourceIdInput(form);
        }
        // A typed key is checked only where it is used: other protocols keep
        // whatever they hold, and an empty field keeps the stored key.
        for (const FieldPtr& protocol : form.fields) {
          if (!protocol->name().ends_with("_PROTOCOL") || protocol->getValue() != "TLS_AUTH") {
            continue;
          }
          const FieldPtr key = form.getField(protocol->name() + "_TLSAUTHKEY");
          if (key) {
            // The form may come from an earlier refused post and still hold the check added then.
            // Clearing first keeps checks from piling up and lets a key left empty this time pass
            // without one.
            key->validators.clear();
            if (!key->getValue().empty()) {
              key->validators.push_back(std::make_shared<VAMAuthKeyValidator>());
            }
          }
        }
        form.validateExcept(destinationTextsAsStored(form, current));
        // The post stores the whole form: over a value changed since the page was built it
        // would undo that change unseen.
        refuseChangedElsewhere(*shown, shown_now);
        {
          // The inner block limits the guard's life to the save; it is gone before the status, the
          // log and the notification are dealt with.
          PostedValues posted;  // the form shows what it stores, a default in force too
          saveNetworkSettings(form, *shown);
        }
        setConfigStatus(true);
        VEXLO_LOG(log::general(), info) << "Network Configuration Settings updated successfully "
                                           ": agent restart required to apply changes";
        notifications_.add("Configuration Settings updated successfully",
                           NotificationArea::kSuccess, 0);
        // The redirect makes the browser fetch the page anew, so reloading it does not send the
        // post a second time. The return skips the session updates below; the request that follows
        // builds and keeps its own form and snapshot.
        rep.redirect("/network");
        return;
      } catch (const ValidationException& refusal) {
        if (event_source_id_mode_ != 0) {
          updateInitialEvtSourceIdInfo(form, id_type, id_text, id_message);
        }
        notifications_.replace(refusal.what(), NotificationArea::kError);
        // Has to come before the form is put into the session and rendered, or a typed key would
        // be in both.
        prepareRefusedForm(form);
      }
    }
  }

  const std::string script = renderNetworkScript(id_type, id_text, id_message);
  // After a refused post the earlier snapshot stays in the session. The next try is thus still
  // compared with what the user first saw; taking the present values here would hide a change made
  // in between.
  if (built) {
    keepShownValues(session, std::move(shown_now));
  }
  session.setValue("Form", form);
  rep.content = renderPage(session, form.render(), script);
}

void AgentWebSite::buildNetworkForm(Form& form) {
  // Drops whatever the caller's form held, so its fields cannot appear twice.
  form = Form("NetworkConfig", "/network");
  std::string body(webTemplate("network_page"));
  const std::string config(section::kConfig);
  const std::string network(section::kNetwork);

  auto clientname = std::make_shared<TextField>("Clientname", 0, 1023);
  clientname->validators.push_back(std::make_shared<HostNameTextValidator>());
  auto use_host_ip = std::make_shared<CheckBox>("UseHostIP");
  auto host_ip = std::make_shared<ComboBox>("HostIP");
  std::string host_ip_error;
  const std::string stored_host_ip = storedText(*settings_, section::kConfig, config_key::kHostIP);
  bool any_address = false;
  bool matched = false;
  for (const NetworkAdapter& adapter : settings_->getIPAddresses()) {
    for (const auto& address : adapter.addresses) {
      const std::string address_text = address.to_string();
      // The try is inside the inner loop, so an address with a missing name or description costs
      // only its own entry. The value is built before anything is appended, so a failure leaves
      // the list as it was.
      try {
        const std::string value = NetworkAdapterText::optionValue(adapter, address_text);
        // The description is the host's text: shown as text.
        host_ip->options.emplace_back(
            value,
            htmlEscapeWithApostrophe(NetworkAdapterText::optionLabel(adapter, address_text)));
        any_address = true;
        // The stored setting is compared with the bare address, while the option's value also
        // carries name, description and DHCP digit. If two adapters have the same address, the
        // first one listed is selected.
        if (!matched && address_text == stored_host_ip) {
          host_ip->setValue(value);
          matched = true;
        }
      } catch (const ValidationException& incomplete) {
        VEXLO_LOG(log::general(), warning)
            << "The network adapter " << adapter.name
            << " is not offered as a host address: " << incomplete.what();
      }
    }
  }
  if (!any_address) {
    host_ip_error = kHostIPError;
  } else if (!matched) {
    // Offered values contain bars, so "0" equals none of them and no adapter is marked as the
    // stored choice.
    host_ip->setValue(std::string("0"));
  }

  // The rows first: their fields come first in the form. Their markup goes into
  // the body text, so that the form fills their fields' placeholders with the
  // values of every rendering.
  std::string network_rows;
  std::string file_rows;
  std::uint32_t network_count = 0;
  std::uint32_t file_count = 0;
  // Kind 1 gives a network row and kind 0 a file row, each numbered from 1 on its own; other kinds
  // get no row. The numbers become part of the field names.
  for (const DestinationSettings& destination : settings_->getDestinations()) {
    if (destination.kind == 1) {
      network_rows += renderDestinationRow(form, ++network_count, &destination);
    } else if (destination.kind == 0) {
      file_rows += renderFileOutputRow(form, ++file_count, &destination);
    }
  }
  // A null destination stands for an empty row, numbered one past the last: with two stored
  // network destinations it is row 3.
  network_rows += renderDestinationRow(form, network_count + 1, nullptr);
  file_rows += renderFileOutputRow(form, file_count + 1, nullptr);
  // Replaces the first occurrence of the marker and does nothing if there is none. Working on the
  // plain text, before the template is made from it, leaves the rows' own placeholders for the
  // form to fill.
  const auto insert = [&body](const std::string& name, const std::string& text) {
    const std::string marker = "@@@" + name + "@@@";
    const auto at = body.find(marker);
    if (at != std::string::npos) {
      body.replace(at, marker.size(), text);
    }
  };
  insert("DESTINATIONS", network_rows);
  insert("FILEOUTPUTS", file_rows);
  Template page(body);

  // A value set by policy disables its field, and the badge shows where the value comes from. The
  // call sets the disabled state either way, so a field that is to be disabled for another reason
  // must be set after it.
  const auto fromSetting = [&](Field& field, std::string_view section_name, std::string_view key,
                               const char* badge) {
    field.setDisabled(network_page::isPolicyValue(*settings_, section_name, std::string(key)) ? 1
                                                                                              : 0);
    page.set(badge,
             moduleStatusBadge(network_page::originOf(*settings_, section_name, std::string(key)),
                               false),
             kKeep);
  };
  // The braces let the compiler refuse a narrowing conversion. Unlike storedText, this does not
  // catch a SettingsException.
  const auto number = [&](std::string_view section_name, std::string_view key) {
    return std::uint64_t{settings_->getIntLocked(std::string(section_name), std::string(key))};
  };

  auto max_file_size = std::make_shared<TextField>("MaxFileSize", 0, 4);
  max_file_size->validators.push_back(std::make_shared<NumberValidator<>>(1, 2048));
  max_file_size->setValue(storedText(*settings_, section::kConfig, config_key::kFileSize));
  fromSetting(*max_file_size, section::kConfig, config_key::kFileSize, "MaxFileSize_GPO");
  // Has to agree with the upper bound of the validator above, since the page names this number to
  // the user.
  page.set("Max_File_Size", "2048", kKeep);

  clientname->setValue(storedText(*settings_, section::kConfig, config_key::kClientname));
  fromSetting(*clientname, section::kConfig, config_key::kClientname, "Clientname_GPO");

  // The cache in events and in megabytes per destination: one event takes at
  // most the size limit.
  const double msg_size_mib = settings_->getSizeLimit() * std::pow(2.0, -20);
  const double max_quotient = 1024 / msg_size_mib;
  std::uint32_t max_events = 500000;
  // Converting a double outside the 32-bit range to an integer is undefined, so the range is
  // tested first. A size limit of zero makes the quotient infinite and ends in the fallback.
  if (max_quotient > -1 && max_quotient < 4294967296.0) {
    max_events = static_cast<std::uint32_t>(max_quotient);
  } else {
    VEXLO_LOG(log::general(), error) << "The event cache's largest size " << max_quotient
                                     << " is no 32-bit number of events: 500000 is used";
  }
  const std::string max_text = streamText(max_quotient);
  const std::string msg_size_text = streamText(msg_size_mib);
  page.set("Max_Cache_Size", max_text, kKeep);
  page.set("EventCacheSize_Token", max_text, kKeep);
  const std::uint64_t cache_megabytes = number(section::kNetwork, network_key::kCacheSizeM);
  const double cache_events = cache_megabytes / msg_size_mib;
  // Rounded up so that the least count is worth no less than the least megabytes: at 60000 bytes
  // per event 10 megabytes are 174.76 events, which gives 175. A result outside the range becomes
  // the maximum, so the lower bound never exceeds the upper.
  const double least_quotient = std::ceil(kLeastCacheMegabytes / msg_size_mib);
  const std::uint32_t least_events = least_quotient >= 1 && least_quotient < max_events
                                         ? static_cast<std::uint32_t>(least_quotient)
                                         : max_events;
  auto cache_size = std::make_shared<TextField>("CacheSize", 0, 6);
  cache_size->validators.push_back(std::make_shared<NumberValidator<>>(least_events, max_events));
  // The count is derived from the megabyte setting, not read from its own: 100 megabytes at 0.0625
  // each show as 1600 events. The fraction is cut off, and a count too large for 32 bits shows as
  // the maximum.
  cache_size->setValue(cache_events >= 0 && cache_events < 4294967296.0
                           ? std::uint64_t{static_cast<std::uint32_t>(cache_events)}
                           : std::uint64_t{max_events});
  cache_size->setExtraAttributes("data-min-cache-size=\"" + std::to_string(least_events) +
                                 "\" data-max-cache-size=\"" + max_text +
                                 "\" data-msg-size-m-str=\"" + msg_size_text + "\"");
  fromSetting(*cache_size, section::kNetwork, network_key::kCacheSize, "CacheSize_GPO");
  auto cache_size_m = std::make_shared<TextField>("CacheSizeM", 0, 4);
  // The upper bound is the 1024 from which the largest event count was computed; the two must
  // change together.
  cache_size_m->validators.push_back(
      std::make_shared<NumberValidator<>>(kLeastCacheMegabytes, 1024));
  cache_size_m->setValue(cache_megabytes);
  cache_size_m->setExtraAttributes("data-msg-size-m-str=\"" + msg_size_text + "\"");
  fromSetting(*cache_size_m, section::kNetwork, network_key::kCacheSizeM, "CacheSizeM_GPO");

  const std::string cache_path_text =
      storedText(*settings_, section::kConfig, config_key::kCachePath);
  auto cache_path = std::make_shared<TextField>("CachePath", 0, 1023);
  cache_path->validators.push_back(
      std::make_shared<PathValidator>(cache_path_text, PathValidator::kDirectory, true, true));
  cache_path->setValue(cache_path_text);
  fromSetting(*cache_path, section::kConfig, config_key::kCachePath, "CachePath_GPO");

  auto use_utc = std::make_shared<CheckBox>("UseUTC");
  use_utc->setValue(number(section::kConfig, config_key::kUseUTC));
  fromSetting(*use_utc, section::kConfig, config_key::kUseUTC, "UseUTC_GPO");
  auto tag_terminator = std::make_shared<CheckBox>("SYSLOGTAGTerminator");
  tag_terminator->setValue(number(section::kNetwork, network_key::kSyslogTAGTerminator));
  fromSetting(*tag_terminator, section::kNetwork, network_key::kSyslogTAGTerminator,
              "SYSLOG_TAG_GPO");

  use_host_ip->setValue(number(section::kConfig, config_key::kUseHostIP));
  fromSetting(*use_host_ip, section::kConfig, config_key::kUseHostIP, "UseHostIP_GPO");
  // Comes after fromSetting, which would otherwise enable the box again: without any address to
  // choose, the option has nothing to refer to.
  if (!any_address) {
    use_host_ip->setDisabled(1);
  }
  page.set("HostIPError", host_ip_error, kKeep);

  auto facility = std::make_shared<ComboBox>("SyslogFacility");
  std::vector<std::string> facility_values;
  const std::uint64_t stored_facility = number(section::kNetwork, network_key::kSyslogFacility);
  bool facility_matched = false;
  // One list of codes feeds both the options and the validator, so what is offered and what is
  // accepted cannot differ. A stored code outside the list shows as 0.
  for (const auto& [code, name] : OutputFormat::facilityNames()) {
    facility_values.push_back(std::to_string(code));
    facility->options.emplace_back(facility_values.back(), name);
    facility_matched = facility_matched || code == stored_facility;
  }
  facility->setValue(facility_matched ? stored_facility : std::uint64_t{0});
  // A crafted post may name any facility; only the offered ones are taken.
  facility->validators.push_back(std::make_shared<TokensValidator>(facility_values));
  fromSetting(*facility, section::kNetwork, network_key::kSyslogFacility, "SyslogFacility_GPO");

  auto rate_limit = std::make_shared<TextField>("RateLimit", 0, 7);
  rate_limit->validators.push_back(std::make_shared<NumberValidator<>>(1, 1000000));
  rate_limit->setValue(number(section::kNetwork, network_key::kRateLimit));
  fromSetting(*rate_limit, section::kNetwork, network_key::kRateLimit, "RateLimit_GPO");
  auto notify = std::make_shared<CheckBox>("NotifyMsgLimit");
  notify->setValue(number(section::kNetwork, network_key::kNotifyMsgLimit));
  fromSetting(*notify, section::kNetwork, network_key::kNotifyMsgLimit, "NotifyMsgLimit_GPO");
  auto notify_frequency = std::make_shared<TextField>("NotifyMsgLimitFrequency", 0, 5);
  notify_frequency->validators.push_back(std::make_shared<NumberValidator<>>(1, 60));
  notify_frequency->setValue(number(section::kNetwork, network_key::kNotifyMsgLimitFrequency));
  fromSetting(*notify_frequency, section::kNetwork, network_key::kNotifyMsgLimitFrequency,
              "NotifyMsgLimitFrequency_GPO");

  auto submit = std::make_shared<Button>(Button::kSubmit, "ui_submit");
  submit->setValue(std::string("Update Destinations"));
  auto reset = std::make_shared<Button>(Button::kReset, "ui_reset");
  reset->setValue(std::string("Reset"));

  // These fields follow those of the rows, which the row functions were given the form to add to.
  // A field created above but left out here would not belong to the form.
  for (const FieldPtr& field : std::initializer_list<FieldPtr>{
           max_file_size, clientname, cache_size, cache_size_m, cache_path, use_utc, tag_terminator,
           use_host_ip, host_ip, facility, rate_limit, notify, notify_frequency, submit, reset}) {
    form.fields.push_back(field);
  }
  if (event_source_id_mode_ != 0) {
    for (const FieldPtr& field : buildEventOptions(page)) {
      form.fields.push_back(field);
    }
  } else {
    // Without event options the two placeholders are set to nothing, so that their names do not
    // remain in the page.
    page.set("EventOptionsLink", "", kKeep);
    page.set("EventOptions", "", kKeep);
  }
  page.set("GPODescription", renderPolicyDescription(), kKeep);
  // Comes last, because buildEventOptions and the calls above still change the template.
  form.setTemplate(page);
}

std::string AgentWebSite::renderNetworkScript(std::int32_t type, const std::string& text,
                                              const std::string& message) {
  // Both branches set the same placeholders, so one added to the script has to be filled in both.
  Template script{std::string(webTemplate("network_page_script"))};
  if (event_source_id_mode_ != 0) {
    setEventSourceIdScriptInfo(script, type, text, message);
  } else {
    setEventSourceIdScriptDefaults(script);
  }
  return script.render();
}

// ---------------------------------------------------------------------------------------------
// Event options

std::vector<FieldPtr> AgentWebSite::buildEventOptions(Template& page) {
  // The same rule as in buildNetworkForm, fixed to the configuration section; the badges go into
  // the caller's template.
  const auto fromSetting = [&](Field& field, std::string_view key, const char* badge) {
    field.setDisabled(
        network_page::isPolicyValue(*settings_, section::kConfig, std::string(key)) ? 1 : 0);
    page.set(badge,
             moduleStatusBadge(
                 network_page::originOf(*settings_, section::kConfig, std::string(key)), false),
             kKeep);
  };
  auto checksum = std::make_shared<CheckBox>("Checksum");
  checksum->setValue(std::uint64_t{
      settings_->getIntLocked(std::string(section::kConfig), std::string(config_key::kChecksum))});
  fromSetting(*checksum, config_key::kChecksum, "Checksum_GPO");

  const EventSourceIdRecord record = settings_->getEventSourceIdRecord();
  page.set("EventOptionsLink", "<li><a href=\"#event-options\">Event Options</a></li>", kKeep);
  insertEventOptionsSection(page.text(), "EventOptions");

  addWarning(record.statusText);
  if (record.type == 1 && record.idText.empty()) {
    addWarning("Event source Id text is empty.");
  }

  auto type = std::make_shared<ComboBox>("EventSourceIdType");
  std::vector<std::string> type_values;
  const std::uint32_t stored_type = settings_->getIntLocked(
      std::string(section::kConfig), std::string(config_key::kEventSourceIdType));
  bool type_matched = false;
  for (const auto& [number, name] : eventSourceIdTypeNames()) {
    type_values.push_back(std::to_string(number));
    type->options.emplace_back(type_values.back(), name);
    type_matched = type_matched || static_cast<std::uint32_t>(number) == stored_type;
  }
  // A stored number that is not among the offered types shows as 0 instead of leaving the list
  // without a valid choice.
  type->setValue(type_matched ? std::uint64_t{stored_type} : std::uint64_t{0});
  type->setExtraAttributes("OnChange=\"onChangeEventSourceIdType(this)\"");
  type->validators.push_back(std::make_shared<TokensValidator>(type_values));
  fromSetting(*type, config_key::kEventSourceIdType, "EventSourceIdType_GPO");

  // Gets neither value nor check here. The script is given the texts of each type, and
  // updateValidatorEventSourceIdInput attaches the check once the posted type is known.
  auto input = std::make_shared<TextField>("EventSourceIdInput", 100, 255);
  return {checksum, type, input};
}

void AgentWebSite::setEventSourceIdScriptInfo(Template& script, std::int32_t type,
                                              const std::string& text, const std::string& message) {
  // These values hold for one rendering only, as they depend on the request: after a refused post
  // they carry the text just typed.
  constexpr auto once = Template::kOneRendering;
  script.set("IS_ENABLED_EVT_OPTION", "1", once);
  script.set("INITIAL_EVT_SOURCE_ID_TYPE", std::to_string(type), once);
  const EventSourceIdRecord record = settings_->getEventSourceIdRecord();
  const std::string limit = std::to_string(kFreeTextLimit);
  const std::string free_text_footer = std::string("This value will be included in each event. ") +
                                       "Characters allowed are: " + kAllowedCharacters +
                                       ". Length is limited to " + limit + " characters.";
  const std::string registry_footer =
      "Please enter Windows registry path to read the Event Source Id value "
      "from. This value "
      "will be included in each event";
  const std::string note = std::string("Note: the value has been sanitised. Allowed characters: ") +
                           kAllowedCharacters + ". Any other characters are replaced with _" +
                           ". Length is limited to " + limit + " characters.";
  script.set("SANITISATION_NOTE", javascriptStringLiteral(note), once);
  // The commas are divided so that the entries join without a stray one: one after this entry,
  // none with the text entry, one before the registry entry. When all three are set to nothing, no
  // comma is left either.
  script.set("INFO_NONE", scriptObject("", "", "", 1, "", "", 0) + ",", once);
  // For the chosen type the passed text is shown, which after a refused post is the typed one;
  // otherwise the stored one. The status text follows the type of the record in force, which can
  // differ from the type just posted.
  script.set("INFO_TEXT",
             scriptObject(type == 1 ? text
                                    : storedText(*settings_, section::kConfig,
                                                 config_key::kEventSourceIdText),
                          free_text_footer, "", 0, record.type == 1 ? record.statusText : "",
                          type == 1 ? message : "", 0),
             once);
  // Here the stored text is the registry path, and the value found through it goes in separately.
  // Value, status and the sanitised mark are given only if the record in force is of this type.
  script.set("INFO_REGISTRY",
             "," + scriptObject(type == 2 ? text
                                          : storedText(*settings_, section::kConfig,
                                                       config_key::kEventSourceId),
                                registry_footer, record.type == 2 ? record.idText : "", 0,
                                record.type == 2 ? record.statusText : "", type == 2 ? message : "",
                                record.type == 2 && record.modified ? 1 : 0),
             once);
}

void AgentWebSite::setEventSourceIdScriptDefaults(Template& script) {
  constexpr auto once = Template::kOneRendering;
  script.set("IS_ENABLED_EVT_OPTION", "0", once);
  script.set("INITIAL_EVT_SOURCE_ID_TYPE", "0", once);
  // A pair of quotes rather than nothing, so that the script gets an empty string literal where it
  // expects a string; the entries below may vanish altogether.
  script.set("SANITISATION_NOTE", "\"\"", once);
  for (const char* name : {"INFO_NONE", "INFO_TEXT", "INFO_REGISTRY"}) {
    script.set(name, "", once);
  }
}

// Gives the event source id text the check that fits the posted type. The old checks are cleared
// first, since the form comes from the session and may hold those of an earlier post. Type 2 is
// checked as a registry path, all others as free text. If either field is missing, this is logged
// and the form stays unchanged.
void updateValidatorEventSourceIdInput(Form& form) {
  const FieldPtr type = form.getField("EventSourceIdType");
  if (!type) {
    VEXLO_LOG(log::general(), error) << "updateValidatorEventSourceIdInput: Could not find "
                                        "EventSourceIdType field";
    return;
  }
  // A kind that is no number gets the free-text check here; the kind's own
  // check refuses it.
  const auto kind = readUnsigned32(type->getValue());
  const FieldPtr input = form.getField("EventSourceIdInput");
  if (!input) {
    VEXLO_LOG(log::general(), error) << "updateValidatorEventSourceIdInput: Could not find "
                                        "EventSourceIdInput field";
    return;
  }
  input->validators.clear();
  if (kind && *kind == 0) {
    // Type 0 uses no text, so whatever the browser sent along is dropped before it can be checked
    // or stored.
    input->setValue(std::string());
    input->validators.push_back(std::make_shared<EventSourceIdTextValidator>());
  } else if (kind && *kind == 2) {
    input->validators.push_back(std::make_shared<RegistryPathValidator>(""));
  } else {
    input->validators.push_back(std::make_shared<EventSourceIdTextValidator>());
  }
}

// Reads type, text and message for the script back from a refused form. The results are reset
// first, so each early return leaves at least a defined type and an empty message. It relies on
// updateValidatorEventSourceIdInput having attached the check for the posted type.
void updateInitialEvtSourceIdInfo(Form& form, std::int32_t& type, std::string& text,
                                  std::string& message) {
  type = 0;
  text.clear();
  message.clear();
  const FieldPtr type_field = form.getField("EventSourceIdType");
  if (!type_field) {
    VEXLO_LOG(log::general(), error) << "updateInitialEvtSourceIdInfo: Could "
                                        "not find EventSourceIdType field";
    return;
  }
  const auto kind = readUnsigned32(type_field->getValue());
  // The test for a missing number comes first, as the optional must not be read when empty.
  // Numbers above 2 have no entry in the script, so the type stays 0.
  if (!kind || *kind > 2) {
    VEXLO_LOG(log::general(), error) << "updateInitialEvtSourceIdInfo: Invalid EventSourceIdType";
    return;
  }
  type = static_cast<std::int32_t>(*kind);
  const FieldPtr input = form.getField("EventSourceIdInput");
  if (!input) {
    VEXLO_LOG(log::general(), error) << "updateInitialEvtSourceIdInfo: Could "
                                        "not find EventSourceIdInput field";
    return;
  }
  text = input->getValue();
  try {
    // The check runs a second time because the refusal may have come from another field; the
    // message stays empty if this text is acceptable.
    input->validate();
  } catch (const ValidationException& refusal) {
    const std::string whole = refusal.what();
    // Keeps the part before the first colon: "Invalid path: abc" becomes "Invalid path.". Without
    // a colon find gives npos, and substr returns the whole text.
    message = whole.substr(0, whole.find(':')) + ".";
  }
}

std::string javascriptStringLiteral(std::string_view text) {
  std::string literal = "\"";
  literal.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 end a line in older script engines, even inside a
    // string.
    if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      literal += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips two bytes, and the loop's own step skips the third.
      i += 2;
      continue;
    }
    switch (byte) {
      case '\\':
        literal += "\\\\";
        break;
      case '"':
        literal += "\\\"";
        break;
      case '\'':
        literal += "\\'";
        break;
      default:
        // "<" and ">" could close the script element or open a comment; "&" could
        // start an entity where the script is read as markup; control characters
        // could end the line.
        if (byte == '<' || byte == '>' || byte == '&' || byte < 0x20 || byte == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04X", byte);
          literal += escaped;
        } else {
          literal += static_cast<char>(byte);
        }
    }
  }
  return literal + "\"";
}

}  // namespace Vexlo
