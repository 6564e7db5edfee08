/*
 * Renders the pages that list file and registry scan directives and looks for pieces of HTML in
 * the result. A list is built from directives and a context holding the time and a description,
 * and gives a form whose fields are the buttons and the count. Rows are found by the uuid in their
 * button names, so each check is tied to one directive. The tests cover empty lists, the state and
 * origin of a row, escaping, and a directive of the wrong kind.
 */
#include "fim/directive_lists.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <string>
#include <vector>

#include "fim/schedule.h"
#include "oslayer/registry/registry.h"
#include "support/temp_state_root.h"
#include "vexlo/platform/win_registry.h"
#include "vexlo/web/form.h"

namespace {

namespace reg = oslayer::registry;

// The real clock does no harm here, as none of the expected texts contains a time. The description
// holds markup on purpose: it must reach the page as it is, unlike the texts of a directive.
FIM::DirectiveListContext context() {
  FIM::DirectiveListContext list;
  list.utc_now = boost::posix_time::second_clock::universal_time();
  list.policy_description = "<div>about</div>";
  return list;
}

bool has(const std::string& html, const std::string& part) {
  return html.find(part) != std::string::npos;
}

// The count field must be 0 and the Add button present even without rows, and both kinds of list
// must give the same message.
TEST(DirectiveLists, AnEmptyListSaysSoAndStillOffersAdd) {
  for (Vexlo::Form form : {FIM::buildFileDirectiveList({}, context()),
                           FIM::buildRegistryDirectiveList({}, context())}) {
    SCOPED_TRACE(form.name());
    const std::string html = form.render();
    EXPECT_TRUE(has(html, "<tr><td colspan='8'>There are no current monitors active.</td></tr>"));
    EXPECT_EQ(form.getField("fim_count")->getValue(), "0");
    ASSERT_TRUE(form.getField("ui_add"));
    EXPECT_EQ(form.getField("ui_add")->getValue(), "Add");
    EXPECT_TRUE(has(html, "<div>about</div>"));
    EXPECT_FALSE(has(html, "@@@")) << html;
  }
}

// Sets neither schedule nor uuid. The directive keeps its default schedule, seen as @midnight in
// the policy row, and its own uuid, by which the tests find its row.
std::shared_ptr<FIM::RegistryScanDirective> registryDirective(const std::string& origin,
                                                              bool read_only,
                                                              Vexlo::EntityState state,
                                                              reg::KeyHandle root,
                                                              const std::string& path) {
  auto directive = std::make_shared<FIM::RegistryScanDirective>();
  directive->setFilters(root, 0, path, "*", "");
  directive->setOrigin(origin);
  directive->setReadOnly(read_only);
  directive->setState(state);
  return directive;
}

// The rendered row of the directive whose buttons carry `uuid`.
std::string rowOf(const std::string& html, const std::string& uuid) {
  // Goes from the delete button back to the nearest row start and on to the row's end; the closing
  // tag is left out. A uuid without a button gives an empty text, which the caller asserts
  // against.
  const auto button = html.find("delete-" + uuid);
  if (button == std::string::npos) {
    return {};
  }
  const auto start = html.rfind("<tr>", button);
  return html.substr(start, html.find("</tr>", button) - start);
}

TEST(DirectiveLists, RowsShowTheLayerTheScheduleAndTheKeyOfEachDirective) {
  vexlo_test::TempStateRoot root;
  // Creates the key that the policy directive watches, so that its row can say OK. The key of the
  // local directive is never created, which brings up the missing path warning.
  ASSERT_TRUE(Vexlo::WinRegistry(reg::HKEY_LOCAL_MACHINE, "SOFTWARE").createKey("Example"));
  const auto policy = registryDirective("AGP", true, Vexlo::EntityState::Active,
                                        reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Example\\*");
  const auto local = registryDirective("LR", false, Vexlo::EntityState::Active, reg::HKEY_USERS,
                                       "S-1-5-18\\Missing\\*");
  local->setSchedule(FIM::makeSchedule("CRON(15 10 * * *)"));
  const auto fallback = registryDirective("D", false, Vexlo::EntityState::Off,
                                          reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Example");
  const auto added = registryDirective("", false, Vexlo::EntityState::New, reg::HKEY_LOCAL_MACHINE,
                                       "SOFTWARE\\Example\\*");
  const FIM::Configuration::DirectiveList list = {policy, local, fallback, added};
  Vexlo::Form form = FIM::buildRegistryDirectiveList(list, context());
  const std::string html = form.render();
  EXPECT_EQ(form.getField("fim_count")->getValue(), "4");

  struct Expected {
    std::shared_ptr<FIM::RegistryScanDirective> directive;
    std::vector<std::string> parts;
    bool disabled;
  };
  // Each row is given by the parts it must contain, not in full. The added directive has an empty
  // origin yet is shown as LR, and its New state is shown as a restart still to come.
  const std::vector<Expected> rows = {
      {policy,
       {"<span class='error'><i class='fa fa-exclamation-triangle'></i>AGP</span>",
        "<td>@midnight</td>", "<td>HKEY_LOCAL_MACHINE</td>", "<td>SOFTWARE\\Example\\*</td>",
        "<td>-</td><td>Disabled</td><td><span class='success'>OK</span></td>"},
       true},
      {local,
       {"<span class='success'>LR</span>", "<td>CRON(15 10 * * *)</td>", "<td>HKEY_USERS</td>",
        "<span class='warning'> Path does not exist</span>"},
       false},
      {fallback, {"<td>D</td>", "<td>CLEAR</td>", "<td>-</td><td>Disabled</td>"}, false},
      {added, {"<span class='success'>LR</span>", "<td>-</td><td>Restart to Activate</td>"}, false},
  };
  for (const Expected& expected : rows) {
    SCOPED_TRACE(expected.directive->getOrigin());
    const std::string row = rowOf(html, expected.directive->getUuid());
    ASSERT_FALSE(row.empty());
    for (const std::string& part : expected.parts) {
      EXPECT_TRUE(has(row, part)) << part << "\n" << row;
    }
    // The search is case-sensitive: it finds the attribute of the buttons but not the word
    // "Disabled" in a status cell. Only the read-only policy row may have it.
    EXPECT_EQ(has(row, "disabled"), expected.disabled) << row;
    ASSERT_TRUE(form.getField("modify-" + expected.directive->getUuid()));
    EXPECT_EQ(form.getField("modify-" + expected.directive->getUuid())->getValue(), "Modify");
    EXPECT_EQ(form.getField("delete-" + expected.directive->getUuid())->getValue(), "Delete");
  }
  // Buttons come in list order, Modify first, then Add and the count.
  ASSERT_EQ(form.fields.size(), 2 * list.size() + 2);
  // Directive i has its buttons at 2i and 2i+1, so four directives take 0 to 7 and leave 8 for Add
  // and 9 for the count. The size is asserted first to keep these indexes in range.
  EXPECT_EQ(form.fields[0]->name(), "modify-" + policy->getUuid());
  EXPECT_EQ(form.fields[1]->name(), "delete-" + policy->getUuid());
  EXPECT_EQ(form.fields[8]->name(), "ui_add");
  EXPECT_EQ(form.fields[9]->name(), "fim_count");
}

TEST(DirectiveLists, TextsOfADirectiveAreEscaped) {
  vexlo_test::TempDir dir;
  // Holds the six characters that must be replaced: angle brackets, double quote, ampersand,
  // single quote and percent sign. The line below is the same text with each of them as an entity.
  const std::string hostile = "<img src=x onerror=\"window.__xss=1\">&'%";
  const std::string escaped = "&lt;img src=x onerror=&quot;window.__xss=1&quot;&gt;&amp;&#39;&#37;";
  auto file = std::make_shared<FIM::FileScanDirective>();
  file->setFilters(0, dir.path().string() + "/" + hostile + "/*", hostile, hostile);
  auto key = std::make_shared<FIM::RegistryScanDirective>();
  key->setFilters(reg::HKEY_LOCAL_MACHINE, 0, "SOFTWARE\\" + hostile, hostile, hostile);
  const std::string file_html = FIM::buildFileDirectiveList({file}, context()).render();
  const std::string key_html = FIM::buildRegistryDirectiveList({key}, context()).render();
  for (const std::string* html : {&file_html, &key_html}) {
    EXPECT_FALSE(has(*html, "<img")) << *html;
    // The inclusion and exclusion cells stand side by side and were given the same text, so one
    // search covers both.
    EXPECT_TRUE(has(*html, "<td>" + escaped + "</td><td>" + escaped + "</td>")) << *html;
  }
  // Only the end of the path cell is compared, because it begins with the name of a temporary
  // directory.
  EXPECT_TRUE(has(file_html, "/" + escaped + "/*</td>")) << file_html;
}

// The list takes directives through their base type, so a file directive can be passed to the
// registry page. Its root key, path, inclusion and exclusion cells stay empty but are still
// written, which keeps the later columns in place.
TEST(DirectiveLists, ADirectiveOfTheOtherKindLeavesItsSelectionCellsEmpty) {
  auto file = std::make_shared<FIM::FileScanDirective>();
  file->setFilters(0, "/etc/*", "*", "");
  const std::string html = FIM::buildRegistryDirectiveList({file}, context()).render();
  EXPECT_TRUE(has(html, "<td></td><td></td><td></td><td></td><td>-</td>")) << html;
}

}  // namespace
