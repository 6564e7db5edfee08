// tests/vexloshared/vexlo/settings/settings_fixture.h
//
// What the settings store tests share: trees written as lists of values, in-memory sources for
// every kind of layer, and a store subclass whose schema hooks a test can steer.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "vexlo/settings/settings.h"
#include "vexlo/settings/settings_layer.h"
#include "vexlo/settings/settings_source.h"

namespace vexlo_test {

struct SettingValue {
  std::string section;
  std::string key;
  std::string value;
};

// A settings tree holding `entries`, in their order.
inline boost::property_tree::ptree settingsTree(std::initializer_list<SettingValue> entries) {
  boost::property_tree::ptree tree;
  for (const auto& entry : entries) {
    tree.put(boost::property_tree::ptree::path_type(entry.section + "." + entry.key, '.'),
             entry.value);
  }
  return tree;
}

// An in-memory policy layer: read-only.
class ReadOnlyTreeSource : public Vexlo::PTreeSource {
public:
  ReadOnlyTreeSource(const boost::property_tree::ptree& tree, const std::string& name)
      : PTreeSource(tree, name) {
    writable = false;
  }
};

// A layer source whose medium is missing.
class MissingSource : public Vexlo::SettingsSource {
public:
  bool isAvailable() const override { return false; }
  bool read(boost::property_tree::ptree&, std::int32_t) override {
    ++reads;
    return false;
  }
  std::string describe() const override { return "Missing"; }
  int reads = 0;
};

// A source that is there but cannot be read.
class UnreadableSource : public Vexlo::SettingsSource {
public:
  UnreadableSource() : SettingsSource(false) {}
  bool isAvailable() const override { return true; }
  bool read(boost::property_tree::ptree&, std::int32_t) override { return false; }
  std::string describe() const override { return "Unreadable"; }
};

// A store whose schema hooks the test steers; without steering it behaves as the base store.
class TestSettings : public Vexlo::Settings {
public:
  TestSettings() = default;

  void setDefault(const std::string& section, const std::string& key, const std::string& value) {
    defaults.put(boost::property_tree::ptree::path_type(section + "." + key, '.'), value);
  }
  void ignoreSection(const std::string& section) { ignoredSections.insert(section); }
  std::size_t encryptedKeyCount() const { return encryptedKeys.size(); }

  // The registrations the agent's settings make at construction.
  void registerAgentSecrets() {
    setPrivateKey();
    addToEncryptedKeys("VAM", "AuthKey", "VAM");
    addToEncryptedKeys("Network", "TLSAuthKey", "Destination");
  }

  // When set, validateSchema runs it instead of marking every value known.
  std::function<void(std::int32_t, Vexlo::SettingsLayer&)> schema;
  // (layer name, "section.key") pairs the merge may not take.
  std::set<std::pair<std::string, std::string>> refused;
  std::int32_t last_version = -1;
  int loaded = 0;
  int load_completed = 0;

  std::int32_t identifySchema(Vexlo::SettingsLayer& layer) override {
    return Settings::identifySchema(layer);
  }
  void validateSchema(std::int32_t version, Vexlo::SettingsLayer& layer) override {
    last_version = version;
    if (schema) {
      schema(version, layer);
    } else {
      Settings::validateSchema(version, layer);
    }
  }
  bool acceptsValue(const std::string& section, const std::string& key,
                    const Vexlo::SettingsSourceEntry& entry) override {
    return !refused.contains({entry.name, section + "." + key});
  }
  void onLoaded(const Lock&) override { ++loaded; }
  void onLoadCompleted() override { ++load_completed; }
};

// The agent's layout in memory: a policy layer (2, "SGP", read-only) over the local layer
// (4, "LR", writable), with the defaults Config/HeartBeat 10 and Config/Delimiter "tab".
struct TwoLayers {
  TwoLayers(const boost::property_tree::ptree& policy_tree,
            const boost::property_tree::ptree& local_tree)
      : policy(policy_tree, "SGP-tree"), local(local_tree, "LR-tree") {
    store.setDefault("Config", "HeartBeat", "10");
    store.setDefault("Config", "Delimiter", "tab");
    store.addSource(2, &policy, "SGP", 5000);
    store.addSource(4, &local, "LR", 0);
  }

  ReadOnlyTreeSource policy;
  Vexlo::PTreeSource local;
  TestSettings store;
};

}  // namespace vexlo_test
