/*
 * Builds the console's two directive lists through one shared routine, buildList, which takes its
 * texts and templates from a Kind. For each directive, setCommonCells fills the cells both lists
 * share, a lambda from the public builder fills the kind's own, and the rendered row is appended
 * to the rows text. The same pass adds the Modify and Delete buttons to the form, so rows and form
 * belong together. The rows then replace the list's own placeholder in the body, and the body is
 * moved into the form last.
 */
#include "fim/directive_lists.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fim/schedule.h"
#include "vexlo/foundation/common.h"
#include "vexlo/pages/module_web_handlers.h"
#include "vexlo/settings/criticality_set.h"
#include "vexlo/web/form.h"
#include "vexlo/web/template.h"

namespace FIM {
namespace {

// The header row has four common columns, then the kind's SelectionHeaders, then Last Scan, Next
// Scan and Status; both row templates must keep that order. Columns inside HTML comments reach the
// page source but are not displayed. buildList sets neither ui_add nor fim_count on the body: it
// adds the Add button and the count to the form.
constexpr char kListBody[] =
    "<h1 class=\"main-header\">@@@Title@@@</h1>\n"
    "<p>@@@Sentence@@@</p>\n"
    "<table class=\"directive-configuration-table\">\n"
    "<tr><th>Actions</th><th>Policy</th><th>Schedule</th><!-- <th>Hash Algorithm</th> -->"
    "<th>Severity Level</th>@@@SelectionHeaders@@@<th>Last Scan</th><th>Next Scan</th>"
    "<th>Status</th><!-- <th>Action</th> --></tr>\n"
    "@@@ROWS@@@"
    "</table>\n"
    "<p>Select this button to add a new Monitor. @@@ui_add@@@</p>\n"
    "<div class=\"overlay file-list-viewer hidden\"><div class=\"overlay-title\">"
    "<span class=\"overlay-sub-title\"></span><a class=\"overlay-close\">CLOSE</a></div>"
    "<div class=\"overlay-content\"></div></div>\n"
    "@@@GPODescription@@@\n"
    "@@@fim_count@@@\n";

// The file selection takes cells five to seven, in the order of kFileKind's headers, so a cell
// moved here must move there too.
constexpr char kFileRow[] =
    "<tr><td>@@@Delete@@@ @@@Modify@@@</td><td>@@@Directive_GPO@@@</td><td>@@@Schedule@@@</td>"
    "<!-- <td>@@@Algorithm@@@</td> --><td>@@@Criticality@@@</td><td>@@@FileDirectory@@@</td>"
    "<td>@@@FileFormat@@@</td><td>@@@Exclusions@@@</td><td>@@@LastScan@@@</td>"
    "<td>@@@NextScan@@@</td><td>@@@Status@@@</td><!-- <td>@@@Action@@@</td> --></tr>\n";

// The placeholder names mislead: RegistryRootKey receives the name of the root, while RootKey
// receives the path filter below it. Swapping them would put each text under the other's header.
constexpr char kRegistryRow[] =
    "<tr><td>@@@Delete@@@ @@@Modify@@@</td><td>@@@Directive_GPO@@@</td><td>@@@Schedule@@@</td>"
    "<!-- <td>@@@Algorithm@@@</td> --><td>@@@Criticality@@@</td><td>@@@RegistryRootKey@@@</td>"
    "<td>@@@RootKey@@@</td><td>@@@Inclusion@@@</td><td>@@@Exclusions@@@</td>"
    "<td>@@@LastScan@@@</td><td>@@@NextScan@@@</td><td>@@@Status@@@</td>"
    "<!-- <td>@@@Action@@@</td> --></tr>\n";

constexpr char kEmptyRow[] = "<tr><td colspan='8'>There are no current monitors active.</td></tr>";

// What differs between the two lists, so that buildList needs no branch on the kind. It holds bare
// pointers, which is sound because both constants point to literals and static arrays that live as
// long as the program.
struct Kind {
  const char* form_name;
  const char* action;
  const char* title;
  const char* sentence;
  // Raw markup, set without escaping; it needs one header for each selection cell in `row`, three
  // for files and four for the registry.
  const char* headers;
  const char* rows_name;  // the body's placeholder of the rows
  const char* row;
  // Starts with a blank because scanCells appends it straight to the number: 12 and " Files" give
  // "12 Files".
  const char* size_unit;
};

constexpr Kind kFileKind{"FIM",
                         "/fim",
                         "File Integrity Monitor Configuration",
                         "The following files are being monitored by Vexlo:",
                         "<th>File or Directory</th><th>File Format</th><th>Exclusions</th>",
                         "FIM_DIRECTIVES",
                         kFileRow,
                         " Files"};
constexpr Kind kRegistryKind{"RIM",
                             "/rim",
                             "Registry Integrity Monitor Configuration",
                             "The following registry keys and values are being monitored by "
                             "Vexlo:",
                             "<th>Registry Root Key</th><th>Registry Key or Value</th>"
                             "<th>Inclusions</th><th>Exclusions</th>",
                             "RIM_DIRECTIVES",
                             kRegistryRow,
                             " Key/Value(s)"};

// Applied to plain text cells only. Buttons, the origin badge and the Status cell are markup
// already and bypass it, or their tags would be displayed as text.
std::string escaped(const std::string& text) { return Vexlo::htmlEscapeWithApostrophe(text); }

// The cells every row has; the kind's own cells are set by the caller.
void setCommonCells(Vexlo::Template& row, const ScanDirective& directive, const Kind& kind,
                    const DirectiveListContext& context, Vexlo::Form& form) {
  namespace module = Vexlo::AgentModule;
  constexpr auto once = Vexlo::Template::kOneRendering;
  // The cell shows Delete first; the form keeps Modify first.
  const std::string modify = module::addEntryButton(form, "modify-", directive.getUuid(),
                                                    module::kActionModify, directive.isReadOnly());
  row.set("Delete",
          module::addEntryButton(form, "delete-", directive.getUuid(), module::kActionDelete,
                                 directive.isReadOnly()),
          once);
  row.set("Modify", modify, once);
  row.set("Directive_GPO", module::originBadge(directive), once);
  // A directive may have no schedule; its cell is then empty instead of a null pointer being
  // followed.
  row.set("Schedule",
          escaped(directive.getSchedule() ? scheduleToText(*directive.getSchedule()) : ""), once);
  // Algorithm, like Action below, lands in a cell that the row templates keep inside an HTML
  // comment. Browsers do not display it, but the text is still sent with the page.
  row.set("Algorithm", escaped(ScanDirective::algorithmName(directive.getAlgorithm())), once);
  row.set("Criticality", escaped(criticalityToText(directive.getCriticality()[0])), once);
  // A null status is allowed here: scanCells then leaves an active directive at "-" and
  // "Disabled".
  const ScanCells cells = scanCells(directive, context.status, context.utc_now, kind.size_unit);
  row.set("LastScan", escaped(cells.last_scan), once);
  row.set("NextScan", escaped(cells.next_scan), once);
  row.set("Action", escaped("Not Yet"), once);
}

// Shows a dash where nothing is excluded. The result is still unescaped, so both callers pass it
// through escaped().
std::string exclusionsText(const ScanDirective& directive) {
  return directive.getExclusions().empty() ? "-" : directive.getExclusions();
}

// The callable receives the row after the common cells are set and before it is rendered, so it
// can only add to or replace cells of that one row. Entries of `directives` are dereferenced
// unchecked and must not be null.
template <class FillKindCells>
Vexlo::Form buildList(const Kind& kind, const Configuration::DirectiveList& directives,
                      const DirectiveListContext& context, FillKindCells fill_kind_cells) {
  // The rows' placeholder is named after the list ("FIM_DIRECTIVES", "RIM_DIRECTIVES").
  std::string body_text = kListBody;
  // The marker is renamed in the plain text before the Template takes it over: for files,
  // "@@@ROWS@@@" becomes "@@@FIM_DIRECTIVES@@@". It must occur in kListBody, since otherwise find
  // returns npos and replace throws std::out_of_range.
  const std::string rows_marker = "@@@ROWS@@@";
  body_text.replace(body_text.find(rows_marker), rows_marker.size(),
                    "@@@" + std::string(kind.rows_name) + "@@@");
  Vexlo::Template body(std::move(body_text));
  constexpr auto kKeep = Vexlo::Template::kPersistent;
  body.set("Title", kind.title, kKeep);
  body.set("Sentence", kind.sentence, kKeep);
  body.set("SelectionHeaders", kind.headers, kKeep);
  Vexlo::Form form(kind.form_name, kind.action);
  std::string rows;
  for (const ScanDirectivePtr& directive : directives) {
    Vexlo::Template row(kind.row);
    setCommonCells(row, *directive, kind, context, form);
    fill_kind_cells(row, *directive);
    rows += row.render();
  }
  // Entries that were not loaded follow the directives, so they appear even when no directive was
  // taken.
  for (const Vexlo::UnloadedEntry& entry : context.unloaded) {
    rows += Vexlo::AgentModule::addUnloadedEntryRow(form, entry, 8, false);
  }
  // The empty notice needs both loops to have added nothing. The rows are finished HTML, so
  // escaping them here would break the table.
  body.set(kind.rows_name, rows.empty() ? kEmptyRow : rows, kKeep);
  Vexlo::AgentModule::addAddButton(form, false);
  // Counts only the loaded directives: three of them with two unloaded entries give 3, although
  // five entries are listed.
  Vexlo::AgentModule::addCountField(form, "fim_count", directives.size());
  body.set("GPODescription", context.policy_description, kKeep);
  form.setTemplate(std::move(body));
  return form;
}

}  // namespace

// A directive of the other kind fails the cast and keeps its row, buttons and common cells; its
// Status is left unset too. Each file directive costs one file system query per build, made while
// the caller holds its locks.
Vexlo::Form buildFileDirectiveList(const Configuration::DirectiveList& directives,
                                   const DirectiveListContext& context) {
  return buildList(kFileKind, directives, context,
                   [](Vexlo::Template& row, const ScanDirective& directive) {
                     const auto* file = dynamic_cast<const FileScanDirective*>(&directive);
                     if (file == nullptr) {
                       return;
                     }
                     constexpr auto once = Vexlo::Template::kOneRendering;
                     row.set("FileDirectory", escaped(file->getDirFilter()), once);
                     row.set("FileFormat", escaped(file->getFileFilter()), once);
                     row.set("Exclusions", escaped(exclusionsText(*file)), once);
                     row.set("Status", pathStatusHtml(baseDirectoryExists(*file), false), once);
                   });
}

// Works as the file list does, with a registry lookup for each key's Status. Empty inclusions stay
// an empty cell; only exclusions get the dash.
Vexlo::Form buildRegistryDirectiveList(const Configuration::DirectiveList& directives,
                                       const DirectiveListContext& context) {
  return buildList(kRegistryKind, directives, context,
                   [](Vexlo::Template& row, const ScanDirective& directive) {
                     const auto* key = dynamic_cast<const RegistryScanDirective*>(&directive);
                     if (key == nullptr) {
                       return;
                     }
                     constexpr auto once = Vexlo::Template::kOneRendering;
                     row.set("RegistryRootKey", escaped(rootKeyText(key->getRootKey())), once);
                     row.set("RootKey", escaped(key->getPathFilter()), once);
                     row.set("Inclusion", escaped(key->getInclusions()), once);
                     row.set("Exclusions", escaped(exclusionsText(*key)), once);
                     row.set("Status", pathStatusHtml(registryKeyExists(*key), true), once);
                   });
}

}  // namespace FIM
