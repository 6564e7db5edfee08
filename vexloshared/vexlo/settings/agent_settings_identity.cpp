// The host address events carry, the agent's identity for the agent manager and the
// configuration document, and the event source id record.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <boost/property_tree/ptree.hpp>

#include "vexlo/foundation/build_date.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/detail/agent_settings_keys.h"
#include "vexlo/settings/settings_helpers.h"
#include "vexlo/vocabulary/agent_manager.h"
#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {

using namespace agent_settings_keys;
using boost::property_tree::ptree;

namespace {

// With the delay below, this limits the wait for an address to 10 times 500 ms, about 5 seconds,
// since verifyStaticHostAddress sleeps once after each failed check.
constexpr int kAddressChecks = 10;
constexpr auto kAddressRetryDelay = std::chrono::milliseconds(500);
// Searched for as a substring of the vendor code, so a longer vendor code that contains it also
// gets a generated token.
constexpr std::string_view kEmulatorVendor = "AGENT_EMULATOR";

}  // namespace

std::string getBuildDate() { return std::string(kBuildDateOfThisBuild); }

// ---------------------------------------------------------------------------------------------
// Host address

std::string AgentSettings::selectHostIP(const Lock& lock) {
  // The configured value wins. Without one, and with kUseHostIP set, the first static address is
  // tried, then the first address found, and the full host name comes last. A missing kUseHostIP
  // counts as 0, which leaves only kClientname and the host name as sources.
  const std::string config = name(section::kConfig);
  const bool use_host_ip =
      getOptionalInt(lock, config, name(config_key::kUseHostIP)).value_or(0) != 0;
  // This has to come before the read below, because it may correct the stored address or blank it,
  // and a blank address is what leads on to a new choice.
  if (use_host_ip) {
    verifyStaticHostAddress(lock);
  }
  const std::string configured =
      getOptionalString(lock, config,
                        name(use_host_ip ? config_key::kHostIP : config_key::kClientname))
          .value_or("");
  if (!configured.empty()) {
    return configured;
  }
  if (use_host_ip) {
    // Address and adapter are stored as a pair, because verifyStaticHostAddress finds the adapter
    // by kHostGUID and then looks for kHostIP among its addresses.
    const auto choose = [&](const std::string& address, const std::string& adapter,
                            const char* text) {
      setString(lock, config, name(config_key::kHostIP), address);
      setString(lock, config, name(config_key::kHostGUID), adapter);
      VEXLO_LOG(log::general(), info) << text << address;
    };
    if (std::string address = system_->getFirstStaticIpAddress(); !address.empty()) {
      choose(address, system_->getFirstStaticIpAdapterName(), "Using static IP: ");
      return address;
    }
    if (std::string address = system_->getFirstIpAddress(); !address.empty()) {
      choose(address, system_->getFirstIpAdapterName(), "Using first IP: ");
      return address;
    }
    // Nothing is stored on this path, so the next call searches for an address again.
    VEXLO_LOG(log::general(), info) << "No IP found. Hostname will be used instead of Host IP";
  }
  return system_->getFullHostName();
}

// Waits for the host to have an address, then compares the stored address and adapter with the
// adapters present. The pair is kept, corrected or blanked. The caller's lock is held throughout,
// including the sleeps.
void AgentSettings::verifyStaticHostAddress(const Lock& lock) {
  const std::string config = name(section::kConfig);
  int attempt = 0;
  for (; attempt < kAddressChecks; ++attempt) {
    if (system_->hasIpAddress()) {
      break;
    }
    VEXLO_LOG(log::general(), info) << "No Host IP found. Retry " << attempt << " in 500ms";
    std::this_thread::sleep_for(kAddressRetryDelay);
  }
  // The counter reaches 10 only if no check succeeded, since a break leaves it at 9 or less. The
  // stored pair then stays as it is, so a host that is offline for a while keeps its configured
  // address. The logged minutes are whole ones: 600 / 60 gives 10.
  if (attempt == kAddressChecks) {
    const auto check_time =
        getOptionalInt(lock, name(section::kNetwork), name(network_key::kCheckTime)).value_or(600);
    VEXLO_LOG(log::general(), info)
        << "No Host IP found. Using the existing IP address in the settings. Next retry in "
        << check_time / 60 << " mins";
    return;
  }
  if (attempt > 0) {
    VEXLO_LOG(log::general(), info) << "Host IP found in retry: " << attempt;
  }
  const std::string guid =
      getOptionalString(lock, config, name(config_key::kHostGUID)).value_or("");
  const std::string address =
      getOptionalString(lock, config, name(config_key::kHostIP)).value_or("");
  bool adapter_found = false;
  bool address_found = false;
  std::vector<boost::asio::ip::address> adapter_addresses;
  for (const auto& adapter : system_->getNetworkAdapters(true)) {
    if (adapter.name != guid) {
      continue;
    }
    adapter_found = true;
    adapter_addresses = adapter.addresses;
    // Starts afresh for each adapter of that name, so that the flag and the address list describe
    // the same adapter, the last match.
    address_found = false;
    for (const auto& candidate : adapter_addresses) {
      address_found = address_found || candidate.to_string() == address;
    }
  }
  if (adapter_found && address_found) {
    return;
  }
  // The adapter is still there but its address has changed. With exactly one address the
  // replacement is clear; with none or several it is not, and the pair is blanked below.
  if (adapter_found && adapter_addresses.size() == 1) {
    setString(lock, config, name(config_key::kHostIP), adapter_addresses.front().to_string());
    setString(lock, config, name(config_key::kHostGUID), guid);
    return;
  }
  // Both go together, so that no adapter name is left beside an address it does not belong to.
  // selectHostIP reads the empty address as unset and chooses a new one.
  setString(lock, config, name(config_key::kHostIP), "");
  setString(lock, config, name(config_key::kHostGUID), "");
}

