/*
 * Checks how a watch directive turns a directory filter and a file filter into a base directory,
 * two regular expressions and feature bits, and how agent entities copy their identity and state.
 * setFilters does the derivation and writes the adjusted filters and bits back, so its results can
 * be fed in again; several tests do exactly that. The expected expressions are built with the same
 * glob translation the program offers, and a separate test matches real paths against them. The
 * entity tests at the end are independent of the directive.
 */
#include "vexlo/settings/file_watch_directive.h"

#include <cstdint>
#include <string>
#include <vector>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/agent_entity.h"

namespace {

using namespace Vexlo::FeatureBits;

// The first three fields are the input of setFilters; the others are what the getters must give
// afterwards. The single-file answer has no field because it must equal fixed_directory and
// simple_file together.
struct DerivationCase {
  std::string dir_filter;
  std::string file_filter;
  std::uint32_t features;  // given by the user
  std::string base_directory;
  std::string dir_filter_after;
  std::string file_filter_after;
  std::string dir_glob;  // the directory expression is the anchored glob of this text
  std::uint32_t features_after;
  bool fixed_directory;
  bool simple_file;
};

// Using globToRegex for the expected value means the table checks which text is turned into an
// expression, not how the translation itself is done.
std::string glob(const std::string& text) { return Vexlo::globToRegex(text, false); }

TEST(FileWatchDirective, DerivesTheSelectionOfEachKindOfFilter) {
  const std::vector<DerivationCase> cases = {
      {"/logs/app.log", "", 0, "/logs", "/logs", "app.log", "/logs", 0, true, true},
      {"/logs", "", 0, "/logs", "/logs", "*%*.*", "/logs", kDateBased, true, false},
      {"/logs/*", "*.log", 0, "/logs", "/logs/*", "*.log", "/logs/*", kRecursive, false, false},
      {"/logs/*/app.log", "", 0, "/logs", "/logs/*", "app.log", "/logs/*",
       kWildcardDirectory | kWildcardComponent, false, true},
      {"/logs/*/web", "*.log", 0, "/logs", "/logs/*/web", "*.log", "/logs/*/web",
       kWildcardDirectory | kWildcardComponent, false, false},
      {"/inetpub/logs/LogFiles/W3SVC1", "u_ex%y%m%d.log", 0, "/inetpub/logs/LogFiles/W3SVC1",
       "/inetpub/logs/LogFiles/W3SVC1", "u_ex%y%m%d.log", "/inetpub/logs/LogFiles/W3SVC1",
       kDateBased, true, false},
      // Doubled separators are collapsed before the path is taken apart.
      {"//logs//app.log", "", 0, "/logs", "/logs", "app.log", "/logs", 0, true, true},
      // A bare file name is looked for in the root.
      {"app.log", "", 0, "/", "/", "app.log", "/", 0, true, true},
      {"/logs/%Y/app.log", "", 0, "/logs", "/logs", "app.log", "/logs", kDatedComponent, true,
       true},
      {"/logs/app*", "", 0, "/logs", "/logs/app*", "*%*.*", "/logs/app*", kDateBased, false,
       false},
      {"/logs/a*b", "x.log", 0, "/logs", "/logs/a*b", "x.log", "/logs", 0, false, true},
      {"/logs/u_ex%", "", 0, "/logs", "/logs/u_ex%", "*%*.*", "/logs/u_ex%", kDateBased, false,
       false},
      {"/logs/", "app.log", 0, "/logs", "/logs/", "app.log", "/logs", 0, true, true},
      {"/", "*.log", 0, "/", "/", "*.log", "/", 0, true, false},
      // The user's bits survive; an earlier derivation's bits are read back with the text.
      {"/logs/*", "*.log", kKeepComments | kWildcardDirectory | kWildcardComponent, "/logs",
       "/logs/*", "*.log", "/logs/*",
       kKeepComments | kWildcardDirectory | kWildcardComponent | kRecursive, false, false},
      // A backslash is an ordinary character of a name here, never a separator.
      {"/logs/a\\b.log", "", 0, "/logs", "/logs", "a\\b.log", "/logs", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir_filter + " | " + c.file_filter);
    Vexlo::FileWatchDirective directive;
    directive.setFilters(c.features, c.dir_filter, c.file_filter);
    EXPECT_EQ(directive.getBaseDirectory(), c.base_directory);
    EXPECT_EQ(directive.getDirFilter(), c.dir_filter_after);
    EXPECT_EQ(directive.getFileFilter(), c.file_filter_after);
    EXPECT_EQ(directive.getDirRegex(), glob(c.dir_glob));
    EXPECT_EQ(directive.getFileRegex(), glob(c.file_filter_after));
    EXPECT_EQ(directive.getFeatures(), c.features_after);
    EXPECT_EQ(directive.isFixedDirectory(), c.fixed_directory);
    EXPECT_EQ(directive.isSimpleFile(), c.simple_file);
    EXPECT_EQ(directive.isSingleFile(), c.fixed_directory && c.simple_file);

    // Deriving again from what was written back gives the same walk.
    Vexlo::FileWatchDirective again;
    again.setFilters(directive.getFeatures(), directive.getDirFilter(),
                     directive.getFileFilter());
    EXPECT_EQ(again.getBaseDirectory(), directive.getBaseDirectory());
    EXPECT_EQ(again.getFileRegex(), directive.getFileRegex());
  }
}

TEST(FileWatchDirective, ExpressionsMatchThePathsOfTheWalk) {
  Vexlo::FileWatchDirective directive;
  directive.setFilters(0, "/var/log/*/app.log", "");
  // regex_match needs the whole text to match. "/var/logs" fails because the expression wants a
  // separator after "log", and "appxlog" fails because the dot of the filter is taken literally.
  const boost::regex dirs(directive.getDirRegex());
  EXPECT_TRUE(boost::regex_match(std::string("/var/log/web"), dirs));
  EXPECT_FALSE(boost::regex_match(std::string("/var/logs"), dirs));
  const boost::regex files(directive.getFileRegex());
  EXPECT_TRUE(boost::regex_match(std::string("app.log"), files));
  EXPECT_FALSE(boost::regex_match(std::string("appxlog"), files));
}

TEST(FileWatchDirective, RederivingAWildcardDirectoryMakesItRecursive) {
  Vexlo::FileWatchDirective first;
  first.setFilters(0, "/logs/*/app.log", "");
  ASSERT_EQ(first.getFeatures(), kWildcardDirectory | kWildcardComponent);
  Vexlo::FileWatchDirective second;
  second.setFilters(first.getFeatures(), first.getDirFilter(), first.getFileFilter());
  EXPECT_EQ(second.getFeatures(), kWildcardDirectory | kWildcardComponent | kRecursive);
  EXPECT_EQ(second.getDirRegex(), first.getDirRegex());
}

// With no directory to start from, both expressions become "^$", which matches only an empty name,
// so no real file is selected. The given file filter is still stored.
TEST(FileWatchDirective, EmptyDirectoryFilterDerivesNothingAndSaysSo) {
  vexlo_test::LogCapture capture;
  Vexlo::log::setLevels("9");
  Vexlo::FileWatchDirective directive;
  directive.setFilters(kKeepComments, "", "*.log");
  EXPECT_TRUE(capture.contains("No log file or directory specified"));
  EXPECT_EQ(directive.getDirRegex(), "^$");
  EXPECT_EQ(directive.getFileRegex(), "^$");
  EXPECT_EQ(directive.getFileFilter(), "*.log");
  EXPECT_EQ(directive.getBaseDirectory(), "");
  // The log levels outlive this test, so they are put back for the tests that follow.
  Vexlo::log::resetLevelsForTest();
}

TEST(FileWatchDirective, ResetKeepsTheBaseDirectoryAndConstructionFromAPathDerives) {
  Vexlo::FileWatchDirective directive("/srv/logs/app.log");
  EXPECT_EQ(directive.getBaseDirectory(), "/srv/logs");
  EXPECT_TRUE(directive.isSingleFile());
  // reset clears the filters and bits and returns the expressions to "^$", but the base directory
  // stays. A caller cannot take an empty base directory as the sign of a reset directive.
  directive.reset();
  EXPECT_EQ(directive.getBaseDirectory(), "/srv/logs");
  EXPECT_EQ(directive.getDirFilter(), "");
  EXPECT_EQ(directive.getFeatures(), 0u);
  EXPECT_EQ(directive.getDirRegex(), "^$");
  EXPECT_FALSE(directive.isSingleFile());
}

TEST(AgentEntity, CopiesKeepIdentityAndOriginButStartNew) {
  Vexlo::AgentEntity entity;
  // A new entity gets its identifier on construction: lower-case hex digits in groups of 8, 4, 4,
  // 4 and 12. The later comparison of two fresh entities shows that they do not share one.
  EXPECT_TRUE(boost::regex_match(
      entity.getUuid(),
      boost::regex("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")));
  EXPECT_EQ(entity.getState(), Vexlo::EntityState::New);
  EXPECT_EQ(entity.getOrigin(), "");
  EXPECT_FALSE(entity.isReadOnly());
  EXPECT_NE(Vexlo::AgentEntity().getUuid(), entity.getUuid());

  entity.setOrigin("SGP");
  entity.setReadOnly(true);
  // The source gets a state other than New, so that the copy being New proves the state was reset
  // and not carried over.
  entity.setState(Vexlo::EntityState::Off);
  const Vexlo::AgentEntity copy(entity);
  EXPECT_EQ(copy.getUuid(), entity.getUuid());
  EXPECT_EQ(copy.getOrigin(), "SGP");
  EXPECT_TRUE(copy.isReadOnly());
  EXPECT_EQ(copy.getState(), Vexlo::EntityState::New);

  Vexlo::AgentEntity assigned;
  // The target also starts with another state. After assignment it must be neither its own Active
  // nor the source's Off.
  assigned.setState(Vexlo::EntityState::Active);
  assigned = entity;
  EXPECT_EQ(assigned.getUuid(), entity.getUuid());
  EXPECT_EQ(assigned.getState(), Vexlo::EntityState::New);
}

// Only 0 and 1 select Off and Active. Other numbers, such as 7 or -1, fall back to New instead of
// being refused.
TEST(AgentEntity, ReadsStoredStateDigits) {
  EXPECT_EQ(Vexlo::entityStateFromNumber(0), Vexlo::EntityState::Off);
  EXPECT_EQ(Vexlo::entityStateFromNumber(1), Vexlo::EntityState::Active);
  EXPECT_EQ(Vexlo::entityStateFromNumber(2), Vexlo::EntityState::New);
  EXPECT_EQ(Vexlo::entityStateFromNumber(7), Vexlo::EntityState::New);
  EXPECT_EQ(Vexlo::entityStateFromNumber(-1), Vexlo::EntityState::New);
}

}  // namespace
