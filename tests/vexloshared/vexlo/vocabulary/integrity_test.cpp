// tests/vexloshared/vexlo/vocabulary/integrity_test.cpp
#include "vexlo/vocabulary/integrity.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pattern_match.h"

namespace {

using vexlo_test::matchGroups;
namespace integrity = Vexlo::integrity;

// Pins the patterns against accidental edits. Each ten-criticality pattern is 36 characters longer
// than its single form (180 - 144 and 199 - 163), so a change made to only one of a pair shows up
// here.
TEST(ScanDirectivePatterns, HaveTheirFixedLengths) {
  EXPECT_EQ(integrity::kFileDirectivePattern.size(), 144u);
  EXPECT_EQ(integrity::kFileDirectiveTenCriticalitiesPattern.size(), 180u);
  EXPECT_EQ(integrity::kRegistryDirectivePattern.size(), 163u);
  EXPECT_EQ(integrity::kRegistryDirectiveTenCriticalitiesPattern.size(), 199u);
  EXPECT_EQ(integrity::kDirectiveTypePattern.size(), 17u);
}

// Which form accepts a directive: the ten-criticality form is tried first, then the single one.
enum class Form { Ten, One, Neither };

// A result of Ten says nothing about the single form, which is not tried once the first pattern
// has matched.
Form fileForm(const std::string& text) {
  if (matchGroups(integrity::kFileDirectiveTenCriticalitiesPattern, text)) {
    return Form::Ten;
  }
  return matchGroups(integrity::kFileDirectivePattern, text) ? Form::One : Form::Neither;
}

Form registryForm(const std::string& text) {
  if (matchGroups(integrity::kRegistryDirectiveTenCriticalitiesPattern, text)) {
    return Form::Ten;
  }
  return matchGroups(integrity::kRegistryDirectivePattern, text) ? Form::One : Form::Neither;
}

// The defaults give a well-formed directive, so a test case can spoil one field and leave the rest
// valid. uuid comes last, so an empty one makes the text end in "uuid=".
std::string fileDirective(const std::string& criticality, const std::string& uuid = "abc",
                          const std::string& alg = "1", const std::string& head = "type") {
  return head + "=0,alg=" + alg + ",criticality=" + criticality +
         R"(,schedule=0 2 * * *,dirfilter="/srv/data",filefilter="*.conf",exclusions="",)"
         "features=0,state=1,uuid=" +
         uuid;
}

TEST(FileDirectivePatterns, AcceptTheSampleDirectives) {
  struct Case {
    const char* name;
    std::string text;
    Form expected;
  };
  // The criticality list has either one entry or ten; two or nine fit neither form. The remaining
  // refusals show that field names are case-sensitive, that alg takes no sign or blank, and that
  // uuid may be neither empty nor contain a blank.
  const Case cases[] = {
      {"OneCriticality", fileDirective("3"), Form::One},
      {"TenCriticalities", fileDirective("1,2,3,4,5,6,7,0,0,1"), Form::Ten},
      {"TwoCriticalities", fileDirective("1,2"), Form::Neither},
      {"NineCriticalities", fileDirective("1,2,3,4,5,6,7,8,9"), Form::Neither},
      {"CapitalFieldName", fileDirective("3", "abc", "1", "Type"), Form::Neither},
      {"BlankInUuid", fileDirective("3", "a c"), Form::Neither},
      {"MissingUuid", fileDirective("3", ""), Form::Neither},
      {"SignedAlg", fileDirective("3", "abc", "+1"), Form::Neither},
      {"BlankInAlg", fileDirective("3", "abc", " 1"), Form::Neither},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileForm(c.text), c.expected);
  }
}

// Ten groups, one per field in the order written. Quotes are left out of the captured text, and
// the empty exclusions field still yields an empty group, so the indexes after it do not shift.
TEST(FileDirectivePatterns, GiveTheFieldsInGroupOrder) {
  EXPECT_EQ(matchGroups(integrity::kFileDirectivePattern, fileDirective("3")),
            (std::vector<std::string>{"0", "1", "3", "0 2 * * *", "/srv/data", "*.conf", "", "0",
                                      "1", "abc"}));
}

TEST(RegistryDirectivePatterns, AcceptTheSampleDirectives) {
  // The part after the criticality, shared by the three variants below. It is a raw string, so the
  // path holds a single backslash, written as two in the expected groups.
  const std::string tail =
      R"(,schedule=@daily,regrootkey="HKEY_LOCAL_MACHINE",pathfilter="SOFTWARE\Test",)"
      R"(inclusions="",exclusions="Temp",features=2,state=1,uuid=r-1)";
  EXPECT_EQ(registryForm("type=1,alg=2,criticality=4" + tail), Form::One);
  EXPECT_EQ(registryForm("type=1,alg=2,criticality=0,4,4,4,0,1,0,0,0,0" + tail), Form::Ten);
  EXPECT_EQ(registryForm("type=1,alg=2,criticality=0,4,4" + tail), Form::Neither);
  // Eleven groups, one more than for files: regrootkey, pathfilter and inclusions take the place
  // of dirfilter and filefilter, and features therefore moves from the eighth group to the ninth.
  EXPECT_EQ(matchGroups(integrity::kRegistryDirectivePattern, "type=1,alg=2,criticality=4" + tail),
            (std::vector<std::string>{"1", "2", "4", "@daily", "HKEY_LOCAL_MACHINE",
                                      "SOFTWARE\\Test", "", "Temp", "2", "1", "r-1"}));
}

// The capture runs up to the last ",alg=". With one alg field that is just the type, "0"; with
// two, the first alg and whatever lies between them are captured as well.
TEST(DirectiveTypePattern, TakesTheTextBeforeTheLastAlg) {
  EXPECT_EQ(matchGroups(integrity::kDirectiveTypePattern, fileDirective("3")),
            (std::vector<std::string>{"0"}));
  // A type that is no number still matches; the modules' conversion refuses it.
  EXPECT_EQ(matchGroups(integrity::kDirectiveTypePattern, "type=x,alg=1,y=2,alg=3"),
            (std::vector<std::string>{"x,alg=1,y=2"}));
  // The field name is case-sensitive, so a capital T gives no match at all.
  EXPECT_EQ(matchGroups(integrity::kDirectiveTypePattern, "Type=1,alg=1"), std::nullopt);
}

}  // namespace
