/*
 * Follows a scan directive into its web form and back: a form is built from a directive, posted
 * values are set on its fields, and the form is read into a directive. Input can be refused at two
 * stages. The form's validate() throws with the message of a field, while the read functions
 * return false and fill an error text. Most tests use one stage alone, so each is seen to refuse
 * by itself.
 */
#include "fim/directive_forms.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fim/schedule.h"
#include "support/temp_state_root.h"
#include "vexlo/web/form.h"

namespace {

namespace reg = oslayer::registry;
using Values = std::vector<std::pair<std::string, std::string>>;

// An absent field gives a marker instead of an empty text, so a check that expects "" fails when
// the field is missing.
std::string value(const Vexlo::Form& form, const std::string& name) {
  const Vexlo::FieldPtr field = form.getField(name);
  return field ? field->getValue() : "<absent>";
}

// What a browser posts for the form as built, with `changes` applied.
void post(Vexlo::Form& form, const Values& changes) {
  // Values are set in order, so the last one wins when a name is repeated. A failed ASSERT leaves
  // only this helper; the calling test goes on.
  for (const auto& [name, text] : changes) {
    ASSERT_TRUE(form.getField(name)) << name;
    form.getField(name)->setValue(text);
  }
}

// Both kinds of directive must show the same defaults in the fields they share. The registry form
// is then checked for its own root key field and for the order of its fields, from the first alert
// level to the reset button.
TEST(DirectiveForms, ANewDirectiveShowsTheDefaults) {
  const FIM::RegistryScanDirective registry;
  const FIM::FileScanDirective file;
  for (Vexlo::Form form : {FIM::buildRegistryDirectiveForm(registry, "about"),
                           FIM::buildFileDirectiveForm(file, "about")}) {
    SCOPED_TRACE(form.name());
    const Values expected = {
        {"schedule", "@midnight"}, {"custom_schedule", ""}, {"VexloAlertLevel", "0"},
        {"SyslogAlertLevel", "4"}, {"CefAlertLevel", "0"},  {"LeefAlertLevel", "1"},
        {"algorithm", "1"},        {"str_file_name", ""},   {"str_inc_format", ""},
        {"str_exc_format", ""},    {"fim_count", "0"},
    };
    for (const auto& [name, text] : expected) {
      EXPECT_EQ(value(form, name), text) << name;
    }
    const std::string html = form.render();
    EXPECT_EQ(html.find("@@@"), std::string::npos) << html;
    EXPECT_NE(html.find("name=\"str_file_name\""), std::string::npos) << html;
    EXPECT_NE(html.find("placeholder = \"Custom Schedule\""), std::string::npos);
    EXPECT_NE(html.find("about"), std::string::npos);
  }
  const Vexlo::Form registry_form = FIM::buildRegistryDirectiveForm(registry, "");
  EXPECT_EQ(value(registry_form, "registryRootKeys"), "HKEY_LOCAL_MACHINE");
  EXPECT_EQ(registry_form.fields.front()->name(), "VexloAlertLevel");
  EXPECT_EQ(registry_form.fields.back()->name(), "ui_reset");
}

TEST(DirectiveForms, AStoredScheduleSelectsItsOption) {
  // Each case is a stored schedule, the option it selects and the text of the custom input. A cron
  // schedule loses its CRON( ) wrapper there: CRON(15 10 * * *) shows as 15 10 * * *. A named one
  // leaves the input empty.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"CRON(15 10 * * *)", "@custom", "15 10 * * *"},
      {"@hourly", "@hourly", ""},
      {"@midnight", "@midnight", ""},
  };
  for (const auto& [stored, option, line] : cases) {
    SCOPED_TRACE(stored);
    FIM::RegistryScanDirective directive;
    directive.setSchedule(FIM::makeSchedule(stored));
    const Vexlo::Form form = FIM::buildRegistryDirectiveForm(directive, "");
    EXPECT_EQ(value(form, "schedule"), option);
    EXPECT_EQ(value(form, "custom_schedule"), line);
  }
}

