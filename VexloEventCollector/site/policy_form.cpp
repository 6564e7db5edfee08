// The file- and registry-access policy forms "/setfam" and "/setram": entered only from the
// objective list, which leaves its choice (add or modify, and which policy) in the caller's
// session. A GET shows the form, a POST checks and stores the policy, a refused POST comes back to
// the form with the input kept.
#include <algorithm>
#include <any>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VexloEventCollector/configuration/access_policy.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/site/form_page_support.h"
#include "VexloEventCollector/site/windows_agent_web_site.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/criticality_set.h"
#include "vexlo/settings/path_validators.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/form.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/session.h"
#include "vexlo/web/template.h"

namespace {

using form_page::fieldValue;
using form_page::isChecked;
using form_page::kIncludeExclude;
using form_page::kInvalidSession;
using form_page::mainLog;
using form_page::Options;
using form_page::radioGroup;
using form_page::refuseSeparators;
using http::server::reply;
using http::server::request;
using Vexlo::NotificationArea;

// The roots in the order the registry form offers them; their labels come from the program's
// root table.
constexpr std::string_view kRegistryRootOrder[] = {"CLASSES_ROOT", "CURRENT_USER", "MACHINE",
                                                   "USERS", "CONFIG"};

// The permission boxes in the order the page lists them (the tables have their own order).
constexpr std::string_view kPermissionRows[] = {"GENERIC_ALL",
                                                "GENERIC_EXECUTE",
                                                "GENERIC_WRITE",
                                                "GENERIC_READ",
                                                "DELETE",
                                                "WRITE_DAC",
                                                "WRITE_OWNER",
                                                "STANDARD_RIGHTS_REQUIRED",
                                                "SPECIFIC_RIGHTS_ALL"};

// Each pair is the posted value and its label. buildPolicyForm offers this list and readPolicyForm
// checks the posted value against it, so a choice added here is both shown and accepted.
const Options kEventTypes = {{"Success", "Success"}, {"Fail", "Fail"}, {"Both", "Both"}};

// What differs between the two families.
struct Family {
  const char* word;  // "FAM" or "RAM": form name, settings section, head of the texts
  // Given to the form when it is built, and the address a refused POST is sent back to.
  const char* route;
  // formBody spells this name as the word plus "ObjectiveCount"; the two must agree or the hidden
  // field has no place in the page.
  const char* count_field;
  // Must equal the word plus "InheritanceFlags", the placeholder formBody writes; readPolicyForm
  // also spells both names out.
  const char* scope_field;
  const char* counter;  // the list's session counter of this family
};
constexpr Family kFile = {"FAM", "/setfam", "FAMObjectiveCount", "FAMInheritanceFlags",
                          "objective_count_fam"};
constexpr Family kRegistry = {"RAM", "/setram", "RAMObjectiveCount", "RAMInheritanceFlags",
                              "objective_count_ram"};

// Builds the page's template text, in which each @@@name@@@ is later replaced by the field or text
// of that name. The names must match those buildPolicyForm adds: for "FAM" and "DELETE" the row
// holds @@@FAM_DELETE@@@ for the box and @@@FAM_DELETE_TEXT@@@ for its label.
std::string formBody(bool registry) {
  const std::string word = registry ? "RAM" : "FAM";
  const std::string prefix = word + "_";
  std::string body = "<h1 class=\"main-header\">" +
                     std::string(registry ? "Registry Activity Monitoring (RAM)"
                                          : "File Activity Monitoring (FAM)") +
                     " Policy Configuration</h1>\n<p>The Vexlo " + word +
                     " policy monitors all the users i.e. <b>Everyone</b> and following "
                     "parameters of the Vexlo " +
                     word + " policy may be set:</p>\n" +
                     "<table class=\"no-head objective-configuration-table\">\n";
  // Appends one table row to body. Title, supporting text and cell go in as raw HTML, so only
  // fixed text and placeholders may be passed; an empty supporting text or cell id leaves its
  // markup out.
  const auto row = [&](const std::string& title, const std::string& supporting,
                       const std::string& cell, const std::string& cell_id = {}) {
    body += "<tr><td><b>" + title + "</b>";
    if (!supporting.empty()) {
      body += "<br><span class=\"supporting\">" + supporting + "</span>";
    }
    body += "</td><td" + (cell_id.empty() ? std::string() : " id=\"" + cell_id + "\"") + ">" +
            cell + "</td></tr>\n";
  };
  // A registry key is entered as a root and the rest of the path, a file policy as a type and a
  // full path. Both forms name the path field FAMObjectValue, which lets readPolicyForm read it in
  // the same way.
  if (registry) {
    row("Registry Key", "Registry key to be audited, i.e. Software\\Policies\\Microsoft\\",
        "@@@RAMRootValues@@@<br>@@@FAMObjectValue@@@");
  } else {
    row("Audit policy type ", "", "@@@FAMObjectTypes@@@");
    row("File or Folder", "Absolute path to file or folder to be audited, i.e. C:\\payroll",
        "@@@FAMObjectValue@@@");
  }
  row("Event Type", "", "@@@EventTypes@@@");
  row(word + " Scope",
      registry ? "Sets the scope of the RAM audit policy"
               : "Sets the scope of the folder audit policy. File audit policy is applied to "
                 "input file only",
      "@@@" + word + "InheritanceFlags@@@");
  // The boxes follow kPermissionRows and not the permission table. A permission added only to the
  // table would get a form field from buildPolicyForm but no place on the page.
  std::string boxes;
  for (std::string_view name : kPermissionRows) {
    const std::string box = prefix + std::string(name);
    boxes += "<label>@@@" + box + "@@@ @@@" + box + "_TEXT@@@</label><br>";
  }
  row("Permissions",
      std::string("Only the selected ") + (registry ? "registry" : "file/folder") +
          " permissions will be monitored",
      boxes, registry ? "ram_permissions_checkboxes" : "fam_permissions_checkboxes");
  row("General Search Term", "Used for event data string match",
      "@@@GeneralSearchType@@@ @@@GeneralSearchVal@@@<br><label>@@@GeneralSearchRegex@@@ Regular "
      "expression</label>");
  row("User Search Term", "Usernames, comma separated. Wildcards accepted",
      "@@@UserSearchType@@@ @@@UserSearchVal@@@");
  // FRAMCriticalities is not a field: buildPolicyForm puts the finished alert level markup there.
  body += "@@@FRAMCriticalities@@@\n</table>\n@@@ui_ChangeConfiguration@@@ @@@ui_reset@@@@@@" +
          word + "ObjectiveCount@@@\n";
  return body;
}

// A file policy's scope counts only for folders; "All permissions" stands for the eight others,
// which the browser then does not post. A reset of the form takes effect only after the event, so
// the page's state is applied again on the next turn.
constexpr char kFamScript[] = R"(<script>
var famPermissionBoxes = ['FAM_SPECIFIC_RIGHTS_ALL', 'FAM_STANDARD_RIGHTS_REQUIRED',
  'FAM_GENERIC_EXECUTE', 'FAM_GENERIC_WRITE', 'FAM_DELETE', 'FAM_WRITE_DAC', 'FAM_WRITE_OWNER',
  'FAM_GENERIC_READ'];
function setFamScopeEnabled(enabled) {
  $('input[name=FAMInheritanceFlags]').prop('disabled', !enabled);
}
function handleFAMObjectTypesClick(radio) {
  setFamScopeEnabled(radio.value === 'Folder');
}
function handleFAM_GENERIC_ALLClick(box) {
  $.each(famPermissionBoxes, function (i, name) {
    $('#' + name).prop('checked', box.checked).prop('disabled', box.checked);
  });
}
function applyFamObjectType() {
  setFamScopeEnabled(!$('#FAMObjectTypes_File').prop('checked'));
}
function applyFamGenericAll() {
  var all = $('#FAM_GENERIC_ALL').prop('checked');
  $.each(famPermissionBoxes, function (i, name) {
    var box = $('#' + name);
    if (all) {
      box.prop('checked', true);
    }
    box.prop('disabled', all);
  });
}
$(function () {
  applyFamObjectType();
  applyFamGenericAll();
  $('#FAM').on('reset', function () {
    setTimeout(function () { applyFamObjectType(); applyFamGenericAll(); }, 0);
  });
});
</script>
)";

