// tests/support/registry_seed.h
//
// Puts text values into the emulated registry of the test's state root, as a fixture for code
// that reads registry keys. Header only: a test that includes it links vexlo_platform itself.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "oslayer/registry/registry.h"
#include "vexlo/platform/win_registry.h"

namespace vexlo_test {

using RegistryValues = std::vector<std::pair<std::string, std::string>>;

// Creates HKEY_LOCAL_MACHINE\key\section when missing and stores each value as REG_SZ.
inline void seedRegistry(const std::string& key, const std::string& section,
                         const RegistryValues& values) {
  namespace reg = oslayer::registry;
  const Vexlo::WinRegistry registry(reg::HKEY_LOCAL_MACHINE, key);
  ASSERT_TRUE(registry.createKey(section));
  const Vexlo::WinRegistry section_key(reg::HKEY_LOCAL_MACHINE, key + "\\" + section);
  reg::KeyHandle handle = section_key.openKey(false);
  ASSERT_NE(handle, reg::kNullKey);
  for (const auto& [name, value] : values) {
    EXPECT_TRUE(section_key.setStringValue(handle, name, value)) << name;
  }
  reg::closeKey(handle);
}

}  // namespace vexlo_test
