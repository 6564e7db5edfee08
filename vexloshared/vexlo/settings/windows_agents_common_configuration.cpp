/*
 * Loads, stores and hands out the event source id, adding registry-path ids to the kinds
 * AgentSettings handles. toObjects and fromObjects branch on type 2 and leave types 0 and 1 to the
 * base class. Loading resolves the configured path to a value and keeps both in the record, while
 * storing writes back only the path. getEventSourceId reads the record and does not touch the
 * registry itself, so it returns the text found at the last load.
 */
#include "vexlo/settings/windows_agents_common_configuration.h"

#include <algorithm>

#include <boost/algorithm/string/trim.hpp>

#include "vexlo/foundation/log.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/detail/agent_settings_keys.h"
#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {

using namespace agent_settings_keys;

namespace {

constexpr std::int32_t kRegistryPathType = 2;

}  // namespace

WindowsAgentsCommonConfiguration::WindowsAgentsCommonConfiguration()
    : WindowsAgentsCommonConfiguration(*System::instance()) {}

WindowsAgentsCommonConfiguration::WindowsAgentsCommonConfiguration(System& system)
    : AgentSettings(system) {}

WindowsAgentsCommonConfiguration::WindowsAgentsCommonConfiguration(
    const WindowsAgentsCommonConfiguration& other) = default;

WindowsAgentsCommonConfiguration::~WindowsAgentsCommonConfiguration() = default;

bool WindowsAgentsCommonConfiguration::getEventSourceId(std::string& id) const {
  // Mode 0 leaves id untouched; in other modes it is overwritten even when the result is false.
  if (getEventSourceIdMode() == 0) {
    return false;
  }
  const EventSourceIdRecord& record = eventSourceIdRecord();
  id = record.idText;
  return record.type == 1 || record.type == kRegistryPathType;
}

void WindowsAgentsCommonConfiguration::toObjects(const Lock& lock, EventSourceIdRecord& record) {
  const auto type =
      getOptionalInt(lock, name(section::kConfig), name(config_key::kEventSourceIdType));
  // A missing type, or a type 2 that the record does not accept, falls through to the base class.
  if (type && *type == kRegistryPathType && record.isValidType(kRegistryPathType)) {
    readRegistryEventSourceId(lock, record);
    return;
  }
  AgentSettings::toObjects(lock, record);
}

void WindowsAgentsCommonConfiguration::fromObjects(const Lock& lock, EventSourceIdRecord& record) {
  if (record.type == kRegistryPathType) {
    const std::string config = name(section::kConfig);
    setInt(lock, config, name(config_key::kEventSourceIdType), kRegistryPathType);
    // The path is stored, not the resolved text, because the next load reads this same setting as
    // a path.
    setString(lock, config, name(config_key::kEventSourceId), record.registryPath);
  } else if (record.type == 0 || record.type == 1) {
    AgentSettings::fromObjects(lock, record);
  } else {
    VEXLO_LOG(log::general(), error)
        << "WindowsAgentConfiguration::fromObjects - Invalid Event Source ID Type";
  }
}

void WindowsAgentsCommonConfiguration::readRegistryEventSourceId(const Lock& lock,
                                                                 EventSourceIdRecord& record) {
  // Starting from a fresh record keeps an id or status text from an earlier load from surviving a
  // failed lookup.
  record = EventSourceIdRecord(kRegistryPathType);
  std::string path =
      getOptionalString(lock, name(section::kConfig), name(config_key::kEventSourceId))
          .value_or("");
  boost::algorithm::trim(path);
  // trim strips only the ends; this also removes line breaks inside the path, so "A\r\nB" becomes
  // "AB".
  std::erase_if(path, [](char c) { return c == '\r' || c == '\n'; });
  if (path.empty()) {
    return;
  }
  // Set before the lookup, so a path that cannot be read is still there for fromObjects to write
  // back.
  record.registryPath = path;
  std::string value;
  if (!readRegistryPathValue(path, value)) {
    record.statusText =
        "Destination Configuration: Event Source ID value not set. Windows registry path not "
        "found.";
  } else if (value.empty()) {
    record.statusText =
        "Destination Configuration: Event Source ID value not set. Windows registry value is "
        "empty.";
  } else {
    record.idText = sanitizeEventSourceIdText(value);
    record.modified = record.idText != value;
  }
}

}  // namespace Vexlo
