/*
 * Supplies the default settings and checks layers of stored settings against the rules of their
 * layout version. The constructor fills the defaults and names what stays out of an export, so the
 * defaults exist before a layer is checked. validateLayer then runs the checks shared by the
 * layouts, those of the current or older layout, and last the upgrade step of each module. Refused
 * values are replaced by a default inside the layer, which is changed in place. The order matters,
 * because later checks use values that earlier ones have already settled, such as the agent key
 * from which the key for the authentication keys is derived.
 */
#include "vexlo/settings/agent_settings_schema_validator.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <boost/algorithm/string/trim.hpp>

#include "oslayer/state/state_dir.h"
#include "vexlo/events/output_format.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/detail/agent_settings_keys.h"
#include "vexlo/settings/event_source_id.h"
#include "vexlo/settings/host_validators.h"
#include "vexlo/settings/key_validators.h"
#include "vexlo/settings/path_validators.h"
#include "vexlo/settings/settings_helpers.h"
#include "vexlo/settings/settings_layer.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/agent_manager.h"
#include "vexlo/vocabulary/program.h"
#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {

using namespace agent_settings_keys;

namespace {

// 20 hex bytes, apart by blanks or colons or side by side (as a certificate viewer copies them).
constexpr std::string_view kWebCertIdPattern =
    "^$|^[A-Fa-f0-9]{2}([ :][A-Fa-f0-9]{2}){19}$|^[A-Fa-f0-9]{40}$";
// Has 16 "%" signs and three dashes, 19 characters in all; upgradePathDefault fills in the signs
// and keeps the dashes.
constexpr std::string_view kUniqueNameModel = "%%%%-%%%%-%%%%-%%%%";

using Flag = NumberValidator<0, 1, 1>;

NumberValidator<> range(std::uint32_t lower, std::uint32_t upper) {
  return NumberValidator<>(lower, upper);
}

// Turns the keys of a number-to-text table into decimal strings for TokensValidator. The accepted
// values thus follow the table, and a number added there is accepted without a change here.
template <typename Map>
std::vector<std::string> numberTokens(const Map& table) {
  std::vector<std::string> tokens;
  for (const auto& [number, text] : table) {
    tokens.push_back(std::to_string(number));
  }
  return tokens;
}

PathValidator directoryPath() {
  return PathValidator(std::string(), PathValidator::kDirectory, true, false);
}

// A fresh folder below the agent's temporary folder, named after the model with each "%" a
// random hex digit.
std::string upgradePathDefault() {
  std::string unique_name(kUniqueNameModel);
  // The request is for 19 / 2 = 9, while the model needs 16 digits, so the length of the result is
  // tested before it is used.
  const std::string digits = genRandHexString(kUniqueNameModel.size() / 2);
  // This test keeps digits[next++] within the string. With fewer than 16 digits the temporary
  // folder itself is the default, without a folder of its own below it.
  if (digits.size() <
      static_cast<std::size_t>(std::count(unique_name.begin(), unique_name.end(), '%'))) {
    return oslayer::state::tempDir().string();
  }
  std::size_t next = 0;
  for (char& c : unique_name) {
    if (c == '%') {
      // Only "%" uses up a digit, so the dashes stay in place. The digits are put in lower case,
      // for a name such as 0a1b-2c3d-4e5f-6a7b.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[next++])));
    }
  }
  return (oslayer::state::tempDir() / unique_name).string();
}

// One value of a layer checked by a validator, reverting to the store's default.
struct Checker {
  // The rvalue parameter lets callers write the validator as a temporary in the call. Inside, it
  // has a name and can be passed on as an ordinary object.
  void operator()(const std::string& section_name, std::string_view key,
                  Validatable&& validator) const {
    layer.validateKey(section_name, name(key), validator);
  }
  SettingsLayer& layer;
};

// The same with an explicit default.
// The older layout's host list, as the upgrade will split it: pieces cut at "," or at the zeros
// of multi-string data, each trimmed; empty pieces are skipped, and a piece that is no address or
// host name is dropped with a warning. One bad piece must not revert the whole list and so lose
// every destination.
void normaliseLegacyDestinations(SettingsLayer& layer) {
  const std::string network = name(section::kNetwork);
  const std::string key = name(retired_key::kDestination);
  const auto text = layer.getOptionalString(network, key);
  // An absent list stays absent; no empty entry is created for it.
  if (!text) {
    return;
  }
  std::string kept;
  std::size_t start = 0;
  // For "a, b", of size 4, the pieces are 0 to 1 and 2 to 4, and start then becomes 5 and ends the
  // loop. Empty text passes once with an empty piece.
  while (start <= text->size()) {
    // The explicit length 2 keeps the zero in the set of separators, since a plain literal would
    // end at it. If no separator follows, find_first_of gives npos, and min turns that into the
    // end of the text.
    const std::size_t end =
        std::min(text->find_first_of(std::string_view(",\0", 2), start), text->size());
    const std::string piece = boost::algorithm::trim_copy(text->substr(start, end - start));
    // Moved on before any continue below, as otherwise an empty or refused piece would be read
    // again without end.
    start = end + 1;
    if (piece.empty()) {
      continue;
    }
    HostValidator host(HostValidator::kIPv4OrHostName, false);
    host.setText(piece);
    try {
      host.validate();
    } catch (const ValidationException& e) {
      // The piece is raw settings text and may hold control characters, so it is escaped before it
      // goes into the log, and so is the validator's message.
      VEXLO_LOG(log::general(), warning)
          << "AgentSettings - dropped destination host of the older layout: \""
          << escapeControlCharacters(piece) << "\": " << escapeControlCharacters(e.what());
      continue;
    }
    kept += (kept.empty() ? "" : ",") + piece;
  }
  // Written only if something changed. "a, b" is stored as "a,b", while "a,b" is left untouched;
  // if no piece is valid, the list becomes empty.
  if (kept != *text) {
    layer.setValue(network, key, kept);
  }
}

// Counterpart of Checker for keys where the call itself names the value to fall back on,
// independent of the store's default.
struct DefaultingChecker {
  void operator()(const std::string& section_name, std::string_view key, Validatable&& validator,
                  std::string_view fallback) const {
    layer.validateKeyWithDefault(section_name, name(key), validator, std::string(fallback));
  }
  SettingsLayer& layer;
};

}  // namespace

