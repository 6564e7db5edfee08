// The pieces the editing forms share: the alert-level row with its validators, the comma-list
// normaliser, and the cut of a text on a character boundary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexlo/pages/agent_web_site.h"
#include "vexlo/web/form.h"

namespace Vexlo {
namespace {

// Exercises form helpers that need no console, by calling them directly with literal input from
// tables. Rendering the alert levels has two results, the HTML row it returns and the four fields
// it adds to the form passed in. The first test runs the validators of those fields, and the
// second reads the row. The remaining tests compare the list normaliser and the text cut with
// exact strings, multi-byte letters included.
TEST(AlertLevels, SelectorsTheirOrderAndTheirBounds) {
  struct Case {
    const char* name;
    const char* native;
    const char* syslog;
    const char* cef;
    const char* leef;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"Defaults", "0", "4", "0", "1", ""},
      {"Highest", "4", "7", "10", "10", ""},
      {"LeefZero", "0", "4", "0", "0",
       "LeefAlertLevel: Number not in bounds. The valid range is:1 <=  x  <= 10\n"},
      {"SyslogEight", "0", "8", "0", "1",
       "SyslogAlertLevel: Number not in bounds. The valid range is:0 <=  x  <= 7\n"},
      {"NativeNotANumber", "x", "4", "0", "1", "VexloAlertLevel: Value is not a number\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Form form("Objective", "/setobjective");
    AgentWebSite::renderAlertLevels(form, c.native, c.syslog, c.cef, c.leef);
    // Stops here on a wrong count, because the lines below index the fields directly.
    ASSERT_EQ(form.fields.size(), 4u);
    EXPECT_EQ(form.fields[0]->name(), "VexloAlertLevel");
    EXPECT_EQ(form.fields[1]->name(), "SyslogAlertLevel");
    EXPECT_EQ(form.fields[2]->name(), "CefAlertLevel");
    EXPECT_EQ(form.fields[3]->name(), "LeefAlertLevel");
    // Refusals are gathered over the four fields instead of ending at the first, so the comparison
    // also proves that the other fields accept their values. In LeefZero both CEF and LEEF hold 0,
    // and just LEEF complains, since its range starts at 1.
    std::string refusal;
    for (const FieldPtr& field : form.fields) {
      try {
        field->validate();
      } catch (const ValidationException& e) {
        refusal += field->name() + ": " + e.what() + "\n";
      }
    }
    EXPECT_EQ(refusal, c.refusal);
  }
}

TEST(AlertLevels, RowShowsTheRecordsLevels) {
  Form form("Objective", "/setobjective");
  const std::string row = AgentWebSite::renderAlertLevels(form, "3", "5", "0", "1");
  // Position 0 is required, so the row has to begin with this text and not merely contain it.
  EXPECT_EQ(row.find("<tr class=\"set-criticality\"><td><b>Select the Alert Level</b></td>"), 0u);
  EXPECT_NE(row.find("<option value=\"3\"class=\"criticality-PRIORITY\" selected>Priority"),
            std::string::npos)
      << row;
  EXPECT_NE(row.find("<option value=\"5\" selected>Notice"), std::string::npos);
  // CEF and LEEF word their lowest level alike, but it is 0 for the one and 1 for the other.
  EXPECT_NE(row.find("<option value=\"0\" selected>0 - Least Important"), std::string::npos);
  EXPECT_NE(row.find("<option value=\"1\" selected>1 - Least Important"), std::string::npos);
  EXPECT_NE(row.find("<option value=\"10\">10 - Most Important"), std::string::npos);
  const auto vexlo = row.find("<b>Vexlo</b>");
  const auto syslog = row.find("<b>Syslog</b>");
  const auto cef = row.find("<b>CEF</b>");
  const auto leef = row.find("<b>LEEF</b>");
  EXPECT_TRUE(vexlo < syslog && syslog < cef && cef < leef);
}

TEST(CommaList, Normalised) {
  // Built piece by piece: GCC 12 warns falsely about a long text joined to a literal here.
  std::string long_items(300, 'x');
  long_items.append(",y");
  std::string long_items_cut(256, 'x');
  long_items_cut.append(",y");
  // This item has 257 characters in 259 bytes; the expected one has 256 characters in 257 bytes.
  std::string long_letters(255, 'a');
  long_letters.append("\xc3\xa9\xc3\xa9");
  std::string long_letters_cut(255, 'a');
  long_letters_cut.append("\xc3\xa9");
  struct Case {
    std::string in;
    std::string out;
  };
  // Quotes and backslashes have no special meaning, so the comma inside the quotes still separates
  // two items. Items that are empty or made of white space vanish together with their commas.
  const std::vector<Case> cases = {
      {" a ,b , , c", "a,b,c"},
      {" 4624 , 4625,,4634 ", "4624,4625,4634"},
      {" , ,\t,\r\n", ""},
      {"", ""},
      {"\"quoted, item\",back\\slash", "\"quoted,item\",back\\slash"},
      {long_items, long_items_cut},
      // 256 characters, not bytes: the first two-byte letter is kept whole, the second dropped.
      {long_letters, long_letters_cut},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentWebSite::reformatCommaList(c.in), c.out) << c.in;
  }
}

TEST(CharacterBoundary, CutNeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t bytes;
    std::string out;
  };
  const std::string e_acute = "\xc3\xa9";
  const std::string euro = "\xe2\x82\xac";
  // In the five bytes of a, euro, b, a limit of 3 falls inside the euro sign, so the cut goes back
  // to 1 byte, while a limit of 4 just takes it in. A limit beyond the end returns the whole text,
  // and one too small for the first character returns nothing.
  const std::vector<Case> cases = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab" + e_acute, 3, "ab"},
      {"ab" + e_acute, 4, "ab" + e_acute},
      {"a" + euro + "b", 3, "a"},
      {"a" + euro + "b", 4, "a" + euro},
      {euro, 2, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutAtCharacterBoundary(c.in, c.bytes), c.out) << c.in << " " << c.bytes;
  }
}

}  // namespace
}  // namespace Vexlo
