/*
 * Creates one registry source for each entry of layerKeys and registers them with the settings
 * store. The sources and the table run in parallel, position i in one belonging to position i in
 * the other. The store gets raw pointers, while this object keeps ownership.
 */
#include "VexloEventCollector/configuration/registry_layers.h"

#include <string>

#include "vexlo/settings/settings.h"
#include "vexlo/vocabulary/settings_names.h"

RegistryLayers::RegistryLayers() {
  for (const auto& layer : Vexlo::layerKeys) {
    sources_.push_back(
        std::make_unique<Vexlo::RegistrySource>(std::string(layer.keyPath), layer.writable));
  }
}

void RegistryLayers::registerWith(Vexlo::Settings& settings) {
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    const auto& layer = Vexlo::layerKeys[i];
    settings.addSource(static_cast<std::uint8_t>(layer.layer), sources_[i].get(),
                       std::string(layer.name), layer.schemaVersion);
  }
}

Vexlo::RegistrySource& RegistryLayers::local() {
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (Vexlo::layerKeys[i].writable) {
      return *sources_[i];
    }
  }
  return *sources_.back();  // never reached: the table has one writable layer
}