AgentSettingsSchemaValidator::AgentSettingsSchemaValidator(
    const std::string& agent_key_default, const std::string& destination_key_default,
    const std::string& manager_key_default, ModuleConfigurations& modules,
    boost::property_tree::ptree& values, boost::property_tree::ptree& defaults,
    std::set<std::string>& ignoredSections, std::vector<std::string>& exportExcludedSections,
    std::vector<SettingsKey>& exportExcludedKeys, System& system)
    : SettingsSchemaValidator(values, defaults, ignoredSections, exportExcludedSections,
                              exportExcludedKeys),
      destination_key_default_(destination_key_default),
      manager_key_default_(manager_key_default),
      modules_(modules) {
  // putDefaults reads manager_key_default_, so it can run only after the member initialisers. The
  // agent key default is not kept in a member here, which is why it is passed along.
  putDefaults(agent_key_default, system);
  // These sections belong to the running installation, so the whole of each is left out of an
  // exported configuration.
  for (std::string_view section_name : {section::kState, section::kSetup, section::kService}) {
    addExportExcludedSection(name(section_name));
  }
  // These values describe one machine: its address, adapter, client name and temporary upgrade
  // folder. In an export they would carry over to other hosts.
  for (std::string_view key : {config_key::kHostIP, config_key::kHostGUID, config_key::kClientname,
                               config_key::kUpgradePath}) {
    addExportExcludedConfigKey(name(key));
  }
  // The console password's record is a secret: it stays out of the document, and an imported
  // document leaves the stored one in place.
  addExportExcludedKey(name(section::kRemote), name(remote_key::kAccessKeyAuth));
  addIgnoredSections({name(section::kState)});
}

AgentSettingsSchemaValidator::~AgentSettingsSchemaValidator() = default;