// `check` is called only for cases with an empty `error`, so refusals can leave it null; calling
// an empty std::function would throw.
struct ReadCase {
  const char* name;
  Values posted;
  std::string error;  // empty: taken; else the message (a prefix when it ends in "...")
  std::function<void(const FIM::RegistryScanDirective&)> check;
};

// Changes are appended, not merged. A post with schedule=@hourly therefore holds @midnight first
// and @hourly last, and post() leaves the field at @hourly. A case needs to name only what differs
// from a valid post.
Values validRegistryPost(const Values& changes) {
  Values posted = {{"schedule", "@midnight"},
                   {"custom_schedule", ""},
                   {"registryRootKeys", "HKEY_LOCAL_MACHINE"},
                   {"str_file_name", "SOFTWARE\\Example\\*"},
                   {"str_inc_format", "*"},
                   {"str_exc_format", ""}};
  posted.insert(posted.end(), changes.begin(), changes.end());
  return posted;
}

bool matches(const std::string& error, const std::string& expected) {
  // An expected text ending in three dots is cut by those three characters and compared as a
  // prefix. Without them the match is exact, so an empty expectation accepts only an empty error.
  if (expected.ends_with("...")) {
    return error.starts_with(expected.substr(0, expected.size() - 3));
  }
  return error == expected;
}