// One lock covers both the choice and the update of host_address_, as selectHostIP reads and
// writes several settings that belong together.
void AgentSettings::refreshHostAddress() {
  Lock lock(*this);
  host_address_ = selectHostIP(lock);
}

// ---------------------------------------------------------------------------------------------
// Identity

std::string AgentSettings::generateAgentToken() {
  // The token is the first MAC address, or a generated value of similar shape for an emulator
  // vendor. The work is done in a callback handed to agentTokenCache, and a std::runtime_error on
  // the way gives an empty token instead of reaching the caller.
  const std::string vendor = getVendorCode();
  try {
    return agentTokenCache([&] {
      if (vendor.find(kEmulatorVendor) == std::string::npos) {
        const auto addresses = system_->getMacAddresses();
        // The exception leaves the callback without a value and is caught at the end of this
        // method, so callers see an empty token.
        if (addresses.empty()) {
          throw std::runtime_error("MAC Addresses Indeterminate");
        }
        return addresses.front();
      }
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      char counter[64];
      // "%f" writes six decimals, so the hashed text differs between clock readings a microsecond
      // or more apart.
      std::snprintf(counter, sizeof counter, "%f", seconds);
      const std::string digest = sha512Hex(counter);
      std::string token;
      // Takes the first 12 hex digits as six pairs, with i running 0, 2, up to 10. A digest that
      // starts with 0a1b2c3d4e5f becomes 0A-1B-2C-3D-4E-5F once it is put in upper case.
      for (std::size_t i = 0; i < 12; i += 2) {
        token += (i == 0 ? "" : "-") + digest.substr(i, 2);
      }
      for (char& c : token) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      VEXLO_LOG(log::general(), debug)
          << "Unique agent token generated for Agent Emulator: agent vendor: " << vendor
          << ", agent token: " << token;
      return token;
    });
  } catch (const std::runtime_error& e) {
    VEXLO_LOG(log::general(), trace) << "Failed to generate AgentToken. Exception: " << e.what();
    return {};
  }
}

// Appends to the tree and replaces nothing, so a tree that already holds these keys would end up
// with them twice.
void AgentSettings::getAgentInfo(ptree& tree) {
  const auto text = [&](std::string_view key, const std::string& value) {
    // push_back takes the key literally, whereas put would split it at dots into nested nodes.
    tree.push_back({std::string(key), ptree(value)});
  };
  const auto list = [&](std::string_view key, const std::vector<std::string>& values) {
    ptree items;
    for (const auto& value : values) {
      // Children with empty keys are how a property tree represents an array, which its JSON
      // writer relies on.
      items.push_back({"", ptree(value)});
    }
    tree.push_back({std::string(key), std::move(items)});
  };
  const auto remote = [&](std::string_view key) {
    return getStringLocked(name(section::kRemote), name(key));
  };
  text(identity_key::kName, getProductName());
  text(identity_key::kVendor, getVendorCode());
  text(identity_key::kOs, getOSType());
  text(identity_key::kType, getAgentType());
  text(identity_key::kHostname, system_->getFullHostName());
  text(identity_key::kVersion, getVersion());
  text(identity_key::kAgentToken, generateAgentToken());
  text(identity_key::kStaticName, getPackagePrefix());
  text(identity_key::kAgentID, getAgentID());
  text(identity_key::kConfigGroupID, getConfigGroupID());
  text(identity_key::kConfigGroupName, getConfigGroupName());
  text(identity_key::kMasterConfigID, getMasterConfigID());
  text(identity_key::kMasterConfigVersion, getMasterConfigVersion());
  text(identity_key::kVAMToken, getVAMCToken());
  text(identity_key::kBuildDate, getBuildDate());
  std::vector<std::string> addresses;
  for (const auto& address : system_->getIpAddresses(true)) {
    // Only IPv4 addresses other than kLoopbackAddress are reported; an IPv6 address fails the
    // first test.
    if (address.is_v4() && address.to_string() != kLoopbackAddress) {
      addresses.push_back(address.to_string());
    }
  }
  list(identity_key::kIps, addresses);
  text(identity_key::kWebPort, remote(remote_key::kWebPort));
  text(identity_key::kAccessKey, remote(remote_key::kAccessKey));
  text(identity_key::kAllow, remote(remote_key::kAllow));
  list(identity_key::kFeatures, features_);
  ptree ranges;
  for (const auto& range : supportedVersions()) {
    ranges.push_back({"", versionRangeToTree(range)});
  }
  tree.push_back({std::string(identity_key::kSupportedVersions), std::move(ranges)});
}