// A default should itself pass the check made for its key further down, because it is what a
// refused value reverts to. When a range is changed there, the number here has to be compared with
// it.
void AgentSettingsSchemaValidator::putDefaults(const std::string& agent_key_default,
                                               System& system) {
  const std::string network = name(section::kNetwork);
  const std::string config = name(section::kConfig);
  const std::string remote = name(section::kRemote);
  const std::string state = name(section::kState);
  const auto number = [&](const std::string& section_name, std::string_view key,
                          std::uint32_t value) { setDefaultInt(section_name, name(key), value); };
  const auto text = [&](const std::string& section_name, std::string_view key,
                        std::string_view value) {
    setDefaultString(section_name, name(key), std::string(value));
  };

  // This and the rate limit below equal the upper bounds that validateCurrentLayout passes to
  // range, so lowering a bound there means lowering the default too.
  number(network, network_key::kCacheSize, 500000);
  number(network, network_key::kRateLimit, 1000000);
  number(network, network_key::kNotifyMsgLimit, 0);
  number(network, network_key::kNotifyMsgLimitFrequency, 60);
  // The same 600 is the lower bound in validateCommon.
  number(network, network_key::kCheckTime, 600);
  number(network, network_key::kSyslogDynamicCritic, 0);
  // Has to be one of the tokens that validateCurrentLayout lists for this key, which 3 is.
  number(config, config_key::kAgentLog, 3);
  number(config, config_key::kChecksum, 0);
  number(config, config_key::kHeartBeat, 0);
  number(config, config_key::kHeartBeatFileExport, 0);
  text(config, config_key::kHeartBeatOutputPath, defaults::heartBeatOutputPath());
  number(config, config_key::kUseUTC, 0);
  number(config, config_key::kUseHostIP, 0);
  text(config, config_key::kClientname, defaults::kClientname);
  text(config, config_key::kDelimiter, defaults::kDelimiter);
  number(config, config_key::kFileSize, 256);
  text(config, config_key::kEventSourceId, defaults::kEventSourceId);
  text(config, config_key::kEventSourceIdText, defaults::kEventSourceIdText);
  number(config, config_key::kEventSourceIdType, 0);
  number(config, config_key::kTLS13Minimum, 0);
  number(config, config_key::kInstalled, 0);
  text(config, config_key::kAgentKey, agent_key_default);
  // Prefers a static address and otherwise takes the first one found. The adapter always comes
  // from the matching call, so that the address and kHostGUID describe the same interface. Without
  // any address, the default address is empty.
  std::string address = system.getFirstStaticIpAddress();
  std::string adapter;
  if (!address.empty()) {
    adapter = system.getFirstStaticIpAdapterName();
  } else {
    address = system.getFirstIpAddress();
    adapter = system.getFirstIpAdapterName();
  }
  text(config, config_key::kHostIP, address);
  text(config, config_key::kHostGUID, adapter);
  text(config, config_key::kCachePath, defaults::cachePath());
  // Drawn at random for each validator that is constructed, so two instances normally have
  // different defaults for this key.
  text(config, config_key::kUpgradePath, upgradePathDefault());
  number(remote, remote_key::kRestrict, 0);
  text(remote, remote_key::kRestrictIP, defaults::kRestrictIP);
  number(remote, remote_key::kAccessKey, 0);
  text(remote, remote_key::kAccessKeyAuth, defaults::kAccessKeyAuth);
  number(remote, remote_key::kAllow, 1);
  // This and the lock time below are the lowest values that validateCommon passes to range for
  // them, 3 of 3 to 6 and 15 of 15 to 60.
  number(remote, remote_key::kMaxFailAttempt, 3);
  number(remote, remote_key::kLockTime, 15);
  number(network, network_key::kSyslogFacility, 1);
  number(network, network_key::kSyslogPriority, 5);
  number(network, network_key::kSyslogTAGTerminator, 1);
  const std::string certificate = name(section::kCertificate);
  text(certificate, certificate_key::kWebCertID, defaults::kWebCertID);
  text(certificate, certificate_key::kDestinationCertPreference,
       defaults::kDestinationCertPreference);
  text(certificate, certificate_key::kDestinationCertPreferenceVAM,
       defaults::kDestinationCertPreferenceVAM);
  const std::string vam = name(section::kVAM);
  text(vam, kVAM1IP, defaults::kVAMServerIP);
  number(vam, kVAM1Port, 6262);
  // Taken from the member and not from a parameter, hence the need for the member to be set before
  // this method runs.
  text(vam, kVAM1AuthKey, manager_key_default_);
  text(state, state_key::kVAMCToken, defaults::kVAMCToken);
  text(state, state_key::kAgentID, defaults::kAgentID);
  number(state, state_key::kAgentLocked, 0);
  number(state, state_key::kLoginAttempts, 1);
  text(state, state_key::kAgentLockEndTime, defaults::kAgentLockEndTime);
  text(state, state_key::kConfigGroupID, defaults::kConfigGroupID);
  text(state, state_key::kConfigGroupName, defaults::kConfigGroupName);
  text(state, state_key::kMasterConfigID, defaults::kMasterConfigID);
  text(state, state_key::kMasterConfigName, defaults::kMasterConfigText);
  text(state, state_key::kLastMasterConfigCheckTime, defaults::kMasterConfigText);
  text(state, state_key::kLastMasterConfigApplyTime, defaults::kMasterConfigText);
  text(state, state_key::kMasterConfigError, defaults::kMasterConfigError);
  text(state, state_key::kMasterConfigVersion, defaults::kMasterConfigVersion);
  // The slash is added by hand, because the string of a directory path need not end in one.
  text(state, state_key::kDebugLogPath, oslayer::state::logDir().string() + "/");
  number(state, state_key::kDebugLogDuration, 5);
}

