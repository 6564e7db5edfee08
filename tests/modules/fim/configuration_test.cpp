/*
 * Takes lists of file scan directives through the whole cycle of registry text, load, edit and
 * save, and checks what a second load finds. A test imports its text first and then builds a
 * Loaded, which registers the module, sets up the layers and loads. Edits are made on the module
 * under its lock, and the settings are saved after that lock is released. The first Loaded is gone
 * before the second is built, so the later checks see only what was stored.
 */
#include "fim/configuration.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <boost/thread/lock_guard.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "vexloshared/vexlo/settings/registry_fixture.h"
#include "vexloshared/vexlo/settings/test_agent_configuration.h"

namespace {

using vexlo_test::FakeSystem;
using vexlo_test::ProgramLayers;
using vexlo_test::TestAgentConfiguration;

// Both key constants are section headers left open: the tests append the subkey and the closing
// bracket, as in kLocal + "\\FIM]\n".
const std::string kLocal = vexlo_test::kLocalKey;
const std::string kPolicy = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Quorvane\\VexloWEC\\5.0.0.0";

// Takes one digit only: the last group has eleven zeros here and needs twelve digits, so 10 would
// give a malformed uuid.
std::string uuidOf(int n) { return "00000000-0000-4000-8000-00000000000" + std::to_string(n); }

// The stored form of directive n, which sets both its directory and its uuid. Field order and
// spelling matter, because the tests compare saved settings with this text character by character.
std::string fileDirective(int n, int state = 1) {
  return "type=0,alg=1,criticality=1,2,2,2,3,3,0,0,0,0,schedule=@hourly,dirfilter=\"/data/" +
         std::to_string(n) + "\",filefilter=\"*\",exclusions=\"\",features=64,state=" +
         std::to_string(state) + ",uuid=" + uuidOf(n);
}

// A "name"="value" line of registry export text.
std::string regValue(const std::string& name, const std::string& value) {
  // Backslashes are doubled before quotes are escaped. In the other order the backslash put before
  // a quote would be doubled too, and a"b would come out as a\\"b, which ends the value early.
  std::string escaped = boost::replace_all_copy(value, "\\", "\\\\");
  boost::replace_all(escaped, "\"", "\\\"");
  return "\"" + name + "\"=\"" + escaped + "\"\n";
}

// The agent settings over the program's layers, with the file module registered.
struct Loaded {
  explicit Loaded(const std::filesystem::path& app_data)
      : fim(std::make_shared<FIM::FileConfiguration>(app_data)) {
    // The module has to be registered before load(0), which fills its directive list.
    settings.addModuleConfiguration("FIM", fim);
    layers = std::make_unique<ProgramLayers>(settings);
    // EXPECT rather than ASSERT, because the ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(settings.load(0));
  }
  // Copies the uuids out while the lock is held, so callers can compare them after it is released.
  // The lock is the configuration object itself.
  std::vector<std::string> uuids() {
    boost::lock_guard<FIM::Configuration> guard(*fim);
    std::vector<std::string> result;
    for (const auto& directive : fim->getScanDirectives()) {
      result.push_back(directive->getUuid());
    }
    return result;
  }
  bool hasKey(const std::string& key) {
    Vexlo::Settings::Lock lock(settings);
    return settings.hasKey(lock, "FIM", key);
  }
  // Declaration order matters: `settings` is built from `system`, and `layers` is built over
  // `settings`. Destruction runs in reverse, so the layers go while the settings still exist.
  FakeSystem system;
  TestAgentConfiguration settings{system};
  std::shared_ptr<FIM::FileConfiguration> fim;
  std::unique_ptr<ProgramLayers> layers;
};

class FileConfigurationTest : public ::testing::Test {
protected:
  vexlo_test::TempStateRoot root_;
  std::filesystem::path app_data_ = root_.path() / "appdata";
};

// With FIM1, FIM2 and FIM4 stored, reading stops at the missing FIM3, so the fourth is not loaded.
// The imported text sets no size limit, which makes 16384 the default.
TEST_F(FileConfigurationTest, ReadsUntilTheFirstGapAndKeepsTheStoreDirectory) {
  vexlo_test::importLocalText(kLocal + "\\FIM]\n" + regValue("FIM1", fileDirective(1)) +
                              regValue("FIM2", fileDirective(2)) +
                              regValue("FIM4", fileDirective(4)));
  Loaded loaded(app_data_);
  EXPECT_EQ(loaded.uuids(), (std::vector<std::string>{uuidOf(1), uuidOf(2)}));
  EXPECT_EQ(loaded.fim->getStoreDirectory(), app_data_ / "fim");
  EXPECT_EQ(loaded.fim->getSizeLimit(), 16384u);
  EXPECT_FALSE(loaded.fim->hasLocalAndGpoDirectives());
  boost::lock_guard<FIM::Configuration> guard(*loaded.fim);
  EXPECT_EQ(loaded.fim->getScanDirectives()[0]->getOrigin(), "LR");
}

// A list that starts at number 0 and holds a policy directive between local ones keeps every
// directive at its number across save and load.
TEST_F(FileConfigurationTest, SavingKeepsTheNumberingItWasReadWith) {
  vexlo_test::importLocalText(kLocal + "\\FIM]\n" + regValue("FIM0", fileDirective(1)) +
                              regValue("FIM2", fileDirective(3, 2)) + "\n");
  // The policy layer supplies number 1, between the local 0 and 2. Without it the list would end
  // after FIM0.
  vexlo_test::importRegText(kPolicy + "\\FIM]\n" + regValue("FIM1", fileDirective(2)) + "\n" +
                            kPolicy + "\\Certificate]\n\"DestinationCertPreference\"=\"ANY\"\n");
  const std::vector<std::string> all = {uuidOf(1), uuidOf(2), uuidOf(3)};
  {
    Loaded loaded(app_data_);
    EXPECT_EQ(loaded.uuids(), all);
    EXPECT_TRUE(loaded.fim->hasLocalAndGpoDirectives());
    ASSERT_TRUE(loaded.settings.save());
  }
  Loaded reloaded(app_data_);
  EXPECT_EQ(reloaded.uuids(), all);
  EXPECT_EQ(reloaded.settings.getSourceLocked("FIM", "FIM0"), "LR");
  EXPECT_EQ(reloaded.settings.getSourceLocked("FIM", "FIM1"), "AGP");
  // FIM2 was imported with state=2 and is written back with state=1. The missing FIM3 shows that
  // the list was not renumbered from 1, which would have moved its last entry there.
  EXPECT_EQ(reloaded.settings.getStringLocked("FIM", "FIM2"), fileDirective(3, 1));
  EXPECT_FALSE(reloaded.hasKey("FIM3"));
}

TEST_F(FileConfigurationTest, ListEditsReachTheSettingsWhenSaved) {
  vexlo_test::importLocalText(kLocal + "\\FIM]\n" + regValue("FIM1", fileDirective(1)) +
                              regValue("FIM2", fileDirective(2)) +
                              regValue("FIM3", fileDirective(3)));
  {
    Loaded loaded(app_data_);
    {
      boost::lock_guard<FIM::Configuration> guard(*loaded.fim);
      // The copy reports New although its text was stored with state=1. Adding it back under the
      // same uuid replaces the old entry instead of appending one, as the two uuids after the
      // reload show.
      auto edited = loaded.fim->getScanDirectiveCopy(uuidOf(2));
      ASSERT_TRUE(edited);
      EXPECT_EQ(edited->getState(), Vexlo::EntityState::New);
      edited->setSchedule(FIM::makeSchedule("@midnight"));
      loaded.fim->addScanDirective(edited);
      // Returns the zero-based position the directive had: 2 for the third of three.
      EXPECT_EQ(loaded.fim->removeScanDirective(uuidOf(3)), 2u);
      EXPECT_FALSE(loaded.fim->getScanDirectiveCopy(uuidOf(3)));
    }
    ASSERT_TRUE(loaded.settings.save());
  }
  Loaded reloaded(app_data_);
  EXPECT_EQ(reloaded.uuids(), (std::vector<std::string>{uuidOf(1), uuidOf(2)}));
  EXPECT_EQ(reloaded.settings.getStringLocked("FIM", "FIM2"),
            boost::replace_all_copy(fileDirective(2), "@hourly", "@midnight"));
  EXPECT_FALSE(reloaded.hasKey("FIM3"));
}

// A directive switched off in the settings stays off when a page edits it, and an active one
// stays active.
TEST_F(FileConfigurationTest, AnEditedDirectiveKeepsItsState) {
  vexlo_test::importLocalText(kLocal + "\\FIM]\n" + regValue("FIM1", fileDirective(1, 0)) +
                              regValue("FIM2", fileDirective(2)));
  {
    Loaded loaded(app_data_);
    {
      boost::lock_guard<FIM::Configuration> guard(*loaded.fim);
      // Covers one directive stored with state=0 and one with state=1, so a save that wrote the
      // same state for both would fail on one of them.
      for (int n : {1, 2}) {
        auto edited = loaded.fim->getScanDirectiveCopy(uuidOf(n));
        ASSERT_TRUE(edited);
        edited->setSchedule(FIM::makeSchedule("@midnight"));
        loaded.fim->addScanDirective(edited);
      }
    }
    ASSERT_TRUE(loaded.settings.save());
  }
  Loaded reloaded(app_data_);
  const auto stored = [&](int n) {
    return reloaded.settings.getStringLocked("FIM", "FIM" + std::to_string(n));
  };
  EXPECT_EQ(stored(1), boost::replace_all_copy(fileDirective(1, 0), "@hourly", "@midnight"));
  EXPECT_EQ(stored(2), boost::replace_all_copy(fileDirective(2), "@hourly", "@midnight"));
}

// A refused directive between good ones is named once with its reason, the directives after it
// load, and a save of the list leaves its text at its number.
TEST_F(FileConfigurationTest, ARefusedDirectiveIsNamedOnceAndTheOthersLoad) {
  // One way to spoil directive 2: `from` is replaced by `to` in its text, and `reason` must appear
  // in the log. Cases that leave out `then` expect directive 3 alone.
  struct Case {
    std::string name;
    std::string from;
    std::string to;
    std::string reason;
    // What loads once FIM1 is removed and the list saved.
    std::vector<std::string> then = {uuidOf(3)};
  };
  const std::vector<Case> cases = {
      {"FileFilter", "filefilter=\"*\"", "filefilter=\"a**\"", "two or more consecutive *"},
      {"Schedule", "@hourly", "CRON[1 2]", "invalid CRON schedule format"},
      {"SixFieldCron", "@hourly", "CRON(0 0 * * * *)", "More than five fields"},
      {"Type", "type=0", "type=7", "only file scan directives"},
      // A copied line that kept FIM1's uuid would scan into FIM1's store; once FIM1 is gone the
      // uuid is its own.
      {"Uuid", uuidOf(2), uuidOf(1), "is the uuid of FIM1; give it one", {uuidOf(3), uuidOf(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused = boost::replace_all_copy(fileDirective(2), c.from, c.to);
    // Guards the case itself: if `from` no longer occurred in the text, nothing would be replaced
    // and a good directive would be tested as a refused one.
    ASSERT_NE(refused, fileDirective(2));
    vexlo_test::importLocalText(kLocal + "\\FIM]\n" + regValue("FIM1", fileDirective(1)) +
                                regValue("FIM2", refused) + regValue("FIM3", fileDirective(3)));
    // Set up before the load so that it records the load's messages, and made anew for each case
    // so that the count starts at zero.
    vexlo_test::LogCapture capture;
    {
      Loaded loaded(app_data_);
      EXPECT_EQ(loaded.uuids(), (std::vector<std::string>{uuidOf(1), uuidOf(3)}));
      std::size_t named = 0;
      for (const auto& record : capture.records()) {
        // Adds 1 only when the same record holds both the directive's name and the reason, so two
        // separate messages do not count.
        named += record.message.find("Invalid scan directive FIM2") != std::string::npos &&
                 record.message.find(c.reason) != std::string::npos;
      }
      // The lambda is called on the spot to list the captured log; the macro evaluates it only
      // when the check fails.
      EXPECT_EQ(named, 1u) << [&] {
        std::string all;
        for (const auto& r : capture.records()) all += r.line + "\n";
        return all;
      }();
      {
        boost::lock_guard<FIM::Configuration> guard(*loaded.fim);
        EXPECT_EQ(loaded.fim->removeScanDirective(uuidOf(1)), 0u);
      }
      ASSERT_TRUE(loaded.settings.save());
    }
    Loaded reloaded(app_data_);
    // In the Uuid case the refused text loads this time, as its uuid is now unique. It is still
    // FIM2 but comes second, so directive 3 was saved under a lower number.
    EXPECT_EQ(reloaded.uuids(), c.then);
    EXPECT_EQ(reloaded.settings.getStringLocked("FIM", "FIM2"), refused);
  }
}

// create() returns a base pointer, hence the cast. The copy must carry the directory over, with
// "rim" appended once and not again.
TEST(RegistryConfiguration, CopiesKeepTheirStoreDirectory) {
  FIM::RegistryConfiguration registry("/state/appdata");
  EXPECT_EQ(registry.getStoreDirectory(), std::filesystem::path("/state/appdata/rim"));
  const auto copy = std::dynamic_pointer_cast<FIM::RegistryConfiguration>(registry.create());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->getStoreDirectory(), registry.getStoreDirectory());
  EXPECT_EQ(copy->getSettingsVersion(), 5000);
}

}  // namespace
