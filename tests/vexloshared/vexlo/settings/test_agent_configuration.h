// tests/vexloshared/vexlo/settings/test_agent_configuration.h
//
// What the agent settings tests share: a configuration object shaped like the program's (product
// texts, its own schema, the older-layout steps of the concrete configuration, refused changes
// dropped), the program's registry layers over the stand-in registry, and host facts a test
// chooses. Used by the tests and by the helper program the two-process tests run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vexlo/platform/system.h"
#include "vexlo/settings/agent_settings_schema_validator.h"
#include "vexlo/settings/registry_source.h"
#include "vexlo/settings/settings_layer.h"
#include "vexlo/settings/windows_agents_common_configuration.h"
#include "vexlo/vocabulary/settings_names.h"

namespace vexlo_test {

class TestAgentConfiguration : public Vexlo::WindowsAgentsCommonConfiguration {
public:
  explicit TestAgentConfiguration(Vexlo::System& system = *Vexlo::System::instance())
      : WindowsAgentsCommonConfiguration(system),
        schema_(std::make_shared<Vexlo::AgentSettingsSchemaValidator>(
            instanceKeyText(), defaultDestinationKeyText(), defaultManagerKeyText(),
            moduleConfigurations(), values, defaults, ignoredSections, exportExcludedSections,
            exportExcludedKeys, system)) {
    clearStrict();
    // The program's own schema adds this default; the identity reads it.
    schema_->setDefaultInt("Remote", "WebPort", 6169);
    getFeatures() = {"EventLog", "USB"};
  }

  std::string getProductCode() const override { return "VWEC"; }
  std::string getProductName() const override { return "Vexlo Test Agent"; }
  std::string getProductShortName() const override { return "VexloWEC"; }
  std::string getVersion() const override { return "5.8.1"; }
  std::string getAgentFlavour() const override { return "WEC"; }
  std::string getPackagePrefix() const override { return "VexloWEC"; }
  std::string getAgentCode() const override { return "WEC"; }
  std::int32_t getAgentKindNumber() const override { return 1; }
  std::uint32_t getSizeLimit() const override { return 16384; }
  std::string getAgentType() const override { return "windows"; }

  void validateSchema(std::int32_t version, Vexlo::SettingsLayer& layer) override {
    schema_->validateLayer(version, layer);
  }
  std::int32_t upgradeSchema(std::int32_t version, Vexlo::SettingsLayer& layer) override {
    if (version == 4000) {
      upgradeObjectives(layer);
    }
    return AgentSettings::upgradeSchema(version, layer);
  }
  void onLoaded(const Lock& lock) override {
    AgentSettings::onLoaded(lock);
    normaliseObjectives(lock);
  }
  std::unique_ptr<Vexlo::Settings> clone() const override {
    return std::unique_ptr<Vexlo::Settings>(new TestAgentConfiguration(*this));
  }

  const std::string& instanceKey() const { return instanceKeyText(); }
  std::string defaultDestinationKey() const { return defaultDestinationKeyText(); }

private:
  TestAgentConfiguration(const TestAgentConfiguration& other) = default;

  std::shared_ptr<Vexlo::AgentSettingsSchemaValidator> schema_;
};

// The program's six registry sources, registered in its order.
struct ProgramLayers {
  explicit ProgramLayers(Vexlo::Settings& settings) {
    for (const auto& layer : Vexlo::layerKeys) {
      sources.push_back(
          std::make_unique<Vexlo::RegistrySource>(std::string(layer.keyPath), layer.writable));
      settings.addSource(static_cast<std::uint8_t>(layer.layer), sources.back().get(),
                         std::string(layer.name), layer.schemaVersion);
    }
  }
  std::vector<std::unique_ptr<Vexlo::RegistrySource>> sources;
};

// Host facts with the network part chosen by the test.
class FakeSystem : public Vexlo::WinSystem {
public:
  std::string getFullHostName() override { return hostName; }
  std::vector<std::string> getMacAddresses() override { return macAddresses; }
  std::vector<boost::asio::ip::address> getIpAddresses(bool) override {
    std::vector<boost::asio::ip::address> addresses;
    for (const auto& adapter : adapters) {
      addresses.insert(addresses.end(), adapter.addresses.begin(), adapter.addresses.end());
    }
    return addresses;
  }
  std::vector<Vexlo::NetworkAdapter> getNetworkAdapters(bool) override { return adapters; }

  std::string hostName = "host.example.test";
  std::vector<std::string> macAddresses{"02-00-00-00-00-01"};
  std::vector<Vexlo::NetworkAdapter> adapters;
};

inline Vexlo::NetworkAdapter adapter(const std::string& guid, bool dhcp,
                                     const std::vector<std::string>& addresses) {
  Vexlo::NetworkAdapter result;
  result.name = guid;
  result.dhcpEnabled = dhcp;
  for (const auto& address : addresses) {
    result.addresses.push_back(boost::asio::ip::make_address(address));
  }
  return result;
}

}  // namespace vexlo_test