// Brings one layer into a state the rest of the settings code can read. A version that is neither
// 0 nor one of the two known layouts gets only the common checks and the module step.
void AgentSettingsSchemaValidator::validateLayer(std::int32_t version, SettingsLayer& layer) {
  // Version 0 keeps nothing: the layer is emptied, and neither the checks nor the modules see it.
  if (version == 0) {
    layer.clear();
    return;
  }
  validateCommon(layer);
  if (version == kCurrentLayout) {
    validateCurrentLayout(layer);
  } else if (version == kOlderLayout) {
    validateOlderLayout(layer);
  }
  // Comes last, so that each module works on values that have already been checked. The version
  // tells it which layout the layer came from.
  for (auto& [module_name, configuration] : modules_) {
    configuration->upgradeSettings(version, layer);
  }
}

// Holds the checks that apply whatever the layout. It runs before the layout's own checks, and
// validateCurrentLayout depends on the agent key having been checked here.
void AgentSettingsSchemaValidator::validateCommon(SettingsLayer& layer) {
  const std::string config = name(section::kConfig);
  const std::string network = name(section::kNetwork);
  const std::string remote = name(section::kRemote);
  const Checker check{layer};
  const DefaultingChecker check_or{layer};

  check(config, config_key::kChecksum, Flag());
  check(config, config_key::kDelimiter, NonEmptyValidator());
  check(config, config_key::kHeartBeat, range(0, 65535));
  check(config, config_key::kUseUTC, Flag());
  check(config, config_key::kUseHostIP, Flag());
  check(config, config_key::kHostIP, HostValidator(HostValidator::kIPv4, false));
  check(config, config_key::kHostGUID, GUIDValidator());
  check(config, config_key::kClientname, NoValidator());
  check(config, config_key::kFileSize, range(1, 2048));
  check(config, config_key::kUpgradePath, directoryPath());
  check(config, config_key::kEventSourceId, RegistryPathValidator(std::string()));
  check(config, config_key::kEventSourceIdType, EventSourceIdTypeValidator());
  check(config, config_key::kEventSourceIdText, EventSourceIdTextValidator());
  check(config, config_key::kAgentKey, HexHashValidator());
  check(config, config_key::kInstalled, Flag());
  check_or(config, config_key::kTLS13Minimum, Flag(), "0");
  check(network, network_key::kCheckTime, range(600, 3600));
  check(network, network_key::kNotifyMsgLimit, Flag());
  check(network, network_key::kNotifyMsgLimitFrequency, range(1, 60));
  // An empty value is accepted as well as a flag; anything else becomes "0".
  check_or(network, network_key::kSyslogDynamicCritic, DisjunctionValidator<Flag, EmptyValidator>(),
           "0");
  check(remote, remote_key::kAccessKey, Flag());
  // The record's format matters only while the access key is switched on. The flag is checked just
  // above, so this reads a value that has already been settled.
  if (layer.getInt(remote, name(remote_key::kAccessKey)) == 1) {
    check(remote, remote_key::kAccessKeyAuth, PasswordAuthStringValidator());
  } else {
    check(remote, remote_key::kAccessKeyAuth, NoValidator());
  }
  check(remote, remote_key::kAllow, Flag());
  check(remote, remote_key::kRestrict, Flag());
  // A refused list falls back to the loopback address, not to an empty list.
  check_or(remote, remote_key::kRestrictIP, HostValidatorList(false, ",", true), kLoopbackAddress);
  check(remote, remote_key::kMaxFailAttempt, range(3, 6));
  check(remote, remote_key::kLockTime, range(15, 60));

  // Blanks are removed only after the check, so the text read here is the accepted or replaced
  // one. "a, b" is stored as "a,b", which spares later readers from trimming. An empty list is not
  // rewritten.
  std::string restrict_ip = layer.getString(remote, name(remote_key::kRestrictIP));
  if (!restrict_ip.empty()) {
    std::erase(restrict_ip, ' ');
    layer.setValue(remote, name(remote_key::kRestrictIP), restrict_ip);
  }
}

