/*
 * Checks how file and registry scan directives are read from their one-line text and written back
 * to it. Two builders put the texts together, and tables of cases vary them; the texts go through
 * parse, whose refusals are exceptions, or assignMatch, whose refusals are a false result. What
 * was read is then compared through toString or the getters. The rest covers what a directive
 * works out by itself: missing criticalities, feature bits, and the base key and path expression
 * of a registry filter.
 */
#include "fim/scan_directive.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/validators.h"

namespace {

using FIM::FileScanDirective;
using FIM::RegistryScanDirective;

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The type is a string, not a number, so that a case can pass a wrong one such as 1 or x. Features
// 16 is 0x10, and state 1 reads back as Active.
std::string fileText(const std::string& type, const std::string& criticality,
                     const std::string& schedule, const std::string& dir_filter = "/var/log/app",
                     const std::string& file_filter = "*.log") {
  return "type=" + type + ",alg=1,criticality=" + criticality + ",schedule=" + schedule +
         ",dirfilter=\"" + dir_filter + "\",filefilter=\"" + file_filter +
         "\",exclusions=\"*.tmp\",features=16,state=1,uuid=" + kUuid;
}

// Features start at 0, so a bit that shows up in the written text was added by the directive
// itself. State 0 reads back as Off.
std::string registryText(const std::string& criticality, const std::string& root = "HKEY_USERS",
                         const std::string& path_filter = "SOFTWARE\\Vexlo\\*") {
  return "type=1,alg=0,criticality=" + criticality + ",schedule=@hourly,regrootkey=\"" + root +
         "\",pathfilter=\"" + path_filter +
         "\",inclusions=\"Run*\",exclusions=\"*Temp\",features=0,state=0,uuid=" + kUuid;
}

class ScanDirectiveTest : public ::testing::Test {
protected:
  // One test expects a debug record, so the levels must let it through. They are not held by the
  // fixture object, hence the reset after each test.
  void SetUp() override { Vexlo::log::setLevels("9"); }
  void TearDown() override { Vexlo::log::resetLevelsForTest(); }
};

TEST_F(ScanDirectiveTest, FileDirectivesRoundTripThroughTheirText) {
  FileScanDirective written;
  written.setFilters(0x10, "/srv/www", "*.php", "cache*");
  written.setSchedule(FIM::makeSchedule("CRON(*/15 9-17 * * 1-5)"));
  written.setCriticality({3, 4, 4, 4, 8, 8});
  written.setState(Vexlo::EntityState::Active);
  const std::string text = written.toString();
  // The features and the uuid come from the object because the test fixes neither; the six
  // criticalities given are written with four zeros after them.
  EXPECT_EQ(text, "type=0,alg=1,criticality=3,4,4,4,8,8,0,0,0,0,schedule=CRON(*/15 9-17 * * 1-5),"
                  "dirfilter=\"/srv/www\",filefilter=\"*.php\",exclusions=\"cache*\",features=" +
                      std::to_string(written.getFeatures()) + ",state=1,uuid=" +
                      written.getUuid());
  // Only 0x10 was passed to setFilters, so the directive has to add 0x40 itself: 0x10 + 0x40 =
  // 0x50.
  EXPECT_EQ(written.getFeatures() & 0x50u, 0x50u);

  FileScanDirective read;
  ASSERT_TRUE(read.assignMatch(text, "3"));
  EXPECT_EQ(read.toString(), text);
  EXPECT_EQ(read.getUuid(), written.getUuid());
  EXPECT_EQ(read.getBaseDirectory(), written.getBaseDirectory());
  EXPECT_EQ(read.getFileRegex(), written.getFileRegex());
  // Schedules are compared by pointer here: reading the text builds a schedule of its own, while
  // the clone below shares the one of its source.
  EXPECT_NE(read.getSchedule(), written.getSchedule());
  EXPECT_EQ(read.getState(), Vexlo::EntityState::Active);

  const auto copy = read.clone();
  EXPECT_EQ(copy->getUuid(), read.getUuid());
  // A clone keeps the uuid but starts as New, so a caller that wants an active copy must set the
  // state.
  EXPECT_EQ(copy->getState(), Vexlo::EntityState::New);
  EXPECT_EQ(copy->getSchedule(), read.getSchedule());
}

struct ReadCase {
  std::string name;
  std::string text;
  std::string criticality;  // as written back, six values and four zeros
  std::string schedule;     // as written back; empty: assignMatch refuses the text
};

// The second argument of assignMatch fills the second to fourth criticalities when the text has
// one value: 3 with argument 2 becomes 3,2,2,2,8,8. With ten values it replaces an invalid one, so
// 9,9,1,1,99,0 becomes 0,2,1,1,0,1. The last four are written as zeros.
TEST_F(ScanDirectiveTest, BothFormsAreReadAndTheCurrentOneIsWritten) {
  const std::vector<ReadCase> cases = {
      {"TenCriticalities", fileText("0", "1,2,3,4,5,6,7,8,9,10", "@midnight"),
       "1,2,3,4,5,6,0,0,0,0", "@midnight"},
      {"OneCriticalityDerivesTheOthers", fileText("0", "3", "@hourly"), "3,2,2,2,8,8,0,0,0,0",
       "@hourly"},
      {"InvalidValuesAreReplaced", fileText("0", "9,9,1,1,99,0,0,0,0,0", "@hourly"),
       "0,2,1,1,0,1,0,0,0,0", "@hourly"},
      {"CronInParentheses", fileText("0", "1", "CRON(0 3 * * 0)"), "1,2,2,2,3,3,0,0,0,0",
       "CRON(0 3 * * 0)"},
      {"CronWithoutParentheses", fileText("0", "1", "CRON 0 3 * * 0"), "", ""},
      {"ImpossibleCron", fileText("0", "1", "CRON(0 0 31 2 *)"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileScanDirective directive;
    // parse lets through even the two schedules that assignMatch refuses below, such as 31
    // February, so a quiet parse does not prove a text usable.
    EXPECT_NO_THROW(directive.parse(c.text));
    if (c.schedule.empty()) {
      const std::string before = directive.toString();
      EXPECT_FALSE(directive.assignMatch(c.text, "2"));
      EXPECT_EQ(directive.toString(), before);
      continue;
    }
    ASSERT_TRUE(directive.assignMatch(c.text, "2"));
    EXPECT_NE(directive.toString().find(",criticality=" + c.criticality + ",schedule=" +
                                        c.schedule + ","),
              std::string::npos)
        << directive.toString();
  }
}

struct RefusalCase {
  std::string name;
  std::string text;
  std::string message;  // empty: only that it is refused
};

TEST_F(ScanDirectiveTest, InvalidTextsAreRefusedWithTheReason) {
  const std::vector<RefusalCase> cases = {
      {"RegistryTypeInFileForm", fileText("1", "1", "@hourly"), "Incorrect Scan Directive Type"},
      {"TypeNotANumber", fileText("x", "1", "@hourly"),
       "bad lexical cast: source type value could not be interpreted as target"},
      {"DirectoryFilterWithQuestionMark", fileText("0", "1", "@hourly", "/var/l?g"), ""},
      {"FileFilterWithSlash", fileText("0", "1", "@hourly", "/var/log", "a/b.log"), ""},
      {"TwoCriticalities", fileText("0", "1,2", "@hourly"), ""},
      {"NoUuid", "type=0,alg=1,criticality=1,schedule=@hourly,dirfilter=\"/\",filefilter=\"*\","
                 "exclusions=\"\",features=0,state=1,uuid=",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileScanDirective directive;
    try {
      directive.parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Vexlo::ValidationException& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    // The capture starts after parse, so it shows that assignMatch itself refuses without writing
    // a record.
    vexlo_test::LogCapture log;
    EXPECT_FALSE(directive.assignMatch(c.text, ""));
    EXPECT_TRUE(log.records().empty());
  }
  EXPECT_EQ(FIM::scanDirectiveType(registryText("1")), 1);
  EXPECT_THROW(FIM::scanDirectiveType("alg=1,type=0"), Vexlo::ValidationException);
  EXPECT_THROW(FIM::scanDirectiveType("type=zero,alg=1"), Vexlo::ValidationException);
}

TEST_F(ScanDirectiveTest, RegistryDirectivesRoundTripAndLogTheOlderForm) {
  RegistryScanDirective current;
  {
    vexlo_test::LogCapture log;
    ASSERT_TRUE(current.assignMatch(registryText("4,3,3,3,10,10,0,0,0,0"), ""));
    EXPECT_TRUE(log.records().empty());
  }
  // Compiling "SOFTWARE\Vexlo\*" sets the recursion bit, which the text then carries.
  std::string expected = registryText("4,3,3,3,10,10,0,0,0,0");
  expected.replace(expected.find("features=0"), 10, "features=16");
  EXPECT_EQ(current.toString(), expected);
  EXPECT_EQ(current.getRootKey(), oslayer::registry::HKEY_USERS);
  EXPECT_EQ(current.getState(), Vexlo::EntityState::Off);
  EXPECT_EQ(current.getInclusionsRegex(), Vexlo::globToRegex("Run*", false));
  EXPECT_EQ(current.getExclusionsRegex(), Vexlo::globToRegex("*Temp", false));

  vexlo_test::LogCapture log;
  RegistryScanDirective older;
  // A single criticality is the older form: it is accepted, but with a debug record. The root key
  // in mixed case reads as HKEY_LOCAL_MACHINE and is written back in capitals.
  ASSERT_TRUE(older.assignMatch(registryText("2", "HKEY_local_machine"), "6"));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, Vexlo::log::debug);
  EXPECT_EQ(records[0].message.rfind(
                "Failed with V5 Schema with criticality for each destination format", 0),
            0u);
  EXPECT_EQ(older.getRootKey(), oslayer::registry::HKEY_LOCAL_MACHINE);
  EXPECT_EQ(older.getCriticality(), (FIM::ScanDirective::Criticality{2, 6, 6, 6, 5, 5}));
  EXPECT_NE(older.toString().find("regrootkey=\"HKEY_LOCAL_MACHINE\""), std::string::npos);
}

struct CompileCase {
  std::string filter;
  std::string base_key;
  std::string path_glob;
  std::int32_t features;
};

// The features go in as 0, so the bits expected come from the filter alone. SOFTWARE\Microsoft\*
// has a wildcard as its whole last part and gives 0x10; SOFTWARE\*\Run has one before the last
// part and gives 0x18; SOFTWARE\Run* gives 0. In SOFTWARE\R*n the wildcard is inside the last
// part, and the path expression falls back to the base key.
TEST_F(ScanDirectiveTest, RegistryPathFiltersGiveTheBaseKeyAndPathExpression) {
  const std::vector<CompileCase> cases = {
      {"SOFTWARE\\Microsoft\\*", "SOFTWARE\\Microsoft", "SOFTWARE\\Microsoft\\*", 0x10},
      // The scan starts above the first wildcard, so every key the filter names lies below it.
      {"SOFTWARE\\*\\Run", "SOFTWARE", "SOFTWARE\\*\\Run", 0x18},
      {"*\\Run", "", "*\\Run", 0x18},
      {"Run*", "", "\\Run*", 0},
      {"SOFTWARE\\Run*", "SOFTWARE", "SOFTWARE\\Run*", 0},
      {"SOFTWARE\\R*n", "SOFTWARE", "SOFTWARE", 0},
      {"SOFTWARE\\%Y", "SOFTWARE", "SOFTWARE\\%Y", 0},
      {"SOFTWARE\\Vexlo", "SOFTWARE\\Vexlo", "SOFTWARE\\Vexlo", 0},
      {"SOFTWARE\\Vexlo\\", "SOFTWARE\\Vexlo", "SOFTWARE\\Vexlo", 0},
      {"*", "", "*", 0x10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    RegistryScanDirective directive;
    directive.setFilters(oslayer::registry::HKEY_LOCAL_MACHINE, 0, c.filter, "", "");
    EXPECT_EQ(directive.getBaseKey(), c.base_key);
    EXPECT_EQ(directive.getPathRegex(), Vexlo::globToRegex(c.path_glob, false));
    EXPECT_EQ(directive.getFeatures(), c.features);
  }
  vexlo_test::LogCapture log;
  RegistryScanDirective empty;
  // With an empty path filter the inclusions are dropped as well, not just the base key and the
  // path expression.
  empty.setFilters(oslayer::registry::HKEY_CURRENT_USER, 0, "", "a", "b");
  EXPECT_TRUE(log.contains("No path filter specified"));
  EXPECT_EQ(empty.getBaseKey(), "");
  EXPECT_EQ(empty.getPathRegex(), "");
  EXPECT_EQ(empty.getInclusionsRegex(), "");
}

TEST_F(ScanDirectiveTest, AnUnknownAlgorithmIsKeptAndNamedUnknown) {
  FileScanDirective directive;
  std::string text = fileText("0", "1", "@hourly");
  text.replace(text.find("alg=1"), 5, "alg=7");
  ASSERT_TRUE(directive.assignMatch(text, ""));
  // Reading keeps a number it has no name for, so writing the directive back does not lose it.
  EXPECT_EQ(directive.getAlgorithm(), 7);
  EXPECT_NE(directive.toString().find(",alg=7,"), std::string::npos);
  EXPECT_EQ(FIM::ScanDirective::algorithmName(7), "Unknown");
  EXPECT_EQ(FIM::ScanDirective::algorithmName(0), "SHA256");
  directive.useDefaultAlgorithm();
  EXPECT_EQ(FIM::ScanDirective::algorithmName(directive.getAlgorithm()), "SHA512");
}

}  // namespace
