// The notification area: the blocks it writes, their order, and what each
// operation leaves in the page's two variables.
#include "vexlo/web/notification_area.h"

#include <string>

#include <gtest/gtest.h>

#include "vexlo/web/template.h"

namespace Vexlo {
namespace {

// Drives a notification area against a tiny page with two placeholders and compares the whole
// rendered text. Expected output is built by hand from a CSS kind, a heading and the already
// escaped lines, so a change in markup shows up here too. The last argument of add picks the
// variable: 1 puts the block in P, where it stays over renders, and 0 puts it in N, which is blank
// again after one render.
std::string block(const std::string &kind, const std::string &heading,
                  const std::string &lines) {
  return "<div class=\"notification-area " + kind + "\"><span> " + heading +
         "&nbsp;</span>" + lines + "</div>";
}
const std::string kError = "<i class='fa fa-exclamation-triangle'></i> Error";
const std::string kWarning =
    "<i class='fa fa-exclamation-triangle'></i> Warning";
const std::string kNotice = "<i class='fa fa-exclamation-triangle'></i> Notice";
const std::string kSuccess = "<i class='fa fa-check'></i> Success";

class NotificationAreaTest : public testing::Test {
protected:
  // The bracket and bar around the two placeholders make an empty variable visible: with nothing
  // to show the page renders as "[|]". page_ must stay declared before area_, which is constructed
  // from it.
  Template page_{"[@@@P@@@|@@@N@@@]"};
  NotificationArea area_{page_, "P", "N"};
};

TEST_F(NotificationAreaTest, WritesOneBlockPerNotification) {
  struct Case {
    const char *name;
    std::string text;
    int level;
    std::string expected;
  };
  // Level 4 gives critical, 2 warning, 1 info, and 0 or the unlisted 3 default. Each line feed
  // becomes a break and one more closes the text, so "one\ntwo\n" ends in two breaks and an empty
  // text still gives one.
  const Case cases[] = {
      {"Error", "Bad value", 4, block("critical", kError, "Bad value<br/>")},
      {"Warning", "w", 2, block("warning", kWarning, "w<br/>")},
      {"Notice", "n", 1, block("info", kNotice, "n<br/>")},
      {"Success", "s", 0, block("default", kSuccess, "s<br/>")},
      {"UnknownLevelAsSuccess", "s", 3, block("default", kSuccess, "s<br/>")},
      {"TrailingLineFeed", "one\ntwo\n", 4,
       block("critical", kError, "one<br/>two<br/><br/>")},
      {"EmptyText", "", 0, block("default", kSuccess, "<br/>")},
      {"HostileText", "a&b<script>'x'\"</script>\xC3\xA9", 4,
       block("critical", kError,
             "a&amp;b&lt;script&gt;&#39;x&#39;&quot;&lt;/script&gt;\xC3\xA9<br/"
             ">")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one area, so it is emptied first to keep an earlier case's block out of this
    // one's output.
    area_.clear();
    area_.add(c.text, c.level, 0);
    EXPECT_EQ(page_.render(), "[|" + c.expected + "]");
    EXPECT_EQ(page_.render(), "[|]"); // a one-shot block shows once
  }
}

// Errors go in front of what is already there, while other levels are appended: e1, w, e2 comes
// out as e2, e1, w.
TEST_F(NotificationAreaTest, NewestErrorFirstOtherLevelsInOrder) {
  area_.add("e1", 4, 0);
  area_.add("w", 2, 0);
  area_.add("e2", 4, 0);
  area_.add("ok", 0, 1);
  EXPECT_EQ(page_.render(), "[" + block("default", kSuccess, "ok<br/>") + "|" +
                                block("critical", kError, "e2<br/>") +
                                block("critical", kError, "e1<br/>") +
                                block("warning", kWarning, "w<br/>") + "]");
}

TEST_F(NotificationAreaTest, ReplaceKeepsPersistentNoticeAndDropsOneShots) {
  const std::string notice = block(
      "info", kNotice, "Changes have been updated but not yet applied<br/>");
  area_.add("Changes have been updated but not yet applied", 1, 1);
  area_.add("saved", 0, 0);
  // replace clears the one-shot "saved" but not the persistent notice, then shows its own text as
  // a one-shot, which the second render no longer has.
  area_.replace("invalid port", 4);
  EXPECT_EQ(page_.render(), "[" + notice + "|" +
                                block("critical", kError, "invalid port<br/>") +
                                "]");
  EXPECT_EQ(page_.render(), "[" + notice + "|]");
}

TEST_F(NotificationAreaTest, RemoveLevelLeavesVariablesUntilNextAdd) {
  area_.add("stays", 1, 1);
  area_.add("warn", 2, 0);
  // Removing a level changes the stored notifications only. The page variables keep their old
  // text, so the next render still shows both blocks, and the add after it rewrites both variables
  // without them.
  area_.removeLevel(1);
  area_.removeLevel(2);
  EXPECT_EQ(page_.render(), "[" + block("info", kNotice, "stays<br/>") + "|" +
                                block("warning", kWarning, "warn<br/>") + "]");
  area_.add("next", 0, 0);
  EXPECT_EQ(page_.render(),
            "[|" + block("default", kSuccess, "next<br/>") + "]");
  area_.clear();
  EXPECT_EQ(page_.render(), "[|]");
}

} // namespace
} // namespace Vexlo