// Expects validateCommon to have run on the same layer. Settings found only in this layout are
// checked here, together with those whose limits differ from the older one.
void AgentSettingsSchemaValidator::validateCurrentLayout(SettingsLayer& layer) {
  const std::string config = name(section::kConfig);
  const std::string network = name(section::kNetwork);
  const std::string certificate = name(section::kCertificate);
  const Checker check{layer};
  const DefaultingChecker check_or{layer};
  const std::vector<std::string> preferences{"ANY", "STRICT"};

  check(certificate, certificate_key::kDestinationCertPreference, TokensValidator(preferences));
  check(certificate, certificate_key::kDestinationCertPreferenceVAM, TokensValidator(preferences));
  // The pattern accepts an empty value, 40 hex digits in a row, or 20 pairs with a blank or colon
  // between them, which makes 20 * 2 + 19 = 59 characters.
  check(certificate, certificate_key::kWebCertID,
        RegexMatchValidator(std::string(kWebCertIdPattern)));
  // A list of tokens and not a range, because 4 to 7 are not accepted here, although the older
  // layout's check lets them through.
  check(config, config_key::kAgentLog, TokensValidator({"0", "1", "2", "3", "8", "9"}));
  check(config, config_key::kHeartBeatFileExport, Flag());
  // The program directory is never empty here, so these keep the schema's own defaults.
  check(config, config_key::kHeartBeatOutputPath, directoryPath());
  check(config, config_key::kCachePath, directoryPath());
  check(network, network_key::kCacheSize, range(1, 500000));
  check(network, network_key::kRateLimit, range(1, 1000000));
  check(network, network_key::kSyslogFacility,
        TokensValidator(numberTokens(OutputFormat::facilityNames())));
  check(network, network_key::kSyslogPriority,
        TokensValidator(numberTokens(OutputFormat::severityNames())));
  check(network, network_key::kSyslogTAGTerminator, Flag());

  // Derived from the layer's own agent key, after validateCommon has checked that key. The
  // authentication keys of the destinations and of the manager are both checked with the result,
  // so this line has to stay ahead of both.
  const std::string layer_key = deriveKeyHex(layer.getString(config, name(config_key::kAgentKey)),
                                             kCipherKeyBytes, std::string(kDefaultAgentKey));
  validateDestinations(layer, layer_key);

  check(name(section::kRemote), remote_key::kWebPort, range(1, 65535));
  const std::string vam = name(section::kVAM);
  // The manager's settings are checked only if an address is stored in this layer. Without one,
  // the port and authentication key are not looked at and no replacement is put in for them.
  if (layer.getOptionalString(vam, name(kVAM1IP))) {
    check(vam, kVAM1IP, HostValidator(HostValidator::kIPv4OrHostName, false));
    check(vam, kVAM1Port, range(1, 65535));
    check(
        vam, kVAM1AuthKey,
        AuthKeyValidator(layer_key, std::string(kManagerPolicyKey), std::string(kManagerPolicyIv)));
  }

  const std::string state = name(section::kState);
  check(state, state_key::kVAMCToken, NonEmptyValidator());
  check(state, state_key::kDebugLogPath, NonEmptyValidator());
  check(state, state_key::kDebugLogDuration, range(1, 15));
  check(state, state_key::kAgentLocked, Flag());
  check(state, state_key::kLoginAttempts, range(1, 6));
  check(state, state_key::kAgentLockEndTime, NonEmptyValidator());
  // From here on the fallback is given explicitly. An empty string stands for no id or name, and
  // the configuration version at the end falls back to "0.0.0".
  check_or(state, state_key::kAgentID, GUIDValidator(), "");
  check_or(state, state_key::kConfigGroupID, GUIDValidator(), "");
  check_or(state, state_key::kConfigGroupName, NonEmptyValidator(), "");
  check_or(state, state_key::kMasterConfigID, GUIDValidator(), "");
  check_or(state, state_key::kMasterConfigName, NonEmptyValidator(), "");
  check_or(state, state_key::kLastMasterConfigCheckTime, NonEmptyValidator(), "");
  check_or(state, state_key::kLastMasterConfigApplyTime, NonEmptyValidator(), "");
  check_or(state, state_key::kMasterConfigError, NonEmptyValidator(), "");
  check_or(state, state_key::kMasterConfigVersion, NonEmptyValidator(), "0.0.0");
}