// Handles clicks only. The opening state of a policy with all permissions comes from
// buildPolicyForm, which ticks and disables the other boxes itself. The eight names are those of
// kPermissionRows without GENERIC_ALL, with the family's prefix, and have to stay in step with
// them.
constexpr char kRamScript[] = R"(<script>
var ramPermissionBoxes = ['RAM_SPECIFIC_RIGHTS_ALL', 'RAM_STANDARD_RIGHTS_REQUIRED',
  'RAM_GENERIC_EXECUTE', 'RAM_GENERIC_WRITE', 'RAM_DELETE', 'RAM_WRITE_DAC', 'RAM_WRITE_OWNER',
  'RAM_GENERIC_READ'];
function handleRAM_GENERIC_ALLClick(box) {
  $.each(ramPermissionBoxes, function (i, name) {
    $('#' + name).prop('checked', box.checked).prop('disabled', box.checked);
  });
}
</script>
)";

// Joins the users with commas and no spaces, the form in which readPolicyForm splits them again.
// An empty list gives an empty text, and an empty item at the head leaves no trace, as the comma
// is added only once there is text before it.
std::string joinedUsers(const FAM_RAM_POLICY& record) {
  std::string joined;
  for (const std::string& user : record.userList) {
    joined += (joined.empty() ? "" : ",") + user;
  }
  return joined;
}