TEST(DirectiveForms, ARegistryPostIsTakenIntoACopyOrRefusedWithItsMessage) {
  // Accepted cases come with a check of the directive that was read; refused ones give the full
  // message or its beginning. A custom input may also hold a name: @hourly typed there becomes the
  // hourly schedule, not a cron line.
  const std::vector<ReadCase> cases = {
      {"CustomCronLine",
       validRegistryPost({{"schedule", "@custom"}, {"custom_schedule", "15 10 * * *"}}), "",
       [](const auto& d) {
         EXPECT_EQ(FIM::scheduleToText(*d.getSchedule()), "CRON(15 10 * * *)");
       }},
      {"HourlyTypedAsCustom",
       validRegistryPost({{"schedule", "@custom"}, {"custom_schedule", "@hourly"}}), "",
       [](const auto& d) { EXPECT_EQ(FIM::scheduleToText(*d.getSchedule()), "@hourly"); }},
      {"Hourly", validRegistryPost({{"schedule", "@hourly"}}), "",
       [](const auto& d) { EXPECT_EQ(FIM::scheduleToText(*d.getSchedule()), "@hourly"); }},
      {"EmptyCustom", validRegistryPost({{"schedule", "@custom"}, {"custom_schedule", ""}}),
       "Custom Schedule - Invalid CRON format (...", nullptr},
      {"LettersInCustom",
       validRegistryPost({{"schedule", "@custom"}, {"custom_schedule", "a b c d e"}}),
       "Custom Schedule - Invalid CRON format (Not A Number Error): a b c d e", nullptr},
      {"ScheduleNotOffered", validRegistryPost({{"schedule", "@weekly"}}),
       "'Select the Schedule' must be one of Midnight, Hourly or Custom", nullptr},
      {"EmptyKey", validRegistryPost({{"str_file_name", ""}}),
       "'Registry Key or Value' must contain 1-1023 characters", nullptr},
      {"EmptyInclusions", validRegistryPost({{"str_inc_format", ""}}),
       "'Inclusion Format' must contain 1-1023 characters", nullptr},
      {"RootKeyNotOffered", validRegistryPost({{"registryRootKeys", "hkey_users"}}),
       "'Registry Root Key' must be one of the five registry root keys", nullptr},
      {"PerformanceDataNotOffered",
       validRegistryPost({{"registryRootKeys", "HKEY_PERFORMANCE_DATA"}}),
       "'Registry Root Key' must be one of the five registry root keys", nullptr},
      {"UsersRootAndLevels",
       validRegistryPost({{"registryRootKeys", "HKEY_USERS"},
                          {"VexloAlertLevel", "3"},
                          {"SyslogAlertLevel", "5"},
                          {"CefAlertLevel", "7"},
                          {"LeefAlertLevel", "9"},
                          {"str_exc_format", "Temp*"}}),
       "",
       [](const auto& d) {
         EXPECT_EQ(d.getRootKey(), reg::KeyHandle{0x80000003});
         // Four posted levels fill six places: the Syslog level 5 is repeated in the second, third
         // and fourth, between Vexlo 3 and CEF 7.
         EXPECT_EQ(d.getCriticality(), (FIM::ScanDirective::Criticality{3, 5, 5, 5, 7, 9}));
         EXPECT_EQ(d.getPathFilter(), "SOFTWARE\\Example\\*");
         // The base key is the path filter without its last part, here the wildcard.
         EXPECT_EQ(d.getBaseKey(), "SOFTWARE\\Example");
         EXPECT_EQ(d.getInclusions(), "*");
         EXPECT_EQ(d.getExclusions(), "Temp*");
       }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The session's directive: a stored one with SHA256 and the hourly schedule.
    auto stored = std::make_shared<FIM::RegistryScanDirective>();
    // Asserted because a text that was not taken would leave a default directive, and the
    // comparisons below would then prove little.
    ASSERT_TRUE(stored->assignMatch(
        "type=1,alg=0,criticality=2,4,4,4,0,1,4,4,4,0,schedule=@hourly,"
        "regrootkey=\"HKEY_CURRENT_USER\",pathfilter=\"Old\\*\",inclusions=\"*\","
        "exclusions=\"\",features=0,state=1,"
        "uuid=11111111-2222-3333-4444-555555555555",
        "4"));
    Vexlo::Form form = FIM::buildRegistryDirectiveForm(*stored, "");
    post(form, c.posted);
    // Reading goes into a copy, so the stored directive keeps its values for the comparison.
    FIM::RegistryScanDirective taken(*stored);
    std::string error;
    // The return value and the error text must agree: true exactly when the case expects no
    // message.
    EXPECT_EQ(FIM::readRegistryDirectiveForm(form, taken, error), c.error.empty());
    EXPECT_TRUE(matches(error, c.error)) << error;
    if (c.error.empty()) {
      // The uuid survives the post but the algorithm does not: the stored text has alg=0, no case
      // posts an algorithm, and the result is still SHA512.
      EXPECT_EQ(taken.getUuid(), stored->getUuid());
      EXPECT_EQ(taken.getAlgorithm(), FIM::ScanDirective::SHA512);
      c.check(taken);
    }
  }
}

TEST(DirectiveForms, AFilePostKeepsTheSelectionAndAddsTheCaseInsensitiveBit) {
  vexlo_test::TempDir dir;
  FIM::FileScanDirective directive;
  Vexlo::Form form = FIM::buildFileDirectiveForm(directive, "");
  post(form, {{"schedule", "@custom"},
              {"custom_schedule", "* * * * *"},
              {"str_file_name", (dir.path() / "*").string()},
              {"str_inc_format", "*.conf"},
              {"str_exc_format", "*.log"}});
  form.validate();
  std::string error;
  ASSERT_TRUE(FIM::readFileDirectiveForm(form, directive, error)) << error;
  EXPECT_EQ(FIM::scheduleToText(*directive.getSchedule()), "CRON(* * * * *)");
  EXPECT_EQ(directive.getDirFilter(), (dir.path() / "*").string());
  EXPECT_EQ(directive.getFileFilter(), "*.conf");
  EXPECT_EQ(directive.getExclusions(), "*.log");
  EXPECT_EQ(directive.getBaseDirectory(), dir.path().string());
  // 0x40 is the 64 seen as features=64 in stored texts. Only this bit is tested; the others may
  // have any value.
  EXPECT_NE(directive.getFeatures() & 0x40, 0u);
  EXPECT_EQ(directive.getAlgorithm(), FIM::ScanDirective::SHA512);

  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"str_file_name", "'File or Directory' must contain 1-1023 characters"},
      {"str_inc_format", "'Inclusion Format' must contain 1-1023 characters"},
  };
  // Each form is built from the directive filled above, so the emptied field is the only cause for
  // refusal. validate() is not called here, which shows that the read function checks for empty
  // texts itself.
  for (const auto& [emptied, message] : refusals) {
    Vexlo::Form again = FIM::buildFileDirectiveForm(directive, "");
    post(again, {{emptied, ""}});
    FIM::FileScanDirective copy(directive);
    EXPECT_FALSE(FIM::readFileDirectiveForm(again, copy, error));
    EXPECT_EQ(error, message);
  }
}