// Walks through the numbered destinations and then the numbered file outputs, repairing each entry
// in place. The keys of entries it has handled are marked as known in the layer.
void AgentSettingsSchemaValidator::validateDestinations(SettingsLayer& layer,
                                                        const std::string& layer_key) {
  const std::string network = name(section::kNetwork);
  const auto numbered = [&](std::uint32_t n, std::string_view suffix) {
    return indexedKeyName(network_key::kDestinationPrefix, n, suffix);
  };
  // Counting starts at 1 and stops at the first number without a host key. With hosts 1, 2 and 4
  // stored, the fourth is not reached, so the numbering must have no gaps.
  for (std::uint32_t n = 1; layer.getOptionalString(network, numbered(n, network_key::kHostSuffix));
       ++n) {
    const std::string host_key = numbered(n, network_key::kHostSuffix);
    NonEmptyValidator non_empty;
    // Only the host key is marked for such an entry. The continue skips the checks and marks of
    // its port, format and other keys, and the loop goes on with the next number.
    if (!layer.validateNetworkKey(host_key, non_empty)) {
      // The empty host stays, so that the destinations after it are still read.
      layer.markKnown(network, host_key);
      continue;
    }
    // One host name or IPv4 address is expected for each number. If that fails, the text is tried
    // as a comma-separated list, and a valid list is cut down to its first host.
    HostValidator host(HostValidator::kIPv4OrHostName, false);
    if (!layer.validateNetworkKey(host_key, host)) {
      HostValidatorList hosts(false, ",", false);
      const std::string text = layer.getString(network, host_key);
      // For "a, b" the comma is at 1, which gives "a". Without a comma, find returns npos and the
      // whole text is taken.
      const std::string first = boost::algorithm::trim_copy(text.substr(0, text.find(',')));
      // The first host is used only if the list as a whole is valid and that first piece is not
      // empty; otherwise the loopback address takes its place. Either way the entry keeps a host,
      // so the count goes on past it.
      layer.replaceRefused(network, host_key, "not one host name or IPv4 address",
                           layer.validateNetworkKey(host_key, hosts) && !first.empty()
                               ? first
                               : std::string(kLoopbackAddress));
    }
    // All entries share these fallbacks whatever their number, so they are given here and not as
    // defaults for each numbered key.
    const auto check_or = [&](std::string_view suffix, Validatable&& validator,
                              const std::string& fallback) {
      layer.validateKeyWithDefault(network, numbered(n, suffix), validator, fallback);
    };
    check_or(network_key::kPortSuffix, range(1, 65535), "6161");
    check_or(network_key::kSocketTypeSuffix, range(0, 3), "0");
    check_or(config_key::kDelimiter, NonEmptyValidator(), std::string(kTabDelimiter));
    check_or(network_key::kFormatSuffix, range(0, 7), "0");
    // Needs the key derived from this layer's agent key. A refused value becomes
    // destination_key_default_, the default handed to the constructor.
    check_or(network_key::kTLSAuthKeySuffix,
             AuthKeyValidator(layer_key, std::string(kDestinationPolicyKey),
                              std::string(kDestinationPolicyIv)),
             destination_key_default_);
    // The list has to match the keys checked above. A new suffix must be added in both places, or
    // its key is checked but not marked.
    for (std::string_view suffix :
         {network_key::kHostSuffix, network_key::kSocketTypeSuffix, network_key::kFormatSuffix,
          config_key::kDelimiter, network_key::kPortSuffix, network_key::kTLSAuthKeySuffix}) {
      layer.markKnown(network, numbered(n, suffix));
    }
  }
  const auto file_output = [&](std::uint32_t m, std::string_view suffix) {
    return indexedKeyName(network_key::kFileOutputPrefix, m, suffix);
  };
  // File outputs have their own count from 1, independent of the destinations, and it too ends at
  // the first missing name. An empty name is marked and passed over, so the outputs after it are
  // still reached.
  for (std::uint32_t m = 1;
       layer.getOptionalString(network, file_output(m, network_key::kFileNameSuffix)); ++m) {
    const std::string name_key = file_output(m, network_key::kFileNameSuffix);
    NonEmptyValidator non_empty;
    if (!layer.validateNetworkKey(name_key, non_empty)) {
      layer.markKnown(network, name_key);
      continue;
    }
    NonEmptyValidator delimiter;
    // The tab fallback and the format range of 0 to 7 are the same as for destinations, so a
    // change to either concerns both loops.
    layer.validateKeyWithDefault(network, file_output(m, config_key::kDelimiter), delimiter,
                                 std::string(kTabDelimiter));
    auto format = range(0, 7);
    layer.validateKeyWithDefault(network, file_output(m, network_key::kFormatSuffix), format, "0");
    for (std::string_view suffix :
         {network_key::kFileNameSuffix, network_key::kFormatSuffix, config_key::kDelimiter}) {
      layer.markKnown(network, file_output(m, suffix));
    }
  }
}

