// VexloEventCollector/configuration/registry_layers.h
//
// The six registry sources of the agent's settings layers: remote, super group policy (current
// and older layout), agent group policy (current and older layout) and the local key, the only
// writable one. The program's entry owns one set for the life of the process and registers it
// with the live configuration before the first load.
//
// Thread: built and registered on the entry's thread; afterwards the settings store uses the
// sources under its own mutex.
#pragma once

#include <memory>
#include <vector>

#include "vexlo/settings/registry_source.h"

namespace Vexlo {
class Settings;  // vexlo/settings/settings.h
}

class RegistryLayers {
public:
  RegistryLayers();
  RegistryLayers(const RegistryLayers&) = delete;
  RegistryLayers& operator=(const RegistryLayers&) = delete;

  // Registers the six sources with `settings` in layer order; they must outlive it.
  void registerWith(Vexlo::Settings& settings);
  // The local layer's source (SOFTWARE\Quorvane\VexloWEC), into which the sibling agent's
  // settings are imported.
  Vexlo::RegistrySource& local();

private:
  std::vector<std::unique_ptr<Vexlo::RegistrySource>> sources_;  // in the order of layerKeys
};
