// Recognising the registry layout of a loaded layer, converting the older flat layout (4000) to
// the numbered one (5000) in memory, and rewriting objective criticalities after each load.
#include <array>
#include <cctype>
#include <stdexcept>

#include "vexlo/foundation/log.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/criticality_set.h"
#include "vexlo/settings/detail/agent_settings_keys.h"
#include "vexlo/settings/settings_helpers.h"
#include "vexlo/settings/settings_layer.h"
#include "vexlo/settings/settings_source.h"
#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {

using namespace agent_settings_keys;

namespace {

// The logger is created on the first call, so no file-level object depends on the order in which
// statics are initialised.
log::Logger& settingsLogger() {
  static log::Logger instance = log::makeLogger("Settings");
  return instance;
}

// Written by upgradeSchema in place of a RateLimit of 0 in the older layout.
constexpr std::uint32_t kUnlimitedRate = 1000000;

// Old Config/AgentLog (0..7) to a level number.
constexpr std::array<std::uint32_t, 8> kAgentLogLevels = {0, 3, 9, 9, 8, 8, 9, 9};
// Used for an old AgentLog number of 8 or more, which lies past the end of the table.
constexpr std::uint32_t kOtherAgentLogLevel = 3;

}  // namespace

// Tells the layout by which value names are present, not by what they hold. The older marks are
// tested first, so a layer that carries marks of both layouts counts as older and goes through the
// full conversion. Only an empty layer without marks yields 0.
std::int32_t AgentSettings::identifySchema(SettingsLayer& layer) {
  const std::string network = name(section::kNetwork);
  if (layer.getOptionalString(network, name(retired_key::kDestination)) ||
      layer.getOptionalString(name(section::kConfig), name(retired_key::kFileExport))) {
    return kOlderLayout;
  }
  // One mark is enough. Only the first destination and the first file output are looked for; a
  // layer that has just higher numbers still ends as the current layout through the non-empty test
  // below.
  if (layer.getOptionalString(name(section::kCertificate),
                              name(certificate_key::kDestinationCertPreference)) ||
      layer.getOptionalString(network, name(network_key::kSyslogPriority)) ||
      layer.getOptionalString(
          network, indexedKeyName(network_key::kDestinationPrefix, 1, network_key::kHostSuffix)) ||
      layer.getOptionalString(network, indexedKeyName(network_key::kFileOutputPrefix, 1,
                                                      network_key::kFileNameSuffix))) {
    return kCurrentLayout;
  }
  // A key that holds values without a mark of either layout (a .reg file of one section, such as
  // Remote alone) is read as the current layout: a layer of no layout is cleared, and its values
  // would be lost without a word.
  if (!layer.tree().empty()) {
    VEXLO_LOG(settingsLogger(), debug)
        << "No layout mark in " << layer.source().describe() << ": read as the current layout";
    return kCurrentLayout;
  }
  VEXLO_LOG(settingsLogger(), trace) << "Unable to identify Schema";
  return 0;
}

void AgentSettings::validateSchema(std::int32_t, SettingsLayer&) {}

