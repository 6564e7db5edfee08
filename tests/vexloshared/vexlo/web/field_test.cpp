// Form fields: the exact HTML of every control, with values that hostile posts
// could hold, and the fields' checks.
#include "vexlo/web/field.h"

#include <functional>
#include <memory>
#include <string>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "vexlo/web/choice_fields.h"

namespace Vexlo {
namespace {

// Quotes, angle brackets, ampersand, percent, apostrophe and a non-ASCII
// letter.
const std::string kHostile = "a\"b&c'd<e>%\xC3\xA9";
// What the controls write for kHostile: the quote, ampersand, angle brackets and percent sign
// become entities, while the apostrophe and the two UTF-8 bytes stay as they are. Option values of
// a ComboBox also turn the apostrophe into an entity, so this constant does not fit them.
const std::string kHostileEscaped = "a&quot;b&amp;c'd&lt;e&gt;&#37;\xC3\xA9";

// Holds a factory instead of a finished field, so that each test builds its own field when it runs
// and no state passes from one case to the next.
struct ControlCase {
  const char *name;
  std::function<FieldPtr()> make;
  std::string expected;
};

// GoogleTest finds this function by argument-dependent lookup and prints the case's name in place
// of the struct's raw bytes.
void PrintTo(const ControlCase &c, std::ostream *os) { *os << c.name; }

// The expected strings are exact to the byte, doubled and missing spaces included, so a change in
// the order or spacing of attributes in any render() has to be matched here.
std::vector<ControlCase> controlCases() {
  return {
      {"SubmitButton",
       [] { return std::make_shared<Button>(Button::kSubmit, "save"); },
       "<input type=\"SUBMIT\" name=\"save\" id=\"save\" value=\"Submit\" />"},
      {"DisabledButtonWithTitle",
       [] {
         auto b = std::make_shared<Button>(Button::kClick, "b");
         b->title = "t";
         b->setDisabled(1);
         return b;
       },
       "<input type=\"BUTTON\" name=\"b\" id=\"b\" value=\"Click\" "
       "title=\"t\"disabled />"},
      {"ResetButtonStyledWithExtra",
       [] {
         auto b = std::make_shared<Button>(Button::kReset, "r");
         b->style = "s";
         b->css_class = "c";
         // The text goes into the tag as given, quotes included, so it must already be complete
         // attribute markup.
         b->setExtraAttributes("onclick=\"go()\"");
         return b;
       },
       "<input type=\"RESET\" name=\"r\" id=\"r\" value=\"Reset\" style=\"s\" "
       "class=\"c\" "
       "onclick=\"go()\"/>"},
      {"PostedButtonValueEscaped",
       [] {
         auto b = std::make_shared<Button>(Button::kSubmit, "s");
         // A set value takes the place of the caption that the button type supplies, here
         // "Submit".
         b->setValue(kHostile);
         return b;
       },
       "<input type=\"SUBMIT\" name=\"s\" id=\"s\" value=\"" + kHostileEscaped +
           "\" />"},
      {"UnknownButtonType", [] { return std::make_shared<Button>(7, "u"); },
       "<input type=\"\" name=\"u\" id=\"u\" value=\"\" />"},
      {"TextField",
       [] {
         // The numbers are the visible size, 5, and the maximum length, 10, in that order,
         // although the tag writes maxlength first.
         auto f = std::make_shared<TextField>("t", 5, 10);
         f->setValue(kHostile);
         f->title = "Port";
         return f;
       },
       "<input type=\"text\"   name=\"t\"  id=\"t\"  value=\"" +
           kHostileEscaped + "\" maxlength=\"10\" size=\"5\" title=\"Port\" >"},
      {"DisabledPasswordModeTextField",
       [] {
         // Zero stands for "not set": neither maxlength nor size appears in the tag.
         auto f = std::make_shared<TextField>("t", 0, 0);
         f->setPasswordMode();
         f->setDisabled(1);
         return f;
       },
       "<input type=\"password\"   name=\"t\"  id=\"t\"  value=\"\" disabled  "
       ">"},
      {"PasswordFieldNeverShowsValue",
       [] {
         auto f = std::make_shared<PasswordField>("p");
         // The value is set, yet the expected tag has no value attribute at all, so a stored
         // password does not travel back to the browser.
         f->setValue(std::string("secret"));
         return f;
       },
       "<input type=\"password\"   name=\"p\"  id=\"p\" maxlength=\"128\" >"},
      {"DisabledPasswordField",
       [] {
         auto f = std::make_shared<PasswordField>("p");
         // Only the size is set here; the maximum of 128 comes from PasswordField itself.
         f->size = 8;
         f->setDisabled(1);
         return f;
       },
       "<input type=\"password\"   name=\"p\"  id=\"p\" maxlength=\"128\" "
       "size=\"8\"disabled >"},
      {"TextAreaContentEscaped",
       [] {
         // Columns come before rows in the constructor, so 40 and 5 give rows="5" cols="40".
         auto f = std::make_shared<TextArea>("a", 40, 5);
         // Unescaped, the closing tag would end the text area early and the browser would run the
         // script that follows.
         f->setValue("</textarea><script>alert('x')</script>&" + kHostile);
         return f;
       },
       "<textarea   name=\"a\"  id=\"a\" rows=\"5\" cols=\"40\" "
       ">&lt;/textarea&gt;&lt;script&gt;"
       "alert('x')&lt;/script&gt;&amp;" +
           kHostileEscaped + "</textarea>"},
      {"DisabledTextAreaWithMaximum",
       [] {
         auto f = std::make_shared<TextArea>("a", 0, 0);
         f->max_length = 9;
         f->setDisabled(1);
         return f;
       },
       "<textarea   name=\"a\"  id=\"a\" maxlength=\"9\" disabled "
       "></textarea>"},
      {"CheckedBox",
       [] {
         auto f = std::make_shared<CheckBox>("c");
         // The value attribute is "1" for ticked and unticked boxes alike, because it is what the
         // browser posts for a ticked box; the state shows only in "checked".
         f->setValue(std::uint64_t{1});
         return f;
       },
       "<input type=\"checkbox\" name=\"c\" id=\"c\" value=\"1\" checked  >"},
      {"UncheckedBox",
       [] {
         auto f = std::make_shared<CheckBox>("c");
         // The text "0" means unticked, although it is not empty.
         f->setValue(std::string("0"));
         return f;
       },
       "<input type=\"checkbox\" name=\"c\" id=\"c\" value=\"1\" >"},
      {"LockedBox",
       [] {
         auto f = std::make_shared<CheckBox>("c");
         f->setValue(std::string("yes"));
         // The locked state shows twice in the expected tag: an onclick that returns false cancels
         // the change a click would make, and the disabled attribute keeps the browser from
         // posting the box.
         f->setDisabled(1);
         f->title = "t";
         f->checkbox_disabled_text = "disabled";
         return f;
       },
       "<input type=\"checkbox\" name=\"c\" id=\"c\" value=\"1\" checked  "
       "onclick=\"return "
       "false\" title=\"t\" disabled=\"disabled\" >"},
      {"HiddenField",
       [] {
         auto f = std::make_shared<HiddenField>("h");
         f->setValue(kHostile);
         // A hidden field drops its style, so the expected tag has none.
         f->style = "ignored";
         return f;
       },
       "<input type=\"hidden\"   name=\"h\"  id=\"h\"  value=\"" +
           kHostileEscaped + "\">"},
      {"ComboBox",
       [] {
         auto f = std::make_shared<ComboBox>("lvl");
         // Each pair is a value and its text. The criticality class follows the exact text and not
         // the value: "critical" with value 4 gets no class here, while "Critical" with the same
         // value gets one in the next case. "Low" gets none either.
         f->options = {{"2", "Warning"},
                       {"3", "Low"},
                       {"a'b\"<", "L<b>"},
                       {"4", "critical"}};
         // The selection is found by value, so "2" selects the option whose text is "Warning".
         f->setValue(std::string("2"));
         return f;
       },
       "<select   name=\"lvl\"  id=\"lvl\"  >\n"
       "<option value=\"2\"class=\"criticality-WARNING\" "
       "selected>Warning</option>\n"
       "<option value=\"3\">Low</option>\n"
       "<option value=\"a&#39;b&quot;&lt;\">L<b></option>\n"
       "<option value=\"4\">critical</option>\n"
       " </select>\n"},
      {"DisabledComboBox",
       [] {
         auto f = std::make_shared<ComboBox>("lvl");
         f->options = {{"0", "Clear"}, {"4", "Critical"}};
         f->setValue(std::string("4"));
         // Besides the select itself, the options that are not chosen are disabled; the chosen one
         // is left enabled and selected.
         f->setDisabled(1);
         f->css_class = "k";
         return f;
       },
       "<select   name=\"lvl\"  id=\"lvl\" class=\"k\" disabled=\"disabled\"  "
       ">\n"
       "<option value=\"0\"class=\"criticality-CLEAR\" "
       "disabled=\"disabled\">Clear</option>\n"
       "<option value=\"4\"class=\"criticality-CRITICAL\" "
       "selected>Critical</option>\n"
       " </select>\n"},
      {"RadioGroupOptions",
       [] {
         auto f = std::make_shared<RadioGroup>("mode");
         f->options = {{"1", "One"}, {"2", "Two"}};
         // For plain options the value builds both the label's class and the input's id: "2" gives
         // label_mode_2 and mode_2.
         f->setValue(std::string("2"));
         return f;
       },
       "<label class='label_mode_1'><input type=\"radio\"  name=\"mode\" "
       "id=\"mode_1\" "
       "value=\"1\" > One</label>"
       "<label class='label_mode_2'><input type=\"radio\"  name=\"mode\" "
       "id=\"mode_2\" "
       "value=\"2\" checked  > Two</label>"},
      {"DisabledRadioGroupWithBreaks",
       [] {
         auto f = std::make_shared<RadioGroup>("m");
         f->options = {{"1", "One"}};
         f->setDisabled(1);
         f->line_break = true;
         f->title = "t";
         return f;
       },
       "<label class='label_m_1'><input type=\"radio\"  title=\"t\" name=\"m\" "
       "id=\"m_1\" "
       "value=\"1\"onclick=\"return false\" > One</label><br>"},
      {"RadioGroupMembers",
       [] {
         auto f = std::make_shared<RadioGroup>("g");
         // A member carries value, text, style and class of its own. Its id ends in the text,
         // g_Ex, where plain options use the value; an empty style or class leaves the attribute
         // out.
         f->members.emplace_back("x", "Ex", "color:red", "big");
         f->members.emplace_back("y", "Why", "", "");
         f->setValue(std::string("y"));
         return f;
       },
       "<label class=\"big\"><input type=\"radio\"  style=\"color:red\" "
       "name=\"g\" id=\"g_Ex\" "
       "value=\"x\" > Ex</label>"
       "<label><input type=\"radio\"  name=\"g\" id=\"g_Why\" value=\"y\" "
       "checked  > "
       "Why</label>"},
      {"EmptyRadioGroup", [] { return std::make_shared<RadioGroup>("e"); }, ""},
      {"RadioButtonAlone",
       [] { return std::make_shared<RadioButton>("v", "l", "", ""); }, ""},
  };
}

class ControlHtmlTest : public testing::TestWithParam<ControlCase> {};

TEST_P(ControlHtmlTest, RendersExactly) {
  const FieldPtr field = GetParam().make();
  EXPECT_EQ(field->render(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Controls, ControlHtmlTest,
                         testing::ValuesIn(controlCases()),
                         [](const auto &info) {
                           // The name becomes part of the test's name, so every row needs a unique
                           // name made of letters and digits, without spaces or hyphens.
                           return std::string(info.param.name);
                         });

// Counts its runs in a counter that the test owns and that must outlive it. The failure text
// includes getValue(), which shows that the field handed its value over before it called
// validate().
class Refuses : public Validatable {
public:
  explicit Refuses(std::string message, int *runs)
      : message_(std::move(message)), runs_(runs) {}
  void validate() override {
    ++*runs_;
    // An empty message makes a validator that passes but is still counted.
    if (!message_.empty()) {
      throw ValidationException(message_ + ":" + getValue());
    }
  }

private:
  std::string message_;
  int *runs_;
};

TEST(Field, LengthCheckComesFirstAndFirstValidatorFailureEnds) {
  int runs = 0;
  TextField text("t", 0, 10);
  text.validators = {std::make_shared<Refuses>("", &runs)};
  // Ten characters are exactly the maximum and pass, so the limit is inclusive although the
  // message says "less than".
  text.setValue(std::string(10, 'x'));
  EXPECT_NO_THROW(text.validate());
  EXPECT_EQ(runs, 1);
  text.setValue(std::string(11, 'x'));
  try {
    text.validate();
    ADD_FAILURE() << "an 11-character value passed";
  } catch (const ValidationException &failure) {
    EXPECT_STREQ(
        failure.what(),
        "Number of characters not in bound. Must be less than '10' characters");
  }
  // The count is still 1: the length check threw before the validator could run a second time.
  EXPECT_EQ(runs, 1);

  PasswordField password("p");
  // One character more than PasswordField's own maximum of 128.
  password.setValue(std::string(129, 'x'));
  EXPECT_THROW(password.validate(), ValidationException);

  HiddenField hidden("h");
  hidden.validators = {std::make_shared<Refuses>("first", &runs),
                       std::make_shared<Refuses>("second", &runs)};
  hidden.setValue(std::string("v"));
  try {
    hidden.validate();
    ADD_FAILURE();
  } catch (const ValidationException &failure) {
    EXPECT_STREQ(failure.what(), "first:v");
  }
  // Only "first" ran, raising the count from 1 to 2; its failure kept "second" from running.
  EXPECT_EQ(runs, 2);
}

TEST(Field, IntegerValues) {
  HiddenField field("n");
  for (const auto &[text, number] : std::vector<std::pair<std::string, int>>{
           {"-12", -12}, {"+7", 7}, {"0", 0}}) {
    field.setValue(text);
    EXPECT_EQ(field.getIntValue(), number) << text;
  }
  // The whole text must be a number that fits an int: empty text, a blank at either end, a
  // trailing letter and 99999999999, which is above 2147483647, all throw.
  for (const char *bad : {"", " 1", "1 ", "1x", "99999999999"}) {
    field.setValue(std::string(bad));
    EXPECT_THROW(field.getIntValue(), boost::bad_lexical_cast) << bad;
  }
  CheckBox box("c");
  // A box does not parse its text as a number: "on" counts as 1, where the hidden field above
  // would throw.
  for (const auto &[text, number] : std::vector<std::pair<std::string, int>>{
           {"", 0}, {"0", 0}, {"1", 1}, {"on", 1}}) {
    box.setValue(text);
    EXPECT_EQ(box.getIntValue(), number) << text;
    // The text of a box reads as empty whatever was set, so callers must use getIntValue().
    EXPECT_EQ(box.getValue(), "");
  }
}

TEST(JSTree, CleansTextsAndLinksChildrenToTheirParent) {
  JSTree tree("events", "", "Selected: ", true, true, false);
  // Ids and texts end up inside single-quoted script strings, so quotes and other special
  // characters are removed, not escaped: "a-b/c" becomes "abc" and "x'y" becomes "xy". Children
  // added without a parent are linked to the cleaned id.
  tree.addRoot({"a-b/c", "x'y", "", false, false});
  // The first flag puts the title in bold and the second selects the node. The tags inside the
  // description lose their brackets and slash, so "<b>logged</b>" becomes "bloggedb", while the
  // bold tags that the tree adds itself remain.
  tree.addChild({"4624", "Logon", "An account <b>logged</b> on", true, true});
  tree.addChild({"4625", "Failed", "", false, false});
  // An explicit parent replaces the root as the link; "other.id" keeps its dot.
  tree.addChild({"9", "N\"ine", "", true, false}, "other.id");
  const std::string html = tree.render();
  EXPECT_NE(
      html.find("'data' : [{'id' : 'abc' , 'parent' : '#' , 'text' : 'xy' } ,"
                "{'id' : '4624' , 'parent' : 'abc' , 'text' : '<b>Logon</b> - "
                "An account "
                "bloggedb on' , 'state' : { 'selected' : true } } ,"
                "{'id' : '4625' , 'parent' : 'abc' , 'text' : 'Failed' ,  "
                "'state' : { "
                "'selected' : false } } ,"
                "{'id' : '9' , 'parent' : 'other.id' , 'text' : '<b>Nine</b>' "
                ",  'state' : "
                "{ 'selected' : false } } ,]"),
      std::string::npos)
      << html;
  EXPECT_NE(html.find("'plugins' : [ 'search', 'checkbox', 'wholerow' ]"),
            std::string::npos);
  EXPECT_NE(html.find("name=\"SELECTED_NODES_IDS_events\""), std::string::npos);
  EXPECT_NE(html.find("cols=\"40\" disabled>"), std::string::npos);
  EXPECT_NE(html.find("'Selected: ' + leaves"), std::string::npos);
  // No template placeholder may be left unfilled in the output.
  EXPECT_EQ(html.find("@@@"), std::string::npos);

  // A tree without nodes must still give a valid, empty data array. The reversed flags exchange
  // the checkbox and wholerow plugins for sort.
  const std::string empty = JSTree("t", "", "", false, false, true).render();
  EXPECT_NE(empty.find("'data' : [],"), std::string::npos);
  EXPECT_NE(empty.find("'plugins' : [ 'search', 'sort' ]"), std::string::npos);
}

} // namespace
} // namespace Vexlo