// Compares the posted value with the option values, not with the labels. The match is exact,
// including case, and an empty list accepts nothing.
bool isOneOf(const std::string& value, const Options& options) {
  for (const auto& [option, label] : options) {
    if (value == option) {
      return true;
    }
  }
  return false;
}

// A registry policy's key is checked with its root's long name and a backslash before it: the
// field takes what the shortest root leaves of the checked length.
int registryKeyLength() {
  // Starting from the full length keeps the result at zero or above, even if a root were longer
  // than the limit. The added 1 is the backslash: a shortest root of 10 characters would leave
  // kMaxLength - 11 for the field. Longer roots leave less room than the field allows, so the
  // field's limit does not replace the check of the whole path.
  std::size_t shortest = Vexlo::RegistryPathValidator::kMaxLength;
  for (const auto& [short_name, long_name] : Vexlo::registryRootNames()) {
    shortest = std::min(shortest, long_name.size() + 1);
  }
  return static_cast<int>(Vexlo::RegistryPathValidator::kMaxLength - shortest);
}

// The class made here decides the family later on: readPolicyForm finds it out with a
// dynamic_cast, and buildPolicyForm takes its scope and permission tables from such a record. The
// caller owns the result.
std::unique_ptr<FAM_RAM_POLICY> emptyRecord(bool registry) {
  if (registry) {
    return std::make_unique<RAM_POLICY>();
  }
  return std::make_unique<FAM_POLICY>();
}

}  // namespace

// Gives the fields the values of a new policy first and overwrites them from the record only for a
// change, so the record's match settings are not looked at when adding.
void WindowsVexloAgentWebSite::addPolicyMatchFields(Vexlo::Form& form, const FAM_RAM_POLICY& record,
                                                    bool adding) {
  auto general_type = radioGroup(form, "GeneralSearchType", kIncludeExclude, "Include");
  auto general = form_page::searchField(form, "GeneralSearchVal", true);
  auto regex = std::make_shared<Vexlo::CheckBox>("GeneralSearchRegex");
  regex->setValue(std::string("0"));
  regex->validators.push_back(std::make_shared<Vexlo::NumberValidator<0, 1, 1>>());
  form.fields.push_back(regex);
  auto user_type = radioGroup(form, "UserSearchType", kIncludeExclude, "Include");
  auto user = form_page::searchField(form, "UserSearchVal", true);
  // Both families use the name "addFAM". accessPolicyPage looks for a field of that name to tell a
  // policy form from another page's form in the session.
  form_page::addFormButtons(form, "addFAM", adding);
  if (!adding) {
    general_type->setValue(record.generalMatchType);
    general->setValue(record.generalMatch);
    // Any stored value but "1", an empty one included, becomes "0", so the box starts with a value
    // its validator accepts.
    regex->setValue(record.generalMatchRegex == "1" ? std::string("1") : std::string("0"));
    user_type->setValue(record.userMatchType);
    user->setValue(joinedUsers(record));
  }
}

Vexlo::Form WindowsVexloAgentWebSite::buildFamPolicyForm(const FAM_RAM_POLICY& record,
                                                         const std::string& number, bool adding) {
  return buildPolicyForm(record, number, adding, false);
}

Vexlo::Form WindowsVexloAgentWebSite::buildRamPolicyForm(const FAM_RAM_POLICY& record,
                                                         const std::string& number, bool adding) {
  return buildPolicyForm(record, number, adding, true);
}

