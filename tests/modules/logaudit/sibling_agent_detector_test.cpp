/*
 * Checks that the sibling agent counts as installed when its registry key exists, unless the
 * executable is the sibling itself.
 */
#include "logaudit/sibling_agent_detector.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_state_root.h"
#include "vexlo/platform/win_registry.h"

namespace {

TEST(SiblingAgentDetector, InstalledWhenItsKeyExistsUnlessThisIsTheSibling) {
  struct Case {
    const char* executable;
    bool key_exists;
    bool installed;
  };
  // The whole file name decides, in any letter case and after either slash: LUMBRA.EXE gives false
  // despite the key, MyLumbra.exe gives true.
  const Case cases[] = {
      {"/usr/sbin/vexlowec", true, true},
      {"/usr/sbin/vexlowec", false, false},
      {"/opt/sibling/LUMBRA.EXE", true, false},
      {"C:\\Program Files\\Lumbra\\lumbra.exe", true, false},
      {"/opt/sibling/Lumbra.exe.bak", true, true},
      {"/opt/sibling/MyLumbra.exe", true, true},
      {"", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.executable) + (c.key_exists ? " with key" : " without key"));
    // A fresh root per case, since the second expects no key right after the first created one.
    vexlo_test::TempStateRoot root;
    if (c.key_exists) {
      // An empty key, without values or subkeys, counts.
      ASSERT_TRUE(
          Vexlo::WinRegistry(oslayer::registry::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Lumbra")
              .createKey(""));
    }
    EXPECT_EQ(Vexlo::SiblingAgentDetector(c.executable).isInstalled(), c.installed);
  }
}

TEST(SiblingAgentDetector, TheTestProgramIsNotTheSibling) {
  vexlo_test::TempStateRoot root;
  ASSERT_TRUE(
      Vexlo::WinRegistry(oslayer::registry::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Lumbra")
          .createKey(""));
  // Without a path the default must not name the sibling, or the existing key would give false.
  EXPECT_TRUE(Vexlo::SiblingAgentDetector().isInstalled());
}

}  // namespace
