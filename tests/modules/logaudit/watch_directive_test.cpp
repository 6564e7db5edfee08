/*
 * Pins how a WatchDirective turns into its stored text and back, which texts are refused and with
 * what message, and how log type numbers map to names. The round-trip tests write with toString
 * and read with fromText, which gives a null pointer and fills an error string on bad input. The
 * partial-read and refusal tests feed fromText hand-built texts instead, so they do not lean on
 * toString. The rest cover copying, construction from a path, the log type table and the line type
 * descriptions.
 */
#include "logaudit/watch_directive.h"

#include <string>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "logaudit/log_type_table.h"
#include "vexlo/settings/file_watch_directive.h"
#include "vexlo/vocabulary/log_audit.h"

namespace {

using LogAudit::WatchDirective;

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A stored text with the given pieces and everything else plain.
std::string directiveText(const std::string& log_type, const std::string& log_value,
                          const std::string& watch_type, const std::string& watch_value,
                          const std::string& dir_filter = "/var/log/app",
                          const std::string& state = "1", const std::string& features = "0",
                          const std::string& file_filter = "*.log") {
  // Fields follow each other with no separator, so their order and quotes must stay as they are.
  // Numbers come in as strings, which lets a case pass one like 4294967296 that overflows 32 bits.
  // The line type is fixed at 0 with value 1; cases needing another one replace that piece of the
  // finished text.
  return "logtype=" + log_type + "logval=\"" + log_value + "\"linetype=0lineval=\"1\"watchtype=" +
         watch_type + "watchval=\"" + watch_value + "\"dirfilter=\"" + dir_filter +
         "\"filefilter=\"" + file_filter + "\"features=" + features + "state=" + state +
         "uuid=" + kUuid;
}

TEST(WatchDirective, DefaultTextIsTheDirectiveFormAndReadsBackTheSame) {
  WatchDirective directive;
  const std::string text = directive.toString();
  EXPECT_EQ(text, "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\""
                  "dirfilter=\"\"filefilter=\"\"features=0state=2uuid=" +
                      directive.getUuid());
  // regex_match needs the whole text to fit the pattern, so extra characters at either end would
  // fail here too.
  EXPECT_TRUE(boost::regex_match(text, boost::regex(std::string(Vexlo::watchDirectivePattern))));
  std::string error;
  const auto read = WatchDirective::fromText(text, error);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(read, nullptr) << error;
  EXPECT_EQ(read->toString(), text);
}

TEST(WatchDirective, EditedDirectiveSurvivesTextAndBack) {
  WatchDirective directive;
  // The watch pair comes before the line pair and both have the same shape, so swapping them would
  // still compile.
  directive.set(Vexlo::FeatureBits::kKeepComments, {LogAudit::kCustomLogType, "my-layout.v2"},
                {WatchDirective::kLastN, "3"}, {WatchDirective::kSeparated, "END;STOP"},
                "/var/log/app/*", "*.log");
  directive.setState(Vexlo::EntityState::Active);
  const std::string text = directive.toString();
  std::string error;
  const auto read = WatchDirective::fromText(text, error);
  ASSERT_NE(read, nullptr) << error;
  EXPECT_EQ(read->toString(), text);
  // Plain numbers instead of the constants tie kCustomLogType to 12, kLastN to 4 and kSeparated to
  // 2; renumbering them would change the meaning of stored texts.
  EXPECT_EQ(read->getLogType(), (WatchDirective::Pair{12, "my-layout.v2"}));
  EXPECT_EQ(read->getWatchType(), (WatchDirective::Pair{4, "3"}));
  EXPECT_EQ(read->getLineType(), (WatchDirective::Pair{2, "END;STOP"}));
  EXPECT_EQ(read->getBaseDirectory(), "/var/log/app");
  EXPECT_EQ(read->getState(), Vexlo::EntityState::Active);
  EXPECT_EQ(read->getUuid(), directive.getUuid());
}

TEST(WatchDirective, ReadsOnlyTheValuesItsTypesUse) {
  struct Case {
    std::string text;
    WatchDirective::Pair log;
    WatchDirective::Pair watch;
    Vexlo::EntityState state;
  };
  // A value is kept where its type uses it and otherwise replaced by a default. Log type 5 drops
  // "abc" while 12 keeps it; watch type 1 turns "7" into "1" while 4 keeps "7". State is lenient:
  // 9, or twenty digits that overflow 64 bits, reads as New instead of being refused.
  const std::vector<Case> cases = {
      {directiveText("5", "abc", "0", ""), {5, ""}, {0, "1"}, Vexlo::EntityState::Active},
      {directiveText("12", "abc", "0", ""), {12, "abc"}, {0, "1"}, Vexlo::EntityState::Active},
      {directiveText("0", "", "1", "7"), {0, ""}, {1, "1"}, Vexlo::EntityState::Active},
      {directiveText("0", "", "4", "7"), {0, ""}, {4, "7"}, Vexlo::EntityState::Active},
      {directiveText("0", "", "3", "2", "/l", "0"), {0, ""}, {3, "2"}, Vexlo::EntityState::Off},
      {directiveText("0", "", "0", "", "/l", "9"), {0, ""}, {0, "1"}, Vexlo::EntityState::New},
      {directiveText("0", "", "0", "", "/l", "99999999999999999999"), {0, ""}, {0, "1"},
       Vexlo::EntityState::New},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto read = WatchDirective::fromText(c.text, error);
    ASSERT_NE(read, nullptr) << error;
    EXPECT_EQ(read->getLogType(), c.log);
    EXPECT_EQ(read->getWatchType(), c.watch);
    EXPECT_EQ(read->getState(), c.state);
    EXPECT_EQ(read->getUuid(), kUuid);
  }
}

TEST(WatchDirective, RefusesMalformedTextsWithTheirMessages) {
  struct Case {
    const char* name;
    std::string text;
    // An empty start means any message will do, as long as there is one.
    std::string message_start;
  };
  // Values are checked even where the type would drop them: "a b" is refused under log type 5, and
  // "x" under watch type 0, which does accept an empty value. A number that fits but has no table
  // entry, such as 999, gets a different message from 4294967296, which is too large to convert.
  const std::vector<Case> cases = {
      {"no uuid", "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\""
                  "dirfilter=\"/l\"filefilter=\"\"features=0state=1",
       "No match to re: ^logtype="},
      {"bar in directory", directiveText("0", "", "0", "", "/var/l|g"),
       "Input cannot contain any of '?<>|\"='"},
      {"blank in custom name", directiveText("5", "a b", "0", ""), ""},
      {"watch value not a number", directiveText("4", "", "0", "x"), "Value is not a number"},
      {"file count not a number", directiveText("4", "", "4", "x"), "Fixed number of files \"x\""},
      {"file count zero", directiveText("4", "", "3", "0"), "Fixed number of files \"0\""},
      {"log type outside the table", directiveText("999", "", "0", ""), "Log type 999"},
      {"watch type outside the table", directiveText("0", "", "9", ""), "Watch type 9"},
      {"line type outside the table",
       boost::replace_all_copy(directiveText("0", "", "0", ""), "linetype=0", "linetype=3"),
       "Line type 3"},
      {"line count a word",
       boost::replace_all_copy(directiveText("0", "", "0", ""), "linetype=0lineval=\"1\"",
                               "linetype=1lineval=\"abc\""),
       "Fixed number of lines \"abc\""},
      {"line count zero",
       boost::replace_all_copy(directiveText("0", "", "0", ""), "linetype=0lineval=\"1\"",
                               "linetype=1lineval=\"0\""),
       "Fixed number of lines \"0\""},
      {"line count of twenty digits",
       boost::replace_all_copy(directiveText("0", "", "0", ""), "linetype=0lineval=\"1\"",
                               "linetype=1lineval=\"99999999999999999999\""),
       "Fixed number of lines \"99999999999999999999\""},
      {"file filter with slash", directiveText("0", "", "0", "", "/l", "1", "0", "a/b"), ""},
      {"log type too large", directiveText("4294967296", "", "0", ""),
       "Invalid directive format: "},
      {"features too large", directiveText("0", "", "0", "", "/l", "1", "4294967296"),
       "Invalid directive format: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(WatchDirective::fromText(c.text, error), nullptr);
    EXPECT_FALSE(error.empty());
    // With position 0, rfind can match at the very start or not at all, so this is a prefix test.
    EXPECT_EQ(error.rfind(c.message_start, 0), 0u) << error;
  }
}

TEST(WatchDirective, CopyStartsNewWithTheSameIdentity) {
  WatchDirective directive;
  directive.set(0, {5, ""}, {0, "1"}, {1, "3"}, "/var/log/app.log", "");
  // Moves the source away from New, so the copy's New state cannot have been carried over from it.
  directive.setState(Vexlo::EntityState::Off);
  const WatchDirective copy(directive);
  EXPECT_EQ(copy.getState(), Vexlo::EntityState::New);
  EXPECT_EQ(copy.getUuid(), directive.getUuid());
  EXPECT_EQ(copy.getLogType(), directive.getLogType());
  EXPECT_TRUE(copy.isSingleFile());
}

TEST(WatchDirective, PathConstructionAndReset) {
  WatchDirective from_path("/var/log/syslog");
  EXPECT_EQ(from_path.getLogType(), (WatchDirective::Pair{0, ""}));
  // The path constructor leaves the watch value empty, whereas reset sets it to "1".
  EXPECT_EQ(from_path.getWatchType(), (WatchDirective::Pair{0, ""}));
  EXPECT_EQ(from_path.getLineType(), (WatchDirective::Pair{0, "1"}));
  EXPECT_EQ(from_path.getBaseDirectory(), "/var/log/syslog");
  from_path.reset();
  EXPECT_EQ(from_path.getWatchType(), (WatchDirective::Pair{0, "1"}));
  EXPECT_EQ(from_path.getDirFilter(), "");
}

TEST(LogTypeTable, WalksSixteenRowsWithTheirNumbers) {
  const auto list = WatchDirective::logTypeList();
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list.front(), (std::pair<std::string, std::string>{"0", "Generic log format(default)"}));
  EXPECT_EQ(list[8].second, "Microsoft proxy server logs");
  // Position and type number part ways here: position 9 holds number 13, and number 12 comes last.
  // Likewise index 13 of the table is NCRATMLog, whose number is 14, so a type number must not be
  // used as an index.
  EXPECT_EQ(list[9], (std::pair<std::string, std::string>{"13", "Microsoft DNS server logs"}));
  EXPECT_EQ(list.back(), (std::pair<std::string, std::string>{"12", "Custom Event log"}));
  EXPECT_EQ(LogAudit::logTypeTable[13].name, "NCRATMLog");
}

TEST(LogTypeTable, NamesAndNumbersLookEachOtherUp) {
  struct Case {
    WatchDirective::Pair log;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{0, ""}, "GenericLog"},     {{8, ""}, "MSProxySvr"},    {{13, ""}, "MSDNSServer"},
      {{14, ""}, "NCRATMLog"},     {{15, ""}, "DHCPLog"},      {{12, "abc"}, "abc"},
      {{16, ""}, "None"},          {{-1, ""}, "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WatchDirective::logTypeName(c.log), c.name);
    // Both 16 and -1 give "None", so that name cannot lead back to a single pair.
    if (c.name != "None") {
      EXPECT_EQ(WatchDirective::logTypeFromName(c.name), c.log);
    }
  }
  EXPECT_EQ(WatchDirective::logTypeFromName("ApacheLog"), (WatchDirective::Pair{1, ""}));
  // Matching is case-sensitive, and an unknown name becomes a custom type carrying that name as
  // its value. "CustomLog" itself is a known name and yields type 12 with an empty value.
  EXPECT_EQ(WatchDirective::logTypeFromName("apachelog"), (WatchDirective::Pair{12, "apachelog"}));
  EXPECT_EQ(WatchDirective::logTypeFromName("CustomLog"), (WatchDirective::Pair{12, ""}));
}

TEST(WatchDirective, DescribesLineTypes) {
  EXPECT_EQ(WatchDirective::lineTypeText({1, "3"}), "Fixed (3)");
  EXPECT_EQ(WatchDirective::lineTypeText({2, "END"}), "Separator (END)");
  EXPECT_EQ(WatchDirective::lineTypeText({0, "1"}), "Single Line");
  // An unknown number falls back to "Single Line" here, while fromText refuses a line type outside
  // the table.
  EXPECT_EQ(WatchDirective::lineTypeText({7, "1"}), "Single Line");
}

}  // namespace