// Makes the fields with their defaults, fills the template, and last, for a change, writes the
// record's values over the defaults. Throws a ValidationException when a stored registry path has
// no backslash or an unknown root. The record is only read.
Vexlo::Form WindowsVexloAgentWebSite::buildPolicyForm(const FAM_RAM_POLICY& record,
                                                      const std::string& number, bool adding,
                                                      bool registry) {
  const Family& family = registry ? kRegistry : kFile;
  const std::string word = family.word;
  Vexlo::Form form(word, family.route);
  // Shows the number the page was opened with: the policy's own for a change, the list's count for
  // a new one. savePolicy does not read this field but takes the number from the target kept in
  // the session.
  auto count = std::make_shared<Vexlo::HiddenField>(family.count_field);
  count->setValue(number);
  form.fields.push_back(count);

  // The record's own class gives the tables; a new policy is shown from an empty one.
  const std::unique_ptr<FAM_RAM_POLICY> empty = emptyRecord(registry);
  const FAM_RAM_POLICY& tables = *empty;
  // Only one of these two is set, depending on the family; the other stays null. The code at the
  // end that fills in the record has to branch on the same flag.
  std::shared_ptr<Vexlo::RadioGroup> object_types;
  std::shared_ptr<Vexlo::ComboBox> roots;
  if (registry) {
    roots = std::make_shared<Vexlo::ComboBox>("RAMRootValues");
    // The short name is the posted value and the long one the label. at() throws if the root table
    // lacks a name of kRegistryRootOrder, so the two must be changed together.
    for (std::string_view root : kRegistryRootOrder) {
      roots->options.emplace_back(std::string(root),
                                  std::string(Vexlo::registryRootNames().at(root)));
    }
    form.fields.push_back(roots);
  } else {
    Options types;
    // The cast holds because emptyRecord(false) made a FAM_POLICY and this branch runs only for
    // files.
    for (const std::string& type : static_cast<const FAM_POLICY&>(tables).objectTypes) {
      types.emplace_back(type, type);
    }
    object_types = radioGroup(form, "FAMObjectTypes", types, "File");
    object_types->setExtraAttributes("onchange='handleFAMObjectTypesClick(this);'");
  }
  auto path = std::make_shared<Vexlo::TextField>("FAMObjectValue", 80, 1023);
  // The key shares its checked length with the root in front of it, so the field must take less
  // than the general limit.
  if (registry) {
    path->setMaxLength(registryKeyLength());
  }
  form.fields.push_back(path);
  auto event_type = radioGroup(form, "EventTypes", kEventTypes, "Both");
  event_type->css_class = "splitRadioButtons";
  Options scopes;
  for (const PolicyTableEntry& entry : tables.getScopeTable()) {
    scopes.emplace_back(entry.name, entry.text);
  }
  // The empty default leaves a new policy without a chosen scope; a change sets the stored one
  // below.
  auto scope = radioGroup(form, family.scope_field, scopes, "");
  scope->css_class = "splitRadioButtons";

  Vexlo::Template body(formBody(registry));
  constexpr auto kKeep = Vexlo::Template::kPersistent;
  const std::string all_name = word + "_GENERIC_ALL";
  // contains() comes before at(), which would throw for a record that lacks this permission.
  const bool modify_all =
      !adding && record.permissions.contains(all_name) && record.permissions.at(all_name) == 1;
  for (const PolicyTableEntry& entry : tables.getPermissionTable()) {
    auto box = std::make_shared<Vexlo::CheckBox>(entry.name);
    box->setValue(std::string("0"));
    // Yields handleFAM_GENERIC_ALLClick or handleRAM_GENERIC_ALLClick, the function names the two
    // scripts define. Renaming one side alone would leave the other boxes unchanged on a click.
    if (entry.name == all_name) {
      box->setExtraAttributes("onclick='handle" + all_name + "Click(this);'");
    }
    // Texts of a refused post's rendering come from the template kept with the form.
    body.set(entry.name + "_TEXT", entry.text, kKeep);
    box->validators.push_back(std::make_shared<Vexlo::NumberValidator<0, 1, 1>>());
    if (!adding) {
      // A permission the record does not name, or names with a flag other than 1, keeps its box
      // unticked.
      const auto flag = record.permissions.find(entry.name);
      if (flag != record.permissions.end() && flag->second == 1) {
        box->setValue(std::string("1"));
      }
      // The registry script does nothing when the page loads, so the state that goes with all
      // permissions is written into the boxes here. For a file policy the script sets it on load.
      if (registry && modify_all && entry.name != all_name) {
        box->setValue(std::string("1"));
        box->checkbox_disabled_text = "disabled";
      }
    }
    form.fields.push_back(box);
  }

  // A new policy shows the default levels; an empty record has no levels at all.
  const CriticalitySet levels = adding ? CriticalitySet() : record.criticalities;
  // Slots 2 and 3 are left out because the page has one syslog level, shown from slot 1;
  // readPolicyForm writes that level to slots 1, 2 and 3.
  body.set("FRAMCriticalities", renderAlertLevels(form, levels[0], levels[1], levels[4], levels[5]),
           kKeep);
  addPolicyMatchFields(form, record, adding);
  // The body is moved into the form, so each body.set call has to come before this.
  form.setTemplate(std::move(body));

  if (!adding) {
    event_type->setValue(record.eventType);
    scope->setValue(record.scope);
    if (registry) {
      // Only the first backslash separates root and key. "MACHINE\Software\Policies" has it at 7,
      // which gives the root "MACHINE" and the key "Software\Policies"; readPolicyForm joins them
      // again with one backslash.
      const std::size_t backslash = record.path.find('\\');
      if (backslash == std::string::npos) {
        throw Vexlo::ValidationException("FRAM: Invalid registry path : " + record.path);
      }
      const std::string root = record.path.substr(0, backslash);
      // The combo box offers only known roots, so another one could not be shown as chosen. The
      // exception ends the GET with this message instead of a form that shows a wrong root.
      if (!isShortRegistryRoot(root)) {
        throw Vexlo::ValidationException("FRAM: Invalid registry root value : " + root);
      }
      roots->setValue(root);
      path->setValue(record.path.substr(backslash + 1));
    } else {
      object_types->setValue(record.objectType);
      path->setValue(record.path);
    }
  }
  return form;
}

