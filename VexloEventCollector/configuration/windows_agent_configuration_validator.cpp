/*
 * Supplies the defaults of the collector's own settings and checks each loaded settings layer
 * against their allowed ranges. The constructor lets the shared agent schema set itself up, then
 * adds its defaults to the same store, so they exist before this object checks a layer.
 * validateLayer handles one layer per call: the shared checks, the on/off flags, a derived
 * event-XML switch, the list sections, and finally the checks that depend on the schema version.
 * The class adds no state of its own; results derived for a layer are written back into that
 * layer.
 */
#include "VexloEventCollector/configuration/windows_agent_configuration_validator.h"

#include <algorithm>
#include <string_view>

#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/vocabulary/settings_names.h"

namespace {

using Vexlo::NumberValidator;
using Vexlo::SettingsLayer;

const std::string kConfig(Vexlo::section::kConfig);
const std::string kNetwork(Vexlo::section::kNetwork);
const std::string kRemote(Vexlo::section::kRemote);
const std::string kState(Vexlo::section::kState);

// A string_view does not convert to std::string implicitly, so key names pass through here on
// their way to the store and layer calls.
std::string text(std::string_view name) { return std::string(name); }

// The output formats whose records carry the event's XML: VEXLO_V2 and JSON.
bool isXmlFormat(std::uint32_t format) { return format == 6 || format == 7; }

void validateRange(SettingsLayer& layer, const std::string& section, std::string_view key,
                   std::uint32_t lower, std::uint32_t upper) {
  NumberValidator<> validator(lower, upper);
  layer.validateKey(section, text(key), validator);
}

// The fallback is passed as text, not as a number, so callers write "0" or "5" and must pick a
// value that lies inside their own range.
void validateRangeWithDefault(SettingsLayer& layer, const std::string& section,
                              std::string_view key, std::uint32_t lower, std::uint32_t upper,
                              const std::string& default_value) {
  NumberValidator<> validator(lower, upper);
  layer.validateKeyWithDefault(section, text(key), validator, default_value);
}

}  // namespace

WindowsAgentConfigurationValidator::WindowsAgentConfigurationValidator(
    const std::string& agent_key_default, const std::string& destination_key_default,
    const std::string& manager_key_default, Vexlo::ModuleConfigurations& modules,
    boost::property_tree::ptree& values, boost::property_tree::ptree& defaults,
    std::set<std::string>& ignoredSections, std::vector<std::string>& exportExcludedSections,
    std::vector<Vexlo::SettingsKey>& exportExcludedKeys, Vexlo::System& system)
    : AgentSettingsSchemaValidator(agent_key_default, destination_key_default, manager_key_default,
                                   modules, values, defaults, ignoredSections,
                                   exportExcludedSections, exportExcludedKeys, system) {
  namespace config = Vexlo::config_key;
  namespace event_log = Vexlo::event_log_key;
  setDefaultInt(kConfig, text(config::kAudit), 0);
  setDefaultInt(kConfig, text(config::kAuditAll), 0);
  setDefaultInt(kConfig, text(event_log::kClearTabs), 0);
  setDefaultInt(kConfig, text(event_log::kCritAudit), 0);
  setDefaultInt(kConfig, text(event_log::kEnableUSB), 0);
  setDefaultInt(kConfig, text(event_log::kFileAudit), 1);
  setDefaultInt(kConfig, text(event_log::kAdvancedAudit), 0);
  setDefaultInt(kState, text(event_log::kOrgAuditOption), 1);
  setDefaultInt(kState, text(event_log::kAuditOptChangedByAgent), 0);
  setDefaultInt(kConfig, text(config::kIISLogFlush), 0);
  setDefaultInt(kConfig, text(config::kFilecheckpast), 1);
  setDefaultInt(kConfig, text(event_log::kLumbraImport), 0);
  setDefaultInt(kConfig, text(event_log::kLumbraImportComplete), 0);
  setDefaultInt(kConfig, text(event_log::kLeaveRetention), 0);
  setDefaultInt(kConfig, text(event_log::kEnableEventXML), 0);
  setDefaultInt(kNetwork, text(event_log::kCacheSizeEventLog), 5);
  setDefaultInt(kNetwork, text(event_log::kCacheSizeSet), 0);
  setDefaultString(kNetwork, text(event_log::kTruncateList), text(event_log::kTruncateListDefault));
  // This 10 is also the lowest value a 5000 layer may hold, whereas a 4000 layer may go down to 1
  // and has "5" as its fallback. Change it together with the version branches at the end of
  // validateLayer.
  setDefaultInt(kNetwork, text(Vexlo::network_key::kCacheSizeM), 10);
  setDefaultInt(kRemote, text(Vexlo::remote_key::kWebPort), 6169);

  // Both registrations are needed: the first keeps the reading positions out of exports, the
  // second out of comparisons, where positions that move while the agent runs would make equal
  // configurations look different.
  addExportExcludedSection(text(event_log::kStatusSection));
  addIgnoredSections({text(event_log::kStatusSection)});
}

