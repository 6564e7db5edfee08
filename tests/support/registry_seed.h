// tests/support/registry_seed.h
//
// Puts text and number values into the emulated registry of the test's state root, as a fixture for code
// that reads registry keys. Header only: a test that includes it links vexlo_platform itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "oslayer/registry/registry.h"
#include "vexlo/platform/win_registry.h"

namespace vexlo_test {

using RegistryValues = std::vector<std::pair<std::string, std::string>>;
using RegistryNumbers = std::vector<std::pair<std::string, std::uint32_t>>;

// Creates HKEY_LOCAL_MACHINE\key\section when missing and stores each value: REG_SZ for texts,
// REG_DWORD for numbers.
template <class Values>
void seedRegistryValues(const std::string& key, const std::string& section, const Values& values) {
  namespace reg = oslayer::registry;
  const Vexlo::WinRegistry registry(reg::HKEY_LOCAL_MACHINE, key);
  ASSERT_TRUE(registry.createKey(section));
  const Vexlo::WinRegistry section_key(reg::HKEY_LOCAL_MACHINE, key + "\\" + section);
  reg::KeyHandle handle = section_key.openKey(false);
  ASSERT_NE(handle, reg::kNullKey);
  for (const auto& [name, value] : values) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::uint32_t>) {
      EXPECT_TRUE(section_key.setDwordValue(handle, name, value)) << name;
    } else {
      EXPECT_TRUE(section_key.setStringValue(handle, name, value)) << name;
    }
  }
  reg::closeKey(handle);
}

inline void seedRegistry(const std::string& key, const std::string& section,
                         const RegistryValues& values) {
  seedRegistryValues(key, section, values);
}

inline void seedRegistryNumbers(const std::string& key, const std::string& section,
                                const RegistryNumbers& values) {
  seedRegistryValues(key, section, values);
}

// The text HKEY_LOCAL_MACHINE\key\section holds as `name`; "<none>" when it holds none.
inline std::string storedRegistryText(const std::string& key, const std::string& section,
                                      const std::string& name) {
  namespace reg = oslayer::registry;
  const Vexlo::WinRegistry section_key(reg::HKEY_LOCAL_MACHINE, key + "\\" + section);
  const reg::KeyHandle handle = section_key.openKey(false);
  std::string text = "<none>";
  if (handle != reg::kNullKey) {
    if (!section_key.getStringValue(handle, name, text)) {
      text = "<none>";
    }
    reg::closeKey(handle);
  }
  return text;
}

// Sets or clears the read-only mark of HKEY_LOCAL_MACHINE\key, the stand-in for an access list
// that lets the agent read it only: the store then refuses every write into it.
inline void protectRegistryKey(const std::string& key, bool read_only) {
  namespace reg = oslayer::registry;
  oslayer::Status status = oslayer::ERROR_SUCCESS;
  const auto registry = reg::processRegistry(status);
  ASSERT_TRUE(registry);
  reg::KeyHandle handle = reg::kNullKey;
  ASSERT_EQ(registry->openKey(reg::HKEY_LOCAL_MACHINE, key, reg::KEY_READ | reg::WRITE_DAC, handle),
            oslayer::ERROR_SUCCESS);
  EXPECT_EQ(registry->setKeyReadOnly(handle, read_only), oslayer::ERROR_SUCCESS);
  reg::closeKey(handle);
}

}  // namespace vexlo_test
