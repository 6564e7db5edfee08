// Page templates: placeholders, the two value scopes, and the Event Options
// block.
#include "vexlo/web/template.h"

#include <string>

#include <gtest/gtest.h>

namespace Vexlo {
namespace {

TEST(Template, RendersPlaceholdersFromTheirScopes) {
  Template page("a@@@X@@@b");
  page.set("X", "1", Template::kPersistent);
  // Both scopes now hold a value for X. The one-rendering value wins and is used up by the first
  // render, so the second shows the persistent 1 again.
  page.set("X", "2", Template::kOneRendering);
  EXPECT_EQ(page.render(), "a2b");
  EXPECT_EQ(page.render(), "a1b");
  // Scopes other than the two named constants have no visible effect: neither 3 nor 4 reaches the
  // output.
  page.set("X", "3", 2);
  page.set("X", "4", -1);
  EXPECT_EQ(page.render(), "a1b");
  // The largest 32-bit unsigned value must print in full, not as -1.
  page.setNumber("X", 4294967295u, Template::kPersistent);
  EXPECT_EQ(page.render(), "a4294967295b");
  page.setNumber("X", 0, Template::kOneRendering);
  EXPECT_EQ(page.render(), "a0b");
}

TEST(Template, InsertsValuesVerbatimAndCopiesNonPlaceholders) {
  struct Case {
    const char *name;
    std::string text;
    std::string expected;
  };
  // Y has no value in any case, so a result still showing @@@Y@@@ proves that inserted text is not
  // scanned again. With four at signs the first one is literal: "@" followed by the value of V.
  const Case cases[] = {
      {"NoValueRendersEmpty", "[@@@Y@@@]", "[]"},
      {"ValueHoldingPlaceholderNotExpanded", "@@@V@@@", "@@@Y@@@<b>"},
      {"BlankInName", "@@@A B@@@", "@@@A B@@@"},
      {"SixAtSigns", "@@@@@@", "@@@@@@"},
      {"FourAtSignsThenName", "@@@@V@@@", "@@@@Y@@@<b>"},
      {"ColonAndUnderscore", "@@@a:b_1@@@", "ok"},
      {"NamesAreCaseSensitive", "@@@v@@@", ""},
      {"AdjacentPlaceholders", "@@@V@@@@@@a:b_1@@@", "@@@Y@@@<b>ok"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Template page(c.text);
    page.set("V", "@@@Y@@@<b>", Template::kPersistent);
    page.set("a:b_1", "ok", Template::kPersistent);
    EXPECT_EQ(page.render(), c.expected);
  }
}

TEST(Template, NameWithoutValueGainsEmptyPersistentValue) {
  Template page("@@@Y@@@");
  Template before = Template::copy(page);
  EXPECT_EQ(page.render(), "");
  // The copy is independent: the value set in it does not reach the original.
  before.set("Y", "copy", Template::kPersistent);
  EXPECT_EQ(before.render(), "copy");
  EXPECT_EQ(page.render(), "");
}

TEST(Template, EventOptionsSectionReplacesFirstMarkerOnly) {
  std::string text = "<a>@@@EventOptions@@@<b>@@@EventOptions@@@";
  insertEventOptionsSection(text, "EventOptions");
  // Equal positions from both ends mean that exactly one marker is left.
  EXPECT_EQ(text.find("@@@EventOptions@@@"), text.rfind("@@@EventOptions@@@"));
  // 21 is the length of "<b>@@@EventOptions@@@" (3 + 3 + 12 + 3), so the text still ends with its
  // second marker.
  EXPECT_EQ(text.rfind("<b>@@@EventOptions@@@"), text.size() - 21);

  Template page(text);
  page.set("Checksum", "<input type=\"checkbox\">", Template::kPersistent);
  const std::string html = page.render();
  for (const char *expected :
       {"id=\"event-options\"", " Event Options", "Append Checksum to Events",
        "<input type=\"checkbox\"> Yes, append checksum to every event.",
        "Event Source ID", "id=\"evt_source_id_err_msg\"",
        "id=\"evt_source_id_validation_err\"", "id=\"evt_source_id_footer\"",
        "id=\"evt_source_id_sanitisation_note\"",
        "id=\"evt_source_id_reg_value\" class=\"success\""}) {
    EXPECT_NE(html.find(expected), std::string::npos) << expected;
  }
  // The second marker has no value and renders empty, as would a placeholder the section left
  // unset.
  EXPECT_EQ(html.find("@@@"), std::string::npos);

  std::string without = "<p>none</p>";
  insertEventOptionsSection(without, "EventOptions");
  EXPECT_EQ(without, "<p>none</p>");
}

} // namespace
} // namespace Vexlo