// Converts the layer in place and returns the current layout for whatever version comes in. The
// conversion in the middle applies to the older layout alone, while the first removal and the
// module upgrades run for every version.
std::int32_t AgentSettings::upgradeSchema(std::int32_t version, SettingsLayer& layer) {
  const std::string network = name(section::kNetwork);
  const std::string remote = name(section::kRemote);
  layer.removeKey(remote, name(retired_key::kWebHttps));
  if (version == kOlderLayout) {
    const std::string config = name(section::kConfig);
    // The old number is an index into the table: 2 becomes 9, 4 becomes 8, and 12 falls outside
    // and becomes 3. The result goes back under the same name, so a second pass would map an
    // already converted level again.
    const std::uint32_t old_level = layer.getInt(config, name(config_key::kAgentLog));
    layer.setInt(
        config, name(config_key::kAgentLog),
        old_level < kAgentLogLevels.size() ? kAgentLogLevels[old_level] : kOtherAgentLogLevel);

    const std::uint32_t dest = layer.getInt(network, name(retired_key::kSyslogDest));
    const std::uint32_t dynamic = layer.getInt(network, name(retired_key::kSyslogDynamicCritic));
    // The old value packs facility and severity as facility * 8 + severity: 134 gives facility 16
    // and priority 6. With the dynamic flag at 1 the priority becomes 8, which lies outside the
    // severities 0 to 7 and asks for one derived from the native level.
    layer.setInt(network, name(network_key::kSyslogFacility), dest >> 3);
    layer.setInt(network, name(network_key::kSyslogPriority), dynamic == 1 ? 8 : dest % 8);
    // The two new values take over the known mark of the value they were computed from; unmarked
    // values stay out of the merge.
    if (layer.isSyslogDestKnown()) {
      layer.markKnown(network, name(network_key::kSyslogFacility));
      layer.markKnown(network, name(network_key::kSyslogPriority));
    }

    // Has to run before the removals below, because it reads the old destination, port, socket
    // type and syslog values that they delete.
    upgradeDestinations(layer);

    if (layer.getInt(network, name(network_key::kRateLimit)) == 0) {
      layer.setInt(network, name(network_key::kRateLimit), kUnlimitedRate);
    }
    for (std::string_view retired :
         {retired_key::kDestination, retired_key::kDestPort, retired_key::kSocketType,
          retired_key::kSyslog, retired_key::kSyslogAlt, retired_key::kSyslogDest,
          retired_key::kSyslogDynamicCritic, retired_key::kSyslogHeaderFormat}) {
      layer.removeKey(network, name(retired));
    }
    layer.removeKey(remote, name(retired_key::kEnableCookies));
    layer.removeKey(remote, name(retired_key::kWebPortChange));
  }
  // Modules receive the version the layer came with, not the one returned, so they can tell
  // whether their own values still need converting.
  for (auto& [module_name, configuration] : moduleConfigurations()) {
    configuration->upgradeLayer(version, layer);
  }
  return kCurrentLayout;
}

// Turns the single comma-separated host list into numbered destinations that all share one port,
// socket type, format and delimiter. "a,,b" becomes destinations 1 and 2, and an empty list writes
// none.
void AgentSettings::upgradeDestinations(SettingsLayer& layer) {
  const std::string network = name(section::kNetwork);
  std::uint32_t format = 0;
  if (layer.getInt(network, name(retired_key::kSyslog)) != 0) {
    // Format stays 0 when syslog was off; otherwise header format 2 gives 5 and any other gives 1.
    format = layer.getInt(network, name(retired_key::kSyslogHeaderFormat)) == 2 ? 5 : 1;
  }
  const std::string delimiter =
      layer.getString(name(section::kConfig), name(config_key::kDelimiter));
  const std::string hosts = layer.getString(network, name(retired_key::kDestination));
  const std::uint32_t socket_type = layer.getInt(network, name(retired_key::kSocketType));
  const auto port = static_cast<std::uint16_t>(layer.getInt(network, name(retired_key::kDestPort)));

  std::uint32_t n = 1;
  std::size_t start = 0;
  while (start <= hosts.size()) {
    // Without a further comma, find returns npos and the minimum becomes the end of the text, so
    // the last piece is taken and the loop then ends.
    const std::size_t end = std::min(hosts.find(',', start), hosts.size());
    std::string piece = hosts.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) {
      continue;
    }
    // The tail of a multi-string registry value.
    if (piece.back() == '\0') {
      // Drops the final NUL and the character before it, so a host followed by two NULs is left as
      // the bare host. A piece that was only this tail becomes empty and is skipped by the next
      // test.
      piece.resize(piece.size() >= 2 ? piece.size() - 2 : 0);
    }
    if (piece.empty()) {
      continue;
    }
    // Captures n by reference, so each call writes to the current destination. Marking the key
    // known is what lets the converted value take part in the merge.
    const auto set = [&](std::string_view suffix, const std::string& value) {
      const std::string key = indexedKeyName(network_key::kDestinationPrefix, n, suffix);
      layer.setValue(network, key, value);
      layer.markKnown(network, key);
    };
    set(network_key::kHostSuffix, piece);
    set(network_key::kSocketTypeSuffix, std::to_string(socket_type));
    set(network_key::kFormatSuffix, std::to_string(format));
    set(config_key::kDelimiter, delimiter);
    set(network_key::kPortSuffix, std::to_string(port));
    set(network_key::kTLSAuthKeySuffix, "");
    // Advances only after a destination is written, so skipped pieces leave no gap in the numbers.
    ++n;
  }
}