TEST(DirectiveForms, TheFieldChecksRefuseWithTheFieldsMessage) {
  vexlo_test::TempDir dir;
  const std::string base = dir.path().string();
  struct Case {
    bool file;
    std::string field;
    std::string posted;
    std::string message;  // a part of the field's message
  };
  // The long texts are one character over the number in their message: 1024 against 1023, and 21
  // against 20.
  std::vector<Case> cases = {
      {true, "str_file_name", "relative/path",
       " is not absolute, only absolute paths are supported"},
      {true, "str_file_name", std::string(1024, 'a'), "Must be less than '1023' characters"},
      {false, "str_file_name", std::string(1024, 'a'), "Must be less than '1023' characters"},
      {false, "custom_schedule", std::string(21, '1'), "Must be less than '20' characters"},
      {true, "str_inc_format", "a:b", "The file format you entered is not acceptable."},
      {true, "str_exc_format", "a|b", "The file format you entered is not acceptable."},
  };
  // One case for each character, so that a character dropped from the check is noticed. The path
  // starts from an absolute directory, which rules out the relative path message as the cause.
  for (const char* forbidden : {"?", "<", ">", "|", "\"", "="}) {
    cases.push_back({true, "str_file_name", base + "/a" + forbidden + "b",
                     "Input cannot contain any of '?<>|\"='"});
  }
  for (const Case& c : cases) {
    // Cut to 40 characters, or the 1024 character cases would flood the trace.
    SCOPED_TRACE(c.field + " " + c.posted.substr(0, 40));
    Vexlo::Form form = c.file ? FIM::buildFileDirectiveForm(FIM::FileScanDirective(), "")
                              : FIM::buildRegistryDirectiveForm(FIM::RegistryScanDirective(), "");
    post(form, {{c.field, c.posted}});
    try {
      form.validate();
      // Reached only when validate() did not throw, which means the bad value was accepted.
      ADD_FAILURE() << "accepted";
    } catch (const Vexlo::FormValidationException& refusal) {
      const std::string text = refusal.what();
      // The exception text starts with the field's name, so a refusal raised by some other field
      // does not pass.
      EXPECT_TRUE(text.starts_with(c.field + ": ")) << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
  }
}

TEST(DirectiveForms, APostThatChoseCustomKeepsItsInputEnabled) {
  for (const auto& [choice, disabled] :
       std::vector<std::pair<std::string, bool>>{{"@custom", false}, {"@hourly", true}}) {
    Vexlo::Form form = FIM::buildFileDirectiveForm(FIM::FileScanDirective(), "");
    post(form, {{"schedule", choice}});
    // Called after the post because it goes by the schedule now selected in the form: @custom
    // leaves the input usable, @hourly leaves it disabled.
    FIM::enableCustomSchedule(form);
    const std::string input = form.getField("custom_schedule")->render();
    EXPECT_EQ(input.find("disabled") != std::string::npos, disabled) << choice << ": " << input;
  }
}

}  // namespace
