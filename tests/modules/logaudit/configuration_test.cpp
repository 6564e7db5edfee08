/*
 * Checks how the two numbered lists of the log module, watches and filters, come through loading,
 * editing, saving and an upgrade from the older layout. The usual path is to import registry text
 * into a temporary state root, build a Loaded to read it, call save(), then build a second Loaded
 * on the same root to see what was really stored. Entries are told apart by uuid, so comparing
 * uuid lists shows which entries loaded and in what order. The lists are read and edited under a
 * lock_guard on the configuration.
 */
#include "logaudit/configuration.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/thread/lock_guard.hpp>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "vexlo/settings/settings_layer.h"
#include "vexloshared/vexlo/settings/registry_fixture.h"
#include "vexloshared/vexlo/settings/settings_fixture.h"
#include "vexloshared/vexlo/settings/test_agent_configuration.h"

namespace {

using vexlo_test::FakeSystem;
using vexlo_test::ProgramLayers;
using vexlo_test::TestAgentConfiguration;

const std::string kLocal = vexlo_test::kLocalKey;
// The bracket is left open on purpose of use: callers append a section and close it, as in kPolicy
// + "\\Filter]\n". kLocal is used the same way.
const std::string kPolicy = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Quorvane\\VexloWEC\\5.0.0.0";

// Distinct numbers give distinct uuids, and n can be read off the end: 7 gives a last group of
// 000000000007.
std::string uuidOf(int n) { return "00000000-0000-4000-8000-00000000000" + std::to_string(n); }

// The text comes from toString(), so the tests store what the program itself would write. The
// number n appears in both the path and the uuid.
std::string directiveText(int n) {
  LogAudit::WatchDirective directive;
  directive.set(0, {0, ""}, {0, "1"}, {0, "1"}, "/var/log/app" + std::to_string(n), "*.log");
  directive.setState(Vexlo::EntityState::Active);
  directive.setUuid(uuidOf(n));
  return directive.toString();
}

std::string filterText(int n) {
  LogAudit::Filter filter;
  filter.setMatch("error " + std::to_string(n) + "*", false);
  filter.setState(Vexlo::EntityState::Active);
  filter.setUuid(uuidOf(n));
  return filter.toString();
}

// Works on the serialized text and relies on it containing "state=1"; an entry without that text
// would come back unchanged and still active.
std::string switchedOff(const std::string& entry) {
  return boost::replace_all_copy(entry, "state=1", "state=0");
}

std::string regValue(const std::string& name, const std::string& value) {
  // Backslashes must be doubled before quotes are escaped. In the other order the backslash added
  // for a quote would be doubled too, and the quote would then end the value early.
  std::string escaped = boost::replace_all_copy(value, "\\", "\\\\");
  boost::replace_all(escaped, "\"", "\\\"");
  return "\"" + name + "\"=\"" + escaped + "\"\n";
}

// The agent settings over the program's layers, with the log module registered.
struct Loaded {
  Loaded() : logs(std::make_shared<LogAudit::Configuration>()) {
    // The module has to be registered before load(), since load() is what fills its lists.
    settings.addModuleConfiguration("LogAudit", logs);
    layers = std::make_unique<ProgramLayers>(settings);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed load
    // is recorded and the test goes on.
    EXPECT_TRUE(settings.load(0));
  }
  // Takes no lock itself; the caller must hold the configuration's lock while the list is walked.
  // Being static, it also serves the test that has a bare Configuration and no Loaded.
  template <class List>
  static std::vector<std::string> uuids(const List& list) {
    std::vector<std::string> result;
    for (const auto& entry : list) {
      result.push_back(entry->getUuid());
    }
    return result;
  }
  // Returns copies of the uuids, so the result stays usable after the guard is released.
  std::vector<std::string> directiveUuids() {
    boost::lock_guard<LogAudit::Configuration> guard(*logs);
    return uuids(logs->getWatchDirectives());
  }
  std::vector<std::string> filterUuids() {
    boost::lock_guard<LogAudit::Configuration> guard(*logs);
    return uuids(logs->getFilters());
  }
  bool hasKey(const std::string& section, const std::string& key) {
    Vexlo::Settings::Lock lock(settings);
    return settings.hasKey(lock, section, key);
  }
  // Declaration order matters: settings is built from system, and layers from settings, so layers
  // is destroyed first and system last.
  FakeSystem system;
  TestAgentConfiguration settings{system};
  std::shared_ptr<LogAudit::Configuration> logs;
  std::unique_ptr<ProgramLayers> layers;
};

class LogConfigurationTest : public testing::Test {
 protected:
  vexlo_test::TempStateRoot root_;
};

TEST_F(LogConfigurationTest, LoadsBothListsUpToTheFirstMissingNumber) {
  // Log3 is left out, so reading stops after Log2 and the entry at Log4 is not loaded.
  vexlo_test::importLocalText(kLocal + "\\Log]\n" + regValue("Log1", directiveText(1)) +
                              regValue("Log2", directiveText(2)) +
                              regValue("Log4", directiveText(4)) + "\n" + kLocal + "\\Filter]\n" +
                              regValue("Filter1", filterText(5)) + "\n");
  Loaded loaded;
  EXPECT_EQ(loaded.directiveUuids(), (std::vector<std::string>{uuidOf(1), uuidOf(2)}));
  EXPECT_EQ(loaded.filterUuids(), (std::vector<std::string>{uuidOf(5)}));
  // None of these values is in the imported text, so the checks show what applies when nothing is
  // stored.
  EXPECT_EQ(loaded.logs->getSizeLimit(), 16384);
  EXPECT_TRUE(loaded.logs->isFileCheckPast());
  EXPECT_FALSE(loaded.logs->isIisLogFlush());
  EXPECT_FALSE(loaded.logs->hasLocalAndGpoFilters());
  // Taken only now because directiveUuids() and filterUuids() above lock the same configuration
  // themselves.
  boost::lock_guard<LogAudit::Configuration> guard(*loaded.logs);
  EXPECT_EQ(loaded.logs->getWatchDirectives()[0]->getOrigin(), "LR");
}

// Malformed watches and filters between good ones: every good one loads, every bad one is named
// once with its reason, and a save leaves the bad texts at their numbers.
TEST_F(LogConfigurationTest, AMalformedEntryIsNamedAndSkippedAndTheOthersLoad) {
  using Bad = std::vector<std::pair<std::string, std::string>>;  // text, reason
  // One row describes one list. The member pointers let the same loop body load, edit and check
  // watches and filters through their own methods.
  struct List {
    std::string section;
    std::string (*good)(int);
    std::vector<std::string> (Loaded::*uuids)();
    std::size_t (LogAudit::Configuration::*remove)(const std::string&);
    std::string named;  // the warning's start, before the value's name
    Bad bad;
  };
  // Each bad text is good entry 1 with one replacement. It therefore also carries the uuid of
  // entry 1, but the expected reason must be the one for the changed field.
  const auto watch = [](const std::string& from, const std::string& to) {
    return boost::replace_all_copy(directiveText(1), from, to);
  };
  const auto filter = [](const std::string& from, const std::string& to) {
    return boost::replace_all_copy(filterText(1), from, to);
  };
  const std::vector<List> lists = {
      {"Log",
       directiveText,
       &Loaded::directiveUuids,
       &LogAudit::Configuration::removeWatchDirective,
       "Invalid directive ",
       {
           {"not a directive", "No match"},
           {watch("logtype=0", "logtype=999"), "Log type 999"},
           {watch("watchtype=0", "watchtype=9"), "Watch type 9"},
           {watch("linetype=0lineval=\"1\"", "linetype=1lineval=\"abc\""),
            "\"abc\" is not a number"},
           {watch("linetype=0lineval=\"1\"", "linetype=1lineval=\"0\""),
            "\"0\" is not a number"},
           {watch("linetype=0lineval=\"1\"", "linetype=1lineval=\"99999999999999999999\""),
            "\"99999999999999999999\" is not a number"},
           // A copied line that kept the uuid of Log3 (good entry 1): it would share its
           // positions, and the page's Delete of one would remove the other.
           {watch("/var/log/app1", "/var/log/copied"), "is the uuid of Log3; give it one"},
       }},
      {"Filter",
       filterText,
       &Loaded::filterUuids,
       &LogAudit::Configuration::removeFilter,
       "Invalid filter ",
       {
           {"not a filter", "No match"},
           {filter("match=\"error 1*\"regex=0", "match=\"(\"regex=1"),
            "Failed to compile regular expression: ("},
           {filter("regex=0", "regex=99999999999999999999999"), "the regex flag is out of range"},
           {filter("error 1*", "copied*"), "is the uuid of Filter3; give it one"},
       }},
  };
  for (const List& list : lists) {
    SCOPED_TRACE(list.section);
    vexlo_test::TempStateRoot root;
    std::string stored = kLocal + "\\" + list.section + "]\n";
    std::vector<std::string> good;
    int number = 1;
    // Good entry i goes to number 2i+1 and bad entry i to 2i+2. For i = 1 these are Log3 and Log4,
    // which is why the duplicate uuid is reported as that of Log3 or Filter3.
    for (std::size_t i = 0; i < list.bad.size(); ++i) {
      stored += regValue(list.section + std::to_string(number++), list.good(static_cast<int>(i)));
      good.push_back(uuidOf(static_cast<int>(i)));
      stored += regValue(list.section + std::to_string(number++), list.bad[i].first);
    }
    // A good entry after the last bad one shows that loading goes on past it. The number 9 is
    // larger than any index used in the loop, so its uuid is new.
    stored += regValue(list.section + std::to_string(number), list.good(9));
    good.push_back(uuidOf(9));
    vexlo_test::importLocalText(stored + "\n");

    // Must exist before Loaded is built, because the warnings are logged during the load.
    vexlo_test::LogCapture capture;
    {
      Loaded loaded;
      EXPECT_EQ((loaded.*list.uuids)(), good);
      for (std::size_t i = 0; i < list.bad.size(); ++i) {
        const std::string key = list.section + std::to_string(2 * i + 2);
        SCOPED_TRACE(key);
        std::size_t named = 0;
        for (const auto& record : capture.records()) {
          // One record has to hold both the value's name and its reason. The colon ends the name,
          // so a longer number with the same first digits cannot match.
          named += record.message.find(list.named + key + ":") != std::string::npos &&
                   record.message.find(list.bad[i].second) != std::string::npos;
        }
        // Exactly one: zero would mean the entry was dropped silently, two that it was reported
        // again.
        EXPECT_EQ(named, 1u);
      }
      // An edit of the list writes the good ones around the bad texts.
      {
        boost::lock_guard<LogAudit::Configuration> guard(*loaded.logs);
        // The return value is the position the entry had, here 0 for the first good one. The inner
        // scope releases the lock before save().
        ASSERT_EQ(((*loaded.logs).*list.remove)(uuidOf(0)), 0u);
      }
      ASSERT_TRUE(loaded.settings.save());
    }
    Loaded reloaded;
    // Only the removed entry may be gone after the reload. The bad texts must still be at their
    // even numbers, although the good list around them is now one shorter.
    good.erase(good.begin());
    EXPECT_EQ((reloaded.*list.uuids)(), good);
    for (std::size_t i = 0; i < list.bad.size(); ++i) {
      EXPECT_EQ(reloaded.settings.getStringLocked(list.section,
                                                  list.section + std::to_string(2 * i + 2)),
                list.bad[i].first);
    }
  }
}

// A damaged first watch (a document cut short while copied, a hand edit) among current ones does
// not make the list one of the older layout: converting it as such would drop every watch.
TEST_F(LogConfigurationTest, AMalformedFirstWatchLeavesTheOthersInForce) {
  const std::string first = directiveText(0);
  const std::string damaged[] = {
      first.substr(0, first.find("dirfilter=")),  // cut short
      first.substr(0, first.find("/log/")),        // cut inside a quoted field
      "not a directive",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    vexlo_test::TempStateRoot root;
    std::string stored = kLocal + "\\Log]\n" + regValue("Log1", text);
    std::vector<std::string> good;
    // Good entry n is stored at number n+1, so Log1 holds the damaged text and the good ones fill
    // Log2 to Log501.
    for (int n = 1; n <= 500; ++n) {
      stored += regValue("Log" + std::to_string(n + 1), directiveText(n));
      good.push_back(uuidOf(n));
    }
    vexlo_test::importLocalText(stored + "\n");
    {
      Loaded loaded;
      EXPECT_EQ(loaded.directiveUuids(), good);
      ASSERT_TRUE(loaded.settings.save());
    }
    Loaded reloaded;
    EXPECT_EQ(reloaded.directiveUuids(), good);
    Vexlo::Settings::Lock lock(reloaded.settings);
    // The fallback text makes a missing Log1 fail as a readable mismatch. The damaged text must be
    // stored unchanged even though it was never loaded as a watch.
    EXPECT_EQ(reloaded.settings.getOptionalString(lock, "Log", "Log1").value_or("<none>"), text);
  }
}

TEST_F(LogConfigurationTest, WithoutFiltersTheDefaultFilterIsAddedAndSaved) {
  std::string uuid;
  {
    Loaded loaded;
    boost::lock_guard<LogAudit::Configuration> guard(*loaded.logs);
    // Nothing was imported, so the single filter is the one added by the load itself; it keeps
    // whatever text it is given.
    ASSERT_EQ(loaded.logs->getFilters().size(), 1u);
    const auto& filter = *loaded.logs->getFilters()[0];
    EXPECT_EQ(filter.getMatchText(), "*");
    EXPECT_EQ(filter.getCriticalities(), (LogAudit::Filter::Criticalities{1, 6, 6, 6, 3, 3}));
    EXPECT_EQ(filter.match("anything at all"), LogAudit::Filter::kKept);
    uuid = filter.getUuid();
  }
  {
    Loaded loaded;
    ASSERT_TRUE(loaded.settings.save());
  }
  Loaded reloaded;
  EXPECT_TRUE(reloaded.hasKey("Filter", "Filter1"));
  // Still one: the saved filter is read back and no second default is added beside it.
  EXPECT_EQ(reloaded.filterUuids().size(), 1u);
}

TEST_F(LogConfigurationTest, PolicyFiltersReplaceTheLocalOnesAndAreNeverWrittenLocally) {
  vexlo_test::importLocalText(kLocal + "\\Filter]\n" + regValue("Filter1", filterText(1)) +
                              regValue("Filter2", filterText(2)) + "\n");
  vexlo_test::importRegText(kPolicy + "\\Filter]\n" + regValue("Filter1", filterText(3)) + "\n" +
                            kPolicy + "\\Certificate]\n\"DestinationCertPreference\"=\"ANY\"\n");
  {
    Loaded loaded;
    // Only uuid 3 is in force. The policy list replaces local entries 1 and 2 as a whole and is
    // not merged with them by number.
    EXPECT_EQ(loaded.filterUuids(), (std::vector<std::string>{uuidOf(3)}));
    EXPECT_TRUE(loaded.logs->hasLocalAndGpoFilters());
    ASSERT_TRUE(loaded.settings.save());
  }
  Loaded reloaded;
  EXPECT_EQ(reloaded.filterUuids(), (std::vector<std::string>{uuidOf(3)}));
}

// A list that starts at number 0 is written back from 0: the next load reads every entry once.
TEST_F(LogConfigurationTest, ListReadFromNumberZeroIsNotDuplicatedBySaving) {
  vexlo_test::importLocalText(kLocal + "\\Log]\n" + regValue("Log0", directiveText(1)) +
                              regValue("Log1", directiveText(2)) + "\n" + kLocal + "\\Filter]\n" +
                              regValue("Filter0", filterText(3)) + "\n");
  {
    Loaded loaded;
    ASSERT_TRUE(loaded.settings.save());
  }
  Loaded reloaded;
  EXPECT_EQ(reloaded.directiveUuids(), (std::vector<std::string>{uuidOf(1), uuidOf(2)}));
  EXPECT_EQ(reloaded.filterUuids(), (std::vector<std::string>{uuidOf(3)}));
  // Had saving renumbered from 1, Log1 and Log2 would hold the two entries while the old Log0
  // remained, and the next load would read three. The absence of Log2 and Filter1 rules that out.
  EXPECT_FALSE(reloaded.hasKey("Log", "Log2"));
  EXPECT_FALSE(reloaded.hasKey("Filter", "Filter1"));
}

TEST(LogConfiguration, ListEditsKeepPositions) {
  LogAudit::Configuration configuration;
  boost::lock_guard<LogAudit::Configuration> guard(configuration);
  for (int n = 1; n <= 3; ++n) {
    auto filter = std::make_shared<LogAudit::Filter>();
    filter->setUuid(uuidOf(n));
    configuration.addFilter(filter);
  }
  auto replacement = std::make_shared<LogAudit::Filter>();
  replacement->setUuid(uuidOf(2));
  replacement->setMatch("replaced", false);
  // The uuid is already in the list, so the filter takes the place of the old one at index 1
  // instead of being appended.
  configuration.addFilter(replacement);
  EXPECT_EQ(configuration.getFilters()[1]->getMatchText(), "replaced");
  // Moving 3 up turns 1, 2, 3 into 1, 3, 2. The move of the unknown uuid 9 changes nothing.
  configuration.moveFilterUp(uuidOf(3));
  configuration.moveFilterDown(uuidOf(9));
  EXPECT_EQ(Loaded::uuids(configuration.getFilters()),
            (std::vector<std::string>{uuidOf(1), uuidOf(3), uuidOf(2)}));
  // An unknown uuid gives the list size, 3 here, and removes nothing; a known one gives the index
  // it had. Callers can therefore compare the result with the size to detect a miss.
  EXPECT_EQ(configuration.removeFilter(uuidOf(9)), 3u);
  EXPECT_EQ(configuration.removeFilter(uuidOf(1)), 0u);
  const auto copy = configuration.getFilterCopy(uuidOf(2));
  ASSERT_TRUE(copy);
  // A copy is always handed out here as New, though it keeps the uuid and the match text, so
  // adding it back finds the entry it came from.
  EXPECT_EQ(copy->getState(), Vexlo::EntityState::New);
  EXPECT_EQ(copy->getMatchText(), "replaced");
}

// The pages edit a copy (state New) and put it back in place of the entry: an entry switched off
// in the settings stays off, and an active one stays active, whatever field the edit changed.
TEST_F(LogConfigurationTest, AnEditedEntryKeepsItsState) {
  using Vexlo::EntityState;
  // Each list gets one entry that is off and one that is active, so keeping the state cannot be
  // confused with setting a fixed one.
  vexlo_test::importLocalText(
      kLocal + "\\Log]\n" + regValue("Log1", switchedOff(directiveText(1))) +
      regValue("Log2", directiveText(2)) + "\n" + kLocal + "\\Filter]\n" +
      regValue("Filter1", switchedOff(filterText(3))) + regValue("Filter2", filterText(4)) + "\n");
  {
    Loaded loaded;
    {
      boost::lock_guard<LogAudit::Configuration> guard(*loaded.logs);
      for (int n : {1, 2}) {
        auto watch = loaded.logs->getWatchDirectiveCopy(uuidOf(n));
        ASSERT_TRUE(watch);
        watch->set(0, {0, ""}, {0, "1"}, {0, "1"}, "/var/log/edited" + std::to_string(n), "*.txt");
        // The copy is New at this point. Adding it back must take over the state of the entry it
        // replaces, Off for 1 and Active for 2.
        loaded.logs->addWatchDirective(watch);
      }
      for (int n : {3, 4}) {
        auto filter = loaded.logs->getFilterCopy(uuidOf(n));
        ASSERT_TRUE(filter);
        filter->setMatch("edited " + std::to_string(n), false);
        loaded.logs->addFilter(filter);
      }
      // The driver reads an active watch with its new settings at once, and never an off one.
      EXPECT_EQ(loaded.logs->getWatchDirectives()[0]->getState(), EntityState::Off);
      EXPECT_EQ(loaded.logs->getWatchDirectives()[1]->getState(), EntityState::Active);
    }
    ASSERT_TRUE(loaded.settings.save());
  }
  Loaded reloaded;
  // Held to the end of the test, because watches and filters below are references into the
  // configuration's own lists.
  boost::lock_guard<LogAudit::Configuration> guard(*reloaded.logs);
  const auto& watches = reloaded.logs->getWatchDirectives();
  const auto& filters = reloaded.logs->getFilters();
  ASSERT_EQ(watches.size(), 2u);
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(watches[0]->getDirFilter(), "/var/log/edited1");
  EXPECT_EQ(watches[0]->getState(), EntityState::Off);
  EXPECT_EQ(watches[1]->getState(), EntityState::Active);
  EXPECT_EQ(filters[0]->getMatchText(), "edited 3");
  EXPECT_EQ(filters[0]->getState(), EntityState::Off);
  EXPECT_EQ(filters[1]->getState(), EntityState::Active);
}

// The older layout: directive lines of fields joined by "|" (or a bare path) under Log0, Log1,
// ..., and filters "*pattern*" TAB digit.
TEST(LogConfigurationUpgrade, OlderEntriesBecomeCurrentDirectivesAndFilters) {
  // The bare path in Log0 points to a directory that really exists while the upgrade runs.
  vexlo_test::TempDir existing;
  boost::property_tree::ptree defaults;
  Vexlo::PTreeSource source;
  Vexlo::SettingsLayer layer(defaults, source,
                             vexlo_test::settingsTree({
                                 {"Log", "Log0", existing.path().string()},
                                 {"Log", "Log1", "ApacheLog|/var/log/httpd|access*.log|1|2"},
                                 {"Log", "Log2", "IISWebLog|/var/log/iis|u_ex*.log|0|1"},
                                 {"Log", "LogMulti2", "3"},
                                 {"Filter", "Objective0", "*failed login*\t0"},
                                 {"Filter", "Objective1", "*debug*\t1"},
                             }),
                             false, false);
  LogAudit::Configuration configuration;
  // The return value is the version the layer has reached. The upgrade rewrites the layer in
  // place, and the checks below read the new entries from it.
  EXPECT_EQ(configuration.upgradeLayer(4000, layer), 5000);

  // The lambda returns a value, so it can only use EXPECT; the ASSERT_TRUE after the three calls
  // stops the test before a null result is dereferenced.
  const auto directive = [&](const std::string& key) {
    std::string error;
    auto parsed = LogAudit::WatchDirective::fromText(layer.getString("Log", key), error);
    EXPECT_TRUE(parsed) << key << ": " << error;
    return parsed;
  };
  // Numbers move up by one: the old Log0, Log1 and Log2 are now Log1, Log2 and Log3.
  const auto bare = directive("Log1");
  const auto apache = directive("Log2");
  const auto iis = directive("Log3");
  ASSERT_TRUE(bare && apache && iis);
  EXPECT_EQ(bare->getDirFilter(), existing.path().string());
  // A bare path becomes a New watch, while the line with fields joined by "|" becomes an Active
  // one.
  EXPECT_EQ(bare->getState(), Vexlo::EntityState::New);
  EXPECT_EQ(apache->getLogType().first, 1);
  EXPECT_EQ(apache->getDirFilter(), "/var/log/httpd");
  EXPECT_EQ(apache->getFileFilter(), "access*.log");
  EXPECT_EQ(apache->getWatchType().first, LogAudit::WatchDirective::kAll);
  EXPECT_NE(apache->getFeatures() & Vexlo::FeatureBits::kKeepComments, 0u);
  EXPECT_EQ(apache->getState(), Vexlo::EntityState::Active);
  EXPECT_EQ(iis->getWatchType().first, LogAudit::WatchDirective::kFirst);
  // LogMulti2 belongs to the old Log2 by its number; its value 3 ends up in the line type of that
  // watch, now at Log3.
  EXPECT_EQ(iis->getLineType(), (LogAudit::WatchDirective::Pair{1, "3"}));
  // The old keys must go. A list may start at number 0, so a Log0 left behind would be read again
  // as an entry.
  EXPECT_FALSE(layer.getOptionalString("Log", "Log0"));
  EXPECT_FALSE(layer.getOptionalString("Log", "LogMulti2"));

  std::string error;
  const auto include = LogAudit::Filter::fromText(layer.getString("Filter", "Filter1"), "5", error);
  const auto exclude = LogAudit::Filter::fromText(layer.getString("Filter", "Filter2"), "5", error);
  ASSERT_TRUE(include && exclude) << error;
  // The digit after the tab picks the match type: 0 gives an include filter and 1 an exclude
  // filter. Objective0 and Objective1 become Filter1 and Filter2.
  EXPECT_EQ(include->getMatchType(), LogAudit::Filter::kInclude);
  EXPECT_EQ(include->match("12:00 failed login for bob"), LogAudit::Filter::kKept);
  EXPECT_EQ(exclude->getMatchType(), LogAudit::Filter::kExclude);
  EXPECT_FALSE(layer.getOptionalString("Filter", "Objective0"));
}

}  // namespace