// Fills the record from a form that already holds the posted values. The first bad value throws a
// ValidationException and leaves the record half filled, so callers pass a fresh one and drop it
// on failure. The result is true whenever it returns at all.
bool WindowsVexloAgentWebSite::readPolicyForm(const Vexlo::Form& form, FAM_RAM_POLICY& record) {
  // The family follows from the record's class, so the form and the record must be of the same
  // family.
  const bool registry = dynamic_cast<const RAM_POLICY*>(&record) != nullptr;
  const std::string word = registry ? "RAM" : "FAM";

  // A file policy is a file or a folder and a registry policy a key; any other type would be
  // stored as a policy its own list refuses.
  const Vexlo::FieldPtr type_field = form.getField("FAMObjectTypes");
  // The registry form has no type field, and its missing field stands for the one type a registry
  // policy can have.
  const std::string type = type_field ? type_field->getValue() : std::string("Registry");
  const bool known = registry ? type == "Registry" : type == "File" || type == "Folder";
  if (!known) {
    throw Vexlo::ValidationException("Invalid value for audit policy type : " + type);
  }
  record.objectType = type;

  std::string path = fieldValue(form, "FAMObjectValue");
  if (registry) {
    // The combo box posts the short root, so "MACHINE" and "Software\Policies" become
    // "MACHINE\Software\Policies", the form buildPolicyForm takes apart.
    path = fieldValue(form, "RAMRootValues") + "\\" + path;
  }
  std::string error;
  record.setPath(path, error);
  if (!error.empty()) {
    throw Vexlo::ValidationException(error);
  }
  // Linux file names may hold line breaks; the stored policy is one line.
  refuseSeparators(registry ? "Registry Key" : "File or Folder", path);

  // The error text can be used again because any message from setPath has already thrown.
  record.setScope(fieldValue(form, registry ? "RAMInheritanceFlags" : "FAMInheritanceFlags"),
                  error);
  if (!error.empty()) {
    throw Vexlo::ValidationException(error);
  }

  // Writes a flag for each permission of the table, 0 as well as 1, so the record states the whole
  // set. One ticked box is enough, so "All permissions" alone passes although the browser does not
  // post the eight boxes it disables.
  bool any_permission = false;
  for (const PolicyTableEntry& entry : record.getPermissionTable()) {
    const std::uint32_t flag = isChecked(form, entry.name) ? 1 : 0;
    record.permissions[entry.name] = flag;
    any_permission = any_permission || flag == 1;
  }
  if (!any_permission) {
    throw Vexlo::ValidationException("Select at least one permissions value");
  }

  const std::string event_type = fieldValue(form, "EventTypes");
  // The value is stored as it was posted, so it has to be one of the offered ones.
  if (!isOneOf(event_type, kEventTypes)) {
    throw Vexlo::ValidationException("Invalid event type value : " + event_type);
  }
  record.eventType = event_type;

  const std::string general_type = fieldValue(form, "GeneralSearchType");
  if (!isOneOf(general_type, kIncludeExclude)) {
    throw Vexlo::ValidationException("Invalid general search type : " + general_type);
  }
  record.generalMatchType = general_type;
  // Kept as the text "1" or "0", which addPolicyMatchFields compares when the policy is shown
  // again.
  record.generalMatchRegex = isChecked(form, "GeneralSearchRegex") ? "1" : "0";
  const std::string general = fieldValue(form, "GeneralSearchVal");
  refuseSeparators("General Search Term", general);
  record.generalMatch = general;
  // Only a term used as an expression has to be a valid one; a plain term such as "*.exe" does not
  // go through this check.
  if (record.generalMatchRegex == "1") {
    Vexlo::RegexValidator check;
    check.setText(general);
    check.validate();
  }
  // Refused only for Exclude, where the term would shut out every event; Include with "*" is
  // accepted.
  if (general_type == "Exclude" && general == "*") {
    throw Vexlo::ValidationException("Cannot exclude everything \"*\" for General Search Term");
  }

  const std::string user_type = fieldValue(form, "UserSearchType");
  if (!isOneOf(user_type, kIncludeExclude)) {
    throw Vexlo::ValidationException("Invalid general search type : " + user_type);
  }
  record.userMatchType = user_type;
  const std::string users = fieldValue(form, "UserSearchVal");
  refuseSeparators("User Search Term", users);
  record.userList.clear();
  std::size_t start = 0;
  // Splits at commas and drops empty items. For "alice,,bob", of size 10, start 0 finds the comma
  // at 5 and stores "alice", start 6 finds one at 6 and stores nothing, start 7 finds none and
  // stores "bob" up to 10, and start 11 ends the loop. An empty text takes one turn and stores
  // nothing. Spaces around a name are kept.
  while (start <= users.size()) {
    // min() turns the npos of a missing comma into the end of the text, so the last item needs no
    // code of its own.
    const std::size_t comma = std::min(users.find(',', start), users.size());
    if (comma > start) {
      record.userList.push_back(users.substr(start, comma - start));
    }
    start = comma + 1;
  }
  if (user_type == "Exclude" && users == "*") {
    throw Vexlo::ValidationException("Cannot exclude everything \"*\" for User Search Term");
  }

  // The six slots come from four fields: slot 0 from the agent's own level, 1 to 3 from the one
  // syslog level, 4 from CEF and 5 from LEEF. buildPolicyForm reads them back by the same
  // positions.
  record.criticalities[0] = fieldValue(form, "VexloAlertLevel");
  const std::string syslog = fieldValue(form, "SyslogAlertLevel");
  record.criticalities[1] = syslog;
  record.criticalities[2] = syslog;
  record.criticalities[3] = syslog;
  record.criticalities[4] = fieldValue(form, "CefAlertLevel");
  record.criticalities[5] = fieldValue(form, "LeefAlertLevel");
  return true;
}

