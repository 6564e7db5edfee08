// The destinations and agent-manager servers of the agent settings: numbered registry values to
// records at each load, records to values before each save, and the authentication keys, which
// the values hold enciphered under the agent key and the records hold in plain.
#include <algorithm>
#include <filesystem>
#include <map>

#include <boost/algorithm/string/trim.hpp>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/detail/agent_settings_keys.h"
#include "vexlo/settings/settings_helpers.h"
#include "vexlo/vocabulary/agent_manager.h"
#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {

using namespace agent_settings_keys;

namespace {

// Stands in for the port when a destination has a host value but no port value; a stored port,
// even 0, is taken as it is.
constexpr std::uint32_t kDefaultDestinationPort = 6161;
constexpr std::uint32_t kDefaultManagerPort = 6262;
constexpr std::string_view kHeartBeatFileSuffix = "-heartbeat.log";

// Numbers start at 1 in each loop that builds names with this. Network destinations and file
// outputs are counted separately, so both kinds can have a number 1.
std::string destinationName(std::uint32_t n, std::string_view suffix) {
  return indexedKeyName(network_key::kDestinationPrefix, n, suffix);
}

std::string fileOutputName(std::uint32_t n, std::string_view suffix) {
  return indexedKeyName(network_key::kFileOutputPrefix, n, suffix);
}

// The values every destination of one load shares.
struct SharedDestinationValues {
  // readDestinations assigns every one of these fields with its own fallback, so these
  // initialisers do not reach a destination: an absent rate limit, for instance, becomes 1000000
  // there and not 0.
  bool checksum = false;
  std::uint8_t facility = 0;
  bool tagTerminator = false;
  std::uint32_t rateLimit = 0;
  bool notify = false;
  std::uint32_t notifyFrequency = 1;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keys

std::optional<AES256CipherAuth> AgentSettings::reencipherAuthKey(
    const std::string& stored, std::string_view placeholder, const std::string& legacy_key,
    const std::string& legacy_iv, const AES256CipherAuth& default_record) const {
  // The last argument tells how to take the first: true parses an enciphered text, false enciphers
  // a plain key. The tests below run from the most specific form to the least, because the final
  // one accepts whatever is left.
  AES256CipherAuth current(stored, agent_key_, true);
  if (current.isValid()) {
    return current;
  }
  // A key enciphered with the legacy key and IV is opened with them and enciphered again under the
  // agent key, so later loads pass the first test.
  if (aes256CanDecrypt(stored, legacy_key, legacy_iv)) {
    return AES256CipherAuth(AES256DecryptCipher(stored, legacy_key, legacy_iv), agent_key_, false);
  }
  // A stored copy of the default record stands for the placeholder, which is then enciphered under
  // this agent's key. This has to come before the shape test below, which could otherwise turn it
  // away as a lost key.
  if (stored == default_record.serialize()) {
    return AES256CipherAuth(std::string(placeholder), agent_key_, false);
  }
  // A text shaped like an enciphered value that deciphers under no key is a key lost with its
  // agent key, not a key typed in plain: keep it, so that it is reported and never used.
  if (AES256CipherAuth::isValidSerializedString(stored)) {
    return std::nullopt;
  }
  // Anything that got this far is taken as a key typed in plain: a stored "abc" comes back as
  // "abc" enciphered under the agent key.
  return AES256CipherAuth(stored, agent_key_, false);
}

void AgentSettings::normaliseStoredAuthKeys(const Lock& lock) {
  // Rewrites one stored key in place. The placeholder, legacy pair and default record differ
  // between the manager and the destinations, so each call passes its own set.
  const auto normalise = [&](const std::string& section_name, const std::string& key,
                             std::string_view placeholder, std::string_view legacy_key,
                             std::string_view legacy_iv, const AES256CipherAuth& default_record) {
    const auto stored = getOptionalString(lock, section_name, key);
    // An empty text means that no key is stored and reads back as the placeholder, so it must not
    // be enciphered as if it were a key. A read-only value belongs to a layer that is not to be
    // written here.
    if (!stored || stored->empty() || isReadOnly(lock, section_name, key)) {
      return;
    }
    const auto record = reencipherAuthKey(*stored, placeholder, std::string(legacy_key),
                                          std::string(legacy_iv), default_record);
    // Writes only when the text really changes; a key already under the agent key, or one that
    // reencipherAuthKey refuses with nullopt, keeps its stored text.
    if (record && record->isValid() && record->serialize() != *stored) {
      setString(lock, section_name, key, record->serialize());
    }
  };
  normalise(name(section::kVAM), name(kVAM1AuthKey), kManagerKeyPlaceholder, kManagerPolicyKey,
            kManagerPolicyIv, default_manager_key_);
  const std::string network = name(section::kNetwork);
  // The first number without a key value ends the walk. An empty key value does not, since the
  // lambda merely returns for it and the next number is tried.
  for (std::uint32_t n = 1;; ++n) {
    const std::string key = destinationName(n, network_key::kTLSAuthKeySuffix);
    if (!getOptionalString(lock, network, key)) {
      break;
    }
    normalise(network, key, kDestinationKeyPlaceholder, kDestinationPolicyKey, kDestinationPolicyIv,
              default_destination_key_);
  }
}

std::optional<std::string> AgentSettings::decipherAuthKey(
    const Lock& lock, const std::string& section_name, const std::string& key,
    const std::string& stored, const std::string& legacy_key, const std::string& legacy_iv) {
  // The key depends on where the value came from: a value supplied by another layer was enciphered
  // under the key that layer holds, and agent_key_ would not open it.
  AES256CipherAuth record(stored, cipherKeyFor(lock, section_name, key), true);
  if (record.isValid()) {
    return record.getPlainText();
  }
  // Only the value's own origin decides: a policy setting some other value of the section says
  // nothing about where this key came from.
  bool read_only = false;
  // If the origin cannot be determined, the value counts as writable, which keeps the legacy and
  // plain-text fallbacks below closed to it.
  try {
    read_only = isReadOnly(lock, section_name, key);
  } catch (const SettingsException&) {
  }
  if (read_only) {
    // An empty result counts as a failed decipherment and falls through to the plain-text test.
    std::string plain = AES256DecryptCipher(stored, legacy_key, legacy_iv);
    if (!plain.empty()) {
      return plain;
    }
    // A policy may hold a key typed in plain; an enciphered text that no key opens is not one.
    if (!AES256CipherAuth::isValidSerializedString(stored)) {
      return stored;
    }
  }
  // Names only the section, so the key text stays out of the log. The callers turn nullopt into a
  // record whose key is marked unusable, or into an empty string.
  VEXLO_LOG(log::general(), error) << "AgentSettings - Invalid Auth key: " << section_name;
  return std::nullopt;
}

std::optional<std::string> AgentSettings::getDestinationAuthKey(const Lock& lock, std::uint32_t n) {
  const std::string key = destinationName(n, network_key::kTLSAuthKeySuffix);
  const auto stored = getOptionalString(lock, name(section::kNetwork), key);
  // The older layout leaves the key empty: no key stored.
  if (!stored || stored->empty()) {
    // Absent and empty both give the placeholder, so nullopt from this method has one meaning: a
    // text is stored but cannot be deciphered.
    return std::string(kDestinationKeyPlaceholder);
  }
  return decipherAuthKey(lock, name(section::kNetwork), key, *stored,
                         std::string(kDestinationPolicyKey), std::string(kDestinationPolicyIv));
}

std::optional<std::string> AgentSettings::vamAuthKey(const Lock& lock) {
  const auto stored = getOptionalString(lock, name(section::kVAM), name(kVAM1AuthKey));
  if (!stored || stored->empty()) {
    return std::string(kManagerKeyPlaceholder);
  }
  return decipherAuthKey(lock, name(section::kVAM), name(kVAM1AuthKey), *stored,
                         std::string(kManagerPolicyKey), std::string(kManagerPolicyIv));
}

std::string AgentSettings::getVAMAuthKeyUnlocked(const Lock& lock) {
  // An empty result therefore does not mean that no key is stored; that case yields the
  // placeholder.
  return vamAuthKey(lock).value_or(std::string());
}

std::string AgentSettings::getVAMAuthKey() {
  // Code that already holds the store's Lock calls the unlocked variant instead.
  Lock lock(*this);
  return getVAMAuthKeyUnlocked(lock);
}

// ---------------------------------------------------------------------------------------------
// Destinations

void AgentSettings::readDestinations(const Lock& lock, std::vector<DestinationSettings>& list) {
  const std::string network = name(section::kNetwork);
  const std::string config = name(section::kConfig);
  // The fallback applies only to an absent value. A stored 0 is kept, which matters for the rate
  // limit, where 0 switches limiting off.
  const auto number = [&](const std::string& section_name, std::string_view key,
                          std::uint32_t fallback) {
    return getOptionalInt(lock, section_name, name(key)).value_or(fallback);
  };
  const std::string preference =
      getOptionalString(lock, name(section::kCertificate),
                        name(certificate_key::kDestinationCertPreference))
          .value_or("ANY");
  SharedDestinationValues shared;
  shared.checksum = number(config, config_key::kChecksum, 0) != 0;
  shared.facility = static_cast<std::uint8_t>(number(network, network_key::kSyslogFacility, 1));
  shared.tagTerminator = number(network, network_key::kSyslogTAGTerminator, 1) != 0;
  shared.rateLimit = number(network, network_key::kRateLimit, 1000000);
  shared.notify = number(network, network_key::kNotifyMsgLimit, 0) != 0;
  shared.notifyFrequency = number(network, network_key::kNotifyMsgLimitFrequency, 60);
  // Fills what network and file records have in common. The two rate-limit switches are left to
  // the callers, because file outputs turn both off.
  const auto stamp = [&](DestinationSettings& record, std::uint32_t format,
                         const std::string& delimiter) {
    record.format.facility = shared.facility;
    record.format.code = OutputFormat::toType(format);
    record.format.setDelimiter(delimiter);
    record.format.tagTerminator = shared.tagTerminator;
    record.format.checksum = shared.checksum;
    // Product and version are not read from the store; they come from the running program, and
    // setDestinations stamps them the same way.
    record.format.product = getProductName();
    record.format.version = getVersion();
    record.rateLimits.limit = shared.rateLimit;
    record.rateLimits.notifyMsgFrequency = shared.notifyFrequency;
  };

  list.clear();
  for (std::uint32_t n = 1;; ++n) {
    const auto host =
        getOptionalString(lock, network, destinationName(n, network_key::kHostSuffix));
    // An absent host ends the list, while an empty one only skips its number. With hosts 1 = "a",
    // 2 = "" and 3 = "b", two records result, and writeDestinations later numbers them 1 and 2.
    if (!host) {
      break;
    }
    if (host->empty()) {
      continue;
    }
    DestinationSettings record;
    // Kind 1 marks a network destination and kind 0 a file output; the writer, the cache split and
    // the heartbeat list rely on these values.
    record.kind = 1;
    record.network.host = *host;
    record.network.port = static_cast<std::uint16_t>(
        number(network, destinationName(n, network_key::kPortSuffix), kDefaultDestinationPort));
    record.network.protocol = static_cast<std::int32_t>(
        number(network, destinationName(n, network_key::kSocketTypeSuffix), UDP));
    // A destination whose key cannot be deciphered still enters the list. Dropping it would make
    // the next write lose its settings; the cleared flag tells writeDestinations to put the stored
    // key text back untouched.
    if (auto key = getDestinationAuthKey(lock, n)) {
      record.network.authKey = std::move(*key);
    } else {
      record.network.authKeyUsable = false;
      VEXLO_LOG(log::general(), error)
          << "AgentSettings - Destination " << record.network.host << ":" << record.network.port
          << " is misconfigured: its authentication key cannot be deciphered and will not be "
             "used until it is set again";
    }
    record.network.verificationMode = verificationModeFromText(preference);
    stamp(record, number(network, destinationName(n, network_key::kFormatSuffix), 0),
          getOptionalString(lock, network, destinationName(n, config_key::kDelimiter))
              .value_or(std::string(kTabDelimiter)));
    record.rateLimits.notifyEnabled = shared.notify;
    // A limit of 0 means unlimited, so it disables the check instead of blocking all events.
    record.rateLimits.enabled = shared.rateLimit != 0;
    list.push_back(std::move(record));
  }
  // File outputs follow the network destinations in the list and obey the same rule: an absent
  // path ends the walk, an empty one is skipped.
  for (std::uint32_t m = 1;; ++m) {
    const auto path =
        getOptionalString(lock, network, fileOutputName(m, network_key::kFileNameSuffix));
    if (!path) {
      break;
    }
    if (path->empty()) {
      continue;
    }
    DestinationSettings record;
    record.kind = 0;
    record.file.path = toWideString(*path);
    record.file.useUtc = number(config, config_key::kUseUTC, 0) != 0;
    record.file.periodSuffix = true;
    record.file.maxFileSizeMb =
        static_cast<std::int32_t>(number(config, config_key::kFileSize, 256));
    stamp(record, number(network, fileOutputName(m, network_key::kFormatSuffix), 0),
          getOptionalString(lock, network, fileOutputName(m, config_key::kDelimiter))
              .value_or(std::string(kTabDelimiter)));
    record.rateLimits.notifyEnabled = false;
    record.rateLimits.enabled = false;
    list.push_back(std::move(record));
  }
}

// Works in three stages whose order matters: remember the stored key texts, remove the numbered
// values, then write the list numbered from 1. Without the removal, shrinking from three
// destinations to two would leave the third to be read back at the next load; without the first
// stage, the removal would lose the texts that must survive.
void AgentSettings::writeDestinations(const Lock& lock,
                                      const std::vector<DestinationSettings>& list) {
  const std::string network = name(section::kNetwork);
  // Identifies a destination by where it sends, not by its number, so its key follows it when the
  // list is reordered: host "log1", port 6161 and protocol 1 give "log1:6161:1".
  const auto target = [](const std::string& host, std::uint32_t port, std::uint32_t protocol) {
    return host + ":" + std::to_string(port) + ":" + std::to_string(protocol);
  };
  std::map<std::string, std::pair<std::string, std::string>> remembered;  // key name, stored
  for (std::uint32_t n = 1;; ++n) {
    const auto host =
        getOptionalString(lock, network, destinationName(n, network_key::kHostSuffix));
    const auto key =
        getOptionalString(lock, network, destinationName(n, network_key::kTLSAuthKeySuffix));
    if (!host || !key) {
      break;
    }
    const auto port =
        getOptionalInt(lock, network, destinationName(n, network_key::kPortSuffix)).value_or(0);
    const auto protocol =
        getOptionalInt(lock, network, destinationName(n, network_key::kSocketTypeSuffix))
            .value_or(0);
    // The old value name is kept beside the text because decipherAuthKey chooses the key by
    // section and name. When two entries share a target, emplace keeps the lower-numbered one.
    remembered.emplace(target(*host, port, protocol),
                       std::make_pair(destinationName(n, network_key::kTLSAuthKeySuffix), *key));
  }
  if (hasSection(lock, network)) {
    for (std::string_view prefix :
         {network_key::kDestinationPrefix, network_key::kFileOutputPrefix}) {
      for (const auto& key : getKeys(lock, network, std::string(prefix))) {
        // Read-only values belong to a layer that this write must leave alone.
        if (!isReadOnly(lock, network, key)) {
          tryRemoveKey(lock, network, key);
        }
      }
    }
  }
  // Each counter advances only when a record of its kind is written, so the new numbering has no
  // gaps. The readers need that, as they stop at the first missing number.
  std::uint32_t n = 1;
  std::uint32_t m = 1;
  for (const auto& record : list) {
    // Each kind has its own policy flag: with this one set, network records are passed over while
    // file outputs can still be written.
    if (record.kind == 1 && !policy_network_destinations_) {
      setString(lock, network, destinationName(n, network_key::kHostSuffix), record.network.host);
      setInt(lock, network, destinationName(n, network_key::kPortSuffix), record.network.port);
      setInt(lock, network, destinationName(n, network_key::kSocketTypeSuffix),
             static_cast<std::uint32_t>(record.network.protocol));
      setString(lock, network, destinationName(n, config_key::kDelimiter),
                record.format.getDelimiter());
      setInt(lock, network, destinationName(n, network_key::kFormatSuffix),
             static_cast<std::uint32_t>(record.format.code));
      const auto stored =
          remembered.find(target(record.network.host, record.network.port,
                                 static_cast<std::uint32_t>(record.network.protocol)));
      const std::string key_name = destinationName(n, network_key::kTLSAuthKeySuffix);
      // An empty stored text (what an upgraded older layout holds) is no key to compare with.
      if (stored != remembered.end() && !stored->second.second.empty() &&
          (!record.network.authKeyUsable ||
           decipherAuthKey(lock, network, stored->second.first, stored->second.second,
                           std::string(kDestinationPolicyKey),
                           std::string(kDestinationPolicyIv)) == record.network.authKey)) {
        // Unchanged, or not deciphered: the stored text stays byte for byte.
        setString(lock, network, key_name, stored->second.second);
      } else if (record.network.authKeyUsable) {
        // Reached for a new target, a changed key or an empty stored text. A record without a
        // usable key writes nothing here.
        setString(lock, network, key_name,
                  AES256CipherAuth(record.network.authKey, agent_key_, false).serialize());
      }
      ++n;
    } else if (record.kind == 0 && !policy_file_outputs_) {
      setString(lock, network, fileOutputName(m, network_key::kFileNameSuffix),
                toNarrowString(record.file.path));
      setString(lock, network, fileOutputName(m, config_key::kDelimiter),
                record.format.getDelimiter());
      setInt(lock, network, fileOutputName(m, network_key::kFormatSuffix),
             static_cast<std::uint32_t>(record.format.code));
      ++m;
    }
  }
}

std::vector<DestinationSettings> AgentSettings::getDestinations() {
  Lock lock(*this);
  // Returns a copy made under the mutex, so the caller can go on using it after a later load has
  // replaced the list.
  return destinations_;
}

void AgentSettings::setDestinations(const std::vector<DestinationSettings>& destinations) {
  Lock lock(*this);
  // The stamping works on the member's copy, so the caller's records stay as they were.
  destinations_ = destinations;
  for (auto& record : destinations_) {
    record.format.product = getProductName();
    record.format.version = getVersion();
  }
  // Written under the same lock as the assignment, so no other holder of the mutex sees the new
  // list beside the old values.
  writeDestinations(lock, destinations_);
}

std::vector<DestinationSettings> AgentSettings::getHeartBeatDestinations(bool always) {
  Lock lock(*this);
  const std::string config = name(section::kConfig);
  const auto number = [&](std::string_view key) {
    return getOptionalInt(lock, config, name(key)).value_or(0);
  };
  // `always` overrides only this switch; the heartbeat file below still depends on its own
  // settings.
  if (number(config_key::kHeartBeat) == 0 && !always) {
    return {};
  }
  // Works on a copy, so the heartbeat file added below does not become a regular destination that
  // a save would write.
  std::vector<DestinationSettings> list = destinations_;
  const std::string directory =
      getOptionalString(lock, config, name(config_key::kHeartBeatOutputPath)).value_or("");
  // Needs both the export switch and a directory; with an empty directory the file is left out.
  if (number(config_key::kHeartBeatFileExport) != 0 && !directory.empty()) {
    DestinationSettings record;
    record.kind = 0;
    record.file.path = toWideString((std::filesystem::path(directory) /
                                     (getProductShortName() + std::string(kHeartBeatFileSuffix)))
                                        .string());
    record.file.periodSuffix = true;
    record.file.useUtc = number(config_key::kUseUTC) != 0;
    // The heartbeat file has a fixed format, whatever the regular destinations use, but it takes
    // its delimiter from the Config section.
    record.format.code = VEXLO;
    record.format.setDelimiter(getOptionalString(lock, config, name(config_key::kDelimiter))
                                   .value_or(std::string(kTabDelimiter)));
    record.format.checksum = number(config_key::kChecksum) != 0;
    list.push_back(std::move(record));
  }
  return list;
}

std::uint32_t AgentSettings::getCacheSizePerDestination() {
  Lock lock(*this);
  std::uint32_t network_destinations = 0;
  for (const auto& record : destinations_) {
    // File outputs do not take a share of the cache.
    network_destinations += record.kind == 1 ? 1 : 0;
  }
  const std::uint32_t size =
      getOptionalInt(lock, name(section::kNetwork), name(network_key::kCacheSize)).value_or(500000);
  // Counting at least one avoids dividing by zero: without network destinations the result is the
  // whole size. The division rounds down, so 500000 shared by three gives 166666.
  return size / std::max<std::uint32_t>(network_destinations, 1);
}

std::vector<std::string> AgentSettings::getRestrictIPs() {
  Lock lock(*this);
  const std::string text =
      getOptionalString(lock, name(section::kRemote), name(remote_key::kRestrictIP)).value_or("");
  std::vector<std::string> addresses;
  std::size_t start = 0;
  // Reaching size() is allowed and yields one last empty piece. For "a, b," the starts are 0, 2
  // and 5, giving "a", "b" after trimming, and an empty piece that is dropped.
  while (start <= text.size()) {
    // The last address has no comma after it; find then returns npos, which min turns into the end
    // of the text.
    const std::size_t end = std::min(text.find(',', start), text.size());
    std::string piece = boost::algorithm::trim_copy(text.substr(start, end - start));
    if (!piece.empty()) {
      addresses.push_back(std::move(piece));
    }
    start = end + 1;
  }
  return addresses;
}

// ---------------------------------------------------------------------------------------------
// Agent-manager servers

void AgentSettings::readVAMServers(const Lock& lock, std::vector<VAMServer>& list) {
  // Reads server 1 only, so the list ends up with one entry, or with none when the host is absent
  // or empty.
  list.clear();
  const std::string vam = name(section::kVAM);
  const auto host = getOptionalString(lock, vam, name(kVAM1IP));
  if (!host || host->empty()) {
    return;
  }
  VAMServer server;
  // The protocol is fixed here and not read from the store, unlike that of a destination.
  server.network.protocol = TLS;
  server.network.verificationMode = verificationModeFromText(
      getOptionalString(lock, name(section::kCertificate),
                        name(certificate_key::kDestinationCertPreferenceVAM))
          .value_or("ANY"));
  server.network.host = *host;
  server.network.port = static_cast<std::uint16_t>(
      getOptionalInt(lock, vam, name(kVAM1Port)).value_or(kDefaultManagerPort));
  // As with destinations, a server with an undecipherable key stays in the list, flagged so that
  // writeVAMServers leaves its stored text alone.
  if (auto key = vamAuthKey(lock)) {
    server.authKey = std::move(*key);
  } else {
    server.network.authKeyUsable = false;
    VEXLO_LOG(log::general(), error)
        << "AgentSettings - Agent manager " << server.network.host << ":" << server.network.port
        << " is misconfigured: its authentication key cannot be deciphered and will not be used "
           "until it is set again";
  }
  list.push_back(std::move(server));
}

void AgentSettings::writeVAMServers(const Lock& lock, const std::vector<VAMServer>& list) {
  const std::string vam = name(section::kVAM);
  // Values are set in place with no removal beforehand, so a key text that must be preserved needs
  // no copy: leaving it unwritten is enough.
  std::uint32_t n = 1;
  for (const auto& server : list) {
    setString(lock, vam, indexedKeyName(vam_key::kPrefix, n, vam_key::kIPSuffix),
              server.network.host);
    setInt(lock, vam, indexedKeyName(vam_key::kPrefix, n, vam_key::kPortSuffix),
           server.network.port);
    const std::string key_name = indexedKeyName(vam_key::kPrefix, n, vam_key::kAuthKeySuffix);
    const auto stored = getOptionalString(lock, vam, key_name);
    // A stored text counts as unchanged if the record's key is unusable or if it opens under the
    // agent key to the same plain key. A text enciphered under another key fails this test and is
    // written again under the agent key.
    const bool unchanged = stored && (!server.network.authKeyUsable || [&] {
                             AES256CipherAuth record(*stored, agent_key_, true);
                             return record.isValid() && record.getPlainText() == server.authKey;
                           }());
    // The second condition covers a server with an unusable key and nothing stored: it gets no key
    // value, as there is no plain key to encipher.
    if (!unchanged && server.network.authKeyUsable) {
      setString(lock, vam, key_name,
                AES256CipherAuth(server.authKey, agent_key_, false).serialize());
    }
    ++n;
  }
}

}  // namespace Vexlo
