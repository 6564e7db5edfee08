// Log retention: the Retention rule of the logs an engine opens and the MaxSize
// of each log.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "oslayer/registry/registry.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "test_core.h"
#include "vexlo/foundation/common.h"
#include "vexlo/platform/win_registry.h"

namespace {

using vexlo_test::TestCore;
namespace reg = oslayer::registry;

// Seeds log keys in the registry, runs the engine's retention and size steps on them, and reads
// the values back. Retention is handled one log at a time by checkEventLogKey, which also reports
// whether the log's key exists; sizes are handled by setLogSizes for the whole list in logNames.
// Keys must be seeded before the step under test runs, since a log without a key is expected to
// stay without one.
const std::string kEventLog = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
// The second place a log's key may live: the ChannelOnly row exists only here and must still be
// found and reset.
const std::string kChannels =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels";

// Creates the key, with the DWORD value when one is given.
void seedKey(const std::string &path, const char *name,
             std::optional<std::uint32_t> value) {
  const Vexlo::WinRegistry registry(reg::HKEY_LOCAL_MACHINE, path);
  const reg::KeyHandle key = registry.openKey(true);
  // A fatal check in a helper leaves only the helper; the calling test is marked failed but runs
  // on.
  ASSERT_NE(key, reg::kNullKey);
  // With no value given the key is still created, which the NoValue row needs.
  if (value) {
    ASSERT_TRUE(registry.setDwordValue(key, name, *value));
  }
  reg::closeKey(key);
}

// A missing key and a missing value both come back as nullopt.
std::optional<std::uint32_t> readDword(const std::string &path,
                                       const char *name) {
  const Vexlo::WinRegistry registry(reg::HKEY_LOCAL_MACHINE, path);
  const reg::KeyHandle key = registry.openKey(false);
  if (key == reg::kNullKey) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const bool found = registry.getDwordValue(key, name, value);
  reg::closeKey(key);
  return found ? std::optional(value) : std::nullopt;
}

// Exposes the shared log-key check, as an engine's checkLog would use it.
class RetentionCore : public TestCore {
public:
  using TestCore::checkEventLogKey;
  using TestCore::logNames;
  using TestCore::TestCore;
};

class LogRetentionTest : public testing::Test {
protected:
  // Built before each test body and destroyed after it, so it outlives the configuration and core
  // the tests create as locals.
  vexlo_test::TempStateRoot root_;
};

TEST_F(LogRetentionTest, RetentionIsResetUnlessLeftAlone) {
  struct Case {
    const char *name;
    std::string key;
    std::optional<std::uint32_t> stored;
    std::int32_t leave;
    std::int32_t exists;
    std::optional<std::uint32_t> after;
  };
  // With leave at 0 a stored 604800 becomes 0; with leave at 1 it stays. A key without the value
  // must not gain one, yet its log still counts as existing. Missing has an empty key, so nothing
  // is seeded or read back and only the returned 0 is checked.
  const Case cases[] = {
      {"Kept", kEventLog + "\\Kept", 604800, 0, 1, 0},
      {"LeftAlone", kEventLog + "\\LeftAlone", 604800, 1, 1, 604800},
      {"AlreadyZero", kEventLog + "\\AlreadyZero", 0, 0, 1, 0},
      {"NoValue", kEventLog + "\\NoValue", std::nullopt, 0, 1, std::nullopt},
      {"ChannelOnly", kChannels + "\\ChannelOnly", 3600, 0, 1, 0},
      {"Missing", "", std::nullopt, 0, 0, std::nullopt},
  };
  vexlo_test::LoadedConfiguration loaded;
  RetentionCore core(loaded.configuration, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.key.empty()) {
      seedKey(c.key, "Retention", c.stored);
    }
    const std::u16string name = Vexlo::toWideString(c.name);
    EXPECT_EQ(core.checkEventLogKey(name, c.leave), c.exists);
    if (!c.key.empty()) {
      EXPECT_EQ(readDword(c.key, "Retention"), c.after);
    }
  }
}

TEST_F(LogRetentionTest, LogSizesFollowTheSettings) {
  seedKey(kEventLog + "\\Security", "MaxSize", 20971520);
  seedKey(kEventLog + "\\System", "MaxSize", 1048640);
  vexlo_test::LoadedConfiguration loaded;
  RetentionCore core(loaded.configuration, nullptr);
  core.logNames() = {u"Security", u"System", u"NoSuchLog"};

  core.setLogSizes(); // CacheSizeSet is off by default: nothing changes
  EXPECT_EQ(readDword(kEventLog + "\\Security", "MaxSize"), 20971520u);

  // The setting counts in units of 1048576 bytes and the result carries 64 bytes more: 1 gives
  // 1048640. Security therefore shrinks from 20971520, while System already has that size and must
  // keep it.
  loaded.configuration.setIntLocked("Network", "CacheSizeSet", 1);
  loaded.configuration.setIntLocked("Network", "CacheSizeEventLog", 1);
  core.setLogSizes();
  EXPECT_EQ(readDword(kEventLog + "\\Security", "MaxSize"), 1048640u);
  EXPECT_EQ(readDword(kEventLog + "\\System", "MaxSize"), 1048640u);
  EXPECT_EQ(readDword(kEventLog + "\\NoSuchLog", "MaxSize"),
            std::nullopt); // not created

  // The same core must pick up the changed setting on its next call: 512 * 1048576 + 64 =
  // 536870976.
  loaded.configuration.setIntLocked("Network", "CacheSizeEventLog", 512);
  core.setLogSizes();
  EXPECT_EQ(readDword(kEventLog + "\\Security", "MaxSize"), 536870976u);
}

} // namespace
