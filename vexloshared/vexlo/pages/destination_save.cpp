// vexlo/pages/destination_save.cpp
//
// What stands behind the destinations page's post: the whole posted form
// checked first (general options, event source id, every destination row), then
// written to the in-memory settings; and the advisories about configured
// destinations that do not fit the collector's usual pairing.
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexlo/delivery/delivery_clock.h"
#include "vexlo/delivery/file_destination.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/pages/detail/network_page_values.h"
#include "vexlo/pages/network_adapter_text.h"
#include "vexlo/pages/page_forms.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/field.h"
#include "vexlo/web/form.h"

namespace Vexlo {
namespace {

// Turns a posted destinations form into settings, and advises on destinations already stored.
// Saving reads the number options and each destination row into local variables first, throwing
// ValidationException at the first check that fails, and starts calling the setters only after the
// row loop ends. The small helpers read fields in two ways: form-wide reads throw when a field is
// absent, row reads give an empty text. The two warning passes work on the list the settings
// return and only add notifications, so they never refuse or change a destination.
constexpr std::uint16_t kNativePort = 6161;
// The warning texts below spell these port numbers out, so a changed constant needs its texts
// changed with it.
constexpr std::uint16_t kTlsPort = 6163;
constexpr std::uint16_t kTlsAuthPort = 6164;
constexpr std::uint16_t kSyslogPort = 514;
constexpr std::uint16_t kSyslogTlsPort = 6514;

// The posted form's field; the page builds every one it reads here, so a
// missing one is a form that is not this page's.
const Field& fieldOf(const Form& form, const std::string& name) {
  // The reference returned refers to a field the form holds, so callers must not keep it longer
  // than the form.
  const FieldPtr field = form.getField(name);
  if (!field) {
    throw ValidationException(kSessionInvalid);
  }
  return *field;
}

std::string textOf(const Form& form, const std::string& name) {
  return fieldOf(form, name).getValue();
}

// Number fields passed their number check, check boxes read 0 or 1; a text that
// still is no number is refused here rather than failing the page.
std::uint32_t numberOf(const Form& form, const std::string& name) {
  const Field& field = fieldOf(form, name);
  // A check box is recognised by its type and gives its state through getIntValue; its text never
  // goes through readUnsigned32.
  if (dynamic_cast<const CheckBox*>(&field) != nullptr) {
    return static_cast<std::uint32_t>(field.getIntValue());
  }
  const auto number = readUnsigned32(field.getValue());
  if (!number) {
    throw ValidationException(name + ": not a number");
  }
  return *number;
}

// The value of `name` among the fields of one row.
const Field* rowField(const std::vector<FieldPtr>& fields, const std::string& name) {
  // Names are compared whole, prefix included. The pointer returned is owned by `fields` and lasts
  // no longer than the row's vector.
  for (const FieldPtr& field : fields) {
    if (field->name() == name) {
      return field.get();
    }
  }
  return nullptr;
}

// Unlike textOf, an absent field reads as empty here. That lets each row check decide: no DNSNAME
// skips the network part of the row, while no DELIMITER is refused by applyDelimiter.
std::string rowText(const std::vector<FieldPtr>& fields, const std::string& name) {
  const Field* field = rowField(fields, name);
  return field != nullptr ? field->getValue() : std::string();
}

// A posted protocol or format that the lists do not offer is the user's (or a
// crafted post's) mistake, shown like every other refusal.
DestinationProtocol protocolOf(const std::string& text) {
  // Only std::out_of_range is turned into a refusal the user sees; any other exception passes
  // through unchanged.
  try {
    return destinationProtocolFromText(text);
  } catch (const std::out_of_range& e) {
    throw ValidationException(e.what());
  }
}

OutputFormatType formatOf(const std::string& text) {
  try {
    return OutputFormat::parseType(text);
  } catch (const std::out_of_range& e) {
    throw ValidationException(e.what());
  }
}

// The formats TLS_AUTH accepts. The same test picks the destinations whose port and delimiter the
// warnings compare with Vexlo Central's.
bool isNative(OutputFormatType format) { return format == VEXLO || format == VEXLO_V2; }

// JSON counts as syslog here, so a JSON destination gets the advice about ports 514 and 6514 too.
bool isSyslogFamily(OutputFormatType format) {
  return format == SYSLOG || format == SYSLOG_ALT || format == SYSLOG_5424 || format == JSON;
}

// The delimiter checks shared by both kinds of row, then the delimiter set.
void applyDelimiter(DestinationSettings& record, const std::string& delimiter,
                    const std::string& empty_message, const std::string& name) {
  // The size is in bytes, so a single character that takes two bytes in UTF-8 is refused just as
  // "ab" is.
  if (delimiter.empty() || delimiter.size() > 1) {
    throw ValidationException(empty_message + name);
  }
  // record.format.code must be set before this call, since the rule depends on it: "a" is refused
  // for SYSLOG but passes for the other formats. The cast keeps bytes above 127 from reaching
  // isalnum as negative values, which would be undefined.
  if (std::isalnum(static_cast<unsigned char>(delimiter[0])) != 0 && record.format.code == SYSLOG) {
    throw ValidationException(
        "Must specify non-alphanumeric delimiter for "
        "SYSLOG (RFC3164) destination: " +
        name);
  }
  record.format.setDelimiter(delimiter);
}

// A file output writes "<stem>_YYYYMMDD<extension>", never the configured name: a name that
// fits its folder only without the date could never be opened.
void checkDatedNameFits(const std::string& path) {
  const std::filesystem::path configured(path);
  // The date adds nine bytes, an underscore and eight digits. With a limit of 255, a configured
  // name of 246 bytes becomes 255 and passes, while one of 247 becomes 256 and is refused.
  const std::string dated =
      std::filesystem::path(FileDestination::datedFileName(path, false, DeliveryClock::now()))
          .filename()
          .string();
  // pathconf gives -1 when the folder does not exist or sets no limit, and a bare file name has an
  // empty parent path, which fails too. In those cases NAME_MAX is used instead.
  const long folder_limit = ::pathconf(configured.parent_path().c_str(), _PC_NAME_MAX);
  const std::size_t limit = folder_limit > 0 ? static_cast<std::size_t>(folder_limit) : NAME_MAX;
  if (dated.size() > limit) {
    throw ValidationException(
        "Invalid File Output - The file name is too long once the date is added (" +
        std::to_string(dated.size()) + " bytes, at most " + std::to_string(limit) + "): " + path);
  }
}

}  // namespace

// `shown` holds what the page displayed when it was built, and is needed to keep stored keys the
// user did not retype. A ValidationException leaves this method as the refusal, with a text that
// names the destination where a row is at fault.
void AgentWebSite::saveNetworkSettings(Form& form, const ShownValues& shown) {
  const std::string config(section::kConfig);
  const std::string network(section::kNetwork);

  // Everything is checked before anything is written: a refused post changes
  // nothing.
  std::optional<NetworkAdapter> host_adapter;
  const std::string host_ip = textOf(form, "HostIP");
  // A host without a reportable address offers no choice and posts none, and
  // "0" is the page's own value for "none chosen": the stored choice stays.
  if (!host_ip.empty() && host_ip != "0") {
    NetworkAdapter adapter;
    NetworkAdapterText::parseOptionValue(adapter, host_ip);
    host_adapter = adapter;
  }
  const std::vector<std::pair<std::string, std::string>> text_options = {
      {std::string(config_key::kClientname), "Clientname"},
      {std::string(config_key::kCachePath), "CachePath"}};
  // section_name points at the local strings `config` and `network`, so these entries must not
  // outlive this call.
  struct NumberOption {
    const std::string* section_name;
    std::string_view key;
    const char* field;
    std::uint32_t value = 0;
  };
  std::vector<NumberOption> number_options = {
      {&config, config_key::kFileSize, "MaxFileSize"},
      {&network, network_key::kCacheSize, "CacheSize"},
      {&network, network_key::kCacheSizeM, "CacheSizeM"},
      {&config, config_key::kUseUTC, "UseUTC"},
      {&network, network_key::kSyslogFacility, "SyslogFacility"},
      {&network, network_key::kSyslogTAGTerminator, "SYSLOGTAGTerminator"},
      {&network, network_key::kRateLimit, "RateLimit"},
      {&network, network_key::kNotifyMsgLimit, "NotifyMsgLimit"},
      {&network, network_key::kNotifyMsgLimitFrequency, "NotifyMsgLimitFrequency"}};
  // Each number is parsed here and kept in its entry, so the writing loop further down has nothing
  // left that can be refused.
  for (NumberOption& option : number_options) {
    option.value = numberOf(form, option.field);
  }
  const std::uint32_t use_host_ip = numberOf(form, "UseHostIP");
  // The Checksum field is optional: a form without it is accepted and the stored setting is left
  // alone.
  const bool has_checksum = form.getField("Checksum") != nullptr;
  const std::uint32_t checksum = has_checksum ? numberOf(form, "Checksum") : 0;
  std::int32_t id_type = 0;
  std::string id_input;
  // With mode 0 the event source fields are not asked for, so their absence is no error, and the
  // stored id is not touched below.
  if (event_source_id_mode_ != 0) {
    const std::uint32_t type = numberOf(form, "EventSourceIdType");
    // Kinds 0, 1 and 2 pass and 3 is refused. The test comes before the cast, so a huge posted
    // number cannot turn negative.
    if (type > 2) {
      throw ValidationException("Invalid Event Source ID type: " + std::to_string(type));
    }
    id_type = static_cast<std::int32_t>(type);
    id_input = textOf(form, "EventSourceIdInput");
  }

  // The new destination list, row by row, each row refused with the first check
  // it fails.
  std::vector<DestinationSettings> list;
  // Rows are numbered from 1 without gaps: the first number with neither network nor file fields
  // ends the list, so with rows 1, 2 and 4 posted, row 4 is never read. One number may carry both
  // kinds, and then the network destination is added first.
  for (std::uint32_t n = 1;; ++n) {
    // The closing underscore belongs to the prefix: without it "NetworkOutput1" would also match
    // the fields of row 10.
    const std::string network_prefix = "NetworkOutput" + std::to_string(n) + "_";
    const std::string file_prefix = "FileOutput" + std::to_string(n) + "_";
    const std::vector<FieldPtr> network_fields = form.getFieldsWithPrefix(network_prefix);
    const std::vector<FieldPtr> file_fields = form.getFieldsWithPrefix(file_prefix);
    if (network_fields.empty() && file_fields.empty()) {
      break;
    }
    if (!network_fields.empty()) {
      const std::string posted_host = rowText(network_fields, network_prefix + "DNSNAME");
      std::string host = posted_host;
      std::erase(host, ' ');
      // A row with no host left is skipped, not refused. As the new list replaces the stored one,
      // clearing the host is enough to drop that destination.
      if (!host.empty()) {
        DestinationSettings record;
        record.kind = 1;
        record.network.host = host;
        record.network.protocol = protocolOf(rowText(network_fields, network_prefix + "PROTOCOL"));
        const auto port = readUnsigned32(rowText(network_fields, network_prefix + "PORT"));
        // The range must be checked before the cast to 16 bits, which would otherwise turn 65536
        // into 0 and 65537 into 1.
        if (!port || *port < 1 || *port > 65535) {
          throw ValidationException("Invalid port for destination: " + posted_host);
        }
        record.network.port = static_cast<std::uint16_t>(*port);
        record.format.code = formatOf(rowText(network_fields, network_prefix + "FORMAT"));
        // A key left empty keeps the key of the destination this row showed: the page never
        // shows a stored key. Never another destination's, whatever the list holds now.
        const std::string key_field = network_prefix + "PROTOCOL_TLSAUTHKEY";
        const std::string typed = rowText(network_fields, key_field);
        const auto shown_key = shown.values.find(key_field);
        if (typed.empty() && shown_key != shown.values.end()) {
          record.network.authKey = shown_key->second;
          // The marker entry only has to exist; its value is not read. A kept key that could not
          // be deciphered therefore stays marked unusable, and a TLS_AUTH row is refused below
          // until a key is typed.
          record.network.authKeyUsable =
              !shown.values.contains(key_field + network_page::kUnreadableKeySuffix);
        } else {
          record.network.authKey = typed;
        }
        if (record.network.protocol == TLS_AUTH && !isNative(record.format.code)) {
          throw ValidationException(
              "Must specify VEXLO or VEXLO V2 format "
              "with TLS_AUTH for destination: " +
              posted_host);
        }
        // This has to follow the key handling above, so that an empty key field passes when a
        // usable stored key was carried over. Other protocols accept a missing or unusable key.
        if (record.network.protocol == TLS_AUTH &&
            (record.network.authKey.empty() || !record.network.authKeyUsable)) {
          throw ValidationException("Must specify TLS Auth Key with TLS_AUTH for destination: " +
                                    posted_host);
        }
        applyDelimiter(record, rowText(network_fields, network_prefix + "DELIMITER"),
                       "Must specify a single character delimiter for destination: ", posted_host);
        // Only rows accepted so far are compared, so of two equal rows the later one is refused.
        // The same host and port may appear twice if the protocols differ, for example once with
        // UDP and once with TCP.
        for (const DestinationSettings& earlier : list) {
          if (earlier.kind == 1 && earlier.network.host == record.network.host &&
              earlier.network.port == record.network.port &&
              earlier.network.protocol == record.network.protocol) {
            throw ValidationException(
                "Invalid destination - A destination with this address, port "
                "and protocol has "
                "already been configured." +
                record.network.host + ":" + std::to_string(record.network.port));
          }
        }
        list.push_back(record);
      }
    }
    if (!file_fields.empty()) {
      const std::string path = rowText(file_fields, file_prefix + "FILENAME");
      // An empty file name skips the row, which drops that file output from the new list just as
      // an empty host does for a network row.
      if (!path.empty()) {
        DestinationSettings record;
        record.kind = 0;
        record.file.path = toWideString(path);
        record.format.code = formatOf(rowText(file_fields, file_prefix + "FORMAT"));
        applyDelimiter(record, rowText(file_fields, file_prefix + "DELIMITER"),
                       "Must specify a delimiter for destination: ", path);
        checkDatedNameFits(path);
        for (const DestinationSettings& earlier : list) {
          if (earlier.kind == 0 &&
              std::filesystem::path(earlier.file.path) == std::filesystem::path(path)) {
            throw ValidationException(
                "Invalid File Output - A file output "
                "with this name has already been "
                "configured." +
                path);
          }
        }
        list.push_back(record);
      }
    }
  }

  // Every check passed: write.
  settings_->setStringLocked(config, std::string(config_key::kClientname),
                             textOf(form, "Clientname"));
  settings_->setIntLocked(config, std::string(config_key::kUseHostIP), use_host_ip);
  // The address and the GUID are written together from the same adapter, so the pair keeps
  // describing one interface. Without a chosen adapter both keep their stored values.
  if (host_adapter) {
    settings_->setStringLocked(config, std::string(config_key::kHostIP),
                               host_adapter->addresses.front().to_string());
    settings_->setStringLocked(config, std::string(config_key::kHostGUID), host_adapter->name);
  }
  for (const NumberOption& option : number_options) {
    settings_->setIntLocked(*option.section_name, std::string(option.key), option.value);
  }
  settings_->setStringLocked(config, std::string(config_key::kCachePath),
                             textOf(form, "CachePath"));
  if (has_checksum) {
    settings_->setIntLocked(config, std::string(config_key::kChecksum), checksum);
  }
  if (event_source_id_mode_ != 0) {
    settings_->setEventSourceIdType(id_type);
    // The input is stored according to its kind: as a text for 1, as an id for 2. Kind 0 stores
    // only the kind, and the input is ignored.
    if (id_type == 1) {
      settings_->setEventSourceIdText(id_input);
    } else if (id_type == 2) {
      settings_->setEventSourceId(id_input);
    }
  }
  // Replaces the whole list, in row order. An empty list is accepted and leaves no destinations.
  settings_->setDestinations(list);
}

// The conditions are independent, so one destination can gather several warnings: VEXLO over TLS
// to a remote port 514 draws both the port 6163 advice and the advice about syslog ports.
void AgentWebSite::addDestinationPortWarnings() {
  const std::string own_name = getFullHostName();
  const auto isLocal = [&](const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == own_name;
  };
  bool local_seen = false;
  bool remote_seen = false;
  const auto warn = [this](const std::string& text) {
    notifications_.add(text, NotificationArea::kWarning, 0);
  };
  for (const DestinationSettings& destination : settings_->getDestinations()) {
    if (destination.kind != 1) {
      continue;
    }
    const std::string& host = destination.network.host;
    const std::uint16_t port = destination.network.port;
    const std::int32_t protocol = destination.network.protocol;
    const OutputFormatType format = destination.format.code;
    const std::string protocol_name = destinationProtocolName(protocol);
    const std::string format_name = OutputFormat::typeName(format);
    const std::string port_text = std::to_string(port);
    const bool local = isLocal(host);
    // A destination with an empty host counts as neither local nor remote.
    if (local) {
      local_seen = true;
    } else if (!host.empty()) {
      remote_seen = true;
    }

    if (port == kNativePort && format == SYSLOG && !local) {
      warn("You have configured to send SYSLOG format logs for host " + host +
           " to a port 6161 that normally is VEXLO format");
    }
    if (port == kTlsPort && protocol != TLS && !local) {
      warn("You have configured 6163 as the port for host " + host + " to use protocol " +
           protocol_name + ", whereas Vexlo Central uses protocol TLS for port 6163");
    }
    if (port == kNativePort && protocol == TLS && !local) {
      warn("You have configured TLS as the protocol for host " + host +
           " to connect to a port 6161 that is normally a 'UDP/TCP port' in "
           "Vexlo Central");
    }
    // UDP is left out because its ports are separate from the TCP ports, so a UDP destination does
    // not meet the web UI's listener on 6161.
    if (port == kNativePort && protocol != UDP && local) {
      warn("You have configured TCP/TLS/TLS_AUTH as the protocol for host " + host +
           " to connect to a port 6161, this is the port the webUI of the "
           "agent is running on "
           "and may render the webUI inaccessible.");
    }
    if (protocol == TLS_AUTH && port != kTlsAuthPort) {
      warn("You have configured TLS_AUTH as the protocol for host " + host + " to a port " +
           port_text + ", whereas Vexlo Central uses port 6164 for TLS_AUTH");
    }
    if (port == kTlsAuthPort && protocol != TLS_AUTH) {
      warn("You have configured 6164 as the port for host " + host + " to use protocol " +
           protocol_name + ", whereas Vexlo Central uses protocol TLS_AUTH for port 6164");
    }

    // TLS and TLS_AUTH have ports of their own, checked separately, so only UDP and TCP are
    // measured against 6161 here.
    if (isNative(format) && (protocol == UDP || protocol == TCP) && port != kNativePort) {
      warn("You have configured to send " + format_name + " format logs for " + protocol_name +
           " host " + host + " to a port " + port_text + ", whereas Vexlo Central uses port 6161");
    }
    if (isNative(format) && protocol == TLS && port != kTlsPort) {
      warn("You have configured to send " + format_name + " format logs for TLS host " + host +
           " to a port " + port_text + ", whereas Vexlo Central uses port 6163 for TLS");
    }
    if (!isSyslogFamily(format) && (port == kSyslogPort || port == kSyslogTlsPort)) {
      warn("You have configured to send " + format_name + " format logs for host " + host +
           " to ports 514 or 6514 that is normally SYSLOG format");
    }
    // Two pairings are quiet: 514 with UDP or TCP, and 6514 with TLS. TCP to 6514 warns, and so
    // does a syslog format with TLS_AUTH on whatever port.
    if (isSyslogFamily(format) && !(port == kSyslogPort && (protocol == UDP || protocol == TCP)) &&
        !(port == kSyslogTlsPort && protocol == TLS)) {
      warn("You have configured to send SYSLOG format logs for host " + host + " to a port " +
           port_text +
           ", whereas SYSLOG normally uses port 514 for UDP/TCP or port 6514 "
           "for TLS.");
    }
    // remote_seen was updated for this destination above, so a remote host satisfies that part of
    // the test by itself.
    if (destination.network.authKey == kDestinationKeyPlaceholder && protocol == TLS_AUTH &&
        port == kTlsAuthPort && remote_seen) {
      warn(
          "You have not configured TLS Authentication Key yet for "
          "destination " +
          host + ". Using default Authentication Key.");
    }
  }
  // This needs the whole list, so it waits until the loop is done and is added at most once per
  // call.
  if (local_seen && remote_seen) {
    warn(
        "You have configured to send logs to a non-local network destination. "
        "Please remove "
        "127.0.0.1/localhost when a valid network destination is configured.");
  }
}

void AgentWebSite::addVexloDelimiterWarnings() {
  for (const DestinationSettings& destination : settings_->getDestinations()) {
    // Saving accepts any single byte as the delimiter of a native format, so a kind other than 0
    // can be stored and is only advised on here.
    if (isNative(destination.format.code) && destination.format.delimiterKind != 0) {
      notifications_.add("You have specified VEXLO or VEXLO V2 format for destination " +
                             destination.network.host +
                             ". If this destination is going to a Vexlo Central the delimiter "
                             "should be set to TAB.",
                         NotificationArea::kWarning, 0);
    }
  }
}

}  // namespace Vexlo