// Checks the retired keys of the older layout under their old names, so that the later upgrade
// finds usable values. Each check names its own fallback.
void AgentSettingsSchemaValidator::validateOlderLayout(SettingsLayer& layer) {
  const std::string network = name(section::kNetwork);
  const std::string remote = name(section::kRemote);
  const DefaultingChecker check_or{layer};
  check_or(name(section::kConfig), config_key::kAgentLog, range(0, 9), "0");
  // Has to run before the next check, which judges the list as a whole and would put an empty
  // string in its place because of a single bad host.
  normaliseLegacyDestinations(layer);
  check_or(network, retired_key::kDestination, HostValidatorList(false, ",", false), "");
  check_or(network, retired_key::kDestPort, range(1, 65535), "6161");
  // The older layout has only the values 0 to 2 here, while the current one accepts 0 to 3 for its
  // numbered socket types.
  check_or(network, retired_key::kSocketType, range(0, 2), "0");
  check_or(network, retired_key::kSyslog, Flag(), "0");
  check_or(network, retired_key::kSyslogAlt, Flag(), "0");
  check_or(network, retired_key::kSyslogDest, NumberValidator<>(), "13");
  check_or(network, retired_key::kSyslogHeaderFormat, range(0, 2), "0");
  // Unlike in the current layout, whose range begins at 1, 0 is accepted here and is also the
  // fallback.
  check_or(network, network_key::kRateLimit, range(0, 1000000), "0");
  check_or(remote, retired_key::kWebPortChange, Flag(), "0");
  check_or(remote, retired_key::kEnableCookies, Flag(), "1");
}

}  // namespace Vexlo