bool WindowsVexloAgentWebSite::saveFamPolicy(Vexlo::Form& form,
                                             const form_page::FormTarget& target) {
  return savePolicy(form, target, false);
}

bool WindowsVexloAgentWebSite::saveRamPolicy(Vexlo::Form& form,
                                             const form_page::FormTarget& target) {
  return savePolicy(form, target, true);
}

// Reads the form into a fresh record, carries over what a change must keep, checks the result and
// stores it last, so a refusal before that step leaves the stored policies as they were. Each
// refusal is a ValidationException whose text the page shows; the result is true whenever the
// method returns.
bool WindowsVexloAgentWebSite::savePolicy(Vexlo::Form& form, const form_page::FormTarget& target,
                                          bool registry) {
  const std::string word = registry ? "RAM" : "FAM";
  const std::unique_ptr<FAM_RAM_POLICY> record = emptyRecord(registry);
  readPolicyForm(form, *record);
  std::string error;
  // A change keeps what the form does not show (the event-id terms) and a user list posted as
  // shown as it is stored: read into terms and joined again, it would lose its empty items.
  const std::unique_ptr<FAM_RAM_POLICY> shown = emptyRecord(registry);
  // A result of 1 means the shown policy could be read. If it could not, nothing is carried over
  // and the record keeps just what the form gave.
  if (!target.is_new && core().parseAccessPolicy(target.shown, *shown, error) == 1) {
    record->eventIdMatchType = shown->eventIdMatchType;
    record->eventIdMatchText = shown->eventIdMatchText;
    record->eventIdList = shown->eventIdList;
    // A stored list of "alice", "" and "bob" is shown as "alice,,bob" and would be read back as
    // two users. When the posted text equals the shown one, the stored list of three is taken
    // instead; an edited text is used as it was read.
    const auto shown_users = target.shown_fields.find("UserSearchVal");
    if (shown_users != target.shown_fields.end() &&
        fieldValue(form, "UserSearchVal") == shown_users->second) {
      record->userList = shown->userList;
    }
  }
  // Comes after the carry-over, so the terms taken from the shown policy are checked together with
  // the posted ones.
  if (!record->checkTexts(error)) {
    throw Vexlo::ValidationException(error);
  }
  Core& engine = core();
  const bool adding = target.is_new;
  const std::int32_t number = form_page::storedNumber(configuration_, target);
  // The path is compared in the form setPath left it in the record, not as it was typed.
  if (engine.findPolicyEntry(word, record->path, number)) {
    throw Vexlo::ValidationException("Cannot add duplicate " + word +
                                     " policy for : " + record->path);
  }
  const bool stored = registry ? engine.setRamPolicy(number, *record, !adding, &error)
                               : engine.setFamPolicy(number, *record, !adding, &error);
  if (!stored) {
    throw Vexlo::ValidationException("Saving " + word + " audit policy failed: " + error);
  }
  return true;
}