// Shifts objectives counted from 0 to counting from 1: Objective0 and Objective1 become Objective1
// and Objective2. A list that does not begin with Objective0 is left alone.
void AgentSettings::upgradeObjectives(SettingsLayer& layer) {
  const std::string objective = name(section::kObjective);
  // All values are collected before the first write, because each write lands on the name of the
  // next old entry.
  const auto values = layer.getIndexedValues(objective, name(log_audit_prefix::kObjective));
  if (values.empty() || values.front().first != "Objective0") {
    return;
  }
  std::uint32_t i = 1;
  for (const auto& [old_name, text] : values) {
    const std::string key = indexedKeyName(log_audit_prefix::kObjective, i++, "");
    layer.setValue(objective, key, text);
    layer.markKnown(objective, key);
  }
  // If Objective0 stayed, normaliseObjectives would start at 0 and meet the first objective twice.
  layer.removeKey(objective, "Objective0");
}

// Rewrites the criticality list at the head of each objective in the store, under the caller's
// lock. Numbering may start at 0 or 1, and the first missing number ends the loop.
void AgentSettings::normaliseObjectives(const Lock& lock) {
  const std::string objective = name(section::kObjective);
  const auto key_of = [](std::uint32_t n) {
    return indexedKeyName(log_audit_prefix::kObjective, n, "");
  };
  std::uint32_t n = hasKey(lock, objective, key_of(0)) ? 0 : 1;
  for (;; ++n) {
    const auto text = getOptionalString(lock, objective, key_of(n));
    if (!text) {
      break;
    }
    // A text that does not start with a digit has no criticality list in front and is left
    // unchanged. The cast is needed because isdigit is undefined for negative char values.
    if (text->empty() || !std::isdigit(static_cast<unsigned char>(text->front()))) {
      continue;
    }
    try {
      // The exception is caught for each objective, so one without a tab does not keep the later
      // ones from being rewritten.
      setString(lock, objective, key_of(n), parseCriticalities(lock, *text));
    } catch (const std::out_of_range&) {
      // Logged by parseCriticalities; the value stays as it was.
    }
  }
}

// Checks the list before the first tab and keeps the tab and everything after it. With a priority
// of 8, "3,9,2,2,11,5" becomes "3,4,4,4,8,5,0,0,0,0": 9 and 11 are refused and replaced by the
// values for native level 3.
std::string AgentSettings::parseCriticalities(const Lock& lock, const std::string& text) {
  const std::size_t tab = text.find('\t');
  if (tab == std::string::npos) {
    VEXLO_LOG(log::general(), error)
        << "Invalid audit policy format: '" << text
        << "'. Could not identify criticalities sub-string. Default criticalities will be used.";
    throw std::out_of_range("no criticality list");
  }
  // A missing priority is passed as empty text, which parse takes as no default.
  const auto priority =
      getOptionalInt(lock, name(section::kNetwork), name(network_key::kSyslogPriority));
  CriticalitySet set;
  set.parse(text.substr(0, tab), priority ? std::to_string(*priority) : std::string());
  // The first syslog value fills all three syslog places, so differing second and third values are
  // overwritten.
  return set[0] + "," + set[1] + "," + set[1] + "," + set[1] + "," + set[4] + "," + set[5] +
         ",0,0,0,0" + text.substr(tab);
}

}  // namespace Vexlo