void WindowsAgentConfigurationValidator::validateLayer(std::int32_t version, SettingsLayer& layer) {
  AgentSettingsSchemaValidator::validateLayer(version, layer);
  // A version 0 layer stops after the shared checks: its flags are not range-checked here and no
  // event-XML switch is derived for it.
  if (version == 0) {
    return;
  }
  namespace config = Vexlo::config_key;
  namespace event_log = Vexlo::event_log_key;

  for (std::string_view flag :
       {config::kAudit, config::kAuditAll, event_log::kClearTabs, event_log::kCritAudit,
        event_log::kEnableUSB, event_log::kFileAudit, event_log::kAdvancedAudit,
        config::kIISLogFlush, config::kFilecheckpast, event_log::kLumbraImport,
        event_log::kLumbraImportComplete, event_log::kLeaveRetention, event_log::kEnableEventXML}) {
    validateRange(layer, kConfig, flag, 0, 1);
  }
  validateRangeWithDefault(layer, kConfig, config::kTLS13Minimum, 0, 1, "0");

  const std::string enable_xml = text(event_log::kEnableEventXML);
  // A layer that reads 1 keeps it; one that reads 0 takes the switch from its own output formats.
  // With a destination in format 2 and a file output in format 7, the second any_of matches and 1
  // is stored; with no 6 or 7 in either list, 0 is stored. A configured 0 therefore does not hold
  // while the same layer uses an XML format.
  if (layer.getInt(kConfig, enable_xml) == 0) {
    const auto destinations = layer.getIndexedFormats(text(Vexlo::network_key::kDestinationPrefix));
    const auto files = layer.getIndexedFormats(text(Vexlo::network_key::kFileOutputPrefix));
    const bool xml = std::any_of(destinations.begin(), destinations.end(), isXmlFormat) ||
                     std::any_of(files.begin(), files.end(), isXmlFormat);
    layer.setInt(kConfig, enable_xml, xml ? 1 : 0);
  }

  // The list sections are taken over whole (their readers check the entries), and so is the
  // bookmark section, which the configuration accepts from the local layer only.
  for (std::string_view list :
       {Vexlo::section::kObjective, Vexlo::section::kAdvObjective, Vexlo::section::kFAM,
        Vexlo::section::kRAM, event_log::kStatusSection}) {
    layer.markSectionKnown(text(list));
  }

  validateRange(layer, kNetwork, event_log::kCacheSizeSet, 0, 1);
  Vexlo::NoValidator any_text;
  layer.validateKey(kNetwork, text(event_log::kTruncateList), any_text);
  validateRange(layer, kRemote, Vexlo::remote_key::kWebPort, 1, 65535);
  validateRange(layer, kState, event_log::kOrgAuditOption, 0, 1);
  validateRange(layer, kState, event_log::kAuditOptChangedByAgent, 0, 1);

  // The retired keys are checked in a 4000 layer only, and the cache range differs by layout: 7 is
  // in range for 4000 but below the minimum for 5000. For other versions neither branch runs, so
  // this method leaves both cache sizes unchecked.
  if (version == 4000) {
    validateRangeWithDefault(layer, kConfig, Vexlo::retired_key::kFileExport, 0, 1, "0");
    Vexlo::NonEmptyValidator non_empty;
    layer.validateKeyWithDefault(kConfig, text(Vexlo::retired_key::kOutputFilePath), non_empty, "");
    validateRangeWithDefault(layer, kNetwork, Vexlo::network_key::kCacheSizeM, 1, 1024, "5");
  } else if (version == 5000) {
    validateRange(layer, kNetwork, Vexlo::network_key::kCacheSizeM, 10, 1024);
    validateRange(layer, kNetwork, event_log::kCacheSizeEventLog, 1, 1024);
  }
}