// ---------------------------------------------------------------------------------------------
// Event source id

void AgentSettings::readFreeTextEventSourceId(const Lock& lock, EventSourceIdRecord& record) {
  // The whole record is replaced first, so nothing from an earlier id survives. A missing text
  // gives an empty idText.
  record = EventSourceIdRecord(1);
  record.idText =
      getOptionalString(lock, name(section::kConfig), name(config_key::kEventSourceIdText))
          .value_or("");
}

// Rebuilds the record from the stored settings. Only type 1 reads the stored text; any other type,
// valid or not, ends with a cleared record, and a missing or invalid one is also logged.
void AgentSettings::toObjects(const Lock& lock, EventSourceIdRecord& record) {
  const auto type =
      getOptionalInt(lock, name(section::kConfig), name(config_key::kEventSourceIdType));
  if (!type || !record.isValidType(static_cast<std::int32_t>(*type))) {
    VEXLO_LOG(log::general(), error) << "Invalid Event Source ID Type. Clearing event source Id";
    record.clear();
    return;
  }
  if (*type == 1) {
    readFreeTextEventSourceId(lock, record);
  } else {
    record.clear();
  }
}

// The reverse of toObjects. Type 0 stores only the type and leaves the stored text alone, type 1
// stores both, and an unknown type stores nothing.
void AgentSettings::fromObjects(const Lock& lock, EventSourceIdRecord& record) {
  const std::string config = name(section::kConfig);
  switch (record.type) {
    case 0:
      record.clear();
      setInt(lock, config, name(config_key::kEventSourceIdType), 0);
      break;
    case 1:
      setInt(lock, config, name(config_key::kEventSourceIdType), 1);
      setString(lock, config, name(config_key::kEventSourceIdText), record.idText);
      break;
    default:
      VEXLO_LOG(log::general(), error)
          << "LinuxSettings::fromObjects - Invalid Event Source ID Type";
  }
}

// Callers must look at the result and not only at the id: with a nonzero mode the id is
// overwritten even when the record's type is not 1 and the result is false.
bool AgentSettings::getEventSourceId(std::string& id) const {
  if (event_source_id_mode_ == 0) {
    return false;
  }
  id = event_source_id_record_.idText;
  return event_source_id_record_.type == 1;
}

// Store first, then rebuild the record from the store, under one lock. A text set while the stored
// type is 0 therefore stays out of the record until the type is set to 1, when toObjects reads it.
void AgentSettings::setEventSourceIdValue(const std::string& key, const std::string& value) {
  Lock lock(*this);
  setString(lock, name(section::kConfig), key, value);
  toObjects(lock, event_source_id_record_);
}

void AgentSettings::setEventSourceId(const std::string& path) {
  // toObjects does not read this key, so the rebuilt record still depends on the stored type and
  // text alone.
  setEventSourceIdValue(name(config_key::kEventSourceId), path);
}

void AgentSettings::setEventSourceIdType(std::int32_t type) {
  // The number goes through the shared string setter, and toObjects reads it back as an integer
  // and checks it.
  setEventSourceIdValue(name(config_key::kEventSourceIdType), std::to_string(type));
}

void AgentSettings::setEventSourceIdText(const std::string& text) {
  setEventSourceIdValue(name(config_key::kEventSourceIdText), text);
}

EventSourceIdRecord AgentSettings::getEventSourceIdRecord() const {
  return event_source_id_record_;
}

}  // namespace Vexlo