void WindowsVexloAgentWebSite::setFamPage(const request& req, reply& rep, Vexlo::Session& session) {
  accessPolicyPage(req, rep, session, "FAM");
}

void WindowsVexloAgentWebSite::setRamPage(const request& req, reply& rep, Vexlo::Session& session) {
  accessPolicyPage(req, rep, session, "RAM");
}

// Serves both families. A GET leaves "Form" and "PolicyTarget" in the session and the POST needs
// both. A refused POST puts the form back with "AddRetry", and the GET that follows shows that
// form instead of building a new one.
void WindowsVexloAgentWebSite::accessPolicyPage(const request& req, reply& rep,
                                                Vexlo::Session& session,
                                                const std::string& family_word) {
  // Held for the whole request, so the duplicate check and the storing in savePolicy are one step
  // for any other page that takes this lock.
  const std::lock_guard lists(lists_mutex_);
  const bool registry = family_word == "RAM";
  const Family& family = registry ? kRegistry : kFile;
  const std::string word = family.word;
  const char* script = registry ? kRamScript : kFamScript;
  updateServiceStatus();
  // Without the values the objective list leaves behind, neither the action nor the number of a
  // new policy is known, so the user is sent back to the list.
  for (const char* name :
       {"Action", "objective_count", "objective_count_fam", "objective_count_ram"}) {
    if (!session.value(name).has_value()) {
      notifications().replace(kInvalidSession, NotificationArea::kWarning);
      rep.redirect("/objective");
      return;
    }
  }

  if (req.method == http::server::kMethodPost) {
    // These std::any objects must outlive the pointers taken from them, which point into them. The
    // pointer form of any_cast gives null for a missing value or another type, where the value
    // form would throw.
    const std::any stored = session.value("Form");
    const auto* kept = std::any_cast<Vexlo::Form>(&stored);
    const std::any target_value = session.value("PolicyTarget");
    const auto* target = std::any_cast<form_page::FormTarget>(&target_value);
    // Another page's form (or the other family's target) cannot take this page's post.
    if (kept == nullptr || kept->name() != word || !kept->getField("addFAM") || target == nullptr ||
        target->section != word) {
      VEXLO_LOG(mainLog(), debug) << "bad_any_cast Exception: the session holds no " << word
                                  << " policy form";
      notifications().replace(kInvalidSession, NotificationArea::kWarning);
      rep.redirect("/");
      return;
    }
    // The posted values go into a copy, as the kept form is const here; the session gets this copy
    // only when the post is refused.
    Vexlo::Form form = *kept;
    const form_page::FormTarget into = *target;
    try {
      form.readPostedValues(req);
      // The posted values must be read first, since this compares them with what the page showed.
      // Fields left as shown skip their validators here, but savePolicy still runs its own checks
      // on them.
      form.validateExcept(form_page::postedAsShown(form, into));
      savePolicy(form, into, registry);
    } catch (const Vexlo::ValidationException& e) {
      notifications().replace(e.what(), NotificationArea::kError);
      // The form goes back with the user's input. "PolicyTarget" stays as it was, so the next POST
      // is still aimed at the same policy.
      session.setValue("Form", form);
      session.setValue("AddRetry", std::string("true"));
      rep.redirect(family.route);
      return;
    } catch (const std::exception&) {
      notifications().replace(kInvalidSession, NotificationArea::kWarning);
      rep.redirect("/");
      return;
    }
    // Reached only after the policy was stored, as each failure above returns.
    setConfigStatus(true);
    VEXLO_LOG(Vexlo::log::general(), info)
        << "New " << word << " audit policy added. Agent restart required to apply changes";
    notifications().add(word + " Audit Policy Settings updated successfully",
                        NotificationArea::kSuccess, 0);
    rep.redirect("/objective");
    return;
  }

  try {
    const std::string action = form_page::sessionText(session, "Action");
    const std::any retry_value = session.value("AddRetry");
    const auto* retry_text = std::any_cast<std::string>(&retry_value);
    // A session without "AddRetry" gives a null pointer and counts as a first visit.
    const bool retrying = retry_text != nullptr && *retry_text == "true";
    if (!retrying && (action == "Modify FAM" || action == "Modify RAM")) {
      const std::string name = form_page::sessionText(session, "objective_name");
      // Drops the three letters of the family: "FAM12" gives 12. "FAM" alone gives an empty text,
      // which atoi turns into 0 and the check below refuses. A name shorter than three letters
      // makes substr throw, which ends in the handler for other exceptions below.
      const std::int32_t number = std::atoi(name.substr(3).c_str());
      if (number <= 0) {
        notifications().add("Invalid " + word + " Audit Policy number given for modification",
                            NotificationArea::kError, 0);
        rep.redirect("/objective");
        return;
      }
      const std::unique_ptr<FAM_RAM_POLICY> record = emptyRecord(registry);
      std::string error;
      const std::int32_t read = registry ? core().readRamPolicy(number, *record, error)
                                         : core().readFamPolicy(number, *record, error);
      if (read != 1) {
        // A failed read may leave no message; this one then keeps the notice from ending in
        // nothing.
        if (error.empty()) {
          error = word + ": Invalid policy value: wrong number of fields";
        }
        notifications().add("Invalid " + word + " : " + error, NotificationArea::kError, 0);
        rep.redirect("/objective");
        return;
      }
      const Vexlo::Form built = buildPolicyForm(*record, std::to_string(number), false, registry);
      session.setValue("Form", built);
      // Made from the built form as well, so the POST can tell which fields still hold what was
      // shown.
      session.setValue("PolicyTarget",
                       form_page::changeTarget(configuration_, word, number, built));
    } else if (!retrying && (action == "Add FAM Policy" || action == "Add RAM Policy")) {
      const std::string count = form_page::sessionText(session, family.counter);
      const std::unique_ptr<FAM_RAM_POLICY> record = emptyRecord(registry);
      session.setValue("Form", buildPolicyForm(*record, count, true, registry));
      // A new policy goes behind the last one: a count of "4" gives the number 5, while the form's
      // hidden field still carries 4. A text that is no number counts as 0 and gives 1.
      session.setValue("PolicyTarget",
                       form_page::newTarget(word, std::atoi(count.c_str()) + 1));
    }
    const std::any stored = session.value("Form");
    // After a refused POST, or for any other action, this is the form already in the session. If
    // there is none, the cast throws and the user goes to "/" with the session notice.
    Vexlo::Form form = std::any_cast<Vexlo::Form>(stored);
    rep.content = renderPage(session, form.render(), script);
  } catch (const Vexlo::ValidationException& e) {
    // A stored registry path that buildPolicyForm cannot split ends here. The redirect goes to
    // "/", since this route would meet the same policy and fail again.
    notifications().replace(e.what(), NotificationArea::kError);
    rep.redirect("/");
  } catch (const std::exception&) {
    notifications().replace(kInvalidSession, NotificationArea::kWarning);
    rep.redirect("/");
  }
}
